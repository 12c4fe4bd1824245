// Sessions: which user, if any, has signed in from the browser that sent a request, kept in a
// signed, time-stamped cookie whose name carries the start time of the process and a tag of its
// signing key, so that no two starts share a name.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/protocol.h"
#include "domain/user/user.h"
#include "platform/http/http.h"

namespace qrv::store {
class Users;
}

namespace qrv::web::sessions {

namespace http = qrv::platform::http;
using Error = domain::errs::Error;
using Status = domain::errs::Status;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// How long a signed value verifies after it was signed, and the longest encoded value.
inline constexpr std::chrono::seconds kMaxSignedAge{2592000};
inline constexpr std::size_t kMaxEncodedLength = 4096;
// The Max-Age of every session cookie written, except the deleting one of a sign-out.
inline constexpr int kSessionMaxAge = 1209600;

// The key of the user session's one value: the signed-in user's name.
inline constexpr std::string_view kUserKey = "ID";
// The key under which the protocol session keeps a case protocol.
inline constexpr std::string_view kCaseProtocolKey = "Case Protocol";

// What the session store needs of the user store.
class userDAO {
public:
    virtual ~userDAO() = default;
    // The user of that name; nullopt when there is none.
    virtual std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) = 0;
};

// The user store as a userDAO.
std::shared_ptr<userDAO> UserStoreDAO(std::shared_ptr<store::Users> users);

// The kinds of value a session may hold.
using SessionValue = std::variant<domain::id::ActorID, domain::test::CaseExecutionProtocol>;

// One named session as read from a request and written back as a cookie.
struct Session {
    std::string Name;
    std::map<std::string, SessionValue, std::less<>> Values;
    // The random identifier of a user session, drawn at each sign-in; empty for none.
    std::string ID;
    // The Max-Age to write: positive seconds, or negative for the deleting cookie.
    int MaxAge = 0;
    // Whether no cookie of the name came with the request.
    bool IsNew = true;
};

// Reads named sessions from a request's cookies and writes them back as cookies. Values are
// signed with HMAC-SHA-256 under the key and carry the time of signing; nothing is encrypted.
// A value older than kMaxSignedAge or longer than kMaxEncodedLength is refused.
class CookieStore {
public:
    // key: the signing key (not empty); clock: the time of signing and checking.
    explicit CookieStore(std::string key, Clock clock = {});

    // The session of that name: the values of the request's first cookie of that name, or a
    // new empty session when there is none. A cookie that fails verification or decoding is
    // an error (with no session).
    std::expected<Session, Error> Get(const http::Request& r, std::string_view name) const;
    // Writes the session into the answer as a "Set-Cookie" header with the session's maximum
    // age (the deleting form for a negative one), HttpOnly and SameSite=Lax. A value that cannot
    // be encoded is an error and nothing is written.
    Status Save(http::ResponseWriter& w, const Session& s) const;

    // The signed cookie value of the session under its name, and its reading.
    std::expected<std::string, Error> Encode(const Session& s) const;
    std::expected<Session, Error> Decode(std::string_view name, std::string_view value) const;

    std::chrono::system_clock::time_point Now() const;
    // Twelve hexadecimal digits that differ for every signing key (a start's), for the cookie
    // names of the sessions signed under it; they tell nothing of the key.
    const std::string& NameTag() const { return nameTag_; }

private:
    // Values verified before, with their sessions: a request carrying the same bytes again is
    // not verified and decoded again (its time stamp is still checked).
    struct verified;
    std::string key_;
    std::string nameTag_;
    Clock clock_;
    std::shared_ptr<verified> verified_;
};

// Fills the bytes from a cryptographically secure random source; false when it fails.
using RandomSource = std::function<bool(unsigned char* bytes, std::size_t n)>;
// The system's source (OpenSSL's RAND_bytes).
bool SystemRandom(unsigned char* bytes, std::size_t n);

// A cookie store with a fresh 64-byte key from the random source (the system's when none is
// given); a failing random source is an error.
std::expected<std::shared_ptr<CookieStore>, Error> NewCookieStore(Clock clock = {}, RandomSource random = {});

// Whether a user session can carry that user name exactly: valid UTF-8 (the session's text form
// would change other bytes), and short enough that the session's cookie value stays within
// kMaxEncodedLength with any identifier and time stamp.
bool CarriesUserName(std::string_view userName);

// The session store as the pipeline reads it: the signed-in user of a request.
class SessionHandler {
public:
    virtual ~SessionHandler() = default;
    // The signed-in user of the request, or nullopt for an anonymous one.
    virtual std::expected<std::optional<domain::user::User>, Error> GetCurrent(const http::Request& r) = 0;
};

// The session store as sign-in and sign-out use it.
class Handler : public SessionHandler {
public:
    virtual Status EndFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User* u) = 0;
    virtual Status StartFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User& user) = 0;
};

class Store : public Handler {
public:
    ~Store() override = default;
    // The signed-in user of the request, or nullopt for an anonymous one (no cookie, a cookie
    // of an earlier run, a session without a user, or a session that was signed out). An error
    // for a cookie that fails verification, a user who no longer exists (or whose stored name is
    // not the session's byte for byte), or a failing user store.
    std::expected<std::optional<domain::user::User>, Error> GetCurrent(const http::Request& r) override = 0;
    // Signs the user in for the browser of r: writes the user session cookie into w. A name that
    // no session can carry exactly (CarriesUserName) is an error and nothing is written.
    Status StartFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User& user) override = 0;
    // Signs the browser of r out: writes the deleting cookie into w, and a session with a user
    // stops counting on the server too. u is not looked at.
    Status EndFor(http::ResponseWriter& w, const http::Request& r, const domain::user::User* u) override = 0;
    // Puts a case protocol into the protocol session, or removes it.
    virtual Status SetCurrentCaseProtocol(http::ResponseWriter& w, const http::Request& r,
                                          const domain::test::CaseExecutionProtocol& protocol) = 0;
    virtual Status RemoveCurrentCaseProtocol(http::ResponseWriter& w, const http::Request& r) = 0;
};

// A session store over the cookie store and the users; the cookie names carry bootTime and the
// cookie store's NameTag.
// Session identifiers come from random (the system's source when none is given).
std::shared_ptr<Store> NewStore(std::shared_ptr<CookieStore> cookies, std::shared_ptr<userDAO> users,
                                std::chrono::system_clock::time_point bootTime, RandomSource random = {});

// Sets the start time to now and fills the process's session store: over s, or a new cookie
// store with a fresh random key when s is null; over us, or the user store of the database
// when us is null. Returns the store; a failing random source is an error and fills nothing.
std::expected<std::shared_ptr<Store>, Error> InitSessionManagement(std::shared_ptr<CookieStore> s,
                                                                   std::shared_ptr<userDAO> us);

// The store that InitSessionManagement filled (null before).
std::shared_ptr<Store> GetStore();

}  // namespace qrv::web::sessions
