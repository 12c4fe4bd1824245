/*
 * Checks the exact printed text for none, one and several entries, and that an appended list is
 * merged, not nested.
 */
#include "platform/multierror/multierror.h"

#include <gtest/gtest.h>

namespace qrv::platform::multierror {
namespace {

TEST(MultiError, Forms) {
    EXPECT_EQ(Format({}), "");
    EXPECT_EQ(Format({"boom"}), "1 error occurred:\n\t* boom\n\n");
    EXPECT_EQ(Format({"a", "b", "c"}), "3 errors occurred:\n\t* a\n\t* b\n\t* c\n\n");
}

TEST(MultiError, ListFlattensNestedLists) {
    List inner;
    inner.Append("a").Append("b");
    List outer("first");
    outer.Append(inner);
    // "first" plus the two inner entries makes three, not two.
    EXPECT_EQ(outer.Size(), 3u);
    EXPECT_EQ(outer.Text(), "3 errors occurred:\n\t* first\n\t* a\n\t* b\n\n");
}

}  // namespace
}  // namespace qrv::platform::multierror
