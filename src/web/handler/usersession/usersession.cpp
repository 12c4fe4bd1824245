/*
 * Answers the sign-in and sign-out requests, turning what the user store, the session store and
 * the throttle report into a status, headers and a logged error. A sign-in first makes sure that
 * nobody is signed in, then resolves the identifier, asks the guard, waits for a turn to hash,
 * asks the guard again and checks the password. The outcome goes back to the guard before a
 * session is started, and the dashboard header and the status come last. A sign-out reads the
 * current user and ends that user's session. Failures travel up as unexpected values, so an early
 * return leaves the later steps undone.
 */
#include "web/handler/usersession/usersession.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"
#include "store/store.h"
#include "web/httputil/headers.h"
#include "web/sessions/sessions.h"

namespace qrv::web::handler::usersession {

namespace errors = qrv::web::errors;

namespace {

constexpr std::string_view kCheckSessionFailed =
    "We were unable to check the current session status. The cookie monster probably stole your cookies :o";
constexpr std::string_view kAlreadySignedIn =
    "We don't know how you got here, but your tried to sign in while you are already signed in. If you want to sign "
    "in with a different account please sign out first ;)";
constexpr std::string_view kCheckCredentialsFailed =
    "We were unable to check your credentials. We don't know how this happened and are terribly sorry :|";
// One text for an unknown user and for a wrong password, so that the body does not tell which of
// the two it was.
constexpr std::string_view kInvalidCredentials =
    "The given user doesn't exist or the given password doesn't match the username.";
constexpr std::string_view kHashingBusy = "The server is busy. Please try again in a moment.";
// Sent as Retry-After with the 503. It is a number of its own, not derived from
// SigninLimits::hashWait, so changing one does not change the other.
constexpr int kHashingBusyRetryAfterSeconds = 5;
constexpr std::string_view kStartFailed =
    "We were unable to start your session. This is our fault. We don't know how this happened and are terribly sorry :|";
constexpr std::string_view kSignOutTitle = "Sign out failed.";
// The text carries markup of its own and has to reach the page unescaped, so nothing a client sent
// may be mixed into it.
constexpr std::string_view kNotSignedIn =
    "It seems you tried to sign out without being signed in. So don't worry you are signed out already ;) <br>You "
    "might need to <a href=\"javascript:window.location.reload();\">refresh</a> the page in order to visually see "
    "that you're signed out.";
constexpr std::string_view kEndFailed =
    "We were unable to end your session. This is our fault. We don't know how this happened and are terribly sorry :|";

// The result is a view and not a copy. Callers hand it straight to WithCause while the error it
// came from is still in scope.
std::optional<std::string_view> cause(const domain::errs::Error& e) { return std::string_view(e.Text()); }

// A time as the sign-in log prints it: "2006-01-02 15:04:05.5 +0000 UTC" (the fraction without
// trailing zeros and only when not zero), the offset, then the zone's name: UTC, or else the
// offset again.
std::string debugTime(const platform::timeutil::Time& t) {
    auto c = t.Parts();
    std::string out =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
    if (c.Nanosecond != 0) {
        // Padding to nine digits keeps the leading zeros that give the fraction its size: 50000000
        // ns becomes "050000000" and then "05". The trimming loop ends because the value is not
        // zero here.
        std::string frac = fmt::format("{:09d}", c.Nanosecond);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    // The offset is in seconds. Its sign is taken off first so that division and remainder give
    // plain digits: -12600 prints as "-0330", from 12600 / 3600 = 3 and 1800 / 60 = 30.
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, off % 3600 / 60);
    out += t.IsUTC() ? " UTC" : fmt::format(" {}{:02d}{:02d}", sign, off / 3600, off % 3600 / 60);
    return out;
}

// A user as the log shows it ("%+v" of a reference to the record).
std::string debugString(const User* u) {
    if (u == nullptr) return "<nil>";
    // Doubled braces are fmt's way to print one. The fields are named one by one, so a field added
    // to User stays out of the log until it is added here.
    return fmt::format("&{{DisplayName:{} Name:{} Email:{} RegistrationDate:{} IsAdmin:{}}}", u->DisplayName, u->Name,
                       u->Email, debugTime(u->RegistrationDate), u->IsAdmin);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sign-in

signin::signin(std::shared_ptr<Auth> auth, std::shared_ptr<sessions::Handler> session,
               std::shared_ptr<SigninGuard> guard)
    : session(std::move(session)), auth(std::move(auth)), guard(std::move(guard)) {
    // The parameters have the members' names and were moved from above, so the check must go
    // through this->; without it, it would look at emptied pointers.
    RequireAll("the sign-in handler needs a session store, a credential check and a guard", this->session, this->auth,
               this->guard);
}

namespace {

// The answer to a sign-in refused after too many failures: when to try again, in whole seconds
// for the client and in minutes for the reader.
errors::handlerError tooManyFailures(SteadyClock::duration wait) {
    // Rounded up, since a client that came back after a wait rounded down would still be refused:
    // 279.2 s is told as 280.
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    // Rounded up as well: 60 s gives 1 minute, 61 s gives 2 and 280 s gives 5.
    const long long minutes = (seconds + 59) / 60;
    return errors::Construct(429)
        .WithHeader("Retry-After", std::to_string(seconds))
        .WithBody(fmt::format("Too many failed sign-ins. Please try again in {} minute{}.", minutes,
                              minutes == 1 ? "" : "s"));
}

// A failed look-up of the credentials: the store's failure, never a wrong password. It returns
// no user, so the log names none.
errors::handlerError credentialsCheckFailed(const http::Request& r, const domain::errs::Error& e) {
    // Both callers return this without telling the guard, so an outage of the store does not use
    // up anybody's tries.
    return errors::ConstructWithStackTrace(
               500, fmt::format("Authentication error occurred for user {}", debugString(nullptr)))
        .WithCause(cause(e))
        .WithRequestDump(r)
        .WithBody(kCheckCredentialsFailed);
}

}  // namespace

// The cookie and the dashboard header must be set before WriteHeader, which fixes the headers of
// the answer. signIn has put the cookie on w by the time it returns a user.
Status signin::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    QRV_RETURN_IF_ERROR(signinPossible(r));
    std::string identifier = r.FormValue("inputIdentifier");
    std::string password = r.FormValue("inputPassword");
    QRV_TRY(auto user, signIn(w, r, identifier, password));
    httputil::SetHeaderValue(w, "dashboard", user.Name);
    w.WriteHeader(200);
    return {};
}

// GetCurrent has three outcomes: an error (500), a user (400) and an empty optional, which lets
// the sign-in go on. The guard is not involved, so neither refusal counts as a failed sign-in.
Status signin::signinPossible(const http::Request& r) {
    auto current = session->GetCurrent(r);
    if (!current) {
        return std::unexpected(errors::ConstructWithStackTrace(500, "Unable to get current session!")
                                   .WithCause(cause(current.error()))
                                   .WithRequestDump(r)
                                   .WithBody(kCheckSessionFailed));
    }
    if (current->has_value()) {
        return std::unexpected(
            errors::ConstructWithStackTrace(400, "User tried to sign in while there is already a signed in in user!")
                .WithBody(kAlreadySignedIn));
    }
    return {};
}

std::expected<User, errors::Error> signin::signIn(http::ResponseWriter& w, const http::Request& r,
                                                  std::string_view identifier, std::string_view password) {
    // Failures count against the account the identifier names, as the check finds it.
    Attempt attempt{.account = std::nullopt, .identifier = std::string(identifier), .address = r.ClientAddr()};
    // No session can carry such a name exactly, so it names nobody.
    if (!platform::text::ValidUTF8(identifier)) {
        // Asked before the failure is counted, so that a refused try does not add to the count.
        if (auto wait = guard->Refused(attempt); wait > SteadyClock::duration::zero()) {
            return std::unexpected(tooManyFailures(wait));
        }
        // The failure counts although no password was checked; otherwise such identifiers could be
        // tried without end. No hashing turn is taken on this path.
        guard->Failed(attempt);
        return std::unexpected(errors::Construct(401).WithBody(kInvalidCredentials));
    }
    auto account = auth->Resolve(identifier);
    if (!account) return std::unexpected(credentialsCheckFailed(r, account.error()));
    attempt.account = std::move(*account);
    // Asked before queueing, so that an attempt already refused does not take up a turn.
    if (auto wait = guard->Refused(attempt); wait > SteadyClock::duration::zero()) {
        return std::unexpected(tooManyFailures(wait));
    }
    // Hashing takes a core for a while: only a share of them at once, so that pages stay fast
    // while sign-ins pour in. Those that waited for their turn may be refused by now.
    auto turn = guard->HashTurn();
    // The password has not been judged at this point, so the guard is told neither of a failure
    // nor of a success.
    if (!turn) {
        return std::unexpected(errors::Construct(503)
                                   .WithHeader("Retry-After", std::to_string(kHashingBusyRetryAfterSeconds))
                                   .WithBody(kHashingBusy));
    }
    // Without this second look, sign-ins queued together would all be checked. With one slot, a
    // limit of 5 and six wrong tries waiting for one account and address, the first five fail and
    // the sixth is refused here.
    if (auto wait = guard->Refused(attempt); wait > SteadyClock::duration::zero()) {
        return std::unexpected(tooManyFailures(wait));
    }
    // An unknown identifier is checked too (against a hash of nobody's), so that the time taken
    // does not tell which names and addresses have accounts.
    auto user = auth->Validate(identifier, password);
    { budget::BudgetShare done = std::move(turn); }
    // The turn was moved into the block above and given up at its end, so logging and starting the
    // session do not keep others from hashing.
    if (!user) return std::unexpected(credentialsCheckFailed(r, user.error()));
    if (!user->has_value()) {
        guard->Failed(attempt);
        return std::unexpected(errors::Construct(401).WithBody(kInvalidCredentials));
    }
    // Told before the session is started: the password was right, so the account's failures are
    // forgotten even when StartFor fails.
    guard->Succeeded(attempt);
    if (auto started = session->StartFor(w, r, **user); !started) {
        return std::unexpected(errors::ConstructWithStackTrace(
                                   500, fmt::format("Unable to start session for user {}", debugString(&**user)))
                                   .WithCause(cause(started.error()))
                                   .WithRequestDump(r)
                                   .WithBody(kStartFailed));
    }
    return std::move(**user);
}

// ---------------------------------------------------------------------------------------------
// Sign-out

signout::signout(std::shared_ptr<sessions::Handler> session) : session(std::move(session)) {
    RequireAll("the sign-out handler needs a session store", this->session);
}

// Success writes no status and no body; the answer is the default 200 with the cookie header that
// EndFor set.
Status signout::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    QRV_TRY(auto user, signoutPossible(r));
    if (auto ended = session->EndFor(w, r, &user); !ended) {
        return std::unexpected(
            errors::ConstructStd(500, kSignOutTitle, kEndFailed, nullptr)
                .WithLog(fmt::format("Session can't be ended for user {}.", platform::text::Quote(user.Name)))
                .WithStackTrace(0)
                .WithCause(cause(ended.error()))
                .WithRequestDump(r));
    }
    return {};
}

// Unlike at sign-in, having no current user is the refusal here (400), and the user found is
// handed on because EndFor and the log need it.
std::expected<User, errors::Error> signout::signoutPossible(const http::Request& r) {
    auto current = session->GetCurrent(r);
    if (!current) {
        return std::unexpected(errors::ConstructStd(500, kSignOutTitle, kCheckSessionFailed, nullptr)
                                   .WithLog("Unable to get currently signed in user!")
                                   .WithStackTrace(0)
                                   .WithCause(cause(current.error()))
                                   .WithRequestDump(r));
    }
    if (!current->has_value()) {
        return std::unexpected(errors::ConstructStd(400, kSignOutTitle, kNotSignedIn, nullptr)
                                   .WithLog("Tried to sign out while no user is signed in!")
                                   .WithStackTrace(0)
                                   .WithRequestDump(r));
    }
    return std::move(**current);
}

// No guard is passed, so the constructor makes one with the default limits. Two handlers made here
// therefore count failures apart from each other.
std::shared_ptr<signin> NewSigninHandler(std::shared_ptr<Auth> auth, std::shared_ptr<sessions::Handler> handler) {
    return std::make_shared<signin>(std::move(auth), std::move(handler));
}

std::shared_ptr<signout> NewSignoutHandler(std::shared_ptr<sessions::Handler> handler) {
    return std::make_shared<signout>(std::move(handler));
}

}  // namespace qrv::web::handler::usersession
