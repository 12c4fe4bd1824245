/*
 * Does the arithmetic, parsing and formatting of times held as seconds since year 1, nanoseconds
 * and a display offset. Calendar work goes through day numbers: Parts turns an instant into fields
 * with civilFromDays, and FromCivil turns fields back with daysFromCivil, normalising months and
 * days on the way. The parsers fill a Civil in parseDateTime and hand it to FromCivil; the
 * formatters start from Parts. Sums that could leave 64 bits are done in __int128 and clamped by
 * saturate. Divisions of values that may be negative round down, so that remainders never go below
 * zero.
 */
#include "platform/timeutil/timeutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/text/text.h"

namespace qrv::platform::timeutil {

namespace {

using text::ParseDigits;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01 (719162 days).
constexpr std::int64_t kUnixToInternal = 62'135'596'800;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Rounds towards negative infinity, whereas C++ division rounds towards zero. For -1 second and
// 86400 this gives day -1, and floorMod gives 86399, the last second of 1969-12-31.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

std::int64_t saturate(__int128 v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Counts years from March, so the leap day falls at the end and month lengths follow one
    // formula. January and February therefore belong to the year before. 1970-01-01 becomes year
    // 1969 with mp = 10 and doy = 306; era 4 and doe = 135080 add up to 719468, and the result is
    // 0.
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of a 400-year era, 146096 -
    // 100 + 4 - 1 = 145999 gives year 399; without the last term it would be 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March-based year: January and February belong to the next calendar year.
    y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

void appendYear(std::string& out, std::int64_t y) {
    // The sign is written apart because the width in the format would count it: year -5 becomes
    // -0005, not -005.
    if (y < 0) {
        out += '-';
        out += fmt::format("{:04d}", -y);
    } else {
        out += fmt::format("{:04d}", y);
    }
}

// Reads "YYYY-MM-DD" sep "HH:MM:SS" and an optional fraction; returns the position after them.
std::expected<std::size_t, std::string> parseDateTime(std::string_view s, char sep1, char sep2, Civil& c) {
    int y, mo, d, h, mi, se;
    // The order matters: the length is checked before single characters are read by index, while
    // ParseDigits checks its own bounds.
    if (!ParseDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
        !ParseDigits(s, 8, 2, d) || (s[10] != sep1 && s[10] != sep2) || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
        !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se)) {
        return std::unexpected(std::string("cannot parse the text as a date and time"));
    }
    if (mo < 1 || mo > 12) return std::unexpected(std::string("month out of range"));
    // Comes after the month check because daysIn needs a valid month.
    if (d < 1 || d > daysIn(y, mo)) return std::unexpected(std::string("day out of range"));
    if (h > 23) return std::unexpected(std::string("hour out of range"));
    if (mi > 59) return std::unexpected(std::string("minute out of range"));
    if (se > 59) return std::unexpected(std::string("second out of range"));
    c = Civil{y, mo, d, h, mi, se, 0};
    std::size_t pos = 19;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        std::int32_t ns = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the value is cut rather than rounded
            // and stays within 32 bits.
            if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::unexpected(std::string("missing digits of the fraction of a second"));
        // Scales a short fraction to nanoseconds: ".5" gives 5, then eight multiplications make it
        // 500000000.
        for (std::size_t k = pos - start; k < 9; ++k) ns *= 10;
        c.Nanosecond = ns;
    }
    return pos;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
    Time t;
    // Whole seconds inside nsec are carried over, also downwards: sec 0 with nsec -1 becomes
    // second -1 with 999999999 nanoseconds.
    __int128 s = static_cast<__int128>(sec) + floorDiv(nsec, kNanosPerSecond) + kUnixToInternal;
    t.sec_ = saturate(s);
    t.nsec_ = static_cast<std::int32_t>(floorMod(nsec, kNanosPerSecond));
    return t;
}

Time Time::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> tp) {
    std::int64_t ns = tp.time_since_epoch().count();
    return FromUnix(floorDiv(ns, kNanosPerSecond), floorMod(ns, kNanosPerSecond));
}

Time Time::FromCivil(const Civil& c, std::int32_t offsetSeconds) {
    // Years beyond any representable instant are clamped, so the day arithmetic cannot overflow.
    constexpr std::int64_t kYearLimit = 300'000'000'000;
    // Months count from zero here: month 13 gives 12, the next year and January; month 0 gives -1,
    // the previous year and December.
    std::int64_t y = std::clamp<std::int64_t>(c.Year, -kYearLimit, kYearLimit) + floorDiv(c.Month - 1, 12);
    int m = static_cast<int>(floorMod(c.Month - 1, 12)) + 1;
    // Counts on from the first of the month, so a day past its end runs into the next month: 31
    // February is 3 March, or 2 March in a leap year.
    __int128 days = static_cast<__int128>(daysFromCivil(y, m, 1)) + (c.Day - 1);
    // The offset is subtracted to get from local time to UTC: 12:00 at +3600 is 11:00 UTC.
    __int128 secs = days * 86400 + static_cast<__int128>(c.Hour) * 3600 + static_cast<__int128>(c.Minute) * 60 +
                    c.Second - offsetSeconds;
    Time t = FromUnix(saturate(secs), c.Nanosecond);
    t.offset_ = offsetSeconds;
    return t;
}

std::int64_t Time::Unix() const { return saturate(static_cast<__int128>(sec_) - kUnixToInternal); }

Time Time::In(std::int32_t offsetSeconds) const {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
}

Civil Time::Parts() const {
    // Adding the offset before the split into days lets the date change with the zone.
    __int128 local = static_cast<__int128>(sec_) - kUnixToInternal + offset_;
    std::int64_t l = saturate(local);
    std::int64_t days = floorDiv(l, 86400);
    std::int64_t rest = floorMod(l, 86400);
    Civil c;
    civilFromDays(days, c.Year, c.Month, c.Day);
    c.Hour = static_cast<int>(rest / 3600);
    c.Minute = static_cast<int>(rest / 60 % 60);
    c.Second = static_cast<int>(rest % 60);
    c.Nanosecond = nsec_;
    return c;
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::SysTime() const {
    // Multiplied in 128 bits, since the nanoseconds of distant years exceed 64 bits.
    __int128 ns = (static_cast<__int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_;
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(saturate(ns)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
    std::int64_t n = d.count();
    Time t = *this;
    // Both parts are 0 to 999999999, so the carry is 0 or 1. Adding -500 ms to a fraction of 0.2 s
    // gives floorMod 500000000, a sum of 700000000 and a floorDiv of -1: the previous second plus
    // 0.7.
    std::int64_t ns = static_cast<std::int64_t>(nsec_) + floorMod(n, kNanosPerSecond);
    __int128 s = static_cast<__int128>(sec_) + floorDiv(n, kNanosPerSecond) + ns / kNanosPerSecond;
    t.sec_ = saturate(s);
    t.nsec_ = static_cast<std::int32_t>(ns % kNanosPerSecond);
    return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
    // The difference of the nanoseconds may be negative; the sum in one wide number takes care of
    // the borrow.
    __int128 ns = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
    return std::chrono::nanoseconds(saturate(ns));
}

Time Now() {
    return Time::FromSysTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time RoundToSecond(const Time& t) {
    Time r = TruncateToSecond(t);
    // Must look at t, as the fraction of r is already zero.
    if (t.Nanosecond() >= kNanosPerSecond / 2) r = r.Add(std::chrono::seconds(1));
    return r;
}

Time TruncateToSecond(const Time& t) { return t.Add(std::chrono::nanoseconds(-t.Nanosecond())); }

Time NowRounded() { return RoundToSecond(Now()); }

Time InLocal(const Time& t) {
    const std::time_t sec = static_cast<std::time_t>(t.Unix());
    // Asks for the offset in force at this instant, so summer time is taken into account.
    std::tm local{};
    if (!localtime_r(&sec, &local)) return t.UTC();
    return t.In(static_cast<std::int32_t>(local.tm_gmtoff));
}

Time AddDate(const Time& t, int years, int months, int days) {
    Civil c = t.Parts();
    c.Year += years;
    c.Month += months;
    c.Day += days;
    // Uses t's fixed offset, not the rules of a zone, so a date moved across a change to summer
    // time keeps the old offset.
    return Time::FromCivil(c, t.Offset());
}

std::string FormatStored(const Time& t) {
    Civil c = t.UTC().Parts();
    std::string out;
    appendYear(out, c.Year);
    out += fmt::format("-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.Month, c.Day, c.Hour, c.Minute, c.Second);
    return out;
}

std::expected<Time, std::string> ParseStored(std::string_view s) {
    Civil c;
    auto pos = parseDateTime(s, ' ', ' ', c);
    if (!pos) return std::unexpected(pos.error());
    if (*pos != s.size()) return std::unexpected(std::string("extra text after the time"));
    return Time::FromCivil(c, 0);
}

std::string FormatRFC3339(const Time& t) {
    Civil c = t.Parts();
    std::string out;
    appendYear(out, c.Year);
    out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.Month, c.Day, c.Hour, c.Minute, c.Second);
    if (c.Nanosecond != 0) {
        // Padding to nine digits keeps leading zeros: 50000000 becomes "050000000" and then "05".
        std::string frac = fmt::format("{:09d}", c.Nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    std::int32_t off = t.Offset();
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        // The sign is split off first, as dividing a negative offset would put a minus into both
        // fields. -19800 gives 5 and 30, written -05:30.
        std::int64_t a = off < 0 ? -static_cast<std::int64_t>(off) : off;
        out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
    }
    return out;
}

std::expected<Time, std::string> ParseRFC3339(std::string_view s) {
    Civil c;
    auto posOr = parseDateTime(s, 'T', 't', c);
    if (!posOr) return std::unexpected(posOr.error());
    std::size_t pos = *posOr;
    // Must come before s[pos] is read, since a text may end right after the seconds.
    if (pos >= s.size()) return std::unexpected(std::string("missing zone offset"));
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int h, m;
        // The digits are read first, then the length is checked before the colon is looked at.
        if (!ParseDigits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !ParseDigits(s, pos + 4, 2, m)) {
            return std::unexpected(std::string("cannot parse the zone offset"));
        }
        if (h > 23 || m > 59) return std::unexpected(std::string("zone offset out of range"));
        // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
        offset = (h * 3600 + m * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::unexpected(std::string("cannot parse the zone offset"));
    }
    if (pos != s.size()) return std::unexpected(std::string("extra text after the time"));
    return Time::FromCivil(c, offset);
}

}  // namespace qrv::platform::timeutil
