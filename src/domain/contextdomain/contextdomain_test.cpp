#include "domain/contextdomain/contextdomain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qrv::domain::contextdomain {
namespace {

// The current settings are one process-wide record, so the cases run in this order in one test
// binary: the first-read case must come first.
TEST(GlobalSettings, FirstReadInstallsOneEmptyRecord) {
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<const system::SystemSettings>> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            got[static_cast<std::size_t>(i)] = GetGlobalSystemSettings();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& s : got) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s, got[0]) << "every first reader gets the one installed record";
    }
    EXPECT_EQ(*got[0], system::SystemSettings{});
    EXPECT_EQ(got[0]->Id, 0);
    EXPECT_FALSE(got[0]->IsDisplayGlobalMessage);
    EXPECT_EQ(GetGlobalSystemSettings(), got[0]) << "the same record on the next call";
}

TEST(GlobalSettings, SetAndInitializeReplaceWhole) {
    system::SystemSettings s;
    s.Id = 1;
    s.GlobalMessage = "hello";
    SetGlobalSystemSettings(s);
    auto held = GetGlobalSystemSettings();
    EXPECT_EQ(held->GlobalMessage, "hello");

    system::SystemSettings two;
    two.Id = 2;
    auto exact = std::make_shared<const system::SystemSettings>(two);
    SetGlobalSystemSettings(exact);
    EXPECT_EQ(GetGlobalSystemSettings(), exact) << "the very record passed";
    EXPECT_EQ(held->GlobalMessage, "hello") << "a reader keeps the record it got";

    InitializeContextDomain();
    EXPECT_EQ(*GetGlobalSystemSettings(), system::SystemSettings{});

    SetGlobalSystemSettings(std::shared_ptr<const system::SystemSettings>());
    ASSERT_TRUE(GetGlobalSystemSettings());
}

TEST(GlobalSettings, ReadersSeeWholeRecordsWhileAWriterReplaces) {
    // Every record the writer installs has all its fields derived from one number, so a reader
    // that saw a mixture of two records would find them disagreeing.
    auto make = [](int n) {
        system::SystemSettings s;
        s.Id = n;
        s.GlobalMessage = "message " + std::to_string(n);
        s.GlobalMessageType = "type " + std::to_string(n);
        s.IsDisplayGlobalMessage = n % 2 == 0;
        s.IsAccessAllowed = n % 2 == 0;
        return s;
    };
    SetGlobalSystemSettings(make(0));
    constexpr int kWrites = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            std::int64_t last = 0;
            bool first = true;
            while (!done) {
                auto s = GetGlobalSystemSettings();
                int n = static_cast<int>(s->Id);
                if (s->GlobalMessage != "message " + std::to_string(n) ||
                    s->GlobalMessageType != "type " + std::to_string(n) || s->IsDisplayGlobalMessage != (n % 2 == 0) ||
                    s->IsAccessAllowed != (n % 2 == 0) || s->Id < last) {
                    ++bad;
                }
                last = s->Id;
                ++reads;
                if (first) {
                    first = false;
                    ++started;
                }
            }
        });
    }
    // On a busy machine the readers may be scheduled only after the writer is done: the writes
    // begin once every reader has read, so that they overlap.
    while (started < 4) std::this_thread::yield();
    for (int n = 1; n <= kWrites; ++n) SetGlobalSystemSettings(make(n));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(GetGlobalSystemSettings()->Id, kWrites);
}

}  // namespace
}  // namespace qrv::domain::contextdomain
