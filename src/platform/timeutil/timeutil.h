// Points in time as the system keeps them: a small value type that can hold the zero time
// (0001-01-01 00:00:00 UTC) and any instant to the nanosecond, with a zone offset for display,
// plus the clock, the rounding to whole seconds and the stored and RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qrv::platform::timeutil {

// The calendar parts of a time in its own zone offset.
struct Civil {
    std::int64_t Year = 1;
    int Month = 1;  // 1..12
    int Day = 1;    // 1..31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    std::int32_t Nanosecond = 0;
};

// A point in time. The default value is the zero time, 0001-01-01 00:00:00 UTC, which the
// system uses for "no date" (std::chrono's nanosecond clock cannot reach year 1, hence a type
// of our own). The offset only affects how the time is written; two times compare by instant
// first, then by offset. Use Equal to compare instants alone.
class Time {
public:
    constexpr Time() = default;

    // From seconds and nanoseconds since 1970-01-01 UTC (nsec may be outside 0..999999999).
    static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
    static Time FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t);
    // From calendar parts read in the zone of the given offset (seconds east of UTC). Parts are
    // not checked or normalised beyond what the arithmetic does (month 13 is next January).
    static Time FromCivil(const Civil& c, std::int32_t offsetSeconds = 0);

    std::int64_t Unix() const;                         // whole seconds since 1970-01-01 UTC (floor)
    std::int32_t Nanosecond() const { return nsec_; }  // 0..999999999
    std::int32_t Offset() const { return offset_; }    // seconds east of UTC
    bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
    bool IsUTC() const { return offset_ == 0; }

    // The same instant written with another offset.
    Time UTC() const { return In(0); }
    Time In(std::int32_t offsetSeconds) const;

    // Calendar parts in the time's own offset.
    Civil Parts() const;

    // As a std::chrono time point; instants outside its range (about 1677..2262) saturate.
    std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const;

    Time Add(std::chrono::nanoseconds d) const;
    // t - u, saturating at the range of a 64-bit nanosecond count.
    std::chrono::nanoseconds Sub(const Time& u) const;

    bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
    bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
    bool After(const Time& u) const { return u.Before(*this); }

    friend auto operator<=>(const Time&, const Time&) = default;
    friend bool operator==(const Time&, const Time&) = default;

private:
    std::int64_t sec_ = 0;     // seconds since 0001-01-01 00:00:00 UTC
    std::int32_t nsec_ = 0;    // 0..999999999
    std::int32_t offset_ = 0;  // seconds east of UTC, for display
};

// The zero time (same as Time{}).
constexpr Time Zero() { return Time{}; }

// The current instant, in UTC.
Time Now();

// t rounded to the nearest whole second, a half second rounding up (later).
Time RoundToSecond(const Time& t);

// The current time in UTC rounded to the nearest whole second: the creation, registration and
// membership dates of new records.
Time NowRounded();

// t with the fraction of its second dropped.
Time TruncateToSecond(const Time& t);

// The same instant written with the offset the machine's local zone has at that instant (UTC
// when the zone cannot be read).
Time InLocal(const Time& t);

// Calendar arithmetic in the time's own offset: the years, months and days are added to its
// parts and the result normalised (31 March minus one month is 3 March), the clock time kept.
Time AddDate(const Time& t, int years, int months, int days);

// The stored text form, in UTC, fraction dropped: "2006-01-02 15:04:05".
std::string FormatStored(const Time& t);
// Reads the stored form as UTC; anything else is an error.
std::expected<Time, std::string> ParseStored(std::string_view s);

// RFC 3339 with nanoseconds where not zero (trailing zeros dropped) and the zone offset ("Z" for
// UTC): "2006-01-02T15:04:05.5+01:00". Years outside 0..9999 are written with their digits.
std::string FormatRFC3339(const Time& t);
// Reads RFC 3339 (a fraction of any length up to nine digits, "Z" or "±hh:mm"), keeping the offset.
std::expected<Time, std::string> ParseRFC3339(std::string_view s);

}  // namespace qrv::platform::timeutil
