// Common ground of the page and data handlers: the status a handler body returns, the adapters
// that turn status-returning bodies into HTTP handlers and middleware and answer a failure
// exactly once, and the bridge from the domain's error values to error answers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/errs/errs.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/entities.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

// What a handler body returns: success (it has answered), or the failure for the adapter to
// answer.
using Status = std::expected<void, errors::Error>;
// The domain's error, as the stores return it.
using domain::errs::Error;

inline std::unexpected<errors::Error> Fail(errors::Error err) { return std::unexpected(std::move(err)); }

// ---------------------------------------------------------------------------------------------
// The bridge from the domain

// A domain answer becomes an error answer with its status, the dialog form of the error page
// with its title and message, and its log text (the log message, then the position that
// created it); a busy one (the database stayed busy beyond its busy time-out) a busy error
// (answered 503 with Retry-After, errors::DatabaseBusy); any other plain domain error becomes a
// plain error (answered 500 "Not yet recognized error!" with its text as the cause).
errors::Error FromDomain(const domain::errs::Error& err);
Status FromDomain(const domain::errs::Status& st);
template <class T>
std::expected<T, errors::Error> FromDomain(std::expected<T, domain::errs::Error> v) {
    if (v) return std::move(*v);
    return std::unexpected(FromDomain(v.error()));
}

// The one bridge: every kind of failure a handler meets becomes the error the adapter answers.
// A domain answer keeps its status, title, message, log text and creating position (FromDomain
// above); a plain domain error, a JSON decoding error or a write failure becomes a plain error
// (500 "Not yet recognized error!" with its text as the cause).
inline errors::Error Bridge(errors::Error e) { return e; }
inline errors::Error Bridge(errors::handlerError e) { return errors::Error(std::move(e)); }
inline errors::Error Bridge(const domain::errs::Error& e) { return FromDomain(e); }
inline errors::Error Bridge(const platform::json::Error& e) { return errors::Error(e.Text()); }
inline errors::Error Bridge(std::string text) { return errors::Error(std::move(text)); }

// The bridged failure for the caller to return; a plain error is positioned where the
// propagation was written, unless a position was given it before.
template <class E>
std::unexpected<errors::Error> Propagate(E&& e, std::source_location where) {
    errors::Error err = Bridge(std::forward<E>(e));
    if (!err.Answer() && !err.Where()) err.At(where);
    return std::unexpected(std::move(err));
}

// A domain error made where the handler decides to fail (not read from a std::expected), for
// the caller to return through the bridge; a plain one is positioned at the call.
inline std::unexpected<errors::Error> Fail(const domain::errs::Error& err,
                                           std::source_location where = std::source_location::current()) {
    return Propagate(err, where);
}

// QRV_TRY(auto x, expr): evaluates expr (a std::expected of any error kind above); on a failure
// returns it through the bridge from the enclosing function (which returns Status or another
// std::expected<T, errors::Error>), else declares x with the value.
// QRV_RETURN_IF_ERROR(expr): the same for an expr without a value.
#define QRV_CONCAT_INNER(a, b) a##b
#define QRV_CONCAT(a, b) QRV_CONCAT_INNER(a, b)
#define QRV_TRY(decl, expr) QRV_TRY_IMPL(QRV_CONCAT(qrvTried_, __LINE__), decl, expr)
#define QRV_TRY_IMPL(tried, decl, expr)                                                                           \
    auto tried = (expr);                                                                                          \
    if (!tried) return ::qrv::web::handler::Propagate(std::move(tried).error(), std::source_location::current()); \
    decl = std::move(*tried)
#define QRV_RETURN_IF_ERROR(expr)                                                                                 \
    do {                                                                                                          \
        if (auto qrvStatus = (expr); !qrvStatus)                                                                  \
            return ::qrv::web::handler::Propagate(std::move(qrvStatus).error(), std::source_location::current()); \
    } while (false)

// A failing store operation answered with the handler's own error page: status 500, the title
// and the message, the log text, the position of the call, the store's error as the cause and
// the request dump. A database that stayed busy is answered errors::DatabaseBusy instead.
errors::handlerError StoreFailure(const http::Request& r, const domain::errs::Error& cause, std::string_view title,
                                  std::string_view message, std::string_view log,
                                  std::source_location where = std::source_location::current());

// A request body the handler cannot read: status 400, the title, the message asking to report it
// (errors::ContactUs over the lead), the log text, the position, the reader's error as the cause
// and the request dump.
errors::handlerError BodyRefusal(const http::Request& r, std::string_view cause, std::string_view title,
                                 std::string_view lead, std::string_view log,
                                 std::source_location where = std::source_location::current());

// ---------------------------------------------------------------------------------------------
// Handlers

// A handler body.
using HandlerBody = std::function<Status(http::ResponseWriter&, http::Request&)>;

// A handler: a class made at registration with the narrow store interfaces it calls (its
// constructor takes them and refuses a missing one). Serve gets the request's record of what the
// pipeline loaded and returns what happened: success when it has answered, else the failure,
// which the adapter answers once.
class Handler {
public:
    virtual ~Handler() = default;
    virtual Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) = 0;
};

// Refuses a handler made without one of the things it calls: throws std::invalid_argument with
// the message when any of the deps (pointers, or functions) is empty. Written first in each
// constructor body, over the members the constructor filled.
template <class... Deps>
void RequireAll(std::string_view message, const Deps&... deps) {
    if ((!deps || ...)) throw std::invalid_argument(std::string(message));
}

// Answers a failed status through errors::Handle; a successful one adds nothing. An error that
// is no answer is logged with `where` as its position.
void Answer(const Status& st, http::ResponseWriter& w, http::Request& r,
            std::source_location where = std::source_location::current());

// The HTTP handler that runs the body (a handler: with the record of the request) and answers
// its failure once. `where` (the registration)
// is the position logged for a failure that carries none of its own.
std::shared_ptr<http::Handler> Serve(HandlerBody body, std::source_location where = std::source_location::current());
std::shared_ptr<http::Handler> Serve(std::shared_ptr<Handler> handler,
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
