// The numbers handlers read from form values and paths: decimal texts within a range, with the
// reason a text is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace qrv::web::handler {

// The decimal number in s (an optional sign, digits only, within the signed 32-bit range);
// -1 for anything else, the empty text included.
int StringToInt(std::string_view s);
// The same number, or nullopt for anything else (so that -1 stays a number).
std::optional<int> ParseInt32(std::string_view s);

// Why a text is no number of a range: its form is not an optional sign followed by digits, or
// its value lies outside the range.
enum class NumberRefusal { Syntax, Range };
// The decimal number in s (an optional sign, then digits only, leading zeros allowed) within
// min..max, where min <= 0 <= max; no length of digits overflows.
std::expected<std::int64_t, NumberRefusal> ParseSigned(std::string_view s, std::int64_t min, std::int64_t max);
// The refusal as the logs word it: "invalid syntax" or "value out of range".
std::string_view NumberRefusalText(NumberRefusal why);

}  // namespace qrv::web::handler
