/*
 * Tests the protocols tab in two parts: how GetSelection reads the two cookies, and how
 * ProtocolsGet answers over store fakes. The second test keeps one handler and one project and
 * sends the same request three times, changing the project's visibility or the store between them.
 */
#include "web/handler/list/protocols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::list {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Selection, ReadFromTheTwoCookies) {
    struct Row {
        const char* cookie;
        Selection want;
    };
    // An unknown type or a missing cookie discards the other cookie as well: type=testsequences
    // alone still gives testcases. The last row sends a Cookie header with an empty value.
    const Row rows[] = {
        {"selected=Login; type=testsequences", {"Login", "Login", "testsequences"}},
        {"selected=Login; type=testcases", {"Login", "Login", "testcases"}},
        {"selected=Lo%20gin; type=testcases", {"Lo%20gin", "Lo%20gin", "testcases"}},
        {"selected=Login; type=other", {"", "", "testcases"}},
        {"type=testsequences", {"", "", "testcases"}},
        {"selected=Login", {"", "", "testcases"}},
        {"", {"", "", "testcases"}},
    };
    for (const auto& row : rows) {
        auto r = http::NewRequest("GET", "/o/p/protocols/", "", {{"Cookie", row.cookie}});
        EXPECT_EQ(GetSelection(r), row.want) << row.cookie;
    }
}

TEST(ProtocolsTab, ListsTheTestsForTheScriptAndChecksPermission) {
    templates::SetBasePathSource([] { return std::string(QRV_SOURCE_DIR "/resources"); });
    auto proj = std::make_shared<domain::project::Project>(
        domain::project::NewProject("shop", domain::id::ActorID("alice"), "", domain::visibility::Public));
    auto cases = std::make_shared<store::fakes::Cases>();
    auto sequences = std::make_shared<store::fakes::Sequences>();
    cases->Put(domain::test::NewTestCase("<script>x</script>", "", {}, {}, {}, {}, proj->ID()));
    auto h = Serve(std::make_shared<ProtocolsGet>(cases, sequences));
    // Builds a new request on each call but shares proj, so a visibility set between calls reaches
    // the handler. The markup stands in the cookie as well as in the case name.
    auto get = [&] {
        auto r = http::NewRequest("GET", "/alice/shop/protocols/?fragment=true", "",
                                  {{"Cookie", "selected=<script>x</script>; type=testcases"}});
        // A null user makes the visitor anonymous.
        context::AddToContext(r, "user", std::shared_ptr<domain::user::User>());
        context::AddToContext(r, "project", proj);
        return http::Serve(*h, r);
    };
    auto w = get();
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr("data-protocols"));
    EXPECT_THAT(w.Body(), HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("<script>x")));
    proj->Visibility = domain::visibility::Private;
    EXPECT_EQ(get().Code(), 403);
    // The project has to be public again, since the permission check comes before the store calls
    // and would answer 403 without meeting the failure set below.
    proj->Visibility = domain::visibility::Public;
    sequences->FailNext(store::fakes::Sequences::Op::List, domain::errs::Error("broken"));
    EXPECT_EQ(get().Code(), 500);
}

}  // namespace
}  // namespace qrv::web::handler::list
