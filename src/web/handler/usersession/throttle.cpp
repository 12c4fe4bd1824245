#include "web/handler/usersession/throttle.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/cores/cores.h"
#include "platform/http/http.h"

namespace qrv::web::handler::usersession {

namespace {

// Keys looked at from the front for one that may go; refused ones go to the back.
constexpr std::size_t kEvictTries = 8;
// The buckets that count new keys while the table is full of refused ones: few enough to stay
// small, enough that a client seldom shares one with another.
constexpr std::size_t kCoarseBuckets = 4096;
// A client address longer than any address names nobody; its first bytes are key enough; so
// are an identifier's that names no account.
constexpr std::size_t kMaxAddressBytes = 64;
constexpr std::size_t kMaxIdentifierBytes = 256;

}  // namespace

FailureTable::FailureTable(Rule rule, std::size_t maxKeys) : rule_(rule), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {
    if (rule_.limit == 0) throw std::invalid_argument("a failure table needs a limit of at least one");
}

SteadyClock::duration FailureTable::refused(const Entry& e, SteadyClock::time_point now) const {
    if (rule_.firstWait > std::chrono::seconds::zero()) {
        return e.until > now ? e.until - now : SteadyClock::duration::zero();
    }
    // Refused while the oldest of the last `limit` failures is within the window.
    if (e.failures.size() < rule_.limit) return SteadyClock::duration::zero();
    const auto free = e.failures.front() + rule_.window;
    return free > now ? free - now : SteadyClock::duration::zero();
}

bool FailureTable::escalated(const Entry& e, SteadyClock::time_point now) const {
    return e.strikes > 0 && e.until + rule_.window > now;
}

void FailureTable::fail(Entry& e, SteadyClock::time_point now) const {
    const bool stillEscalated = escalated(e, now);
    auto& f = e.failures;
    std::erase_if(f, [&](SteadyClock::time_point t) { return t + rule_.window <= now; });
    if (f.size() >= rule_.limit) f.erase(f.begin());
    f.push_back(now);
    if (rule_.firstWait <= std::chrono::seconds::zero()) return;
    if (!stillEscalated && f.size() < rule_.limit) {
        e.strikes = 0;
        return;
    }
    // Each failure once the limit was reached doubles the wait, until a whole window after a
    // wait passes without one: a patient guesser does not start afresh by waiting one out.
    const unsigned doublings = stillEscalated ? std::min(e.strikes, 30u) : 0u;
    e.strikes = doublings + 1;
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(rule_.firstWait * (1LL << doublings));
    e.until = now + std::min(wait, rule_.window);
}

std::size_t FailureTable::bucketOf(const std::string& key) const {
    return std::hash<std::string>{}(key) % kCoarseBuckets;
}

SteadyClock::duration FailureTable::Refused(const std::string& key, SteadyClock::time_point now) const {
    auto wait = SteadyClock::duration::zero();
    if (auto it = entries_.find(key); it != entries_.end()) wait = refused(it->second, now);
    if (!coarse_.empty()) {
        if (auto it = coarse_.find(bucketOf(key)); it != coarse_.end()) wait = std::max(wait, refused(it->second, now));
    }
    return wait;
}

bool FailureTable::makeRoom(SteadyClock::time_point now) {
    for (std::size_t tries = 0; tries < kEvictTries && !order_.empty(); ++tries) {
        auto it = entries_.find(order_.front());
        const Entry& e = it->second;
        // A key at its limit stays while it is refused, and while its waits still grow.
        if (refused(e, now) == SteadyClock::duration::zero() && !escalated(e, now)) {
            order_.pop_front();
            entries_.erase(it);
            return true;
        }
        order_.splice(order_.end(), order_, order_.begin());
    }
    return false;
}

void FailureTable::Failed(const std::string& key, SteadyClock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_ && !makeRoom(now)) {
            fail(coarse_[bucketOf(key)], now);
            return;
        }
        order_.push_back(key);
        it = entries_.emplace(key, Entry{{}, 0, {}, std::prev(order_.end())}).first;
    } else {
        order_.splice(order_.end(), order_, it->second.order);
    }
    fail(it->second, now);
}

void FailureTable::Forget(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    order_.erase(it->second.order);
    entries_.erase(it);
}

namespace {

std::string addressKey(const Attempt& a) {
    return platform::http::ClientKey(std::string_view(a.address).substr(0, kMaxAddressBytes));
}

// The account (or the identifier that names none) and the address together; the NUL cannot
// occur in an address, and the first byte tells accounts and other identifiers apart.
std::string pairKey(const Attempt& a) {
    std::string key = a.account ? "a" + *a.account : "i" + a.identifier.substr(0, kMaxIdentifierBytes);
    return key + '\0' + addressKey(a);
}

}  // namespace

SigninGuard::SigninGuard(SigninLimits limits, std::function<SteadyClock::time_point()> now)
    : limits_(limits),
      now_(std::move(now)),
      pairs_({limits.perAccountAddress, limits.window, std::chrono::seconds::zero()}, limits.maxKeys),
      addresses_({limits.perAddress, limits.window, std::chrono::seconds::zero()}, limits.maxKeys),
      accounts_({limits.perAccount, limits.accountWindow, limits.accountWait}, limits.maxKeys),
      hashing_(limits.hashSlots != 0 ? limits.hashSlots : std::max<std::size_t>(platform::cores::Usable() / 4, 1)) {}

SteadyClock::duration SigninGuard::Refused(const Attempt& a) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto wait = std::max(addresses_.Refused(addressKey(a), now), pairs_.Refused(pairKey(a), now));
    if (a.account) wait = std::max(wait, accounts_.Refused(*a.account, now));
    return wait;
}

void SigninGuard::Failed(const Attempt& a) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    addresses_.Failed(addressKey(a), now);
    pairs_.Failed(pairKey(a), now);
    if (a.account) accounts_.Failed(*a.account, now);
}

void SigninGuard::Succeeded(const Attempt& a) {
    if (!a.account) return;
    std::lock_guard lock(mu_);
    pairs_.Forget(pairKey(a));
    accounts_.Forget(*a.account);
}

budget::BudgetShare SigninGuard::HashTurn() { return hashing_.Take(1, limits_.hashWait); }

}  // namespace qrv::web::handler::usersession
