// The refusal of request bodies that no page sends and whose parsing would cost more memory than
// their bytes: forms of too many fields, JSON of too many values, and bodies whose parsed form
// cannot get its memory from the body budget now.
#include <fmt/format.h>

#include "platform/json/json.h"
#include "web/middleware/middleware.h"

namespace qrv::web::middleware {
namespace {

constexpr int kRetryAfterSeconds = 5;

void busy(http::ResponseWriter& w) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
    http::Error(w, "The server has no memory left for this request now; please try again shortly.", 503);
}

bool formBody(const http::Request& r) {
    std::string type = r.Header().Get("Content-Type");
    for (char& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return type.starts_with("application/x-www-form-urlencoded") || type.starts_with("multipart/form-data");
}

bool looksLikeJSON(std::string_view body) {
    auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

}  // namespace

Middleware LimitBodies() {
    return [](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
        const std::string& body = r.Body();
        if (!body.empty() && formBody(r)) {
            // Parsed here once; the handlers read the parsed form.
            if (auto parsed = r.ParseForm(); !parsed) {
                if (parsed.error() == http::kTooManyFormFields) {
                    http::Error(w, fmt::format("The request's form holds more than {} fields.", http::kMaxFormFields),
                                413);
                    return;
                }
                if (parsed.error() == http::kNoMemoryForForm) return busy(w);
            }
        } else if (looksLikeJSON(body)) {
            const std::size_t values = platform::json::CountValues(body);
            if (values > platform::json::kMaxValues) {
                http::Error(w, fmt::format("The request's JSON holds more than {} values.", platform::json::kMaxValues),
                            413);
                return;
            }
            if (!r.TakeBodyMemory(body.size() + values * platform::json::kValueBytes)) return busy(w);
        }
        next.ServeHTTP(w, r);
    };
}

}  // namespace qrv::web::middleware
