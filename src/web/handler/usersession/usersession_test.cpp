#include "web/handler/usersession/usersession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/sessions/sessions.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::usersession {
namespace {

namespace log = qrv::platform::log;
namespace sessions = qrv::web::sessions;
using std::chrono::system_clock;

// 2018-02-03 04:05:06 UTC: the start time and the clock of every test.
const system_clock::time_point kBoot = system_clock::time_point(std::chrono::seconds(1517630706));
constexpr std::string_view kCookieName = "User-Session201834456";
constexpr std::string_view kStartAttrs =
    "; Expires=Sat, 17 Feb 2018 04:05:06 GMT; Max-Age=1209600; HttpOnly; SameSite=Lax";
constexpr std::string_view kEndAttrs = "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
constexpr std::string_view kPassword = "s3cret-Pa55";

User user(std::string name, std::string mail) {
    User u;
    u.Name = std::move(name);
    u.DisplayName = "Display " + u.Name;
    u.Email = std::move(mail);
    return u;
}

class fakeUsers : public sessions::userDAO {
public:
    std::expected<std::optional<User>, domain::errs::Error> Get(const domain::id::ActorID& id) override {
        std::lock_guard lock(mu);
        auto it = users.find(id.Actor());
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    std::mutex mu;
    std::map<std::string, User> users;
};

// Credentials of the users above, by name or else by e-mail address.
class fakeAuth : public Auth {
public:
    explicit fakeAuth(std::shared_ptr<fakeUsers> users) : users_(std::move(users)) {}
    std::expected<std::optional<User>, domain::errs::Error> Validate(std::string_view identifier,
                                                                     std::string_view password) override {
        ++calls;
        if (fail) return std::unexpected(domain::errs::Error("cannot begin transaction"));
        std::lock_guard lock(users_->mu);
        const User* found = nullptr;
        for (const auto& [name, u] : users_->users) {
            if (u.Name == identifier) found = &u;
        }
        for (const auto& [name, u] : users_->users) {
            if (found == nullptr && u.Email == identifier) found = &u;
        }
        if (found == nullptr || password != kPassword) return std::nullopt;
        return *found;
    }
    bool fail = false;
    std::atomic<int> calls{0};

private:
    std::shared_ptr<fakeUsers> users_;
};

// The real session store, with failures to order.
class failingSession : public sessions::Handler {
public:
    explicit failingSession(std::shared_ptr<sessions::Handler> real) : real_(std::move(real)) {}
    domain::errs::Status EndFor(http::ResponseWriter& w, const http::Request& r, const User* u) override {
        if (failEnd) return std::unexpected(domain::errs::Error("end failed"));
        return real_->EndFor(w, r, u);
    }
    std::expected<std::optional<User>, domain::errs::Error> GetCurrent(const http::Request& r) override {
        if (failCurrent) return std::unexpected(domain::errs::Error("current failed"));
        return real_->GetCurrent(r);
    }
    domain::errs::Status StartFor(http::ResponseWriter& w, const http::Request& r, const User& user) override {
        if (failStart) return std::unexpected(domain::errs::Error("start failed"));
        return real_->StartFor(w, r, user);
    }
    bool failCurrent = false, failStart = false, failEnd = false;

private:
    std::shared_ptr<sessions::Handler> real_;
};

std::string pairOf(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// Whether text is the session cookie's name, "=", a value of the cookie alphabet, then attrs.
bool isSessionCookie(const std::string& text, std::string_view attrs) {
    std::string head = std::string(kCookieName) + "=";
    if (!text.starts_with(head) || !text.ends_with(attrs) || text.size() <= head.size() + attrs.size()) return false;
    for (char c : text.substr(head.size(), text.size() - head.size() - attrs.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '|') return false;
    }
    return true;
}

class UserSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
    static void TearDownTestSuite() { templates::SetBasePathSource(nullptr); }

    UserSession() {
        users->users.emplace("a b", user("a b", "ab@example.org"));
        users->users.emplace("alice", user("alice", "alice@example.org"));
        auto cookies = std::make_shared<sessions::CookieStore>(std::string(64, 'k'), [] { return kBoot; });
        store = sessions::NewStore(cookies, users, kBoot);
        session = std::make_shared<failingSession>(store);
        in = NewSigninHandler(auth, session);
        out = NewSignoutHandler(session);
    }
    void SetUp() override {
        log::SetSink([](std::string_view line, void* ctx) { static_cast<UserSession*>(ctx)->logged += line; }, this);
    }
    void TearDown() override { log::SetSink(nullptr, nullptr); }

    // A valid session cookie of the user, as the browser sends it back.
    std::string signedIn(const std::string& name) {
        http::ResponseRecorder w;
        auto r = http::NewRequest("POST", "/signin");
        EXPECT_TRUE(store->StartFor(w, r, users->users.at(name)));
        return pairOf(w.ResultHeader().Get("Set-Cookie"));
    }

    static http::Request post(std::string_view path, std::string body, const std::string& cookie) {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return http::NewRequest("POST", path, std::move(body), headers);
    }

    std::shared_ptr<fakeUsers> users = std::make_shared<fakeUsers>();
    std::shared_ptr<fakeAuth> auth = std::make_shared<fakeAuth>(users);
    std::shared_ptr<sessions::Store> store;
    std::shared_ptr<failingSession> session;
    std::shared_ptr<signin> in;
    std::shared_ptr<signout> out;
    std::string logged;
};

enum class State { Anonymous, SignedIn, CheckFails };

TEST_F(UserSession, SignIn) {
    const std::string invalid = "The given user doesn't exist or the given password doesn't match the username.";
    struct Case {
        std::string name;
        State state;
        std::string target, body;
        bool storeFails;
        int status;
        std::string responseBody;
        std::string dashboard;   // "" for no header and no cookie
        std::string signedInAs;  // whom the written cookie signs in
        std::string log;         // a piece of the log, "" for no log at all
    } cases[] = {
        {"name", State::Anonymous, "/signin", "inputIdentifier=a+b&inputPassword=s3cret-Pa55", false, 200, "", "a%20b",
         "a b", ""},
        {"e-mail", State::Anonymous, "/signin", "inputIdentifier=ab%40example.org&inputPassword=s3cret-Pa55", false,
         200, "", "a%20b", "a b", ""},
        {"body before query", State::Anonymous, "/signin?inputIdentifier=nobody&inputPassword=x",
         "inputIdentifier=alice&inputPassword=s3cret-Pa55", false, 200, "", "alice", "alice", ""},
        {"query alone", State::Anonymous, "/signin?inputIdentifier=alice&inputPassword=s3cret-Pa55", "", false, 200, "",
         "alice", "alice", ""},
        {"wrong password", State::Anonymous, "/signin", "inputIdentifier=alice&inputPassword=s3cret", false, 401,
         invalid, "", "", ""},
        {"unknown user", State::Anonymous, "/signin", "inputIdentifier=nobody&inputPassword=s3cret-Pa55", false, 401,
         invalid, "", "", ""},
        {"empty fields", State::Anonymous, "/signin", "inputIdentifier=&inputPassword=", false, 401, invalid, "", "",
         ""},
        {"no fields", State::Anonymous, "/signin", "", false, 401, invalid, "", "", ""},
        {"store failure", State::Anonymous, "/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", true, 500,
         "We were unable to check your credentials. We don't know how this happened and are terribly sorry :|", "", "",
         "Authentication error occurred for user <nil>\n    Created at: "},
        {"signed in", State::SignedIn, "/signin", "inputIdentifier=a+b&inputPassword=s3cret-Pa55", false, 400,
         "We don't know how you got here, but your tried to sign in while you are already signed in. If you want to "
         "sign in with a different account please sign out first ;)",
         "", "", "User tried to sign in while there is already a signed in in user!\n    Created at: "},
        {"signed in, wrong password", State::SignedIn, "/signin", "inputIdentifier=a+b&inputPassword=x", false, 400,
         "We don't know how you got here, but your tried to sign in while you are already signed in. If you want to "
         "sign in with a different account please sign out first ;)",
         "", "", "User tried to sign in while there is already a signed in in user!\n    Created at: "},
        {"session check fails", State::CheckFails, "/signin", "inputIdentifier=a+b&inputPassword=s3cret-Pa55", false,
         500, "We were unable to check the current session status. The cookie monster probably stole your cookies :o",
         "", "", "Unable to get current session!\n    Created at: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        auth->fail = c.storeFails;
        auth->calls = 0;
        session->failCurrent = c.state == State::CheckFails;
        std::string cookie = c.state == State::SignedIn ? signedIn("alice") : "";
        auto r = post(c.target, c.body, cookie);
        auto w = http::Serve(*handler::Serve(in), r);

        EXPECT_EQ(w.Code(), c.status);
        EXPECT_EQ(w.Body(), c.responseBody);
        auto h = w.ResultHeader();
        EXPECT_EQ(h.Get("dashboard"), c.dashboard);
        auto written = h.Values("Set-Cookie");
        if (c.dashboard.empty()) {
            EXPECT_TRUE(written.empty());
        } else {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(isSessionCookie(written.front(), kStartAttrs)) << written.front();
            auto back = http::NewRequest("GET", "/", "", {{"Cookie", pairOf(written.front())}});
            auto current = store->GetCurrent(back);
            ASSERT_TRUE(current && current->has_value());
            EXPECT_EQ((*current)->Name, c.signedInAs);
        }
        if (c.log.empty()) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        }
        // The credentials are checked only for an anonymous browser.
        EXPECT_EQ(auth->calls.load(), c.state == State::Anonymous ? 1 : 0);
        // Neither the password nor the session cookie ever reaches the log.
        EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
        if (!cookie.empty()) {
            EXPECT_EQ(logged.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << logged;
        }
    }
}

// Failed sign-ins count per account (as asked for, in any case) and per client address: past the
// limit within the window, 429 with Retry-After before the password is checked, the same for an
// account that exists and one that does not, and even with the right password; other accounts
// and addresses still sign in; a correct sign-in forgets its account's failures; the window
// passing frees both.
TEST_F(UserSession, FailedSignInsAreThrottledPerAccountAndPerAddress) {
    auto now = SteadyClock::time_point() + std::chrono::hours(1);
    SigninLimits limits;
    limits.perAccount = 3;
    limits.perAddress = 5;
    limits.window = std::chrono::seconds(300);
    limits.hashSlots = 1;
    auto guard = std::make_shared<SigninGuard>(limits, [&] { return now; });
    auto throttled = std::make_shared<signin>(auth, session, guard);
    const std::string invalid = "The given user doesn't exist or the given password doesn't match the username.";
    const std::string tooMany5 = "Too many failed sign-ins. Please try again in 5 minutes.";
    const std::string_view right = kPassword;
    struct Step {
        const char* what;
        std::string identifier, password, from;
        int advanceSeconds;
        int status;
        std::string body, retryAfter;
        bool checked;  // the password was checked
    } steps[] = {
        {"wrong 1", "alice", "x", "10.0.0.1", 0, 401, invalid, "", true},
        {"wrong 2, other case", "ALICE", "x", "10.0.0.2", 10, 401, invalid, "", true},
        {"wrong 3", "Alice", "x", "10.0.0.3", 10, 401, invalid, "", true},
        {"the account is refused, right password too", "alice", std::string(right), "10.0.0.4", 0, 429, tooMany5, "280",
         false},
        {"from anywhere", "alice", "x", "10.0.0.9", 100, 429,
         "Too many failed sign-ins. Please try again in 3 minutes.", "180", false},
        {"another account signs in meanwhile", "a+b", std::string(right), "10.0.0.1", 0, 200, "", "", true},
        {"an unknown account is counted alike", "nobody", "x", "10.0.0.5", 0, 401, invalid, "", true},
        {"unknown 2", "nobody", "x", "10.0.0.5", 0, 401, invalid, "", true},
        {"unknown 3", "NOBODY", "x", "10.0.0.5", 0, 401, invalid, "", true},
        {"unknown, refused alike", "nobody", "x", "10.0.0.6", 0, 429, tooMany5, "300", false},
        {"the address: other accounts 4", "carol", "x", "10.0.0.5", 0, 401, invalid, "", true},
        {"the address: other accounts 5", "dave", "x", "10.0.0.5", 0, 401, invalid, "", true},
        {"the address is refused for every account", "a+b", std::string(right), "10.0.0.5", 0, 429, tooMany5, "300",
         false},
        {"another address signs the same account in", "a+b", std::string(right), "10.0.0.7", 0, 200, "", "", true},
        {"the first failures of alice fall out of the window", "alice", std::string(right), "10.0.0.8", 181, 200, "",
         "", true},
        {"a correct sign-in forgot alice's failures", "alice", "x", "10.0.0.8", 0, 401, invalid, "", true},
        {"the address is free after the window", "a+b", std::string(right), "10.0.0.5", 300, 200, "", "", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        now += std::chrono::seconds(s.advanceSeconds);
        auth->calls = 0;
        const std::string body = "inputIdentifier=" + s.identifier + "&inputPassword=" + s.password;
        auto r = http::Request::Make({.method = "POST",
                                      .target = "/signin",
                                      .headers = {{"Host", "example.com"},
                                                  {"Content-Type", "application/x-www-form-urlencoded"},
                                                  {"Content-Length", std::to_string(body.size())}},
                                      .body = body,
                                      .remoteAddr = s.from + ":40000"});
        ASSERT_TRUE(r) << r.error();
        auto w = http::Serve(*handler::Serve(throttled), *r);
        EXPECT_EQ(w.Code(), s.status);
        if (s.status != 200) EXPECT_EQ(w.Body(), s.body);
        EXPECT_EQ(w.Header().Get("Retry-After"), s.retryAfter);
        EXPECT_EQ(auth->calls.load(), s.checked ? 1 : 0);
        EXPECT_EQ(w.ResultHeader().Values("Set-Cookie").empty(), s.status != 200);
    }
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
}

// The failure tables stay within their bound of keys, dropping the key failed longest ago.
TEST(FailureTable, KeepsAtMostItsKeys) {
    const auto t0 = SteadyClock::time_point() + std::chrono::hours(1);
    FailureTable table(2, std::chrono::seconds(60), 3);
    for (const char* k : {"a", "b", "a", "c"}) table.Failed(k, t0);
    EXPECT_GT(table.Refused("a", t0), SteadyClock::duration::zero());
    table.Failed("d", t0);  // b is dropped: the one failed longest ago
    EXPECT_EQ(table.Keys(), 3u);
    table.Failed("b", t0);  // now a is the one failed longest ago
    EXPECT_EQ(table.Refused("a", t0), SteadyClock::duration::zero());
    EXPECT_EQ(table.Keys(), 3u);
    table.Failed("b", t0);
    EXPECT_GT(table.Refused("b", t0), SteadyClock::duration::zero());

    // At the size of the guard's tables: a flood of new keys (addresses, guessed names) keeps
    // the bound, and the latest of them still count.
    const SigninLimits defaults;
    FailureTable big(defaults.perAccount, defaults.window, defaults.maxKeys);
    for (std::size_t i = 0; i < defaults.maxKeys + defaults.maxKeys / 2; ++i) big.Failed(std::to_string(i), t0);
    EXPECT_EQ(big.Keys(), defaults.maxKeys);
    for (std::size_t k = 0; k < defaults.perAccount; ++k) big.Failed("last", t0);
    EXPECT_GT(big.Refused("last", t0), SteadyClock::duration::zero());
}

// While every hashing turn is taken, a sign-in waits for one up to its bound and is then
// answered busy, without checking its password.
TEST_F(UserSession, ASignInWithoutATurnToHashIsAnsweredBusy) {
    SigninLimits limits;
    limits.hashSlots = 1;
    limits.hashWait = std::chrono::milliseconds(20);
    auto guard = std::make_shared<SigninGuard>(limits);
    auto handler = std::make_shared<signin>(auth, session, guard);
    auto taken = guard->HashTurn();
    ASSERT_TRUE(taken);
    auth->calls = 0;
    auto r = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(handler), r);
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    EXPECT_EQ(w.Body(), "The server is busy. Please try again in a moment.");
    EXPECT_EQ(auth->calls.load(), 0);
    { budget::BudgetShare done = std::move(taken); }
    auto again = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    EXPECT_EQ(http::Serve(*handler::Serve(handler), again).Code(), 200);
}

// An identifier that is not valid UTF-8 names nobody, even where an account of those very bytes
// was stored before such names were refused: the session's text form would carry another
// name ("victim" and U+FFFD). It fails as a wrong password does, without asking the store.
TEST_F(UserSession, SignInWithInvalidUTF8IsAWrongPassword) {
    users->users.emplace("victim\uFFFD", user("victim\uFFFD", "victim@example.org"));
    users->users.emplace("victim\xFF", user("victim\xFF", "other@example.org"));
    for (std::string_view body : {"inputIdentifier=victim%FF&inputPassword=s3cret-Pa55",
                                  "inputIdentifier=bad%FFutf&inputPassword=s3cret-Pa55"}) {
        SCOPED_TRACE(body);
        auth->calls = 0;
        auto r = post("/signin", std::string(body), "");
        auto w = http::Serve(*handler::Serve(in), r);
        EXPECT_EQ(w.Code(), 401);
        EXPECT_EQ(w.Body(), "The given user doesn't exist or the given password doesn't match the username.");
        EXPECT_TRUE(w.ResultHeader().Values("Set-Cookie").empty());
        EXPECT_EQ(auth->calls.load(), 0);
    }
    auto r = post("/signin", "inputIdentifier=victim%EF%BF%BD&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    ASSERT_EQ(w.Code(), 200);
    auto back = http::NewRequest("GET", "/", "", {{"Cookie", pairOf(w.ResultHeader().Get("Set-Cookie"))}});
    auto current = store->GetCurrent(back);
    ASSERT_TRUE(current && current->has_value());
    EXPECT_EQ((*current)->Email, "victim@example.org");
}

TEST_F(UserSession, SignInFailureLogsCarryCauseAndRedactedDump) {
    auth->fail = true;
    auto r = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(logged.find("    Caused by: cannot begin transaction"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Request was:\nPOST /signin HTTP/1.1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("inputIdentifier=alice"), std::string::npos) << logged;
    EXPECT_NE(logged.find("inputPassword=[redacted]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("usersession.cpp:"), std::string::npos) << logged;
}

TEST_F(UserSession, StartFailureWritesNoCookie) {
    session->failStart = true;
    auto r = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(
        w.Body(),
        "We were unable to start your session. This is our fault. We don't know how this happened and are terribly sorry :|");
    EXPECT_FALSE(w.ResultHeader().Has("Set-Cookie"));
    EXPECT_FALSE(w.ResultHeader().Has("dashboard"));
    EXPECT_NE(
        logged.find("Unable to start session for user &{DisplayName:Display alice Name:alice Email:alice@example.org "
                    "RegistrationDate:0001-01-01 00:00:00 +0000 UTC IsAdmin:false}\n    Created at: "),
        std::string::npos)
        << logged;
    EXPECT_NE(logged.find("    Caused by: start failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
}

TEST_F(UserSession, SignOut) {
    const std::string notSignedIn =
        "It seems you tried to sign out without being signed in. So don't worry you are signed out already ;) <br>You "
        "might need to <a href=\"javascript:window.location.reload();\">refresh</a> the page in order to visually see "
        "that you're signed out.";
    const std::string checkFailed =
        "We were unable to check the current session status. The cookie monster probably stole your cookies :o";
    const std::string endFailed =
        "We were unable to end your session. This is our fault. We don't know how this happened and are terribly sorry :|";
    struct Case {
        std::string name;
        bool signedIn, failCurrent, failEnd;
        int status;
        std::string message;  // of the titled answer; "" for the empty success
        std::string log;
    } cases[] = {
        {"signed in", true, false, false, 200, "", ""},
        {"anonymous", false, false, false, 400, notSignedIn,
         "Tried to sign out while no user is signed in!\n    Created at: "},
        {"session check fails", true, true, false, 500, checkFailed,
         "Unable to get currently signed in user!\n    Created at: "},
        {"ending fails", true, false, true, 500, endFailed,
         "Session can't be ended for user \"alice\".\n    Created at: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        session->failCurrent = c.failCurrent;
        session->failEnd = c.failEnd;
        std::string cookie = c.signedIn ? signedIn("alice") : "";
        auto r = post("/signout", "", cookie);
        auto w = http::Serve(*handler::Serve(out), r);
        EXPECT_EQ(w.Code(), c.status);
        auto written = w.ResultHeader().Values("Set-Cookie");
        if (c.message.empty()) {
            EXPECT_EQ(w.Body(), "");
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(isSessionCookie(written.front(), kEndAttrs)) << written.front();
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_TRUE(written.empty());
            // The modal error template with the title and the message.
            EXPECT_NE(w.Body().find("<h4 class=\"modal-title\">Sign out failed.</h4>"), std::string::npos) << w.Body();
            EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
            EXPECT_NE(w.Body().find("data-status=\"" + std::to_string(c.status) + "\""), std::string::npos) << w.Body();
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
            EXPECT_NE(logged.find("Request was:\nPOST /signout HTTP/1.1"), std::string::npos) << logged;
        }
        if (!cookie.empty()) {
            EXPECT_EQ(logged.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << logged;
        }
        // After a sign-out the cookie no longer signs in; otherwise the session stays.
        session->failCurrent = false;
        if (!cookie.empty()) {
            auto again = http::NewRequest("GET", "/", "", {{"Cookie", cookie}});
            auto current = store->GetCurrent(again);
            ASSERT_TRUE(current);
            EXPECT_EQ(current->has_value(), c.status != 200);
        }
    }
}

// Sign-in, a request carrying the cookie, sign-out and the cookie once more, over a socket.
TEST_F(UserSession, OverLoopback) {
    auto signIn = handler::Serve(in);
    auto signOut = handler::Serve(out);
    auto whoami = http::MakeHandler([&, this](http::ResponseWriter& w, http::Request& r) {
        if (r.Path() == "/signin") return signIn->ServeHTTP(w, r);
        if (r.Path() == "/signout") return signOut->ServeHTTP(w, r);
        auto current = store->GetCurrent(r);
        if (!current) return http::Error(w, current.error().Text(), 400);
        (void)w.Write(current->has_value() ? (*current)->Name : "anonymous");
    });
    http::TestServer server(whoami);
    auto send = [&](std::string_view method, std::string_view path, std::string_view cookie, std::string_view body) {
        std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
        if (!cookie.empty()) raw += fmt::format("Cookie: {}\r\n", cookie);
        if (!body.empty()) raw += "Content-Type: application/x-www-form-urlencoded\r\n";
        raw += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
        auto got = http::Send(server.Port(), raw);
        EXPECT_TRUE(got) << (got ? "" : got.error());
        return got ? *got : http::ClientResponse{};
    };

    auto signedIn = send("POST", "/signin", "", "inputIdentifier=a+b&inputPassword=s3cret-Pa55");
    ASSERT_EQ(signedIn.status, 200);
    EXPECT_EQ(signedIn.header.Get("Dashboard"), "a%20b");
    EXPECT_EQ(signedIn.body, "");
    auto set = signedIn.header.Get("Set-Cookie");
    ASSERT_TRUE(isSessionCookie(set, kStartAttrs)) << set;
    auto cookie = pairOf(set);

    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "a b");
    EXPECT_EQ(send("POST", "/signin", cookie, "inputIdentifier=alice&inputPassword=s3cret-Pa55").status, 400);
    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "a b");

    auto signedOut = send("POST", "/signout", cookie, "");
    EXPECT_EQ(signedOut.status, 200);
    EXPECT_EQ(signedOut.body, "");
    EXPECT_TRUE(isSessionCookie(signedOut.header.Get("Set-Cookie"), kEndAttrs)) << signedOut.header.Get("Set-Cookie");

    // The old cookie is no session any more, even if the browser kept it.
    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "anonymous");
    auto twice = send("POST", "/signout", cookie, "");
    EXPECT_EQ(twice.status, 400);
    EXPECT_NE(twice.body.find("Sign out failed."), std::string::npos);
    // A forged cookie is an error, and the server serves on.
    EXPECT_EQ(send("GET", "/whoami", std::string(kCookieName) + "=1|x|y", "").status, 400);
    EXPECT_EQ(send("GET", "/whoami", "", "").body, "anonymous");
}

}  // namespace
}  // namespace qrv::web::handler::usersession
