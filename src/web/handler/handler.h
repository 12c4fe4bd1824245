// Common ground of the page and data handlers: the status a handler body returns, the adapters
// that turn status-returning bodies into HTTP handlers and middleware and answer a failure
// exactly once, and the bridge from the domain's error values to error answers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <utility>
#include <vector>

#include "domain/errs/errs.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

// What a handler body returns: success (it has answered), or the failure for the adapter to
// answer.
using Status = std::expected<void, errors::Error>;

inline std::unexpected<errors::Error> Fail(errors::Error err) { return std::unexpected(std::move(err)); }

// ---------------------------------------------------------------------------------------------
// The bridge from the domain

// A domain answer becomes an error answer with its status, the dialog form of the error page
// with its title and message, and its log text (the log message, then the position that
// created it); a plain domain error becomes a plain error (answered 500 "Not yet recognized
// error!" with its text as the cause).
errors::Error FromDomain(const domain::errs::Error& err);
Status FromDomain(const domain::errs::Status& st);
template <class T>
std::expected<T, errors::Error> FromDomain(std::expected<T, domain::errs::Error> v) {
    if (v) return std::move(*v);
    return std::unexpected(FromDomain(v.error()));
}

// ---------------------------------------------------------------------------------------------
// Handlers

// A handler body.
using HandlerBody = std::function<Status(http::ResponseWriter&, http::Request&)>;

// A handler as a class, made at registration with the narrow interfaces it needs.
class StatusHandler {
public:
    virtual ~StatusHandler() = default;
    virtual Status Serve(http::ResponseWriter& w, http::Request& r) = 0;
};

// Answers a failed status through errors::Handle; a successful one adds nothing. An error that
// is no answer is logged with `where` as its position.
void Answer(const Status& st, http::ResponseWriter& w, http::Request& r,
            std::source_location where = std::source_location::current());

// The HTTP handler that runs the body and answers its failure once. `where` (the registration)
// is the position logged for a failure that carries none of its own.
std::shared_ptr<http::Handler> Serve(HandlerBody body, std::source_location where = std::source_location::current());
std::shared_ptr<http::Handler> Serve(std::shared_ptr<StatusHandler> handler,
                                     std::source_location where = std::source_location::current());

// ---------------------------------------------------------------------------------------------
// Middleware

// A stage of a chain: it either calls next with the same request, or has answered and does not.
using Middleware = std::function<void(http::ResponseWriter& w, http::Request& r, http::Handler& next)>;
// A stage whose body returns a status: on a failure it must not have called next.
using MiddlewareBody = std::function<Status(http::ResponseWriter& w, http::Request& r, http::Handler& next)>;

// The stage that runs the body and answers its failure once.
Middleware Adapt(MiddlewareBody body, std::source_location where = std::source_location::current());

// The stages in order, then the handler, as one HTTP handler.
std::shared_ptr<http::Handler> Chain(std::vector<Middleware> stages, std::shared_ptr<http::Handler> last);

}  // namespace qrv::web::handler
