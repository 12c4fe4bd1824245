#include "web/budget/budget.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// Waiters are served in the order they came, each when its own share fits: a later, smaller one
// does not pass a larger one in front of it until that one gives up.
TEST(MemoryBudget, WaitersAreServedInTheOrderTheyCame) {
    using namespace std::chrono_literals;
    MemoryBudget slots(1);
    auto held = slots.Take(1, 0ms);
    ASSERT_TRUE(held);
    constexpr int kWaiters = 8;
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            auto s = slots.Take(1, 10s);
            EXPECT_TRUE(s);
            std::lock_guard lock(mu);
            order.push_back(i);
        });
        // The next one comes only once this one waits.
        while (slots.Waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    { BudgetShare gone = std::move(held); }
    for (auto& t : waiters) t.join();
    std::vector<int> want;
    for (int i = 0; i < kWaiters; ++i) want.push_back(i);
    EXPECT_EQ(order, want);
    EXPECT_EQ(slots.Waiting(), 0u);

    // A small share that would fit still queues behind a larger one in front of it; both are
    // served, in order, once room is given back.
    MemoryBudget bytes(100);
    auto most = bytes.Take(70, 0ms);
    std::thread large([&] { EXPECT_TRUE(bytes.Take(80, 10s)); });
    while (bytes.Waiting() < 1) std::this_thread::yield();
    std::thread small([&] { EXPECT_TRUE(bytes.Take(10, 10s)); });
    while (bytes.Waiting() < 2) std::this_thread::yield();
    { BudgetShare gone = std::move(most); }
    large.join();
    small.join();
    EXPECT_EQ(bytes.Waiting(), 0u);
}

}  // namespace
}  // namespace qrv::web::budget
