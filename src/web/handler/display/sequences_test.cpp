/*
 * Drives the show, create, edit and history handlers of a test sequence without a router, over the
 * real templates and fake stores. The fixture builds one project, two cases and a sequence of
 * three versions; page puts project and sequence in the request's context, calls the handler and
 * turns its Status into a response, whose code and body the tests check. Project and sequence are
 * shared with each request by pointer, so a test that changes one of them changes what the next
 * request sees.
 */
#include "web/handler/display/sequences.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::display {
namespace {

using namespace casetest;

// "Smoke run" of three versions: the first runs Login, the later ones Login and Logout. (The show
// page itself is tested with the shared module; here the handlers in front of it.)
class SequencePages : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        auto login = MakeCase(*project, "Login", 1);
        auto logout = MakeCase(*project, "Logout", 2);
        cases->Put(login);
        cases->Put(logout);
        auto s = test::NewTestSequence("Smoke run", "first", {}, {}, {login}, project->ID());
        // Each new version goes to the front, so the list ends as 3, 2, 1, with the newest first.
        for (int nr = 2; nr <= 3; ++nr) {
            auto v = test::NewTestSequenceVersion(nr, false, "change", "text " + std::to_string(nr), {},
                                                  {login, logout}, s->ID());
            s->SequenceVersions.insert(s->SequenceVersions.begin(), *v);
        }
        sequence = std::make_shared<test::Sequence>(*s);
        // The lambda captures nothing and finds the fixture through self, a bare pointer. Lines
        // are appended without a separator, so logged grows until a test clears it.
        platform::log::SetSink(
            [](std::string_view line, void* self) { static_cast<SequencePages*>(self)->logged += line; }, this);
    }
    // Must run before the fixture is destroyed, since the sink would otherwise write through a
    // dangling pointer.
    void TearDown() override { platform::log::SetSink(nullptr, nullptr); }

    template <class Page>
    http::ResponseRecorder page(Page& handler, std::string_view target, std::shared_ptr<domain::user::User> user) {
        auto r = MakeRequest("GET", target, "", std::move(user), project);
        context::Of(r).Sequence = sequence;
        http::ResponseRecorder w;
        Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Sequence> sequence;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Comments> comments = std::make_shared<store::fakes::Comments>();
    std::string logged;
};

TEST_F(SequencePages, VersionsOfTheShowAndEditPages) {
    ShowSequenceGet show(comments);
    struct Row {
        const char* query;
        int code;
        const char* marker;
    };
    const Row showRows[] = {
        {"", 200, "Version 3 of 3"},
        {"?version=1", 200, "Version 1 of 3"},
        {"?version=4", 400, "Invalid test sequence version."},
    };
    for (const auto& row : showRows) {
        SCOPED_TRACE(row.query);
        auto w = page(show, std::string("/owner/Shop/testsequences/Smoke%20run/") + row.query, nullptr);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), row.marker)) << w.Body();
    }

    EditSequenceGet edit(cases);
    struct EditRow {
        const char* query;
        int code;
        const char* log;
    };
    // The newest version is 3, so naming it equals naming none. Both 1 and the unreadable x are
    // refused; x reaches the log as -1.
    const EditRow editRows[] = {
        {"", 200, ""},
        {"?version=3", 200, ""},
        {"?version=1", 400, "Client sent invalid case version number 1 for editing.Should've been 3."},
        {"?version=x", 400, "Client sent invalid case version number -1 for editing.Should've been 3."},
    };
    for (const auto& row : editRows) {
        SCOPED_TRACE(std::string("edit ") + row.query);
        // Drops the line of the row before, so that the log check sees this row's request alone.
        logged.clear();
        auto w = page(edit, std::string("/owner/Shop/testsequences/Smoke%20run/edit") + row.query, MakeUser("owner"));
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 200) {
            EXPECT_TRUE(Contains(w.Body(), "Edit test sequence")) << w.Body();
        }
        EXPECT_TRUE(Contains(logged, row.log)) << logged;
    }
}

TEST_F(SequencePages, PermissionsAndFailures) {
    ShowSequenceGet show(comments);
    CreateSequenceGet create(cases);
    EditSequenceGet edit(cases);
    HistorySequenceGet history;
    const std::string base = "/owner/Shop/testsequences/Smoke%20run/";
    EXPECT_EQ(page(show, base, MakeUser("stranger")).Code(), 200);
    EXPECT_EQ(page(history, base + "history", nullptr).Code(), 200);
    EXPECT_EQ(page(create, "/owner/Shop/testsequences/new", nullptr).Code(), 403);
    EXPECT_EQ(page(edit, base + "edit", MakeUser("stranger")).Code(), 403);
    EXPECT_EQ(page(create, "/owner/Shop/testsequences/new", MakeUser("owner")).Code(), 200);

    // The requests share this project object, so the visitors admitted above now get 403: reading
    // was open to them only through the project's visibility.
    project->Visibility = domain::visibility::Private;
    EXPECT_EQ(page(show, base, MakeUser("stranger")).Code(), 403);
    EXPECT_EQ(page(history, base + "history", nullptr).Code(), 403);

    // A project without test cases: the forms list none.
    auto empty = std::make_shared<store::fakes::Cases>();
    CreateSequenceGet createEmpty(empty);
    EXPECT_EQ(page(createEmpty, "/owner/Shop/testsequences/new", MakeUser("owner")).Code(), 200);

    // The failure strikes while the comments are read. The body must hold the error and no
    // sequence heading, so the page may not be partly written before that read.
    comments->FailNext(store::fakes::Comments::Op::GetCommentsForTest, domain::errs::Error("disk gone"));
    auto w = page(show, base, MakeUser("owner"));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Not yet recognized error!")) << w.Body();
    EXPECT_FALSE(Contains(w.Body(), "Smoke run</h2>"));

    // Without versions there is no newest one to show or edit, and even the owner gets 400. This
    // comes last because it empties the shared sequence.
    sequence->SequenceVersions.clear();
    EXPECT_EQ(page(show, base, MakeUser("owner")).Code(), 400);
    EXPECT_EQ(page(edit, base + "edit", MakeUser("owner")).Code(), 400);
}

}  // namespace
}  // namespace qrv::web::handler::display
