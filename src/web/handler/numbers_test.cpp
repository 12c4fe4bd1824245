/*
 * Checks the number readers with tables of texts and expected results, mostly at the edges: the
 * last value inside a range beside the first one outside it, and malformed texts beside
 * well-formed ones.
 */
#include "web/handler/numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "web/handler/requests_test.h"

namespace qrv::web::handler {
namespace {

using requesttest::Requests;

TEST_F(Requests, StringToIntAcceptsSignedDecimal32BitNumbersOnly) {
    // Rows expecting -1 are refusals: blanks, a lone or doubled sign, hex, exponent and fraction
    // forms, and values one past either 32-bit bound. The last row shows that value counts and not
    // length, as its leading zeros add nothing.
    const std::map<std::string, int> cases = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"", -1},
        {"+", -1},
        {"-", -1},
        {" 7", -1},
        {"7 ", -1},
        {"0x10", -1},
        {"1e3", -1},
        {"2.0", -1},
        {"++1", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -1},
        {"-2147483649", -1},
        {"99999999999999999999", -1},
        {"00000000000000000000042", 42},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(StringToInt(in), want) << '"' << in << '"';
}

// The one reader of signed numbers: the bounds of each sign are its own, a form error is told
// apart from a value beyond the range, and the full 64-bit range is read without overflow.
TEST_F(Requests, ParseSignedKeepsToItsRangeAndSaysWhy) {
    constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    struct Row {
        std::string in;
        std::int64_t min, max;
        // Holds either the number or the reason, so one comparison covers both outcomes.
        std::expected<std::int64_t, NumberRefusal> want;
    };
    const auto syntax = std::unexpected(NumberRefusal::Syntax);
    const auto range = std::unexpected(NumberRefusal::Range);
    // With 0..10 a minus sign leaves only zero, so "-5" is out of range while "-0" gives 0. The
    // last row has too many digits for 64 bits yet expects Syntax, because form is judged before
    // value.
    const std::vector<Row> rows = {
        {"-9223372036854775808", min64, max64, min64},
        {"9223372036854775807", min64, max64, max64},
        {"9223372036854775808", min64, max64, range},
        {"-9223372036854775809", min64, max64, range},
        {"-000", min64, max64, 0},
        {"99999999999999999999999999", min64, max64, range},
        {"-5", 0, 10, range},
        {"-0", 0, 10, 0},
        {"+10", 0, 10, 10},
        {"11", 0, 10, range},
        {"-3", -3, 3, -3},
        {"-4", -3, 3, range},
        {"", min64, max64, syntax},
        {"-", min64, max64, syntax},
        {"1-", min64, max64, syntax},
        {"99999999999999999999x", min64, max64, syntax},
    };
    for (const auto& row : rows) EXPECT_EQ(ParseSigned(row.in, row.min, row.max), row.want) << '"' << row.in << '"';
    EXPECT_EQ(NumberRefusalText(NumberRefusal::Syntax), "invalid syntax");
    EXPECT_EQ(NumberRefusalText(NumberRefusal::Range), "value out of range");
}

}  // namespace
}  // namespace qrv::web::handler
