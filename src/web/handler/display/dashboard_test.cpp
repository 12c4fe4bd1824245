/*
 * Renders the dashboard from fake stores and checks the HTML matrix of latest results by SUT
 * version, variant and test. The fixture fills the stores with one private project, three cases
 * and a sequence; get() puts the project and the user straight into the request context and runs
 * the handler, and cell() cuts one cell out of the page. Tests change the shared stores, or make
 * them fail, between requests. The last test checks the new-project and new-group forms with
 * requests of its own.
 */
#include "web/handler/display/dashboard.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "store/fakes/fakes.h"
#include "web/handler/display/newpages.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::display {
namespace {

namespace fakes = qrv::store::fakes;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
using domain::user::User;
using platform::timeutil::Time;

// A plain function, because SetBasePathSource is given its address. QRV_SOURCE_DIR has to be a
// string literal, or the two parts would not join.
std::string resources() { return QRV_SOURCE_DIR "/resources"; }

// Serves projects and tests alike: in a project it says which variants a SUT version has, in a
// test which of them the test applies to.
std::shared_ptr<project::Version> version(std::string name, std::vector<std::string> variants) {
    auto v = std::make_shared<project::Version>();
    v->Name = std::move(name);
    v->Variants = qrv::platform::json::List<project::Variant>(std::vector<project::Variant>{});
    for (auto& x : variants) v->Variants.push_back({.Name = x});
    return v;
}

// The cell of a test (a case; the sequence "Nightly") in the table of a variant, from its <td> to its </td>.
std::string cell(const std::string& body, const std::string& variant, const std::string& test,
                 const std::string& sutVersion) {
    const std::string kind = test == "Nightly" ? "testsequences" : "testcases";
    // The inner find gives the outer one its start, so that a variant shown for both cases and
    // sequences is looked up in the right part. If that part is missing, the start is npos and the
    // answer is "no table" too.
    auto table = body.find("data-variant=\"" + variant + "\"", body.find("data-dashboard=\"" + kind + "\""));
    if (table == std::string::npos) return "no table";
    auto end = body.find("</table>", table);
    auto row = body.find("data-test=\"" + test + "\"", table);
    // Bounded by the end of the table: otherwise a test missing from this variant could be found
    // in the table of a later one.
    if (row == std::string::npos || row > end) return "no row";
    auto rowEnd = body.find("</tr>", row);
    auto at = body.find("data-version=\"" + sutVersion + "\"", row);
    if (at == std::string::npos || at > rowEnd) return "no cell";
    // The text starts at the data-version attribute, so whatever a test looks for has to follow it
    // in the cell.
    return body.substr(at, body.find("</td>", at) - at);
}

// A project with two SUT versions, three variants between them, cases with several versions and
// protocols of several dates, and a sequence.
class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        templates::SetBasePathSource(&resources);
        alice.Name = "alice";
        proj = project::NewProject("Shop", alice.ID(), "", domain::visibility::Private);
        proj.AddMember(alice.ID(), "Owner");
        proj.Image = "static/img/placeholder.svg";  // as the store keeps it: relative to the server's root
        // Only linux is in both versions; windows with 2.0 and mac with 1.0 are pairs the project
        // itself does not have.
        proj.Versions["1.0"] = version("1.0", {"linux", "windows"});
        proj.Versions["2.0"] = version("2.0", {"linux", "mac"});
        projects->Put(proj);

        // Login applies to 1.0 on linux and windows and to 2.0 on linux.
        auto login = test::NewTestCase(
            "Login", "", {}, {}, {{"1.0", version("1.0", {"linux", "windows"})}, {"2.0", version("2.0", {"linux"})}},
            {}, proj.ID());
        cases->Put(login);
        // Logout's newest version (2) dropped 1.0, which its first version listed.
        auto logout =
            test::NewTestCase("<b>Logout</b>", "", {}, {}, {{"1.0", version("1.0", {"linux"})}}, {}, proj.ID());
        auto v2 = test::NewTestCaseVersion(2, false, "only 2.0", "", {}, {{"2.0", version("2.0", {"linux", "mac"})}},
                                           {}, logout.ID());
        // Inserted at the front because version lists run newest first; front() is version 2 from
        // here on.
        logout.TestCaseVersions.insert(logout.TestCaseVersions.begin(), v2);
        cases->Put(logout);

        // Report's latest protocol on 1.0 found it not applicable there; 2.0 has its own.
        auto report =
            test::NewTestCase("Report", "", {}, {},
                              {{"1.0", version("1.0", {"linux"})}, {"2.0", version("2.0", {"linux"})}}, {}, proj.ID());
        cases->Put(report);
        protocol(report, 1, 1, "1.0", "linux", 100, test::NotApplicable);
        protocol(report, 1, 2, "2.0", "linux", 100, test::Pass);

        // Dates and numbers disagree on purpose: number 2 has the latest date (300) but is neither
        // stored last nor numbered highest. Taking the last or highest one would show number 3's
        // Pass instead of Fail.
        protocol(login, 1, 1, "1.0", "linux", 100, test::Pass);
        protocol(login, 1, 2, "1.0", "linux", 300, test::Fail);  // later: decides
        protocol(login, 1, 3, "1.0", "linux", 200, test::Pass);
        protocol(login, 1, 4, "1.0", "windows", 100, test::PartiallySuccessful);
        protocol(logout, 1, 1, "1.0", "linux", 100, test::Pass);  // of a SUT version no longer listed
        protocol(logout, 2, 2, "2.0", "mac", 400, test::Pass);

        auto run = test::NewTestSequence("Nightly", "", {}, {}, {login}, proj.ID());
        // A failed ASSERT leaves SetUp at once, and gtest then skips the test body.
        ASSERT_TRUE(run);
        sequences->Put(*run);
        test::SequenceExecutionProtocol sp;
        sp.TestVersion = domain::id::TestVersionID(run->ID(), 1);
        // Not 1, although it is the only protocol: a link built from a position instead of the
        // stored number would not match.
        sp.ProtocolNr = 7;
        sp.SUTVersion = "2.0";
        sp.SUTVariant = "linux";
        sp.ExecutionDate = Time::FromUnix(1517630706);
        sp.Result = test::Pass;
        ASSERT_TRUE(protocols->AddSequenceProtocol(sp, run->SequenceVersions.front()));
    }

    // Stores one case protocol dated `when` seconds after a fixed base time, so that callers state
    // only the order in time. Numbers run through the whole case, not per variant: Login uses 1 to
    // 4 over linux and windows.
    void protocol(const test::Case& c, int version, int nr, std::string sut, std::string variant, std::int64_t when,
                  test::Result result) {
        test::CaseExecutionProtocol p;
        p.TestVersion = domain::id::TestVersionID(c.ID(), version);
        p.ProtocolNr = nr;
        p.SUTVersion = std::move(sut);
        p.SUTVariant = std::move(variant);
        p.ExecutionDate = Time::FromUnix(1517630706 + when);
        p.Result = result;
        // Leaves only this helper when it fails; SetUp goes on, but the test body is still
        // skipped.
        ASSERT_TRUE(protocols->AddCaseProtocol(p, c.TestCaseVersions.front()));
    }

    // Runs the handler without a router, so the path in the target selects nothing: the project
    // comes from `proj` and the user from `as`, where nullptr means anonymous. With `withProject`
    // false the context has no project, as if none had been loaded.
    http::ResponseRecorder get(std::string target, const User* as, bool withProject = true) {
        auto r = http::NewRequest("GET", target);
        auto& ctx = context::Of(r);
        ctx.AuthRan = true;
        if (as) ctx.User = std::make_shared<User>(*as);
        if (withProject) ctx.Project = std::make_shared<project::Project>(proj);
        // Built anew for each request but on the same fakes, so a failure set up before get()
        // reaches it.
        auto h = Serve(std::make_shared<DashboardGet>(protocols, cases, sequences, projects));
        return http::Serve(*h, r);
    }

    User alice;
    // Each request gets a copy of this, while the handler also reads the projects store. A test
    // that changes it has to Put it again to keep the two alike.
    project::Project proj;
    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    std::shared_ptr<fakes::Cases> cases = std::make_shared<fakes::Cases>();
    std::shared_ptr<fakes::Sequences> sequences = std::make_shared<fakes::Sequences>();
    std::shared_ptr<fakes::Protocols> protocols = std::make_shared<fakes::Protocols>();
};

// Checks cells of every kind: decided by the latest protocol, applicable but without a protocol,
// and not applicable.
TEST_F(DashboardTest, MatrixOfLatestResults) {
    auto w = get("/alice/Shop/dashboard/", &alice);
    ASSERT_EQ(w.Code(), 200);
    const auto& body = w.Body();
    EXPECT_NE(body.find("<html"), std::string::npos);
    EXPECT_NE(body.find("data-tab=\"dashboard\""), std::string::npos);  // inside the project's tabs

    struct Case {
        std::string variant, test, sut;
        std::string result;  // the result's name in data-result
        std::string words;   // the label a reader sees, colour or not
        std::string link;    // the protocol the cell links to; "" for none
    };
    const std::string base = "/alice/Shop/protocols/";
    // Three ways lead to "Not applicable" for Login: the project has no windows in 2.0, it has no
    // mac in 1.0, and it has mac in 2.0 but the case does not list it. Logout on 1.0 stays not
    // applicable despite its stored Pass, because its newest version decides. In links the slash
    // of "</b>" becomes %2F, which keeps the name one path segment.
    const Case cells[] = {
        {"linux", "Login", "1.0", "Fail", "Failed", base + "testcases/Login/2"},
        {"linux", "Login", "2.0", "NotAssessed", "Not assessed", ""},
        {"windows", "Login", "1.0", "PartiallySuccessful", "Partially successful", base + "testcases/Login/4"},
        {"windows", "Login", "2.0", "NotApplicable", "Not applicable", ""},
        {"mac", "Login", "1.0", "NotApplicable", "Not applicable", ""},
        {"mac", "Login", "2.0", "NotApplicable", "Not applicable", ""},
        {"linux", "&lt;b&gt;Logout&lt;/b&gt;", "1.0", "NotApplicable", "Not applicable", ""},
        {"linux", "&lt;b&gt;Logout&lt;/b&gt;", "2.0", "NotAssessed", "Not assessed", ""},
        {"mac", "&lt;b&gt;Logout&lt;/b&gt;", "2.0", "Pass", "Passed", base + "testcases/%3Cb%3ELogout%3C%2Fb%3E/2"},
        // Shown as not applicable without a link; the next cell links its own protocol.
        {"linux", "Report", "1.0", "NotApplicable", "Not applicable", ""},
        {"linux", "Report", "2.0", "Pass", "Passed", base + "testcases/Report/2"},
        {"linux", "Nightly", "2.0", "Pass", "Passed", base + "testsequences/Nightly/7"},
        {"linux", "Nightly", "1.0", "NotAssessed", "Not assessed", ""},
        {"windows", "Nightly", "1.0", "NotAssessed", "Not assessed", ""},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(c.variant + " " + c.test + " " + c.sut);
        const auto text = cell(body, c.variant, c.test, c.sut);
        // Also catches a cell that was not found: "no row" holds no data-result, while the check
        // for a missing link alone would accept it.
        EXPECT_NE(text.find("data-result=\"" + c.result + "\""), std::string::npos) << text;
        // The angle brackets make the label a whole text node, so a longer text that merely
        // contains the words does not match.
        EXPECT_NE(text.find(">" + c.words + "<"), std::string::npos) << text;
        if (c.link.empty()) EXPECT_EQ(text.find("href="), std::string::npos) << text;
        else EXPECT_NE(text.find("href=\"" + c.link + "\""), std::string::npos) << text;
    }
    // The name may appear in its escaped form only, anywhere on the page.
    EXPECT_EQ(body.find("<b>Logout"), std::string::npos);
    // The stored path gains a leading slash; without it a browser would resolve it below
    // /alice/Shop/dashboard/.
    EXPECT_NE(body.find(R"(src="/static/img/placeholder.svg")"), std::string::npos);
}

// A fragment carries the matrix without the surrounding page. An anonymous reader of the private
// project gets 403, and a request without a project gets 500 with an empty body.
TEST_F(DashboardTest, FragmentAndAccess) {
    auto fragment = get("/alice/Shop/dashboard/?fragment=true", &alice);
    ASSERT_EQ(fragment.Code(), 200);
    EXPECT_EQ(fragment.Body().find("<html"), std::string::npos);
    EXPECT_NE(fragment.Body().find("data-dashboard=\"testcases\""), std::string::npos);

    EXPECT_EQ(get("/alice/Shop/dashboard/", nullptr).Code(), 403);  // private
    auto none = get("/alice/Shop/dashboard/", &alice, false);
    EXPECT_EQ(none.Code(), 500);
    EXPECT_EQ(none.Body(), "");
}

TEST_F(DashboardTest, ProjectWithoutVersionsOrTests) {
    // Cleared in the copy for the context and, by the Put, in the store as well, so that the
    // handler finds no versions in either.
    proj.Versions.clear();
    projects->Put(proj);
    auto w = get("/alice/Shop/dashboard/?fragment=true", &alice);
    ASSERT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("data-variant=\"No Variants\""), std::string::npos);
    EXPECT_NE(w.Body().find("data-no-versions"), std::string::npos);
    // The trailing space matters: it matches cells with attributes, as the matrix writes them, and
    // not a bare <td>.
    EXPECT_EQ(w.Body().find("<td "), std::string::npos);  // no cells

    // An unreadable case list does not fail the page: it is still 200 and reads as if the project
    // had no cases. Contrast the protocols and the project below, whose failures give 500.
    cases->FailAlways(fakes::Cases::Op::List, domain::errs::Error("cases unreadable"));
    auto failing = get("/alice/Shop/dashboard/?fragment=true", &alice);
    EXPECT_EQ(failing.Code(), 200);
    EXPECT_NE(failing.Body().find("no test cases yet"), std::string::npos);
}

// Each failure is set for the next call only, so every request meets its own. The final 404 shows
// that both were used up.
TEST_F(DashboardTest, StoreFailuresAndAProjectGoneMeanwhile) {
    protocols->FailNext(fakes::Protocols::Op::GetCaseExecutionProtocolsForProject,
                        domain::errs::Error("protocols unreadable"));
    EXPECT_EQ(get("/alice/Shop/dashboard/", &alice).Code(), 500);
    projects->FailNext(fakes::Projects::Op::Get, domain::errs::Error("projects unreadable"));
    EXPECT_EQ(get("/alice/Shop/dashboard/", &alice).Code(), 500);
    // The context still holds the project, so the 404 can only come from the handler reading it
    // again from the store.
    ASSERT_TRUE(projects->Delete(proj.ID()));
    EXPECT_EQ(get("/alice/Shop/dashboard/", &alice).Code(), 404);
}

TEST(NewPagesTest, ProjectAndGroupForms) {
    templates::SetBasePathSource(&resources);
    // One request serves both calls, first anonymous and then with a user added to its context. It
    // asks for a fragment, yet the signed-in answer is the full page.
    auto r = http::NewRequest("GET", "/projects/new?fragment=true");
    context::Of(r).AuthRan = true;
    auto anon = http::Serve(*Serve(std::make_shared<CreateProjectGet>()), r);
    EXPECT_EQ(anon.Code(), 500);
    EXPECT_EQ(anon.Body(), "");

    User u;
    u.Name = "alice";
    context::Of(r).User = std::make_shared<User>(u);
    auto page = http::Serve(*Serve(std::make_shared<CreateProjectGet>()), r);
    ASSERT_EQ(page.Code(), 200);
    EXPECT_NE(page.Body().find("<html"), std::string::npos);
    EXPECT_NE(page.Body().find("name=\"optionsProjectVisibility\""), std::string::npos);

    auto users = std::make_shared<fakes::Users>();
    // Put in the opposite of the expected order: '<' sorts before 'z', so amy has to come first on
    // the page.
    for (auto n : {"zoe", "<i>amy</i>"}) {
        User x;
        x.Name = n;
        x.DisplayName = n;
        users->Put(x);
    }
    auto g = http::NewRequest("GET", "/groups/new");
    context::Of(g).AuthRan = true;
    // Kept for two requests: the second one meets the failing user list and gets 500. The group
    // form needs no signed-in user, unlike the project form.
    auto h = Serve(std::make_shared<ShowGroupGet>(users));
    auto groupPage = http::Serve(*h, g);
    ASSERT_EQ(groupPage.Code(), 200);
    const auto& body = groupPage.Body();
    EXPECT_LT(body.find("&lt;i&gt;amy"), body.find("@zoe"));  // sorted by name, shown as text
    users->FailNext(fakes::Users::Op::List, domain::errs::Error("down"));
    EXPECT_EQ(http::Serve(*h, g).Code(), 500);
}

}  // namespace
}  // namespace qrv::web::handler::display
