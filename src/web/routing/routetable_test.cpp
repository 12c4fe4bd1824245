// The whole route table against a real server: a fresh database, the stores over it, the route
// table and the HTTP server on a loopback port. The routes are read from the table itself, so a
// route added to it is walked here without further work: every registered method and path
// answers (no router 404 or 405, no missing entity), HEAD answers as GET without a body, the
// other slash form is redirected to the registered one, a method the path lacks is 405, and
// paths no route has are 404.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/testing.h"
#include "store/cases.h"
#include "store/dummydata/dummydata.h"
#include "store/comments.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/sequences.h"
#include "store/store.h"
#include "store/tasks.h"
#include "web/routing/routing.h"
#include "web/templates/templates.h"

namespace qrv::web::routing {
namespace {

namespace fs = std::filesystem;
namespace http = qrv::platform::http;

std::string resources() { return QRV_SOURCE_DIR "/resources"; }

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t end = std::min(path.find('/', i), path.size());
        if (end > i) out.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// Whether a registered path takes a concrete one, the trailing slash aside: a literal segment
// matches itself, a parameter any segment, a final "*" any non-empty rest.
bool takes(std::string_view pattern, std::string_view path) {
    auto p = segments(pattern), s = segments(path);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == "*") return s.size() > i;
        if (i >= s.size()) return false;
        if (p[i][0] != ':' && p[i] != s[i]) return false;
    }
    return p.size() == s.size();
}

// The parameters of a route filled with entities the fixture made (or names no entity has: the
// loader's own answer is an answer too).
std::string concrete(std::string_view pattern) {
    static const std::map<std::string, std::string, std::less<>> values = {
        {":container", "admin"},    {":project", "demo"}, {":testcase", "Login"},
        {":testsequence", "Smoke"}, {":protocol", "1"},   {"*", "some/file"}};
    std::string out;
    for (const auto& seg : segments(pattern)) {
        auto it = values.find(seg);
        out += "/" + (it == values.end() ? seg : it->second);
    }
    if (out.empty() || pattern.ends_with('/')) out += "/";
    return out;
}

class WholeRouteTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fmt::format("qrv-routes-{}", ::getpid());
        fs::create_directories(dir_);
        // Project files go below the working directory's "data".
        fs::current_path(dir_);
        templates::SetBasePathSource(&resources);
        auto started = store::StartDatabase(
            {.dataDir = (dir_ / "data").string(), .basePath = resources(), .adminPassword = "route-table-pw"});
        ASSERT_TRUE(started.has_value()) << started.error().Text();
        auto sessionStore = sessions::InitSessionManagement(nullptr, nullptr);
        ASSERT_TRUE(sessionStore.has_value());
        stores_ = ProcessStores(*sessionStore);
        server_ = new http::TestServer(BuildRouter(stores_));

        auto signedIn = send("POST", "/signin", "inputIdentifier=admin&inputPassword=route-table-pw");
        ASSERT_EQ(signedIn.status, 200) << signedIn.body;
        const std::string cookie = signedIn.header.Get("Set-Cookie");
        cookie_ = cookie.substr(0, cookie.find(';'));
        auto project =
            send("POST", "/projects/save", "inputProjectName=demo&inputProjectDesc=d&optionsProjectVisibility=private");
        ASSERT_LT(project.status, 400) << project.body;
        auto created =
            send("POST", "/admin/demo/testcases/save",
                 R"({"InputTestCaseName":"Login","InputTestCaseDescription":"d","InputTestCasePreconditions":[],
                               "InputTestCaseSUTVersions":{},"InputHours":0,"InputMinutes":1,"InputSteps":[],"InputLabels":[]})",
                 "application/json");
        ASSERT_LT(created.status, 400) << created.body;
    }

    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        fs::current_path(start_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static http::ClientResponse send(std::string_view method, const std::string& target, std::string_view body = "",
                                     std::string_view type = "application/x-www-form-urlencoded") {
        std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n", method, target);
        // Signing out would end the session the other requests are sent in.
        if (!cookie_.empty() && target != "/signout") raw += "Cookie: " + cookie_ + "\r\n";
        raw += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n\r\n", type, body.size());
        raw += body;
        auto all = http::RoundTrip(server_->Port(), raw, 30);
        if (!all) {
            ADD_FAILURE() << method << " " << target << ": " << all.error();
            return {};
        }
        std::string_view data = *all;
        auto answer = http::TakeResponse(data, method == "HEAD");
        if (!answer) {
            ADD_FAILURE() << method << " " << target << ": " << answer.error() << "\n" << *all;
            return {};
        }
        return *answer;
    }

    // Whether a route other than the one at `except` takes the method on the concrete path.
    static bool takenElsewhere(std::string_view method, const std::string& path, std::string_view except) {
        for (const auto& route : Routes(stores_))
            if (!route.Outer && route.Method == method && route.Path != except && takes(route.Path, path)) return true;
        return false;
    }

    static inline fs::path start_, dir_;
    static inline Stores stores_;
    static inline http::TestServer* server_ = nullptr;
    static inline std::string cookie_;
};

constexpr std::string_view kNotFound = "The page you requested doesn&#39;t exist.";
constexpr std::string_view kNotAllowed = "Method not allowed.";

TEST_F(WholeRouteTable, EveryRouteAnswersAndHeadAnswersAsGet) {
    const auto routes = Routes(stores_);
    ASSERT_GT(routes.size(), 30u);
    for (const auto& route : routes) {
        // The outer router's own routes (static files, the base chain's catch-all) have their
        // tests beside the router and the static files.
        if (route.Outer) continue;
        const std::string target = concrete(route.Path);
        SCOPED_TRACE(route.Method + " " + route.Path + " as " + target);
        auto answer = send(route.Method, target);
        EXPECT_NE(answer.status, 405) << answer.body.substr(0, 300);
        EXPECT_EQ(answer.body.find(kNotFound), std::string::npos) << "the router found no route";
        EXPECT_FALSE(answer.status == 500 && answer.body.empty()) << "the handler misses an entity its loaders put";
        if (route.Method == "GET") {
            auto head = send("HEAD", target);
            EXPECT_EQ(head.status, answer.status);
            EXPECT_EQ(head.body, "");
        }
    }
}

TEST_F(WholeRouteTable, TheOtherSlashFormIsRedirectedToTheRegisteredOne) {
    for (const auto& route : Routes(stores_)) {
        if (route.Outer || route.Path.ends_with('*')) continue;
        const std::string target = concrete(route.Path);
        const std::string other = target.ends_with('/') ? target.substr(0, target.size() - 1) : target + "/";
        if (takenElsewhere(route.Method, other, route.Path)) continue;
        SCOPED_TRACE(route.Method + " " + other);
        auto answer = send(route.Method, other);
        EXPECT_EQ(answer.status, 301) << answer.body.substr(0, 300);
        EXPECT_EQ(answer.header.Get("Location"), target);
    }
}

TEST_F(WholeRouteTable, AMethodThePathLacksIs405AndUnknownPathsAre404) {
    std::map<std::string, std::set<std::string>> methods;
    for (const auto& route : Routes(stores_))
        if (!route.Outer) methods[route.Path].insert(route.Method);
    for (const auto& [path, has] : methods) {
        if (path.ends_with('*') || path == "/") continue;
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            if (has.contains(method)) continue;
            const std::string target = concrete(path);
            if (takenElsewhere(method, target, path)) continue;
            SCOPED_TRACE(std::string(method) + " " + target);
            auto answer = send(method, target);
            EXPECT_EQ(answer.status, 405);
            EXPECT_NE(answer.body.find(kNotAllowed), std::string::npos);
            EXPECT_EQ(answer.header.Get("Allow"), "");
        }
    }
    for (const char* target : {"/nowhere", "/admin/demo/nothing-here", "/admin/demo/testcases/Login/nothing/more",
                               "/a/b/c/d/e/f/g", "/static/"}) {
        SCOPED_TRACE(target);
        if (std::string_view(target) != "/static/") {
            ASSERT_FALSE(takenElsewhere("GET", target, "")) << "a route has it";
        }
        auto answer = send("GET", target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_NE(answer.body.find(kNotFound), std::string::npos);
    }
    auto options = send("OPTIONS", "/about");
    EXPECT_EQ(options.status, 405);
}

// The demo data set lives in memory only: none of its accounts can sign in on a fresh database,
// not even "admin", which exists there with a password of its own.
TEST_F(WholeRouteTable, DemoPasswordsSignNobodyIn) {
    for (const auto& u : store::dummydata::Get().Users) {
        SCOPED_TRACE(u.Name);
        auto answer = send("POST", "/signin", "inputIdentifier=" + u.Name + "&inputPassword=" + u.Password);
        EXPECT_NE(answer.status, 200);
        EXPECT_EQ(answer.header.Get("Set-Cookie"), "");
    }
}

}  // namespace
}  // namespace qrv::web::routing
