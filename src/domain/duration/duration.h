// Spans of time: the estimated duration of a test case version and the time needed by an
// executed step or protocol, kept as a signed 64-bit count of nanoseconds, built from hours,
// minutes and seconds, read from the execution pages' JSON and split back for display.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <tuple>

#include "domain/errs/errs.h"
#include "platform/json/json.h"

namespace qrv::domain::duration {

namespace json = qrv::platform::json;

inline constexpr std::int64_t Nanosecond = 1;
inline constexpr std::int64_t Microsecond = 1000 * Nanosecond;
inline constexpr std::int64_t Millisecond = 1000 * Microsecond;
inline constexpr std::int64_t Second = 1000 * Millisecond;
inline constexpr std::int64_t Minute = 60 * Second;
inline constexpr std::int64_t Hour = 60 * Minute;
inline constexpr std::int64_t Day = 24 * Hour;
inline constexpr std::int64_t Week = 7 * Day;
inline constexpr std::int64_t Month = 30 * Day;  // fixed 30 days
inline constexpr std::int64_t Year = 365 * Day;  // fixed 365 days

class Duration {
public:
    constexpr Duration() = default;
    constexpr explicit Duration(std::int64_t nanoseconds) : ns_(nanoseconds) {}
    constexpr explicit Duration(std::chrono::nanoseconds d) : ns_(d.count()) {}

    constexpr std::int64_t Nanoseconds() const { return ns_; }
    constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

    // Sums saturate at the ends of the 64-bit range instead of wrapping.
    Duration Add(Duration s) const;
    Duration Sub(Duration s) const;

    // The span in a unit as a fraction: whole units plus the remainder divided by the unit.
    double Hours() const;
    double Minutes() const;
    double Seconds() const;
    double Days() const;
    double Weeks() const;
    double Months() const;
    double Years() const;

    // Whole hours (not reduced), then minutes in the hour and seconds in the minute.
    std::tuple<std::int32_t, std::int32_t, std::int32_t> ConvertToHHMMSS() const;
    // Parts for display; remainders keep the sign of the span.
    std::int32_t GetSecondInMinute() const;
    std::int32_t GetMinuteInHour() const;
    std::int32_t GetHourInDay() const;
    std::int32_t GetDayInYear() const;
    std::int32_t GetDayInMonth() const;
    std::int32_t GetDayInWeek() const;  // day within a 30-day month, modulo 7 (not a weekday)
    std::int32_t GetWeekInYear() const;
    std::int32_t GetMonthInYear() const;

    // Rounded to the nearest multiple of m (halves away from zero), or cut toward zero; an m of
    // zero or less gives the span unchanged. Rounding beyond the range saturates.
    Duration Round(Duration m) const;
    Duration Truncate(Duration m) const;

    // "0s", "1.5µs", "2m0.5s", "1h0m0s", "-3s".
    std::string String() const;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
    friend constexpr bool operator==(const Duration&, const Duration&) = default;

private:
    std::int64_t ns_ = 0;
};

// hours × hour + minutes × minute + seconds × second, any signs; a total beyond the 64-bit
// nanosecond range saturates (use CheckedNewDuration to refuse it).
Duration NewDuration(std::int64_t hours, std::int64_t minutes, std::int64_t seconds);
// The same, or nothing when the total does not fit a signed 64-bit nanosecond count.
std::expected<Duration, errs::Error> CheckedNewDuration(std::int64_t hours, std::int64_t minutes, std::int64_t seconds);

// The estimated duration of the test forms: negative hours or minutes, and a total beyond the
// 64-bit nanosecond range, fail with InvalidTestDuration (the span would be −1 ns).
std::expected<Duration, errs::Error> GetDuration(std::int64_t hours, std::int64_t mins,
                                                 std::source_location where = std::source_location::current());

// 400 "Invalid Test Duration", "The test duration is invalid", log "Invalid test duration send
// by client.", created at `where`.
errs::Error InvalidTestDuration(std::source_location where = std::source_location::current());

// Written as {"Duration": nanoseconds}; read from an object whose members are all integers
// that fit 32 bits, taking "hours", "minutes" and "seconds" (exact keys, missing ones 0) into
// NewDuration, replacing the value. A total beyond the 64-bit range is a reading error. JSON
// null reads as the zero span; a caller that must tell null apart reads into a
// std::shared_ptr<Duration> (null leaves it empty) or looks at the parsed value first.
void WriteJSON(json::Writer& w, const Duration& d);
json::Status ReadJSON(const json::Value& j, Duration& d);

}  // namespace qrv::domain::duration
