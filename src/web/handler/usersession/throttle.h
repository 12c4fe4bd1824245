// What keeps sign-ins from being guessed or from slowing everyone else: failed sign-ins are
// counted per account and client address together, per client address, and per account from
// all addresses (a higher bound, with growing waits), and one that has failed too often is
// refused before its password is checked; and passwords are hashed on a bounded share of the
// cores, in the order the sign-ins came.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/budget/budget.h"

namespace qrv::web::handler::usersession {

using SteadyClock = std::chrono::steady_clock;

// The recent failures of keys. A key with `limit` failures within the window is refused: with
// no first wait until the oldest of them leaves the window; with one, for that wait after the
// failure that reached the limit, doubling with each further failure (up to the window) until
// a whole window after a wait passes without one. At most maxKeys keys are kept: a new key takes the place of one
// failed long ago that is not refused, and when none is found (a table full of refused keys)
// it is counted in one of a few coarse buckets that several keys share; a refused key is never
// dropped. Not safe from several threads (SigninGuard locks it).
class FailureTable {
public:
    struct Rule {
        std::size_t limit = 5;
        std::chrono::seconds window{300};
        std::chrono::seconds firstWait{0};
    };
    FailureTable(Rule rule, std::size_t maxKeys);
    // How long until the key may try again: zero when it may try now.
    SteadyClock::duration Refused(const std::string& key, SteadyClock::time_point now) const;
    void Failed(const std::string& key, SteadyClock::time_point now);
    void Forget(const std::string& key);
    std::size_t Keys() const { return entries_.size(); }
    // Coarse buckets in use (none until the table is full of refused keys).
    std::size_t CoarseBuckets() const { return coarse_.size(); }

private:
    struct Entry {
        std::vector<SteadyClock::time_point> failures;  // oldest first, at most limit
        unsigned strikes = 0;                           // failures at the limit in a row
        SteadyClock::time_point until{};                // refused before it (with a first wait)
        std::list<std::string>::iterator order;
    };
    SteadyClock::duration refused(const Entry& e, SteadyClock::time_point now) const;
    // Whether the key reached its limit and has not since been quiet for a window after its wait.
    bool escalated(const Entry& e, SteadyClock::time_point now) const;
    void fail(Entry& e, SteadyClock::time_point now) const;
    // Makes room for a new key; false when every key looked at is refused.
    bool makeRoom(SteadyClock::time_point now);
    std::size_t bucketOf(const std::string& key) const;

    const Rule rule_;
    const std::size_t maxKeys_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // keys, the one failed longest ago first
    std::unordered_map<std::size_t, Entry> coarse_;
};

struct SigninLimits {
    // Failures of one account (or one identifier that names none) from one client address
    // within the window.
    std::size_t perAccountAddress = 5;
    std::chrono::seconds window{300};
    // Failures from one client address within the window, whichever names they gave: more
    // than an account's, since people behind one address (an office) mistype their own
    // passwords too.
    std::size_t perAddress = 20;
    // Failures of one account from all addresses within accountWindow: so many that only many
    // addresses reach it. Past it the account waits accountWait, doubling with each further
    // failure, up to accountWindow.
    std::size_t perAccount = 100;
    std::chrono::seconds accountWindow{3600};
    std::chrono::seconds accountWait{60};
    // Keys kept in each table, far beyond the accounts and addresses of real use.
    std::size_t maxKeys = 100000;
    // Passwords hashed at once (0: a quarter of the cores the process may run on, at least one),
    // and how long a sign-in waits for its turn.
    std::size_t hashSlots = 0;
    std::chrono::milliseconds hashWait{5000};
};

// Who tries to sign in: the account the identifier resolves to (none for an identifier that
// names no account), the identifier as given, and the client's address (Request::ClientAddr).
// An identifier that names no account counts against the address alone: per address, and per
// the identifier and address together as an account's would (so that the answers do not tell
// which identifiers name accounts), never against an account.
struct Attempt {
    std::optional<std::string> account;
    std::string identifier;
    std::string address;
};

class SigninGuard {
public:
    explicit SigninGuard(SigninLimits limits = {}, std::function<SteadyClock::time_point()> now = SteadyClock::now);

    // How long until the attempt may be tried again; zero: it may be tried now.
    SteadyClock::duration Refused(const Attempt& a);
    void Failed(const Attempt& a);
    // A correct password: the account's failures are forgotten (the address's are not).
    void Succeeded(const Attempt& a);
    // A turn to hash a password; empty when none came free within the wait.
    budget::BudgetShare HashTurn();

    const SigninLimits& Limits() const { return limits_; }

private:
    const SigninLimits limits_;
    std::function<SteadyClock::time_point()> now_;
    std::mutex mu_;
    FailureTable pairs_, addresses_, accounts_;
    budget::MemoryBudget hashing_;
};

}  // namespace qrv::web::handler::usersession
