/*
 * Exercises the path from a failing handler body to its answer: the adapters, the bridge from
 * domain errors, StoreFailure, and the wait for a lock. The fixture redirects the log into a list,
 * so a test can check the response and also that exactly one log entry was written, at the right
 * position. Several tests compare source lines, so a statement that records a position has to stay
 * on the line, or directly before the line, that it describes.
 */
#include "web/handler/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "web/handler/errorpages_test.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"

namespace qrv::web::handler {
namespace {

namespace log = qrv::platform::log;
using ::testing::HasSubstr;
using ::testing::Not;

// The error pages are installed once for the suite, while the captured log lines start empty for
// each test.
class Seam : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testpages::UseErrorPages(); }
    static void TearDownTestSuite() { testpages::DropErrorPages(); }
    void SetUp() override {
        // The sink lambda captures nothing, so the fixture travels through the context pointer.
        log::SetSink([](std::string_view line, void* ctx) { static_cast<Seam*>(ctx)->lines.emplace_back(line); }, this);
    }
    // The sink must be removed before the fixture is destroyed, or a later log line would be
    // written through a dangling pointer.
    void TearDown() override { log::SetSink(nullptr, nullptr); }
    std::vector<std::string> lines;
};

// Repeats the format that FromDomain writes into the log text, so the two have to change together.
std::string createdAt(const std::source_location& at) {
    return fmt::format("    Created at: {}:{}", at.file_name(), at.line());
}

// The counter shows that each body ran once. The successful request leaves no log line, and the
// failing one leaves exactly one, which holds both the status name and the log text of the error.
TEST_F(Seam, ServeAnswersAFailureOnceAndSuccessNotAtAll) {
    int runs = 0;
    auto ok = Serve([&](http::ResponseWriter& w, http::Request&) -> Status {
        ++runs;
        (void)w.Write("fine");
        return {};
    });
    auto r = http::NewRequest("GET", "/x");
    auto w = http::Serve(*ok, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "fine");
    EXPECT_TRUE(lines.empty());

    auto failing = Serve([&](http::ResponseWriter&, http::Request&) -> Status {
        ++runs;
        return Fail(errors::Construct(409).WithBody("conflict").WithLog("two saves"));
    });
    w = http::Serve(*failing, r);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(w.Code(), 409);
    EXPECT_EQ(w.Body(), "conflict");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Handler error. Status: Conflict\ntwo saves"));
}

TEST_F(Seam, APlainFailureIsAnsweredAsUnknownAtTheRegistration) {
    // clang-format off
    const auto registered = std::source_location::current(); auto h = Serve([](http::ResponseWriter&, http::Request&) -> Status { return Fail(errors::Error("boom")); });
    // clang-format on
    auto r = http::NewRequest("GET", "/x");
    auto w = http::Serve(*h, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_THAT(w.Body(), HasSubstr("Not yet recognized error!"));
    ASSERT_EQ(lines.size(), 1u);
    // The error carries no position, so the logged one is the default argument of Serve, taken
    // where Serve was called. That is why the registration and the recorded position share one
    // line.
    EXPECT_THAT(lines[0], HasSubstr("An unknown error occurred.\n" + createdAt(registered) + "\n    Caused by: boom"));
}

// A plain failure handed on by the handler is logged at the line that handed it on, not at the
// registration; a domain answer keeps the position that made it.
TEST_F(Seam, AHandedOnPlainFailureIsLoggedWhereItWasHandedOn) {
    const auto made = std::source_location::current();
    const auto answer = domain::errs::Error::Answer(400, "Invalid name", "Too short.", "The name was to short.", made);
    const domain::errs::Error full("disk full");
    const domain::errs::Status failed = std::unexpected(full);
    std::source_location at;
    // Clears the captured lines first, so the checks after each run see one request, and returns
    // just the status code.
    auto run = [&](HandlerBody body) {
        lines.clear();
        auto h = Serve(std::move(body));
        auto r = http::NewRequest("GET", "/x");
        return http::Serve(*h, r).Code();
    };
    // Each body notes its line on the line that hands the failure on.
    EXPECT_EQ(run([&](http::ResponseWriter&, http::Request&) -> Status {
                  // clang-format off
                  at = std::source_location::current(); return Fail(full);
                  // clang-format on
              }),
              500);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(createdAt(at) + "\n    Caused by: disk full"));
    EXPECT_EQ(run([&](http::ResponseWriter&, http::Request&) -> Status {
                  // clang-format off
                  at = std::source_location::current(); QRV_RETURN_IF_ERROR(failed);
                  // clang-format on
                  return {};
              }),
              500);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(createdAt(at) + "\n    Caused by: disk full"));
    // No line is noted here: the answer was made with a position of its own, and the check below
    // expects that one and not the place of the Fail call.
    EXPECT_EQ(run([&](http::ResponseWriter&, http::Request&) -> Status { return Fail(answer); }), 400);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("The name was to short.\n" + createdAt(made)));
}

// The empty dependency is tried in the first, second and third place, and as a shared pointer, a
// function and a unique pointer, since RequireAll tests each argument through its conversion to
// bool.
TEST_F(Seam, RequireAllRefusesAnyEmptyDependencyWithItsMessage) {
    const auto store = std::make_shared<int>(1);
    const std::function<void()> body = [] {};
    EXPECT_NO_THROW(RequireAll("X needs its stores", store, body));
    const std::vector<std::function<void()>> missing = {
        [&] { RequireAll("X needs its stores", std::shared_ptr<int>(), body); },
        [&] { RequireAll("X needs its stores", store, std::function<void()>()); },
        [&] { RequireAll("X needs its stores", store, body, std::unique_ptr<int>()); },
    };
    for (const auto& make : missing) {
        try {
            make();
            // Reached only when RequireAll did not throw; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "an empty dependency was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "X needs its stores");
        }
    }
}

// The status goes through the same adapter as that of a plain body. A null handler is refused when
// Serve is called, not at the first request.
TEST_F(Seam, HandlerClassesAreServedToo) {
    struct show : Handler {
        Status Serve(http::ResponseWriter&, http::Request& r, const ContextEntities&) override {
            return Fail(errors::Construct(404).WithLog("no " + r.Path()));
        }
    };
    auto h = Serve(std::make_shared<show>());
    auto r = http::NewRequest("GET", "/gone");
    EXPECT_EQ(http::Serve(*h, r).Code(), 404);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("no /gone"));
    EXPECT_THROW(Serve(std::shared_ptr<Handler>()), std::invalid_argument);
}

TEST_F(Seam, MiddlewareEitherPassesOnOrHasAnswered) {
    std::vector<std::string> order;
    auto stage = [&](std::string name, bool pass) {
        // The order list is captured by reference and outlives the chains; name and pass are
        // copied, because they are parameters that end with the call to stage.
        return Adapt([&order, name, pass](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> Status {
            order.push_back(name);
            if (!pass) return Fail(errors::Construct(403).WithLog(name + " refused"));
            next.ServeHTTP(w, r);
            return {};
        });
    };
    auto last = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
        order.push_back("handler");
        w.WriteHeader(204);
    });
    auto r = http::NewRequest("GET", "/x");
    EXPECT_EQ(http::Serve(*Chain({stage("a", true), stage("b", true)}, last), r).Code(), 204);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "handler"}));
    EXPECT_TRUE(lines.empty());

    order.clear();
    auto refused = Chain({stage("a", true), stage("b", false), stage("c", true)}, last);
    EXPECT_EQ(http::Serve(*refused, r).Code(), 403);
    // Stage c and the final handler are missing from the list: stage b failed without calling
    // next, and nothing else moves the chain on.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("b refused"));
    // A chain with no stages is its handler.
    order.clear();
    EXPECT_EQ(http::Serve(*Chain({}, last), r).Code(), 204);
    EXPECT_EQ(order, std::vector<std::string>{"handler"});
}

// Follows one domain answer through the bridge, first as an error and then as a failed status
// answered directly by Answer, without an adapter around it.
TEST_F(Seam, DomainAnswersKeepStatusTitleLogAndPosition) {
    const auto at = std::source_location::current();
    auto domainErr = domain::errs::Error::Answer(400, "Invalid name", "The name should contain <b>four</b> characters.",
                                                 "The name, send by the client, was to short.", at);
    errors::Error err = FromDomain(domainErr);
    ASSERT_NE(err.Answer(), nullptr);
    EXPECT_EQ(err.Answer()->StatusCode(), 400);
    // The log text and the position are joined by a newline, in that order; the position is the
    // one given when the domain error was made.
    EXPECT_EQ(err.Answer()->Error(), "The name, send by the client, was to short.\n" + createdAt(at));
    EXPECT_EQ(err.Text(), domainErr.Text());
    // Built without the request: the dialog form of the error page, the message as HTML.
    EXPECT_EQ(err.Answer()->Body(), "modal:Invalid name");

    auto plain = FromDomain(domain::errs::Error("disk full"));
    EXPECT_EQ(plain.Answer(), nullptr);
    EXPECT_EQ(plain.Text(), "disk full");

    domain::errs::Status failed = std::unexpected(domainErr);
    auto st = FromDomain(failed);
    ASSERT_FALSE(st);
    auto r = http::NewRequest("POST", "/new");
    http::ResponseRecorder w;
    // Called without the adapter, so the logged position can come only from the answer itself or
    // from this line; the check below expects the former.
    Answer(st, w, r);
    EXPECT_EQ(w.Code(), 400);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(createdAt(at)));
    EXPECT_TRUE(FromDomain(domain::errs::Status{}).has_value());
    // The template overload passes a value through unchanged and bridges just the error side.
    auto value = FromDomain(std::expected<int, domain::errs::Error>(7));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
}

// A lock that stays taken longer than the table waits is answered busy, with Retry-After and the
// position of the handler's wait logged; a lock that is free is held.
TEST_F(Seam, ALockThatStaysTakenIsAnswered503WithRetryAfter) {
    // The short wait keeps the test quick. The lock is still held by this same test, so the
    // attempt in the handler can only time out.
    locks::Table table(std::chrono::milliseconds(20));
    auto taken = table.Lock("project");
    int line = 0;
    auto r = http::NewRequest("POST", "/alice/Shop/settings");
    auto w = http::Serve(*Serve([&](http::ResponseWriter&, http::Request& r) -> Status {
        // The position expected in the log is that of the QRV_TRY on the next line, so nothing may
        // be put between the two.
        line = __LINE__ + 1;
        QRV_TRY(auto held, Hold(table.Lock("project"), r));
        ADD_FAILURE() << "a taken lock was held";
        return {};
    }),
                         r);
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    EXPECT_EQ(w.Body(), "The server is busy.|The server is busy. Please try again in a moment.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("took longer than a request waits"));
    EXPECT_THAT(lines[0], HasSubstr(fmt::format("handler_test.cpp:{}", line)));
    EXPECT_THAT(lines[0], HasSubstr("POST /alice/Shop/settings"));
    // After the release the same key can be taken again, which shows that the 503 came from the
    // held lock and not from the table.
    taken.Release();
    auto free = Hold(table.Lock("project"), r);
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->Holds());
}

// A store's busy error reaches the one busy answer by either road a handler takes: propagated
// through the bridge, or handed to StoreFailure with the handler's own texts.
TEST_F(Seam, ABusyStoreIsAnswered503WithRetryAfterByEitherRoad) {
    const auto busy = domain::errs::Error::Busy("database is locked");
    const struct {
        const char* road;
        HandlerBody body;
    } roads[] = {
        {"the bridge",
         [&](http::ResponseWriter&, http::Request&) -> Status {
             // The macro returns the bridged failure from the lambda, so the success below is not
             // reached.
             QRV_RETURN_IF_ERROR(domain::errs::Status(std::unexpected(busy)));
             return {};
         }},
        {"StoreFailure",
         [&](http::ResponseWriter&, http::Request& r) -> Status {
             return Fail(
                 StoreFailure(r, busy, "Couldn't update project.", "We are sorry.", "Unable to update project"));
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        lines.clear();
        auto r = http::NewRequest("POST", "/alice/Shop/labels");
        auto w = http::Serve(*Serve(road.body), r);
        EXPECT_EQ(w.Code(), 503);
        EXPECT_EQ(w.Header().Get("Retry-After"), "5");
        // The body is the same on both roads: the title and message handed to StoreFailure are
        // dropped for a busy database, while the store's text still shows up as the cause in the
        // log.
        EXPECT_EQ(w.Body(), "The database is busy.|The database is busy. Please try again in a moment.");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("Caused by: database is locked"));
    }
    // The kind survives the bridge; a plain error stays plain.
    EXPECT_TRUE(FromDomain(busy).IsBusy());
    EXPECT_FALSE(FromDomain(domain::errs::Error("disk full")).IsBusy());
}

// A write whose project, case or sequence another request deleted meanwhile is answered 409
// naming what is gone, never 500 "This is our fault"; any other store failure stays 500.
TEST_F(Seam, AStoreFailureOfSomethingGoneIsA409NamingIt) {
    // The first cause wraps the text in a list of errors, so the match has to work in the middle
    // of a string. "disk full" matches no known text and keeps the caller's title with status 500.
    const struct {
        const char* cause;
        int status;
        const char* title;
    } rows[] = {
        {"1 error occurred:\n\t* no test case with name \"Login\"\n\n", 409, "The test case is gone"},
        {"no test sequence with name \"Smoke\"", 409, "The test sequence is gone"},
        {"no project with name \"Shop\"", 409, "The project is gone"},
        {"no owner with name \"alice\"", 409, "The owner of the project is gone"},
        {"disk full", 500, "update project."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cause);
        auto r = http::NewRequest("POST", "/alice/Shop/labels");
        auto w = http::Serve(*Serve([&](http::ResponseWriter&, http::Request& req) -> Status {
            return Fail(StoreFailure(req, domain::errs::Error(row.cause), "Couldn't update project.",
                                     "This is our fault.", "Unable to update project"));
        }),
                             r);
        EXPECT_EQ(w.Code(), row.status);
        EXPECT_THAT(w.Body(), HasSubstr(row.title));
        // The caller's apology must not appear beside a 409, where its message is replaced; in the
        // 500 row that message is the right one, so it is not checked there.
        if (row.status == 409) EXPECT_THAT(w.Body(), Not(HasSubstr("our fault")));
    }
}

}  // namespace
}  // namespace qrv::web::handler
