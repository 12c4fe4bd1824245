#include "web/budget/budget.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qrv::web::budget {
namespace {

TEST(MemoryBudget, SharesWaitForWhatIsGivenBack) {
    using namespace std::chrono_literals;
    MemoryBudget budget(100);
    auto first = budget.Take(60, 0ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.Take(60, 10ms));  // does not fit beside the first
    EXPECT_TRUE(budget.Take(40, 0ms));    // fits, and is given back at once
    // More than the whole budget is the whole of it: it waits until the first is given back.
    std::thread giver([share = std::move(first)]() mutable {
        std::this_thread::sleep_for(20ms);
        BudgetShare gone = std::move(share);
    });
    auto all = budget.Take(500, 5s);
    giver.join();
    EXPECT_TRUE(all);
    EXPECT_FALSE(budget.Take(1, 0ms));
}

}  // namespace
}  // namespace qrv::web::budget
