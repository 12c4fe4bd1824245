/*
 * Admits requests to handlers and connections to the server, with two independent tables, each
 * under its own mutex. In Lanes, Enter counts a request in, queues its callback or refuses it, and
 * Leave passes the freed place to the earliest waiter allowed to take it. Leave must get the kind
 * and anonymity used on entry, or the counts drift. In Peers, Join may drop an idle connection to
 * admit a new one, choosing the address by a ranking kept in step with the connections held.
 */
#include "platform/http/admission.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qrv::platform::http::internal {

// 64 threads give 63 handlers, 16 waiting, 31 anonymous quick and 8 anonymous waiting places; 2
// threads give 1 of each, as the cap by handlers cuts the minimum of two.
Lanes::Limits Lanes::For(std::size_t threads, std::size_t waiting) {
    Limits l;
    l.handlers = threads > 1 ? threads - 1 : 1;
    l.waiting = std::min(waiting != 0 ? waiting : std::max<std::size_t>(threads / 4, 2), l.handlers);
    l.anonymousQuick = std::max<std::size_t>(l.handlers / 2, 1);
    // One waiting place is set apart because clamp would get an upper bound of 0 below its lower
    // bound of 1, which is undefined.
    l.anonymousWaiting = l.waiting > 1 ? std::clamp<std::size_t>(l.waiting / 2, 1, l.waiting - 1) : 1;
    l.anonymousQueued = std::max<std::size_t>(l.queued / 2, 1);
    return l;
}

Lanes::Lanes(Limits limits) : limits_(limits) {}

bool Lanes::room(Kind kind, bool anonymous) const {
    if (quick_ + waiting_ >= limits_.handlers) return false;
    if (kind == Kind::Waiting && waiting_ >= limits_.waiting) return false;
    if (!anonymous) return true;
    const std::size_t share = kind == Kind::Quick ? limits_.anonymousQuick : limits_.anonymousWaiting;
    return running_[index(kind, true)] < share;
}

std::size_t Lanes::queued() const {
    std::size_t n = 0;
    for (const auto& q : queues_) n += q.size();
    return n;
}

Lanes::Entry Lanes::Enter(Kind kind, bool anonymous, Resume resume, std::uint64_t& ticket) {
    std::lock_guard lock(mu_);
    auto& queue = queues_[index(kind, anonymous)];
    // Those that came first go first: nobody passes a waiter of its own kind, and an anonymous
    // request passes no member's either.
    const bool ahead = !queue.empty() || (anonymous && !queues_[index(kind, false)].empty());
    if (room(kind, anonymous) && !ahead) {
        ++(kind == Kind::Quick ? quick_ : waiting_);
        ++running_[index(kind, anonymous)];
        return Entry::Now;
    }
    if (queued() >= limits_.queued) return Entry::Full;
    if (anonymous && queues_[index(Kind::Quick, true)].size() + queues_[index(Kind::Waiting, true)].size() >=
                         limits_.anonymousQueued)
        return Entry::Full;
    // One counter numbers all four queues, so Leave can compare tickets across them.
    ticket = ++next_;
    queue.emplace(ticket, std::move(resume));
    return Entry::Queued;
}

void Lanes::Leave(Kind kind, bool anonymous) {
    std::vector<Resume> granted;
    {
        std::lock_guard lock(mu_);
        --(kind == Kind::Quick ? quick_ : waiting_);
        --running_[index(kind, anonymous)];
        while (quick_ + waiting_ < limits_.handlers) {
            // The first in arrival of the waiters that may take a place now.
            std::size_t best = queues_.size();
            for (std::size_t i = 0; i < queues_.size(); ++i) {
                const Kind k = i < 2 ? Kind::Quick : Kind::Waiting;
                if (queues_[i].empty() || !room(k, (i & 1) != 0)) continue;
                // Ticket 5 in queue 1 beats ticket 7 in queue 0, but only while anonymous quick
                // requests are below their share; otherwise room() has ruled queue 1 out.
                if (best == queues_.size() || queues_[i].begin()->first < queues_[best].begin()->first) best = i;
            }
            if (best == queues_.size()) break;
            auto& queue = queues_[best];
            granted.push_back(std::move(queue.begin()->second));
            queue.erase(queue.begin());
            // Counted under the lock on the waiter's behalf, or a newcomer could take the place
            // before resume runs.
            ++(best < 2 ? quick_ : waiting_);
            ++running_[best];
        }
    }
    // Runs unlocked, since a resumed request may call Enter or Leave and mu_ is not recursive.
    for (auto& resume : granted) resume();
}

bool Lanes::Cancel(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    for (auto& q : queues_)
        if (q.erase(ticket) > 0) return true;
    return false;
}

void Lanes::Clear() {
    // Outlives the lock, so the callbacks and what they captured are destroyed without mu_ held.
    std::array<Queue, 4> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(queues_);
    }
}

std::size_t Lanes::Running(Kind kind) const {
    std::lock_guard lock(mu_);
    return kind == Kind::Quick ? quick_ : waiting_;
}

std::size_t Lanes::RunningAnonymous(Kind kind) const {
    std::lock_guard lock(mu_);
    return running_[index(kind, true)];
}

std::size_t Lanes::Queued() const {
    std::lock_guard lock(mu_);
    return queued();
}

std::shared_ptr<Peers::Place> Peers::giveUpIdle(ByAddress::iterator it) {
    // The oldest idle one makes room; one that has begun a request is never cut.
    for (auto c = it->second.begin(); c != it->second.end(); ++c) {
        // Set anew for each connection, because a failed exchange overwrites it with the state
        // found.
        int idle = Place::kIdle;
        if (c->second->state_.compare_exchange_strong(idle, Place::kGivenUp)) {
            auto givenUp = std::move(c->second);
            // The ranking's key contains the size, so it must go before the size changes: {3,
            // address} could not be found once two remain.
            unrank(it);
            it->second.erase(c);
            rank(it);
            return givenUp;
        }
    }
    return nullptr;
}

std::shared_ptr<Peers::Place> Peers::Join(const std::string& address, std::function<void()> close, bool full,
                                          bool bounded) {
    // Addresses looked at for an idle connection at the process-wide bound, from the one holding
    // the most: enough to pass those busy with requests, few enough to cost little per accept.
    constexpr std::size_t kLookedAt = 64;
    auto place = std::make_shared<Place>();
    place->address_ = address;
    place->close_ = std::move(close);
    std::shared_ptr<Place> givenUp;
    {
        std::lock_guard lock(mu_);
        auto mine = byAddress_.try_emplace(address).first;
        const std::size_t held = mine->second.size();
        // A trusted proxy's connections carry many clients: the bound of one address is not theirs.
        const bool atOwnBound = bounded && perAddress_ != 0 && held >= perAddress_;
        if (atOwnBound) {
            givenUp = giveUpIdle(mine);
        } else if (full) {
            std::size_t looked = 0;
            // Strictly more than the newcomer's address: with holdings of 3 and 2 and a newcomer
            // holding 2, only the first is asked.
            for (auto r = ranked_.rbegin(); r != ranked_.rend() && r->first > held && looked < kLookedAt;
                 ++r, ++looked) {
                // giveUpIdle re-ranks the address: the loop ends at once after it.
                if ((givenUp = giveUpIdle(byAddress_.find(*r->second)))) break;
            }
        }
        if (atOwnBound || full) {
            if (!givenUp) {
                // Takes back the empty entry that try_emplace made for a new address.
                if (mine->second.empty()) byAddress_.erase(mine);
                return nullptr;
            }
        }
        place->order_ = ++next_;
        unrank(mine);
        mine->second.emplace(place->order_, place);
        rank(mine);
    }
    // Called after mu_ is released, so that close_ may itself lead to Leave.
    if (givenUp && givenUp->close_) givenUp->close_();
    return place;
}

void Peers::Leave(const std::shared_ptr<Place>& place) {
    if (!place) return;
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(place->address_);
    if (it == byAddress_.end()) return;
    unrank(it);
    // Removes nothing for a given-up place, which giveUpIdle already took out; order numbers are
    // not reused, so no other connection is hit.
    it->second.erase(place->order_);
    rank(it);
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
