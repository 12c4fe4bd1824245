/*
 * Reserves parts of a fixed total and takes them back, under one mutex. Take reserves at once or
 * queues a waiter; grant runs when a share comes back or a waiter gives up, and reserves for the
 * waiter before waking it.
 */
#include "web/budget/budget.h"

#include <algorithm>

namespace qrv::web::budget {

BudgetShare::BudgetShare(BudgetShare&& o) noexcept : budget_(o.budget_), held_(o.held_) {
    o.budget_ = nullptr;
    o.held_ = 0;
}

BudgetShare::~BudgetShare() {
    if (budget_ && held_) budget_->give(held_);
}

BudgetShare MemoryBudget::Take(std::size_t bytes, std::chrono::milliseconds wait) {
    bytes = std::clamp<std::size_t>(bytes, 1, total_);
    std::unique_lock lock(mu_);
    // Free room is taken directly only when nobody waits, or a newcomer would pass the queue.
    if (pending_ == 0 && total_ - used_ >= bytes) {
        used_ += bytes;
        return BudgetShare(this, bytes);
    }
    auto me = waiting_.emplace(waiting_.end());
    me->bytes = bytes;
    ++pending_;
    const bool granted = me->cv.wait_for(lock, wait, [&] { return me->granted; });
    waiting_.erase(me);
    if (granted) return BudgetShare(this, bytes);
    // For a granted waiter grant() has lowered the count already.
    --pending_;
    // Leaving may let those behind through (a large share at the front held them up).
    grant();
    return {};
}

void MemoryBudget::grant() {
    for (auto& w : waiting_) {
        if (w.granted) continue;
        // Stopping here, not skipping, keeps the order.
        if (total_ - used_ < w.bytes) return;
        used_ += w.bytes;
        w.granted = true;
        --pending_;
        w.cv.notify_one();
    }
}

std::size_t MemoryBudget::Waiting() {
    std::lock_guard lock(mu_);
    return pending_;
}

void MemoryBudget::give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    grant();
}

}  // namespace qrv::web::budget
