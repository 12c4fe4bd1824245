/*
 * Writes a request as text with its secret values replaced, and holds small helpers for response
 * headers and boolean form values. DumpRequest assembles the request line, headers and body,
 * taking the redacted pieces from redactTarget and redactBody. redactBody chooses between
 * multipart, JSON and key=value rewriting by the content type and the body's first character. The
 * rewriters return new strings, so the request stays as it was, and they share isSecretName, so
 * one place decides which field names are secret.
 */
#include "web/httputil/httputil.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/slugs/slugs.h"

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only hay is folded, so needle must be given in lower case. Folding covers ASCII letters only.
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

// Names are compared exactly, so the key must come in this spelling.
bool isSecretHeader(std::string_view key) {
    return key == "Cookie" || key == "Set-Cookie" || key == "Authorization";
}

// "a=1&password=x" with the values of secret keys replaced; the rest stays as written.
std::string redactPairs(std::string_view raw) {
    // A percent sign may hide the word in an escaped key, so such text is examined pair by pair
    // too.
    if (!containsFold(raw, "password") && !containsFold(raw, "%")) return std::string(raw);
    std::string out;
    std::size_t start = 0;
    // Equality is allowed so that a trailing "&" is followed by one last, empty pair; the break
    // below then ends the loop.
    while (start <= raw.size()) {
        std::size_t amp = raw.find('&', start);
        std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        // A key with a broken escape cannot be decoded and is judged as written.
        std::string decoded = http::QueryUnescape(key).value_or(std::string(key));
        if (eq != std::string_view::npos && (isSecretName(decoded) || isSecretName(key))) {
            out.append(key);
            out.push_back('=');
            out.append(kRedacted);
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

// Whether a secret field was replaced.
bool redactJSON(nlohmann::ordered_json& j) {
    bool changed = false;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (isSecretName(it.key())) {
                // The whole value goes, whatever its type, so an object or array under a secret
                // name is not searched further.
                it.value() = std::string(kRedacted);
                changed = true;
            } else {
                // The recursive call stands first on purpose: with changed on the left, "||" would
                // skip the remaining fields after the first hit.
                changed = redactJSON(it.value()) || changed;
            }
        }
    } else if (j.is_array()) {
        for (auto& v : j) changed = redactJSON(v) || changed;
    }
    return changed;
}

std::string redactJSONBody(std::string_view body) {
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    auto j = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    // A body that may name a password but does not parse cannot be redacted field by field.
    if (j.is_discarded()) {
        bool mayName = containsFold(body, "password") || body.find("\\u") != std::string_view::npos;
        return mayName ? std::string(kRedacted) : std::string(body);
    }
    // Without a hit the original text is returned, because writing the parsed value out again
    // would lose its spacing.
    if (!redactJSON(j)) return std::string(body);
    // The replace handler matters: by default the library throws on strings that are not valid
    // UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
        std::string_view v = value.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        // The size check keeps a lone quote from being taken for both the opening and the closing
        // one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (name == param) return std::string(v);
    }
    return {};
}

// Replaces the content of every part whose field name is a secret.
std::string redactMultipart(std::string_view body, const std::string& boundary) {
    if (boundary.empty()) return std::string(body);
    const std::string delimiter = "--" + boundary;
    std::string out;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::string(body);
    out.append(body.substr(0, pos));
    while (pos != std::string_view::npos) {
        // The search starts behind the current delimiter; otherwise it would find the same one
        // again and the loop would never advance.
        std::size_t next = body.find(delimiter, pos + delimiter.size());
        std::string_view part = body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::size_t headEnd = part.find("\r\n\r\n");
        std::string_view head = part.substr(0, headEnd);
        std::string name = headerParam(head, "name");
        // The closing "--boundary--" has no empty line after it and is therefore copied as it is.
        if (headEnd != std::string_view::npos && isSecretName(name)) {
            out.append(part.substr(0, headEnd + 4));
            out.append(kRedacted);
            // The line break before the next delimiter lies inside this part, so it is put back
            // after the replaced content.
            if (part.ends_with("\r\n")) out.append("\r\n");
        } else {
            out.append(part);
        }
        pos = next;
    }
    return out;
}

std::string redactBody(const http::Request& r) {
    const std::string& body = r.Body();
    // A field name may be written with escapes ("pass%77ord", "\u0070assword"): such bodies are
    // looked at field by field as well.
    if (body.empty() ||
        (!containsFold(body, "password") && body.find('%') == std::string::npos &&
         body.find("\\u") == std::string::npos)) {
        return body;
    }
    std::string contentType = r.Header().Get("Content-Type");
    std::string lowerType;
    for (char c : contentType) lowerType.push_back(lower(c));
    // The boundary is case-sensitive and is read from the original header; the lowered copy serves
    // only to recognise the type.
    if (lowerType.starts_with("multipart/")) return redactMultipart(body, headerParam(contentType, "boundary"));
    // A body that starts like JSON is handled as JSON even if its content type says otherwise,
    // since splitting it at "&" would miss its fields.
    std::size_t first = body.find_first_not_of(" \t\r\n");
    bool looksJSON = first != std::string::npos && (body[first] == '{' || body[first] == '[');
    if (containsFold(lowerType, "json") || looksJSON) return redactJSONBody(body);
    return redactPairs(body);
}

std::string redactTarget(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    // The "?" stays with the path: "/login?next=/x&Password=q" becomes
    // "/login?next=/x&Password=[redacted]".
    return std::string(target.substr(0, q + 1)) + redactPairs(target.substr(q + 1));
}

// A header value on one line, as it is written out.
std::string oneLine(std::string_view v) {
    std::string out(v);
    // Line breaks become blanks so that a value cannot start what looks like another header line
    // in the dump.
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    std::size_t b = out.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    std::size_t e = out.find_last_not_of(" \t");
    return out.substr(b, e - b + 1);
}

}  // namespace

void SetHeaderValue(http::ResponseWriter& w, std::string_view key, std::string_view value) {
    w.Header().Set(key, slugs::URLEncode(value));
}

std::string DumpRequest(const http::Request& r) {
    std::string out;
    std::string method = r.Method().empty() ? "GET" : r.Method();
    out += fmt::format("{} {} {}\r\n", method, redactTarget(r.RequestURI()), r.Proto().empty() ? "HTTP/1.1" : r.Proto());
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
        // Host and Transfer-Encoding were already written from the request's own fields, so
        // printing them here would repeat them.
        if (key == "Host" || key == "Transfer-Encoding" || key == "Trailer") continue;
        for (const auto& v : values) {
            out += key;
            out += ": ";
            out += isSecretHeader(key) ? std::string(kRedacted) : oneLine(v);
            out += "\r\n";
        }
    }
    out += "\r\n";
    std::string body = redactBody(r);
    if (chunked) {
        // The body is written as one chunk whose hexadecimal length is taken after redaction, so
        // 26 bytes give "1a". An empty body skips this, as a chunk of length zero marks the end.
        if (!body.empty()) out += fmt::format("{:x}\r\n{}\r\n", body.size(), body);
        out += "0\r\n\r\n";
    } else {
        out += body;
    }
    return out;
}

bool ParseBool(std::string_view s, bool& value) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        value = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        value = false;
        return true;
    }
    return false;
}

bool IsFragmentRequest(const http::Request* r) {
    if (r == nullptr) return false;
    std::string v = r->FormValue("fragment");
    bool fragment = false;
    return !v.empty() && ParseBool(v, fragment) && fragment;
}

namespace {

// RFC 5987's attr-char: what an extended value keeps unencoded.
bool attrChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string AttachmentDisposition(std::string_view fileName) {
    std::string quoted, extended;
    bool beyondASCII = false;
    for (std::size_t i = 0; i < fileName.size();) {
        const auto b = static_cast<unsigned char>(fileName[i]);
        std::size_t size = 1;
        char32_t r = b;
        if (b >= 0x80) {
            r = platform::text::DecodeRune(fileName, i, size);
            if (r == 0xFFFD && size == 1) r = '_';
            beyondASCII = true;
        }
        i += size;
        // Cleaning comes before both forms are built, so they agree on it: a line break is a blank
        // in one and %20 in the other.
        if (r < 0x20 || r == 0x7F) r = ' ';
        if (r == '"' || r == '\\') r = '_';
        quoted += r < 0x80 ? static_cast<char>(r) : '_';
        std::string utf8;
        platform::text::AppendRune(utf8, r);
        // Encoding goes byte by byte: "ü" is C3 BC in UTF-8 and becomes %C3%BC.
        for (unsigned char c : utf8) {
            if (attrChar(c)) extended += static_cast<char>(c);
            else extended += fmt::format("%{:02X}", c);
        }
    }
    std::string out = "attachment; filename=\"" + quoted + "\"";
    if (beyondASCII) out += "; filename*=UTF-8''" + extended;
    return out;
}

}  // namespace qrv::web::httputil
