// A budget of bytes (or of any count) that requests take shares of: a share beyond what is
// free waits until others give theirs back, up to a time, in the order the waiters came; the
// dashboards take their working memory and their slots from two such budgets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace qrv::web::budget {

// A share of a memory budget, given back when destroyed.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BudgetShare&& o) noexcept;
    BudgetShare& operator=(BudgetShare&&) = delete;
    ~BudgetShare();
    explicit operator bool() const { return held_ != 0; }

private:
    friend class MemoryBudget;
    BudgetShare(class MemoryBudget* budget, std::size_t held) : budget_(budget), held_(held) {}
    class MemoryBudget* budget_ = nullptr;
    std::size_t held_ = 0;
};

// Bytes that requests take shares of; a share beyond what is free waits until others give
// theirs back. Waiters are served first come, first served: one that came later never takes
// what frees up before one that came earlier, so that under load no request waits much longer
// than the others (each waiter is woken only when its own share is granted).
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : total_(bytes) {}
    // A share of `bytes` (at most the whole budget); an empty share when none was free in time.
    BudgetShare Take(std::size_t bytes, std::chrono::milliseconds wait);
    // The waiters not yet served (tests).
    std::size_t Waiting();

private:
    friend class BudgetShare;
    struct Waiter {
        std::size_t bytes;
        bool granted = false;
        std::condition_variable cv;
    };
    void give(std::size_t bytes);
    // Grants the waiters at the front whose shares fit, in order; under mu_.
    void grant();
    std::mutex mu_;
    std::list<Waiter> waiting_;  // in the order they came, granted ones until they leave
    std::size_t pending_ = 0;    // of them, those not granted
    std::size_t total_;
    std::size_t used_ = 0;
};

}  // namespace qrv::web::budget
