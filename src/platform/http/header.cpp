// Header fields, query values and URL escaping.
#include "platform/http/http.h"

#include <array>
#include <string_view>
#include <tuple>

#include "platform/http/internal.h"

namespace qrv::platform::http {

namespace internal {

namespace {

// Letters, digits and the marks that RFC 9110 allows in a token.
constexpr std::array<bool, 256> kTokenBytes = [] {
    std::array<bool, 256> t{};
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    // Bytes from 128 up stay false.
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

// An empty text is no token, so a cookie or header without a name is refused by the same test.
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!IsTokenByte(c)) return false;
    }
    return true;
}

// True means that CanonicalHeaderKey would return the key unchanged, so withCanonical can skip the
// copy. False may also come for a key that stays as it is: "content type" fails at its first
// letter, before the blank is seen. That costs a copy but gives the same key. The case rule here
// must stay in step with CanonicalHeaderKey.
bool IsCanonicalKey(std::string_view key) {
    bool upper = true;
    for (unsigned char c : key) {
        if (!IsTokenByte(c)) return true;  // such a key stays as it is written
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
        upper = c == '-';
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string EscapeError(std::string_view s, std::size_t i) {
    // substr stops at the end of s, so a cut-off escape is quoted as far as it goes: "ab%4" with i
    // at 2 gives "%4".
    std::string bad(s.substr(i, 3));
    return "invalid URL escape " + QuoteBytes(bad);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view TrimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool BodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

// Gives printable ASCII whatever the input, so that bytes of a request can stand in an error or
// log line without breaking it: a line feed becomes \x0a, and a quote or backslash gets a
// backslash before it.
std::string QuoteBytes(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Decodes in a single pass, so decoded bytes are not looked at again: "%2541" gives "%41", not
// "A". The output is never longer than the input, which makes the reservation enough.
std::expected<std::string, std::string> Unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // The length test comes first, since it guards the two reads after it. In "%41" the
            // percent sign is at 0 and index 2 is still inside the text.
            if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
                return std::unexpected(EscapeError(s, i));
            }
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {
bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}
}  // namespace

// Unreserved bytes stay in every mode, and the marks listed in the switch depend on the mode; the
// rest, "%" included, is escaped, so that Unescape gives the text back. For example "a/b c"
// becomes "a%2Fb+c" as a query component, "a/b%20c" as a path and "a%2Fb%20c" as a path segment.
std::string Escape(std::string_view s, EscapeMode mode) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool keep = IsUnreserved(c);
        if (!keep) {
            switch (c) {
                case '$':
                case '&':
                case '+':
                case ',':
                case '/':
                case ':':
                case ';':
                case '=':
                case '?':
                case '@':
                    // "?" would end the path, so both path modes escape it. A segment also escapes
                    // "/", which would split it in two. A query component keeps none of these
                    // marks.
                    if (mode == EscapeMode::Path) keep = c != '?';
                    else if (mode == EscapeMode::PathSegment) keep = c != '/' && c != ';' && c != ',' && c != '?';
                    break;
                default: break;
            }
        }
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ' && mode == EscapeMode::QueryComponent) {
            // A literal "+" was not kept in this mode and becomes "%2B", so "+" in the output can
            // only mean a blank.
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace internal

namespace {

// Calls f with the canonical form of key, made only when key is not in it already.
template <class F>
decltype(auto) withCanonical(std::string_view key, F&& f) {
    if (internal::IsCanonicalKey(key)) return f(key);
    const std::string canonical = CanonicalHeaderKey(key);
    // The view ends with this call, so f must not return anything that points into the key it was
    // given.
    return f(std::string_view(canonical));
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
    // The whole key is checked before any letter changes, so that a key with a forbidden byte
    // comes back untouched rather than half converted.
    for (unsigned char c : key) {
        if (!internal::IsTokenByte(c)) return std::string(key);
    }
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Each letter after "-" starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

std::string Header::Get(std::string_view key) const {
    return withCanonical(key, [&](std::string_view k) -> std::string {
        auto it = fields_.find(k);
        // A field can be present without values, for instance when one was put in through Raw();
        // Has still reports it.
        if (it == fields_.end() || it->second.empty()) return "";
        return it->second.front();
    });
}

std::vector<std::string> Header::Values(std::string_view key) const {
    return withCanonical(key, [&](std::string_view k) -> std::vector<std::string> {
        auto it = fields_.find(k);
        if (it == fields_.end()) return {};
        return std::vector<std::string>(it->second.begin(), it->second.end());
    });
}

bool Header::Has(std::string_view key) const {
    return withCanonical(key, [&](std::string_view k) { return fields_.find(k) != fields_.end(); });
}

void Header::Set(std::string_view key, std::string_view value) {
    // Must come before field(), which may already insert: the fields as sent are copied at this
    // point, and a later call would keep the changed ones.
    beforeChange();
    withCanonical(key, [&](std::string_view k) {
        auto& values = field(k);
        // The usual single value is overwritten in place, so its string can reuse the memory it
        // has.
        if (values.size() == 1) {
            values.front().assign(value);
            return;
        }
        values.clear();
        values.emplace_back(value);
    });
}

void Header::Add(std::string_view key, std::string_view value) {
    beforeChange();
    withCanonical(key, [&](std::string_view k) { field(k).emplace_back(value); });
}

// Takes a key already in canonical form; another spelling would create a second field that
// look-ups miss. A new field starts without values, so the caller has to add one. Callers run
// beforeChange() first, as this does not.
Header::FieldValues& Header::field(std::string_view canonicalKey) {
    // One walk of the tree finds the field or the place of a new one, made in place there.
    auto it = fields_.lower_bound(canonicalKey);
    // lower_bound gives the first key not less than the one sought, so it is either the field
    // itself or the entry before which a new one belongs.
    if (it == fields_.end() || it->first != canonicalKey) {
        it = fields_.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(canonicalKey),
                                  std::forward_as_tuple());
    }
    return it->second;
}

void Header::Del(std::string_view key) {
    beforeChange();
    withCanonical(key, [&](std::string_view k) {
        if (auto it = fields_.find(k); it != fields_.end()) fields_.erase(it);
    });
}

// Unlike Header, the key is looked up exactly as given: "Name" and "name" are two keys.
std::string Values::Get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty()) return "";
    return it->second.front();
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return {};
    return it->second;
}

bool Values::Has(std::string_view key) const { return values_.contains(key); }

void Values::Set(std::string_view key, std::string_view value) { values_[std::string(key)] = {std::string(value)}; }

void Values::Add(std::string_view key, std::string_view value) { values_[std::string(key)].emplace_back(value); }

void Values::Del(std::string_view key) { values_.erase(std::string(key)); }

// Pairs come out in the map's key order, with the values of one key in the order they were added:
// b=2 with a=1 and a="x y" gives "a=1&a=x+y&b=2". A key without values writes nothing.
std::string Values::Encode() const {
    std::string out;
    for (const auto& [key, values] : values_) {
        std::string k = QueryEscape(key);
        for (const auto& v : values) {
            // Each pair writes at least its "=", so out is empty only before the first pair, even
            // when that pair has an empty key and value.
            if (!out.empty()) out += '&';
            out += k;
            out += '=';
            out += QueryEscape(v);
        }
    }
    return out;
}

// Splits at "&" and then at "=" before decoding, so that escaped separators stay data: "a=1%262"
// is one pair with the value "1&2". A pair that fails is left out and the loop goes on, so callers
// can use the values even when an error comes with them.
std::pair<Values, std::optional<std::string>> ParseQuery(std::string_view query) {
    Values values;
    std::optional<std::string> err;
    while (!query.empty()) {
        std::string_view key;
        auto amp = query.find('&');
        if (amp == std::string_view::npos) {
            key = query;
            query = {};
        } else {
            key = query.substr(0, amp);
            query = query.substr(amp + 1);
        }
        // Looks at the raw text, so an escaped "%3B" passes and decodes to a semicolon.
        if (key.find(';') != std::string_view::npos) {
            err = "invalid semicolon separator in query";
            continue;
        }
        // Skips the empty pieces of "a=1&&b=2"; a piece such as "=x" is kept, with an empty key.
        if (key.empty()) continue;
        std::string_view value;
        // Only the first "=" separates: "a=b=c" is key "a" with value "b=c", and a bare "a" gets
        // an empty value.
        auto eq = key.find('=');
        if (eq != std::string_view::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        }
        auto k = internal::Unescape(key, true);
        if (!k) {
            if (!err) err = k.error();
            continue;
        }
        auto v = internal::Unescape(value, true);
        if (!v) {
            if (!err) err = v.error();
            continue;
        }
        // Add keeps repeated keys, so "a=1&a=2" holds both values in order.
        values.Add(*k, *v);
    }
    return {std::move(values), std::move(err)};
}

std::optional<std::string> QueryUnescape(std::string_view s) {
    auto r = internal::Unescape(s, true);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<std::string> PathUnescape(std::string_view s) {
    auto r = internal::Unescape(s, false);
    if (!r) return std::nullopt;
    return *r;
}

std::string QueryEscape(std::string_view s) { return internal::Escape(s, internal::EscapeMode::QueryComponent); }

// Meant for one segment: a "/" in s becomes "%2F", so a whole path passed here loses its
// separators.
std::string PathEscape(std::string_view s) { return internal::Escape(s, internal::EscapeMode::PathSegment); }

}  // namespace qrv::platform::http
