/*
 * Checks that StringToVis takes exactly three words and reports a fixed error text for others.
 */
#include "domain/visibility/visibility.h"

#include <gtest/gtest.h>

namespace qrv::domain::visibility {
namespace {

TEST(StringToVis, FormWordsOnly) {
    EXPECT_EQ(*StringToVis("public"), Public);
    EXPECT_EQ(*StringToVis("internal"), Internal);
    EXPECT_EQ(*StringToVis("private"), Private);
    // The numbers are pinned because stored values carry them.
    EXPECT_EQ(static_cast<int>(Public), 1);
    EXPECT_EQ(static_cast<int>(Internal), 2);
    EXPECT_EQ(static_cast<int>(Private), 3);
    // Near misses: wrong case, outer blanks, nothing at all, and a level's number as text.
    for (std::string_view bad : {"Public", " public", "public ", "", "PRIVATE", "1"}) {
        auto v = StringToVis(bad);
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().Text(), "invalid string, only public, internal or private are supported");
        EXPECT_FALSE(v.error().IsAnswer());
    }
}

}  // namespace
}  // namespace qrv::domain::visibility
