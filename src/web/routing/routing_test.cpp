// The route table's handler and its panic handler.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "web/routing/routing.h"

namespace http = qrv::platform::http;
namespace qlog = qrv::platform::log;
namespace routing = qrv::web::routing;

namespace {

// Collects the log lines of a test.
class LogCapture {
public:
    LogCapture() { qlog::SetSink(&LogCapture::sink, this); }
    ~LogCapture() { qlog::SetSink(nullptr, nullptr); }
    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        std::lock_guard lock(c->mu_);
        c->text_ += line;
    }
    std::mutex mu_;
    std::string text_;
};

TEST(InitRouter, AnswersEveryRequestWithNotFound) {
    auto router = routing::InitRouter();
    ASSERT_NE(router, nullptr);
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        for (const char* target : {"/", "/explore/", "/team/demo/testcases/x?fragment=true"}) {
            auto r = http::NewRequest(method, target);
            auto w = http::Serve(*router, r);
            EXPECT_EQ(w.Code(), 404) << method << " " << target;
        }
    }
}

TEST(PanicHandler, LogsAnswers500AndPrintsTheStack) {
    struct Case {
        std::function<void()> raise;
        std::string content;
    } cases[] = {
        {[] { throw std::runtime_error("template \"x\" does not parse"); }, "template \"x\" does not parse"},
        {[] { throw std::string("a text value"); }, "a text value"},
        {[] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        auto guarded = routing::WithPanicHandler(http::MakeHandler([&](http::ResponseWriter&, http::Request&) { c.raise(); }));
        LogCapture logs;
        testing::internal::CaptureStderr();
        auto r = http::NewRequest("GET", "/");
        auto w = http::Serve(*guarded, r);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.Code(), 500) << c.content;
        EXPECT_NE(logs.Text().find("Recovered from panic with following content:\n" + c.content), std::string::npos)
            << logs.Text();
        EXPECT_NE(err.find("call stack:\n"), std::string::npos) << err;
    }
    // A handler that does not throw is left alone.
    auto fine = routing::WithPanicHandler(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(201);
        (void)w.Write("made");
    }));
    auto r = http::NewRequest("POST", "/");
    auto w = http::Serve(*fine, r);
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body(), "made");
}

TEST(PanicHandler, TheServerServesOnAfterAPanic) {
    auto handler = routing::WithPanicHandler(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
        if (r.Path() == "/boom") throw std::logic_error("key added twice");
        (void)w.Write("next");
    }));
    LogCapture logs;
    testing::internal::CaptureStderr();
    http::TestServer server(handler);
    const std::string boom = "GET /boom HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        auto failed = http::Send(server.Port(), boom);
        ASSERT_TRUE(failed.has_value()) << failed.error();
        EXPECT_EQ(failed->status, 500);
        auto served = http::Send(server.Port(), next);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->body, "next");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(logs.Text().find("Recovered from panic with following content:\nkey added twice"), std::string::npos);
}

}  // namespace
