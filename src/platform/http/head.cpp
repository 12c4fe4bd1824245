// Our rules on a request head the parser has framed: what is served, refused or answered how.
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/text/text.h"

namespace qrv::platform::http::internal {

namespace {

using text::EqualFoldASCII;

// Whether a comma-separated header value holds the token (case ignored).
bool hasToken(const std::vector<std::string_view>& values, std::string_view token) {
    for (std::string_view rest : values) {
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (EqualFoldASCII(TrimOWS(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return false;
}

// The items of comma-separated header values, empty items left out.
std::vector<std::string_view> listItems(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> items;
    for (std::string_view rest : values) {
        while (true) {
            auto comma = rest.find(',');
            auto item = TrimOWS(rest.substr(0, comma));
            if (!item.empty()) items.push_back(item);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return items;
}

bool validValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Drops the optional white space around a header value, in place.
void trimInPlace(std::string& v) {
    std::size_t begin = 0;
    while (begin < v.size() && (v[begin] == ' ' || v[begin] == '\t')) ++begin;
    std::size_t end = v.size();
    while (end > begin && (v[end - 1] == ' ' || v[end - 1] == '\t')) --end;
    v.erase(end);
    v.erase(0, begin);
}

}  // namespace

std::expected<void, HeadError> CheckHead(RawHead& raw, const std::string& remoteAddr, Head& h,
                                         const TrustedProxies* trusted) {
    if (raw.versionMajor != 1) return std::unexpected(HeadError{505, "unsupported protocol version"});
    const int minor = raw.versionMinor;
    for (auto& [name, value] : raw.fields) {
        if (!IsToken(name)) return std::unexpected(HeadError{400, "invalid header name"});
        trimInPlace(value);
        for (unsigned char c : value) {
            if (!validValueByte(c)) return std::unexpected(HeadError{400, "invalid header value"});
        }
    }

    // Framing: chunked alone, or one Content-Length, or no body. The names are tokens, so a
    // comparison without regard to case finds the fields their canonical form names.
    std::vector<std::string_view> te, cl, connection, expect;
    for (const auto& [name, value] : raw.fields) {
        if (EqualFoldASCII(name, "Transfer-Encoding")) te.push_back(value);
        else if (EqualFoldASCII(name, "Content-Length")) cl.push_back(value);
        else if (EqualFoldASCII(name, "Connection")) connection.push_back(value);
        else if (EqualFoldASCII(name, "Expect")) expect.push_back(value);
    }
    if (!te.empty()) {
        // A body framed two ways could end here at one place and in a proxy in front at another.
        if (!cl.empty()) {
            return std::unexpected(HeadError{400, "message cannot contain both Content-Length and Transfer-Encoding"});
        }
        auto codings = listItems(te);
        if (codings.empty()) return std::unexpected(HeadError{400, "bad Transfer-Encoding"});
        // Only one "chunked", and last, tells where the body ends.
        for (std::size_t k = 0; k < codings.size(); ++k) {
            if (EqualFoldASCII(codings[k], "chunked") && k + 1 != codings.size()) {
                return std::unexpected(HeadError{400, "chunked must be the last and only transfer coding"});
            }
        }
        for (auto c : codings) {
            if (!EqualFoldASCII(c, "chunked")) return std::unexpected(HeadError{501, "unsupported transfer encoding"});
        }
        h.chunked = true;
    } else if (!cl.empty()) {
        for (auto v : cl) {
            if (TrimOWS(v) != TrimOWS(cl.front())) {
                return std::unexpected(HeadError{400, "message cannot contain multiple Content-Length headers"});
            }
        }
        auto v = TrimOWS(cl.front());
        if (v.empty()) return std::unexpected(HeadError{400, "bad Content-Length"});
        std::int64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10)
                return std::unexpected(HeadError{400, "bad Content-Length"});
            n = n * 10 + (c - '0');
        }
        h.contentLength = n;
    }
    if (!expect.empty()) {
        if (expect.size() == 1 && EqualFoldASCII(expect.front(), "100-continue")) {
            h.expectContinue = minor >= 1 && (h.chunked || h.contentLength > 0);
        } else {
            return std::unexpected(HeadError{417, ""});
        }
    }
    h.wantsClose = hasToken(connection, "close") || (minor == 0 && !hasToken(connection, "keep-alive"));
    h.keepAliveAsked = minor == 0 && !h.wantsClose;
    const bool extraLengths = cl.size() > 1;

    // The fields go on to the request as they are (the views above are not used from here).
    RequestParts parts;
    parts.method = std::move(raw.method);
    parts.target = std::move(raw.target);
    parts.proto = "HTTP/1." + std::to_string(minor);
    parts.headers = std::move(raw.fields);
    raw.fields.clear();
    if (extraLengths) {
        // Keep one Content-Length field only.
        bool seen = false;
        std::erase_if(parts.headers, [&](const auto& kv) {
            if (!EqualFoldASCII(kv.first, "Content-Length")) return false;
            if (!seen) {
                seen = true;
                return false;
            }
            return true;
        });
    }
    parts.remoteAddr = remoteAddr;

    if (auto made = h.request.MakeInPlace(std::move(parts)); !made)
        return std::unexpected(HeadError{400, made.error()});
    if (trusted != nullptr && !trusted->Empty()) {
        h.request.SetClientAddr(trusted->ClientOf(HostOf(remoteAddr), h.request.Header().Values("X-Forwarded-For")));
    }
    return {};
}

}  // namespace qrv::platform::http::internal
