// Answers as they go on the wire: the server's own plain answers and the head of a handler's
// answer, whose body follows it unchanged.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http::internal {

namespace {

constexpr int kRetryAfterSeconds = 5;

std::string statusLine(int status) {
    std::string text = StatusText(status);
    if (text.empty()) text = "status code " + std::to_string(status);
    return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
}

void appendStatusLine(std::string& out, int status) {
    // Every answer starts with one: the lines of the three-digit codes are made once.
    static const std::array<std::string, 1000> lines = [] {
        std::array<std::string, 1000> all;
        for (int code = 100; code < 1000; ++code) all[static_cast<std::size_t>(code)] = statusLine(code);
        return all;
    }();
    if (status >= 100 && status < 1000) out += lines[static_cast<std::size_t>(status)];
    else out += statusLine(status);
}

// The date of now as an answer's Date field writes it; written afresh when the second changes.
void appendDateOfNow(std::string& out) {
    thread_local std::int64_t second = -1;
    thread_local std::string text;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    if (s != second || text.empty()) {
        text.clear();
        AppendHTTPDate(text, now);
        second = s;
    }
    out += text;
}

}  // namespace

FixedFields MakeFixedFields(const std::vector<std::pair<std::string, std::string>>& fields) {
    FixedFields out;
    for (const auto& [key, value] : fields) {
        std::string k = CanonicalHeaderKey(key);
        if (!IsToken(k)) continue;
        std::string line = k + ": " + SanitizeHeaderValue(value) + "\r\n";
        out.all += line;
        out.keys.push_back(std::move(k));
        out.lines.push_back(std::move(line));
    }
    return out;
}

std::string PlainAnswer(int status, std::string_view reason, const FixedFields* fixed) {
    std::string text = std::to_string(status) + " " + StatusText(status);
    std::string body = reason.empty() ? text : text + ": " + std::string(reason);
    std::string out;
    appendStatusLine(out, status);
    out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    appendDateOfNow(out);
    out += "\r\n";
    if (status == 503) out += "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n";
    if (fixed != nullptr) out += fixed->all;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

bool AnswerHasBody(const ResponseRecorder& rec, const Request& req) {
    return req.Method() != "HEAD" && BodyAllowedForStatus(rec.Code()) && rec.BodySize() > 0;
}

namespace {

// Appends a header value with CR, LF and every other control character (and DEL) as a blank.
void appendSanitized(std::string& out, std::string_view value) {
    const std::size_t at = out.size();
    out += value;
    for (std::size_t i = at; i < out.size(); ++i) {
        const auto u = static_cast<unsigned char>(out[i]);
        if (u < 0x20 || u == 0x7f) out[i] = ' ';
    }
}

void appendField(std::string& out, std::string_view key, std::string_view value, bool sanitize) {
    out += key;
    out += ": ";
    if (sanitize) appendSanitized(out, value);
    else out += value;
    out += "\r\n";
}

// The fields of an answer the server adds or replaces, in the order of their keys.
struct Added {
    std::string_view key;
    std::string value;
    bool date = false;  // the value is the date of now, written as the field is
};

void appendAdded(std::string& out, const Added& a) {
    if (!a.date) return appendField(out, a.key, a.value, false);
    out += a.key;
    out += ": ";
    appendDateOfNow(out);
    out += "\r\n";
}

}  // namespace

std::string AnswerHead(const ResponseRecorder& rec, const Request& req, bool close, bool keepAlive10,
                       const FixedFields* fixed) {
    // The handler's fields as they were when the status was sent, written straight from its
    // header: in key order, names that are no token left out, values sanitised, the framing and
    // connection fields the server's own. Fields the server adds (length, sniffed type, date)
    // go in at their place in that order.
    const int status = rec.Code();
    const http::Header& base = rec.SentHeader();
    const auto& fields = base.Raw();
    const bool bodyAllowed = BodyAllowedForStatus(status);
    const std::size_t length = bodyAllowed ? rec.BodySize() : 0;
    const bool head = req.Method() == "HEAD";

    // What the handler set of the fields the server decides on, in one pass over its fields.
    bool ownLength = false, ownType = false, ownDate = false;
    std::string_view transferEncoding;
    for (const auto& [key, values] : fields) {
        const std::string_view k = key;
        if (k == "Content-Length") ownLength = true;
        else if (k == "Content-Type") ownType = true;
        else if (k == "Date") ownDate = true;
        else if (k == "Transfer-Encoding" && !values.empty()) transferEncoding = values.front();
    }

    // Content-Length: the handler's own stands only for a HEAD answer without a body.
    const bool keepOwnLength = head && length == 0 && ownLength;
    const bool setLength = head ? !keepOwnLength : bodyAllowed;
    std::array<Added, 3> added;
    std::size_t nAdded = 0;
    if (setLength) added[nAdded++] = {"Content-Length", std::to_string(length)};
    if (rec.BodySize() > 0 && !ownType && transferEncoding.empty() && bodyAllowed) {
        // A file's type is judged from its first bytes, without reading it whole.
        std::string start;
        if (const FileBody* file = rec.File()) start = file->Read(0, 512).value_or(std::string());
        added[nAdded++] = {"Content-Type", DetectContentType(rec.File() ? std::string_view(start) : rec.Body())};
    }
    if (!ownDate) added[nAdded++] = {"Date", {}, true};
    std::sort(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(nAdded),
              [](const Added& a, const Added& b) { return a.key < b.key; });

    auto dropped = [&](std::string_view key) {
        return !IsToken(key) || key == "Transfer-Encoding" || key == "Connection" || key == "Keep-Alive" ||
               (key == "Content-Length" && !keepOwnLength);
    };
    // The fixed fields the answer has already: the server's own are known now, the handler's
    // are marked as they are written.
    const std::size_t nFixed = fixed != nullptr ? fixed->keys.size() : 0;
    boost::container::small_vector<bool, 8> answered(nFixed, false);
    for (std::size_t i = 0; i < nFixed; ++i) {
        for (std::size_t j = 0; j < nAdded; ++j) {
            if (added[j].key == fixed->keys[i]) answered[i] = true;
        }
    }

    std::string out;
    out.reserve(256);
    appendStatusLine(out, status);
    std::size_t next = 0;
    for (const auto& [key, values] : fields) {
        while (next < nAdded && added[next].key < key) {
            appendAdded(out, added[next]);
            ++next;
        }
        if (dropped(key)) continue;
        for (std::size_t i = 0; i < nFixed; ++i) {
            if (key == fixed->keys[i]) answered[i] = true;
        }
        for (const auto& v : values) appendField(out, key, v, true);
    }
    for (; next < nAdded; ++next) appendAdded(out, added[next]);
    for (std::size_t i = 0; i < nFixed; ++i) {
        if (!answered[i]) out += fixed->lines[i];
    }
    if (close) out += "Connection: close\r\n";
    else if (keepAlive10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

namespace {

// The client as the log names it: the peer, or a client behind a trusted proxy with the proxy.
std::string clientOf(const Request& req) {
    if (req.ClientAddr() == HostOf(req.RemoteAddr())) return req.RemoteAddr();
    return fmt::format("{} (via {})", req.ClientAddr(), req.RemoteAddr());
}

}  // namespace

std::optional<std::string> ServeRequest(Handler& handler, Request& req, ResponseRecorder& rec,
                                        const FixedFields* fixed) {
    try {
        handler.ServeHTTP(rec, req);
        return std::nullopt;
    } catch (const std::exception& e) {
        log::Print(fmt::format("http: the handler serving {} failed: {}", clientOf(req), e.what()));
    } catch (...) {
        log::Print(fmt::format("http: the handler serving {} failed with an unknown exception", clientOf(req)));
    }
    return PlainAnswer(500, "", fixed);
}

}  // namespace qrv::platform::http::internal
