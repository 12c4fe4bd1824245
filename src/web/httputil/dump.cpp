#include "web/httputil/dump.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsFold(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < needle.size() && match; ++k) match = lower(hay[i + k]) == needle[k];
        if (match) return true;
    }
    return false;
}

bool isSecretName(std::string_view name) { return containsFold(name, "password"); }

bool isSecretHeader(std::string_view key) { return key == "Cookie" || key == "Set-Cookie" || key == "Authorization"; }

// "a=1&password=x" with the values of secret keys replaced; the rest stays as written (up to
// about limit bytes of it).
std::string redactPairs(std::string_view raw, std::size_t limit = std::string_view::npos) {
    if (!containsFold(raw, "password") && !containsFold(raw, "%")) return std::string(raw.substr(0, limit));
    std::string out;
    std::size_t start = 0;
    while (start <= raw.size() && out.size() <= limit) {
        std::size_t amp = raw.find('&', start);
        std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string decoded = http::QueryUnescape(key).value_or(std::string(key));
        if (eq != std::string_view::npos && (isSecretName(decoded) || isSecretName(key))) {
            out.append(key);
            out.push_back('=');
            out.append(kRedacted);
        } else {
            out.append(
                pair.substr(0, limit == std::string_view::npos ? limit : limit + 1 - std::min(out.size(), limit)));
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

// The end of the JSON string that starts at i (the index after its closing quote, or the size).
std::size_t stringEnd(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

// The end of the JSON value that starts at i: a string, a bracketed value or a scalar.
std::size_t valueEnd(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return stringEnd(s, i);
    if (s[i] == '{' || s[i] == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = stringEnd(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
    return i;
}

// A key as written between its quotes, with \u escapes of ASCII letters decoded (enough to find
// "password" however it is spelt).
std::string keyText(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 5 < quoted.size() && quoted[i + 1] == 'u') {
            unsigned v = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                char c = lower(quoted[k]);
                if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
                else hex = false;
            }
            if (hex && v < 0x80) {
                out.push_back(static_cast<char>(v));
                i += 5;
                continue;
            }
        }
        out.push_back(quoted[i]);
    }
    return out;
}

// The JSON body with the value of every member whose key is secret replaced, the rest as
// written, up to about limit bytes of output; nullopt when the part read is not the JSON it
// looks like (so that a secret cannot hide behind a syntax error).
std::optional<std::string> redactJSONPrefix(std::string_view body, std::size_t limit) {
    std::string out;
    std::vector<bool> objects;  // the open brackets: true for an object
    bool expectKey = false;
    std::size_t i = 0;
    auto skipSpace = [&](std::size_t at) {
        while (at < body.size() && std::string_view(" \t\r\n").find(body[at]) != std::string_view::npos) ++at;
        return at;
    };
    while (i < body.size() && out.size() <= limit) {
        char c = body[i];
        if (c == '{' || c == '[') {
            objects.push_back(c == '{');
            expectKey = c == '{';
            out.push_back(c);
            ++i;
        } else if (c == '}' || c == ']') {
            if (objects.empty() || objects.back() != (c == '}')) return std::nullopt;
            objects.pop_back();
            expectKey = false;
            out.push_back(c);
            ++i;
        } else if (c == ',') {
            expectKey = !objects.empty() && objects.back();
            out.push_back(c);
            ++i;
        } else if (c == '"' && expectKey) {
            std::size_t end = stringEnd(body, i);
            std::size_t colon = skipSpace(end);
            if (colon >= body.size() || body[colon] != ':') return std::nullopt;
            std::string_view key = body.substr(i, end - i);
            out.append(body.substr(i, colon + 1 - i));
            i = colon + 1;
            expectKey = false;
            if (isSecretName(keyText(key))) {
                std::size_t value = skipSpace(i);
                out.append(body.substr(i, value - i));
                out.push_back('"');
                out.append(kRedacted);
                out.push_back('"');
                i = valueEnd(body, value);
            }
        } else if (c == '"') {
            std::size_t end = stringEnd(body, i);
            out.append(body.substr(i, std::min(end - i, limit + 1 - std::min(out.size(), limit))));
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string redactJSONBody(std::string_view body, std::size_t limit) {
    auto redacted = redactJSONPrefix(body, limit);
    if (redacted) return std::move(*redacted);
    // A body that may name a password but does not read as JSON cannot be redacted field by field.
    bool mayName = containsFold(body, "password") || body.find("\\u") != std::string_view::npos;
    return mayName ? std::string(kRedacted) : std::string(body.substr(0, limit + 1));
}

// The parameter of a header value such as `multipart/form-data; boundary="x"`.
std::string headerParam(std::string_view value, std::string_view param) {
    std::size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        std::size_t eq = value.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string name(value.substr(pos, eq - pos));
        for (auto& c : name) c = lower(c);
        std::size_t end = value.find(';', eq);
        std::string_view v =
            value.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (name == param) return std::string(v);
    }
    return {};
}

// Replaces the content of every part whose field name is a secret (up to about limit bytes of
// output).
std::string redactMultipart(std::string_view body, const std::string& boundary, std::size_t limit) {
    if (boundary.empty()) return std::string(body.substr(0, limit));
    const std::string delimiter = "--" + boundary;
    std::string out;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::string(body.substr(0, limit));
    out.append(body.substr(0, std::min(pos, limit)));
    while (pos != std::string_view::npos && out.size() <= limit) {
        std::size_t next = body.find(delimiter, pos + delimiter.size());
        std::string_view part = body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::size_t headEnd = part.find("\r\n\r\n");
        std::string_view head = part.substr(0, headEnd);
        std::string name = headerParam(head, "name");
        if (headEnd != std::string_view::npos && isSecretName(name)) {
            out.append(part.substr(0, headEnd + 4));
            out.append(kRedacted);
            if (part.ends_with("\r\n")) out.append("\r\n");
        } else {
            out.append(part.substr(0, limit + 1 - std::min(out.size(), limit)));
        }
        pos = next;
    }
    return out;
}

// The body with its secrets redacted, cut after limit bytes or a few more (the caller cuts it
// at limit); what is redacted is decided on the whole body, so a cut never shows a secret.
std::string redactBody(const http::Request& r, std::size_t limit) {
    const std::string& body = r.Body();
    // A field name may be written with escapes ("pass%77ord", "\u0070assword"): such bodies are
    // looked at field by field as well.
    if (body.empty() || (!containsFold(body, "password") && body.find('%') == std::string::npos &&
                         body.find("\\u") == std::string::npos)) {
        return body.substr(0, limit);
    }
    std::string contentType = r.Header().Get("Content-Type");
    std::string lowerType;
    for (char c : contentType) lowerType.push_back(lower(c));
    if (lowerType.starts_with("multipart/")) return redactMultipart(body, headerParam(contentType, "boundary"), limit);
    std::size_t first = body.find_first_not_of(" \t\r\n");
    bool looksJSON = first != std::string::npos && (body[first] == '{' || body[first] == '[');
    if (containsFold(lowerType, "json") || looksJSON) return redactJSONBody(body, limit);
    return redactPairs(body, limit);
}

std::string redactTarget(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, q + 1)) + redactPairs(target.substr(q + 1));
}

// A header value on one line, as it is written out.
std::string oneLine(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    std::size_t b = out.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    std::size_t e = out.find_last_not_of(" \t");
    return out.substr(b, e - b + 1);
}

}  // namespace

std::string DumpRequest(const http::Request& r) {
    std::string out;
    std::string method = r.Method().empty() ? "GET" : r.Method();
    out +=
        fmt::format("{} {} {}\r\n", method, redactTarget(r.RequestURI()), r.Proto().empty() ? "HTTP/1.1" : r.Proto());
    if (!r.Host().empty()) out += fmt::format("Host: {}\r\n", oneLine(r.Host()));
    bool chunked = false;
    if (!r.TransferEncoding().empty()) {
        std::string joined;
        for (const auto& te : r.TransferEncoding()) {
            if (!joined.empty()) joined += ",";
            joined += te;
            if (te == "chunked") chunked = true;
        }
        out += fmt::format("Transfer-Encoding: {}\r\n", joined);
    }
    for (const auto& [key, values] : r.Header()) {
        if (key == "Host" || key == "Transfer-Encoding" || key == "Trailer") continue;
        for (const auto& v : values) {
            out += key;
            out += ": ";
            out += isSecretHeader(key) ? std::string(kRedacted) : oneLine(v);
            out += "\r\n";
        }
    }
    out += "\r\n";
    std::string body = redactBody(r, kDumpBodyBytes);
    const bool cut = r.Body().size() > kDumpBodyBytes || body.size() > kDumpBodyBytes;
    if (body.size() > kDumpBodyBytes) body.resize(kDumpBodyBytes);
    if (chunked) {
        if (!body.empty()) out += fmt::format("{:x}\r\n{}\r\n", body.size(), body);
        out += "0\r\n\r\n";
    } else {
        out += body;
    }
    if (cut) out += fmt::format("\r\n[the first {} bytes of a body of {} bytes]", kDumpBodyBytes, r.Body().size());
    return out;
}

}  // namespace qrv::web::httputil
