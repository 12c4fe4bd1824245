// Cookies: the Set-Cookie form and the parsing of Cookie header values.
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http {

namespace internal {

// Turns a Cookie into the text of a Set-Cookie field and reads cookies back from Cookie header
// values, with the HTTP date writer that an Expires attribute needs. On the way out, SetCookie
// calls Cookie::String, which checks the name, filters value and path byte by byte, checks the
// domain and appends the attributes; an empty result means that no header is added. On the way in,
// ParseCookies cuts each line at semicolons and skips a bad pair instead of failing. Both
// directions share one test for value bytes, so a value that String wrote is accepted by
// ParseCookies.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
    std::string out;
    AppendHTTPDate(out, t);
    return out;
}

void AppendHTTPDate(std::string& out, std::chrono::system_clock::time_point t) {
    // Worked out from the calendar of <chrono>: no call into the C library's time conversion,
    // which takes a process-wide lock and would be taken by every answer of every thread.
    using namespace std::chrono;
    constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
    constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Rounding down, not toward zero, keeps the time of day from being negative before 1970: one
    // second before the epoch becomes day -1 at 23:59:59.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    // Sunday is 0 here, which is why kDays starts with "Sun": 1970-01-01 is weekday 4, so the name
    // is read at offset 12, "Thu".
    const unsigned wd = weekday{day}.c_encoding();
    const unsigned mon = static_cast<unsigned>(ymd.month()) - 1;
    const int year = static_cast<int>(ymd.year());
    // Holds for 0 to 99 only; a larger v would give a character that is no digit.
    auto two = [](std::string& out, long v) {
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
    };
    out.reserve(out.size() + 29);
    out += kDays.substr(3 * (wd % 7), 3);
    out += ", ";
    two(out, static_cast<long>(static_cast<unsigned>(ymd.day())));
    out += ' ';
    out += kMonths.substr(3 * (mon % 12), 3);
    out += ' ';
    // The year goes out as two pairs, 1994 as 19 and 94; a year outside four digits would break
    // two(), so it is formatted separately.
    if (year >= 0 && year <= 9999) {
        two(out, year / 100);
        two(out, year % 100);
    } else {
        out += fmt::format("{:04d}", year);
    }
    out += ' ';
    two(out, hms.hours().count());
    out += ':';
    two(out, hms.minutes().count());
    out += ':';
    two(out, static_cast<long>(hms.seconds().count()));
    out += " GMT";
}

}  // namespace internal

namespace {

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

std::string sanitizeCookieValue(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (validCookieValueByte(c)) out += static_cast<char>(c);
    }
    // A blank or comma may stay in a value only inside double quotes. The quotes cannot clash with
    // the content, since the filter above drops any quote or backslash.
    if (out.find(' ') != std::string::npos || out.find(',') != std::string::npos) return "\"" + out + "\"";
    return out;
}

std::string sanitizeCookiePath(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        // Dropping ";" keeps a path from starting an attribute of its own: "/a; Secure" becomes
        // "/a Secure".
        if (validCookiePathByte(c)) out += static_cast<char>(c);
    }
    return out;
}

bool isCookieDomainName(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    // One leading dot is tolerated, as in ".example.com"; it still counts toward the 255 bytes
    // checked above.
    if (s.front() == '.') s.remove_prefix(1);
    if (s.empty()) return false;
    // Starting as if after a dot makes the first label follow the same rules as later ones: it may
    // not begin with "-" or be empty.
    char last = '.';
    bool ok = false;
    std::size_t partlen = 0;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ok = true;
            ++partlen;
        } else if (c >= '0' && c <= '9') {
            ++partlen;
        } else if (c == '-') {
            if (last == '.') return false;
            ++partlen;
        } else if (c == '.') {
            if (last == '.' || last == '-') return false;
            if (partlen > 63 || partlen == 0) return false;
            partlen = 0;
        } else {
            return false;
        }
        last = c;
    }
    if (last == '-' || partlen > 63) return false;
    return ok;
}

bool isIPv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    // The bound includes s.size() so that a trailing dot yields one more, empty part and is
    // refused: "1.2.3.4." fails.
    while (i <= s.size()) {
        std::size_t j = s.find('.', i);
        if (j == std::string_view::npos) j = s.size();
        auto part = s.substr(i, j - i);
        // At most three digits also keeps v at 999 or less, so the sum below cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        i = j + 1;
        if (j == s.size()) break;
    }
    return parts == 4;
}

bool validCookieDomain(std::string_view v) {
    if (isCookieDomainName(v)) return true;
    return isIPv4(v);
}

}  // namespace

std::string Cookie::String() const {
    if (!internal::IsToken(Name)) return "";
    std::string b = Name + "=" + sanitizeCookieValue(Value);
    if (!Path.empty()) b += "; Path=" + sanitizeCookiePath(Path);
    if (!Domain.empty()) {
        if (validCookieDomain(Domain)) {
            std::string_view d = Domain;
            // The dot is accepted in the check but not written: ".example.com" goes out as
            // "Domain=example.com". Reading front() relies on Domain not being empty.
            if (d.front() == '.') d.remove_prefix(1);
            b += "; Domain=";
            b += d;
        } else {
            log::Print("http: the cookie domain " + internal::QuoteBytes(Domain) +
                       " is not valid; the cookie is set without a Domain attribute");
        }
    }
    if (Expires) {
        // Times before 1601 cannot be written (and mean "no expiry").
        using namespace std::chrono;
        auto day = floor<days>(*Expires);
        if (int(year_month_day(sys_days(day)).year()) >= 1601) b += "; Expires=" + internal::HTTPDate(*Expires);
    }
    if (MaxAge > 0) b += "; Max-Age=" + std::to_string(MaxAge);
    else if (MaxAge < 0) b += "; Max-Age=0";
    if (HttpOnly) b += "; HttpOnly";
    if (Secure) b += "; Secure";
    switch (SameSite) {
        case http::SameSite::None: b += "; SameSite=None"; break;
        case http::SameSite::Lax: b += "; SameSite=Lax"; break;
        case http::SameSite::Strict: b += "; SameSite=Strict"; break;
        // Unset and Default both write no SameSite attribute.
        default: break;
    }
    return b;
}

std::vector<Cookie> ParseCookies(const std::vector<std::string>& lines, std::optional<std::string_view> name) {
    std::vector<Cookie> out;
    for (const auto& full : lines) {
        std::string_view line = internal::TrimOWS(full);
        while (!line.empty()) {
            std::string_view part;
            auto semi = line.find(';');
            if (semi == std::string_view::npos) {
                part = line;
                line = {};
            } else {
                part = line.substr(0, semi);
                line = line.substr(semi + 1);
            }
            part = internal::TrimOWS(part);
            if (part.empty()) continue;
            // A pair without "=" is taken as a name with an empty value.
            std::string_view n = part, v;
            auto eq = part.find('=');
            if (eq != std::string_view::npos) {
                n = part.substr(0, eq);
                v = part.substr(eq + 1);
            }
            n = internal::TrimOWS(n);
            if (!internal::IsToken(n)) continue;
            // Names are compared with case; an empty name filters nothing, just like an absent
            // one.
            if (name && !name->empty() && *name != n) continue;
            // Quotes go before the byte check, which would refuse them. A value that is a single
            // quote is too short to unwrap and is skipped there.
            if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            bool ok = true;
            for (unsigned char c : v) {
                if (!validCookieValueByte(c)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            Cookie c;
            c.Name = std::string(n);
            c.Value = std::string(v);
            out.push_back(std::move(c));
        }
    }
    return out;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
    std::string v = cookie.String();
    // Add, not Set, so that each cookie of an answer keeps a field of its own.
    if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

}  // namespace qrv::platform::http
