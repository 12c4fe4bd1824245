// The route table: builds the one HTTP handler of the whole system and answers the panics that
// escape its handlers.
#pragma once

#include <exception>
#include <memory>

#include "platform/http/http.h"

namespace qrv::web::routing {

// The one handler of the system, built once at start-up after the database is set up. For now
// every request is answered 404; each handler runs behind the panic handler.
std::shared_ptr<platform::http::Handler> InitRouter();

// The panic handler: called with the exception that escaped a handler. Logs it, answers the
// request with 500 and prints the call stack to standard error; the server serves on.
void panic(platform::http::ResponseWriter& w, platform::http::Request& r, std::exception_ptr value);

// Wraps a handler so that any exception escaping it is answered by panic.
std::shared_ptr<platform::http::Handler> WithPanicHandler(std::shared_ptr<platform::http::Handler> next);

}  // namespace qrv::web::routing
