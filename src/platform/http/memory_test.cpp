/*
 * Runs one budget through a fixed sequence of takes and give-backs, checking the total after each
 * step and the three shares at the end; each row starts from what the rows before it left, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include "platform/http/internal.h"

namespace qrv::platform::http::internal {
namespace {

TEST(MemoryBudget, SharesKeepTheirRoomWithinTheTotal) {
    // Members have no limit of their own to set: theirs is the total, 100.
    MemoryBudget budget(MemoryBudget::Limits{.total = 100, .anonymous = 30, .heads = 20});
    struct Step {
        const char* what;
        bool take;  // take, else give back
        std::size_t n;
        Share share;
        // Read for takes only; a row that gives back ignores it.
        bool granted;
        std::size_t total;
    };
    const Step steps[] = {
        {"anonymous within its share", true, 30, Share::Anonymous, true, 30},
        {"anonymous past its share", true, 1, Share::Anonymous, false, 30},
        {"heads within theirs", true, 20, Share::Heads, true, 50},
        {"heads past theirs", true, 1, Share::Heads, false, 50},
        {"members get the rest", true, 50, Share::Members, true, 100},
        {"nothing past the total", true, 1, Share::Members, false, 100},
        {"anonymous given back", false, 30, Share::Anonymous, true, 70},
        {"members take the room back first come", true, 25, Share::Members, true, 95},
        {"then anonymous finds only what is left of the total", true, 10, Share::Anonymous, false, 95},
        {"and takes what fits", true, 5, Share::Anonymous, true, 100},
        {"a share larger than the total", true, 200, Share::Members, false, 100},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.take) EXPECT_EQ(budget.Reserve(s.n, s.share), s.granted);
        else budget.Release(s.n, s.share);
        EXPECT_EQ(budget.Used(), s.total);
    }
    // 5 and not 15: the refused 10 fitted the share of 30 but not the total (95 + 10 > 100), so
    // Reserve had to take it off the share again.
    EXPECT_EQ(budget.Used(Share::Anonymous), 5u);
    EXPECT_EQ(budget.Used(Share::Heads), 20u);
    // 50 + 25; the refused 1 and 200 left nothing behind.
    EXPECT_EQ(budget.Used(Share::Members), 75u);
}

}  // namespace
}  // namespace qrv::platform::http::internal
