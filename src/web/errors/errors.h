// Error answers of the web layer: the error value that carries an HTTP status, an HTML body
// and a log text, its builder, and the functions that log and write such answers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http/http.h"

namespace qrv::web::errors {

namespace http = qrv::platform::http;

// The address every "issue tracker" link of an error message points to.
inline constexpr std::string_view kIssueTrackerURL = "https://quorvane.example/issues";

// The link that ends messages asking the user to report a problem.
std::string IssueTrackerLink();
// The sentence that asks the user to report a problem: the lead (what went wrong, up to the
// words before the request, such as "If you believe this is a bug "), then "please contact us
// via our ", the issue tracker's link and the end.
std::string ContactUs(std::string_view lead, std::string_view end = ".");

// Where an answer was made. Every helper that builds an answer for its callers takes the
// position of its own call and hands it down, so the "Created at" line names the handler's line
// however many helpers lie in between:
//
//   // One call away from the handler.
//   errors::handlerError notFound(std::string_view what, const http::Request* r,
//                                 std::source_location where = std::source_location::current()) {
//       return errors::ConstructStd(404, "Not found", "...", r)
//           .WithLogf("No {} of that name.", what)
//           .CreatedAt(where);
//   }
//   // Two calls away: passes its own `where` on, it does not take a new one.
//   errors::handlerError caseNotFound(const http::Request* r,
//                                     std::source_location where = std::source_location::current()) {
//       return notFound("test case", r, where);
//   }
//
// CreatedAt(where) is WithStackTrace(1, {where}). WithStackTrace takes its skip as a constant and
// checks it when compiling against the positions handed down with it: a level they cannot serve
// (WithStackTrace(2) without positions, WithStackTrace(3, {where})) does not compile.

// The level of the chain of calls a skip names: 0 names level 0, 1 and 2 both name level 1,
// n from 3 on names level n - 1.
constexpr std::size_t StackLevel(int skip) {
    return skip <= 0 ? 0 : skip <= 2 ? 1 : static_cast<std::size_t>(skip) - 1;
}
// Whether a skip can be served with that many caller positions handed down.
constexpr bool ServesStackLevel(int skip, std::size_t callers) { return skip >= 0 && StackLevel(skip) <= callers; }

namespace detail {
// Not constexpr: reached while compiling, it makes the call that asked for the level ill-formed.
void skipNamesACallerWhosePositionWasNotHandedDown();
}  // namespace detail

// A skip of WithStackTrace with N caller positions handed down; made only from a constant.
template <std::size_t N>
class StackSkip {
public:
    consteval StackSkip(int skip) : skip_(skip) {  // NOLINT: converts from the written skip
        if (!ServesStackLevel(skip, N)) detail::skipNamesACallerWhosePositionWasNotHandedDown();
    }
    constexpr int Value() const { return skip_; }

private:
    int skip_;
};

// The position of the call of WithStackTrace itself (a type of its own, so that a braced list of
// positions never binds to it).
struct CallSite {
    std::source_location at;
};

// What an error answer offers.
class HandlerError {
public:
    virtual ~HandlerError() = default;
    virtual std::string Body() const = 0;
    // The log text: what the value shows wherever it travels as an ordinary error.
    virtual std::string Error() const = 0;
    virtual int StatusCode() const = 0;
    // "Handler error. Status: %s\n%s" with the reason phrase of the status and the log text.
    virtual std::string String() const = 0;
    // The header fields the answer sets when it is written, in order (none unless it has some).
    virtual std::vector<std::pair<std::string, std::string>> Headers() const { return {}; }
};

// The builder, and the one implementation of HandlerError. A small value that refers to its
// body and log buffers: every value obtained from one construction shares them, so a change
// made through any of them is seen by all; only Copy makes an independent value.
class handlerError final : public HandlerError {
public:
    std::string Body() const override;
    std::string Error() const override;
    int StatusCode() const override;
    std::string String() const override;
    std::vector<std::pair<std::string, std::string>> Headers() const override;

    // An independent builder with the same status and copies of body and log.
    handlerError Copy() const;
    // The same value, as the finished error.
    handlerError Finish() const { return *this; }
    // Respond(*this, w).
    void Respond(http::ResponseWriter& w, std::source_location where = std::source_location::current()) const;

    handlerError WithBody(std::string_view body) const;
    // A header field the answer sets when it is written (a later value of the same name wins).
    handlerError WithHeader(std::string name, std::string value) const;
    // Adds "    Caused by: %s"; an absent cause adds nothing. Throws std::logic_error
    // "WithCause can't be called before calling WithLog!" while the log is empty.
    handlerError WithCause(std::optional<std::string_view> cause) const;
    handlerError WithCause(const HandlerError& cause) const {
        return WithCause(std::optional<std::string_view>(cause.Error()));
    }
    // Appends to the log, after a line break when the log is not empty.
    handlerError WithLog(std::string_view logMsg) const;
    template <class... Args>
    handlerError WithLogf(fmt::format_string<Args...> format, Args&&... args) const {
        return WithLog(fmt::format(format, std::forward<Args>(args)...));
    }
    // WithLogf("Request was:\n{}", DumpRequest(r)); may be the first piece of a log. No request
    // adds nothing.
    handlerError WithRequestDump(const http::Request* r) const;
    handlerError WithRequestDump(const http::Request& r) const { return WithRequestDump(&r); }

    // Adds "    Created at: %s:%d" with a position of the chain of calls that led here, and
    // throws std::logic_error "WithStackTrace can't be called before calling WithLog!" while
    // the log is empty. Level 0 is `here`, the call of WithStackTrace; level k is callers[k-1],
    // the positions handed down by the functions in between (each took a
    // std::source_location = current() from its caller). The skip names the level as
    // StackLevel says; one the positions cannot serve does not compile (see above).
    handlerError WithStackTrace(StackSkip<0> skip, CallSite here = {std::source_location::current()}) const {
        return stackTrace(skip.Value(), nullptr, 0, here.at);
    }
    template <std::size_t N>
    handlerError WithStackTrace(std::type_identity_t<StackSkip<N>> skip, const std::source_location (&callers)[N],
                                CallSite here = {std::source_location::current()}) const {
        return stackTrace(skip.Value(), callers, N, here.at);
    }
    // Adds "    Created at: %s:%d" with `where`, the position a helper took from its caller
    // (WithStackTrace(1, {where})); the same rule on an empty log.
    handlerError CreatedAt(std::source_location where) const { return stackTrace(1, &where, 1, where); }

    // Appends to the body (the value is a writable text stream onto its body).
    std::size_t Write(std::string_view bytes) const;
    // Calls write once with the value, to write into the body.
    handlerError WriteToBody(const std::function<void(const handlerError&)>& write) const;

private:
    struct State {
        std::string body;
        int statusCode = 0;
        std::string log;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    explicit handlerError(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // A level beyond the positions adds nothing (only a skip computed at run time could ask it).
    handlerError stackTrace(int skip, const std::source_location* callers, std::size_t count,
                            const std::source_location& here) const;
    std::shared_ptr<State> state_;

    friend handlerError Construct(int status);
};

using HandlerErrorConstructor = handlerError;

// An error as the web layer passes it around: an ordinary failure text, or an error answer.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(handlerError answer) : text_(answer.Error()), answer_(std::move(answer)) {}
    // A plain error of a store whose database stayed busy beyond its busy time-out (Handle
    // answers it with DatabaseBusy).
    static Error Busy(std::string text) {
        Error e(std::move(text));
        e.busy_ = true;
        return e;
    }
    bool IsBusy() const { return busy_; }

    // Where a plain error was handed on towards its answer; it is logged with that position.
    Error& At(std::source_location where) {
        where_ = where;
        return *this;
    }
    const std::source_location* Where() const { return where_ ? &*where_ : nullptr; }

    // The text of the error (for an answer, its log text at the time it was wrapped).
    const std::string& Text() const { return text_; }
    // The error answer it carries, if any.
    const handlerError* Answer() const { return answer_ ? &*answer_ : nullptr; }

private:
    std::string text_;
    std::optional<handlerError> answer_;
    std::optional<std::source_location> where_;
    bool busy_ = false;
};

// Thrown to raise a panic whose value is an error; the router's panic handler answers it
// through Handle. Every other exception is a panic with content.
class ErrorPanic : public std::runtime_error {
public:
    explicit ErrorPanic(web::errors::Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}
    const web::errors::Error& Err() const { return err_; }

private:
    web::errors::Error err_;
};

// A builder with that status, an empty body and an empty log.
handlerError Construct(int status);
// The same as Construct.
handlerError DefaultError(int status);
// A builder whose body is the error page rendered from the main template of the file "error"
// (or "modal/error" when there is no request or it asks for a fragment), whatever parsed the
// file first, with Title, Message (inserted as HTML) and StatusCode; the log is empty. A template that cannot be loaded or
// executed throws std::runtime_error.
handlerError ConstructStd(int status, std::string_view title, std::string_view msg, const http::Request* r);
// ConstructStd whose full page also offers a visitor who is not signed in to sign in (the
// fragment is the same as ConstructStd's).
handlerError ConstructStdOfferingSignIn(int status, std::string_view title, std::string_view msg,
                                        const http::Request* r);
// Construct(status).WithLog(logMsg) with the position of the caller as the creating position.
handlerError ConstructWithStackTrace(int status, std::string_view logMsg,
                                     std::source_location where = std::source_location::current());

// How long a client is asked to wait before it sends a request again that found the database
// busy: about one busy time-out.
inline constexpr int kDatabaseBusyRetryAfterSeconds = 5;

// The one answer to a request whose write waited longer than the database's busy time-out for
// its turn: 503 "The database is busy." with Retry-After, logged with the position, the
// store's error as cause and the request dump. Nothing of the request was stored, so the client
// may send it again.
handlerError DatabaseBusy(std::string_view cause, const http::Request* r,
                          std::source_location where = std::source_location::current());

// Answers an error: an answer through Respond; a busy one with DatabaseBusy; any other error
// with 500 "Not yet recognized error!", logged as "An unknown error occurred." with the caller's
// position, the error as cause and the request dump. No error (nullptr): nothing.
void Handle(const Error* err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());
void Handle(const Error& err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());
void Handle(const HandlerError& err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());

// Logs the answer, writes its status and its body (no content type). A body that cannot be
// written throws std::runtime_error "Couldn't write error body to response. Body was:\n%s".
void Respond(const HandlerError& err, http::ResponseWriter& w,
             std::source_location where = std::source_location::current());

// Writes String() as one log entry when the log text is not empty.
void Log(const HandlerError& err, std::source_location where = std::source_location::current());

}  // namespace qrv::web::errors
