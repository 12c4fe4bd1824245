// The refusal of state-changing requests sent from pages of another origin.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "web/middleware/middleware.h"

namespace qrv::web::middleware {
namespace {

// Two of these are equal when host and port both match. The scheme is not kept, so the http and
// https pages of one host count as the same origin.
struct authority {
    std::string host;  // lower case
    int port = -1;     // -1: none (also for 80 and 443)
    bool operator==(const authority&) const = default;
};

// The cast is needed because isalnum is undefined for a negative char, which a byte above 127 is
// where char is signed.
bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
    // A registered name (letters, digits and the unreserved and sub-delimiter signs) or its
    // percent escapes; anything else (blanks, "/", "@", control bytes) makes it unparsable.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '%':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<authority> parseAuthority(std::string_view a) {
    authority out;
    std::string_view host;
    std::string_view rest;
    if (!a.empty() && a.front() == '[') {
        // The brackets stay in the host, so the colons of a v6 address are not taken for the
        // port's. "[]" puts close at 1 and gives none.
        auto close = a.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = a.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return std::nullopt;
        rest = a.substr(close + 1);
    } else {
        // An unbracketed host ends at the first colon, so "::1" leaves an empty host and gives
        // none. rest keeps its colon: an empty rest means no port, while ":" alone is refused
        // below.
        auto colon = a.find(':');
        host = a.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!isHostChar(c)) return std::nullopt;
    }
    out.host = lower(host);
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        std::string_view digits = rest.substr(1);
        // At most five digits keep the sum within int; 99999 passes here and fails the range test
        // below.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
        out.port = port;
    }
    if (out.port == 80 || out.port == 443) out.port = -1;
    return out;
}

// "scheme://authority" as browsers send it; "null", a path, user information or anything else
// gives none.
std::optional<authority> parseOrigin(std::string_view origin) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view scheme = origin.substr(0, sep);
    if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
    for (char c : scheme)
        if (!isSchemeChar(c)) return std::nullopt;
    return parseAuthority(origin.substr(sep + 3));
}

bool changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool IsRefusedCrossOrigin(const http::Request& r) {
    if (!changesState(r.Method())) return false;
    auto values = r.Header().Values("Origin");
    // Without an Origin header there is nothing to compare and the request passes. A header that
    // is present but empty goes on to parseOrigin and is refused.
    if (values.empty()) return false;
    if (values.size() > 1) return true;
    auto origin = parseOrigin(values.front());
    if (!origin) return true;
    auto host = parseAuthority(r.Host());
    // A Host that can't be parsed refuses too; testing it first keeps *host from being read when
    // there is none.
    return !host || *host != *origin;
}

Middleware RefuseCrossOrigin() {
    return [](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
        if (IsRefusedCrossOrigin(r)) {
            http::Error(w, "Cross-origin request refused.", 403);
            return;
        }
        next.ServeHTTP(w, r);
    };
}

}  // namespace qrv::web::middleware
