/*
 * Drives the LimitBodies stage through a table of requests and checks the status, whether the next
 * handler ran, and a piece of the answer's text. The memory budget is part of each case, so that
 * refusals for too many fields or values (413) and refusals for lack of memory (503) are provoked
 * separately. The counted forms and JSON arrays are built at a limit and one past it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "web/middleware/middleware.h"

namespace qrv::web::middleware {
namespace {

namespace json = qrv::platform::json;

// Echoes the field a, so a body of 1 shows that the form the stage parsed is readable further on.
struct reached : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        ++calls;
        (void)w.Write(r.FormValue("a"));
    }
    int calls = 0;
};

// Takes up to a fixed number of bytes in all.
class fixedMemory final : public http::BodyMemory {
public:
    explicit fixedMemory(std::size_t bytes) : left_(bytes) {}
    // A refused request takes nothing: with 10 left, Take(11) fails and a later Take(10) still
    // succeeds.
    bool Take(std::size_t n) override {
        if (n > left_) return false;
        left_ -= n;
        return true;
    }

private:
    std::size_t left_;
};

// Joins one first and n - 1 times more: repeated("a=1", "&a", 3) is "a=1&a&a", three fields.
std::string repeated(std::string_view first, std::string_view more, std::size_t n) {
    std::string s(first);
    for (std::size_t i = 1; i < n; ++i) s += more;
    return s;
}

TEST(LimitBodies, FormsAndJSONBeyondTheirCountsOrTheirMemory) {
    const std::string form = "application/x-www-form-urlencoded";
    const std::string json = "application/json";
    struct Case {
        std::string method, type, body;
        std::size_t memory;
        int status;  // 200: passed on
        std::string says;
    };
    const std::size_t plenty = std::size_t{1} << 30;
    // The array counts as a value beside its elements: kMaxValues - 1 zeros in brackets just pass,
    // kMaxValues zeros are one too many. The last two cases have no memory at all and still pass,
    // since nothing is taken for a body that is neither form nor JSON.
    const std::vector<Case> cases = {
        {"POST", form, "a=1&b=2", plenty, 200, "1"},
        {"POST", form, repeated("a=1", "&a", http::kMaxFormFields), plenty, 200, "1"},
        {"POST", form, repeated("a=1", "&a", http::kMaxFormFields + 1), plenty, 413, "more than 10000 fields"},
        {"PUT", form, "a=1&b=2", 10, 503, "try again"},
        {"POST", "multipart/form-data; boundary=B",
         repeated("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n",
                  "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n", http::kMaxFormFields + 1) +
             "--B--\r\n",
         plenty, 413, "more than 10000 fields"},
        {"PUT", json, "[0,1,2]", plenty, 200, ""},
        {"PUT", json, repeated("[0", ",0", json::kMaxValues - 1) + "]", plenty, 200, ""},
        {"PUT", json, repeated("[0", ",0", json::kMaxValues) + "]", plenty, 413, "more than 100000 values"},
        // Recognised as JSON by its first byte whatever the type says.
        {"POST", "text/plain", "  " + repeated("{\"a\":[0", ",0", json::kMaxValues) + "]}", plenty, 413, "values"},
        {"PATCH", json, "{\"a\":[0,1]}", 100, 503, "try again"},
        {"POST", "text/plain", "plain text, not parsed", 0, 200, ""},
        {"GET", "", "", 0, 200, ""},
    };
    for (const auto& c : cases) {
        reached next;
        auto stage = LimitBodies();
        auto r = http::NewRequest(c.method, "/x", c.body,
                                  c.type.empty()
                                      ? std::vector<std::pair<std::string, std::string>>{}
                                      : std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.type}});
        r.SetBodyMemory(std::make_shared<fixedMemory>(c.memory));
        http::ResponseRecorder w;
        stage(w, r, next);
        const std::string what = c.method + " " + c.type + " " + std::to_string(c.body.size());
        EXPECT_EQ(w.Code(), c.status) << what << ": " << w.Body();
        EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0) << what;
        // An empty says is found in any body, so those cases check no text.
        EXPECT_NE(w.Body().find(c.says), std::string::npos) << what << ": " << w.Body();
        if (c.status == 503) {
            EXPECT_EQ(w.Header().Get("Retry-After"), "5") << what;
        }
    }
}

}  // namespace
}  // namespace qrv::web::middleware
