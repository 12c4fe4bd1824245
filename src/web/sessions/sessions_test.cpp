/*
 * Runs the session store against an in-memory user store, recorded answers and, in most tests, a
 * clock the test sets by hand. The usual path is a sign-in that writes a Set-Cookie text, which is
 * cut down to its name=value pair, sent back in a new request and read with GetCurrent. Outcomes
 * fall into three kinds that the tests keep apart: a user, a success without a user (anonymous),
 * and an error. The expected cookie names and the hand-made signatures depend on the fixture's key
 * and start time, so these must change together.
 */
#include "web/sessions/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "web/encoding/encoding.h"
#include "web/sessions/internal.h"

namespace qrv::web::sessions {
namespace {

using domain::user::User;
using std::chrono::system_clock;

// 2018-02-03 04:05:06 UTC.
const system_clock::time_point kBoot = system_clock::time_point(std::chrono::seconds(1517630706));
// The names of a start at kBoot whose signing key is 64 times "k".
constexpr std::string_view kUserCookie = "User-Session2018034040506-ecc48047668f";
// After the prefix come the year 2018, the day of the year in three digits (31 + 3 = 034) and the
// time 040506, then the key's tag.
constexpr std::string_view kProtocolCookie = "Protocol-Session2018034040506-ecc48047668f";

// The look-up counter is atomic because the concurrent test calls Get from several threads. The
// map has no lock: it may be changed only while no other thread is reading.
class fakeUsers : public userDAO {
public:
    std::expected<std::optional<User>, Error> Get(const domain::id::ActorID& id) override {
        // Counted before the failure switch is looked at, so a failing look-up counts too.
        ++calls;
        if (fail) return std::unexpected(Error("database is locked"));
        auto it = users.find(id.Actor());
        // A missing user is a success holding nullopt, not an error; the session store itself has
        // to turn that into its "couldn't resolve user" error.
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, User> users;
    bool fail = false;
    std::atomic<int> calls{0};
};

// The e-mail address is derived from the name so that a test can tell that the whole record came
// from the user store and not just the name from the cookie.
User user(std::string name) {
    User u;
    u.Name = std::move(name);
    u.DisplayName = "Display " + u.Name;
    u.Email = u.Name + "@example.org";
    return u;
}

// The Set-Cookie values an answer carries.
std::vector<std::string> setCookies(const http::ResponseRecorder& w) { return w.ResultHeader().Values("Set-Cookie"); }

// The name=value pair of a Set-Cookie text, as a browser sends it back.
std::string pair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }
// Cuts at the first "=", which ends the name: "n=1|ab|cd; Max-Age=5" gives "1|ab|cd".
std::string valueOf(const std::string& setCookie) {
    auto p = pair(setCookie);
    return p.substr(p.find('=') + 1);
}

// Whether text is the name, "=", a value of the cookie alphabet, then exactly attrs.
bool isCookie(const std::string& text, std::string_view name, std::string_view attrs) {
    std::string head = std::string(name) + "=";
    // The size test demands at least one value character. It also keeps head and attrs from
    // overlapping, so the unsigned length computed below cannot wrap around.
    if (!text.starts_with(head) || !text.ends_with(attrs) || text.size() <= head.size() + attrs.size()) return false;
    for (char c : text.substr(head.size(), text.size() - head.size() - attrs.size())) {
        // The cast is needed because std::isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '|') return false;
    }
    return true;
}

// An empty text stands for a request with no Cookie header at all, not for an empty header.
http::Request withCookie(const std::string& cookie) {
    if (cookie.empty()) return http::NewRequest("GET", "/");
    return http::NewRequest("GET", "/", "", {{"Cookie", cookie}});
}

class Sessions : public ::testing::Test {
protected:
    Sessions() {
        users->users.emplace("alice", user("alice"));
        users->users.emplace("bob", user("bob"));
        // The clock reads the member now at each call, so assigning now in a test moves both the
        // time of signing and the time of checking for cookies already handed out.
        cookies = std::make_shared<CookieStore>(std::string(64, 'k'), [this] { return now; });
        store = NewStore(cookies, users, kBoot);
    }

    // The cookie pair a sign-in of the user writes.
    std::string signIn(const std::string& name, Store& s) {
        http::ResponseRecorder w;
        auto r = http::NewRequest("POST", "/signin");
        auto done = s.StartFor(w, r, user(name));
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(done) << done.error().Text();
        auto written = setCookies(w);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
        // function that returns a string. The next line therefore has to cope with an empty list
        // itself.
        EXPECT_EQ(written.size(), 1u);
        return written.empty() ? "" : pair(written.front());
    }
    std::string signIn(const std::string& name) { return signIn(name, *store); }

    void signOut(const std::string& cookie) {
        http::ResponseRecorder w;
        auto r = withCookie(cookie);
        auto done = store->EndFor(w, r, nullptr);
        // A failure here leaves signOut only; the calling test goes on.
        ASSERT_TRUE(done) << done.error().Text();
    }

    system_clock::time_point now = kBoot;
    std::shared_ptr<fakeUsers> users = std::make_shared<fakeUsers>();
    std::shared_ptr<CookieStore> cookies;
    std::shared_ptr<Store> store;
};

// Fixed field widths keep the names unique. Unpadded, day 11 at 02:03:04 would be 2026 11 2 3 4
// and day 1 at 12:03:04 would be 2026 1 12 3 4, both "202611234".
TEST(SessionNames, CarryThePaddedStartTimeAndTheStartsTag) {
    struct Case {
        std::int64_t unix;
        std::string want;
    } cases[] = {
        {1517630706, "User-Session2018034040506-t"},  // 2018-02-03 04:05:06
        {1609459199, "User-Session2020366235959-t"},  // 2020-12-31 23:59:59, a leap year's last day
        {1609459200, "User-Session2021001000000-t"},  // 2021-01-01 00:00:00
        // Day 11 02:03:04 and day 1 12:03:04, which unpadded fields gave one name.
        {1767225600 + 10 * 86400 + 2 * 3600 + 3 * 60 + 4, "User-Session2026011020304-t"},
        {1767225600 + 0 * 86400 + 12 * 3600 + 3 * 60 + 4, "User-Session2026001120304-t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            internal::getDatedSessionName("User-Session", system_clock::time_point(std::chrono::seconds(c.unix)), "t"),
            c.want);
    }
}

// Two starts in the same second draw two keys, and so name their cookies apart: a browser's
// cookie of the other start is not looked at (anonymous), never an invalid cookie.
TEST(SessionNames, DifferForEveryStartInTheSameSecond) {
    auto users = std::make_shared<fakeUsers>();
    users->users.emplace("alice", user("alice"));
    // Both clocks stand at kBoot and both stores get the same start time below, so only the
    // randomly drawn key can set the names apart.
    auto first = NewCookieStore([] { return kBoot; });
    auto second = NewCookieStore([] { return kBoot; });
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->NameTag().size(), 12u);
    EXPECT_EQ((*first)->NameTag().find_first_not_of("0123456789abcdef"), std::string::npos) << (*first)->NameTag();
    EXPECT_NE((*first)->NameTag(), (*second)->NameTag());
    // Pins the tag that kUserCookie and kProtocolCookie spell out; if tags are ever derived
    // differently, all three must follow.
    EXPECT_EQ(CookieStore(std::string(64, 'k')).NameTag(), "ecc48047668f");

    auto before = NewStore(*first, users, kBoot);
    auto after = NewStore(*second, users, kBoot);
    http::ResponseRecorder w;
    auto signin = http::NewRequest("POST", "/signin");
    ASSERT_TRUE(before->StartFor(w, signin, user("alice")));
    const std::string old = pair(setCookies(w).front());
    auto r = http::NewRequest("GET", "/about", "", {{"Cookie", old}});
    auto got = after->GetCurrent(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
    // A sign-in of the new start over the old cookie works, and writes its own name.
    http::ResponseRecorder again;
    // r still carries the old cookie. Were it read, its signature would fail under the new key and
    // the sign-in would be refused, as UnverifiableCookieWritesNothing shows.
    ASSERT_TRUE(after->StartFor(again, r, user("alice")));
    // Compares the names alone. The whole pairs would differ anyway through their values and prove
    // nothing about the name.
    EXPECT_NE(pair(setCookies(again).front()).substr(0, old.find('=')), old.substr(0, old.find('=')));
}

// Every kind of cookie a request may bring, against what GetCurrent makes of it.
TEST_F(Sessions, CookieInputs) {
    auto valid = signIn("alice");
    auto value = valid.substr(valid.find('=') + 1);
    auto signedOut = signIn("bob");
    signOut(signedOut);

    // Same start time but another key, hence another name tag. The cookie is used twice: whole,
    // where its name is not looked at, and with its value moved under this start's name, where the
    // signature fails.
    auto otherKey = NewStore(std::make_shared<CookieStore>(std::string(64, 'x'), [this] { return now; }), users, kBoot);
    auto wrongKey = signIn("alice", *otherKey);

    auto tampered = value;
    // Changes the third character of the payload, which begins after the "|" that ends the time
    // stamp. The signature covers the payload, so one changed bit is enough.
    tampered[tampered.find('|') + 3] ^= 1;
    auto restamped = "1" + value;  // an older time stamp with the old signature

    // A cookie signed 30 days and one second before now, and one signed exactly 30 days before.
    now = kBoot - std::chrono::seconds(2592001);
    auto expired = signIn("alice");
    now = kBoot - std::chrono::seconds(2592000);
    auto oldest = signIn("alice");
    // The clock must be back at kBoot before the table is read. The two cookies are then 2592001
    // and 2592000 seconds old, one past kMaxSignedAge and one exactly at it, and the limit itself
    // still verifies.
    now = kBoot;

    users->users.emplace("carol", user("carol"));
    // Signed in while carol exists; she is erased just before the cases run, so the cookie
    // verifies and only the look-up comes back empty.
    auto vanished = signIn("carol");

    // The protocol session's value under the user session's name.
    http::ResponseRecorder pw;
    auto pr = http::NewRequest("GET", "/");
    ASSERT_TRUE(store->SetCurrentCaseProtocol(pw, pr, domain::test::CaseExecutionProtocol{}));
    // Signed under the right key, but for the protocol cookie's name. The name is part of the
    // signed text, so the value does not verify under another one.
    auto protocolValue = valueOf(setCookies(pw).front());

    // A case with neither user nor error expects an anonymous request, that is, a success holding
    // nullopt.
    struct Case {
        std::string name;
        std::string cookie;
        std::optional<std::string> user;  // signed-in user
        std::optional<std::string> error;
    } cases[] = {
        {"none", "", std::nullopt, std::nullopt},
        {"other cookies only", "selected=a; type=b", std::nullopt, std::nullopt},
        {"an earlier run's name", "User-Session20183445=" + value, std::nullopt, std::nullopt},
        {"an earlier start's cookie of the same second", wrongKey, std::nullopt, std::nullopt},
        {"valid", valid, "alice", std::nullopt},
        {"valid among others", "type=x; " + valid + "; selected=y", "alice", std::nullopt},
        {"exactly 30 days old", oldest, "alice", std::nullopt},
        {"signed out", signedOut, std::nullopt, std::nullopt},
        {"tampered payload", std::string(kUserCookie) + "=" + tampered, std::nullopt,
         "session cookie: the signature is not valid"},
        {"tampered time stamp", std::string(kUserCookie) + "=" + restamped, std::nullopt,
         "session cookie: the signature is not valid"},
        {"expired", expired, std::nullopt, "session cookie: the time stamp has expired"},
        {"oversized", std::string(kUserCookie) + "=" + std::string(4097, 'a'), std::nullopt,
         "session cookie: the value is too long"},
        {"vanished user", vanished, std::nullopt, "couldn't resolve user with id carol"},
        {"garbage", std::string(kUserCookie) + "=%%%garbage", std::nullopt, "session cookie: the value is malformed"},
        {"garbage base64", std::string(kUserCookie) + "=1|!!!|***", std::nullopt,
         "session cookie: the signature is not valid"},
        {"empty value", std::string(kUserCookie) + "=", std::nullopt, "session cookie: the value is malformed"},
        {"another key's value under this start's name", std::string(kUserCookie) + "=" + valueOf(wrongKey),
         std::nullopt, "session cookie: the signature is not valid"},
        {"another session's value", std::string(kUserCookie) + "=" + protocolValue, std::nullopt,
         "session cookie: the signature is not valid"},
    };
    users->users.erase("carol");
    // The expected errors also fix the order of the checks. 4097 letters without any "|" are "too
    // long", not "malformed", so length comes first. "1|!!!|***" has an ancient time stamp and bad
    // Base64, yet the signature is what gets reported, so it is checked before age and content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = withCookie(c.cookie);
        auto got = store->GetCurrent(r);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Text(), *c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Text();
        if (c.user) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->Name, *c.user);
            EXPECT_EQ((*got)->Email, *c.user + "@example.org");
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
}

// A value verified once is not verified again, but its age still counts at every read, and it
// verifies under its own cookie name only.
TEST_F(Sessions, AValueReadAgainStillAgesAndKeepsItsName) {
    auto valid = signIn("alice");
    const std::string value = valid.substr(valid.find('=') + 1);
    auto read = [&] { return store->GetCurrent(withCookie(valid)); };
    // The second round reads the same bytes at exactly the greatest age allowed, and one second
    // more is refused below. A remembered value must not outlive its time stamp.
    for (auto age : {std::chrono::seconds(0), std::chrono::seconds(2592000)}) {
        now = kBoot + age;
        auto got = read();
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ((*got)->Name, "alice");
    }
    now = kBoot + std::chrono::seconds(2592001);
    auto old = read();
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().Text(), "session cookie: the time stamp has expired");
    // Back to age zero, so that the refusal under the other name cannot come from the age.
    now = kBoot;
    // The value is already remembered from the reads above. A memory that looked at the value
    // without its name would accept it here.
    auto elsewhere = cookies->Decode("Another-Session", value);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().Text(), "session cookie: the signature is not valid");
    EXPECT_TRUE(cookies->Decode(kUserCookie, value));
}

// Values that carry a valid signature but no payload this store writes.
TEST_F(Sessions, SignedButMalformedPayloads) {
    // Builds a cookie by hand. The signed text is name|stamp|payload, while the value sent is
    // stamp|payload|signature, without the name. The key must equal the fixture's, and the stamp
    // is kBoot in seconds, so the age is zero.
    auto sign = [&](std::string_view json) {
        std::string stamp = "1517630706";
        std::string payload = encoding::Base64URLEncode(json);
        std::string text = std::string(kUserCookie) + "|" + stamp + "|" + payload;
        return std::string(kUserCookie) + "=" + stamp + "|" + payload + "|" +
               encoding::Base64URLEncode(internal::HMACSHA256(std::string(64, 'k'), text));
    };
    // The payloads go wrong one step further each time: no JSON, no object, an id that is no
    // string, no values, a value that is no object, an unknown kind, an extra member, a name that
    // is no string, and a user with an empty identifier.
    for (std::string_view json :
         {R"(not json)", R"([])", R"({"id":1,"values":{}})", R"({"id":"x"})", R"({"id":"x","values":{"ID":"alice"}})",
          R"({"id":"x","values":{"ID":{"Nope":"a"}}})", R"({"id":"x","values":{"ID":{"ActorID":"a","More":1}}})",
          R"({"id":"x","values":{"ID":{"ActorID":7}}})", R"({"id":"","values":{"ID":{"ActorID":"alice"}}})"}) {
        SCOPED_TRACE(json);
        auto r = withCookie(sign(json));
        auto got = store->GetCurrent(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), "session cookie: the value is malformed");
    }
    // The well-formed counterpart signs in, which shows that the refusals above come from the
    // payloads and not from the signing helper.
    auto r = withCookie(sign(R"({"id":"x","values":{"ID":{"ActorID":"alice"}}})"));
    auto got = store->GetCurrent(r);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Name, "alice");
}

TEST_F(Sessions, UserStoreFailureComesBackUnchanged) {
    auto cookie = signIn("alice");
    // Set after the sign-in, so that the failure meets the look-up in GetCurrent.
    users->fail = true;
    auto r = withCookie(cookie);
    auto got = store->GetCurrent(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "database is locked");
}

TEST_F(Sessions, SignedOutSessionIsNotLookedUp) {
    auto cookie = signIn("alice");
    signOut(cookie);
    users->calls = 0;
    auto r = withCookie(cookie);
    auto got = store->GetCurrent(r);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    // No look-up at all means that the signed-out check comes before the user store is asked.
    EXPECT_EQ(users->calls, 0);
}

TEST_F(Sessions, EachSignInIsItsOwnSession) {
    auto first = signIn("alice");
    auto second = signIn("alice");
    // User, key and second are the same, so the random session identifier is what tells the two
    // cookies apart, and what lets one be signed out without the other.
    EXPECT_NE(first, second);
    signOut(first);
    auto r1 = withCookie(first);
    auto r2 = withCookie(second);
    EXPECT_FALSE(store->GetCurrent(r1)->has_value());
    ASSERT_TRUE(store->GetCurrent(r2)->has_value());
    // The deleting cookie that a sign-out writes carries a freshly signed value; it does not
    // sign in either.
    http::ResponseRecorder w;
    ASSERT_TRUE(store->EndFor(w, r2, nullptr));
    auto deleting = withCookie(pair(setCookies(w).front()));
    EXPECT_FALSE(store->GetCurrent(deleting)->has_value());
    // The old cookie is sent again although the browser was told to delete it. It no longer signs
    // in because the sign-out is remembered on the server.
    EXPECT_FALSE(store->GetCurrent(r2)->has_value());
}

TEST_F(Sessions, CookiesWritten) {
    auto in = signIn("alice");
    http::ResponseRecorder w;
    auto r = withCookie(in);
    ASSERT_TRUE(store->StartFor(w, r, user("alice")));
    // Expires follows the test clock: 1209600 seconds are 14 days, so 3 February 04:05:06 becomes
    // 17 February 04:05:06.
    EXPECT_TRUE(isCookie(setCookies(w).front(), kUserCookie,
                         "; Expires=Sat, 17 Feb 2018 04:05:06 GMT; Max-Age=1209600; HttpOnly; SameSite=Lax"))
        << setCookies(w).front();

    // Sign-out, also of a session without a user.
    for (std::string cookie : {in, std::string()}) {
        http::ResponseRecorder out;
        auto rr = withCookie(cookie);
        // The deleting cookie is written even when the request brought none. A negative maximum
        // age appears as Max-Age=0 with an Expires one second after the epoch.
        ASSERT_TRUE(store->EndFor(out, rr, nullptr));
        ASSERT_EQ(setCookies(out).size(), 1u);
        EXPECT_TRUE(isCookie(setCookies(out).front(), kUserCookie,
                             "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax"))
            << setCookies(out).front();
    }
}

TEST_F(Sessions, UnverifiableCookieWritesNothing) {
    // The value has the three parts a cookie needs, so it gets as far as the signature check and
    // fails there.
    auto r = withCookie(std::string(kUserCookie) + "=1|abc|def");
    http::ResponseRecorder w;
    EXPECT_FALSE(store->StartFor(w, r, user("alice")));
    EXPECT_FALSE(store->EndFor(w, r, nullptr));
    // The protocol session is read under its own name and so needs a bad cookie of its own. All
    // three calls share w, and the one check below covers them all.
    EXPECT_FALSE(store->SetCurrentCaseProtocol(w, withCookie(std::string(kProtocolCookie) + "=x"), {}));
    EXPECT_TRUE(setCookies(w).empty());
}

TEST_F(Sessions, FailingRandomSource) {
    auto failing = [](unsigned char*, std::size_t) { return false; };
    auto made = NewCookieStore({}, failing);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "the random source failed to give a session key");

    // The cookie store is a working one here. The failure strikes when StartFor draws the session
    // identifier; NewStore itself has no way to report an error.
    auto s = NewStore(cookies, users, kBoot, failing);
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/signin");
    EXPECT_FALSE(s->StartFor(w, r, user("alice")));
    EXPECT_TRUE(setCookies(w).empty());

    auto good = NewCookieStore();
    ASSERT_TRUE(good);
    auto other = NewCookieStore();
    ASSERT_TRUE(other);
    // Two stores drawn at random do not read each other's cookies.
    Session sess;
    // A session with a name but no values and no identifier still encodes and decodes; Decode does
    // not ask for a user.
    sess.Name = "n";
    auto encoded = (*good)->Encode(sess);
    ASSERT_TRUE(encoded);
    EXPECT_TRUE((*good)->Decode("n", *encoded));
    EXPECT_FALSE((*other)->Decode("n", *encoded));
}

TEST_F(Sessions, ProtocolSession) {
    domain::test::CaseExecutionProtocol p;
    p.SUTVersion = "v1";
    p.UserName = "alice";
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/");
    ASSERT_TRUE(store->SetCurrentCaseProtocol(w, r, p));
    auto written = setCookies(w);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.front().starts_with(std::string(kProtocolCookie) + "="));
    EXPECT_TRUE(
        written.front().ends_with("; Expires=Sat, 17 Feb 2018 04:05:06 GMT; Max-Age=1209600; HttpOnly; SameSite=Lax"));
    // Decoded through the cookie store, because Store can set and remove a case protocol but
    // offers no way to read one.
    auto read = cookies->Decode(kProtocolCookie, valueOf(written.front()));
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_TRUE(read->Values.contains(kCaseProtocolKey));
    // std::get throws if the value came back as the other kind of SessionValue, which fails the
    // test.
    const auto& back = std::get<domain::test::CaseExecutionProtocol>(read->Values.find(kCaseProtocolKey)->second);
    EXPECT_EQ(back.SUTVersion, "v1");
    EXPECT_EQ(back.UserName, "alice");

    // The protocol session is no user session.
    auto withProtocol = withCookie(pair(written.front()));
    EXPECT_FALSE(store->GetCurrent(withProtocol)->has_value());

    http::ResponseRecorder rm;
    // Removing takes the key out of the session and writes the rest back. The cookie keeps its
    // full maximum age below and is not the deleting one.
    ASSERT_TRUE(store->RemoveCurrentCaseProtocol(rm, withProtocol));
    auto removed = cookies->Decode(kProtocolCookie, valueOf(setCookies(rm).front()));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->Values.contains(kCaseProtocolKey));
    EXPECT_TRUE(setCookies(rm).front().ends_with("; Max-Age=1209600; HttpOnly; SameSite=Lax"));
}

TEST_F(Sessions, ValueTooLongToEncode) {
    Session s;
    s.Name = std::string(kUserCookie);
    // 4000 bytes are within kMaxEncodedLength as they stand, but Base64 turns three bytes into
    // four characters, so the name alone takes more than 5300.
    s.Values.emplace("ID", domain::id::ActorID(std::string(4000, 'a')));
    auto encoded = cookies->Encode(s);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().Text(), "session cookie: the encoded value is too long");
    http::ResponseRecorder w;
    EXPECT_FALSE(cookies->Save(w, s));
    EXPECT_TRUE(setCookies(w).empty());
}

// A session names exactly the account that signed in. A name the cookie's text form would
// change (invalid UTF-8 became U+FFFD, the name of another account) or could not hold is never
// signed in, and a look-up that answers another spelling is no session.
TEST_F(Sessions, CarriesTheNameExactly) {
    // This account is the one a sign-in as "victim\xFF" would end up in if the stray byte were
    // replaced on the way through the cookie.
    users->users.emplace("victim\uFFFD", user("victim\uFFFD"));
    // The byte FF occurs nowhere in valid UTF-8. The 3000 letters take 4000 characters in Base64,
    // and the 96 left cannot hold the time stamp, the signature and the JSON around the name.
    for (const std::string& name : {std::string("victim\xFF"), std::string("bad\xFFutf"), std::string(3000, 'a')}) {
        SCOPED_TRACE(name.size());
        EXPECT_FALSE(CarriesUserName(name));
        http::ResponseRecorder w;
        auto r = http::NewRequest("POST", "/signin");
        auto started = store->StartFor(w, r, user(name));
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().Text().starts_with("a session cannot carry the user name"))
            << started.error().Text();
        EXPECT_TRUE(setCookies(w).empty());
    }

    // The longest names that fit, of plain letters and of characters written as six-byte
    // escapes, sign in and resolve; one byte more does not fit.
    for (const char c : {'a', '<'}) {
        // Grows n until one more character is refused, so n ends as the longest name that fits.
        std::size_t n = 1;
        while (CarriesUserName(std::string(n + 1, c))) ++n;
        SCOPED_TRACE(n);
        // The two bounds match: at six bytes for each "<", 2900 bytes hold 483 of them.
        EXPECT_GT(n, c == 'a' ? 2900u : 480u) << "real names always fit";
        const std::string longest(n, c);
        users->users.emplace(longest, user(longest));
        // The sign-in checks CarriesUserName against the real encoder: a name it accepts must also
        // get through Encode.
        auto cookie = signIn(longest);
        auto r = withCookie(cookie);
        auto got = store->GetCurrent(r);
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ((*got)->Name, longest);
    }

    // A user store that answers another spelling (say, without regard to case).
    class foldingUsers : public userDAO {
    public:
        // Answers "Alice" whatever the identifier, so the look-up succeeds with a name that
        // differs from the cookie's in one letter's case.
        std::expected<std::optional<User>, Error> Get(const domain::id::ActorID&) override { return user("Alice"); }
    };
    auto folding = NewStore(cookies, std::make_shared<foldingUsers>(), kBoot);
    auto r = withCookie(signIn("alice", *folding));
    auto got = folding->GetCurrent(r);
    ASSERT_FALSE(got);
    // The stored name is compared with the session's byte for byte, and a mismatch is reported
    // just like a missing user.
    EXPECT_EQ(got.error().Text(), "couldn't resolve user with id alice");
}

TEST_F(Sessions, ConcurrentSignInsAndOuts) {
    std::vector<std::thread> threads;
    // The threads count their failures here, and the test thread checks the total once at the end.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Recorders and requests belong to one round; the session store, the cookie store and
            // the fake users are what the threads share. The clock's now is not written while they
            // run.
            for (int i = 0; i < 50; ++i) {
                http::ResponseRecorder in;
                auto r = http::NewRequest("POST", "/signin");
                if (!store->StartFor(in, r, user("alice"))) ++failures;
                auto cookie = withCookie(pair(setCookies(in).front()));
                auto before = store->GetCurrent(cookie);
                if (!before || !before->has_value()) ++failures;
                http::ResponseRecorder out;
                if (!store->EndFor(out, cookie, nullptr)) ++failures;
                auto after = store->GetCurrent(cookie);
                // All threads sign in as alice, so a sign-out must end its own session and no
                // other. The result must be anonymous; an error counts as a failure too.
                if (!after || after->has_value()) ++failures;
            }
        });
    }
    // Joining comes before the total is read and before the locals that the threads hold by
    // reference go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(InitSessionManagement, FillsTheProcessStore) {
    auto users = std::make_shared<fakeUsers>();
    users->users.emplace("alice", user("alice"));
    // The null cookie store asks for one with a random key and the default clock. The fake users
    // are passed because a null there would turn to the database.
    auto made = InitSessionManagement(nullptr, users);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(GetStore(), *made);
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/signin");
    ASSERT_TRUE((*made)->StartFor(w, r, user("alice")));
    auto written = setCookies(w).front();
    // The start time is the real one, so the test can fix no more of the name than the first two
    // digits of the year.
    EXPECT_TRUE(written.starts_with("User-Session20")) << written;
    auto back = withCookie(pair(written));
    auto got = GetStore()->GetCurrent(back);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Name, "alice");
}

}  // namespace
}  // namespace qrv::web::sessions
