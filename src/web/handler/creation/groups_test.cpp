/*
 * Posts the new-group form to the handler with fake stores and checks the answer together with
 * what reached the group store. Taken names live in the owners fake and page names in a small set
 * of root segments, while created groups land in the groups fake. The refusal table shares one
 * check at its end: no row may have called Add.
 */
#include "web/handler/creation/groups.h"

#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::creation {
namespace {

namespace fakes = qrv::store::fakes;
using domain::user::User;

// Wires the three dependencies of GroupPost to fakes that are made afresh for each test.
class GroupPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        alice.Name = "alice";
        owners->Put("alice");
        // Entered only with the owners, not in the groups fake, so a refusal of this name comes
        // from the existence checker and not from Add.
        owners->Put("Existing group");
    }

    // Sends one form post. AuthRan is set for anonymous requests too: they stand for a request
    // whose sign-in check ran and found nobody.
    http::ResponseRecorder post(std::string body, bool signedIn) {
        auto r = http::NewRequest("POST", "/groups/save", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        context::Of(r).AuthRan = true;
        if (signedIn) context::Of(r).User = std::make_shared<User>(alice);
        auto h = Serve(std::make_shared<GroupPost>(groups, owners, root));
        return http::Serve(*h, r);
    }

    std::shared_ptr<fakes::Groups> groups = std::make_shared<fakes::Groups>();
    std::shared_ptr<fakes::Owners> owners = std::make_shared<fakes::Owners>();
    // One plain segment and one with a dot; both are long enough to pass the minimum length, so
    // only the root segment rule can refuse them.
    std::shared_ptr<const RootSegments> root = std::make_shared<RootSegments>(RootSegments{"explore", "favicon.ico"});
    User alice;
};

TEST_F(GroupPostTest, CreatesGroupWithoutMembers) {
    // Each + decodes to a blank, so name and description arrive with blanks at both ends; the
    // stored values must be trimmed and the inner blank kept.
    auto w = post("inputGroupName=+Quality+team+&inputGroupDesc=+We+test+&inputGroupVisibility=internal", true);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Header().Get("newName"), "Quality%20team");
    auto g = groups->Get(domain::id::ActorID("Quality team"));
    // Two conditions: the lookup succeeded, and it found a group.
    ASSERT_TRUE(g && *g);
    EXPECT_EQ((*g)->Description, "We test");
    EXPECT_EQ((*g)->Visibility, domain::visibility::Internal);
    ASSERT_TRUE((*g)->Members);
    EXPECT_TRUE((*g)->Members->empty());
}

TEST_F(GroupPostTest, Refusals) {
    // One refused form; an empty message means that the body must be empty as well.
    struct Case {
        const char* what;
        std::string body;
        bool signedIn;
        int status;
        std::string message;
    };
    // Each named refusal breaks one rule with the rest of the form in order. The row "visibility
    // read first" lacks both visibility and user, and its 400 pins the order of the checks in
    // Serve; the anonymous row has a valid visibility and so reaches the user check. The 256
    // letters exceed the 255 bytes by themselves.
    const Case cases[] = {
        {"a user's name", "inputGroupName=alice&inputGroupVisibility=public", true, 400,
         "The given name already exists."},
        {"a group's name", "inputGroupName=Existing+group&inputGroupVisibility=public", true, 400,
         "The given name already exists."},
        {"too short", "inputGroupName=ab&inputGroupVisibility=public", true, 400, "at least four characters"},
        {"forbidden character", "inputGroupName=a%3Fbcd&inputGroupVisibility=public", true, 400,
         "forbidden character '?'"},
        {"invalid UTF-8", "inputGroupName=team%FF&inputGroupVisibility=public", true, 400,
         "The given name is not valid UTF-8 text."},
        {"a control character", "inputGroupName=team%0Done&inputGroupVisibility=public", true, 400,
         "The given name contains a control character."},
        {"a root segment", "inputGroupName=explore&inputGroupVisibility=public", true, 400,
         "The given name is the name of a page of this site."},
        {"a root segment with a dot", "inputGroupName=favicon.ico&inputGroupVisibility=public", true, 400,
         "The given name is the name of a page of this site."},
        {"too long for a folder", "inputGroupName=" + std::string(256, 'g') + "&inputGroupVisibility=public", true, 400,
         "the folder of its files would pass 255 bytes."},
        {"bad visibility", "inputGroupName=Fine+group&inputGroupVisibility=secret", true, 400, "Invalid visibility"},
        {"visibility read first", "inputGroupName=Fine+group", false, 400, "Invalid visibility"},
        {"anonymous", "inputGroupName=Fine+group&inputGroupVisibility=public", false, 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = post(c.body, c.signedIn);
        EXPECT_EQ(w.Code(), c.status);
        if (c.message.empty()) EXPECT_EQ(w.Body(), "");
        else EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    }
    // Checked once after the loop, as the count covers all rows.
    EXPECT_EQ(groups->Calls(fakes::Groups::Op::Add), 0);
}

TEST_F(GroupPostTest, StoreFailure) {
    // A plain Error, not a Busy one, despite its text; the answer is therefore 500.
    groups->FailNext(fakes::Groups::Op::Add, domain::errs::Error("locked"));
    auto w = post("inputGroupName=Fine+group&inputGroupVisibility=private", true);
    EXPECT_EQ(w.Code(), 500);
    // The search text stops before the apostrophe, which the page may show in escaped form.
    EXPECT_NE(w.Body().find("Group couldn"), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace qrv::web::handler::creation
