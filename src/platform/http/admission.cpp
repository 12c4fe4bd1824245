#include "platform/http/admission.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qrv::platform::http::internal {

Lanes::Limits Lanes::For(std::size_t threads, std::size_t waiting) {
    Limits l;
    l.handlers = threads > 1 ? threads - 1 : 1;
    l.waiting = std::min(waiting != 0 ? waiting : std::max<std::size_t>(threads / 4, 2), l.handlers);
    return l;
}

Lanes::Lanes(Limits limits) : limits_(limits) {}

Lanes::Entry Lanes::Enter(Kind kind, Resume resume, std::uint64_t& ticket) {
    std::lock_guard lock(mu_);
    auto& queue = kind == Kind::Quick ? quickQueue_ : waitingQueue_;
    // Those that came first go first: nobody passes a waiter of its own kind.
    const bool room = quick_ + waiting_ < limits_.handlers && (kind == Kind::Quick || waiting_ < limits_.waiting);
    if (room && queue.empty()) {
        ++running(kind);
        return Entry::Now;
    }
    if (quickQueue_.size() + waitingQueue_.size() >= limits_.queued) return Entry::Full;
    ticket = ++next_;
    queue.emplace(ticket, std::move(resume));
    return Entry::Queued;
}

void Lanes::Leave(Kind kind) {
    std::vector<Resume> granted;
    {
        std::lock_guard lock(mu_);
        --running(kind);
        while (quick_ + waiting_ < limits_.handlers) {
            const bool quickNext = !quickQueue_.empty();
            const bool waitingNext = !waitingQueue_.empty() && waiting_ < limits_.waiting;
            if (!quickNext && !waitingNext) break;
            const bool takeQuick =
                quickNext && (!waitingNext || quickQueue_.begin()->first < waitingQueue_.begin()->first);
            auto& queue = takeQuick ? quickQueue_ : waitingQueue_;
            granted.push_back(std::move(queue.begin()->second));
            queue.erase(queue.begin());
            ++(takeQuick ? quick_ : waiting_);
        }
    }
    for (auto& resume : granted) resume();
}

bool Lanes::Cancel(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    return quickQueue_.erase(ticket) > 0 || waitingQueue_.erase(ticket) > 0;
}

void Lanes::Clear() {
    std::map<std::uint64_t, Resume> quick, waiting;
    {
        std::lock_guard lock(mu_);
        quick.swap(quickQueue_);
        waiting.swap(waitingQueue_);
    }
}

std::size_t Lanes::Running(Kind kind) const {
    std::lock_guard lock(mu_);
    return kind == Kind::Quick ? quick_ : waiting_;
}

std::size_t Lanes::Queued() const {
    std::lock_guard lock(mu_);
    return quickQueue_.size() + waitingQueue_.size();
}

std::shared_ptr<Peers::Place> Peers::Join(const std::string& address, std::function<void()> close, bool bounded) {
    auto place = std::make_shared<Place>();
    place->address_ = address;
    place->close_ = std::move(close);
    std::shared_ptr<Place> givenUp;
    {
        std::lock_guard lock(mu_);
        auto& mine = byAddress_[address];
        if (bounded && perAddress_ != 0 && mine.size() >= perAddress_) {
            // The oldest idle one makes room; one that has begun a request is never cut.
            for (auto it = mine.begin(); it != mine.end(); ++it) {
                int idle = Place::kIdle;
                if (it->second->state_.compare_exchange_strong(idle, Place::kGivenUp)) {
                    givenUp = std::move(it->second);
                    mine.erase(it);
                    break;
                }
            }
            if (!givenUp) return nullptr;
        }
        place->order_ = ++next_;
        mine.emplace(place->order_, place);
    }
    if (givenUp && givenUp->close_) givenUp->close_();
    return place;
}

void Peers::Leave(const std::shared_ptr<Place>& place) {
    if (!place) return;
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(place->address_);
    if (it == byAddress_.end()) return;
    it->second.erase(place->order_);
    if (it->second.empty()) byAddress_.erase(it);
}

std::size_t Peers::Open(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? 0 : it->second.size();
}

std::size_t Peers::Addresses() const {
    std::lock_guard lock(mu_);
    return byAddress_.size();
}

}  // namespace qrv::platform::http::internal
