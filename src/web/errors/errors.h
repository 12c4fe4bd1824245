// Error answers of the web layer: the error value that carries an HTTP status, an HTML body
// and a log text, its builder, and the functions that log and write such answers.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/http.h"

namespace qrv::web::errors {

namespace http = qrv::platform::http;

// The address every "issue tracker" link of an error message points to.
inline constexpr std::string_view kIssueTrackerURL = "https://quorvane.example/issues";

// The link that ends messages asking the user to report a problem.
std::string IssueTrackerLink();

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

    // An independent builder with the same status and copies of body and log.
    handlerError Copy() const;
    // The same value, as the finished error.
    handlerError Finish() const { return *this; }
    // Respond(*this, w).
    void Respond(http::ResponseWriter& w, std::source_location where = std::source_location::current()) const;

    handlerError WithBody(std::string_view body) const;
    // Adds "    Caused by: %s"; an absent cause adds nothing. Throws std::logic_error
    // "WithCause can't be called before calling WithLog!" while the log is empty.
    handlerError WithCause(std::optional<std::string_view> cause) const;
    handlerError WithCause(const HandlerError& cause) const { return WithCause(std::optional<std::string_view>(cause.Error())); }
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
    // std::source_location = current() from its caller). skip 0 names level 0, 1 and 2 both
    // name level 1, n from 3 on names level n - 1; a level beyond the chain adds nothing.
    handlerError WithStackTrace(int skip, std::initializer_list<std::source_location> callers = {},
                                std::source_location here = std::source_location::current()) const;

    // Appends to the body (the value is a writable text stream onto its body).
    std::size_t Write(std::string_view bytes) const;
    // Calls write once with the value, to write into the body.
    handlerError WriteToBody(const std::function<void(const handlerError&)>& write) const;

private:
    struct State {
        std::string body;
        int statusCode = 0;
        std::string log;
    };
    explicit handlerError(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;

    friend handlerError Construct(int status);
};

using HandlerErrorConstructor = handlerError;

// An error as the web layer passes it around: an ordinary failure text, or an error answer.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(handlerError answer) : text_(answer.Error()), answer_(std::move(answer)) {}

    // The text of the error (for an answer, its log text at the time it was wrapped).
    const std::string& Text() const { return text_; }
    // The error answer it carries, if any.
    const handlerError* Answer() const { return answer_ ? &*answer_ : nullptr; }

private:
    std::string text_;
    std::optional<handlerError> answer_;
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
// A builder whose body is the error page rendered from the template "error" (or
// "modal/error" when there is no request or it asks for a fragment) with Title, Message
// (inserted as HTML) and StatusCode; the log is empty. A template that cannot be loaded or
// executed throws std::runtime_error.
handlerError ConstructStd(int status, std::string_view title, std::string_view msg, const http::Request* r);
// Construct(status).WithLog(logMsg) with the position of the caller as the creating position.
handlerError ConstructWithStackTrace(int status, std::string_view logMsg,
                                     std::source_location where = std::source_location::current());

// Answers an error: an answer through Respond; any other error with 500 "Not yet recognized
// error!", logged as "An unknown error occurred." with the caller's position, the error as
// cause and the request dump. No error (nullptr): nothing.
void Handle(const Error* err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());
void Handle(const Error& err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());
void Handle(const HandlerError& err, http::ResponseWriter& w, const http::Request* r,
            std::source_location where = std::source_location::current());

// Logs the answer, writes its status and its body (no content type). A body that cannot be
// written throws std::runtime_error "Couldn't write error body to response. Body was:\n%s".
void Respond(const HandlerError& err, http::ResponseWriter& w, std::source_location where = std::source_location::current());

// Writes String() as one log entry when the log text is not empty.
void Log(const HandlerError& err, std::source_location where = std::source_location::current());

}  // namespace qrv::web::errors
