/*
 * Reads and writes the system settings as JSON and converts the expiration date of the global
 * message to and from month/day/year text. Both JSON functions walk the same field table, so the
 * two directions cannot drift apart.
 */
#include "domain/system/system.h"

#include <fmt/format.h>

namespace qrv::domain::system {

using json::Field;
using json::Record;

namespace {

// A setting missing from this table is neither written nor read.
constexpr Record settingsFields{
    "system.SystemSettings",
    Field{"Id", &SystemSettings::Id},
    Field{"IsDisplayGlobalMessage", &SystemSettings::IsDisplayGlobalMessage},
    Field{"IsAccessAllowed", &SystemSettings::IsAccessAllowed},
    Field{"IsRegistrationAllowed", &SystemSettings::IsRegistrationAllowed},
    Field{"IsEmailVerification", &SystemSettings::IsEmailVerification},
    Field{"IsGlobalMessageExpirationDate", &SystemSettings::IsGlobalMessageExpirationDate},
    Field{"GlobalMessage", &SystemSettings::GlobalMessage},
    Field{"GlobalMessageType", &SystemSettings::GlobalMessageType},
    Field{"GlobalMessageTimeStamp", &SystemSettings::GlobalMessageTimeStamp},
    Field{"GlobalMessageExpirationDate", &SystemSettings::GlobalMessageExpirationDate},
    Field{"GlobalMessageExpirationDateUnix", &SystemSettings::GlobalMessageExpirationDateUnix}};

}  // namespace

// March 4, 2024 gives "03/04/2024". The minus sign is written separately because the width would
// count it: -5 would become "-005" instead of "-0005".
std::string SystemSettings::GetExpirationDateForDatePicker() const {
    timeutil::Civil c = GlobalMessageExpirationDate.Parts();
    // A year is written with at least four digits, as a date layout writes it.
    std::string year = c.Year < 0 ? fmt::format("-{:04d}", -c.Year) : fmt::format("{:04d}", c.Year);
    return fmt::format("{:02d}/{:02d}/{}", c.Month, c.Day, year);
}

namespace {

// The digits of text[at, at + n) as a number, or -1 when one of them is no digit.
int digits(std::string_view text, std::size_t at, std::size_t n) {
    // The indexing is unchecked, so the caller must make sure that at + n lies within the text.
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<timeutil::Time> ParseExpirationDate(std::string_view text) {
    // The length comes first, as it makes the fixed positions below valid; "3/4/2024" is refused.
    if (text.size() != 10 || text[2] != '/' || text[5] != '/') return std::nullopt;
    const int month = digits(text, 0, 2), day = digits(text, 3, 2), year = digits(text, 6, 4);
    // These bounds also catch the -1 from digits, and they keep the index into kDays valid.
    if (month < 1 || month > 12 || day < 1 || year < 1) return std::nullopt;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 02/29/2024 passes with 29 days, 02/29/2023 does not.
    const int last = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
    if (day > last) return std::nullopt;
    return timeutil::Time::FromCivil(timeutil::Civil{.Year = year, .Month = month, .Day = day});
}

void WriteJSON(json::Writer& w, const SystemSettings& v) { json::WriteRecord(w, v, settingsFields); }
json::Status ReadJSON(const json::Value& j, SystemSettings& v) { return json::ReadRecord(j, v, settingsFields); }

}  // namespace qrv::domain::system
