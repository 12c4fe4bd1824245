/*
 * Keeps web sessions in signed cookies: a session is turned into JSON, base64url-encoded, stamped
 * with the time and signed with HMAC-SHA-256, so the browser holds the data and the server holds
 * the key. The cookie store makes and checks those values, and remembers verified ones to skip
 * repeated work. On top of it, the session store reads a session from the request, changes it and
 * writes it back to the response, using one cookie for the signed-in user and another for the
 * current case protocol. Because a signed value can still verify after sign-out, the session store
 * also keeps a list of ended session identifiers. Initialisation builds both stores and puts the
 * result in a process-wide pointer guarded by a mutex.
 */
#include "web/sessions/sessions.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "store/store.h"
#include "web/encoding/encoding.h"
#include "web/sessions/internal.h"

namespace qrv::web::sessions {

namespace json = qrv::platform::json;
using std::chrono::system_clock;

namespace internal {

// With the name "User-Session", the time 1517630706 and the tag "ecc48047668f", this gives
// "User-Session2018034040506-ecc48047668f": year 2018, day 034, then 04:05:06.
std::string getDatedSessionName(std::string_view name, system_clock::time_point t, std::string_view startTag) {
    // Flooring first fixes the rounding: a fraction of a second is dropped towards the earlier
    // second, also for times before 1970.
    std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_yday from 0, hence the two additions; 3 February has tm_yday
    // 33 and is printed as 034.
    return fmt::format("{}{:04d}{:03d}{:02d}{:02d}{:02d}-{}", name, tm.tm_year + 1900, tm.tm_yday + 1, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, startTag);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    // Built with an explicit length because the digest is raw bytes and may contain zeros; callers
    // encode it before it goes into text.
    return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace internal

// Returns true without drawing anything when n is 0. After a false result the buffer may be partly
// filled, so its contents must not be used.
bool SystemRandom(unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        // RAND_bytes takes its count as an int, so large requests go in pieces of at most 1 MiB;
        // 2.5 MiB takes three calls, of 1, 1 and 0.5 MiB.
        int chunk = n > 1 << 20 ? 1 << 20 : static_cast<int>(n);
        if (RAND_bytes(bytes, chunk) != 1) return false;
        bytes += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

namespace {

constexpr std::size_t kKeyBytes = 64;
constexpr std::size_t kSessionIDBytes = 16;

Error cookieError(std::string_view why) { return Error(fmt::format("session cookie: {}", why)); }

// The result is raw bytes, not printable text: the signing key is used as it is, while a session
// identifier is base64url-encoded before it enters the payload. The what argument only words the
// error.
std::expected<std::string, Error> randomText(const RandomSource& random, std::size_t n, std::string_view what) {
    std::string bytes(n, '\0');
    if (!random(reinterpret_cast<unsigned char*>(bytes.data()), n)) {
        return std::unexpected(Error(fmt::format("the random source failed to give a {}", what)));
    }
    return bytes;
}

// The payload: {"id":"…","values":{"key":{"ActorID":"name"}, "key":{"CaseExecutionProtocol":{…}}}}.
std::string encodePayload(const Session& s) {
    // Name, MaxAge and IsNew are not written. The name is bound by the signature instead, and
    // whoever saves a session again has to set MaxAge anew.
    json::Writer w;
    w.BeginObject();
    w.Key("id");
    w.String(s.ID);
    w.Key("values");
    w.BeginObject();
    for (const auto& [key, value] : s.Values) {
        w.Key(key);
        w.BeginObject();
        if (const auto* actor = std::get_if<domain::id::ActorID>(&value)) {
            w.Key("ActorID");
            w.String(actor->Actor());
        } else {
            w.Key("CaseExecutionProtocol");
            WriteJSON(w, std::get<domain::test::CaseExecutionProtocol>(value));
        }
        w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return w.Take();
}

// Fills s as it goes, so after an error s may hold some of the values and must be dropped, as
// Decode does. An empty "values" object is accepted and leaves the session without values.
std::expected<void, Error> decodePayload(std::string_view text, Session& s) {
    auto malformed = [] { return std::unexpected(cookieError("the value is malformed")); };
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->IsObject()) return malformed();
    const json::Value* id = parsed->Find("id");
    const json::Value* values = parsed->Find("values");
    if (id == nullptr || !id->IsString() || values == nullptr || !values->IsObject()) return malformed();
    s.ID = id->Text();
    for (const auto& member : values->Members()) {
        // The single member's key tells which kind of value follows, so an object with none or
        // with several would be ambiguous and is refused.
        if (!member.value.IsObject() || member.value.Members().size() != 1) return malformed();
        const auto& [kind, v] = member.value.Members().front();
        if (kind == "ActorID" && v.IsString()) {
            s.Values.insert_or_assign(member.key, domain::id::ActorID(v.Text()));
        } else if (kind == "CaseExecutionProtocol") {
            domain::test::CaseExecutionProtocol p;
            if (!ReadJSON(v, p)) return malformed();
            s.Values.insert_or_assign(member.key, std::move(p));
        } else {
            return malformed();
        }
    }
    return {};
}

// The text the signature covers: the cookie name binds a value to the session it was made for.
std::string signedText(std::string_view name, std::string_view stamp, std::string_view payload) {
    std::string text;
    text.reserve(name.size() + stamp.size() + payload.size() + 2);
    text.append(name).append("|").append(stamp).append("|").append(payload);
    return text;
}

}  // namespace

// Builds the payload a sign-in would produce and measures it, so that JSON escaping and base64
// growth are counted exactly. The zero bytes stand for a random identifier, since base64 length
// depends on the number of bytes and not on their content. StartFor relies on this check before it
// issues a cookie.
bool CarriesUserName(std::string_view userName) {
    if (!platform::text::ValidUTF8(userName)) return false;
    Session s;
    s.ID = encoding::Base64URLEncode(std::string(kSessionIDBytes, '\0'));
    s.Values.insert_or_assign(std::string(kUserKey), domain::id::ActorID(std::string(userName)));
    // stamp "|" payload "|" signature, with the widest stamp a signed time can have.
    constexpr std::size_t widestStamp = std::numeric_limits<std::int64_t>::digits10 + 1;
    // The signature is 32 raw bytes, so encoding any 32 bytes gives its length. The widest stamp
    // is 18 + 1 = 19 digits, against the 10 digits of a time such as 1700000000.
    const std::size_t signature = encoding::Base64URLEncode(std::string(32, '\0')).size();
    const std::size_t value = widestStamp + 1 + encoding::Base64URLEncode(encodePayload(s)).size() + 1 + signature;
    return value <= kMaxEncodedLength;
}

// ---------------------------------------------------------------------------------------------
// The cookie store

// The count of verified values kept at most; past it, the store starts afresh.
constexpr std::size_t kVerifiedValues = 1024;

// Cache of values whose signature and payload have already been checked, keyed by cookie name and
// value together. The mutex guards the map; the structure sits behind a pointer, so the const
// Decode can still fill it. The stamp is kept beside the session because age has to be checked
// again on every hit.
struct CookieStore::verified {
    struct entry {
        std::int64_t stamp = 0;
        Session session;
    };
    std::mutex mu;
    std::unordered_map<std::string, entry> byValue;
};

CookieStore::CookieStore(std::string key, Clock clock)
    : key_(std::move(key)), clock_(std::move(clock)), verified_(std::make_shared<verified>()) {
    // Tests the member, not the parameter, which has already been moved from. An empty clock is
    // replaced by the system clock below, but there is no default for a key.
    if (key_.empty()) throw std::invalid_argument("a cookie store needs a signing key");
    if (!clock_) clock_ = [] { return system_clock::now(); };
    // Not a signed text's form (those hold "|"), so it tells nothing of any signature.
    const std::string mac = internal::HMACSHA256(key_, "session cookie name");
    // Six bytes of the digest become 12 hex digits, which end up in the session cookie names and
    // so differ with the key.
    nameTag_ = platform::text::Hex(std::string_view(mac).substr(0, 6));
}

system_clock::time_point CookieStore::Now() const { return clock_(); }

// Gives stamp, payload and signature joined by "|", as in "1700000000|payload|signature". Digits
// and base64url text contain no "|", so Decode can split the value without escaping. The signature
// also covers s.Name, so the value verifies only under that name.
std::expected<std::string, Error> CookieStore::Encode(const Session& s) const {
    std::string payload = encoding::Base64URLEncode(encodePayload(s));
    std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    std::string stamp = std::to_string(secs);
    std::string mac = encoding::Base64URLEncode(internal::HMACSHA256(key_, signedText(s.Name, stamp, payload)));
    std::string value = stamp + "|" + payload + "|" + mac;
    // The same limit Decode applies, so a value too long to be read back is refused here rather
    // than sent.
    if (value.size() > kMaxEncodedLength) return std::unexpected(cookieError("the encoded value is too long"));
    return value;
}

// Works from cheap to costly: length, cache, shape, signature, stamp, then payload. The payload is
// not parsed until the signature holds, and a value that fails any step is not cached.
std::expected<Session, Error> CookieStore::Decode(std::string_view name, std::string_view value) const {
    // The length is checked before any work is spent on the value.
    if (value.size() > kMaxEncodedLength) return std::unexpected(cookieError("the value is too long"));
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    // The comparison is strict, so a value exactly kMaxSignedAge old still passes and one a second
    // older does not.
    auto expired = [&](std::int64_t secs) { return secs < now - kMaxSignedAge.count(); };
    // The length prefix keeps name and value apart: name "ab" with value "c" gives "2:abc", while
    // "a" with "bc" gives "1:abc". Without it both would share a cache entry, and a value could
    // pass under a name it was not signed for.
    std::string seen = std::to_string(name.size()) + ":" + std::string(name) + std::string(value);
    {
        // Held for the look-up and the copy of the session, not for the signature work below. Two
        // threads may therefore verify the same value at once; the later insert just replaces an
        // equal entry.
        std::lock_guard lock(verified_->mu);
        if (auto it = verified_->byValue.find(seen); it != verified_->byValue.end()) {
            if (expired(it->second.stamp)) return std::unexpected(cookieError("the time stamp has expired"));
            return it->second.session;
        }
    }
    auto first = value.find('|');
    // Without the test, a missing first bar would make first + 1 wrap round to 0 and the search
    // would start over. Exactly two bars are required, so both "a|b" and "a|b|c|d" are malformed.
    auto second = first == std::string_view::npos ? first : value.find('|', first + 1);
    if (second == std::string_view::npos || value.find('|', second + 1) != std::string_view::npos) {
        return std::unexpected(cookieError("the value is malformed"));
    }
    std::string_view stamp = value.substr(0, first);
    std::string_view payload = value.substr(first + 1, second - first - 1);
    auto mac = encoding::Base64URLDecode(value.substr(second + 1));
    std::string want = internal::HMACSHA256(key_, signedText(name, stamp, payload));
    // The sizes must match before the comparison, which reads want.size() bytes from both sides.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a signature was right.
    if (!mac || mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
        return std::unexpected(cookieError("the signature is not valid"));
    }
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), secs);
    // from_chars stops at the first character it cannot use and accepts a minus sign, so "17x" is
    // caught by the end check and "-5" by the sign check.
    if (stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size() || secs < 0) {
        return std::unexpected(cookieError("the value is malformed"));
    }
    if (expired(secs)) return std::unexpected(cookieError("the time stamp has expired"));
    auto json = encoding::Base64URLDecode(payload);
    if (!json) return std::unexpected(cookieError("the value is malformed"));
    Session s;
    s.Name = std::string(name);
    s.IsNew = false;
    if (auto done = decodePayload(*json, s); !done) return std::unexpected(done.error());
    std::lock_guard lock(verified_->mu);
    // Emptying the whole map bounds memory without tracking age or use: with 1024 entries held,
    // the next insert leaves one. Dropped values are simply verified again when they return.
    if (verified_->byValue.size() >= kVerifiedValues) verified_->byValue.clear();
    verified_->byValue.insert_or_assign(std::move(seen), verified::entry{secs, s});
    return s;
}

// A missing cookie is not an error: it gives a session with the name set and no identifier or
// values. A cookie that is present but does not decode is an error, which callers pass on.
std::expected<Session, Error> CookieStore::Get(const http::Request& r, std::string_view name) const {
    auto cookie = r.Cookie(name);
    if (!cookie) {
        Session s;
        s.Name = std::string(name);
        return s;
    }
    return Decode(name, cookie->Value);
}

// The value is encoded before the response is touched, so a session that is too long leaves no
// cookie header behind.
Status CookieStore::Save(http::ResponseWriter& w, const Session& s) const {
    auto value = Encode(s);
    if (!value) return std::unexpected(value.error());
    http::Cookie c;
    c.Name = s.Name;
    c.Value = std::move(*value);
    c.MaxAge = s.MaxAge;
    // A negative MaxAge puts the expiry just after the 1970 epoch, which makes the browser drop
    // the cookie; a positive one is counted from the store's clock; zero leaves Expires unset.
    if (s.MaxAge < 0) {
        c.Expires = system_clock::time_point(std::chrono::seconds(1));
    } else if (s.MaxAge > 0) {
        c.Expires = Now() + std::chrono::seconds(s.MaxAge);
    }
    // HttpOnly hides the cookie from page scripts. Lax keeps it off cross-site subrequests and
    // form posts, while following a link to the site still sends it.
    c.HttpOnly = true;
    c.SameSite = http::SameSite::Lax;
    http::SetCookie(w, c);
    return {};
}

// Each call draws a new key, so values signed by one store made here do not verify in another. An
// empty clock is passed on and replaced by the constructor.
std::expected<std::shared_ptr<CookieStore>, Error> NewCookieStore(Clock clock, RandomSource random) {
    if (!random) random = SystemRandom;
    auto key = randomText(random, kKeyBytes, "session key");
    if (!key) return std::unexpected(key.error());
    return std::make_shared<CookieStore>(std::move(*key), std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// The session store

namespace {

// The identifiers of signed-out sessions, each kept for as long as a signed value can verify.
class signedOutSessions {
public:
    void Add(const std::string& id, system_clock::time_point now) {
        std::lock_guard lock(mu_);
        purge(now);
        auto until = now + kMaxSignedAge;
        // Only a new identifier gets a queue entry. Adding a known one moves its time in the map
        // and leaves the queue alone, so each identifier has one queue entry at a time.
        if (ids_.insert_or_assign(id, until).second) order_.emplace_back(until, id);
    }
    bool Has(const std::string& id, system_clock::time_point now) {
        std::lock_guard lock(mu_);
        purge(now);
        return ids_.contains(id);
    }

private:
    // Entries leave in the order they came; one added again later stays until its last time.
    void purge(system_clock::time_point now) {
        // Suppose an identifier is added at 0 and again at 10, with maximum age A. At A + 1 its
        // queue entry is due but the map says A + 10, so it is queued again with that time and
        // leaves once A + 10 has passed. A requeued entry may wait behind later ones, which keeps
        // an identifier longer but never shorter than its map time. The loop ends because requeued
        // times are not yet due.
        while (!order_.empty() && order_.front().first < now) {
            auto it = ids_.find(order_.front().second);
            if (it != ids_.end() && it->second < now) ids_.erase(it);
            else if (it != ids_.end()) order_.emplace_back(it->second, it->first);
            order_.pop_front();
        }
    }
    std::mutex mu_;
    std::unordered_map<std::string, system_clock::time_point> ids_;
    std::deque<std::pair<system_clock::time_point, std::string>> order_;
};

// Every operation follows one path: read the session from the request's cookie, change it, and
// save it to the response. The sign-out list is the only state here that changes between requests,
// and it does its own locking.
class cookieSessions final : public Store {
public:
    cookieSessions(std::shared_ptr<CookieStore> cookies, std::shared_ptr<userDAO> users,
                   system_clock::time_point bootTime, RandomSource random)
        : cookies_(std::move(cookies)), users_(std::move(users)), bootTime_(bootTime), random_(std::move(random)) {
        if (!cookies_ || !users_) throw std::invalid_argument("a session store needs a cookie store and a user store");
        if (!random_) random_ = SystemRandom;
    }

    // An empty optional means nobody is signed in: no cookie, no user value, or a session that was
    // ended. An error means the cookie did not decode or the account could not be resolved.
    std::expected<std::optional<domain::user::User>, Error> GetCurrent(const http::Request& r) override {
        auto s = cookies_->Get(r, getUserSessionName());
        if (!s) return std::unexpected(s.error());
        auto it = s->Values.find(kUserKey);
        if (it == s->Values.end()) return std::nullopt;
        const auto* name = std::get_if<domain::id::ActorID>(&it->second);
        // The value was signed under the user session's name, so another kind here is a
        // programming mistake rather than bad input, and it throws instead of returning an error.
        if (name == nullptr) throw std::logic_error("the session value \"ID\" is not an ActorID");
        // Only a sign-in writes "ID", always with an identifier.
        if (s->ID.empty()) return std::unexpected(cookieError("the value is malformed"));
        // Checked before the user look-up, because the signature of an ended session still
        // verifies until its stamp is too old.
        if (signedOut_.Has(s->ID, cookies_->Now())) return std::nullopt;
        auto user = users_->Get(*name);
        if (!user) return std::unexpected(user.error());
        // Exactly the account that signed in: a look-up that found another spelling is no match.
        if (!*user || (*user)->Name != name->Actor()) {
            return std::unexpected(Error(fmt::format("couldn't resolve user with id {}", name->String())));
        }
        return *user;
    }

    Status StartFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User& user) override {
        // A name the session would carry changed would sign in as another account, or as none.
        if (!CarriesUserName(user.Name)) {
            return std::unexpected(
                Error(fmt::format("a session cannot carry the user name {}", platform::text::Quote(user.Name))));
        }
        auto s = cookies_->Get(r, getUserSessionName());
        if (!s) return std::unexpected(s.error());
        // Each sign-in gets a new identifier, so signing out an earlier session does not end this
        // one.
        auto id = randomText(random_, kSessionIDBytes, "session identifier");
        if (!id) return std::unexpected(id.error());
        s->MaxAge = kSessionMaxAge;
        s->Values.insert_or_assign(std::string(kUserKey), domain::id::ActorID(user.Name));
        s->ID = encoding::Base64URLEncode(*id);
        return cookies_->Save(w, *s);
    }

    // The user argument is ignored; the session that ends is the one the request carries. A
    // request without a session records nothing but still gets an expiring cookie.
    Status EndFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User*) override {
        auto s = cookies_->Get(r, getUserSessionName());
        if (!s) return std::unexpected(s.error());
        // Recorded first: a session asked to end stops counting even when its cookie cannot be
        // rewritten.
        if (s->Values.contains(kUserKey) && !s->ID.empty()) signedOut_.Add(s->ID, cookies_->Now());
        s->MaxAge = -1;
        return cookies_->Save(w, *s);
    }

    // The protocol travels inside its own cookie, so one that encodes past the length limit comes
    // back as an error from Save. Any earlier protocol under the key is replaced.
    Status SetCurrentCaseProtocol(http::ResponseWriter& w, const http::Request& r,
                                  const domain::test::CaseExecutionProtocol& protocol) override {
        return set(w, r, getRecSessionName(), kCaseProtocolKey, protocol);
    }

    Status RemoveCurrentCaseProtocol(http::ResponseWriter& w, const http::Request& r) override {
        return remove(w, r, getRecSessionName(), kCaseProtocolKey);
    }

private:
    Status set(http::ResponseWriter& w, const http::Request& r, const std::string& sessionName, std::string_view id,
               SessionValue value) {
        auto s = cookies_->Get(r, sessionName);
        if (!s) return std::unexpected(s.error());
        s->MaxAge = kSessionMaxAge;
        s->Values.insert_or_assign(std::string(id), std::move(value));
        return cookies_->Save(w, *s);
    }

    // Removing a key that is absent is not an error; the cookie is still written again, with a
    // fresh stamp and a full lifetime.
    Status remove(http::ResponseWriter& w, const http::Request& r, const std::string& sessionName,
                  std::string_view id) {
        auto s = cookies_->Get(r, sessionName);
        if (!s) return std::unexpected(s.error());
        s->MaxAge = kSessionMaxAge;
        if (auto it = s->Values.find(id); it != s->Values.end()) s->Values.erase(it);
        return cookies_->Save(w, *s);
    }

    // The start time and the signing key's tag: a cookie of an earlier start, even one of the
    // same second, has another name and is not looked at.
    std::string getDatedSessionName(std::string_view name) const {
        return internal::getDatedSessionName(name, bootTime_, cookies_->NameTag());
    }
    std::string getUserSessionName() const { return getDatedSessionName("User-Session"); }
    std::string getRecSessionName() const { return getDatedSessionName("Protocol-Session"); }

    std::shared_ptr<CookieStore> cookies_;
    std::shared_ptr<userDAO> users_;
    system_clock::time_point bootTime_;
    RandomSource random_;
    signedOutSessions signedOut_;
};

// Adapts the user store to the interface the session store asks for and passes results through
// unchanged. UserStoreDAO refuses a null store, so Get does not test for one.
class usersDAO final : public userDAO {
public:
    explicit usersDAO(std::shared_ptr<store::Users> users) : users_(std::move(users)) {}
    std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) override {
        return users_->Get(id);
    }

private:
    std::shared_ptr<store::Users> users_;
};

// Guards the pointer below, not the store it points to.
std::mutex processStoreMu;
std::shared_ptr<Store> processStore;

}  // namespace

std::shared_ptr<userDAO> UserStoreDAO(std::shared_ptr<store::Users> users) {
    if (!users) throw std::invalid_argument("UserStoreDAO needs a user store");
    return std::make_shared<usersDAO>(std::move(users));
}

// A null cookie store or user DAO throws std::invalid_argument; an empty random source falls back
// to SystemRandom.
std::shared_ptr<Store> NewStore(std::shared_ptr<CookieStore> cookies, std::shared_ptr<userDAO> users,
                                system_clock::time_point bootTime, RandomSource random) {
    return std::make_shared<cookieSessions>(std::move(cookies), std::move(users), bootTime, std::move(random));
}

// Null arguments are filled in: a cookie store with a fresh random key, and the process's user
// store. If no key can be drawn, the error returns before the process-wide store is touched. A
// later call replaces that store, while holders of the old pointer keep the old one alive.
std::expected<std::shared_ptr<Store>, Error> InitSessionManagement(std::shared_ptr<CookieStore> s,
                                                                   std::shared_ptr<userDAO> us) {
    auto bootTime = system_clock::now();
    if (!s) {
        auto made = NewCookieStore();
        if (!made) return std::unexpected(made.error());
        s = std::move(*made);
    }
    if (!us) us = UserStoreDAO(store::GetUserStore());
    auto made = NewStore(std::move(s), std::move(us), bootTime);
    std::lock_guard lock(processStoreMu);
    processStore = made;
    return made;
}

// Returns null until InitSessionManagement has succeeded once. The pointer is copied under the
// lock, so the caller's store stays alive even if another replaces it.
std::shared_ptr<Store> GetStore() {
    std::lock_guard lock(processStoreMu);
    return processStore;
}

}  // namespace qrv::web::sessions
