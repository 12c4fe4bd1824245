// Answers as they go on the wire: the server's own plain answers and the head of a handler's
// answer, whose body follows it unchanged.
#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http::internal {

namespace {

constexpr int kRetryAfterSeconds = 5;

void appendStatusLine(std::string& out, int status) {
    std::string text = StatusText(status);
    if (text.empty()) text = "status code " + std::to_string(status);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += text;
    out += "\r\n";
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
    out += HTTPDate(std::chrono::system_clock::now());
    out += "\r\n";
    if (status == 503) out += "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n";
    if (fixed != nullptr) out += fixed->all;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

bool AnswerHasBody(const ResponseRecorder& rec, const Request& req) {
    return req.Method() != "HEAD" && BodyAllowedForStatus(rec.Code()) && !rec.Body().empty();
}

std::string AnswerHead(const ResponseRecorder& rec, const Request& req, bool close, bool keepAlive10,
                       const FixedFields* fixed) {
    int status = rec.Code();
    http::Header header = rec.ResultHeader();
    header.Del("Transfer-Encoding");
    header.Del("Connection");
    header.Del("Keep-Alive");
    bool bodyAllowed = BodyAllowedForStatus(status);
    std::size_t length = bodyAllowed ? rec.Body().size() : 0;
    if (req.Method() == "HEAD") {
        if (length > 0 || !header.Has("Content-Length")) header.Set("Content-Length", std::to_string(length));
    } else {
        header.Del("Content-Length");
        if (bodyAllowed) header.Set("Content-Length", std::to_string(length));
    }
    if (!header.Has("Date")) header.Set("Date", HTTPDate(std::chrono::system_clock::now()));
    std::string out;
    out.reserve(256);
    appendStatusLine(out, status);
    for (const auto& [key, values] : header) {
        for (const auto& v : values) {
            out += key;
            out += ": ";
            out += v;
            out += "\r\n";
        }
    }
    if (fixed != nullptr) {
        for (std::size_t i = 0; i < fixed->keys.size(); ++i) {
            if (!header.Raw().contains(fixed->keys[i])) out += fixed->lines[i];
        }
    }
    if (close) out += "Connection: close\r\n";
    else if (keepAlive10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::optional<std::string> ServeRequest(Handler& handler, Request& req, ResponseRecorder& rec, const FixedFields* fixed) {
    try {
        handler.ServeHTTP(rec, req);
        return std::nullopt;
    } catch (const std::exception& e) {
        log::Print(fmt::format("http: panic serving {}: {}", req.RemoteAddr(), e.what()));
    } catch (...) {
        log::Print(fmt::format("http: panic serving {}: unknown exception", req.RemoteAddr()));
    }
    return PlainAnswer(500, "", fixed);
}

}  // namespace qrv::platform::http::internal
