/*
 * Does the arithmetic, splitting, text form and JSON form of a span held as one signed 64-bit
 * count of nanoseconds. Totals that may leave that range are worked out in 128 bits first. They
 * are then either clamped to the limits, as in Add, Sub, Round and NewDuration, or refused, as in
 * CheckedNewDuration and its callers GetDuration and ReadJSON. Splitting uses integer division,
 * which cuts toward zero, so the parts of a negative span are negative or zero.
 */
#include "domain/duration/duration.h"

#include <limits>

#include <fmt/format.h>

namespace qrv::domain::duration {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The comparison has to happen in 128 bits, before the cast, since the cast would drop the upper
// bits.
std::int64_t saturate(__int128 v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

bool fits(__int128 v) { return v >= kMin && v <= kMax; }

// Cannot overflow: a 64-bit factor times an hour in nanoseconds stays below 2^105, and three such
// products are far from the 128-bit limit.
__int128 total(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return static_cast<__int128>(hours) * Hour + static_cast<__int128>(minutes) * Minute +
           static_cast<__int128>(seconds) * Second;
}

// Splits off whole units first, because a double holds integers exactly only up to 2^53 and a long
// span in nanoseconds exceeds that. For 5400 s in hours, whole is 1 and rest is 1800 s, giving
// 1.5; for -5400 s both parts are negative, giving -1.5.
double inUnit(std::int64_t ns, std::int64_t unit) {
    std::int64_t whole = ns / unit;
    std::int64_t rest = ns % unit;
    return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit);
}

// Digits of a fraction of `places` decimal places, without trailing zeros ("" for zero).
std::string fraction(std::uint64_t value, int places) {
    if (value == 0) return "";
    // Padding to the full width keeps the leading zeros: 5 with three places becomes "005" and
    // then ".005", not ".5". The value must be below ten to the power of places.
    std::string digits = fmt::format("{:0{}d}", value, places);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return "." + digits;
}

}  // namespace

Duration Duration::Add(Duration s) const { return Duration(saturate(static_cast<__int128>(ns_) + s.ns_)); }
Duration Duration::Sub(Duration s) const { return Duration(saturate(static_cast<__int128>(ns_) - s.ns_)); }

double Duration::Hours() const { return inUnit(ns_, Hour); }
double Duration::Minutes() const { return inUnit(ns_, Minute); }
double Duration::Seconds() const { return inUnit(ns_, Second); }
double Duration::Days() const { return inUnit(ns_, Day); }
double Duration::Weeks() const { return inUnit(ns_, Week); }
double Duration::Months() const { return inUnit(ns_, Month); }
double Duration::Years() const { return inUnit(ns_, Year); }

// The parts are computed from the whole units in integers (the fractional accessors would give
// the same whole units, but lose them to rounding for very long spans).
std::tuple<std::int32_t, std::int32_t, std::int32_t> Duration::ConvertToHHMMSS() const {
    // The hours fit 32 bits, since the longest span has 2562047 of them.
    return {static_cast<std::int32_t>(ns_ / Hour), GetMinuteInHour(), GetSecondInMinute()};
}
std::int32_t Duration::GetSecondInMinute() const { return static_cast<std::int32_t>(ns_ / Second % 60); }
std::int32_t Duration::GetMinuteInHour() const { return static_cast<std::int32_t>(ns_ / Minute % 60); }
std::int32_t Duration::GetHourInDay() const { return static_cast<std::int32_t>(ns_ / Hour % 24); }
std::int32_t Duration::GetDayInYear() const { return static_cast<std::int32_t>(ns_ / Day % 365); }
// Counts in 30-day months within the 365-day year: day 400 is 35 days into the year and so 5 days
// into the month.
std::int32_t Duration::GetDayInMonth() const { return static_cast<std::int32_t>(ns_ / Day % 365 % 30); }
std::int32_t Duration::GetDayInWeek() const { return static_cast<std::int32_t>(ns_ / Day % 365 % 30 % 7); }
std::int32_t Duration::GetWeekInYear() const { return static_cast<std::int32_t>(ns_ / Day % 365 / 7); }
// Twelve 30-day months make 360 days, so this wraps before GetDayInYear does: at 364 days the
// month is 12 % 12 = 0 while the day in the year is still 364.
std::int32_t Duration::GetMonthInYear() const { return static_cast<std::int32_t>(ns_ / Month % 12); }

Duration Duration::Round(Duration m) const {
    if (m.ns_ <= 0) return *this;
    __int128 d = ns_;
    __int128 r = d % m.ns_;  // sign of d
    __int128 down = d - r;   // toward zero
    __int128 ar = r < 0 ? -r : r;
    // Doubling the remainder avoids halving m, which would lose half a nanosecond for odd m.
    // Rounding to 1 s, 1499 ms gives 998 < 1000 and goes down; 1500 ms gives 1000, which is not
    // less, and goes away from zero.
    if (ar * 2 < m.ns_) return Duration(saturate(down));
    return Duration(saturate(d < 0 ? down - m.ns_ : down + m.ns_));
}

Duration Duration::Truncate(Duration m) const {
    if (m.ns_ <= 0) return *this;
    // The remainder has the sign of the span, so the subtraction moves toward zero and cannot
    // overflow: -1999 ms cut to 1 s has remainder -999 ms and gives -1 s.
    return Duration(ns_ - ns_ % m.ns_);
}

std::string Duration::String() const {
    if (ns_ == 0) return "0s";
    // Negates in unsigned arithmetic because the magnitude of the smallest value, 2^63, does not
    // fit the signed type.
    std::uint64_t u = ns_ < 0 ? 0 - static_cast<std::uint64_t>(ns_) : static_cast<std::uint64_t>(ns_);
    std::string out = ns_ < 0 ? "-" : "";
    if (u < static_cast<std::uint64_t>(Microsecond)) {
        out += fmt::format("{}ns", u);
    } else if (u < static_cast<std::uint64_t>(Millisecond)) {
        out += fmt::format("{}{}µs", u / 1000, fraction(u % 1000, 3));
    } else if (u < static_cast<std::uint64_t>(Second)) {
        out += fmt::format("{}{}ms", u / 1000000, fraction(u % 1000000, 6));
    } else {
        std::uint64_t secs = u / 1000000000;
        std::string frac = fraction(u % 1000000000, 9);
        std::uint64_t hours = secs / 3600;
        // Total minutes, reduced only when printed. For 3600 s this is 60, so the minutes are
        // shown as "0m" and the text is "1h0m0s".
        std::uint64_t minutes = secs / 60;
        if (hours > 0) out += fmt::format("{}h", hours);
        if (minutes > 0) out += fmt::format("{}m", minutes % 60);
        out += fmt::format("{}{}s", secs % 60, frac);
    }
    return out;
}

Duration NewDuration(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return Duration(saturate(total(hours, minutes, seconds)));
}

std::expected<Duration, errs::Error> CheckedNewDuration(std::int64_t hours, std::int64_t minutes,
                                                        std::int64_t seconds) {
    __int128 t = total(hours, minutes, seconds);
    if (!fits(t)) {
        return std::unexpected(errs::Error(
            fmt::format("duration of {} hours, {} minutes and {} seconds is out of range", hours, minutes, seconds)));
    }
    return Duration(static_cast<std::int64_t>(t));
}

errs::Error InvalidTestDuration(std::source_location where) {
    return errs::Error::Answer(400, "Invalid Test Duration", "The test duration is invalid",
                               "Invalid test duration send by client.", where);
}

std::expected<Duration, errs::Error> GetDuration(std::int64_t hours, std::int64_t mins, std::source_location where) {
    // Each part is checked by itself, since 1 hour and -30 minutes would add up to a valid
    // positive span.
    if (hours < 0 || mins < 0) return std::unexpected(InvalidTestDuration(where));
    auto d = CheckedNewDuration(hours, mins, 0);
    // Replaces the range error with the same 400 answer that negative input gets.
    if (!d) return std::unexpected(InvalidTestDuration(where));
    return *d;
}

void WriteJSON(json::Writer& w, const Duration& d) {
    w.BeginObject();
    w.Key("Duration");
    w.Int(d.Nanoseconds());
    w.EndObject();
}

json::Status ReadJSON(const json::Value& j, Duration& d) {
    if (j.IsNull()) {
        d = Duration();
        return {};
    }
    if (!j.IsObject()) return std::unexpected(json::TypeError(j, "map[string]int32"));
    // Checks each member, also those with unknown keys, before anything is taken over. A bad value
    // therefore fails the reading and leaves d as it was.
    for (const auto& m : j.Members()) {
        if (m.value.IsNull()) continue;
        auto n = json::ReadInt(m.value, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), "int32");
        if (!n) return std::unexpected(n.error());
    }
    auto part = [&](std::string_view key) -> std::int64_t {
        const json::Value* v = j.Find(key);
        if (!v || v->IsNull()) return 0;
        // The dereference relies on the loop above, which has already read each non-null member
        // with the same limits.
        return *json::ReadInt(*v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                              "int32");
    };
    // Three values that fit 32 bits can still exceed the range together or alone, as 2147483647
    // hours does.
    auto checked = CheckedNewDuration(part("hours"), part("minutes"), part("seconds"));
    if (!checked) return std::unexpected(json::Error{"json: " + checked.error().Text()});
    d = *checked;
    return {};
}

}  // namespace qrv::domain::duration
