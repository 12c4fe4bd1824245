/*
 * Converts between UTF-8 bytes and runes, and builds the trimming, comparing, number reading and
 * escaping of message texts on top of that. DecodeRune is the shared base: ValidUTF8, Quote,
 * TrimSpace and AppendJSONQuoted call it and move by the size it sets. An invalid byte comes back
 * as 0xFFFD with size 1, while a real U+FFFD in the text has size 3, so callers must look at both
 * values. The ASCII and HTML helpers work byte by byte, which keeps multi-byte characters whole
 * because their bytes are 0x80 or higher.
 */
#include "platform/text/text.h"

#include <utility>

#include <fmt/format.h>

namespace qrv::platform::text {

// Needs i < s.size(), since the first byte is read without a check. The lead byte gives the number
// of continuation bytes, the first payload bits and the smallest rune that length may encode. size
// stays 1 on each failing path, so a caller that skips size bytes tries again at the very next
// byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    size = 1;
    unsigned char c = b(i);
    if (c < 0x80) return c;
    std::size_t need;
    char32_t r;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        r = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        r = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        r = c & 0x07;
        min = 0x10000;
    } else {
        return 0xFFFD;
    }
    // The last continuation byte must lie inside s. For "abc\xe2\x82" with i = 3, need is 2 and 3
    // + 2 >= 5, so the cut-off rune is invalid.
    if (i + need >= s.size()) return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) return 0xFFFD;
        r = (r << 6) | (cc & 0x3F);
    }
    // Refuses what the byte patterns alone let through: E0 80 80 gives 0, below min 0x800; ED A0
    // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    size = need + 1;
    return r;
}

// The caller must pass a valid rune, as surrogates and values above 0x10FFFF are not checked here.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool IsFormat(char32_t r) {
    // The characters of category Cf, as ranges in ascending order.
    static constexpr std::pair<char32_t, char32_t> kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& [first, last] : kFormat) {
        // Relies on the ascending order of the table: once r lies below a range it cannot be in a
        // later one. A new range must be put in its sorted place.
        if (r < first) return false;
        if (r <= last) return true;
    }
    return false;
}

bool ValidUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n;
        char32_t r = DecodeRune(s, i, n);
        // The size tells an invalid byte from a correctly encoded U+FFFD, which is valid text.
        if (r == 0xFFFD && n == 1) return false;
        i += n;
    }
    return true;
}

namespace {

// Runes that Quote writes as they are. Controls, format characters, separators other than the
// ASCII space, private-use characters, non-characters and the planes above U+EFFFF are escaped;
// the rest of the ranges that occur in names and messages is not.
bool printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x205F) return false;  // spaces, soft hyphen
    if (r >= 0x2000 && r <= 0x200F) return false;                            // spaces and marks
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF) return false;
    // Stops at 0xFFFB so that a genuine U+FFFD still counts as printable.
    if (r >= 0xFFF0 && r <= 0xFFFB) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    // The mask drops the plane and the lowest bit, so this matches the last two code points of
    // each plane, such as 0x1FFFE and 0x1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
    if (r >= 0xF0000) return false;
    return true;
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n;
        char32_t r = DecodeRune(s, i, n);
        // Must come before i moves on, because the escape shows the raw byte at s[i].
        if (r == 0xFFFD && n == 1) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        i += n;
        // Inside the switch, continue goes on with the next rune, while break leads to the
        // printable test below.
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (printable(r)) {
            AppendRune(out, r);
        } else if (r < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    out += '"';
    return out;
}

namespace {
bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // Ends at U+200A, so the zero-width space U+200B is not trimmed.
        default: return r >= 0x2000 && r <= 0x200A;
    }
}
}  // namespace

std::string TrimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t n;
        char32_t r = DecodeRune(s, start, n);
        if (!isSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
        start += n;
    }
    std::size_t end = s.size();
    // Walks back over at most three continuation bytes, the most a rune can have, and never before
    // start. The rune decoded at k must end exactly at end; otherwise the tail is invalid and
    // stays. For "x\xe3\x80\x80", k goes from 3 to 1, the size is 3 and end becomes 1.
    while (end > start) {
        // step back to the start of the last rune
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        std::size_t n;
        char32_t r = DecodeRune(s, k, n);
        if (k + n != end || !isSpaceRune(r)) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // The range test limits folding to letters; just setting bit 0x20 would also make '['
        // equal to '{'.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A single pass over the source, so the '&' of an inserted entity is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // pos is checked first so that s.size() - pos cannot wrap around. Nine digits give at most
    // 999999999, which fits an int. With n = 0 the call succeeds and yields 0, even at the end of
    // s.
    if (n > 9 || pos > s.size() || n > s.size() - pos) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    // Written only after every digit has passed, so a failure leaves the caller's value alone.
    out = v;
    return true;
}

void AppendJSONQuoted(std::string& out, std::string_view s, JSONControl control) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool shortControl = control == JSONControl::Short;
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (shortControl && c == '\b') {
                        out += "\\b";
                    } else if (shortControl && c == '\f') {
                        out += "\\f";
                    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t size = 0;
        char32_t r = DecodeRune(s, i, size);
        if (r == 0xFFFD && size == 1) {
            out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, size));
        }
        i += size;
    }
    out += '"';
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // A plain char may be negative, and shifting it would give an index outside the digit
        // table.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

}  // namespace qrv::platform::text
