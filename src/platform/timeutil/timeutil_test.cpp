/*
 * Pins down how time values behave: conversion between calendar parts and Unix seconds, rounding,
 * the stored and RFC 3339 texts, saturating arithmetic and calendar date shifts. Most expected
 * values are built from calendar parts through one helper, and a few absolute Unix numbers anchor
 * that helper itself. Two comparisons are in play: == looks at instant and offset together, while
 * Equal looks at the instant alone. The cases share no state, so their order does not matter.
 */
#include "platform/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace qrv::platform::timeutil {
namespace {

// The parts are wall time in the given offset, which is in seconds east of UTC: 09:41:07 with off
// = -7200 is the instant 11:41:07 UTC.
Time at(std::int64_t y, int mo, int d, int h, int mi, int s, std::int32_t ns = 0, std::int32_t off = 0) {
    return Time::FromCivil(Civil{y, mo, d, h, mi, s, ns}, off);
}

TEST(Time, ZeroTimeIsYearOne) {
    Time z;
    EXPECT_TRUE(z.IsZero());
    EXPECT_EQ(z, Zero());
    // 719162 days of 86400 seconds lie between 0001-01-01 and 1970-01-01.
    EXPECT_EQ(z.Unix(), -62135596800);
    Civil c = z.Parts();
    EXPECT_EQ(c.Year, 1);
    EXPECT_EQ(c.Month, 1);
    EXPECT_EQ(c.Day, 1);
    EXPECT_EQ(FormatStored(z), "0001-01-01 00:00:00");
    EXPECT_EQ(FormatRFC3339(z), "0001-01-01T00:00:00Z");
    // The Unix epoch is an ordinary instant, so a second count of 0 must not be taken for the zero
    // time.
    EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, CivilAndUnixAgree) {
    EXPECT_EQ(at(1970, 1, 1, 0, 0, 0).Unix(), 0);
    EXPECT_EQ(at(2018, 11, 23, 9, 41, 7).Unix(), 1542966067);
    // 2000 is divisible by 400 and therefore keeps its leap day, unlike 1900.
    EXPECT_EQ(at(2000, 2, 29, 12, 0, 0).Unix(), 951825600);
    // calendar parts come back in the time's own offset
    Time t = at(2024, 1, 1, 0, 30, 0, 0, 3600);
    // 00:30 at one hour east is 23:30 of the previous day in UTC, which here also changes the
    // year.
    EXPECT_EQ(t.UTC().Parts().Year, 2023);
    EXPECT_EQ(t.UTC().Parts().Hour, 23);
    EXPECT_EQ(t.Parts().Hour, 0);
    EXPECT_TRUE(t.Equal(t.UTC()));
    EXPECT_NE(t, t.UTC());  // the offset is part of the value
    // before 1970 and far beyond the nanosecond clock's range
    EXPECT_EQ(FormatStored(at(1600, 3, 1, 1, 2, 3)), "1600-03-01 01:02:03");
    EXPECT_EQ(FormatStored(at(9999, 12, 31, 23, 59, 59)), "9999-12-31 23:59:59");
}

TEST(Time, RoundsToNearestSecondHalfUp) {
    struct Case {
        std::int32_t nanos;
        int second;
    } cases[] = {{0, 0}, {400'000'000, 0}, {499'999'999, 0}, {500'000'000, 1}, {999'999'999, 1}};
    for (const auto& c : cases) {
        Time r = RoundToSecond(at(2024, 5, 6, 10, 0, 0, c.nanos));
        EXPECT_EQ(r, at(2024, 5, 6, 10, 0, c.second)) << c.nanos;
        EXPECT_EQ(r.Nanosecond(), 0);
    }
    // a carry crosses day and year
    EXPECT_EQ(RoundToSecond(at(2023, 12, 31, 23, 59, 59, 500'000'000)), at(2024, 1, 1, 0, 0, 0));
    // The same input rounds up to 10:00:01; truncation must drop even the last nanosecond before
    // the carry.
    EXPECT_EQ(TruncateToSecond(at(2024, 5, 6, 10, 0, 0, 999'999'999)), at(2024, 5, 6, 10, 0, 0));
}

TEST(Time, NowRoundedIsWholeSecondsInUTC) {
    Time before = Now();
    Time r = NowRounded();
    Time after = Now();
    EXPECT_EQ(r.Nanosecond(), 0);
    EXPECT_TRUE(r.IsUTC());
    // Rounding moves the reading by at most half a second and the reading lies between the two
    // Now() calls, so neither difference may exceed 500 ms as long as the clock is not set back
    // meanwhile.
    EXPECT_LE(before.Sub(r).count(), 500'000'000);
    EXPECT_LE(r.Sub(after).count(), 500'000'000);
}

TEST(Time, StoredForm) {
    Time t = at(2018, 11, 23, 9, 41, 7, 900'000'000, -7200);
    EXPECT_EQ(FormatStored(t), "2018-11-23 11:41:07");  // UTC, fraction dropped
    auto back = ParseStored("2018-11-23 11:41:07");
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equal(TruncateToSecond(t)));
    // Covers a missing time, the "T" separator, month 13, 29 February of a common year, hour 24,
    // second 60, trailing text and a non-digit.
    for (std::string_view bad :
         {"", "2018-11-23", "2018-11-23T11:41:07", "2018-13-01 00:00:00", "2018-02-29 00:00:00", "2018-11-23 24:00:00",
          "2018-11-23 11:41:60", "2018-11-23 11:41:07Z", "x018-11-23 11:41:07"}) {
        EXPECT_FALSE(ParseStored(bad)) << bad;
    }
}

TEST(Time, RFC3339Form) {
    struct Case {
        Time t;
        std::string text;
    } cases[] = {
        {at(2018, 11, 23, 9, 41, 7), "2018-11-23T09:41:07Z"},
        {at(2018, 11, 23, 9, 41, 7, 500'000'000), "2018-11-23T09:41:07.5Z"},
        {at(2018, 11, 23, 9, 41, 7, 123'456'789), "2018-11-23T09:41:07.123456789Z"},
        {at(2018, 11, 23, 9, 41, 7, 1000), "2018-11-23T09:41:07.000001Z"},
        {at(2018, 11, 23, 9, 41, 7, 0, 3600 + 1800), "2018-11-23T09:41:07+01:30"},
        {at(2018, 11, 23, 9, 41, 7, 0, -5 * 3600), "2018-11-23T09:41:07-05:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.t), c.text);
        auto back = ParseRFC3339(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        EXPECT_EQ(*back, c.t) << c.text;  // instant and offset
    }
    // The parser takes forms the formatter does not print: trailing zeros in the fraction, and
    // "+00:00" for a zero offset.
    EXPECT_EQ(*ParseRFC3339("2018-11-23T09:41:07.5000+00:00"), at(2018, 11, 23, 9, 41, 7, 500'000'000));
    for (std::string_view bad : {"", "2018-11-23T09:41:07", "2018-11-23 09:41:07Z", "2018-11-23T09:41:07.Z",
                                 "2018-11-23T09:41:07+0100", "2018-11-23T09:41:07Zx", "2018-11-23T09:41:07+24:00"}) {
        EXPECT_FALSE(ParseRFC3339(bad)) << bad;
    }
}

TEST(Time, ArithmeticSaturates) {
    Time t = at(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(t.Add(std::chrono::nanoseconds(-1)), at(2023, 12, 31, 23, 59, 59, 999'999'999));
    EXPECT_EQ(t.Add(std::chrono::seconds(86400)).Sub(t), std::chrono::seconds(86400));
    // the zero time is far before what a 64-bit nanosecond count can reach from 2024
    EXPECT_EQ(t.Sub(Time{}).count(), std::numeric_limits<std::int64_t>::max());
    // The gap is about 6.4e19 ns, while a signed 64-bit count ends near 9.2e18, so the difference
    // sticks at the limit of its sign.
    EXPECT_EQ(Time{}.Sub(t).count(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(Time{}.Before(t));
    EXPECT_LT(Time{}, t);
    auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'542'966'067'250'000'000));
    EXPECT_EQ(Time::FromSysTime(sys), at(2018, 11, 23, 9, 41, 7, 250'000'000));
    EXPECT_EQ(Time::FromSysTime(sys).SysTime(), sys);
    // The nanoseconds count forward from the second: -1 s plus 0.5 s is half a second before 1970.
    EXPECT_EQ(Time::FromUnix(-1, 500'000'000), at(1969, 12, 31, 23, 59, 59, 500'000'000));
    // absurd calendar parts saturate instead of overflowing
    Time far = at(std::numeric_limits<std::int64_t>::max(), 1, 1, 0, 0, 0);
    EXPECT_TRUE(far.After(t));
    EXPECT_TRUE(at(std::numeric_limits<std::int64_t>::min(), 1, 1, 0, 0, 0).Before(Time{}));
    EXPECT_FALSE(FormatRFC3339(far).empty());
}

TEST(Time, AddDateIsCalendarArithmeticInTheTimesOffset) {
    // Years and months move first, then days: 2024-02-29 less 4 years and 2 months is 2019-12-29,
    // and one day less is the 28th.
    struct Row {
        Time from;
        int years, months, days;
        Time want;
    } rows[] = {
        {at(2024, 3, 1, 10, 0, 0), 0, 0, -1, at(2024, 2, 29, 10, 0, 0)},
        {at(2023, 3, 31, 8, 30, 0), 0, -1, 0, at(2023, 3, 3, 8, 30, 0)},  // 31 February is 3 March
        {at(2024, 2, 29, 0, 0, 0), -4, -2, -1, at(2019, 12, 28, 0, 0, 0)},
        {at(2024, 1, 1, 23, 0, 0, 0, 3600), 0, 0, -1, at(2023, 12, 31, 23, 0, 0, 0, 3600)},
    };
    for (const auto& row : rows) {
        Time got = AddDate(row.from, row.years, row.months, row.days);
        EXPECT_EQ(got, row.want) << FormatRFC3339(row.from) << " " << row.years << "/" << row.months << "/" << row.days
                                 << " gave " << FormatRFC3339(got);
    }
}

TEST(Time, InLocalKeepsTheInstant) {
    // The 5 ns would reveal a conversion that passes through whole seconds.
    Time t = at(2024, 6, 1, 12, 0, 0, 5);
    Time local = InLocal(t);
    EXPECT_TRUE(local.Equal(t));
    // Holds in whatever zone the machine is set to, since UTC() removes the offset again.
    EXPECT_EQ(local.UTC(), t);
}

}  // namespace
}  // namespace qrv::platform::timeutil
