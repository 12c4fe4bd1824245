// The request router: paths of literal, ":name" and final "*" segments matched over a tree of
// segments, routes per method, route groups by prefix, and the middleware chain routes run.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace qrv::platform::router {

namespace http = platform::http;

// ---------------------------------------------------------------------------------------------
// Route parameters

// The values of a matched route's parameters, in path order. A ":name" segment gives its
// value under "name"; a final "*" gives the rest of the path under "*".
class Params {
public:
    using Entry = std::pair<std::string, std::string>;

    // The value of the named parameter, or "" when the route has none of that name.
    std::string Get(std::string_view name) const;
    std::optional<std::string> Find(std::string_view name) const;

    void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    bool operator==(const Params&) const = default;

private:
    std::vector<Entry> entries_;
};

// The parameters the router attached to the request (empty when no route matched it). A
// router behind another replaces the parameters of the one before.
const Params& ParamsOf(const http::Request& r);
// One parameter of the request, "" when absent.
std::string Param(const http::Request& r, std::string_view name);
// Attaches parameters to a request (tests of handlers that read them).
void SetParams(http::Request& r, Params params);

// ---------------------------------------------------------------------------------------------
// Middleware chains

class Chain;

// The rest of a chain behind the middleware being run: calling it runs the next one.
class Next {
public:
    void operator()(http::ResponseWriter& w, http::Request& r) const;

private:
    friend class Chain;
    Next(const Chain* chain, std::size_t index) : chain_(chain), index_(index) {}
    const Chain* chain_;
    std::size_t index_;
};

// A middleware: answers the request, or passes it on by calling next, or both.
using Middleware = std::function<void(http::ResponseWriter&, http::Request&, const Next& next)>;

// An ordered list of middleware. A chain never changes once made: extending it makes a new
// chain with this chain's middleware followed by the new ones. The end of a chain does nothing.
class Chain {
public:
    Chain();
    explicit Chain(std::vector<Middleware> middleware);

    // A new chain: this one's middleware, then more.
    Chain Extend(std::vector<Middleware> more) const;
    Chain Extend(const Chain& more) const;

    // Runs the chain on the request from its first middleware.
    void Run(http::ResponseWriter& w, http::Request& r) const;
    // The chain as one handler.
    std::shared_ptr<http::Handler> Handler() const;

    std::size_t size() const { return middleware_->size(); }

private:
    friend class Next;
    void runFrom(std::size_t index, http::ResponseWriter& w, http::Request& r) const;
    std::shared_ptr<const std::vector<Middleware>> middleware_;
};

// A plain handler as a middleware: it answers, then the chain goes on.
Middleware Wrap(std::shared_ptr<http::Handler> handler);
Middleware Wrap(http::HandlerFn handler);

// ---------------------------------------------------------------------------------------------
// The router

using NotFoundHandler = std::function<void(http::ResponseWriter&, http::Request&)>;
// Called with the methods the matched path has (sorted).
using MethodNotAllowedHandler =
    std::function<void(http::ResponseWriter&, http::Request&, const std::vector<std::string>& allowed)>;
// Called with what a handler threw.
using PanicHandler = std::function<void(http::ResponseWriter&, http::Request&, std::exception_ptr)>;

class Group;

// A registered route: its method and its path as written at registration.
struct Route {
    std::string Method;
    std::string Path;
};

// Matches the decoded request path. Per segment a literal is tried first, then a parameter,
// then a final "*" (which needs a non-empty rest); the first matching path that has a route
// for the request's method serves it, HEAD also by the GET route (without a body). When no
// matching path has the method: 405 if one has other methods, else 404; a method no route of
// the router has (OPTIONS among them) is 405 on every path. A path not in clean form
// (repeated slashes, "." or "..") is answered 301 with the cleaned one, and a path that differs
// from its registered form by a trailing slash 301 with the registered one, the query kept.
//
// The request served carries its route's registered path as its Pattern (a router behind
// another replaces it, as it replaces the parameters).
//
// Routes are added before serving begins; serving reads the tree without a lock. Registering
// a malformed path, a route twice, or two parameter names at one position throws
// std::invalid_argument.
class Router final : public http::Handler {
public:
    Router();
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void Handle(std::string_view method, std::string_view path, std::shared_ptr<http::Handler> handler);
    void Handle(std::string_view method, std::string_view path, http::HandlerFn handler);
    void GET(std::string_view path, std::shared_ptr<http::Handler> handler) { Handle("GET", path, std::move(handler)); }
    void POST(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("POST", path, std::move(handler));
    }
    void PUT(std::string_view path, std::shared_ptr<http::Handler> handler) { Handle("PUT", path, std::move(handler)); }
    void PATCH(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("PATCH", path, std::move(handler));
    }
    void DELETE(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("DELETE", path, std::move(handler));
    }

    // Routes below a prefix ("/:container/:project").
    router::Group Group(std::string_view prefix);

    // The router's own answers. Unset, they answer plain 404 and 405 texts, and an exception
    // escaping a handler is passed on to the caller.
    void SetNotFound(NotFoundHandler h) { notFound_ = std::move(h); }
    void SetMethodNotAllowed(MethodNotAllowedHandler h) { methodNotAllowed_ = std::move(h); }
    void SetPanicHandler(PanicHandler h) { panic_ = std::move(h); }

    // Every route, in the order of registration.
    const std::vector<Route>& Routes() const { return routes_; }

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

    struct Node;

private:
    void serve(http::ResponseWriter& w, http::Request& r);
    void dispatch(http::ResponseWriter& w, http::Request& r);

    std::unique_ptr<Node> root_;
    std::vector<std::string> methods_;  // every method some route has
    std::vector<Route> routes_;
    NotFoundHandler notFound_;
    MethodNotAllowedHandler methodNotAllowed_;
    PanicHandler panic_;
};

// Routes registered below a path prefix; an empty path registers at the prefix itself.
class Group {
public:
    Group(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}

    void Handle(std::string_view method, std::string_view path, std::shared_ptr<http::Handler> handler);
    void Handle(std::string_view method, std::string_view path, http::HandlerFn handler);
    void GET(std::string_view path, std::shared_ptr<http::Handler> handler) { Handle("GET", path, std::move(handler)); }
    void POST(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("POST", path, std::move(handler));
    }
    void PUT(std::string_view path, std::shared_ptr<http::Handler> handler) { Handle("PUT", path, std::move(handler)); }
    void PATCH(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("PATCH", path, std::move(handler));
    }
    void DELETE(std::string_view path, std::shared_ptr<http::Handler> handler) {
        Handle("DELETE", path, std::move(handler));
    }

    // A group below this one's prefix.
    router::Group SubGroup(std::string_view prefix) const {
        return router::Group(*router_, prefix_ + std::string(prefix));
    }
    const std::string& Prefix() const { return prefix_; }

private:
    Router* router_;
    std::string prefix_;
};

// The clean form of a decoded path: "." and ".." segments and repeated slashes removed, a
// trailing slash kept, "/" for an empty one.
std::string CleanPath(std::string_view path);

}  // namespace qrv::platform::router
