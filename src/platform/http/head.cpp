// The request head as the server reads it: request line, header lines and body framing.
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/text/text.h"

namespace qrv::platform::http::internal {

namespace {

using text::EqualFoldASCII;

// Whether a comma-separated header value holds the token (case ignored).
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
    for (const auto& v : values) {
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (EqualFoldASCII(TrimOWS(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return false;
}

bool validValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// "HTTP/1.1" → major 1, minor 1.
bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

}  // namespace

std::expected<Head, HeadError> ParseHead(std::string_view head, std::string remoteAddr) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Empty lines before the request line are tolerated.
    std::size_t i = 0;
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i == lines.size()) return std::unexpected(HeadError{400, "empty request"});

    std::string_view requestLine = lines[i++];
    auto sp1 = requestLine.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::unexpected(HeadError{400, "malformed HTTP request"});
    RequestParts parts;
    parts.method = std::string(requestLine.substr(0, sp1));
    parts.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    parts.proto = std::string(requestLine.substr(sp2 + 1));
    int major = 0, minor = 0;
    if (!parseVersion(parts.proto, major, minor)) return std::unexpected(HeadError{400, "malformed HTTP version"});
    if (major != 1) return std::unexpected(HeadError{505, "unsupported protocol version"});

    for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded continuation of the previous field.
            if (parts.headers.empty()) return std::unexpected(HeadError{400, "malformed MIME header initial line"});
            parts.headers.back().second += " ";
            parts.headers.back().second += TrimOWS(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(HeadError{400, "malformed MIME header line"});
        auto name = line.substr(0, colon);
        if (!IsToken(name)) return std::unexpected(HeadError{400, "invalid header name"});
        auto value = TrimOWS(line.substr(colon + 1));
        for (unsigned char c : value) {
            if (!validValueByte(c)) return std::unexpected(HeadError{400, "invalid header value"});
        }
        parts.headers.emplace_back(std::string(name), std::string(value));
    }
    parts.remoteAddr = std::move(remoteAddr);

    Head h;
    // Framing: chunked alone, or one Content-Length, or no body.
    std::vector<std::string> te, cl, connection, expect;
    for (const auto& [name, value] : parts.headers) {
        auto key = CanonicalHeaderKey(name);
        if (key == "Transfer-Encoding") te.push_back(value);
        else if (key == "Content-Length") cl.push_back(value);
        else if (key == "Connection") connection.push_back(value);
        else if (key == "Expect") expect.push_back(value);
    }
    if (!te.empty()) {
        if (te.size() != 1) return std::unexpected(HeadError{501, "too many transfer encodings"});
        if (!EqualFoldASCII(te.front(), "chunked")) return std::unexpected(HeadError{501, "unsupported transfer encoding"});
        h.chunked = true;
    } else if (!cl.empty()) {
        for (const auto& v : cl) {
            if (TrimOWS(v) != TrimOWS(cl.front())) {
                return std::unexpected(HeadError{400, "message cannot contain multiple Content-Length headers"});
            }
        }
        auto v = TrimOWS(cl.front());
        if (v.empty()) return std::unexpected(HeadError{400, "bad Content-Length"});
        std::int64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::unexpected(HeadError{400, "bad Content-Length"});
            n = n * 10 + (c - '0');
        }
        h.contentLength = n;
        // Keep one Content-Length field only.
        bool seen = false;
        std::erase_if(parts.headers, [&](const auto& kv) {
            if (CanonicalHeaderKey(kv.first) != "Content-Length") return false;
            if (!seen) {
                seen = true;
                return false;
            }
            return true;
        });
    }
    if (!expect.empty()) {
        if (expect.size() == 1 && EqualFoldASCII(expect.front(), "100-continue")) {
            h.expectContinue = minor >= 1 && (h.chunked || h.contentLength > 0);
        } else {
            return std::unexpected(HeadError{417, ""});
        }
    }
    h.wantsClose = hasToken(connection, "close") || (minor == 0 && !hasToken(connection, "keep-alive"));

    auto request = Request::Make(std::move(parts));
    if (!request) return std::unexpected(HeadError{400, request.error()});
    h.request = std::move(*request);
    return h;
}

}  // namespace qrv::platform::http::internal
