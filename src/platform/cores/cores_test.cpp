#include "platform/cores/cores.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace qrv::platform::cores {
namespace {

TEST(Cores, AffinityAndQuotaBoundTheCount) {
    const struct {
        std::size_t affinity, machine;
        std::string_view cpuMax;
        std::size_t want;
    } cases[] = {
        {6, 16, "", 6},                  // held to 6 cores by the affinity mask
        {0, 16, "", 16},                 // no mask known: the machine
        {0, 0, "", 1},                   // nothing known: one
        {16, 16, "max 100000", 16},      // a group without a cap
        {16, 16, "200000 100000\n", 2},  // two cores' worth
        {16, 16, "150000 100000", 2},    // one and a half: rounded up
        {16, 16, "50000 100000", 1},     // half a core: one
        {4, 16, "800000 100000", 4},     // the mask is smaller than the quota
        {16, 16, "garbage", 16},         // unreadable texts cap nothing
        {16, 16, "100000 0", 16},
        {16, 16, "-5 100000", 16},
        {16, 16, "0 100000", 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FromSources(c.affinity, c.machine, c.cpuMax), c.want)
            << c.affinity << " " << c.machine << " \"" << c.cpuMax << "\"";
    }
}

// The process's own count follows its affinity mask as it changes.
TEST(Cores, UsableFollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const std::size_t all = Usable();
    EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&before)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &before)) {
            CPU_SET(i, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(Usable(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(Usable(), all);
}

}  // namespace
}  // namespace qrv::platform::cores
