#include "platform/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/testing.h"

namespace qrv::platform::router {
namespace {

// A stub handler: answers 200 with its name and the parameters it was given.
std::shared_ptr<http::Handler> stub(std::string name) {
    return http::MakeHandler([name](http::ResponseWriter& w, http::Request& r) {
        std::string body = name;
        for (const auto& [k, v] : ParamsOf(r)) body += " " + k + "=" + v;
        (void)w.Write(body);
    });
}

void allMethods(Router& r, std::string_view path, std::shared_ptr<http::Handler> h) {
    for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) r.Handle(m, path, h);
}

void setAnswers(Router& r, const std::string& who) {
    r.SetNotFound([who](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(404);
        (void)w.Write(who + "-404");
    });
    r.SetMethodNotAllowed([who](http::ResponseWriter& w, http::Request&, const std::vector<std::string>&) {
        w.WriteHeader(405);
        (void)w.Write(who + "-405");
    });
    r.SetPanicHandler([who](http::ResponseWriter& w, http::Request&, std::exception_ptr e) {
        std::string what;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
        w.WriteHeader(500);
        (void)w.Write(who + "-panic " + what);
    });
}

// The two routers the way the system stacks them: an outer one with static routes and the
// root, and behind a gate middleware of a chain the inner one with the application's routes.
struct Stack {
    std::shared_ptr<Router> outer = std::make_shared<Router>();
    std::shared_ptr<Router> inner = std::make_shared<Router>();

    Stack() {
        setAnswers(*outer, "outer");
        setAnswers(*inner, "inner");

        inner->GET("/explore/", stub("explore"));
        inner->GET("/projects/new/", stub("projects-new"));
        inner->GET("/:container/", stub("container"));
        inner->GET("/panic/",
                   http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }));
        inner->GET("/files/:id/*", stub("files"));

        Group project = inner->Group("/:container/:project");
        project.GET("/", stub("project"));
        project.DELETE("", stub("project-delete"));
        project.GET("/dashboard/", stub("dashboard"));
        Group cases = project.SubGroup("/testcases");
        cases.GET("/new/", stub("case-new"));
        cases.POST("/save", stub("case-save"));
        cases.GET("/:testcase/", stub("case-show"));
        cases.POST("/:testcase/", stub("case-update"));
        cases.GET("/:testcase/edit/", stub("case-edit"));

        Chain base({[](http::ResponseWriter& w, http::Request& r, const Next& next) {
            if (r.Header().Has("X-Refuse")) {
                w.WriteHeader(400);
                (void)w.Write("gate");
                return;
            }
            next(w, r);
        }});
        base = base.Extend({Wrap(inner)});

        outer->GET("/", stub("root"));
        outer->GET("/static/*", stub("static"));
        outer->GET("/favicon.ico", stub("favicon"));
        outer->GET("/outer-panic", http::MakeHandler([](http::ResponseWriter&, http::Request&) {
                       throw std::runtime_error("outer boom");
                   }));
        allMethods(*outer, "/*", base.Handler());
    }
};

struct Row {
    std::string method;
    std::string target;
    int status;
    std::string body;      // the stub that ran with its parameters, or the router answer
    std::string location;  // for 301
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // The outer router's own routes, and everything else through the gate to the inner one.
        {"GET", "/", 200, "root", ""},
        {"POST", "/", 405, "outer-405", ""},
        {"GET", "/static/app.css", 200, "static *=app.css", ""},
        {"GET", "/static/img/a%20b.png", 200, "static *=img/a b.png", ""},
        // A "*" needs a non-empty rest: "/static/" passes to the inner router.
        {"GET", "/static/", 200, "container container=static", ""},
        {"GET", "/static", 301, "", "/static/"},
        // Fall-back by method: the static route has no POST, the catch-all of the root has it
        // (and the inner router finds only a GET and DELETE path there).
        {"POST", "/static/app.css", 405, "inner-405", ""},
        {"GET", "/favicon.ico", 200, "favicon", ""},
        // Literal before parameter.
        {"GET", "/explore/", 200, "explore", ""},
        {"GET", "/projects/new/", 200, "projects-new", ""},
        {"GET", "/team/", 200, "container container=team", ""},
        {"GET", "/team/demo/", 200, "project container=team project=demo", ""},
        {"GET", "/team/demo/testcases/new/", 200, "case-new container=team project=demo", ""},
        {"GET", "/team/demo/testcases/c1/", 200, "case-show container=team project=demo testcase=c1", ""},
        // A parameter path with no literal twin is reached normally.
        {"GET", "/team/demo/testcases/new/edit/", 200, "case-edit container=team project=demo testcase=new", ""},
        // The literal "new" has no POST: the parameter path takes it.
        {"POST", "/team/demo/testcases/new/", 200, "case-update container=team project=demo testcase=new", ""},
        {"POST", "/team/demo/testcases/save", 200, "case-save container=team project=demo", ""},
        // 405 when the matching paths have other methods, 404 when no path matches.
        {"PUT", "/team/demo/testcases/c1/", 405, "inner-405", ""},
        {"PUT", "/explore/", 405, "inner-405", ""},
        {"GET", "/team/demo/nothing/here/", 404, "inner-404", ""},
        // The trailing slash is a property of the path, for every method, the query kept.
        {"GET", "/explore", 301, "", "/explore/"},
        {"GET", "/explore?tab=1&x=%20", 301, "", "/explore/?tab=1&x=%20"},
        {"GET", "/team/demo", 301, "", "/team/demo/"},
        {"DELETE", "/team/demo", 301, "", "/team/demo/"},
        {"DELETE", "/team/demo/", 200, "project-delete container=team project=demo", ""},
        {"GET", "/team/demo/dashboard", 301, "", "/team/demo/dashboard/"},
        {"POST", "/team/demo/testcases/save/", 301, "", "/team/demo/testcases/save"},
        {"GET", "/team%20one/my%20tests", 301, "", "/team%20one/my%20tests/"},
        // Unclean paths go to the cleaned one.
        {"GET", "//explore/", 301, "", "/explore/"},
        {"GET", "/explore/./", 301, "", "/explore/"},
        {"GET", "/a/../explore/?q=1", 301, "", "/explore/?q=1"},
        {"POST", "/team//demo/testcases/save", 301, "", "/team/demo/testcases/save"},
        {"GET", "/%2e%2e/%2E%2E/etc/passwd", 301, "", "/etc/passwd"},
        {"GET", "/static/../../etc/passwd", 301, "", "/etc/passwd"},
        {"GET", "/x/..%2f..%2fetc", 301, "", "/etc"},
        // A decoded "?" stays part of the path in the cleaned location.
        {"GET", "/a%3Fb//c", 301, "", "/a%3Fb/c"},
        // HEAD by the GET route; OPTIONS and methods no route has: 405 on any path.
        {"HEAD", "/explore/", 200, "", ""},
        {"HEAD", "/explore", 301, "", "/explore/"},
        {"OPTIONS", "/explore/", 405, "outer-405", ""},
        {"OPTIONS", "/", 405, "outer-405", ""},
        {"OPTIONS", "/nowhere//x", 405, "outer-405", ""},
        {"BREW", "/team/", 405, "outer-405", ""},
        // Parameter values are decoded once more where that succeeds.
        {"GET", "/team%2520one/", 200, "container container=team one", ""},
        {"GET", "/100%25/", 200, "container container=100%", ""},
        {"GET", "/a%25zz/", 200, "container container=a%zz", ""},
        // An encoded slash is a slash of the decoded path.
        {"GET", "/team%2Fdemo/", 200, "project container=team project=demo", ""},
        {"GET", "/a%00b/", 200, std::string("container container=a") + '\0' + "b", ""},
        // "*" after a parameter: the rest must not be empty, else another path takes it.
        {"GET", "/files/7/a/b.txt", 200, "files id=7 *=a/b.txt", ""},
        {"GET", "/files/7/", 200, "project container=files project=7", ""},
        // Thousands of segments cost a walk, not a hang.
        {"GET", "/" + repeat("a/", 5000), 404, "inner-404", ""},
        {"GET", "/team/demo/testcases/" + repeat("x/", 3000), 404, "inner-404", ""},
        {"GET", repeat("/..", 2000) + "/explore/", 301, "", "/explore/"},
        // The panic handler of the router that ran the handler answers; serving goes on.
        {"GET", "/panic/", 500, "inner-panic boom", ""},
        {"GET", "/outer-panic", 500, "outer-panic outer boom", ""},
        {"GET", "/explore/", 200, "explore", ""},
    };
    return table;
}

std::string describe(const Row& row) { return row.method + " " + row.target.substr(0, 80); }

TEST(Router, TableOfRequests) {
    Stack s;
    for (const auto& row : rows()) {
        SCOPED_TRACE(describe(row));
        http::Request req = http::NewRequest(row.method, row.target);
        http::ResponseRecorder rec = http::Serve(*s.outer, req);
        EXPECT_EQ(rec.Code(), row.status);
        if (row.status == 301) {
            EXPECT_EQ(rec.ResultHeader().Get("Location"), row.location);
        } else {
            EXPECT_EQ(rec.Body(), row.body);
        }
    }
}

TEST(Router, GateOfTheChainStopsBeforeMatching) {
    Stack s;
    for (std::string target : {"/explore/", "/no/such/route/"}) {
        http::Request req = http::NewRequest("GET", target, {}, {{"X-Refuse", "1"}});
        auto rec = http::Serve(*s.outer, req);
        EXPECT_EQ(rec.Code(), 400);
        EXPECT_EQ(rec.Body(), "gate");
    }
}

TEST(Router, OverALoopbackServer) {
    Stack s;
    http::TestServer server(s.outer);
    for (const auto& row : rows()) {
        // Targets must be valid on the wire; the long ones are covered by the table above.
        if (row.target.size() > 2000 || row.method == "HEAD") continue;
        SCOPED_TRACE(describe(row));
        auto res = http::Send(
            server.Port(), row.method + " " + row.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(res->status, row.status);
        if (row.status == 301) {
            EXPECT_EQ(res->header.Get("Location"), row.location);
        } else {
            EXPECT_EQ(res->body, row.body);
        }
    }
    // HEAD: the GET route's status and header fields, no body.
    auto raw = http::RoundTrip(server.Port(),
                               "HEAD /explore/ HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "GET /explore/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.has_value()) << raw.error();
    std::string_view data = *raw;
    auto head = http::TakeResponse(data, true);
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header.Get("Content-Length"), "7");
    auto get = http::TakeResponse(data);
    ASSERT_TRUE(get.has_value()) << get.error();
    EXPECT_EQ(get->body, "explore");
}

TEST(Router, HeadHasTheHeaderFieldsOfGet) {
    Stack s;
    for (std::string target : {"/explore/", "/team/demo/", "/explore", "/nowhere/x/y/z"}) {
        SCOPED_TRACE(target);
        auto getReq = http::NewRequest("GET", target);
        auto headReq = http::NewRequest("HEAD", target);
        auto get = http::Serve(*s.outer, getReq);
        auto head = http::Serve(*s.outer, headReq);
        EXPECT_EQ(head.Code(), get.Code());
        EXPECT_EQ(head.Body(), "");
        auto gh = get.ResultHeader();
        auto hh = head.ResultHeader();
        EXPECT_EQ(hh.Get("Content-Type"), gh.Get("Content-Type"));
        EXPECT_EQ(hh.Get("Location"), gh.Get("Location"));
        if (!get.Body().empty() && target != "/explore") {
            EXPECT_EQ(hh.Get("Content-Length"), std::to_string(get.Body().size()));
        }
    }
}

TEST(Router, DefaultAnswersAndUncaughtPanics) {
    Router r;
    r.GET("/a/", stub("a"));
    r.GET("/boom", http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::logic_error("x"); }));

    auto req = http::NewRequest("GET", "/b/");
    EXPECT_EQ(http::Serve(r, req).Code(), 404);
    req = http::NewRequest("POST", "/a/");
    EXPECT_EQ(http::Serve(r, req).Code(), 405);  // no route has POST
    r.POST("/c", stub("c"));
    req = http::NewRequest("POST", "/a/");
    auto rec = http::Serve(r, req);
    EXPECT_EQ(rec.Code(), 405);
    EXPECT_EQ(rec.ResultHeader().Get("Allow"), "GET, HEAD");
    // Without a panic handler the exception goes on to the caller.
    req = http::NewRequest("GET", "/boom");
    EXPECT_THROW(http::Serve(r, req), std::logic_error);
}

TEST(Router, ParamsReplacedByTheRouterBehind) {
    Router r;
    r.GET("/:x/", stub("x"));
    auto req = http::NewRequest("GET", "/one/");
    SetParams(req, Params{});
    EXPECT_TRUE(ParamsOf(req).empty());
    (void)http::Serve(r, req);
    EXPECT_EQ(Param(req, "x"), "one");
    EXPECT_EQ(Param(req, "y"), "");
    // A plain text key of the same name does not reach the router's parameters.
    req.SetValue("router.params", std::string("forged"));
    EXPECT_EQ(Param(req, "x"), "one");
}

TEST(Router, TheRequestCarriesThePatternOfItsRoute) {
    Stack s;
    struct Case {
        const char* target;
        const char* pattern;  // of the innermost router whose route matched
    } cases[] = {
        {"/alice/shop/testcases/login/", "/:container/:project/testcases/:testcase/"},
        {"/static/css/a.css", "/static/*"},
        // The inner router redirects to the slash form, or finds nothing.
        {"/alice/shop/testcases/login", "/*"},
        {"/nowhere/at/all/x/y/z", "/*"},
    };
    for (const auto& c : cases) {
        auto req = http::NewRequest("GET", c.target);
        (void)http::Serve(*s.outer, req);
        EXPECT_EQ(req.Pattern(), c.pattern) << c.target;
    }
}

TEST(Router, RegistrationMistakesThrow) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"GET", ""},   {"GET", "relative"}, {"GET", "/a//b"}, {"GET", "/a/*/b"}, {"GET", "/a/*/"},
        {"GET", "/:"}, {"GET", "/a/../b"},  {"GET", "/./"},   {"G ET", "/x"},    {"", "/x"},
    };
    for (const auto& [m, p] : bad) {
        Router r;
        EXPECT_THROW(r.Handle(m, p, stub("s")), std::invalid_argument) << m << " " << p;
    }
    Router r;
    r.GET("/:a/x", stub("s"));
    EXPECT_THROW(r.GET("/:b/y", stub("s")), std::invalid_argument);  // two names at one position
    EXPECT_THROW(r.GET("/:a/x", stub("s")), std::invalid_argument);  // twice
    EXPECT_THROW(r.GET("/z", std::shared_ptr<http::Handler>()), std::invalid_argument);
}

TEST(Chain, ExtendingMakesANewChainAndLoadersStop) {
    std::vector<std::string> ran;
    auto step = [&ran](std::string name, bool pass) {
        return Middleware([&ran, name, pass](http::ResponseWriter& w, http::Request& r, const Next& next) {
            ran.push_back(name);
            if (pass) next(w, r);
        });
    };
    Chain base({step("a", true)});
    Chain longer = base.Extend(
        {step("b", true), Wrap([&ran](http::ResponseWriter&, http::Request&) { ran.push_back("handler"); })});
    Chain stopped = base.Extend({step("loader", false), step("never", true)});

    http::ResponseRecorder w;
    auto req = http::NewRequest("GET", "/");
    longer.Run(w, req);
    EXPECT_THAT(ran, testing::ElementsAre("a", "b", "handler"));
    ran.clear();
    base.Run(w, req);
    EXPECT_THAT(ran, testing::ElementsAre("a"));
    EXPECT_EQ(base.size(), 1u);
    ran.clear();
    stopped.Handler()->ServeHTTP(w, req);
    EXPECT_THAT(ran, testing::ElementsAre("a", "loader"));
    ran.clear();
    Chain().Run(w, req);  // an empty chain does nothing
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(base.Extend(longer).size(), 4u);
}

TEST(CleanPath, KeepsTheTrailingSlash) {
    EXPECT_EQ(CleanPath("/"), "/");
    EXPECT_EQ(CleanPath(""), "/");
    EXPECT_EQ(CleanPath("/a//b/"), "/a/b/");
    EXPECT_EQ(CleanPath("/a/./b/.."), "/a");
    EXPECT_EQ(CleanPath("/../.."), "/");
    EXPECT_EQ(CleanPath("/a/../"), "/");
}

}  // namespace
}  // namespace qrv::platform::router

namespace qrv::platform::router {
namespace {

// Every path of up to seven of "/", "." and "a": the router serves it where its clean form is
// the path itself and sends every other one to that clean form.
TEST(CleanPath, ServedExactlyWhereThePathIsClean) {
    Router r;
    r.GET("/*", stub("any"));
    r.GET("/", stub("root"));
    std::vector<std::string> paths{"/"};
    for (std::size_t from = 0; from < paths.size(); ++from) {
        if (paths[from].size() >= 7) continue;
        for (char c : std::string("/.a")) paths.push_back(paths[from] + c);
    }
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        http::Request req = http::NewRequest("GET", path);
        http::ResponseRecorder rec = http::Serve(r, req);
        const std::string clean = CleanPath(path);
        if (clean == path) {
            EXPECT_EQ(rec.Code(), 200);
        } else {
            EXPECT_EQ(rec.Code(), 301);
            EXPECT_EQ(rec.ResultHeader().Get("Location"), clean);
        }
    }
}

}  // namespace
}  // namespace qrv::platform::router
