// The answers of the panic handler: error values through the error answers, anything else the
// 500 error page.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "web/errors/errors.h"
#include "web/routing/routing.h"
#include "web/templates/templates.h"

namespace http = qrv::platform::http;
namespace qlog = qrv::platform::log;
namespace errors = qrv::web::errors;
namespace routing = qrv::web::routing;
namespace templates = qrv::web::templates;

namespace {

// Each test throws one value inside a handler wrapped by WithPanicHandler, then compares the
// recorded status, body and log text. SetUp points the templates at the source tree and sends log
// lines into the fixture's string, both of which the assertions rely on; TearDown undoes both. The
// call to raise serves a single in-memory request and returns its recorder.
std::string resources() { return QRV_SOURCE_DIR "/resources"; }

class PanicAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        templates::SetBasePathSource(&resources);
        qlog::SetSink(
            [](std::string_view line, void* self) {
                auto* t = static_cast<PanicAnswer*>(self);
                // The lock covers only the append; the tests read logs without it, once raise has
                // returned.
                std::lock_guard lock(t->mu);
                t->logs += line;
            },
            this);
    }
    void TearDown() override {
        // The sink holds a raw pointer to this fixture, so it has to be detached before the
        // fixture is destroyed.
        qlog::SetSink(nullptr, nullptr);
        templates::SetBasePathSource(nullptr);
    }

    http::ResponseRecorder raise(std::function<void()> thrower) {
        // The handler refers to thrower by reference, which works because it is served and dropped
        // before raise returns.
        auto guarded =
            routing::WithPanicHandler(http::MakeHandler([&](http::ResponseWriter&, http::Request&) { thrower(); }));
        auto r = http::NewRequest("GET", "/team/project");
        return http::Serve(*guarded, r);
    }

    std::mutex mu;
    std::string logs;
};

TEST_F(PanicAnswer, AnErrorAnswerKeepsItsStatusAndBody) {
    auto w = raise([] {
        throw errors::ErrorPanic(
            errors::Error(errors::ConstructStd(403, "Unauthorized", "No access.", nullptr).WithLog("denied")));
    });
    EXPECT_EQ(w.Code(), 403);
    EXPECT_NE(w.Body().find("No access."), std::string::npos);
    EXPECT_NE(logs.find("Recovered from panic with following error:"), std::string::npos) << logs;
    // The log names the status by its standard phrase, Forbidden for 403, and not by the title
    // "Unauthorized" passed above.
    EXPECT_NE(logs.find("Handler error. Status: Forbidden\ndenied"), std::string::npos) << logs;
    // The stack goes through the log as well, after the lines that name the panic.
    EXPECT_NE(logs.find("call stack:\n  "), std::string::npos) << logs;
}

TEST_F(PanicAnswer, AnOrdinaryErrorValueIsNotYetRecognized) {
    // An Error made from text alone carries no status of its own, so the answer falls to 500.
    auto w = raise([] { throw errors::ErrorPanic(errors::Error("disk full")); });
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    EXPECT_NE(logs.find("    Caused by: disk full"), std::string::npos) << logs;
}

TEST_F(PanicAnswer, AnyOtherValueGetsTheUnexpectedErrorPage) {
    auto w = raise([] { throw std::runtime_error("Context error: key twice"); });
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("An unexpected error occurred."), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("This is most likely a bug. If you want  please contact us via our <a href='" +
                            std::string(errors::kIssueTrackerURL) + "'>issue tracker</a>."),
              std::string::npos)
        << w.Body();
    // The exception's what() text is looked for in the log; the page is checked only for its fixed
    // wording.
    EXPECT_NE(logs.find("Recovered from panic with following content:\nContext error: key twice"), std::string::npos);
}

}  // namespace
