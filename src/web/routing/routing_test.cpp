// The route table's handler and its panic handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "store/fakes/fakes.h"
#include "web/handler/texts.h"
#include "web/routing/routing.h"
#include "web/sessions/sessions.h"
#include "web/templates/templates.h"

namespace http = qrv::platform::http;
namespace qlog = qrv::platform::log;
namespace routing = qrv::web::routing;
namespace sessions = qrv::web::sessions;

namespace {

// Collects the log lines of a test.
class LogCapture {
public:
    // The sink gets a raw pointer to this object, so the object must stay in place for as long as
    // it is installed. The sink is one setting of the log module: a second capture made meanwhile
    // would take the lines over, and its end would clear the sink for both.
    LogCapture() { qlog::SetSink(&LogCapture::sink, this); }
    // Clearing the sink in the destructor's body comes before the members are destroyed, so later
    // lines do not reach a string and a mutex that are gone.
    ~LogCapture() { qlog::SetSink(nullptr, nullptr); }
    // Returns a copy taken under the lock. A reference would let the caller read the string while
    // a line logged on another thread is being appended to it.
    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    // Static because SetSink takes a function and a separate pointer; self carries the instance
    // back in. The line is appended as it comes, with no separator added.
    static void sink(std::string_view line, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        std::lock_guard lock(c->mu_);
        c->text_ += line;
    }
    // Guards text_: a handler run by a TestServer may log from a thread other than the one that
    // calls Text().
    std::mutex mu_;
    std::string text_;
};

// The route table over fake stores, in a base folder with the real templates and a static file.
class RouteTable : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the fixture, so the tests share one
    // folder and one working directory. The static files are found through the working directory,
    // while the templates come from the base path set below.
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        // The process id in the name keeps test processes running side by side out of each other's
        // folder; within one process the name stays the same.
        base() = fs::temp_directory_path() / ("qrv-routing-test-" + std::to_string(::getpid()));
        fs::create_directories(base() / "static/css");
        fs::create_directories(base() / "static/img/favicons");
        std::ofstream(base() / "static/css/a.css") << "body{}";
        // The row for "/favicon.ico" expects this text, which ties that root address to the icon
        // below static/img/favicons.
        std::ofstream(base() / "static/img/favicons/favicon.ico") << "ico";
        // With the link in place, "static/../templates/error.tmpl" names a real file. A static
        // route that followed such a path would therefore answer with a template's text, and the
        // rows asking for it would fail instead of passing on a missing file. create_symlink
        // throws if the name already exists, so the folder has to be a fresh one.
        fs::create_symlink(std::string(QRV_SOURCE_DIR) + "/resources/templates", base() / "templates");
        qrv::web::templates::SetBasePathSource([] { return std::string(QRV_SOURCE_DIR) + "/resources"; });
        // Must be read before the change of directory below; read after it, the teardown would
        // return to the folder it is about to delete.
        previous() = fs::current_path();
        fs::current_path(base());
    }
    static void TearDownTestSuite() {
        // The process leaves the folder before it is removed, so that whatever runs next does not
        // stand in a deleted working directory.
        std::filesystem::current_path(previous());
        // remove_all removes a symbolic link itself and does not follow it, so the real templates
        // in the source tree stay untouched.
        std::filesystem::remove_all(base());
    }
    // The path is a static of the function, made on first use, and the reference lets the setup
    // assign it. Static functions such as SetUpTestSuite need it without an instance of the
    // fixture.
    static std::filesystem::path& base() {
        static std::filesystem::path p;
        return p;
    }
    static std::filesystem::path& previous() {
        static std::filesystem::path p;
        return p;
    }

    // GoogleTest makes a new fixture object for each test, so this runs per test, after the member
    // initialisers have made the fakes. What one test stores or deletes is thus gone in the next,
    // and the row tables may change the stores freely.
    RouteTable() {
        // The name and password must match the form that signIn sends; otherwise the tests that
        // need a session fail at their first step.
        users->Put({.DisplayName = "Administrator", .Name = "admin", .Email = "admin@example.org"}, "secret-pw");
        auto cookies = sessions::NewCookieStore();
        // Sessions look their users up in the same fake the routes write to, so an account put
        // there is one that can sign in.
        sessionStore = sessions::NewStore(*cookies, sessions::UserStoreDAO(users), std::chrono::system_clock::now());
        // The project is public, which is why many rows without a cookie still get its pages. The
        // administrator owns it by its address but is not yet a member: in this state the new-case
        // page answers 403 even with a session, and ownedDemo is what changes that.
        projects->Put(qrv::domain::project::NewProject("demo", qrv::domain::id::ActorID("admin"), "",
                                                       qrv::domain::visibility::Public));
        // The sequence protocol download reads the cases of its case protocols through them.
        protocols->CasesFrom(cases);
        // Built last, from shared pointers to the fakes. A test can go on filling cases, sequences
        // or protocols after this point and the handler will see the entries.
        handler = routing::BuildRouter(stores());
    }

    // The fakes of the fixture, with empty ones for the stores no test fills.
    routing::Stores stores() const {
        // The named fakes are shared with the fixture, whereas Comments, Groups, SystemSettings
        // and Owners are made anew by each call. Two calls therefore give two separate sets of
        // those, and a table built from a second call does not see what the handler stored in
        // them. The initialisers must keep the order of the struct's fields, as the language
        // demands.
        return {.Cases = cases,
                .Sequences = sequences,
                .Projects = projects,
                .Protocols = protocols,
                .Comments = std::make_shared<qrv::store::fakes::Comments>(),
                .Users = users,
                .Groups = std::make_shared<qrv::store::fakes::Groups>(),
                .Tasks = tasks,
                .SystemSettings = std::make_shared<qrv::store::fakes::SystemSettings>(),
                .Owners = std::make_shared<qrv::store::fakes::Owners>(),
                .Sessions = sessionStore};
    }

    // Signs in over the real route instead of writing a session into the store, so the cookie is
    // one the server itself made. The function returns a value, so it can use EXPECT but not
    // ASSERT: after a failed sign-in the test goes on with whatever the header held.
    std::string signIn() {
        auto r = http::NewRequest("POST", "/signin", "inputIdentifier=admin&inputPassword=secret-pw",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto w = http::Serve(*handler, r);
        EXPECT_EQ(w.Code(), 200) << w.Body();
        std::string cookie = w.ResultHeader().Get("Set-Cookie");
        // Keeps the part before the first semicolon, because a Cookie header takes the bare pair
        // without the attributes: "name=abc; Path=/" becomes "name=abc". Without a semicolon find
        // gives npos and the whole text is returned.
        return cookie.substr(0, cookie.find(';'));
    }

    // The fixture's project "demo" with the administrator as its owning member.
    qrv::domain::project::Project ownedDemo() {
        // The outer dereference opens the result of the lookup, the inner one the project that may
        // be absent; both hold here because the constructor stored "demo". The value is a copy, so
        // the new member counts for the routes once Put has written it back.
        auto demo = **projects->Get(qrv::domain::id::ProjectID(qrv::domain::id::ActorID("admin"), "demo"));
        demo.AddMember(qrv::domain::id::ActorID("admin"), "Owner");
        projects->Put(demo);
        return demo;
    }

    // A table row's answer: its status, its Location ("" for none) and a text of its body.
    static void expectAnswer(const http::ResponseRecorder& w, int status, std::string_view location,
                             std::string_view inBody) {
        // The checks are EXPECT, so one wrong row does not hide the rows after it. The body is cut
        // to 300 characters to keep a whole HTML page out of the failure report.
        EXPECT_EQ(w.Code(), status) << w.Body().substr(0, 300);
        // A row with "" thus also asserts that the answer is no redirect to another place.
        EXPECT_EQ(w.ResultHeader().Get("Location"), location);
        // An empty text is found at position 0 of whatever body there is, so a row with "" says
        // nothing about the body; a test that wants an empty one has to check that itself.
        EXPECT_NE(w.Body().find(inBody), std::string::npos) << w.Body().substr(0, 300);
    }

    // These initialisers run before the constructor's body, which already puts a user and a
    // project into them. Held as shared pointers, they are the very objects the router works on.
    std::shared_ptr<qrv::store::fakes::Users> users = std::make_shared<qrv::store::fakes::Users>();
    std::shared_ptr<qrv::store::fakes::Projects> projects = std::make_shared<qrv::store::fakes::Projects>();
    std::shared_ptr<qrv::store::fakes::Cases> cases = std::make_shared<qrv::store::fakes::Cases>();
    std::shared_ptr<qrv::store::fakes::Tasks> tasks = std::make_shared<qrv::store::fakes::Tasks>();
    std::shared_ptr<qrv::store::fakes::Sequences> sequences = std::make_shared<qrv::store::fakes::Sequences>();
    std::shared_ptr<qrv::store::fakes::Protocols> protocols = std::make_shared<qrv::store::fakes::Protocols>();
    std::shared_ptr<sessions::Store> sessionStore;
    std::shared_ptr<http::Handler> handler;
};

// Runs without ownedDemo, so the administrator is signed in but no member of the project. That
// explains the 403 for the new-case page here, where the tests that call ownedDemo get 200 from
// the same address.
TEST_F(RouteTable, MethodsPathsAndCookies) {
    const std::string session = signIn();
    struct Case {
        const char* method;
        const char* target;
        // An owned string and not a pointer, since some rows carry the session made at run time.
        // An empty one stands for a request without a Cookie header.
        std::string cookie;
        int status;
        const char* location;  // "" when none is expected
        const char* inBody;
    };
    // Two kinds of redirect appear: 301 leads to the registered spelling of a path (a slash added,
    // dropped or cleaned away), 303 leads on to another page. The static rows show that the path
    // is decoded once and then cleaned: "%2e%2e" becomes ".." and gives a redirect to
    // "/templates/error.tmpl", while "%252e%252e" becomes the literal text "%2e%2e", a folder that
    // does not exist, hence 404. "css%2F..%2F..%2Ftemplates" decodes to slashes and dots and ends
    // at the same redirect.
    const Case cases[] = {
        {"GET", "/", "", 303, "/explore", ""},
        {"POST", "/", "", 405, "", "Method not allowed."},
        {"OPTIONS", "/about", "", 405, "", "Method not allowed."},
        {"GET", "/explore", "", 301, "/explore/", ""},
        {"GET", "/explore/", "", 303, "/explore/projects", ""},
        {"GET", "/explore/a/b/c", "", 303, "/explore/projects", ""},
        {"GET", "/about", "", 200, "", "<!DOCTYPE html>"},
        {"GET", "/about?fragment=true", "", 200, "", "<!DOCTYPE html>"},
        {"HEAD", "/about", "", 200, "", ""},
        {"GET", "/about", session, 200, "", "Administrator"},
        {"GET", "/about", "User-Session2020123=garbage", 200, "", "<!DOCTYPE html>"},
        {"GET", "//about", "", 301, "/about", ""},
        {"GET", "/about/", "", 301, "/about", ""},
        {"GET", "/signin", "", 405, "", "Method not allowed."},
        {"GET", "/nowhere", "", 404, "", "The page you requested"},
        {"GET", "/static/", "", 404, "", "The page you requested"},
        {"GET", "/static/css/a.css", "", 200, "", "body{}"},
        {"GET", "/static/css/../../templates/error.tmpl", "", 301, "/templates/error.tmpl", ""},
        {"GET", "/static/%2e%2e/templates/error.tmpl", "", 301, "/templates/error.tmpl", ""},
        {"GET", "/static/%252e%252e/templates/error.tmpl", "", 404, "", ""},
        {"GET", "/static/css%2F..%2F..%2Ftemplates/error.tmpl", "", 301, "/templates/error.tmpl", ""},
        {"GET", "/favicon.ico", "", 200, "", "ico"},
        {"GET", "/admin/demo", "", 301, "/admin/demo/", ""},
        {"GET", "/admin/demo/", "", 303, "/admin/demo/dashboard", ""},
        {"GET", "/admin/nothing/", "", 404, "", "The project you requested"},
        {"GET", "/nobody/demo/", "", 400, "", "Requested container"},
        {"GET", "/admin/demo/testcases/missing/", "", 404, "", "The testcase you requested"},
        {"GET", "/admin/demo/testcases/new", session, 403, "", "Unauthorized"},
        {"GET", "/admin/demo/testcases/save", "", 303, "/admin/demo/", ""},
        // A literal path that lacks the method gives way to the parameter path that has it.
        {"PUT", "/admin/demo/testcases/new", "", 301, "/admin/demo/testcases/new/", ""},
        // The same for DELETE, which a test case's path has with its trailing slash.
        {"DELETE", "/admin/demo/testcases/new", "", 301, "/admin/demo/testcases/new/", ""},
        {"GET", "/admin/demo/protocols/testcases/missing/3", "", 404, "", "The testcase you requested"},
        {"GET", "/admin/demo/labels", "", 200, "", "null"},
        {"POST", "/admin/demo/labels", "", 403, "", "Unauthorized"},
        {"PUT", "/admin/demo/labels", session, 405, "", "Method not allowed."},
        {"GET", "/admin/demo/testcases/missing/labels", "", 404, "", "The testcase you requested"},
        {"GET", "/data/projects/admin/x/image.png", "", 404, "", ""},
        {"GET", "/dashboard/tasks/opened", session, 200, "", "data-task-view=\"opened\""},
        {"GET", "/dashboard/tasks/closed/async", session, 200, "", "data-task-view=\"closed\""},
        {"GET", "/dashboard/tasks/opened/", "", 301, "/dashboard/tasks/opened", ""},
        {"GET", "/dashboard/tasks/opened/async", "", 400, "", "No signed-in user"},
        {"PUT", "/dashboard/tasks/opened", "", 400, "", "No signed-in user"},
        {"PUT", "/dashboard/tasks/closed", session, 405, "", "Method not allowed."},
        {"GET", "/explore/users", "", 200, "", "<!DOCTYPE html>"},
        {"GET", "/explore/groups", "", 200, "", "<!DOCTYPE html>"},
        {"GET", "/explore/anything", "", 303, "/explore/projects", ""},
        {"GET", "/groups/new", session, 200, "", "<!DOCTYPE html>"},
        {"POST", "/markdown", "", 200, "", ""},
        {"POST", "/sanitize", "", 200, "", ""},
        {"GET", "/markdown", "", 405, "", "Method not allowed."},
        {"DELETE", "/sanitize", session, 405, "", "Method not allowed."},
    };
    for (const auto& c : cases) {
        // Names the row in the report of a failure, which would otherwise point at the shared
        // check inside expectAnswer.
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.cookie);
        std::vector<std::pair<std::string, std::string>> headers;
        // The header is left out entirely for an empty cookie; a header with an empty value would
        // be a different request.
        if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
        auto r = http::NewRequest(c.method, c.target, "", headers);
        auto w = http::Serve(*handler, r);
        expectAnswer(w, c.status, c.location, c.inBody);
    }
}

TEST_F(RouteTable, LabelsArePostedAndReadBackThroughTheirRoutes) {
    const auto demo = ownedDemo();
    // The second target of the loop needs a stored case: for a missing one the loader answers 404
    // before the labels are looked at.
    cases->Put(qrv::domain::test::NewTestCase("Login", "", {}, {}, {}, {}, demo.ID()));
    const std::string session = signIn();
    // Captures the session and the handler by reference, so it must not outlive the test body. The
    // answer comes back as a value and can be checked in the same expression.
    auto send = [&](const char* method, const char* target, std::string body) {
        auto r = http::NewRequest(method, target, std::move(body), {{"Cookie", session}});
        return http::Serve(*handler, r);
    };
    // The text is compared byte for byte with what GET returns, so it has to have the form the
    // server writes: the keys in the order Name, Description, Color and no spaces. A change of the
    // field order in the output breaks this test.
    const std::string labels = R"([{"Name":"ui","Description":"","Color":"ff0000"}])";
    // The project and the case keep their labels apart, so both addresses go through the same
    // steps: post, read back, then a body that is no JSON.
    for (const char* target : {"/admin/demo/labels", "/admin/demo/testcases/Login/labels"}) {
        SCOPED_TRACE(target);
        auto w = send("POST", target, labels);
        EXPECT_EQ(w.Code(), 200) << w.Body().substr(0, 300);
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(send("GET", target, "").Body(), labels);
        EXPECT_EQ(send("POST", target, "no json").Code(), 400);
    }
}

// Every route of a project's test cases, each reaching its handler (or the loader's answer).
TEST_F(RouteTable, TestCaseRoutes) {
    const auto demo = ownedDemo();
    auto login = qrv::domain::test::NewTestCase("Login", "Sign in", {}, {}, {}, {}, demo.ID());
    login.TestCaseVersions[0].Steps = {qrv::domain::test::Step{"Open", "Shown", 1}};
    cases->Put(login);
    // This case shares its name with the literal route "/testcases/new". The rows show who wins:
    // "new" gives the creation page, "new/" redirects to it, and "new/edit", which has no literal
    // twin, opens the editor of this case.
    cases->Put(qrv::domain::test::NewTestCase("new", "", {}, {}, {}, {}, demo.ID()));
    // A case of its own for the deletion rows, so that the rows on "Login" do not depend on where
    // the deletion stands in the table.
    cases->Put(qrv::domain::test::NewTestCase("Doomed", "", {}, {}, {}, {}, demo.ID()));
    // The tasks fake has to know the user before the tester row hands the administrator a task,
    // which is counted after the loop.
    tasks->KnownUser("admin");
    const std::string session = signIn();
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        // The content type, with "" for none: the rows that send JSON go without the header, those
        // that send a form must name it.
        std::string type;
        int status;
        const char* location;  // "" when none is expected
        const char* inBody;
    };
    const std::string caseJSON = R"({"Id":)";
    // The rows run in order on one set of stores, and some rely on earlier ones. "Doomed" answers
    // 404 only after the row that deletes it, and the redirect for DELETE without the slash must
    // come first and must delete nothing. In the form bodies "+" stands for a space, so the
    // duplicate is called "Login 2", and "%5B%22admin%22%5D" is the JSON list with the one name
    // "admin".
    const Case routes[] = {
        {"GET", "/admin/demo/testcases", "", "", 301, "/admin/demo/testcases/", ""},
        {"GET", "/admin/demo/testcases/", "", "", 200, "", "data-test-list=\"testcases\""},
        {"GET", "/admin/demo/testcases/new", "", "", 200, "", "New test case"},
        {"GET", "/admin/demo/testcases/save", "", "", 303, "/admin/demo/", ""},
        {"GET", "/admin/demo/testcases/json", "", "", 200, "", R"([{"Id":)"},
        {"GET", "/admin/demo/testcases/print", "", "", 200, "", "data-print-case-list"},
        {"POST", "/admin/demo/testcases/save", R"({"InputTestCaseName":"Logout"})", "", 303,
         "/admin/demo/testcases?fragment=true", ""},
        {"GET", "/admin/demo/testcases/Login", "", "", 301, "/admin/demo/testcases/Login/", ""},
        {"GET", "/admin/demo/testcases/Login/", "", "", 200, "", "data-case-show"},
        {"PUT", "/admin/demo/testcases/Login/", "commentText=Fine", form, 200, "", "data-comment="},
        {"GET", "/admin/demo/testcases/Login/edit", "", "", 200, "", "data-case-editor"},
        {"GET", "/admin/demo/testcases/Login/history", "", "", 200, "", "data-case-history"},
        {"GET", "/admin/demo/testcases/Login/json", "", "", 200, "", R"("Name":"Login")"},
        {"GET", "/admin/demo/testcases/Login/print", "", "", 200, "", "data-print-steps"},
        {"POST", "/admin/demo/testcases/Login/duplicate", "inputTestCaseName=Login+2&version=1", form, 201, "",
         "data-case-show"},
        {"PUT", "/admin/demo/testcases/Login/update", "", "", 500, "", "Not yet recognized error!"},
        {"PUT", "/admin/demo/testcases/Login/tester", R"(newtesters=%5B%22admin%22%5D)", form, 200, "", ""},
        {"GET", "/admin/demo/testcases/Login/execute", "", "", 200, "", "data-execution"},
        {"POST", "/admin/demo/testcases/Login/execute/upload", "", "", 400, "", ""},
        {"GET", "/admin/demo/testcases/Login/labels", "", "", 200, "", "null"},
        {"POST", "/admin/demo/testcases/Login/labels", "[]", "", 200, "", ""},
        // The deletion is served at the slashed path of the case.
        {"DELETE", "/admin/demo/testcases/Doomed", "", "", 301, "/admin/demo/testcases/Doomed/", ""},
        {"DELETE", "/admin/demo/testcases/Doomed/", "", "", 303, "/admin/demo/testcases?fragment=true", ""},
        {"GET", "/admin/demo/testcases/Doomed/", "", "", 404, "", "The testcase you requested"},
        // Literal routes win over a case of their name; paths without a literal twin reach it.
        {"GET", "/admin/demo/testcases/new/", "", "", 301, "/admin/demo/testcases/new", ""},
        {"GET", "/admin/demo/testcases/new/edit", "", "", 200, "", "data-case-editor"},
        {"GET", "/admin/demo/testcases/missing/print", "", "", 404, "", "The testcase you requested"},
        // Methods a path lacks, and paths no route has, also for DELETE now that it has routes.
        {"PATCH", "/admin/demo/testcases/Login/", "", "", 405, "", "Method not allowed."},
        {"DELETE", "/admin/demo/testcases/Login/edit", "", "", 405, "", "Method not allowed."},
        {"DELETE", "/nowhere/at/all", "", "", 404, "", "The page you requested doesn"},
        {"POST", "/admin/demo/testsequences/Flow/duplicate", "", "", 404, "", "The page you requested doesn"},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::vector<std::pair<std::string, std::string>> headers{{"Cookie", session}};
        if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
        auto r = http::NewRequest(c.method, c.target, c.body, headers);
        auto w = http::Serve(*handler, r);
        expectAnswer(w, c.status, c.location, c.inBody);
    }
    // The one task comes from the tester row. The status 200 alone would not show that the
    // assignment reached the tasks store.
    EXPECT_EQ(tasks->Get("admin").value()->Tasks.size(), 1u);
    // Looks the duplicate up under its decoded name. The last argument of the id tells a test case
    // (true) from a sequence (false), as the sequence lookups in these tests pass false.
    EXPECT_TRUE(cases->Get(qrv::domain::id::NewTestID(demo.ID(), "Login 2", true)).value());
}

// Every method of the route table: a path no route has is 404, a path whose routes have other
// methods 405; OPTIONS, which no route has, is 405 on every path.
TEST_F(RouteTable, UnmatchedPathsAre404AndOtherMethods405) {
    const std::string session = signIn();
    // The paths fail at different depths: unknown from the first segment, below a project, below a
    // case, below a sequence and below a literal route. No case or sequence is stored in this
    // test, so the text checked below also shows that the router answers and not a loader with its
    // own message.
    const char* const nowhere[] = {"/nowhere/at/all", "/admin/demo/nothing/here", "/admin/demo/testcases/Login/nothing",
                                   "/admin/demo/testsequences/Flow/duplicate", "/groups/new/nothing"};
    // OPTIONS is missing here on purpose of the rule above: it gets 405 even on an unknown path,
    // and so has its own loop at the end.
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
        for (const char* path : nowhere) {
            SCOPED_TRACE(std::string(method) + " " + path);
            auto r = http::NewRequest(method, path, "", {{"Cookie", session}});
            auto w = http::Serve(*handler, r);
            EXPECT_EQ(w.Code(), 404) << w.Body().substr(0, 300);
            // An answer to HEAD carries no body, so the text can be looked for with the other
            // methods but not with this one.
            if (std::string_view(method) != "HEAD") {
                EXPECT_NE(w.Body().find("The page you requested doesn"), std::string::npos);
            }
        }
    }
    struct Other {
        const char* path;
        std::vector<const char*> lacking;
    };
    // Lists methods the paths do not serve. "/about" leaves out HEAD, which that page answers with
    // 200. The case "Login" is not stored in this test, so its 405 shows that the method is
    // settled before the loader gets to answer 404.
    const Other others[] = {
        {"/about", {"POST", "PUT", "DELETE", "PATCH"}},
        {"/admin/demo/members/update", {"GET", "HEAD", "POST", "PUT", "DELETE"}},
        {"/admin/demo/members/remove", {"GET", "POST", "PUT", "PATCH"}},
        {"/admin/demo/testcases/Login/", {"POST", "PATCH"}},
    };
    for (const auto& o : others) {
        for (const char* method : o.lacking) {
            SCOPED_TRACE(std::string(method) + " " + o.path);
            auto r = http::NewRequest(method, o.path, "", {{"Cookie", session}});
            EXPECT_EQ(http::Serve(*handler, r).Code(), 405);
        }
    }
    // One unknown path and one that has a page: with OPTIONS both must give the same answer.
    for (const char* path : {"/nowhere/at/all", "/about"}) {
        auto r = http::NewRequest("OPTIONS", path, "", {});
        EXPECT_EQ(http::Serve(*handler, r).Code(), 405) << path;
    }
}

TEST_F(RouteTable, ForgedCookieIsRefusedWhateverThePath) {
    std::string session = signIn();
    // Changes the last character to one that surely differs: an "A" becomes "B", anything else
    // becomes "A". The length and the cookie's name stay as they were, so the request still
    // presents a session cookie, just not the one that was issued.
    session.back() = session.back() == 'A' ? 'B' : 'A';
    // The unknown path also gives 400 and not 404, which shows that the cookie is examined before
    // a route is sought.
    for (const char* target : {"/about", "/nowhere"}) {
        auto r = http::NewRequest("GET", target, "", {{"Cookie", session}});
        auto w = http::Serve(*handler, r);
        EXPECT_EQ(w.Code(), 400) << target;
        EXPECT_NE(w.Body().find("Invalid cookie!"), std::string::npos);
    }
}

TEST_F(RouteTable, ForeignOriginIsRefusedForChanges) {
    auto r =
        http::NewRequest("POST", "/signin", "inputIdentifier=admin&inputPassword=secret-pw",
                         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "http://evil.example"}});
    auto w = http::Serve(*handler, r);
    // The credentials are the ones signIn succeeds with, so the foreign Origin header is what
    // makes the difference.
    EXPECT_EQ(w.Code(), 403);
    // The status alone would not be enough: a refused request must not hand out a session on the
    // side.
    EXPECT_EQ(w.ResultHeader().Get("Set-Cookie"), "");
}

TEST_F(RouteTable, SignedOutCookieNoLongerSignsIn) {
    const std::string session = signIn();
    // The sign-out is sent with the cookie, and the same text is used again afterwards, as a
    // client that kept it would do.
    auto out = http::NewRequest("POST", "/signout", "", {{"Cookie", session}});
    EXPECT_EQ(http::Serve(*handler, out).Code(), 200);
    auto r = http::NewRequest("GET", "/about", "", {{"Cookie", session}});
    auto w = http::Serve(*handler, r);
    // The ended session is treated like no session: the page is served, without the user's name.
    // This differs from an altered cookie, which is refused with 400.
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body().find("Administrator"), std::string::npos);
}

// The previews change nothing: they take no place of the requests that may wait for a write.
TEST(Routing, OnlyStateChangingRequestsMayWait) {
    // Both the method and the full path count. POST on "/markdown" does not wait, but POST on
    // "/markdown/x" and PUT on "/sanitize" do. MayWait looks at the request alone, so a path such
    // as "/a/b/", which need not lead to a page, can be asked about as well.
    const struct {
        const char* method;
        const char* target;
        bool waits;
    } cases[] = {
        {"POST", "/markdown", false}, {"POST", "/sanitize", false},  {"GET", "/markdown", false},
        {"POST", "/signin", true},    {"POST", "/markdown/x", true}, {"PUT", "/sanitize", true},
        {"DELETE", "/a/b/", true},    {"GET", "/about", false},      {"HEAD", "/", false},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest(c.method, c.target);
        EXPECT_EQ(routing::MayWait(r), c.waits) << c.method << " " << c.target;
    }
}

TEST(PanicHandler, LogsAnswers500AndPrintsTheStack) {
    // The rows cover the three ways a thrown value is turned into text: what() for a standard
    // exception, the string itself for a thrown std::string, and a fixed wording for a value of
    // another type such as an int.
    struct Case {
        std::function<void()> raise;
        std::string content;
    } cases[] = {
        {[] { throw std::runtime_error("template \"x\" does not parse"); }, "template \"x\" does not parse"},
        {[] { throw std::string("a text value"); }, "a text value"},
        {[] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        auto guarded =
            routing::WithPanicHandler(http::MakeHandler([&](http::ResponseWriter&, http::Request&) { c.raise(); }));
        // A new capture for each round, so that the text of an earlier exception cannot satisfy
        // the check of a later one.
        LogCapture logs;
        auto r = http::NewRequest("GET", "/");
        auto w = http::Serve(*guarded, r);
        EXPECT_EQ(w.Code(), 500) << c.content;
        // The heading, the line break and the content are sought as one piece, so the text must
        // follow its heading directly. Change the wording in the panic handler and in the tests
        // together.
        EXPECT_NE(logs.Text().find("Recovered from panic with following content:\n" + c.content), std::string::npos)
            << logs.Text();
        EXPECT_NE(logs.Text().find("call stack:\n"), std::string::npos) << logs.Text();
    }
    // A handler that does not throw is left alone.
    auto fine = routing::WithPanicHandler(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
        // 201 is not the status an answer gets by default, so finding it again shows that the
        // wrapper passes the handler's own status through.
        w.WriteHeader(201);
        (void)w.Write("made");
    }));
    auto r = http::NewRequest("POST", "/");
    auto w = http::Serve(*fine, r);
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body(), "made");
}

TEST(PanicHandler, TheServerServesOnAfterAPanic) {
    auto handler = routing::WithPanicHandler(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
        // Throws before anything is written, so the status is still open and the panic handler can
        // answer 500.
        if (r.Path() == "/boom") throw std::logic_error("key added twice");
        (void)w.Write("next");
    }));
    // Made before the server and therefore destroyed after it, in reverse order of declaration.
    // The sink is in place from the first request until the server is gone.
    LogCapture logs;
    // The panic handler prints a call stack to standard error; the capture keeps it out of the
    // test's output. GoogleTest allows one capture at a time, so GetCapturedStderr has to end it.
    testing::internal::CaptureStderr();
    http::TestServer server(handler);
    // The empty line ends the header. "Connection: close" asks the server to end the connection
    // after the answer, so a failing request and the next one do not share a connection.
    const std::string boom = "GET /boom HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // Alternates a failing and a good request three times: a server that lost something with each
    // exception could still pass a single round.
    for (int i = 0; i < 3; ++i) {
        auto failed = http::Send(server.Port(), boom);
        // ASSERT and not EXPECT, because the next statement dereferences the answer and must not
        // run without one.
        ASSERT_TRUE(failed.has_value()) << failed.error();
        EXPECT_EQ(failed->status, 500);
        auto served = http::Send(server.Port(), next);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->body, "next");
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The server runs the handler outside the test's own call, so this checks that the exception's
    // text reaches the log on that way too.
    EXPECT_NE(logs.Text().find("Recovered from panic with following content:\nkey added twice"), std::string::npos);
}

// Every route of the protocols below a project, with the loaders each runs: the case "Login"
// and the sequence "Flow" with one protocol each, and a case called "print".
TEST_F(RouteTable, ProtocolRoutes) {
    namespace test = qrv::domain::test;
    namespace id = qrv::domain::id;
    // The plain id is enough, as the rows send no cookie: they are answered to a visitor because
    // the project is public.
    const id::ProjectID demo(id::ActorID("admin"), "demo");
    auto login = test::NewTestCase("Login", "Sign in", {}, {}, {}, {}, demo);
    login.TestCaseVersions.front().Steps = {test::NewTestStep("Open the page", "The form shows")};
    cases->Put(login);
    // Shares its name with the literal route "/testcases/print". The row for that address expects
    // the print page, so the literal path goes before the case.
    cases->Put(test::NewTestCase("print", "", {}, {}, {}, {}, demo));
    // Put together field by field, so the version number has to be set by hand. It must be 1,
    // because the protocol's id below names version 1 of this sequence.
    test::Sequence flow;
    flow.Name = "Flow";
    flow.Project = demo;
    flow.SequenceVersions = {test::SequenceVersion{}};
    flow.SequenceVersions.front().VersionNr = 1;
    sequences->Put(flow);
    test::CaseExecutionProtocol cp;
    // The id of the case's version and the protocol number together are what the rows ask for with
    // "testVersion=1" and "protocolNr=1".
    cp.TestVersion = id::NewTestVersionID(login.ID(), 1);
    cp.ProtocolNr = 1;
    cp.StepProtocols = {test::StepExecutionProtocol{}};
    // Stored with the version it was run on. The rows are meaningless without it, so a failure
    // ends the test here.
    ASSERT_TRUE(protocols->AddCaseProtocol(cp, login.TestCaseVersions.front()));
    test::SequenceExecutionProtocol sp;
    sp.TestVersion = id::NewTestVersionID(id::NewTestID(demo, "Flow", false), 1);
    sp.ProtocolNr = 1;
    // The sequence protocol holds the ids of its case protocols, not the protocols themselves. The
    // case protocol is therefore stored first, and its download looks it up by this id.
    sp.CaseExecutionProtocols = {cp.ID()};
    ASSERT_TRUE(protocols->AddSequenceProtocol(sp, flow.SequenceVersions.front()));

    struct Case {
        const char* method;
        const char* path;  // below /admin/demo/protocols
        const char* body;
        int status;
        const char* location;  // "" when none is expected
        const char* inBody;
    };
    // The PDF routes choose the protocol from this form and not from the number in the path: with
    // it "Login/x/pdf" still gives the document, while "Login/1/pdf" with "protocolNr=2" is 400.
    const char* chosen = "protocolNr=1&testVersion=1";
    // The page of a single protocol does read the number in its path: "/testcases/Login/1" is
    // shown, "2" is a 404 and "x", which is no number, a 500. "/testcases/print" stands in the
    // table twice, to look for two different texts in the same page.
    const Case rows[] = {
        {"GET", "/", "", 200, "", "data-protocols"},
        {"GET", "/print", "", 200, "", "data-protocols"},
        {"GET", "/testcases/print", "", 200, "", "data-kind=\"testcases\""},
        {"GET", "/testsequences/print", "", 200, "", "data-kind=\"testsequences\""},
        {"POST", "/testcases/Login/1/pdf", chosen, 200, "", "%PDF-"},
        // The path's number has no loader; the form names the protocol.
        {"POST", "/testcases/Login/x/pdf", chosen, 200, "", "%PDF-"},
        {"POST", "/testcases/Login/1/pdf", "protocolNr=2&testVersion=1", 400, "", "Protocol not found"},
        {"POST", "/testcases/missing/1/pdf", chosen, 404, "", "The testcase you requested"},
        {"GET", "/testcases/Login/1/pdf", "", 405, "", "Method not allowed."},
        {"POST", "/testsequences/Flow/1/pdf", chosen, 200, "", "%PDF-"},
        {"GET", "/testsequences/Flow/1/pdf", "", 405, "", "Method not allowed."},
        {"GET", "/testcases/Login/1", "", 200, "", "Download PDF"},
        {"GET", "/testcases/Login/2", "", 404, "", "The protocol you requestsed"},
        {"GET", "/testcases/Login/x", "", 500, "", ""},
        {"GET", "/testsequences/Flow/1", "", 200, "", "Download PDF"},
        {"GET", "/testcases/Login", "", 200, "", "\"ProtocolNr\":1"},
        {"GET", "/testcases/print", "", 200, "", "data-protocol-print"},
        {"GET", "/testsequences/Flow", "", 200, "", "\"ProtocolNr\":1"},
        {"GET", "/testcases/", "", 200, "", "\"ProtocolNr\":1"},
        {"GET", "/testsequences/", "", 200, "", "\"ProtocolNr\":1"},
        {"GET", "/testcases", "", 301, "/admin/demo/protocols/testcases/", ""},
        {"GET", "/testcases/Login/", "", 301, "/admin/demo/protocols/testcases/Login", ""},
    };
    for (const auto& c : rows) {
        const std::string target = std::string("/admin/demo/protocols") + c.path;
        SCOPED_TRACE(std::string(c.method) + " " + target);
        // The form type goes along with the GET rows as well, whose body is empty; the POST rows
        // need it for their fields to be read.
        auto r = http::NewRequest(c.method, target, c.body, {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto w = http::Serve(*handler, r);
        expectAnswer(w, c.status, c.location, c.inBody);
    }
}

// Every route of a project and of the account and settings pages reaches its handler: each
// request is one its handler answers in a way of its own (a page, a refusal naming what it
// missed), so a route bound to the wrong handler, or not at all, shows.
TEST_F(RouteTable, ProjectAccountAndSettingsRoutes) {
    const auto demo = ownedDemo();
    const std::string session = signIn();
    struct Case {
        const char* method;
        const char* target;
        // Several addresses appear once with and once without the session, so that the refusal can
        // be traced to the missing sign-in and not to the request's content.
        bool signedIn;
        int status;
        const char* location;  // "" when none is expected
        const char* inBody;
    };
    const char* const form = "application/x-www-form-urlencoded";
    // The order matters at the end. The deletion without a sign-in must leave the project
    // standing, the next row deletes it, and the last one finds it gone. A new row on the project
    // belongs above these. Many state-changing rows send an empty body on purpose: the handler's
    // own complaint about it shows which handler was reached, and the stores stay as they were for
    // the rows that follow.
    const Case cases[] = {
        {"GET", "/projects/new", true, 200, "", "inputProjectName"},
        {"GET", "/projects/new/", true, 301, "/projects/new", ""},
        {"POST", "/projects/save", true, 400, "", "Invalid visibility"},
        {"GET", "/admin/demo/", false, 303, "/admin/demo/dashboard", ""},
        {"GET", "/admin/demo/dashboard", false, 301, "/admin/demo/dashboard/", ""},
        {"GET", "/admin/demo/dashboard/", false, 200, "", "data-project-tabs"},
        {"GET", "/admin/demo/settings/project", true, 200, "", "data-project-settings-form"},
        {"GET", "/admin/demo/settings/project/", true, 301, "/admin/demo/settings/project", ""},
        {"GET", "/admin/demo/settings/project", false, 403, "", "Unauthorized"},
        {"GET", "/admin/demo/settings/project/async/nav", true, 200, "", "data-settings-area"},
        {"GET", "/admin/demo/settings/project/async/tab", true, 200, "", "data-project-settings-form"},
        {"POST", "/admin/demo/settings/project", true, 400, "", "Invalid visibility"},
        {"PUT", "/admin/demo/settings/project", true, 405, "", "Method not allowed."},
        {"GET", "/admin/demo/settings/permission", true, 200, "", "data-roles-form"},
        {"GET", "/admin/demo/settings/permission/async/nav", true, 200, "", "data-settings-area"},
        {"GET", "/admin/demo/settings/permission/async/tab", true, 200, "", "data-roles-form"},
        {"PUT", "/admin/demo/settings/permission/roles", true, 400, "", "save roles."},
        {"POST", "/admin/demo/settings/project/export", false, 200, "", "\"Project\": {"},
        {"GET", "/admin/demo/settings/project/export", false, 405, "", "Method not allowed."},
        {"GET", "/admin/demo/labels", false, 200, "", "null"},
        {"GET", "/admin/demo/members", false, 301, "/admin/demo/members/", ""},
        {"GET", "/admin/demo/members/", false, 200, "", "data-member-list"},
        {"GET", "/admin/demo/members/members/", false, 200, "", "data-member-list"},
        {"PUT", "/admin/demo/members/add", true, 500, "", "Not yet recognized error!"},
        {"PATCH", "/admin/demo/members/update", true, 500, "", "Not yet recognized error!"},
        {"PATCH", "/admin/demo/members/update", false, 500, "", ""},
        {"GET", "/admin/nothing/settings/project", true, 404, "", "The project you requested"},
        {"GET", "/register", false, 200, "", "data-register-form"},
        {"POST", "/register", false, 403, "", "Unauthorized"},
        {"POST", "/register", true, 201, "", ""},
        {"GET", "/settings", false, 200, "", "data-system-settings-form"},
        {"PUT", "/settings", false, 403, "", "Unauthorized"},
        {"PUT", "/settings", true, 403, "", "Unauthorized"},
        {"DELETE", "/settings", true, 405, "", "Method not allowed."},
        // The project's data routes; the project itself goes last.
        {"GET", "/admin/demo/versions", false, 200, "", "{}"},
        {"POST", "/admin/demo/versions", true, 400, "", "save variants."},
        {"POST", "/admin/demo/versions", false, 403, "", "Unauthorized"},
        {"GET", "/admin/demo/roles", false, 200, "", "\"Owner\""},
        {"PUT", "/admin/demo/comment", true, 400, "", "not named by a number"},
        {"PUT", "/admin/demo/comment", false, 500, "", ""},
        {"DELETE", "/admin/demo/members/remove", true, 500, "", "Not yet recognized error!"},
        {"DELETE", "/admin/demo/members/remove", false, 500, "", ""},
        {"DELETE", "/admin/demo/settings/permission/roles/delete", true, 400, "", "delete role."},
        {"DELETE", "/admin/demo/settings/permission/roles/delete", false, 403, "", "Unauthorized"},
        {"DELETE", "/admin/demo/settings/project", false, 403, "", "Unauthorized"},
        {"DELETE", "/admin/demo/settings/project", true, 200, "", ""},
        {"GET", "/admin/demo/dashboard/", true, 404, "", "The project you requested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.signedIn ? " signed in" : ""));
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", form}};
        if (c.signedIn) headers.emplace_back("Cookie", session);
        // The registration rows alone get a form; "c%40x" decodes to "c@x". The row without a
        // sign-in is refused with 403, so the name "carol" is still free for the signed-in row
        // that makes the account.
        std::string body =
            std::string(c.target) == "/register" ? "inputUserName=carol&inputEmail=c%40x&inputPassword=pw" : "";
        auto r = http::NewRequest(c.method, c.target, body, headers);
        auto w = http::Serve(*handler, r);
        expectAnswer(w, c.status, c.location, c.inBody);
        // An empty expected text matches every body, so the 500 rows that expect nothing are held
        // to a truly empty body here. The first character is compared because == on two C strings
        // would compare their addresses.
        if (c.inBody[0] == '\0' && c.status == 500) {
            EXPECT_EQ(w.Body(), "");
        }
    }
    // The 201 of the registration is not taken at its word: the account has to be in the users
    // store. The outer value() opens the lookup's result, has_value() tells whether a user was
    // found.
    EXPECT_TRUE(users->Get(qrv::domain::id::ActorID("carol")).value().has_value()) << "the account was made";
}

// No user or group may take a name that the route table serves as a first path segment at the
// root: the addresses of its projects would answer another page. The set comes from the table
// itself, so a page added later is covered too.
TEST_F(RouteTable, FirstPathSegmentsAreNoOwnerNames) {
    const std::string session = signIn();
    // The names written out here are checked even if the table no longer served them; the loop
    // below adds what the table holds. A set, so the many routes under "projects" or "groups" give
    // one entry each.
    std::set<std::string> segments{"explore", "static",  "data",     "about",  "dashboard", "settings", "register",
                                   "signin",  "signout", "projects", "groups", "markdown",  "sanitize", "favicon.ico"};
    // This table is built over a second set of stores, which does no harm: its paths are read and
    // no request is sent through it.
    for (const auto& route : routing::Routes(stores())) {
        // Cuts out the first segment. For "/groups/new" the next slash is at 7, so 7 - 1 = 6
        // characters from position 1 give "groups". For "/about" find returns npos, and substr
        // cuts the huge count down to the rest, "about". "/" gives an empty text. The path must
        // have at least its leading slash, or substr throws.
        const std::string first = route.Path.substr(1, route.Path.find('/', 1) - 1);
        // Parameters (":") and wildcards ("*") stand for arbitrary text and are no fixed names,
        // and the root path has no segment at all.
        if (!first.empty() && first[0] != ':' && first[0] != '*') segments.insert(first);
    }
    // The list above already has 14 names, so a first segment new to the table makes 15 and fails
    // here. Whoever adds such a page has to add its name to the list and raise the count.
    EXPECT_EQ(segments.size(), 14u) << "the table serves no other first segment today";
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", session}};
    for (const auto& name : segments) {
        SCOPED_TRACE(name);
        auto regRequest = http::NewRequest(
            "POST", "/register", "inputUserName=" + http::QueryEscape(name) + "&inputEmail=&inputPassword=pw", headers);
        auto reg = http::Serve(*handler, regRequest);
        // The session is the administrator's, since a registration without one is refused with 403
        // and the name would not be looked at.
        EXPECT_EQ(reg.Code(), 400);
        EXPECT_NE(reg.Body().find("is the name of a page of this site."), std::string::npos) << reg.Body();
        auto groupRequest =
            http::NewRequest("POST", "/groups/save",
                             "inputGroupName=" + http::QueryEscape(name) + "&inputGroupVisibility=public", headers);
        auto group = http::Serve(*handler, groupRequest);
        EXPECT_EQ(group.Code(), 400);
        // For a name of fewer than four characters the status is checked but not the message. The
        // names listed above have four or more, so they are held to both checks.
        if (name.size() >= 4) {
            EXPECT_NE(group.Body().find("is the name of a page of this site."), std::string::npos) << group.Body();
        }
    }
    auto fineRequest =
        http::NewRequest("POST", "/register", "inputUserName=explorer&inputEmail=&inputPassword=pw", headers);
    auto fine = http::Serve(*handler, fineRequest);
    // "explorer" begins with the reserved "explore" and is still accepted: whole names are
    // compared, not beginnings. It also shows that the empty e-mail address in these forms is not
    // what caused the refusals above.
    EXPECT_EQ(fine.Code(), 201);
}

// Every route of the test sequence groups, with the answers of what the router and the loaders
// decide before a handler runs.
TEST_F(RouteTable, TestSequenceRoutes) {
    const auto demo = ownedDemo();
    auto login = qrv::domain::test::NewTestCase("Login", "", {}, {}, {}, {}, demo.ID());
    login.TestCaseVersions.front().Steps = {qrv::domain::test::NewTestStep("Sign in", "Signed in")};
    // Needs to be in the store, since the row that creates "Nightly" names its test case by the
    // text "Login".
    cases->Put(login);
    // NewTestSequence gives a result that may hold an error; the dereference relies on these
    // arguments being accepted.
    sequences->Put(*qrv::domain::test::NewTestSequence("Smoke", "", {}, {}, {login}, demo.ID()));
    const std::string session = signIn();
    struct Route {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* location;  // "" when none is expected
        const char* inBody;
    };
    // The rows build on one another, so "Nightly" exists from its save row on. The labels field
    // must hold JSON: an empty one is 400, "%5B%5D", which is "[]", is taken. "Smoke" still has a
    // single version when "?version=2" is asked for, hence the 400. Deleting without the trailing
    // slash is a redirect and removes nothing, so the sequence is still there for the checks after
    // the loop.
    const Route routes[] = {
        {"GET", "/admin/demo/testsequences", "", 301, "/admin/demo/testsequences/", ""},
        {"GET", "/admin/demo/testsequences/", "", 200, "", "Smoke"},
        {"GET", "/admin/demo/testsequences/new", "", 200, "", "New test sequence"},
        {"GET", "/admin/demo/testsequences/save", "", 303, "/admin/demo/", ""},
        {"GET", "/admin/demo/testsequences/print", "", 200, "", "Smoke"},
        {"POST", "/admin/demo/testsequences/save", "inputTestSequenceLabels=", 400, "", "Unable to read labels"},
        {"POST", "/admin/demo/testsequences/save",
         "inputTestSequenceName=Nightly&inputTestSequenceLabels=%5B%5D&inputTestSequenceTestCase=Login", 303,
         "/admin/demo/testsequences?fragment=true", ""},
        {"GET", "/admin/demo/testsequences/Smoke", "", 301, "/admin/demo/testsequences/Smoke/", ""},
        {"GET", "/admin/demo/testsequences/Smoke/", "", 200, "", "Smoke"},
        {"GET", "/admin/demo/testsequences/Smoke/?version=2", "", 400, "", "Invalid test sequence version."},
        {"PUT", "/admin/demo/testsequences/Smoke/", "commentText=Fine", 200, "", "Fine"},
        {"GET", "/admin/demo/testsequences/Smoke/edit", "", 200, "", "Edit test sequence"},
        {"GET", "/admin/demo/testsequences/Smoke/history", "", 200, "", "History"},
        {"GET", "/admin/demo/testsequences/Smoke/print", "", 200, "", "Login"},
        {"PUT", "/admin/demo/testsequences/Smoke/update", "inputTestSequenceLabels=", 400, "", "Unable to read labels"},
        {"GET", "/admin/demo/testsequences/Smoke/execute", "", 200, "", "1 of 6"},
        {"POST", "/admin/demo/testsequences/Smoke/execute", "case=0&step=1", 303,
         "/admin/demo/testsequences/Smoke?fragment=true", ""},
        {"POST", "/admin/demo/testsequences/Smoke/execute", "case=3&step=0", 404, "", "requested page"},
        // Sequences are not duplicated and take no uploads.
        {"POST", "/admin/demo/testsequences/Smoke/duplicate", "", 404, "", "The page you requested"},
        {"POST", "/admin/demo/testsequences/Smoke/execute/upload", "", 404, "", "The page you requested"},
        {"PATCH", "/admin/demo/testsequences/Smoke/", "", 405, "", "Method not allowed."},
        {"GET", "/admin/demo/testsequences/Missing/", "", 404, "", "The sequence you requested"},
        {"GET", "/admin/demo/testsequences/Missing/execute", "", 404, "", "The sequence you requested"},
        // A sequence named like a literal route is reached through the literal path.
        {"GET", "/admin/demo/testsequences/new/", "", 301, "/admin/demo/testsequences/new", ""},
        {"GET", "/admin/demo/testsequences/save/", "", 301, "/admin/demo/testsequences/save", ""},
        {"GET", "/admin/demo/testsequences/print/", "", 301, "/admin/demo/testsequences/print", ""},
        // The data routes of the sequences; the sequence itself goes last.
        {"GET", "/admin/demo/testsequences/json", "", 200, "", "\"Name\":\"Smoke\""},
        {"GET", "/admin/demo/testsequences/info?newTestcases=%5B%22Login%22%5D", "", 200, "", "\"DurationMin\""},
        {"GET", "/admin/demo/testsequences/Smoke/json", "", 200, "", "\"Name\":\"Smoke\""},
        {"GET", "/admin/demo/testsequences/Smoke/labels", "", 200, "", "null"},
        {"POST", "/admin/demo/testsequences/Smoke/labels", "", 400, "", "save labels."},
        {"PUT", "/admin/demo/testsequences/Smoke/tester", "", 500, "", "Not yet recognized error!"},
        {"DELETE", "/admin/demo/testsequences/Smoke", "", 301, "/admin/demo/testsequences/Smoke/", ""},
        {"DELETE", "/admin/demo/testsequences/Missing/", "", 404, "", "The sequence you requested"},
    };
    for (const auto& route : routes) {
        // The body is part of the trace because several rows have the same method and address and
        // differ in the form alone.
        SCOPED_TRACE(std::string(route.method) + " " + route.target + " " + route.body);
        auto r = http::NewRequest(route.method, route.target, route.body,
                                  {{"Cookie", session}, {"Content-Type", "application/x-www-form-urlencoded"}});
        auto w = http::Serve(*handler, r);
        EXPECT_EQ(w.Code(), route.status) << w.Body().substr(0, 300);
        EXPECT_EQ(w.ResultHeader().Get("Location"), route.location);
        EXPECT_NE(w.Body().find(route.inBody), std::string::npos) << w.Body().substr(0, 300);
    }
    auto nightly = sequences->Get(qrv::domain::id::TestID(demo.ID(), "Nightly", false));
    // Asserts that the lookup succeeded and that it found a sequence; the statements after it
    // dereference both levels.
    ASSERT_TRUE(nightly && *nightly);
    ASSERT_EQ((*nightly)->SequenceVersions.size(), 1u);
    // The single case is the "Login" named in the form, so the name was resolved and stored and
    // not merely accepted.
    EXPECT_EQ((*nightly)->SequenceVersions.front().Cases.size(), 1u);

    // Without a sign-in the pages that change a sequence are refused.
    for (const char* target : {"/admin/demo/testsequences/new", "/admin/demo/testsequences/Smoke/edit",
                               "/admin/demo/testsequences/Smoke/execute"}) {
        auto r = http::NewRequest("GET", target, "");
        // The signed-in rows got 200 from the same three addresses, so the missing cookie is the
        // reason for the 403. "Smoke" must still be stored at this point.
        EXPECT_EQ(http::Serve(*handler, r).Code(), 403) << target;
    }

    // Deleted, the sequence is gone from its routes.
    auto gone = http::NewRequest("DELETE", "/admin/demo/testsequences/Smoke/", "", {{"Cookie", session}});
    // Kept out of the table and run last, because the checks before it need the sequence.
    auto w = http::Serve(*handler, gone);
    EXPECT_EQ(w.Code(), 303) << w.Body().substr(0, 300);
    EXPECT_EQ(w.ResultHeader().Get("Location"), "/admin/demo/testsequences?fragment=true");
    auto after = http::NewRequest("GET", "/admin/demo/testsequences/Smoke/", "", {{"Cookie", session}});
    // A redirect after the deletion could also come from a handler that deleted nothing; the 404
    // of the loader shows that the sequence has left the store.
    EXPECT_EQ(http::Serve(*handler, after).Code(), 404);
}

}  // namespace

namespace {

// A JSON array of n steps, or of n texts.
std::string stepsJSON(std::size_t n) {
    // The ids count from 1, the texts from 0: for n = 2 the steps are id 1 with "do 0" and id 2
    // with "do 1". For n = 0 the result is the empty array "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += R"({"ID":)" + std::to_string(i + 1) + R"(,"Actual":"do )" + std::to_string(i) + R"(","Expected":"ok"})";
    }
    return out + "]";
}
std::string textsJSON(std::size_t n) {
    std::string out = "[";
    // The comma goes in front of the entries after the first, so none is left at the end: n = 2
    // gives ["p0","p1"] and n = 0 gives [].
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    return out + "]";
}
// A case's body as the new-case and the edit page send it.
std::string caseData(std::string_view name, std::size_t steps, std::size_t preconditions) {
    // The name is put between the quotes as it is, so it must hold nothing that JSON would have to
    // escape. The two counts are independent, which lets a row go beyond one bound while it keeps
    // to the other.
    return R"({"InputTestCaseName":")" + std::string(name) + R"(","InputTestCasePreconditions":)" +
           textsJSON(preconditions) + R"(,"InputSteps":)" + stepsJSON(steps) + "}";
}
std::string caseEdit(std::string_view name, std::size_t steps, std::size_t preconditions) {
    // An edit wraps the same data a creation sends into the field "Data", next to the commit
    // message and the minor flag; the rows for both can thus share caseData.
    return R"({"IsMinor":false,"InputCommitMessage":"edit","Data":)" + caseData(name, steps, preconditions) + "}";
}
// A sequence's form as the new-sequence and the edit page send it.
std::string sequenceForm(std::string_view name, std::size_t preconditions, std::size_t cases) {
    std::string names;
    // The form names its test cases in one field, joined by "/": three cases give
    // "Login/Login/Login", none gives an empty text. Repeating one stored case reaches the bound
    // without storing a thousand of them.
    for (std::size_t i = 0; i < cases; ++i) names += i > 0 ? "/Login" : "Login";
    // The name is written without escaping and must be plain letters. The preconditions and the
    // case names go through QueryEscape, since quotes, brackets and slashes would not survive in a
    // form as they are. The empty label list has to be sent, because an empty labels field is
    // refused with 400.
    return "inputTestSequenceName=" + std::string(name) + "&inputTestSequenceLabels=%5B%5D" +
           "&inputTestSequencePreconditions=" + http::QueryEscape(textsJSON(preconditions)) +
           "&inputTestSequenceTestCase=" + http::QueryEscape(names) + "&inputCommitMessage=edit&isMinor=false";
}

}  // namespace

// Every route that makes a new case or sequence version holds it to the bounds of its steps,
// preconditions and test cases: one beyond is 400 with the message naming the field, one at the
// bound is stored; a stored version beyond them stays readable and may still be renamed.
TEST_F(RouteTable, NewVersionsAreHeldToTheirEntryBounds) {
    using qrv::web::handler::kMaxPreconditions;
    using qrv::web::handler::kMaxSequenceCases;
    using qrv::web::handler::kMaxSteps;
    // The administrator has to be a member, so that the rows reach the check of the bounds and are
    // not stopped with 403 before it.
    const auto demo = ownedDemo();
    auto login = qrv::domain::test::NewTestCase("Login", "", {}, {}, {}, {}, demo.ID());
    login.TestCaseVersions.front().Steps = {qrv::domain::test::NewTestStep("Sign in", "Signed in")};
    cases->Put(login);
    // Written into the store as it is: beyond the bounds, as a case from before them can be.
    auto big = qrv::domain::test::NewTestCase("Big", "", {}, {}, {}, {}, demo.ID());
    // Runs to kMaxSteps inclusive and so makes one step too many: with a bound of 1,000 the steps
    // are "stored step 0" to "stored step 1000", 1,001 in number. The rows look for the last of
    // these texts to see that the list is shown to its end.
    for (std::size_t i = 0; i <= kMaxSteps; ++i)
        big.TestCaseVersions.front().Steps.push_back(
            qrv::domain::test::Step{"stored step " + std::to_string(i), "ok", static_cast<int>(i)});
    // Put goes straight into the fake and past the handlers that check the bounds; the save route
    // would refuse such a case.
    cases->Put(big);
    sequences->Put(*qrv::domain::test::NewTestSequence("Smoke", "", {}, {}, {login}, demo.ID()));
    const std::string session = signIn();
    const std::string form = "application/x-www-form-urlencoded";
    struct Row {
        const char* what;
        const char* method;
        const char* target;
        std::string body;
        std::string type;
        int status;
        const char* inBody;
    };
    // The numbers are written out instead of being made from the constants, so a changed bound
    // fails here and the message is looked at again. The rows keep pointers into these two
    // strings, which therefore must live as long as the table.
    const std::string tooManySteps = "A test case may have at most 1,000 steps; this one has 1,001.";
    const std::string tooManyPreconditions = "A test case may have at most 1,000 preconditions; this one has 1,001.";
    // The order carries meaning. "Wide" is refused twice before it is created at the bounds, and
    // the copy at the bounds is taken from it afterwards. "Big" is copied, shown and printed first
    // and renamed last, because its address changes with its name. The creations and updates come
    // in pairs around the bound, 1,001 and 1,000.
    const Row rows[] = {
        {"creation, steps beyond", "POST", "/admin/demo/testcases/save", caseData("Wide", kMaxSteps + 1, 0), "", 400,
         tooManySteps.c_str()},
        {"creation, preconditions beyond", "POST", "/admin/demo/testcases/save",
         caseData("Wide", 1, kMaxPreconditions + 1), "", 400, tooManyPreconditions.c_str()},
        {"creation at the bounds", "POST", "/admin/demo/testcases/save", caseData("Wide", kMaxSteps, kMaxPreconditions),
         "", 303, ""},
        {"update, steps beyond", "PUT", "/admin/demo/testcases/Login/update", caseEdit("Login", kMaxSteps + 1, 0), "",
         400, tooManySteps.c_str()},
        {"update, preconditions beyond", "PUT", "/admin/demo/testcases/Login/update",
         caseEdit("Login", 1, kMaxPreconditions + 1), "", 400, tooManyPreconditions.c_str()},
        {"update at the bounds", "PUT", "/admin/demo/testcases/Login/update",
         caseEdit("Login", kMaxSteps, kMaxPreconditions), "", 201, "data-case-show"},
        {"duplication of a stored version beyond", "POST", "/admin/demo/testcases/Big/duplicate",
         "inputTestCaseName=Big+copy&version=1", form, 400,
         "A test case may have at most 1,000 steps; its version 1 has 1,001."},
        {"duplication at the bounds", "POST", "/admin/demo/testcases/Wide/duplicate",
         "inputTestCaseName=Wide+copy&version=1", form, 201, "data-case-show"},
        {"a stored version beyond is shown", "GET", "/admin/demo/testcases/Big/", "", "", 200, "stored step 1000"},
        {"and printed", "GET", "/admin/demo/testcases/Big/print", "", "", 200, "stored step 1000"},
        {"and given as JSON", "GET", "/admin/demo/testcases/Big/json", "", "", 200, "stored step 1000"},
        {"and in the history", "GET", "/admin/demo/testcases/Big/history", "", "", 200, ">1001<"},
        {"and renamed with its steps unchanged", "PUT", "/admin/demo/testcases/Big/update",
         R"({"IsMinor":false,"Data":{"InputTestCaseName":"Bigger","InputSteps":)" +
             [&] {
                 // Repeats the texts stored for "Big", 1,001 steps from 0 to 1000, so that the
                 // name is the sole difference from the stored version. With one text changed this
                 // would no longer be a mere renaming, and the row would test something else.
                 std::string out = "[";
                 for (std::size_t i = 0; i <= kMaxSteps; ++i)
                     out += (i > 0 ? "," : "") + std::string(R"({"Actual":"stored step )") + std::to_string(i) +
                            R"(","Expected":"ok"})";
                 return out + "]";
             }() +
             "}}",
         "", 201, "data-case-show"},
        {"sequence creation, preconditions beyond", "POST", "/admin/demo/testsequences/save",
         sequenceForm("Nightly", kMaxPreconditions + 1, 1), form, 400,
         "A test sequence may have at most 1,000 preconditions; this one has 1,001."},
        {"sequence creation, test cases beyond", "POST", "/admin/demo/testsequences/save",
         sequenceForm("Nightly", 0, kMaxSequenceCases + 1), form, 400,
         "A test sequence may have at most 1,000 test cases; this one has 1,001."},
        {"sequence creation at the bounds", "POST", "/admin/demo/testsequences/save",
         sequenceForm("Nightly", kMaxPreconditions, kMaxSequenceCases), form, 303, ""},
        {"sequence update, preconditions beyond", "PUT", "/admin/demo/testsequences/Smoke/update",
         sequenceForm("Smoke", kMaxPreconditions + 1, 1), form, 400,
         "A test sequence may have at most 1,000 preconditions; this one has 1,001."},
        {"sequence update, test cases beyond", "PUT", "/admin/demo/testsequences/Smoke/update",
         sequenceForm("Smoke", 0, kMaxSequenceCases + 1), form, 400,
         "A test sequence may have at most 1,000 test cases; this one has 1,001."},
        {"sequence update at the bounds", "PUT", "/admin/demo/testsequences/Smoke/update",
         sequenceForm("Smoke", kMaxPreconditions, kMaxSequenceCases), form, 201, "Smoke"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<std::string, std::string>> headers{{"Cookie", session}};
        // The case rows with a JSON body leave the type empty and send no header; the sequence
        // rows and the duplication send forms and need it.
        if (!row.type.empty()) headers.emplace_back("Content-Type", row.type);
        auto r = http::NewRequest(row.method, row.target, row.body, headers);
        auto w = http::Serve(*handler, r);
        EXPECT_EQ(w.Code(), row.status) << w.Body().substr(0, 400);
        EXPECT_NE(w.Body().find(row.inBody), std::string::npos) << w.Body().substr(0, 400);
    }
    // Makes the id of a test case of the project; sequences need false as the last argument and
    // are looked up without this helper.
    const auto id = [&](const char* name) { return qrv::domain::id::NewTestID(demo.ID(), name, true); };
    auto wide = cases->Get(id("Wide"));
    ASSERT_TRUE(wide && *wide);
    // The stored list is counted because a 303 alone would not show a list cut short on the way.
    EXPECT_EQ((*wide)->TestCaseVersions.front().Steps.size(), kMaxSteps);
    // The dereference opens the lookup's result, and the check is on the case inside, which must
    // be absent.
    EXPECT_FALSE(*cases->Get(id("Big copy"))) << "nothing is stored for a refused copy";
    auto updated = cases->Get(id("Login"));
    // The version from the setup and the one from the update at the bounds make two; the two
    // refused updates must not have left a version behind.
    ASSERT_EQ((*updated)->TestCaseVersions.size(), 2u) << "only the update at the bounds adds a version";
    auto renamed = cases->Get(id("Bigger"));
    ASSERT_TRUE(renamed && *renamed);
    // The case is found under its new name with the version it had, so an oversized version is
    // kept as it is and not written a second time.
    EXPECT_EQ((*renamed)->TestCaseVersions.size(), 1u) << "renamed without a new version";
    auto smoke = sequences->Get(qrv::domain::id::TestID(demo.ID(), "Smoke", false));
    ASSERT_EQ((*smoke)->SequenceVersions.size(), 2u);
    // The version at the front is the one the update made: it holds the full number of cases,
    // whereas the sequence from the setup had one.
    EXPECT_EQ((*smoke)->SequenceVersions.front().Cases.size(), kMaxSequenceCases);
}
