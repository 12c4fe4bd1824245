/*
 * Posts duplication forms to CasePost over a fake case store, then compares the recorded answer
 * with what the store holds. The fixture puts a case with three versions into the store and hands
 * the same case to each request as its entity. A refusal that Serve returns goes through Answer,
 * so the tests see it as a status and a body, the way a client would. The last test runs two posts
 * in parallel threads that share the store and the checker.
 */
#include "web/handler/duplication/case.h"

#include <gtest/gtest.h>

#include <thread>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::duplication {
namespace {

using namespace casetest;

class Duplication : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        cases = std::make_shared<store::fakes::Cases>();
        auto c = MakeCase(*project, "Login", 3);
        c.Labels = {project->Labels[0]};
        cases->Put(c);
        // Read back through Get instead of taken from c, so the request carries the case as the
        // store returns it, in an object of its own.
        aCase = std::make_shared<test::Case>(**cases->Get(c.ID()));
        // Both pointers hold one object: the handler takes it as a CaseStore, while the tests
        // reach Calls and FailNext through the fake's own type.
        store = cases;
    }

    // A null user posts anonymously. The path stays the same for every form, because the handler
    // takes the case from the request's entities and the new name from the form.
    http::ResponseRecorder duplicate(std::string form, std::shared_ptr<domain::user::User> by = MakeUser("owner")) {
        auto r = MakeRequest("POST", "/owner/Shop/testcases/Login/duplicate", std::move(form), std::move(by), project,
                             aCase);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        // One store is both adder and checker, so the name check looks at the same cases that Add
        // writes to.
        CasePost h(store, store);
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    // The dereference takes the lookup itself as successful; the optional left over is empty when
    // no case has the name.
    std::optional<test::Case> copy(const std::string& name) {
        return *cases->Get(domain::id::NewTestID(project->ID(), name, true));
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<store::fakes::Cases> cases;
    std::shared_ptr<test::Case> aCase;
    std::shared_ptr<CaseStore> store;
};

TEST_F(Duplication, TheCopyKeepsTheVersionsUpToTheChosenOne) {
    // The form's plus sign decodes to a blank. With three versions and version=2, 3 - 2 = 1
    // element is cut from the front of the list, which leaves versions 2 and 1 in that order.
    auto w = duplicate("inputTestCaseName=Login+copy&version=2");
    EXPECT_EQ(w.Code(), 201) << w.Body().substr(0, 300);
    // The header carries the name escaped, while the store keeps it with its plain blank.
    EXPECT_EQ(w.Header().Get("newName"), "Login%20copy");
    EXPECT_TRUE(Contains(w.Body(), "Version 2 of 2")) << "the page of the copy shows its newest version";
    auto c = copy("Login copy");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->TestCaseVersions.size(), 2u);
    EXPECT_EQ(c->TestCaseVersions[0].VersionNr, 2);
    EXPECT_EQ(c->TestCaseVersions[0].Description, "text 2");
    EXPECT_EQ(c->TestCaseVersions[0].Steps.size(), 2u);
    EXPECT_EQ(c->TestCaseVersions[1].VersionNr, 1);
    // The kept versions must name the copy as their case, no longer the source they were taken
    // from.
    EXPECT_EQ(c->TestCaseVersions[0].Case.Test(), "Login copy");
    EXPECT_EQ(c->Labels, aCase->Labels);
    // The source stays as it was.
    EXPECT_EQ((**cases->Get(aCase->ID())).TestCaseVersions.size(), 3u);

    // The upper bound is allowed: 3 - 3 = 0 elements are cut. The next post, with version=1, cuts
    // two and leaves the oldest alone.
    EXPECT_EQ(duplicate("inputTestCaseName=All+versions&version=3").Code(), 201);
    EXPECT_EQ(copy("All versions")->TestCaseVersions.size(), 3u);
    EXPECT_EQ(duplicate("inputTestCaseName=First+only&version=1").Code(), 201);
    EXPECT_EQ(copy("First only")->TestCaseVersions.size(), 1u);
    // A name is used as sent: a trailing blank stays.
    auto blank = duplicate("inputTestCaseName=Trailing+&version=1");
    EXPECT_EQ(blank.Code(), 201);
    EXPECT_EQ(blank.Header().Get("newName"), "Trailing%20");
    EXPECT_TRUE(copy("Trailing "));
}

TEST_F(Duplication, RefusalsStoreNothing) {
    // The case has versions 1 to 3. A missing or empty version reads as 0 and "two" as -1, so
    // these fail the same range check as the posted 0, -1 and 4.
    struct Row {
        std::string form;
        std::shared_ptr<domain::user::User> by;
        int status;
        std::string inBody;
    } rows[] = {
        {"inputTestCaseName=Copy+one&version=1", MakeUser("tess"), 403, "Unauthorized"},
        {"inputTestCaseName=Copy+one&version=1", nullptr, 403, "Unauthorized"},
        {"inputTestCaseName=Login&version=1", MakeUser("owner"), 400, "The given name already exists."},
        // The name is judged before the version.
        {"inputTestCaseName=Login&version=9", MakeUser("owner"), 400, "The given name already exists."},
        {"inputTestCaseName=abc&version=1", MakeUser("owner"), 400, "at least four characters"},
        {"inputTestCaseName=a%2Fbcd&version=1", MakeUser("owner"), 400, "forbidden character"},
        {"inputTestCaseName=Copy+one", MakeUser("owner"), 400, "The test caseversion is invalid"},
        {"inputTestCaseName=Copy+one&version=", MakeUser("owner"), 400, "The test caseversion is invalid"},
        {"inputTestCaseName=Copy+one&version=0", MakeUser("owner"), 400, "The test caseversion is invalid"},
        {"inputTestCaseName=Copy+one&version=-1", MakeUser("owner"), 400, "The test caseversion is invalid"},
        {"inputTestCaseName=Copy+one&version=two", MakeUser("owner"), 400, "The test caseversion is invalid"},
        {"inputTestCaseName=Copy+one&version=4", MakeUser("owner"), 400, "The test caseversion is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        auto w = duplicate(row.form, row.by);
        EXPECT_EQ(w.Code(), row.status);
        EXPECT_TRUE(Contains(w.Body(), row.inBody)) << w.Body().substr(0, 400);
    }
    EXPECT_FALSE(copy("Copy one"));
    // The fake counts calls to Add, so zero shows that each refusal came before the save, not that
    // a save was attempted and failed.
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 0);
    // This form is valid and gets as far as Add, whose plain error is answered with 500 instead of
    // a 400. It has to follow the count above, which expects no call yet.
    cases->FailNext(store::fakes::Cases::Op::Add, domain::errs::Error("disk full"));
    EXPECT_EQ(duplicate("inputTestCaseName=Copy+one&version=1").Code(), 500);
}

// Two duplications into one name at once: the name is reserved under the project's creation
// lock, so one copy is stored and the other is refused.
TEST_F(Duplication, TwoDuplicationsIntoOneNameStoreOneCopy) {
    auto checker = std::make_shared<MeetingChecker>(cases, 2);
    // Hides the fixture's helper of that name in order to pass the shared checker. Request,
    // recorder and handler are made afresh in each call, so the threads meet only in the store,
    // the checker, the entities and the creation lock.
    auto duplicate = [&](std::string form) {
        auto r = MakeRequest("POST", "/owner/Shop/testcases/Login/duplicate", std::move(form), MakeUser("owner"),
                             project, aCase);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        CasePost h(store, checker);
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    };
    // Each thread writes its own element, and both are joined before the array is read, so the
    // codes need no lock.
    int codes[2] = {0, 0};
    std::thread a([&] { codes[0] = duplicate("inputTestCaseName=Twin&version=1").Code(); });
    // Versions 1 and 3 are both valid for this case, so only the taken name can refuse one of the
    // posts.
    std::thread b([&] { codes[1] = duplicate("inputTestCaseName=Twin&version=3").Code(); });
    a.join();
    b.join();
    // Either thread may come first; sorting puts the 201 before the 400 whoever won.
    std::sort(std::begin(codes), std::end(codes));
    EXPECT_EQ(codes[0], 201);
    EXPECT_EQ(codes[1], 400);
    // The refused post stops at the name check and never reaches Add. If check and save could
    // interleave, both posts might find the name free and Add would be called twice.
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 1);
}

}  // namespace
}  // namespace qrv::web::handler::duplication
