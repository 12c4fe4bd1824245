// A budget of bytes (or of any count) that requests take shares of: a share beyond what is
// free waits until others give theirs back, up to a time; the dashboards take their working
// memory and their slots from two such budgets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// theirs back.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : total_(bytes) {}
    // A share of `bytes` (at most the whole budget); an empty share when none was free in time.
    BudgetShare Take(std::size_t bytes, std::chrono::milliseconds wait);

private:
    friend class BudgetShare;
    void give(std::size_t bytes);
    std::mutex mu_;
    std::condition_variable freed_;
    std::size_t total_;
    std::size_t used_ = 0;
};

}  // namespace qrv::web::budget
