// What keeps sign-ins from being guessed or from slowing everyone else: failed sign-ins are
// counted per account and per client address, and one that has failed too often within a
// window is refused before its password is checked; and passwords are hashed on a bounded share
// of the cores, in the order the sign-ins came.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/budget/budget.h"

namespace qrv::web::handler::usersession {

using SteadyClock = std::chrono::steady_clock;

// The recent failures of keys (accounts, addresses): at most `limit` per key are kept, those
// older than the window forgotten, and at most maxKeys keys (the one failed longest ago is
// dropped first). Not safe from several threads (SigninGuard locks it).
class FailureTable {
public:
    FailureTable(std::size_t limit, std::chrono::seconds window, std::size_t maxKeys);
    // How long until the key may try again: zero when it has fewer than limit failures within
    // the window.
    SteadyClock::duration Refused(const std::string& key, SteadyClock::time_point now) const;
    void Failed(const std::string& key, SteadyClock::time_point now);
    void Forget(const std::string& key);
    std::size_t Keys() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<SteadyClock::time_point> failures;  // oldest first, at most limit
        std::list<std::string>::iterator order;
    };
    const std::size_t limit_;
    const std::chrono::seconds window_;
    const std::size_t maxKeys_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // keys, the one failed longest ago first
};

struct SigninLimits {
    // Failures of one account (by the name or address it was asked for) within the window.
    std::size_t perAccount = 5;
    // Failures from one client address within the window: more than an account's, since people
    // behind one address (an office) mistype their own passwords too.
    std::size_t perAddress = 20;
    std::chrono::seconds window{300};
    // Keys kept in each table, far beyond the accounts and addresses of real use.
    std::size_t maxKeys = 100000;
    // Passwords hashed at once (0: a quarter of the cores the process may run on, at least one),
    // and how long a sign-in waits for its turn.
    std::size_t hashSlots = 0;
    std::chrono::milliseconds hashWait{5000};
};

class SigninGuard {
public:
    explicit SigninGuard(SigninLimits limits = {}, std::function<SteadyClock::time_point()> now = SteadyClock::now);

    // How long until a sign-in for the identifier from the client address (the request's
    // "host:port") may be tried again; zero: it may be tried now.
    SteadyClock::duration Refused(std::string_view identifier, std::string_view remoteAddr);
    void Failed(std::string_view identifier, std::string_view remoteAddr);
    // A correct password: the account's failures are forgotten (the address's are not).
    void Succeeded(std::string_view identifier);
    // A turn to hash a password; empty when none came free within the wait.
    budget::BudgetShare HashTurn();

    const SigninLimits& Limits() const { return limits_; }

private:
    static std::string accountKey(std::string_view identifier);
    static std::string addressKey(std::string_view remoteAddr);
    const SigninLimits limits_;
    std::function<SteadyClock::time_point()> now_;
    std::mutex mu_;
    FailureTable accounts_, addresses_;
    budget::MemoryBudget hashing_;
};

}  // namespace qrv::web::handler::usersession
