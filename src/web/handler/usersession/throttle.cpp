#include "web/handler/usersession/throttle.h"

#include <algorithm>
#include <utility>

#include "platform/cores/cores.h"

namespace qrv::web::handler::usersession {

namespace {

// An identifier longer than any name or address names nobody; its first bytes are key enough.
constexpr std::size_t kMaxKeyBytes = 256;

}  // namespace

FailureTable::FailureTable(std::size_t limit, std::chrono::seconds window, std::size_t maxKeys)
    : limit_(std::max<std::size_t>(limit, 1)), window_(window), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {}

SteadyClock::duration FailureTable::Refused(const std::string& key, SteadyClock::time_point now) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return SteadyClock::duration::zero();
    const auto& f = it->second.failures;
    // Refused while the oldest of the last `limit` failures is within the window.
    if (f.size() < limit_) return SteadyClock::duration::zero();
    const auto free = f.front() + window_;
    return free > now ? free - now : SteadyClock::duration::zero();
}

void FailureTable::Failed(const std::string& key, SteadyClock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(key);
        it = entries_.emplace(key, Entry{{}, std::prev(order_.end())}).first;
    } else {
        order_.splice(order_.end(), order_, it->second.order);
    }
    auto& f = it->second.failures;
    std::erase_if(f, [&](SteadyClock::time_point t) { return t + window_ <= now; });
    if (f.size() >= limit_) f.erase(f.begin());
    f.push_back(now);
}

void FailureTable::Forget(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    order_.erase(it->second.order);
    entries_.erase(it);
}

SigninGuard::SigninGuard(SigninLimits limits, std::function<SteadyClock::time_point()> now)
    : limits_(limits),
      now_(std::move(now)),
      accounts_(limits.perAccount, limits.window, limits.maxKeys),
      addresses_(limits.perAddress, limits.window, limits.maxKeys),
      hashing_(limits.hashSlots != 0 ? limits.hashSlots : std::max<std::size_t>(platform::cores::Usable() / 4, 1)) {}

std::string SigninGuard::accountKey(std::string_view identifier) {
    std::string key(identifier.substr(0, kMaxKeyBytes));
    // Names and addresses are asked for in any case of ASCII letters.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string SigninGuard::addressKey(std::string_view remoteAddr) {
    // "host:port" or "[v6]:port": the host alone.
    auto colon = remoteAddr.rfind(':');
    std::string_view host = colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
    return std::string(host.substr(0, kMaxKeyBytes));
}

SteadyClock::duration SigninGuard::Refused(std::string_view identifier, std::string_view remoteAddr) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    return std::max(accounts_.Refused(accountKey(identifier), now), addresses_.Refused(addressKey(remoteAddr), now));
}

void SigninGuard::Failed(std::string_view identifier, std::string_view remoteAddr) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    accounts_.Failed(accountKey(identifier), now);
    addresses_.Failed(addressKey(remoteAddr), now);
}

void SigninGuard::Succeeded(std::string_view identifier) {
    std::lock_guard lock(mu_);
    accounts_.Forget(accountKey(identifier));
}

budget::BudgetShare SigninGuard::HashTurn() { return hashing_.Take(1, limits_.hashWait); }

}  // namespace qrv::web::handler::usersession
