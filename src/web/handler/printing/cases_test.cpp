/*
 * Runs both print handlers against a fake case store and the real templates, and looks for marks
 * in the HTML they produce. Each test starts with a fresh project that has a case "Login" with
 * three versions and a case "Backup" with one. The helpers build a request with user, project and
 * case already set, call the handler and pass its Status to Answer, so that errors can be checked
 * as response codes too.
 */
#include "web/handler/printing/cases.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::printing {
namespace {

using namespace casetest;

class CasePrinting : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        aCase = std::make_shared<test::Case>(MakeCase(*project, "Login", 3));
        // Index 0 is the newest version. More than 24 hours shows that the hours are printed as
        // such and not turned into days. The duration is set before the case is put into the
        // store, so the store is given it as well.
        aCase->TestCaseVersions[0].Duration = domain::duration::NewDuration(25, 7, 30);
        cases->Put(*aCase);
        cases->Put(MakeCase(*project, "Backup", 1));
    }
    http::ResponseRecorder get(Handler& h, std::string target, std::shared_ptr<domain::user::User> user) {
        auto r = MakeRequest("GET", target, "", std::move(user), project, aCase);
        http::ResponseRecorder w;
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    // CaseGet has no store, so the case it prints is the one set in the request. Without a user
    // the request comes from a visitor who is not signed in.
    http::ResponseRecorder getCase(std::string target, std::shared_ptr<domain::user::User> user = nullptr) {
        auto r = MakeRequest("GET", target, "", std::move(user), project, aCase);
        http::ResponseRecorder w;
        Answer(CaseGet().Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Case> aCase;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
};

TEST_F(CasePrinting, TheListPrintsEveryCaseWithoutNavigation) {
    CasesListGet h(cases);
    // The encoded filter reads ["smoke"]. The page must ignore it and still list both cases.
    auto w = get(h, "/owner/Shop/testcases/print?filter=%5B%22smoke%22%5D", nullptr);
    ASSERT_EQ(w.Code(), 200) << w.Body().substr(0, 300);
    const std::string& body = w.Body();
    EXPECT_TRUE(Contains(body, "class=\"print-page\"")) << "the frame of print views";
    EXPECT_FALSE(Contains(body, "class=\"navbar\""));
    EXPECT_FALSE(Contains(body, "data-project-tabs"));
    // No filter is read: both cases, by name, each in its newest version.
    const auto backup = body.find("id=\"print-case-0-title\"");
    const auto login = body.find("id=\"print-case-1-title\"");
    // Searching stops here if a title is missing, since substr throws when it is given npos as a
    // start.
    ASSERT_NE(backup, std::string::npos);
    ASSERT_NE(login, std::string::npos);
    // The piece between the two titles belongs to the first entry alone. "Backup" was stored last
    // but stands at index 0, which shows the order by name.
    EXPECT_TRUE(Contains(body.substr(backup, login - backup), "Backup"));
    EXPECT_TRUE(Contains(body.substr(login), "Version 3"));
    EXPECT_TRUE(Contains(body.substr(login), "text 3"));

    auto fragment = get(h, "/owner/Shop/testcases/print?fragment=true", nullptr);
    EXPECT_EQ(fragment.Code(), 200);
    EXPECT_FALSE(Contains(fragment.Body(), "<!DOCTYPE html>"));
    EXPECT_TRUE(Contains(fragment.Body(), "data-print-case-list"));

    // The failure applies to the next listing only. The handler returns it before it prints, so it
    // can still become a 500.
    cases->FailNext(store::fakes::Cases::Op::List, domain::errs::Error("disk gone"));
    EXPECT_EQ(get(h, "/owner/Shop/testcases/print", nullptr).Code(), 500);
}

TEST_F(CasePrinting, TheCasePrintsTheChosenVersion) {
    auto newest = getCase("/owner/Shop/testcases/Login/print");
    ASSERT_EQ(newest.Code(), 200) << newest.Body().substr(0, 300);
    EXPECT_TRUE(Contains(newest.Body(), "3 of 3"));
    EXPECT_TRUE(Contains(newest.Body(), "25 h 7 min 30 s"));
    EXPECT_TRUE(Contains(newest.Body(), "data-print-steps"));
    auto oldest = getCase("/owner/Shop/testcases/Login/print?version=1");
    EXPECT_TRUE(Contains(oldest.Body(), "1 of 3"));
    EXPECT_TRUE(Contains(oldest.Body(), "text 1"));
    // With three versions, 0 lies just below the range, 4 just above it, and "x" is not a number.
    // All three are refused instead of falling back to the newest version.
    for (const char* v : {"0", "4", "x"}) {
        auto bad = getCase(std::string("/owner/Shop/testcases/Login/print?version=") + v);
        EXPECT_EQ(bad.Code(), 400) << v;
        EXPECT_TRUE(Contains(bad.Body(), "Invalid testcase version.")) << bad.Body();
    }
    EXPECT_FALSE(Contains(getCase("/owner/Shop/testcases/Login/print?fragment=true").Body(), "<!DOCTYPE html>"));
}

TEST_F(CasePrinting, APrivateProjectIsPrintedForMembersOnly) {
    // The requests made below carry this same project object, so the change reaches both handlers
    // without storing anything.
    project->Visibility = domain::visibility::Private;
    CasesListGet h(cases);
    EXPECT_EQ(get(h, "/owner/Shop/testcases/print", nullptr).Code(), 403);
    EXPECT_EQ(getCase("/owner/Shop/testcases/Login/print").Code(), 403);
    EXPECT_EQ(get(h, "/owner/Shop/testcases/print", MakeUser("tess")).Code(), 200);
    EXPECT_EQ(getCase("/owner/Shop/testcases/Login/print", MakeUser("tess")).Code(), 200);
}

}  // namespace
}  // namespace qrv::web::handler::printing
