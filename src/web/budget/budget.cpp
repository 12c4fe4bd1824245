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
    if (!freed_.wait_for(lock, wait, [&] { return total_ - used_ >= bytes; })) return {};
    used_ += bytes;
    return BudgetShare(this, bytes);
}

void MemoryBudget::give(std::size_t bytes) {
    {
        std::lock_guard lock(mu_);
        used_ -= bytes;
    }
    freed_.notify_all();
}

}  // namespace qrv::web::budget
