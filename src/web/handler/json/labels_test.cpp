/*
 * Drives the project and case label handlers directly, with store fakes behind them. Two views of
 * the data are kept apart: the stores, which a POST changes, and proj and aCase, the copies put
 * into each request's context. A POST does not refresh those copies, so a test can let them go
 * stale to imitate another request's change. Results are therefore read back through storedProject
 * and storedCase, while the fakes' call counts show whether a refused request reached the write.
 */
#include "web/handler/json/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::json {
namespace {

namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
namespace json = qrv::platform::json;
using domain::user::User;

class LabelsFixture : public ::testing::Test {
protected:
    // Runs once for the suite. The tests search refusal pages for their message text, so the
    // templates have to be in place before the first request.
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
    void SetUp() override {
        auto p = project::NewProject("shop", domain::id::ActorID("alice"), "", domain::visibility::Public);
        p.AddMember(domain::id::ActorID("alice"), "Owner");
        p.AddMember(domain::id::ActorID("tom"), "Tester");
        // The first label holds characters that JSON output escapes; the second has an empty
        // description and color, to show that empty fields are still written.
        p.Labels = {{"<ui>", "a & b", "ff0000"}, {"db", "", ""}};
        projects->Put(p);

        auto c = test::NewTestCase("Login", "", {}, {{"db", "", ""}}, {}, {}, p.ID());
        cases->Put(c);
        // Has to follow both Puts, since loadEntities dereferences what the stores return without
        // checking that anything was found.
        loadEntities();
    }

    // The copies the loaders would put into the next request, read from the stores now.
    void loadEntities() {
        // The first dereference opens the store's result, the second the entity in it. The copy
        // made here is separate, so later changes to proj do not reach the store.
        proj = std::make_shared<project::Project>(
            **projects->Get(domain::id::ProjectID(domain::id::ActorID("alice"), "shop")));
        aCase = std::make_shared<test::Case>(**cases->Get(caseID()));
    }
    domain::id::TestID caseID() const {
        return domain::id::NewTestID(domain::id::ProjectID(domain::id::ActorID("alice"), "shop"), "Login", true);
    }
    // Looks the project up by the request copy's ID and dereferences the result, so it may be
    // called only while the project is still stored.
    project::Project storedProject() { return **projects->Get(proj->ID()); }
    test::Case storedCase() { return **cases->Get(caseID()); }

    // The handler is called without routing, so the same path serves for project and case alike;
    // what counts is the context. A null user stands for an anonymous request, and withCase false
    // leaves the case out.
    http::ResponseRecorder send(std::shared_ptr<http::Handler> h, const char* method, std::string body,
                                std::shared_ptr<User> u, bool withCase = true) {
        auto r = http::NewRequest(method, "/alice/shop/testcases/Login/labels", std::move(body));
        context::AddToContext(r, "user", std::move(u));
        context::AddToContext(r, "project", proj);
        if (withCase) context::AddToContext(r, "testcase", aCase);
        return http::Serve(*h, r);
    }

    std::shared_ptr<User> alice = std::make_shared<User>(User{.DisplayName = "Alice", .Name = "alice"});
    std::shared_ptr<User> tom = std::make_shared<User>(User{.DisplayName = "Tom", .Name = "tom"});
    std::shared_ptr<User> stranger = std::make_shared<User>(User{.DisplayName = "Sam", .Name = "sam"});
    // The fakes must be declared before the handlers below, because members are initialised in
    // declaration order and the POST handlers receive these pointers.
    std::shared_ptr<store::fakes::Projects> projects = std::make_shared<store::fakes::Projects>();
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<project::Project> proj;
    std::shared_ptr<test::Case> aCase;

    std::shared_ptr<http::Handler> projectGet = Serve(std::make_shared<ProjectLabelsGet>());
    std::shared_ptr<http::Handler> caseGet = Serve(std::make_shared<CaseLabelsGet>());
    // One fake fills both roles, writer and reader, so a saved list is what the next read finds.
    std::shared_ptr<http::Handler> projectPost = Serve(std::make_shared<ProjectLabelsPost>(projects, projects));
    std::shared_ptr<http::Handler> casePost = Serve(std::make_shared<CaseLabelsPost>(cases, cases));
};

TEST_F(LabelsFixture, ReadingAnswersTheListsInTheSystemsForm) {
    auto w = send(projectGet, "GET", "", nullptr);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(
        w.Body(),
        R"([{"Name":"\u003cui\u003e","Description":"a \u0026 b","Color":"ff0000"},{"Name":"db","Description":"","Color":""}])");
    EXPECT_EQ(w.Header().Get("Content-Type"), "");
    w = send(caseGet, "GET", "", nullptr);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), R"([{"Name":"db","Description":"","Color":""}])");

    // Never given: null; emptied: [].
    proj->Labels.SetNil();
    aCase->Labels = json::List<project::Label>::Make();
    // The GET handlers answer from the context's copies, so the two changes above show without a
    // Put.
    EXPECT_EQ(send(projectGet, "GET", "", nullptr).Body(), "null");
    EXPECT_EQ(send(caseGet, "GET", "", nullptr).Body(), "[]");
}

TEST_F(LabelsFixture, WhoMayReadAndWhoMayChange) {
    struct Row {
        const char* who;
        std::shared_ptr<User> user;
        domain::visibility::Visibility visibility;
        // Expected status codes; read holds for both GET handlers.
        int read, changeProject, changeCase;
    };
    // The owner's row has to stay last: the call counts add up over the loop, and its two
    // successful saves would break the zero checks of a refused row after it.
    const Row rows[] = {
        {"anonymous, public", nullptr, domain::visibility::Public, 200, 403, 403},
        {"anonymous, private", nullptr, domain::visibility::Private, 403, 403, 403},
        {"stranger, internal", stranger, domain::visibility::Internal, 200, 403, 403},
        {"stranger, private", stranger, domain::visibility::Private, 403, 403, 403},
        {"tester (no EditCase)", tom, domain::visibility::Public, 200, 403, 403},
        {"owner, private", alice, domain::visibility::Private, 200, 200, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        // Only the request's copy changes, which is enough because the permission is judged on the
        // project in the context.
        proj->Visibility = row.visibility;
        EXPECT_EQ(send(projectGet, "GET", "", row.user).Code(), row.read);
        EXPECT_EQ(send(caseGet, "GET", "", row.user).Code(), row.read);
        // The body is a valid list, so a 403 can only come from the permission.
        auto w = send(projectPost, "POST", R"([{"Name":"new"}])", row.user);
        EXPECT_EQ(w.Code(), row.changeProject);
        if (row.changeProject == 403) {
            EXPECT_NE(w.Body().find("Unauthorized"), std::string::npos);
        }
        EXPECT_EQ(send(casePost, "POST", R"([{"Name":"new"}])", row.user).Code(), row.changeCase);
        if (row.changeProject == 403) {
            EXPECT_EQ(projects->Calls(store::fakes::Projects::Op::Add), 0);
            EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 0);
        }
    }
    // Only the owner's row stored anything. Its body gives just a name, so description and color
    // come out empty.
    EXPECT_EQ(storedProject().Labels, (json::List<project::Label>{{"new", "", ""}}));
    EXPECT_EQ(storedCase().Labels, (json::List<project::Label>{{"new", "", ""}}));

    // A request without the entity its endpoint needs: 500 with an empty body.
    auto w = send(caseGet, "GET", "", alice, false);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "");
    // The empty list would be accepted as a body, but the missing case ends the request before it
    // is read.
    EXPECT_EQ(send(casePost, "POST", "[]", alice, false).Code(), 500);
}

TEST_F(LabelsFixture, BodiesThatAreNoLabelListAreRefusedAndStoreNothing) {
    // Covers empty and blank bodies, a bare word, a cut-off array, values that are no array,
    // elements or fields of the wrong type and a byte that is not valid UTF-8. In the mixed array
    // the good first label does not save the rest: the list is taken whole or not at all.
    for (const char* body : {"", "   ", "ui", "[", R"({"Name":"ui"})", R"("ui")", "[1]", R"([{"Name":5}])",
                             R"([{"Name":"ui"},"db"])", "\xff"}) {
        SCOPED_TRACE(body);
        for (auto h : {projectPost, casePost}) {
            auto w = send(h, "POST", body, alice);
            EXPECT_EQ(w.Code(), 400);
            // The page is HTML, so the apostrophe of the title appears as a character reference.
            EXPECT_NE(w.Body().find("Couldn&#39;t save labels."), std::string::npos) << w.Body().substr(0, 400);
            EXPECT_NE(w.Body().find("unable to decode the change to labels"), std::string::npos);
        }
    }
    EXPECT_EQ(projects->Calls(store::fakes::Projects::Op::Add), 0);
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 0);
    // Two and one are the label counts from SetUp.
    EXPECT_EQ(storedProject().Labels.size(), 2u);
    EXPECT_EQ(storedCase().Labels.size(), 1u);
}

TEST_F(LabelsFixture, TheFirstValueBecomesTheStoredList) {
    struct Row {
        const char* body;
        json::List<project::Label> want;
        // Checked apart from the list itself, so that [] and null are told apart after storing,
        // though both hold no labels.
        bool nil;
    };
    const Row rows[] = {
        // Keys without regard to case, unknown keys ignored, what follows the first value unread.
        {R"([{"name":"ui","COLOR":"00ff00","Size":3},{"Name":"db","Description":"data"}] trailing)",
         {{"ui", "", "00ff00"}, {"db", "data", ""}},
         false},
        {"[]", json::List<project::Label>::Make(), false},
        {"null", {}, true},
    };
    // Each row overwrites the list of the one before: the first leaves two labels, so [] has to
    // empty a filled list.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto w = send(projectPost, "POST", row.body, alice);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(storedProject().Labels, row.want);
        EXPECT_EQ(storedProject().Labels.IsNil(), row.nil);

        w = send(casePost, "POST", row.body, alice);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(storedCase().Labels, row.want);
        EXPECT_EQ(storedCase().Labels.IsNil(), row.nil);
    }
}

TEST_F(LabelsFixture, ChangesSavedMeanwhileAreKept) {
    // After the loaders read the request's copies, other requests add a member and a version.
    auto p = storedProject();
    // This changes a copy from the store and puts it back; proj in the next request still lacks
    // the member.
    p.AddMember(domain::id::ActorID("mia"), "Manager");
    projects->Put(p);
    auto c = storedCase();
    auto v2 = c.TestCaseVersions.front();
    v2.VersionNr = 2;
    v2.Message = "second";
    // The new version goes to the front, where the check below expects it.
    c.TestCaseVersions.insert(c.TestCaseVersions.begin(), v2);
    cases->Put(c);

    ASSERT_EQ(send(projectPost, "POST", R"([{"Name":"ui"}])", alice).Code(), 200);
    ASSERT_EQ(send(casePost, "POST", R"([{"Name":"ui"}])", alice).Code(), 200);
    // Had the handler saved the project from the context, this member would be lost.
    EXPECT_TRUE(storedProject().UserMembers.contains(domain::id::ActorID("mia")));
    EXPECT_EQ(storedProject().Labels, (json::List<project::Label>{{"ui", "", ""}}));
    // The handler reads the case only as an outline, yet both versions and the second one's
    // message must survive the save.
    ASSERT_EQ(storedCase().TestCaseVersions.size(), 2u);
    EXPECT_EQ(storedCase().TestCaseVersions.front().Message, "second");
    EXPECT_EQ(storedCase().Labels, (json::List<project::Label>{{"ui", "", ""}}));
}

TEST_F(LabelsFixture, GoneMeanwhileOrFailingStoresSaveNothing) {
    // aCase stays in the context, so the request passes the entity check and fails only when the
    // case is read again under the lock, before any write.
    ASSERT_TRUE(cases->Delete(*aCase));
    auto w = send(casePost, "POST", R"([{"Name":"ui"}])", alice);
    EXPECT_EQ(w.Code(), 409);
    EXPECT_NE(w.Body().find("The test case is gone"), std::string::npos);
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 0);

    // Deleted after the read under the lock: the store's refusal names what is gone.
    cases->Put(*aCase);
    cases->FailNext(store::fakes::Cases::Op::Add, domain::errs::Error("no test case with name \"Login\""));
    w = send(casePost, "POST", R"([{"Name":"ui"}])", alice);
    // The error text set above is taken as a missing test and becomes 409; the unrelated "disk
    // full" below ends in 500.
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_NE(w.Body().find("The test case is gone"), std::string::npos);

    projects->FailNext(store::fakes::Projects::Op::Add, domain::errs::Error("disk full"));
    w = send(projectPost, "POST", R"([{"Name":"ui"}])", alice);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    EXPECT_EQ(storedProject().Labels.size(), 2u);

    // A busy store is answered as a passing condition: 503 with a Retry-After header, and the old
    // list stays.
    projects->FailNext(store::fakes::Projects::Op::Add, domain::errs::Error::Busy("database is locked"));
    w = send(projectPost, "POST", R"([{"Name":"ui"}])", alice);
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    EXPECT_EQ(storedProject().Labels.size(), 2u);

    // Here the fresh read fails, so the request ends before a write is tried.
    projects->FailNext(store::fakes::Projects::Op::Get, domain::errs::Error("disk gone"));
    EXPECT_EQ(send(projectPost, "POST", R"([{"Name":"ui"}])", alice).Code(), 500);

    ASSERT_TRUE(projects->Delete(proj->ID()));
    w = send(projectPost, "POST", R"([{"Name":"ui"}])", alice);
    EXPECT_EQ(w.Code(), 409);
    EXPECT_NE(w.Body().find("The project is gone"), std::string::npos);
    // The two writes are the "disk full" and the busy attempt, as failed calls count too. The
    // failed read and the deleted project never got that far.
    EXPECT_EQ(projects->Calls(store::fakes::Projects::Op::Add), 2);
}

}  // namespace
}  // namespace qrv::web::handler::json
