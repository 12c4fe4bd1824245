/*
 * Checks building, splitting, rounding, text and JSON of spans, with much of the weight on the
 * ends of the 64-bit range. The largest span is 2562047h47m16.854775807s, and many of the numbers
 * below sit just inside or just outside it. The JSON tests also fix that the written form and the
 * read form differ, and that a failed reading leaves the target alone.
 */
#include "domain/duration/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace qrv::domain::duration {
namespace {

// Multiplies in plain 64 bits, so it is meant for small counts; limits are tested with Duration or
// NewDuration directly.
Duration secs(std::int64_t s) { return Duration(s * Second); }

TEST(GetDuration, HoursAndMinutesOfTheForms) {
    EXPECT_EQ(*GetDuration(1, 30), secs(5400));
    EXPECT_EQ(*GetDuration(0, 90), secs(5400));
    EXPECT_EQ(*GetDuration(0, 0), Duration());
    // The largest number of whole hours that fits; one more hour, or 48 more minutes, is refused
    // below.
    EXPECT_EQ(*GetDuration(2562047, 0), Duration(2562047 * Hour));
    for (auto [h, m] : {std::pair<std::int64_t, std::int64_t>{-1, 0},
                        {0, -5},
                        {-3, -3},
                        {2562048, 0},  // beyond the 64-bit nanosecond range
                        {2562047, 48},
                        {0, std::numeric_limits<std::int64_t>::max()},
                        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}}) {
        auto d = GetDuration(h, m);
        // Has to stop the test on a value, because error() is read right after it.
        ASSERT_FALSE(d) << h << " " << m;
        EXPECT_EQ(d.error().Status(), 400);
        EXPECT_EQ(d.error().Title(), "Invalid Test Duration");
        EXPECT_EQ(d.error().Message(), "The test duration is invalid");
        EXPECT_EQ(d.error().LogMessage(), "Invalid test duration send by client.");
    }
    // clang-format off
    auto d = GetDuration(-1, 0); const int line = __LINE__;
    // clang-format on
    EXPECT_EQ(d.error().Line(), static_cast<std::uint32_t>(line));
}

TEST(NewDuration, AddsUpAnyParts) {
    EXPECT_EQ(NewDuration(1, 2, 3), secs(3723));
    // Parts may exceed 59 and have mixed signs: 61 minutes are 3660 s, less 1 s makes 3659.
    EXPECT_EQ(NewDuration(0, 61, -1), secs(3659));
    EXPECT_EQ(NewDuration(-1, 0, 0), secs(-3600));
    // beyond the range it saturates; the checked form refuses
    EXPECT_EQ(NewDuration(std::numeric_limits<std::int64_t>::max(), 0, 0).Nanoseconds(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(CheckedNewDuration(2562048, 0, 0));
    // The range ends 0.85 s after this second, so 16 is accepted and 17 is refused.
    EXPECT_TRUE(CheckedNewDuration(2562047, 47, 16));
    EXPECT_FALSE(CheckedNewDuration(2562047, 47, 17));
    EXPECT_TRUE(CheckedNewDuration(-2562047, -47, -16));
}

TEST(DurationJSON, Reading) {
    // For inputs that must fail, seconds is not looked at; the check below expects the old value
    // instead.
    struct Case {
        std::string in;
        bool ok;
        std::int64_t seconds;
    } cases[] = {
        {R"({"minutes": 90})", true, 5400},
        {R"({})", true, 0},
        {R"({"hours": 1, "minutes": 2, "seconds": 3})", true, 3723},
        {R"({"seconds": -30})", true, -30},
        {R"({"Hours": 5, "other": 7})", true, 0},  // exact keys; other integer members ignored
        {R"({"hours": null})", true, 0},
        {R"({"hours": 1, "hours": 2})", true, 7200},
        {"null", true, 0},
        {R"({"hours": 1.5})", false, 0},
        {R"({"hours": 1e2})", false, 0},
        {R"({"hours": "1"})", false, 0},
        {R"({"hours": true})", false, 0},
        {R"({"other": "x"})", false, 0},
        {R"({"other": [1]})", false, 0},
        {R"({"hours": 2147483648})", false, 0},
        {R"({"seconds": -2147483649})", false, 0},
        {R"({"hours": 2147483647})", false, 0},  // fits 32 bits, but not as nanoseconds
        {R"({"hours": 2562048})", false, 0},
        {R"({"hours": -2147483648, "minutes": -2147483648})", false, 0},
        {R"([1])", false, 0},
        {R"(5)", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // Starts from a value that no input yields, so that a target left alone can be told from
        // one set to the zero span.
        Duration d = secs(99);
        auto r = json::Unmarshal(c.in, d);
        EXPECT_EQ(bool(r), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(d, secs(c.seconds)) << c.in;
        } else {
            EXPECT_EQ(d, secs(99)) << c.in;  // a failed reading changes nothing
        }
    }
    Duration d;
    ASSERT_TRUE(json::Unmarshal(R"({"hours": 2562047, "minutes": 47, "seconds": 16})", d));
    // Dividing and multiplying by Second drops the last 0.854775807 s, which whole seconds cannot
    // express.
    EXPECT_EQ(d.Nanoseconds(), std::numeric_limits<std::int64_t>::max() / Second * Second);
}

TEST(DurationJSON, WrittenAsNanoseconds) {
    EXPECT_EQ(json::Marshal(NewDuration(1, 30, 0)), R"({"Duration":5400000000000})");
    EXPECT_EQ(json::Marshal(Duration(-1)), R"({"Duration":-1})");
    // the written form is not the read form: its member does not fit 32 bits
    Duration back = secs(5);
    EXPECT_FALSE(json::Unmarshal(R"({"Duration":5400000000000})", back));
    EXPECT_EQ(back, secs(5));
    // A small number passes the 32-bit check, but "Duration" is not one of the keys that are read.
    // The reading succeeds and sets the zero span.
    EXPECT_TRUE(json::Unmarshal(R"({"Duration":5400})", back));
    EXPECT_EQ(back, Duration());
}

TEST(Splitting, Parts) {
    auto [h, m, s] = secs(3725).ConvertToHHMMSS();
    EXPECT_EQ(h, 1);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(s, 5);
    Duration day1 = secs(90000);
    // The hours are not reduced to a day here: 90000 s are 25 hours, while GetHourInDay gives 1.
    EXPECT_EQ(day1.ConvertToHHMMSS(), std::make_tuple(25, 0, 0));
    EXPECT_EQ(day1.GetHourInDay(), 1);
    Duration neg = secs(-90);
    // A span of -90 s splits into -1 minute and -30 seconds. Its hour part is 0, so the sign
    // cannot be read from the hours alone.
    EXPECT_EQ(neg.GetMinuteInHour(), -1);
    EXPECT_EQ(neg.GetSecondInMinute(), -30);
    EXPECT_EQ(std::get<0>(neg.ConvertToHHMMSS()), 0);
    Duration d400 = Duration(400 * Day);
    // 400 days are 35 days past one year: 35 % 30 is 5 days, 35 / 7 is 5 weeks, and 400 / 30 is 13
    // months, which leaves 1 after twelve.
    EXPECT_EQ(d400.GetDayInYear(), 35);
    EXPECT_EQ(d400.GetDayInMonth(), 5);
    EXPECT_EQ(d400.GetDayInWeek(), 5);
    EXPECT_EQ(d400.GetWeekInYear(), 5);
    EXPECT_EQ(d400.GetMonthInYear(), 1);
    // whole units are not lost to rounding in very long spans
    Duration almost = Duration(100 * Day + 59 * Second + 999'999'999);
    // The span is one nanosecond short of the next minute, so rounding up anywhere would give 0
    // instead of 59.
    EXPECT_EQ(almost.GetSecondInMinute(), 59);
    Duration max = Duration(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(std::get<0>(max.ConvertToHHMMSS()), 2562047);
    EXPECT_EQ(max.GetMinuteInHour(), 47);
    EXPECT_EQ(max.GetSecondInMinute(), 16);
}

TEST(Splitting, FractionalUnits) {
    EXPECT_DOUBLE_EQ(secs(5400).Hours(), 1.5);
    EXPECT_DOUBLE_EQ(secs(90).Minutes(), 1.5);
    EXPECT_DOUBLE_EQ(Duration(1500 * Millisecond).Seconds(), 1.5);
    EXPECT_DOUBLE_EQ(Duration(36 * Hour).Days(), 1.5);
    EXPECT_DOUBLE_EQ(Duration(14 * Day).Weeks(), 2);
    EXPECT_DOUBLE_EQ(Duration(45 * Day).Months(), 1.5);
    EXPECT_DOUBLE_EQ(Duration(365 * Day).Years(), 1);
    // Whole and fractional parts both carry the sign: -1 and -0.5.
    EXPECT_DOUBLE_EQ(secs(-5400).Hours(), -1.5);
}

TEST(Arithmetic, SumsAndRounding) {
    EXPECT_EQ(secs(10).Add(secs(5)), secs(15));
    EXPECT_EQ(secs(10).Sub(secs(15)), secs(-5));
    Duration max(std::numeric_limits<std::int64_t>::max());
    Duration min(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(max.Add(secs(1)), max);  // saturates instead of wrapping
    EXPECT_EQ(min.Sub(secs(1)), min);
    EXPECT_EQ(Duration(1500 * Millisecond).Round(secs(1)), secs(2));
    EXPECT_EQ(Duration(1499 * Millisecond).Round(secs(1)), secs(1));
    // Halves go away from zero on both sides, so -1.5 s becomes -2 s and not -1 s.
    EXPECT_EQ(Duration(-1500 * Millisecond).Round(secs(1)), secs(-2));
    EXPECT_EQ(Duration(-1499 * Millisecond).Round(secs(1)), secs(-1));
    EXPECT_EQ(secs(7).Round(Duration()), secs(7));
    // The nearest multiple of 10 s lies above the largest span, so the result is clamped to the
    // maximum.
    EXPECT_EQ(max.Round(secs(10)), max);
    EXPECT_EQ(Duration(1999 * Millisecond).Truncate(secs(1)), secs(1));
    EXPECT_EQ(Duration(-1999 * Millisecond).Truncate(secs(1)), secs(-1));
    // A negative step leaves the span as it is, just as the zero step does for Round above.
    EXPECT_EQ(secs(7).Truncate(secs(-1)), secs(7));
}

TEST(Text, Forms) {
    // The micro sign is spelled as its UTF-8 bytes, which must equal what String() writes. The
    // last two rows differ in their final digit, 7 and 8, because the negative range reaches one
    // nanosecond further.
    struct Case {
        Duration d;
        std::string text;
    } cases[] = {
        {Duration(), "0s"},
        {Duration(1), "1ns"},
        {Duration(1500), "1.5\xc2\xb5s"},
        {Duration(2 * Millisecond), "2ms"},
        {Duration(1234567), "1.234567ms"},
        {secs(3), "3s"},
        {Duration(2 * Minute + 500 * Millisecond), "2m0.5s"},
        {secs(3600), "1h0m0s"},
        {secs(3723), "1h2m3s"},
        {secs(-3), "-3s"},
        {Duration(-1), "-1ns"},
        {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.text);
}

}  // namespace
}  // namespace qrv::domain::duration
