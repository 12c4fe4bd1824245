/*
 * Tests sign-in, sign-out and their throttling against in-memory users, a fake credential check
 * and the real session store behind a wrapper that can be told to fail. The fixture wires these
 * together with a fixed session clock and collects the log, so that a test can compare status,
 * body, headers, cookies and log text for one request. Throttling is tested through the handler
 * with a clock moved by hand, and on FailureTable directly. The last test runs a whole session
 * over a socket.
 */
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
// The leading digits agree with kBoot, which the fixture hands to NewStore: year 2018, day 034 of
// the year, 04:05:06. Moving kBoot therefore calls for another name here.
constexpr std::string_view kCookieName = "User-Session2018034040506-ecc48047668f";
// Both ends of the lifetime follow from the fixed clock: 1209600 s are 14 days of 86400 s, and
// kBoot plus 14 days is 17 Feb 2018 04:05:06.
constexpr std::string_view kStartAttrs =
    "; Expires=Sat, 17 Feb 2018 04:05:06 GMT; Max-Age=1209600; HttpOnly; SameSite=Lax";
// A Max-Age of 0 and an Expires in the past make the browser drop the cookie.
constexpr std::string_view kEndAttrs = "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
// The one password that fakeAuth accepts, whoever signs in. Tests also search the log for it, so
// it must not be a text that the log would contain for another reason.
constexpr std::string_view kPassword = "s3cret-Pa55";

// RegistrationDate and IsAdmin keep their defaults, and StartFailureWritesNoCookie expects them so
// in the log line.
User user(std::string name, std::string mail) {
    User u;
    u.Name = std::move(name);
    u.DisplayName = "Display " + u.Name;
    u.Email = std::move(mail);
    return u;
}

// The users that the credential check and the session store share, so that whoever signs in can be
// found again from the cookie. The mutex is there because the loopback test has requests served
// while the test itself runs.
class fakeUsers : public sessions::userDAO {
public:
    // An unknown id gives an empty optional and not an error, which keeps "no such user" apart
    // from a failing store.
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
    // Shares the users instead of copying them, so an account that a test adds later can sign in
    // at once.
    explicit fakeAuth(std::shared_ptr<fakeUsers> users) : users_(std::move(users)) {}
    std::expected<std::optional<std::string>, domain::errs::Error> Resolve(std::string_view identifier) override {
        if (failResolve) return std::unexpected(domain::errs::Error("cannot begin transaction"));
        std::lock_guard lock(users_->mu);
        const User* found = find(identifier);
        if (found == nullptr) return std::nullopt;
        // The account's name is returned whichever way it was typed, so failures by name and by
        // e-mail address add up in one count.
        return found->Name;
    }
    // Every check, of a known account or not, is counted: the store compares an unknown one's
    // password with a hash too.
    std::expected<std::optional<User>, domain::errs::Error> Validate(std::string_view identifier,
                                                                     std::string_view password) override {
        // Counted before anything can return, so that calls tells whether the handler got as far
        // as checking the password, even when the check then fails.
        ++calls;
        if (fail) return std::unexpected(domain::errs::Error("cannot begin transaction"));
        std::lock_guard lock(users_->mu);
        const User* found = find(identifier);
        // Both cases give the same empty result, so the handler cannot tell an unknown user from a
        // wrong password.
        if (found == nullptr || password != kPassword) return std::nullopt;
        return *found;
    }
    // Each flag breaks one step: failResolve the look-up before the guard is asked, fail the
    // password check after a turn was taken.
    bool fail = false, failResolve = false;
    std::atomic<int> calls{0};

private:
    // The caller must hold users_->mu, also while it uses the result, which points into the map.
    const User* find(std::string_view identifier) const {
        // Names are searched through completely before e-mail addresses, so an account named like
        // another's address is the one found. The record's Name is compared, not the map's key.
        for (const auto& [name, u] : users_->users) {
            if (u.Name == identifier) return &u;
        }
        for (const auto& [name, u] : users_->users) {
            if (u.Email == identifier) return &u;
        }
        return nullptr;
    }
    std::shared_ptr<fakeUsers> users_;
};

// The real session store, with failures to order.
class failingSession : public sessions::Handler {
public:
    explicit failingSession(std::shared_ptr<sessions::Handler> real) : real_(std::move(real)) {}
    domain::errs::Status EndFor(http::ResponseWriter& w, const http::Request& r, const User* u) override {
        // Fails before the real store is reached, so nothing is written to the answer and the
        // session stays as it was.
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
    // Tests flip these between requests. As the wrapper alone looks at them, a test that uses the
    // fixture's store directly still reaches the working one.
    bool failCurrent = false, failStart = false, failEnd = false;

private:
    std::shared_ptr<sessions::Handler> real_;
};

// Keeps "name=value" and drops the attributes, as a browser does when it sends a cookie back.
// Without a semicolon, find gives npos and the whole text is returned.
std::string pairOf(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// Whether text is the session cookie's name, "=", a value of the cookie alphabet, then attrs.
bool isSessionCookie(const std::string& text, std::string_view attrs) {
    std::string head = std::string(kCookieName) + "=";
    // The strict size comparison asks for at least one character of value and keeps the head and
    // the attributes from overlapping in a short text.
    if (!text.starts_with(head) || !text.ends_with(attrs) || text.size() <= head.size() + attrs.size()) return false;
    for (char c : text.substr(head.size(), text.size() - head.size() - attrs.size())) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may hold.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '|') return false;
    }
    return true;
}

// The handlers get the failing wrapper, while helpers and checks use the real store beneath it.
// Googletest builds a new fixture for each test, so users, sessions and the default guard's counts
// do not carry over from one test to the next.
class UserSession : public ::testing::Test {
protected:
    // Sign-out errors are rendered with the modal error template, whose markup SignOut looks for,
    // so the real templates are needed for the whole suite.
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
    static void TearDownTestSuite() { templates::SetBasePathSource(nullptr); }

    UserSession() {
        users->users.emplace("a b", user("a b", "ab@example.org"));
        users->users.emplace("alice", user("alice", "alice@example.org"));
        // The fixed clock makes the written Expires comparable with kStartAttrs.
        auto cookies = std::make_shared<sessions::CookieStore>(std::string(64, 'k'), [] { return kBoot; });
        store = sessions::NewStore(cookies, users, kBoot);
        session = std::make_shared<failingSession>(store);
        in = NewSigninHandler(auth, session);
        out = NewSignoutHandler(session);
    }
    void SetUp() override {
        // The object is passed as the context pointer and the lambda captures nothing. What is
        // logged during a test is appended to logged.
        log::SetSink([](std::string_view line, void* ctx) { static_cast<UserSession*>(ctx)->logged += line; }, this);
    }
    // The sink holds a pointer to this fixture, so it has to be taken out before the fixture is
    // destroyed.
    void TearDown() override { log::SetSink(nullptr, nullptr); }

    // A valid session cookie of the user, as the browser sends it back.
    std::string signedIn(const std::string& name) {
        // Goes past the handler and the failing wrapper, so it works whatever failures are
        // switched on, and the guard does not hear of it.
        http::ResponseRecorder w;
        auto r = http::NewRequest("POST", "/signin");
        EXPECT_TRUE(store->StartFor(w, r, users->users.at(name)));
        return pairOf(w.ResultHeader().Get("Set-Cookie"));
    }

    // The body must already be form-encoded, as in "a+b" for "a b". An empty cookie sends no
    // Cookie header at all, which is what an anonymous browser does.
    static http::Request post(std::string_view path, std::string body, const std::string& cookie) {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return http::NewRequest("POST", path, std::move(body), headers);
    }

    // Must stay above auth: members are initialized in the order of their declaration, and auth is
    // built from users.
    std::shared_ptr<fakeUsers> users = std::make_shared<fakeUsers>();
    std::shared_ptr<fakeAuth> auth = std::make_shared<fakeAuth>(users);
    std::shared_ptr<sessions::Store> store;
    std::shared_ptr<failingSession> session;
    std::shared_ptr<signin> in;
    std::shared_ptr<signout> out;
    std::string logged;
};

// What GetCurrent will tell the handler: no user, a user or an error.
enum class State { Anonymous, SignedIn, CheckFails };

TEST_F(UserSession, SignIn) {
    // Spelled out again instead of taken from the handler's code, so that a change of the answer
    // shows up here.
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
    // The cases share one guard with the default limits. Four of them count as failures from one
    // address, and no identifier fails more than twice, well below the bounds of 20 and 5, so none
    // of them is answered 429.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        auth->fail = c.storeFails;
        auth->calls = 0;
        session->failCurrent = c.state == State::CheckFails;
        // The signed-in cases carry alice's cookie while the form names "a b": being signed in at
        // all is what refuses them, whoever asks.
        std::string cookie = c.state == State::SignedIn ? signedIn("alice") : "";
        auto r = post(c.target, c.body, cookie);
        auto w = http::Serve(*handler::Serve(in), r);

        EXPECT_EQ(w.Code(), c.status);
        EXPECT_EQ(w.Body(), c.responseBody);
        auto h = w.ResultHeader();
        // The name travels percent-encoded in the header, so "a b" is expected as "a%20b".
        EXPECT_EQ(h.Get("dashboard"), c.dashboard);
        auto written = h.Values("Set-Cookie");
        if (c.dashboard.empty()) {
            EXPECT_TRUE(written.empty());
        } else {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(isSessionCookie(written.front(), kStartAttrs)) << written.front();
            // Sends the written cookie back as a browser would. The look of the cookie alone would
            // not show that it signs in the right user.
            auto back = http::NewRequest("GET", "/", "", {{"Cookie", pairOf(written.front())}});
            auto current = store->GetCurrent(back);
            ASSERT_TRUE(current && current->has_value());
            EXPECT_EQ((*current)->Name, c.signedInAs);
        }
        if (c.log.empty()) {
            // Successes and wrong credentials leave no log line; only the cases that expect a
            // piece of text may log.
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

// Failed sign-ins count against the account the identifier names (by name or by e-mail address,
// exactly as the check finds it) from one address, against the address whatever it named, and
// against the account from all addresses with a higher bound and growing waits. Past a bound,
// 429 with Retry-After before the password is checked, the right password too; an identifier
// that names no account counts against its address only (alone and together with the
// identifier); IPv6 addresses count by their /64.
TEST_F(UserSession, FailedSignInsAreThrottledPerAccountAndAddress) {
    auto now = SteadyClock::time_point() + std::chrono::hours(1);
    SigninLimits limits;
    // Small bounds, so that a few steps reach each of them: 3 for an account from one address, 6
    // for an address, 8 for an account from everywhere.
    limits.perAccountAddress = 3;
    limits.perAddress = 6;
    limits.window = std::chrono::seconds(300);
    limits.perAccount = 8;
    limits.accountWindow = std::chrono::seconds(3600);
    limits.accountWait = std::chrono::seconds(60);
    // With a single slot, a step that did not give its turn back would make the next checked step
    // fail with 503.
    limits.hashSlots = 1;
    // The guard reads the test's own variable through the reference, so moving now is what lets
    // time pass.
    auto guard = std::make_shared<SigninGuard>(limits, [&] { return now; });
    auto throttled = std::make_shared<signin>(auth, session, guard);
    const std::string invalid = "The given user doesn't exist or the given password doesn't match the username.";
    auto tooMany = [](int minutes) {
        return fmt::format("Too many failed sign-ins. Please try again in {} minute{}.", minutes,
                           minutes == 1 ? "" : "s");
    };
    const std::string right(kPassword);
    struct Step {
        const char* what;
        std::string identifier, password, from;
        int advanceSeconds;
        int status;
        std::string retryAfter;  // with 429
        bool checked;            // the password was checked
    } steps[] = {
        {"by name", "alice", "x", "10.0.0.1", 0, 401, "", true},
        {"by e-mail: the same account", "alice%40example.org", "x", "10.0.0.1", 10, 401, "", true},
        {"by name, the account's third from the address", "alice", "x", "10.0.0.1", 10, 401, "", true},
        {"the account from that address is refused, right password too", "alice", right, "10.0.0.1", 0, 429, "280",
         false},
        {"by e-mail alike", "alice%40example.org", right, "10.0.0.1", 0, 429, "280", false},
        {"another case names no account: the address alone counts", "ALICE", right, "10.0.0.1", 0, 401, "", true},
        {"unknown 2", "nobody", "x", "10.0.0.1", 0, 401, "", true},
        {"unknown 3: the address's sixth", "Alice", "x", "10.0.0.1", 0, 401, "", true},
        {"the address is refused for every account", "a+b", right, "10.0.0.1", 0, 429, "280", false},
        {"the owner signs in from another address", "alice", right, "10.0.0.2", 0, 200, "", true},
        {"a success forgot the account's failures, not the address's", "alice", right, "10.0.0.1", 0, 429, "280",
         false},

        // Many addresses against one account: 3 + 3 + 2 failures reach its bound of 8.
        {"many 1", "a+b", "x", "10.0.1.1", 0, 401, "", true},
        {"many 2", "a+b", "x", "10.0.1.1", 0, 401, "", true},
        {"many 3", "a+b", "x", "10.0.1.1", 0, 401, "", true},
        {"many 4", "a+b", "x", "10.0.1.2", 0, 401, "", true},
        {"many 5", "ab%40example.org", "x", "10.0.1.2", 0, 401, "", true},
        {"many 6", "a+b", "x", "10.0.1.2", 0, 401, "", true},
        {"many 7", "a+b", "x", "10.0.1.3", 0, 401, "", true},
        {"many 8: the account waits a minute", "a+b", "x", "10.0.1.3", 0, 401, "", true},
        {"from any address", "a+b", right, "10.0.2.1", 30, 429, "30", false},
        {"after the wait one more try", "a+b", "x", "10.0.2.1", 30, 401, "", true},
        {"the wait has doubled", "a+b", right, "10.0.2.2", 0, 429, "120", false},
        {"refusals do not lengthen it", "a+b", right, "10.0.2.2", 60, 429, "60", false},
        {"after it the owner signs in", "a+b", right, "10.0.2.2", 60, 200, "", true},

        // IPv6: one /64 is one client.
        {"v6 1", "alice", "x", "[2001:db8:1:2::1]", 0, 401, "", true},
        {"v6 2", "alice", "x", "[2001:db8:1:2::2]", 0, 401, "", true},
        {"v6 3", "alice", "x", "[2001:db8:1:2:ffff:ffff:ffff:fffe]", 0, 401, "", true},
        {"the whole /64 is refused", "alice", right, "[2001:db8:1:2:abcd::9]", 0, 429, "300", false},
        {"the next /64 is not", "alice", right, "[2001:db8:1:3::1]", 0, 200, "", true},

        // An identifier of no account: refused from its address as an account would be, so that
        // the answers tell nothing; no account is touched.
        {"unknown 1", "nobody", "x", "10.0.3.1", 0, 401, "", true},
        {"unknown 2", "nobody", "x", "10.0.3.1", 0, 401, "", true},
        {"unknown 3", "nobody", "x", "10.0.3.1", 0, 401, "", true},
        {"the unknown identifier is refused from there", "nobody", right, "10.0.3.1", 0, 429, "300", false},
        {"but no account", "a+b", right, "10.0.3.1", 0, 200, "", true},

        {"the window frees the address", "a+b", right, "10.0.0.1", 300, 200, "", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Time moves before the request is sent, so a step's advance is the gap since the step
        // before it.
        now += std::chrono::seconds(s.advanceSeconds);
        auth->calls = 0;
        const std::string body = "inputIdentifier=" + s.identifier + "&inputPassword=" + s.password;
        // Built by hand because the guard counts by the client's address, which each step sets
        // through remoteAddr. IPv6 addresses are written in brackets so that the port can follow.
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
        if (s.status == 401) EXPECT_EQ(w.Body(), invalid);
        // The minutes are worked out from the seconds as the handler does it: 280 gives (280 + 59)
        // / 60 = 5.
        if (s.status == 429) EXPECT_EQ(w.Body(), tooMany((std::stoi(s.retryAfter) + 59) / 60));
        // Retry-After is expected to be empty for the other statuses, so this also checks that a
        // 200 or a 401 does not carry the header.
        EXPECT_EQ(w.Header().Get("Retry-After"), s.retryAfter);
        // A refused step must leave the count at 0: the right password is not even looked at.
        EXPECT_EQ(auth->calls.load(), s.checked ? 1 : 0);
        EXPECT_EQ(w.ResultHeader().Values("Set-Cookie").empty(), s.status != 200);
    }
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
}

// A look-up of the account that fails is the store's failure (500), and nothing is counted.
TEST_F(UserSession, AFailingAccountLookUpIsAServerError) {
    // Breaks Resolve alone. Validate would still work, so the count of 0 below shows that the
    // handler stopped at the look-up.
    auth->failResolve = true;
    auto r = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(auth->calls.load(), 0);
    EXPECT_NE(logged.find("Authentication error occurred for user <nil>"), std::string::npos) << logged;
}

// Refusals of a table's key: a sliding window without a first wait, growing waits with one.
TEST(FailureTable, RefusesPastItsLimit) {
    // An hour past the clock's epoch, because the epoch is what an entry's until holds while it is
    // unset.
    const auto t0 = SteadyClock::time_point() + std::chrono::hours(1);
    using std::chrono::seconds;
    // With failures at 0 and 10 s and a limit of 2, the key is refused at 10 s until the first
    // leaves the window at 60 s, which is 50 s. At exactly 60 s the first no longer counts and the
    // key is free.
    FailureTable sliding({.limit = 2, .window = seconds(60), .firstWait = seconds(0)}, 10);
    sliding.Failed("a", t0);
    EXPECT_EQ(sliding.Refused("a", t0), SteadyClock::duration::zero());
    sliding.Failed("a", t0 + seconds(10));
    EXPECT_EQ(sliding.Refused("a", t0 + seconds(10)), seconds(50));
    EXPECT_EQ(sliding.Refused("a", t0 + seconds(60)), SteadyClock::duration::zero());
    EXPECT_EQ(sliding.Refused("b", t0), SteadyClock::duration::zero());

    // At the limit each failure doubles the wait, up to the window; below it again, none.
    FailureTable growing({.limit = 3, .window = seconds(3600), .firstWait = seconds(60)}, 10);
    auto t = t0;
    // Two failures stay one below the limit of 3, so there is no wait yet.
    for (int i = 0; i < 2; ++i) growing.Failed("a", t);
    EXPECT_EQ(growing.Refused("a", t), SteadyClock::duration::zero());
    // The first round is the third failure and brings the first wait. The waits then double up to
    // 1920; the next would be 3840 and is cut to the window of 3600, where it stays.
    for (long long want : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        SCOPED_TRACE(want);
        growing.Failed("a", t);
        EXPECT_EQ(growing.Refused("a", t), seconds(want));
        // Moves exactly to the end of the wait, where the key must be free again. The next failure
        // comes at once, so the row is not broken.
        t += seconds(want);
        EXPECT_EQ(growing.Refused("a", t), SteadyClock::duration::zero());
    }
    // The last wait ended at t, so this adds a whole quiet window after it. The row is then
    // forgotten, and one new failure is below the limit again.
    t += seconds(3600);
    growing.Failed("a", t);
    EXPECT_EQ(growing.Refused("a", t), SteadyClock::duration::zero());
}

// A full table never forgets a refused key: a flood of new keys takes the places of keys that
// are not refused, and once only refused keys are left it counts the new ones coarsely, so that
// they are still refused past the limit. Its memory stays bounded.
TEST(FailureTable, AFullTableKeepsItsRefusedKeys) {
    const auto t0 = SteadyClock::time_point() + std::chrono::hours(1);
    // Needed for maxKeys alone, so that the last case follows the guard's real table size.
    const SigninLimits defaults;
    struct Case {
        const char* name;
        std::size_t maxKeys;
        std::size_t locked;  // keys refused before the flood
    } cases[] = {
        {"one locked key among free ones", 8, 1},
        {"only locked keys", 8, 8},
        {"at the size of the guard's tables", defaults.maxKeys, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No first wait, so a locked key stays refused until its failures leave the window of 300
        // s.
        FailureTable table({.limit = 5, .window = std::chrono::seconds(300), .firstWait = {}}, c.maxKeys);
        for (std::size_t k = 0; k < c.locked; ++k) {
            for (int i = 0; i < 5; ++i) table.Failed("locked" + std::to_string(k), t0);
        }
        // More new keys than the table can hold, even when it is empty at first: 8 + 4 + 20 = 32
        // for a table of 8.
        const std::size_t flood = c.maxKeys + c.maxKeys / 2 + 20;
        // Each new key fails once, below the limit of 5, so it is not refused and may give up its
        // place to a later one.
        for (std::size_t i = 0; i < flood; ++i) table.Failed("new" + std::to_string(i), t0 + std::chrono::seconds(1));
        EXPECT_LE(table.Keys(), c.maxKeys);
        // Bounds the memory for new keys that no longer find a place: however long the flood is,
        // they share at most this many buckets.
        EXPECT_LE(table.CoarseBuckets(), 4096u);
        for (std::size_t k = 0; k < c.locked; ++k) {
            // The five failures were at t0, so 2 s later 298 of the 300 s are left. A key that had
            // lost its place, or been counted anew, would show another wait.
            EXPECT_EQ(table.Refused("locked" + std::to_string(k), t0 + std::chrono::seconds(2)),
                      std::chrono::seconds(298));
        }
        for (int i = 0; i < 5; ++i) table.Failed("latest", t0 + std::chrono::seconds(2));
        // The exact wait is left open because the key may share a coarse bucket, where earlier
        // failures of other keys count too.
        EXPECT_GT(table.Refused("latest", t0 + std::chrono::seconds(2)), SteadyClock::duration::zero());
    }
}

// While every hashing turn is taken, a sign-in waits for one up to its bound and is then
// answered busy, without checking its password.
TEST_F(UserSession, ASignInWithoutATurnToHashIsAnsweredBusy) {
    SigninLimits limits;
    limits.hashSlots = 1;
    // Short, because the test really waits this long for the turn that does not come.
    limits.hashWait = std::chrono::milliseconds(20);
    auto guard = std::make_shared<SigninGuard>(limits);
    // The variable has the namespace's name. handler::Serve below still works, since the look-up
    // of a name before :: passes over variables.
    auto handler = std::make_shared<signin>(auth, session, guard);
    // The test holds the only turn, so the sign-in below finds none until it is given back.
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
    // The same handler and the same form now succeed, which shows that giving back the turn is
    // enough and that the busy answer left nothing behind.
    auto again = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    EXPECT_EQ(http::Serve(*handler::Serve(handler), again).Code(), 200);
}

// An identifier that is not valid UTF-8 names nobody, even where an account of those very bytes
// was stored before such names were refused: the session's text form would carry another
// name ("victim" and U+FFFD). It fails as a wrong password does, without asking the store.
TEST_F(UserSession, SignInWithInvalidUTF8IsAWrongPassword) {
    // Two accounts whose names differ in their bytes: one ends in a real U+FFFD, the other in the
    // invalid byte FF. Their e-mail addresses tell them apart at the end.
    users->users.emplace("victim\uFFFD", user("victim\uFFFD", "victim@example.org"));
    users->users.emplace("victim\xFF", user("victim\xFF", "other@example.org"));
    // The first body matches the stored bytes of an account and carries its right password; the
    // second names nobody. Both must get the same answer.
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
    // EF BF BD is the valid UTF-8 form of U+FFFD, so this identifier passes the check and signs in
    // the account that really has that name.
    auto r = post("/signin", "inputIdentifier=victim%EF%BF%BD&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    ASSERT_EQ(w.Code(), 200);
    auto back = http::NewRequest("GET", "/", "", {{"Cookie", pairOf(w.ResultHeader().Get("Set-Cookie"))}});
    auto current = store->GetCurrent(back);
    ASSERT_TRUE(current && current->has_value());
    // Compares the address and not the name, because the two names could look alike in a failure
    // message.
    EXPECT_EQ((*current)->Email, "victim@example.org");
}

TEST_F(UserSession, SignInFailureLogsCarryCauseAndRedactedDump) {
    // Fails in Validate, after the look-up succeeded, so the error passes through the later of the
    // two places that report a failed check.
    auth->fail = true;
    auto r = post("/signin", "inputIdentifier=alice&inputPassword=s3cret-Pa55", "");
    auto w = http::Serve(*handler::Serve(in), r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(logged.find("    Caused by: cannot begin transaction"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Request was:\nPOST /signin HTTP/1.1"), std::string::npos) << logged;
    // The identifier stays readable in the dump while the value of the password field is replaced,
    // so the log still tells which sign-in failed.
    EXPECT_NE(logged.find("inputIdentifier=alice"), std::string::npos) << logged;
    EXPECT_NE(logged.find("inputPassword=[redacted]"), std::string::npos) << logged;
    // The stack trace names the source file that built the error.
    EXPECT_NE(logged.find("usersession.cpp:"), std::string::npos) << logged;
}

// The password is right here, so the sign-in fails at its last step. The handler returns before it
// sets the dashboard header, and a browser must not be left with half a sign-in.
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
    // The date is the default of User's RegistrationDate. It prints without a fraction because its
    // nanoseconds are zero, and the user is shown because it is known by this time.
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
    // A case sets up the cookie and which store call fails. An empty message stands for success,
    // which has neither body nor log.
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
        // Made with the real store, so the cookie is valid even in the case where the handler's
        // own check is switched to fail.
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
            // A failed sign-out must not delete the browser's cookie, since the session may still
            // be there.
            EXPECT_TRUE(written.empty());
            // The modal error template with the title and the message.
            EXPECT_NE(w.Body().find("<h4 class=\"modal-title\">Sign out failed.</h4>"), std::string::npos) << w.Body();
            EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
            EXPECT_NE(w.Body().find("data-status=\"" + std::to_string(c.status) + "\""), std::string::npos) << w.Body();
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
            // Every refused sign-out logs the request, the 400 for an anonymous browser included.
            EXPECT_NE(logged.find("Request was:\nPOST /signout HTTP/1.1"), std::string::npos) << logged;
        }
        if (!cookie.empty()) {
            // Looks for the cookie's value alone, so it would be found in the log even without its
            // name.
            EXPECT_EQ(logged.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << logged;
        }
        // After a sign-out the cookie no longer signs in; otherwise the session stays.
        session->failCurrent = false;
        if (!cookie.empty()) {
            auto again = http::NewRequest("GET", "/", "", {{"Cookie", cookie}});
            auto current = store->GetCurrent(again);
            ASSERT_TRUE(current);
            // A browser could keep the deleted cookie, so the session itself must have ended:
            // after a 200 the old cookie finds no user, while after the other answers it still
            // does.
            EXPECT_EQ(current->has_value(), c.status != 200);
        }
    }
}

// Sign-in, a request carrying the cookie, sign-out and the cookie once more, over a socket.
TEST_F(UserSession, OverLoopback) {
    auto signIn = handler::Serve(in);
    auto signOut = handler::Serve(out);
    // One handler for the server: it passes the two paths on and answers everything else with the
    // current user's name, which lets the test see the session from outside. It refers to signIn
    // and signOut, which are declared before the server and so outlive it.
    auto whoami = http::MakeHandler([&, this](http::ResponseWriter& w, http::Request& r) {
        if (r.Path() == "/signin") return signIn->ServeHTTP(w, r);
        if (r.Path() == "/signout") return signOut->ServeHTTP(w, r);
        auto current = store->GetCurrent(r);
        if (!current) return http::Error(w, current.error().Text(), 400);
        (void)w.Write(current->has_value() ? (*current)->Name : "anonymous");
    });
    http::TestServer server(whoami);
    auto send = [&](std::string_view method, std::string_view path, std::string_view cookie, std::string_view body) {
        // Connection: close asks the server to end the connection after its answer, so nothing but
        // the cookie ties one request to the next.
        std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
        if (!cookie.empty()) raw += fmt::format("Cookie: {}\r\n", cookie);
        if (!body.empty()) raw += "Content-Type: application/x-www-form-urlencoded\r\n";
        raw += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
        auto got = http::Send(server.Port(), raw);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // one. A failed exchange gives an empty response, on which the caller's checks then fail.
        EXPECT_TRUE(got) << (got ? "" : got.error());
        return got ? *got : http::ClientResponse{};
    };

    auto signedIn = send("POST", "/signin", "", "inputIdentifier=a+b&inputPassword=s3cret-Pa55");
    ASSERT_EQ(signedIn.status, 200);
    // Asked for with a capital letter, while the handler sets it in lower case: header names do
    // not depend on case.
    EXPECT_EQ(signedIn.header.Get("Dashboard"), "a%20b");
    EXPECT_EQ(signedIn.body, "");
    auto set = signedIn.header.Get("Set-Cookie");
    ASSERT_TRUE(isSessionCookie(set, kStartAttrs)) << set;
    auto cookie = pairOf(set);

    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "a b");
    EXPECT_EQ(send("POST", "/signin", cookie, "inputIdentifier=alice&inputPassword=s3cret-Pa55").status, 400);
    // The refused second sign-in, with alice's right password, must leave the first session as it
    // was.
    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "a b");

    auto signedOut = send("POST", "/signout", cookie, "");
    EXPECT_EQ(signedOut.status, 200);
    EXPECT_EQ(signedOut.body, "");
    EXPECT_TRUE(isSessionCookie(signedOut.header.Get("Set-Cookie"), kEndAttrs)) << signedOut.header.Get("Set-Cookie");

    // The old cookie is no session any more, even if the browser kept it.
    EXPECT_EQ(send("GET", "/whoami", cookie, "").body, "anonymous");
    auto twice = send("POST", "/signout", cookie, "");
    // The ended session reads as having no user and not as a broken cookie, so the answer is the
    // 400 for an anonymous browser.
    EXPECT_EQ(twice.status, 400);
    EXPECT_NE(twice.body.find("Sign out failed."), std::string::npos);
    // A forged cookie is an error, and the server serves on.
    EXPECT_EQ(send("GET", "/whoami", std::string(kCookieName) + "=1|x|y", "").status, 400);
    EXPECT_EQ(send("GET", "/whoami", "", "").body, "anonymous");
}

}  // namespace
}  // namespace qrv::web::handler::usersession
