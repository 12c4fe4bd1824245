// Who gets into the server and its handlers, so that no group of requests or clients can take
// what the others need: the lanes that bound the handlers running at once (the requests that
// may wait for a lock or the database's write turn apart from the others), and the table of open
// connections per client address. Not for use outside the HTTP adapter.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace qrv::platform::http::internal {

// Places for handlers. At most `handlers` requests are in handlers at once (fewer than the
// threads, so that one thread always runs the event loop), and of them at most `waiting` of the
// kind that may wait (a lock, the database's write turn, password hashing): when those all
// wait, the others still find threads. A request that finds no place waits for one without a
// thread, in the order of arrival within its kind (a freed place goes to the one that came
// first of those that may take it); at most `queued` wait in all. Anonymous requests have a
// smaller share of each kind's places and of the queue, so that no flood of them takes the
// places members' requests need; they never pass a member's request nor one of their own kind.
// Safe from any thread.
class Lanes {
public:
    enum class Kind { Quick, Waiting };
    enum class Entry { Now, Queued, Full };
    using Resume = std::function<void()>;

    struct Limits {
        std::size_t handlers = 1;
        std::size_t waiting = 1;
        std::size_t queued = 4096;
        // Of the places of each kind and of the queue, those anonymous requests may take.
        std::size_t anonymousQuick = SIZE_MAX;
        std::size_t anonymousWaiting = SIZE_MAX;
        std::size_t anonymousQueued = SIZE_MAX;
    };
    // The limits for a pool of the given threads: all but one in handlers, a quarter (at least
    // two) of the kind that may wait; never more than the handlers. Anonymous requests may take
    // half the places of each kind (at least one, and for the waiting kind one fewer than all
    // where there are two or more) and half the queue.
    static Limits For(std::size_t threads, std::size_t waiting = 0);

    explicit Lanes(Limits limits);

    // A place for a request of the kind: Now when its handler may start; Queued when it waits
    // (ticket names it), and then resume is called once it has its place, on the thread that
    // gave a place back; Full when too many wait already (nothing is kept).
    Entry Enter(Kind kind, bool anonymous, Resume resume, std::uint64_t& ticket);
    Entry Enter(Kind kind, Resume resume, std::uint64_t& ticket) {
        return Enter(kind, false, std::move(resume), ticket);
    }
    // Gives a place back; the first waiters that may take the freed places get them.
    void Leave(Kind kind, bool anonymous = false);
    // Takes a waiting request out of its queue; false when it got its place meanwhile (its
    // resume runs or ran, and the place is its own).
    bool Cancel(std::uint64_t ticket);
    // Forgets every waiter without resuming it (the server ends).
    void Clear();

    std::size_t Running(Kind kind) const;
    std::size_t RunningAnonymous(Kind kind) const;
    std::size_t Queued() const;
    const Limits& Bounds() const { return limits_; }

private:
    using Queue = std::map<std::uint64_t, Resume>;  // by ticket, which is the order of arrival
    static std::size_t index(Kind kind, bool anonymous) { return (kind == Kind::Quick ? 0 : 2) + (anonymous ? 1 : 0); }
    // Whether a request of the kind finds a free place now (the queues aside).
    bool room(Kind kind, bool anonymous) const;
    std::size_t queued() const;

    const Limits limits_;
    mutable std::mutex mu_;
    std::uint64_t next_ = 0;
    std::size_t quick_ = 0, waiting_ = 0;
    std::array<std::size_t, 4> running_{};  // by index()
    std::array<Queue, 4> queues_;           // by index()
};

// The open connections of each client address (its key, ClientKey). A connection joins when
// accepted and leaves when it ends; in between it is idle (accepted and nothing of a request read
// yet, or kept alive between requests) or busy. An address at its bound gives its oldest idle
// connection up for the new one; with none idle the new one is refused. At the process-wide
// bound, the address that holds the most connections (more than the new one's) gives its oldest
// idle one up, so that no number of addresses holding idle connections keeps out another one.
// Addresses are kept only while they have connections. Safe from any thread.
class Peers {
public:
    // A connection's entry. Mark it busy before reading a request; false means it was given up
    // for a newer connection of its address and must close.
    class Place {
    public:
        bool Busy() {
            int s = state_.load(std::memory_order_relaxed);
            if (s == kBusy) return true;
            if (s == kGivenUp) return false;
            return state_.compare_exchange_strong(s, kBusy);
        }
        void Idle() {
            int s = kBusy;
            state_.compare_exchange_strong(s, kIdle);
        }

    private:
        friend class Peers;
        static constexpr int kIdle = 0, kBusy = 1, kGivenUp = 2;
        std::atomic<int> state_{kIdle};
        std::string address_;
        std::uint64_t order_ = 0;
        std::function<void()> close_;  // closes the connection when it is given up
    };

    // perAddress 0: no bound.
    explicit Peers(std::size_t perAddress) : perAddress_(perAddress) {}

    // Joins a new connection of the address: its place, or null when the address is at its
    // bound with no idle connection, or when full (the process holds all the connections it may)
    // and no address holding more than this one has an idle connection (refuse it). close is
    // called (on this thread) for an idle connection given up to make room; it must end that
    // connection soon and not block. A join that is not bounded (a trusted proxy's) is never
    // held to the bound of one address, only to the process-wide one.
    std::shared_ptr<Place> Join(const std::string& address, std::function<void()> close, bool full = false,
                                bool bounded = true);
    // The connection ended.
    void Leave(const std::shared_ptr<Place>& place);

    std::size_t Open(const std::string& address) const;
    std::size_t Addresses() const;

private:
    using Connections = std::map<std::uint64_t, std::shared_ptr<Place>>;  // by the order they joined
    using ByAddress = std::unordered_map<std::string, Connections>;
    // Gives up the oldest idle connection of the address; null when none is idle.
    std::shared_ptr<Place> giveUpIdle(ByAddress::iterator it);
    // The address's entry in the order of holdings, before and after its connections change.
    void unrank(ByAddress::iterator it) { ranked_.erase({it->second.size(), &it->first}); }
    void rank(ByAddress::iterator it) {
        if (!it->second.empty()) ranked_.emplace(it->second.size(), &it->first);
    }

    const std::size_t perAddress_;
    mutable std::mutex mu_;
    std::uint64_t next_ = 0;
    ByAddress byAddress_;
    // The addresses by the connections they hold (the keys of byAddress_, whose nodes stay put).
    std::set<std::pair<std::size_t, const std::string*>> ranked_;
};

}  // namespace qrv::platform::http::internal
