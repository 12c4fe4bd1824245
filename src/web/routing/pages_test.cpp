// Every page and JSON answer that reads a project, served by the route table over the SQL stores:
// - the answers for a small project are byte for byte those kept in testdata/pages (points in
//   time the stores set on their own written as "<time>"), so a change of how pages read
//   their records shows as a changed answer;
// - one request runs the same statements for a project of 10 test cases as for one of 1,000,
//   and an explore page for 10 projects as for 1,000 (the SQL layer's statement counter; a
//   count, never a time).
// QRV_WRITE_PAGES=1 writes the answers into testdata/pages instead of comparing them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "domain/color/color.h"
#include "domain/comment/comment.h"
#include "domain/duration/duration.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/store.h"
#include "web/routing/routing.h"
#include "web/templates/templates.h"

namespace {

namespace fs = std::filesystem;
namespace http = qrv::platform::http;
namespace sql = qrv::platform::sql;
namespace domain = qrv::domain;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
using qrv::platform::timeutil::Time;

// The administrator's account that StartDatabase sets up. It owns each project made here, so its
// name is also the first part of their paths, as in "/admin/Small".
const char* const kOwner = "admin";
const char* const kPassword = "pages-test-password";

// The result must fit in 31 characters, as snprintf cuts off the rest. The longest one here is a
// path part such as "Case%201000/" with 12.
std::string numbered(const char* format, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, i);
    return buf;
}

// ASSERT_TRUE returns from the function it stands in, which is this one. A failed store therefore
// marks the test as failed, but the caller goes on with its next line.
void check(const qrv::store::Status& st, const std::string& what) {
    ASSERT_TRUE(st) << what << ": " << st.error().Text();
}

// The number goes into the action, the link and the expected result, so that steps swapped or lost
// change the answer. The bold, link and code marks let the kept pages show how Markdown is
// rendered.
test::Step step(int i) {
    return test::Step{.Action = "Open **page " + std::to_string(i) + "** and [follow](https://example.org/" +
                                std::to_string(i) + ") the link",
                      .ExpectedResult = "The page shows `" + std::to_string(i) + "`",
                      .Index = i};
}

// A project of `cases` test cases and `sequences` test sequences, made through the stores. Case
// 0001 and Sequence 01 look the same in every project: two versions, comments and protocols (but
// for the many case protocols Sequence 01's protocol lists in a large project);
// the other cases differ from each other in labels, versions and protocols.
void makeProject(const std::string& name, int cases, int sequences) {
    const domain::id::ActorID owner(kOwner);
    auto proj = project::NewProject(name, owner, "A project of *" + std::to_string(cases) + "* test cases.",
                                    domain::visibility::Public);
    // A fixed date, like the others below: the time of the run would make the kept answers differ
    // from day to day.
    proj.CreationDate = Time::FromUnix(1'690'000'000);
    proj.AddMember(owner, "Owner");
    auto v1 = std::make_shared<project::Version>();
    v1->Name = "1.0";
    v1->Variants = {project::Variant{"Linux"}, project::Variant{"Windows"}};
    auto v2 = std::make_shared<project::Version>();
    v2->Name = "2.0";
    v2->Variants = {project::Variant{"Linux"}};
    proj.Versions.insert_or_assign(v1->Name, v1);
    proj.Versions.insert_or_assign(v2->Name, v2);
    for (int l = 1; l <= 3; ++l) {
        proj.Labels.push_back(project::Label{.Name = "Label " + std::to_string(l),
                                             .Description = "Area " + std::to_string(l),
                                             .Color = std::string(domain::color::labelColors[l])});
    }
    check(qrv::store::GetProjectStore()->Add(proj), "storing " + name);

    auto caseStore = qrv::store::GetCaseStore();
    auto protocolStore = qrv::store::GetProtocolStore();
    auto user = qrv::store::GetUserStore()->Get(owner);
    // Two things can go wrong here: the read itself, and a read that finds no such user. **user is
    // used further down for the comments, so both are ruled out first.
    ASSERT_TRUE(user && *user);
    std::vector<test::Case> firstCases;
    for (int i = 1; i <= cases; ++i) {
        // Each case gets version 1.0 and the odd ones 2.0 as well. The versions are copied into
        // new objects, so no two cases share one with each other or with the project.
        test::SUTVersions versions = test::SUTVersions::Make();
        versions.insert_or_assign("1.0", std::make_shared<project::Version>(*v1));
        if (i % 2) versions.insert_or_assign("2.0", std::make_shared<project::Version>(*v2));
        qrv::platform::json::List<project::Label> labels;
        // Case 1 gets Label 2 (1 + 1 % 3) and, as 1 % 4 is 1, Label 3 too; case 2 gets none; case
        // 3 gets Label 1. Label 1 thus falls to every third case, which in Small are 3, 6 and 9,
        // the ones the filtered list asks for.
        if (i % 3 != 2) labels.push_back(project::Label{.Name = "Label " + std::to_string(1 + i % 3)});
        if (i % 4 == 1) labels.push_back(project::Label{.Name = "Label 3"});
        qrv::platform::json::List<test::Precondition> pre;
        pre.push_back(test::Precondition{.Content = "The shop runs"});
        auto c = test::NewTestCase(numbered("Case %04d", i), "Checks *order* " + std::to_string(i) + ".", pre, labels,
                                   versions, domain::duration::NewDuration(0, 10 + i % 7, 30), proj.ID());
        // This reference points into the version list, and the insert at the list's front further
        // down may leave it dangling. It must not be used after that insert.
        auto& first = c.TestCaseVersions[0];
        first.CreationDate = Time::FromUnix(1'700'000'000 + i * 60);
        // Two to four steps: case 1 gets three, case 2 four and case 3 two.
        for (int s = 1; s <= 2 + i % 3; ++s) first.Steps.push_back(step(s));
        check(caseStore->Add(c), "storing " + c.Name);
        // Cases 1, 4, 7, 10 and so on get a second version with one step more than the first, so
        // case 1 goes from three steps to four. The copy is taken before the insert, while first
        // is still valid.
        if (i % 3 == 1) {
            auto second = first;
            second.VersionNr = 2;
            second.Message = "More steps";
            second.IsMinor = i % 2 == 0;
            second.CreationDate = Time::FromUnix(1'710'000'000 + i * 60);
            second.Steps.push_back(step(static_cast<int>(second.Steps.size()) + 1));
            // The newest version stands first in the list. The code below relies on this when it
            // takes TestCaseVersions[0] for the version that the protocols, and later the
            // sequences' linked protocols, belong to.
            c.TestCaseVersions.insert(c.TestCaseVersions.begin(), second);
            // The case was already stored with its first version; this second Add passes it again
            // with both.
            check(caseStore->Add(c), "storing the second version of " + c.Name);
        }
        // Protocols on every SUT version and variant of the newest version, one undated.
        int nr = 0;
        // An odd case gets protocol 1 for 1.0 on Linux, 2 for 1.0 on Windows and 3 for 2.0 on
        // Linux. An even case doesn't have version 2.0, so it skips the last and ends with two.
        for (const auto& [sut, variants] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"1.0", {"Linux", "Windows"}}, {"2.0", {"Linux"}}}) {
            for (const auto& variant : variants) {
                if (sut == "2.0" && i % 2 == 0) continue;
                test::CaseExecutionProtocol p;
                p.TestVersion = c.TestCaseVersions[0].ID();
                p.ProtocolNr = ++nr;
                p.SUTVersion = sut;
                p.SUTVariant = variant;
                // Number 3 exists for odd cases alone, so the undated protocol falls to cases 5,
                // 15, 25 and so on; Small has just one, in Case 0005. The others are ten minutes
                // apart from case to case and one second apart within a case, which keeps their
                // order by date definite.
                p.ExecutionDate = nr == 3 && i % 5 == 0 ? Time{} : Time::FromUnix(1'720'000'000 + i * 600 + nr);
                p.UserName = kOwner;
                // Runs through the values 0 to 4: case 1 gets 2, 3 and 4 for its three protocols,
                // and case 4 starts again at 0.
                p.Result = static_cast<test::Result>((i + nr) % 5);
                p.Comment = "Recorded " + std::to_string(nr);
                p.OtherNeededTime = domain::duration::NewDuration(0, 1, nr);
                // The protocol has one result for each precondition and, below, one entry for each
                // step of the version it ran, so the protocol pages have both sides to show. For
                // case 1 that is four steps.
                for (const auto& pc : c.TestCaseVersions[0].Preconditions)
                    p.PreconditionResults.push_back(test::PreconditionResult{.Precondition = pc, .Result = "ok"});
                for (std::size_t s = 0; s < c.TestCaseVersions[0].Steps.size(); ++s) {
                    p.StepProtocols.push_back(test::StepExecutionProtocol{domain::duration::NewDuration(0, 0, 20 + nr),
                                                                          "As expected", test::Pass, "", true});
                }
                check(protocolStore->AddCaseProtocol(p, c.TestCaseVersions[0]), "storing a protocol of " + c.Name);
            }
        }
        if (i == 1) {
            auto comments = qrv::store::GetCommentStore();
            // Read back after all versions are stored, because the c built here was never given
            // the row id that InsertComment's case is to have.
            auto stored = caseStore->Get(c.ID());  // with its row id
            ASSERT_TRUE(stored && *stored);
            for (int n = 1; n <= 3; ++n) {
                domain::comment::Comment cm;
                cm.Text = "Comment " + std::to_string(n) + " with *emphasis*.";
                check(comments->InsertComment(cm, **stored, **user), "storing a comment");
            }
        }
        // Copies of the first three cases, taken once their versions are complete. The sequences
        // below pick from them.
        if (i <= 3) firstCases.push_back(c);
    }

    auto sequenceStore = qrv::store::GetSequenceStore();
    for (int i = 1; i <= sequences; ++i) {
        // Sequence 01 takes two cases (1 + 1 % 3), Sequence 02 three and Sequence 03 one. At least
        // three cases must therefore exist before a second sequence is made, or the range would
        // run past the end of firstCases.
        auto made = test::NewTestSequence(numbered("Sequence %02d", i), "Runs the first cases.", {}, {},
                                          {firstCases.begin(), firstCases.begin() + 1 + i % 3}, proj.ID());
        ASSERT_TRUE(made) << made.error().Text();
        made->SequenceVersions[0].CreationDate = Time::FromUnix(1'730'000'000 + i * 60);
        check(sequenceStore->Add(*made), "storing " + made->Name);
        test::SequenceExecutionProtocol p;
        p.TestVersion = made->SequenceVersions[0].ID();
        p.ProtocolNr = 1;
        p.SUTVersion = "1.0";
        p.SUTVariant = "Linux";
        p.ExecutionDate = Time::FromUnix(1'740'000'000 + i * 60);
        p.UserName = kOwner;
        p.Result = test::Pass;
        // Each sequence protocol links a case protocol of its own.
        test::CaseExecutionProtocol linked;
        linked.TestVersion = firstCases[0].TestCaseVersions[0].ID();
        // All linked protocols belong to the newest version of Case 0001, which already has
        // numbers 1 to 3. Starting at 11 keeps clear of those: 20 sequences use 11 to 30, and the
        // extra ones below use 101 to 130.
        linked.ProtocolNr = 10 + i;
        linked.SUTVersion = "1.0";
        linked.SUTVariant = "Linux";
        linked.ExecutionDate = p.ExecutionDate;
        linked.UserName = kOwner;
        linked.Result = test::Pass;
        check(protocolStore->AddCaseProtocol(linked, firstCases[0].TestCaseVersions[0]), "storing a linked protocol");
        p.CaseExecutionProtocols = {linked.ID()};
        // In a large project the protocol of Sequence 01 lists many more, which its page reads.
        for (int k = 1; i == 1 && cases > 100 && k <= 30; ++k) {
            // Only the number changes from one extra protocol to the next. Sequence 01 of the
            // large project ends up listing 31 case protocols where the small one lists 1, so a
            // page that read them one by one would show up in the statement counts.
            linked.ProtocolNr = 100 + k;
            check(protocolStore->AddCaseProtocol(linked, firstCases[0].TestCaseVersions[0]),
                  "storing a linked protocol");
            p.CaseExecutionProtocols.push_back(linked.ID());
        }
        check(protocolStore->AddSequenceProtocol(p, made->SequenceVersions[0]), "storing a sequence protocol");
    }
}

// The day the fixture was made, "2006-01-02" (UTC).
std::string& madeOn() {
    // Empty until SetUpTestSuite sets it, which happens before the two projects are made and
    // before answerText is first called.
    static std::string day;
    return day;
}

// The stored form begins with the date, so its first ten characters are the day.
std::string today() { return qrv::platform::timeutil::FormatStored(qrv::platform::timeutil::Now()).substr(0, 10); }

// What a request answers, as kept in testdata/pages: status, content type and body, with the
// points in time that the stores set themselves (the administrator's account, comments), all
// on the day the fixture is made while the fixture's own dates lie years back, written "<time>",
// and the random token a run's start page draws written "<run token>".
std::string answerText(const http::ResponseRecorder& rec) {
    std::string body = rec.Body();
    // The day is taken twice in case the run passes midnight UTC: the fixture may have been made
    // on one day and the page served on the next. When both are the same, the second round finds
    // nothing left to replace.
    for (const std::string& day : {madeOn(), today()}) {
        // Matches the day alone, the day with hours and minutes ("2006-01-02 15:04"), or the full
        // stored form, whose plus sign may be plain or escaped for HTML. The time is optional but
        // taken when there, so no part of it stays behind in the answer.
        const std::regex stamp(day + R"((T\d\d:\d\d:\d\d(&#43;|\+)0000| \d\d:\d\d)?)");
        body = std::regex_replace(body, stamp, "<time>");
    }
    // The quotes are matched in their HTML-escaped form, as the token sits in JSON inside a page.
    // The name before the token is put back by $1, so its absence would still show as a
    // difference.
    body = std::regex_replace(body, std::regex("(&#34;RunToken&#34;:&#34;)[0-9a-f]{32}"), "$1<run token>");
    std::ostringstream out;
    out << rec.Code() << ' ' << rec.ResultHeader().Get("Content-Type") << '\n' << body;
    return out.str();
}

struct Route {
    // Names the kept answer's file as well as the failing route in messages, so two routes must
    // not share a name: one answer would overwrite the other.
    const char* name;
    std::string path;  // "{p}" stands for the project's path, "{cases}" for all its cases as "a/b/"
};

std::string inProject(const std::string& path, const std::string& projectName) {
    std::string out = path;
    // Replaces the first place alone, so a path may hold each mark once. A path without marks,
    // such as "/about", comes back unchanged.
    if (auto at = out.find("{p}"); at != std::string::npos)
        out.replace(at, 3, "/" + std::string(kOwner) + "/" + projectName);
    if (auto at = out.find("{cases}"); at != std::string::npos) {
        std::string all;
        // The number of cases must agree with what SetUpTestSuite makes: 10 for Small and 1,000
        // for the other. Names are written with the blank already escaped,
        // "Case%200001/Case%200002/" and so on, 12 characters each, which makes the query of the
        // large project 12,000 characters long.
        for (int i = 1, n = projectName == "Small" ? 10 : 1000; i <= n; ++i) all += numbered("Case%%20%04d/", i);
        out.replace(at, 7, all);
    }
    return out;
}

const std::vector<Route>& routes() {
    // The numbers and names in these paths exist in both projects: Case 0001 with two versions and
    // its protocol 2 (1.0 on Windows), and Sequence 01 with its protocol 1. The filter is the JSON
    // list ["Label 1"] in escaped form.
    static const std::vector<Route> all{
        {"about", "/about"},
        {"explore-projects", "/explore/projects"},
        {"explore-users", "/explore/users"},
        {"explore-groups", "/explore/groups"},
        {"dashboard", "{p}/dashboard/"},
        {"case-list", "{p}/testcases/"},
        {"case-list-filtered", "{p}/testcases/?filter=%5B%22Label%201%22%5D"},
        {"case-new", "{p}/testcases/new"},
        {"case", "{p}/testcases/Case%200001/"},
        {"case-version-1", "{p}/testcases/Case%200001/?version=1"},
        {"case-edit", "{p}/testcases/Case%200001/edit"},
        {"case-history", "{p}/testcases/Case%200001/history"},
        {"case-execute", "{p}/testcases/Case%200001/execute"},
        {"case-labels-json", "{p}/testcases/Case%200001/labels"},
        {"project-labels-json", "{p}/labels"},
        {"cases-json", "{p}/testcases/json"},
        {"case-json", "{p}/testcases/Case%200001/json"},
        {"case-list-print", "{p}/testcases/print"},
        {"case-print", "{p}/testcases/Case%200001/print"},
        {"case-print-version-1", "{p}/testcases/Case%200001/print?version=1"},
        {"sequences-json", "{p}/testsequences/json"},
        {"sequence-json", "{p}/testsequences/Sequence%2001/json"},
        {"sequence-info-json", "{p}/testsequences/info?newTestcases={cases}"},
        {"sequence-labels-json", "{p}/testsequences/Sequence%2001/labels"},
        {"roles-json", "{p}/roles"},
        {"versions-json", "{p}/versions"},
        {"case-protocols-print", "{p}/protocols/testcases/print"},
        {"sequence-protocols-print", "{p}/protocols/testsequences/print"},
        {"sequence-list", "{p}/testsequences/"},
        {"sequence-new", "{p}/testsequences/new"},
        {"sequence-list-print", "{p}/testsequences/print"},
        {"sequence", "{p}/testsequences/Sequence%2001/"},
        {"sequence-edit", "{p}/testsequences/Sequence%2001/edit"},
        {"sequence-history", "{p}/testsequences/Sequence%2001/history"},
        {"sequence-print", "{p}/testsequences/Sequence%2001/print"},
        {"sequence-execute", "{p}/testsequences/Sequence%2001/execute"},
        {"protocol-list", "{p}/protocols/"},
        {"case-protocols-json", "{p}/protocols/testcases/"},
        {"sequence-protocols-json", "{p}/protocols/testsequences/"},
        {"protocols-of-case-json", "{p}/protocols/testcases/Case%200001"},
        {"case-protocol", "{p}/protocols/testcases/Case%200001/2"},
        {"protocols-of-sequence-json", "{p}/protocols/testsequences/Sequence%2001"},
        {"sequence-protocol", "{p}/protocols/testsequences/Sequence%2001/1"},
        {"members", "{p}/members/"},
        {"settings-project", "{p}/settings/project"},
        {"settings-permission", "{p}/settings/permission"},
        {"settings-project-tab", "{p}/settings/project/async/tab"},
        {"settings-permission-tab", "{p}/settings/permission/async/tab"},
        {"system-settings", "/settings"},
        {"register", "/register"},
        {"tasks-opened", "/dashboard/tasks/opened"},
        {"tasks-closed", "/dashboard/tasks/closed"},
    };
    return all;
}

// All tests share one database, router and signed-in session, made once before the first of them.
// A test that adds something the others could see has to remove it or keep it private, and a test
// that changes the cookie has to put it back.
class Pages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An array and not a pointer to a literal, because mkdtemp writes the folder's real name
        // over the X's.
        char folder[] = "/tmp/qrv-pages-test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root() = folder;
        const fs::path resources = fs::path(QRV_SOURCE_DIR) / "resources";
        // The base folder holds nothing but links to the resources, and the data folder lies
        // beside it, so what the run writes to its database stays out of the source tree.
        fs::create_directories(root() / "base");
        for (const char* sub : {"templates", "migrations", "static"})
            fs::create_directory_symlink(resources / sub, root() / "base" / sub);
        // Kept before the change of folder, since TearDownTestSuite has to return there. The
        // templates' base path is ".", so it holds good only while the process stays in the base
        // folder.
        previous() = fs::current_path();
        fs::current_path(root() / "base");
        qrv::web::templates::SetBasePathSource([] { return std::string("."); });
        auto started = qrv::store::StartDatabase({.dataDir = (root() / "data").string(),
                                                  .basePath = (root() / "base").string(),
                                                  .adminPassword = kPassword});
        ASSERT_TRUE(started) << started.error().Text();
        // Set before the projects are made, so that the comments' times fall on this day or, past
        // midnight, on the day answerText looks up itself.
        madeOn() = today();
        makeProject("Small", 10, 2);
        makeProject("Large", 1000, 20);
        router() = qrv::web::routing::InitRouter();
        // The cookie is still empty here, so serve sends this request without one; it needs the
        // router that was set just before.
        auto signin = serve("POST", "/signin", "inputIdentifier=admin&inputPassword=" + std::string(kPassword),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
        std::string cookie = signin.ResultHeader().Get("Set-Cookie");
        // The part up to the first ";" is the cookie's name and value, which is what a client
        // sends back; the attributes after it are left off. Without a Set-Cookie header the result
        // is empty and the next line reports it.
        cookie_() = cookie.substr(0, cookie.find(';'));
        ASSERT_FALSE(cookie_().empty()) << "signing in failed: " << signin.Code();
    }
    static void TearDownTestSuite() {
        // The order matters: the router is let go first, then the process leaves the temporary
        // folder, and only then is the folder deleted. remove_all takes away the links themselves
        // and doesn't follow them into the resources.
        router().reset();
        fs::current_path(previous());
        fs::remove_all(root());
    }

    static http::ResponseRecorder serve(const std::string& method, const std::string& path, std::string body = {},
                                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Signs the request in whenever a cookie is kept. A test that wants an anonymous request
        // has to empty cookie_() first.
        if (!cookie_().empty()) headers.emplace_back("Cookie", cookie_());
        auto r = http::NewRequest(method, path, std::move(body), std::move(headers));
        return http::Serve(*router(), r);
    }

    // This and the three below hold the suite's shared state in function-local statics, made at
    // their first call.
    static fs::path& root() {
        static fs::path p;
        return p;
    }
    static fs::path& previous() {
        static fs::path p;
        return p;
    }
    static std::shared_ptr<http::Handler>& router() {
        static std::shared_ptr<http::Handler> h;
        return h;
    }
    static std::string& cookie_() {
        static std::string c;
        return c;
    }
};

TEST_F(Pages, AnswersStayAsKept) {
    const fs::path kept = fs::path(QRV_SOURCE_DIR) / "src/web/routing/testdata/pages";
    // Setting the variable is enough, whatever its value: the test then writes all the files and
    // compares nothing.
    const bool write = std::getenv("QRV_WRITE_PAGES") != nullptr;
    if (write) fs::create_directories(kept);
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.name);
        // Only the small project is compared, which keeps the files short enough to read.
        const std::string got = answerText(serve("GET", inProject(route.path, "Small")));
        const fs::path file = kept / (std::string(route.name) + ".txt");
        if (write) {
            // Written and read in binary mode, so that line ends stay exactly as the answer has
            // them.
            std::ofstream(file, std::ios::binary) << got;
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        // A missing file ends the whole test, while a differing answer below is noted and the next
        // route is still compared.
        ASSERT_TRUE(in) << "no kept answer " << file;
        const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == want) << "the answer differs from " << file << "; it is now:\n" << got;
    }
}

TEST_F(Pages, StatementsDoNotGrowWithTheProject) {
    struct Read {
        std::string name, method, path;
    };
    // All routes of the table above with their marks still in place; count fills them in for one
    // project at a time.
    std::vector<Read> reads;
    for (const auto& route : routes()) reads.push_back({route.name, "GET", route.path});
    // Downloads that read the whole project.
    reads.push_back({"export", "POST", "{p}/settings/project/export"});
    for (const auto& route : reads) {
        SCOPED_TRACE(route.name);
        auto count = [&](const std::string& projectName, std::string& report) {
            const std::string path = inProject(route.path, projectName);
            serve(route.method, path);  // the first request fills the caches
            // A write retires the stores' kept reads, so that every read is counted.
            auto settings = qrv::store::GetSystemSettingsStore();
            // The settings are written back just as they were read: the write itself is what
            // matters, not a change of values.
            auto current = settings->GetSystemSettings();
            EXPECT_TRUE(current && settings->UpdateSystemSettings(*current));
            // Made after the warming request and the settings write, so that their statements stay
            // out of the count.
            sql::StatementCounter counter;
            auto rec = serve(route.method, path);
            // Anything below 400 will do here, so a route that answers with a redirect passes too.
            // An error page would run few statements in both projects and make the comparison
            // worthless.
            EXPECT_LT(rec.Code(), 400) << path;
            report = counter.Report();
            return counter.Statements();
        };
        std::string small, large;
        const auto s = count("Small", small);
        const auto l = count("Large", large);
        // Equal, not merely close: one extra statement per case would make the large count about
        // 990 higher. The reports list what ran, so a failure shows which statement was repeated.
        EXPECT_EQ(s, l) << "10 cases:\n" << small << "\n1,000 cases:\n" << large;
    }
}

// The explore pages read as many statements for 1,000 projects as for 10, signed in and not.
// The projects added here are deleted again at the end, so that the other tests see the two.
TEST_F(Pages, ExplorePagesReadAsManyStatementsForAThousandProjectsAsForTen) {
    auto projects = qrv::store::GetProjectStore();
    const domain::id::ActorID owner(kOwner);
    auto addProjects = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            // The three kinds take turns: Listed 0000 is public, 0001 internal and 0002 private.
            // Signed-in and anonymous visitors therefore have different projects to be shown.
            const domain::visibility::Visibility kinds[] = {domain::visibility::Public, domain::visibility::Internal,
                                                            domain::visibility::Private};
            auto p = project::NewProject(numbered("Listed %04d", i), owner, "One of many.", kinds[i % 3]);
            p.CreationDate = Time::FromUnix(1'690'000'000 + i);
            p.AddMember(owner, "Owner");
            check(projects->Add(p), "storing " + p.Name);
        }
    };
    auto count = [&](const std::string& path, bool signedIn) {
        // The cookie is shared by the whole suite, so it is set aside here and put back straight
        // after the measured request. Both requests, the warming one and the counted one, are sent
        // in the same state.
        const std::string cookie = cookie_();
        if (!signedIn) cookie_().clear();
        serve("GET", path);
        auto settings = qrv::store::GetSystemSettingsStore();
        auto current = settings->GetSystemSettings();
        EXPECT_TRUE(current && settings->UpdateSystemSettings(*current));
        sql::StatementCounter counter;
        auto rec = serve("GET", path);
        cookie_() = cookie;
        EXPECT_EQ(rec.Code(), 200) << path;
        return std::make_pair(counter.Statements(), counter.Report());
    };
    const std::vector<std::string> paths{"/explore/projects", "/explore/users", "/explore/groups"};
    auto measure = [&] {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& path : paths) {
            // For each path the signed-in count comes first, then the anonymous one; the messages
            // at the end work out path and state from this order.
            for (bool signedIn : {true, false}) out.push_back(count(path, signedIn));
        }
        return out;
    };
    addProjects(0, 8);  // and the two of the fixture
    const auto few = measure();
    // Numbers 8 to 997 are 990 more projects; with the 8 before and the fixture's two that makes
    // 1,000.
    addProjects(8, 998);
    const auto many = measure();
    // Sent with the cookie, since Listed 0997 is internal (997 % 3 is 1). Finding the last one
    // added shows that the page really lists the many projects and that the equal counts don't
    // come from a list cut short.
    auto listed = serve("GET", "/explore/projects");
    EXPECT_NE(listed.Body().find("Listed 0997"), std::string::npos);
    // Index 3, for example, is paths[1] without the cookie: "/explore/users", anonymous.
    for (std::size_t i = 0; i < few.size(); ++i) {
        EXPECT_EQ(few[i].first, many[i].first)
            << paths[i / 2] << (i % 2 ? " anonymous" : " signed in") << "\n10 projects:\n"
            << few[i].second << "\n1,000 projects:\n"
            << many[i].second;
    }
    // The checks above note a failure without ending the test, so this clean-up is reached even
    // when the counts differ.
    for (int i = 0; i < 998; ++i)
        check(projects->Delete(domain::id::ProjectID(owner, numbered("Listed %04d", i))), "deleting");
}

}  // namespace

namespace {

// A private project "Versioned" (so that no kept answer lists it) with the case "Few" of 2
// versions and "Many" of 40, each version of 5 steps.
void makeVersionedProject() {
    const domain::id::ActorID owner(kOwner);
    auto proj = project::NewProject("Versioned", owner, "", domain::visibility::Private);
    proj.AddMember(owner, "Owner");
    check(qrv::store::GetProjectStore()->Add(proj), "storing Versioned");
    auto caseStore = qrv::store::GetCaseStore();
    // Both cases are built in the same way and differ only in how many versions they have, so any
    // difference in the counts must come from that.
    for (const auto& [name, versions] : {std::pair{"Few", 2}, std::pair{"Many", 40}}) {
        auto c = test::NewTestCase(name, "Changes often.", {}, {}, {}, {}, proj.ID());
        for (int s = 1; s <= 5; ++s) c.TestCaseVersions.front().Steps.push_back(step(s));
        for (int v = 2; v <= versions; ++v) {
            // Copied from the newest version, so each one has all five steps. The first step gains
            // " again" every time: in version 3 it ends in " again again".
            auto next = c.TestCaseVersions.front();
            next.VersionNr = v;
            next.Message = "Change " + std::to_string(v);
            next.Steps.front().Action += " again";
            c.TestCaseVersions.insert(c.TestCaseVersions.begin(), std::move(next));
        }
        // Stored once with all its versions, unlike in makeProject, where the second version is
        // stored by an Add of its own.
        check(caseStore->Add(c), std::string("storing ") + name);
    }
}

}  // namespace

// A case route reads the same statements for a case of 2 versions as for one of 40, and a page
// of one version reads the steps of that version alone: only the JSON reads every version's.
TEST_F(Pages, StatementsDoNotGrowWithTheVersionsOfACase) {
    makeVersionedProject();
    struct Read {
        const char* name;
        std::string path;
        bool everyVersion;  // whether it gives the content of every version
    };
    // The mark {c} stands for the path of the case and {name} for its bare name. The protocol
    // route is asked about cases that have no protocols, so it answers with an empty history.
    const std::vector<Read> reads{
        {"case", "{c}/", false},
        {"case-version-1", "{c}/?version=1", false},
        {"case-edit", "{c}/edit", false},
        {"case-history", "{c}/history", false},
        {"case-execute", "{c}/execute", false},
        {"case-execute-version-1", "{c}/execute?version=1", false},
        {"case-json", "{c}/json", true},
        {"case-print", "{c}/print", false},
        {"case-print-version-1", "{c}/print?version=1", false},
        {"case-labels-json", "{c}/labels", false},
        {"protocols-of-case-json", "/admin/Versioned/protocols/testcases/{name}", false},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        auto count = [&](const std::string& caseName, std::string& report) {
            std::string path = read.path;
            if (auto at = path.find("{c}"); at != std::string::npos)
                path.replace(at, 3, "/admin/Versioned/testcases/" + caseName);
            if (auto at = path.find("{name}"); at != std::string::npos) path.replace(at, 6, caseName);
            serve("GET", path);  // the first request fills the caches
            auto settings = qrv::store::GetSystemSettingsStore();
            auto current = settings->GetSystemSettings();
            EXPECT_TRUE(current && settings->UpdateSystemSettings(*current));
            sql::StatementCounter counter;
            auto rec = serve("GET", path);
            // The paths are for pages that exist and answer directly, so a redirect counts as a
            // failure here. The start of the body helps to tell why.
            EXPECT_EQ(rec.Code(), 200) << path << "\n" << rec.Body().substr(0, 300);
            report = counter.Report();
            // A subquery in this place chooses the versions within the statement, which is how the
            // steps of every version of a case are read. The check looks at the statement's
            // wording, so it has to follow when that wording changes.
            if (!read.everyVersion) {
                for (const auto& text : counter.Texts())
                    EXPECT_EQ(text.find("FROM test_steps WHERE test_case_version_id IN (SELECT"), std::string::npos)
                        << "the steps of every version read by " << path << ": " << text;
            }
            return counter.Statements();
        };
        std::string few, many;
        const auto f = count("Few", few);
        const auto m = count("Many", many);
        // Equal counts alone would not show that a page reads 40 versions' steps in one large
        // statement; the look at the texts above covers that.
        EXPECT_EQ(f, m) << "2 versions:\n" << few << "\n40 versions:\n" << many;
    }
}

namespace {

// A private project "Positioned" with the cases "Often" (3 versions) and "Once" (1 version),
// and the sequences "Short" of 2 positions and "Long" of 40, the cases alternating, each of two
// versions.
void makePositionedProject() {
    const domain::id::ActorID owner(kOwner);
    auto proj = project::NewProject("Positioned", owner, "", domain::visibility::Private);
    proj.AddMember(owner, "Owner");
    check(qrv::store::GetProjectStore()->Add(proj), "storing Positioned");
    auto caseStore = qrv::store::GetCaseStore();
    std::vector<test::Case> listed;
    // Three versions against one, so that reading every version's steps would differ from reading
    // the newest version's.
    for (const auto& [name, versions] : {std::pair{"Often", 3}, std::pair{"Once", 1}}) {
        auto c = test::NewTestCase(name, "Runs in line.", {}, {}, {}, {}, proj.ID());
        for (int s = 1; s <= 4; ++s) c.TestCaseVersions.front().Steps.push_back(step(s));
        for (int v = 2; v <= versions; ++v) {
            auto next = c.TestCaseVersions.front();
            next.VersionNr = v;
            next.Steps.front().Action += " again";
            c.TestCaseVersions.insert(c.TestCaseVersions.begin(), std::move(next));
        }
        check(caseStore->Add(c), std::string("storing ") + name);
        // The sequences get the cases as the store returns them, not as they were built here.
        auto stored = caseStore->Get(c.ID());
        ASSERT_TRUE(stored && *stored);
        listed.push_back(**stored);
    }
    auto sequenceStore = qrv::store::GetSequenceStore();
    for (const auto& [name, positions] : {std::pair{"Short", 2}, std::pair{"Long", 40}}) {
        qrv::platform::json::List<test::Case> cases;
        // Even positions take "Often" and odd ones "Once", so Long lists each of them 20 times.
        // Both sequences hold the same two cases, which leaves the number of positions as the only
        // difference.
        for (int i = 0; i < positions; ++i) cases.push_back(listed[static_cast<std::size_t>(i % 2)]);
        // The first version lists "Often" alone; the 2 or 40 positions come with the second
        // version, put in front as the newest. The route for version 1 therefore shows one
        // position for both sequences.
        auto made = test::NewTestSequence(name, "Runs the cases in turn.", {}, {}, {cases.begin(), cases.begin() + 1},
                                          proj.ID());
        ASSERT_TRUE(made) << made.error().Text();
        auto second =
            test::NewTestSequenceVersion(2, false, "All of them", "Runs the cases in turn.", {}, cases, made->ID());
        ASSERT_TRUE(second) << second.error().Text();
        made->SequenceVersions.insert(made->SequenceVersions.begin(), std::move(*second));
        check(sequenceStore->Add(*made), std::string("storing ") + name);
    }
}

}  // namespace

// A sequence route reads the same statements for a sequence of 2 positions as for one of 40, and
// the pages that show or run the newest version of each listed case read the steps of that
// version alone: only the JSON reads every version's.
TEST_F(Pages, StatementsDoNotGrowWithThePositionsOfASequence) {
    makePositionedProject();
    struct Read {
        const char* name;
        std::string route;
        bool everyVersion;  // whether it gives the content of every version of the listed cases
    };
    const std::vector<Read> reads{
        {"sequence", "{s}/", false},
        {"sequence-version-1", "{s}/?version=1", false},
        {"sequence-edit", "{s}/edit", false},
        {"sequence-history", "{s}/history", false},
        {"sequence-print", "{s}/print", false},
        {"sequence-execute", "{s}/execute", false},
        {"sequence-json", "{s}/json", true},
        {"sequence-labels-json", "{s}/labels", false},
    };
    for (const auto& [name, route, everyVersion] : reads) {
        SCOPED_TRACE(name);
        auto count = [&](const std::string& sequenceName, std::string& report) {
            std::string path = route;
            // Each route must contain {s}: replace throws when find has found nothing.
            path.replace(path.find("{s}"), 3, "/admin/Positioned/testsequences/" + sequenceName);
            serve("GET", path);  // the first request fills the caches
            auto settings = qrv::store::GetSystemSettingsStore();
            auto current = settings->GetSystemSettings();
            EXPECT_TRUE(current && settings->UpdateSystemSettings(*current));
            sql::StatementCounter counter;
            auto rec = serve("GET", path);
            EXPECT_EQ(rec.Code(), 200) << path << "\n" << rec.Body().substr(0, 300);
            report = counter.Report();
            // Any one matching statement is enough. The text looked for goes through two
            // subqueries, from cases to their versions to the steps, and so differs from a read of
            // chosen versions.
            bool readEvery = false;
            for (const auto& text : counter.Texts()) {
                readEvery =
                    readEvery || text.find(
                                     "FROM test_steps WHERE test_case_version_id IN (SELECT id FROM test_case_versions "
                                     "WHERE test_case_id IN") != std::string::npos;
            }
            // Tested both ways: the JSON must run such a statement and the other routes must not.
            // If the store's wording changed, the JSON route would fail here, so the check can't
            // quietly stop finding anything.
            EXPECT_EQ(readEvery, everyVersion) << "the steps of every version read by " << path << ":\n" << report;
            return counter.Statements();
        };
        std::string few, many;
        const auto f = count("Short", few);
        const auto m = count("Long", many);
        // One extra statement per position would make Long's count 38 higher than Short's.
        EXPECT_EQ(f, m) << "2 positions:\n" << few << "\n40 positions:\n" << many;
    }
}
