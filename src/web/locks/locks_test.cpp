#include "web/locks/locks.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qrv::web::locks {
namespace {

using domain::test::TestKind;

using domain::id::ActorID;
using domain::id::ProjectID;

TEST(Locks, OneKeyIsHeldByOneAtATime) {
    Table table;
    const ProjectID project(ActorID("owner"), "Shop");
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                auto held = table.ForNamesIn(project);
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(table.Size(), 0u) << "a key nobody holds or waits for is forgotten";
}

TEST(Locks, DifferentKeysDoNotWaitForEachOther) {
    Table table;
    auto a = table.ForTest(TestKind::Case, 1);
    // Each of these would block for ever if it shared the key of a.
    auto sequence = table.ForTest(TestKind::Sequence, 1);
    auto other = table.ForTest(TestKind::Case, 2);
    auto names = table.ForNamesIn(ProjectID(ActorID("a/b"), "c"));
    auto names2 = table.ForNamesIn(ProjectID(ActorID("a"), "b/c"));
    auto owner = table.ForNamesOf(ActorID("a"));
    auto project = table.ForProject(ProjectID(ActorID("a"), "b"));
    auto tasks = table.ForTaskList("a");
    auto otherTasks = table.ForTaskList("b");
    EXPECT_EQ(table.Size(), 9u);
}

TEST(Locks, ReleaseHandsTheKeyToAWaiter) {
    Table table;
    auto held = table.ForTest(TestKind::Case, 5);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto g = table.ForTest(TestKind::Case, 5);
        got = true;
    });
    // The waiter cannot have the key while it is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    Guard moved = std::move(held);
    EXPECT_FALSE(held.Holds());
    EXPECT_TRUE(moved.Holds());
    moved.Release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(table.Size(), 0u);
}

// A key held longer than the table waits gives the waiter no lock, and it leaves the table as
// it was: the holder still releases, and the key is free afterwards.
TEST(Locks, AWaitBeyondTheTablesTimeOutGetsNoLock) {
    Table table(std::chrono::milliseconds(50));
    const ProjectID project(ActorID("owner"), "Shop");
    auto held = table.ForProject(project);
    ASSERT_TRUE(held.Holds());
    std::thread other([&] {
        auto late = table.ForProject(project);
        EXPECT_FALSE(late.Holds());
    });
    other.join();
    EXPECT_EQ(table.Size(), 1u);
    held.Release();
    EXPECT_EQ(table.Size(), 0u);
    auto again = table.ForProject(project);
    EXPECT_TRUE(again.Holds());
}

}  // namespace
}  // namespace qrv::web::locks
