// The route table: the outer router with the static files and the redirect of "/", the base
// chain that authenticates every other request, and the inner router with every application
// route and its loaders. Built once at start-up; only read afterwards.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/id/id.h"
#include "domain/test/protocol.h"
#include "platform/http/http.h"
#include "store/cases.h"
#include "store/comments.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/sequences.h"
#include "store/store.h"
#include "store/tasks.h"
#include "web/sessions/sessions.h"

namespace qrv::web::routing {

namespace http = qrv::platform::http;

// Everything the routes hand to their handlers: the composition root.
struct Stores {
    std::shared_ptr<store::Cases> Cases;
    std::shared_ptr<store::Sequences> Sequences;
    std::shared_ptr<store::Projects> Projects;
    std::shared_ptr<store::Protocols> Protocols;
    std::shared_ptr<store::Comments> Comments;
    std::shared_ptr<store::Users> Users;
    std::shared_ptr<store::Groups> Groups;
    std::shared_ptr<store::Tasks> Tasks;
    std::shared_ptr<store::SystemSettings> SystemSettings;
    std::shared_ptr<domain::id::ActorExistenceChecker> Owners;
    std::shared_ptr<sessions::Store> Sessions;
};

// The outer router over these stores.
std::shared_ptr<http::Handler> BuildRouter(const Stores& stores);

// A route of the table: its method and its path as registered.
struct RouteEntry {
    std::string Method;
    std::string Path;
    bool Outer = false;  // a route of the outer router (served without the base chain)
};
// Every route BuildRouter registers over the stores: the inner router's in the order of
// registration, then the outer router's own (the static files, "/" and the base chain at "/*").
std::vector<RouteEntry> Routes(const Stores& stores);

// The stores of the process (the database must be set up first) with the given session store
// and the process's protocol numbering.
Stores ProcessStores(std::shared_ptr<sessions::Store> sessionStore);

// The one handler of the system: BuildRouter over the stores of the process (the database must
// be set up first) and a new session store. A failing random source ends the start.
std::shared_ptr<http::Handler> InitRouter();

// The header fields every answer of the server carries: no page may be framed, by another site
// or by our own (the pages frame nothing).
std::vector<std::pair<std::string, std::string>> AnswerHeaders();

// Whether a request may send a body above the transport's small limit: only with a session of a
// signed-in user (anonymous routes take small bodies only).
std::function<bool(const http::Request&)> LargeBodyAllowed(std::shared_ptr<sessions::SessionHandler> sessions);

// Whether a request's handler may wait for a lock or the database's write turn: the
// state-changing methods, except the previews (Markdown and sanitizing), which change nothing and
// so take no place of the requests that do.
bool MayWait(const http::Request& r);

// The answers of the routers themselves.
void notFound(http::ResponseWriter& w, http::Request& r);
void methodNotAllowed(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& methods);
// The panic handler: called with the exception that escaped a handler. Logs it, answers the
// request and prints the call stack to standard error; the server serves on.
void panic(http::ResponseWriter& w, http::Request& r, std::exception_ptr value);

// A handler answering every request with a redirect to url (a relative url resolved against
// the directory of the request's escaped path, then cleaned); defaultRedirect answers 303.
std::shared_ptr<http::Handler> redirect(std::string url, int status);
std::shared_ptr<http::Handler> defaultRedirect(std::string url);

// Wraps a handler so that any exception escaping it is answered by panic.
std::shared_ptr<http::Handler> WithPanicHandler(std::shared_ptr<http::Handler> next);

}  // namespace qrv::web::routing
