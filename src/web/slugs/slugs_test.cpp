/*
 * Runs URLEncode over pairs of input and wanted text, comparing whole results.
 */
#include "web/slugs/slugs.h"

#include <gtest/gtest.h>

namespace qrv::web::slugs {
namespace {

// The two-byte character gives one escape per byte; the NUL case needs its explicit length, or the
// string would be empty.
TEST(URLEncode, EscapesAsQueryValueWithPercentTwentyForBlank) {
    struct {
        std::string in, want;
    } cases[] = {
        {"Test Case 1", "Test%20Case%201"},
        {"a+b", "a%2Bb"},
        {"keep-_.~AZaz09", "keep-_.~AZaz09"},
        {"a/b?c=d&e#f%", "a%2Fb%3Fc%3Dd%26e%23f%25"},
        {"\xc3\xa4", "%C3%A4"},
        {std::string("\0\n", 2), "%00%0A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(URLEncode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qrv::web::slugs
