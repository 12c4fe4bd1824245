/*
 * Reads decimal texts through one scanner, ParseSigned, which checks the form first and the range
 * second. ParseInt32 narrows it to 32 bits and drops the reason for a refusal; StringToInt turns a
 * refusal into -1.
 */
#include "web/handler/numbers.h"

#include <limits>

namespace qrv::web::handler {

std::expected<std::int64_t, NumberRefusal> ParseSigned(std::string_view s, std::int64_t min, std::int64_t max) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(NumberRefusal::Syntax);
    // The whole text is checked before summing, so a bad character after too many digits is still
    // Syntax.
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(NumberRefusal::Syntax);
    // Summed as a magnitude within the bound of its sign, so that no length of digits overflows.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit > limit without computing it. With limit 10 and value 1, digit
        // 0 passes (1 > 1 is false) and digit 1 fails (1 > 0). Testing digit first keeps the
        // subtraction from wrapping.
        if (digit > limit || value > (limit - digit) / 10) return std::unexpected(NumberRefusal::Range);
        value = value * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // The magnitude of the lowest 64-bit number has no positive int64 form, so one is taken off
    // before negating and again after.
    return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

std::string_view NumberRefusalText(NumberRefusal why) {
    return why == NumberRefusal::Syntax ? "invalid syntax" : "value out of range";
}

std::optional<int> ParseInt32(std::string_view s) {
    auto n = ParseSigned(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

int StringToInt(std::string_view s) { return ParseInt32(s).value_or(-1); }

}  // namespace qrv::web::handler
