/*
 * Checks the cross-origin refusal both as a plain decision and as a middleware stage. Each table
 * row becomes a request that is first put to IsRefusedCrossOrigin and then sent through the stage
 * with a counting handler behind it, so the two can't drift apart unnoticed. A separate test
 * covers a repeated Origin header, which the table with its one origin per row can't express.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/middleware/middleware.h"

namespace qrv::web::middleware {
namespace {

// Stands behind the stage: its 204 can't be mistaken for the stage's 403, and calls tells whether
// the request got through.
struct passed : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
        ++calls;
        w.WriteHeader(204);
    }
    int calls = 0;
};

TEST(RefuseCrossOrigin, ComparesOriginAuthorityWithHost) {
    struct row {
        const char* method;
        const char* host;
        const char* origin;  // nullptr: no Origin header
        bool refused;
    };
    const row rows[] = {
        {"POST", "example.com", "http://example.com", false},
        {"POST", "example.com", "https://example.com", false},
        {"POST", "example.com", "https://evil.example", true},
        {"POST", "example.com", "http://example.com.evil.example", true},
        {"POST", "example.com:8080", "http://example.com:8080", false},
        {"POST", "example.com:8080", "http://example.com:8081", true},
        {"POST", "example.com:8080", "http://example.com", true},
        {"POST", "example.com", "http://example.com:8080", true},
        // The default ports are left out on both sides (a server behind a TLS proxy).
        {"POST", "example.com", "https://example.com:443", false},
        {"POST", "example.com:443", "https://example.com", false},
        {"POST", "example.com:80", "http://example.com", false},
        {"POST", "example.com", "http://example.com:80", false},
        {"POST", "example.com:80", "https://example.com:443", false},
        {"POST", "Example.COM", "http://example.com", false},
        {"POST", "example.com", "HTTPS://EXAMPLE.com", false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"POST", "[::1]:8080", "http://[::1]:8080", false},
        {"POST", "[::1]:8080", "http://[::2]:8080", true},
        {"POST", "example.com", "null", true},
        {"POST", "example.com", "", true},
        {"POST", "example.com", "example.com", true},
        {"POST", "example.com", "http://", true},
        {"POST", "example.com", "http://example.com/", true},
        {"POST", "example.com", "http://user@example.com", true},
        {"POST", "example.com", "http://example.com:", true},
        {"POST", "example.com", "http://example.com:99999", true},
        {"POST", "example.com", "http://exa mple.com", true},
        {"POST", "example.com", "://example.com", true},
        {"POST", "example.com", nullptr, false},
        {"PUT", "example.com", "https://evil.example", true},
        {"PATCH", "example.com", "https://evil.example", true},
        {"DELETE", "example.com", "null", true},
        {"GET", "example.com", "https://evil.example", false},
        {"HEAD", "example.com", "null", false},
        {"OPTIONS", "example.com", "https://evil.example", false},
    };
    // One stage serves all rows, as it keeps no state between requests. The handler and the
    // recorder are made anew for each row, so that calls and the status start fresh.
    auto stage = RefuseCrossOrigin();
    for (const auto& c : rows) {
        SCOPED_TRACE(std::string(c.method) + " Host " + c.host + " Origin " + (c.origin ? c.origin : "(none)"));
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
        // An empty string is not nullptr: it sends an Origin header without a value, which is
        // refused, while nullptr sends no header, which passes.
        if (c.origin) headers.emplace_back("Origin", c.origin);
        auto r = http::NewRequest(c.method, "/signin", {}, headers);
        EXPECT_EQ(IsRefusedCrossOrigin(r), c.refused);
        passed next;
        http::ResponseRecorder w;
        stage(w, r, next);
        if (c.refused) {
            EXPECT_EQ(w.Code(), 403);
            // The newline at the end is not in the message the stage passes; http::Error adds it.
            EXPECT_EQ(w.Body(), "Cross-origin request refused.\n");
            EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
            // The 403 alone would not show that the handler was kept from running.
            EXPECT_EQ(next.calls, 0);
        } else {
            EXPECT_EQ(w.Code(), 204);
            EXPECT_EQ(next.calls, 1);
        }
    }
}

TEST(RefuseCrossOrigin, TwoOriginHeadersAreRefused) {
    // The first Origin matches the Host, so a check that looked at the first value alone would let
    // this request pass.
    auto r = http::NewRequest(
        "POST", "/signin", {},
        {{"Host", "example.com"}, {"Origin", "http://example.com"}, {"Origin", "http://evil.example"}});
    EXPECT_TRUE(IsRefusedCrossOrigin(r));
}

}  // namespace
}  // namespace qrv::web::middleware
