/*
 * Finds the handler for a request's method and path in a tree of registered routes, and runs
 * chains of middleware in which each step decides whether the rest follows. Registration grows the
 * tree by one node per path segment and throws std::invalid_argument for a route it cannot take.
 * Serving walks the same tree, redirects a path written in another form, and puts the parameters
 * into the request before the handler reads them there. No lock guards the tree, so all routes
 * have to be registered before requests are served.
 */
#include "platform/router/router.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace qrv::platform::router {

namespace {

// The type of the per-request key under which a router leaves its parameters: no other
// package can make an equal key.
struct ParamsKeyTag {};
const http::ContextKey& paramsKey() {
    static const http::ContextKey key = http::ContextKey::Typed<ParamsKeyTag>("router.params");
    return key;
}

const Params& emptyParams() {
    static const Params empty;
    return empty;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Params

std::optional<std::string> Params::Find(std::string_view name) const {
    // The first entry of that name wins. An absent name gives nullopt, which tells it from an
    // empty value; Get gives an empty string for both.
    for (const auto& [key, value] : entries_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::string Params::Get(std::string_view name) const { return Find(name).value_or(std::string()); }

const Params& ParamsOf(const http::Request& r) {
    const Params* p = r.ValueAs<Params>(paramsKey());
    return p != nullptr ? *p : emptyParams();
}

std::string Param(const http::Request& r, std::string_view name) { return ParamsOf(r).Get(name); }

void SetParams(http::Request& r, Params params) { r.SetValue(paramsKey(), std::move(params)); }

// ---------------------------------------------------------------------------------------------
// Chains

void Next::operator()(http::ResponseWriter& w, http::Request& r) const { chain_->runFrom(index_, w, r); }

// Even an empty chain owns a list, so runFrom and Extend can dereference it unasked.
Chain::Chain() : middleware_(std::make_shared<const std::vector<Middleware>>()) {}

Chain::Chain(std::vector<Middleware> middleware) {
    for (const auto& m : middleware) {
        if (!m) throw std::invalid_argument("router: a chain cannot hold an empty middleware");
    }
    middleware_ = std::make_shared<const std::vector<Middleware>>(std::move(middleware));
}

// Leaves this chain as it is: its entries are copied, the new ones moved behind them, and the
// constructor checks the whole list again for empty ones.
Chain Chain::Extend(std::vector<Middleware> more) const {
    std::vector<Middleware> all(middleware_->begin(), middleware_->end());
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return Chain(std::move(all));
}

Chain Chain::Extend(const Chain& more) const { return Extend(std::vector<Middleware>(*more.middleware_)); }

void Chain::Run(http::ResponseWriter& w, http::Request& r) const { runFrom(0, w, r); }

// Each middleware gets a Next for the index after its own; calling it runs the rest of the chain
// before returning, not calling it ends the chain there. With three entries the last one gets
// index 3, where the size check makes the call do nothing. Next points at this chain, so the chain
// must outlive the call.
void Chain::runFrom(std::size_t index, http::ResponseWriter& w, http::Request& r) const {
    if (index >= middleware_->size()) return;
    (*middleware_)[index](w, r, Next(this, index + 1));
}

std::shared_ptr<http::Handler> Chain::Handler() const {
    // The handler may outlive this chain, so it keeps a copy, and the Next objects point at that
    // copy.
    Chain self = *this;
    return http::MakeHandler([self](http::ResponseWriter& w, http::Request& r) { self.Run(w, r); });
}

Middleware Wrap(std::shared_ptr<http::Handler> handler) {
    if (!handler) throw std::invalid_argument("router: cannot wrap an empty handler");
    // A wrapped handler cannot stop the chain by returning: next runs after it even if it has
    // answered. An exception does skip it.
    return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r, const Next& next) {
        handler->ServeHTTP(w, r);
        next(w, r);
    };
}

Middleware Wrap(http::HandlerFn handler) {
    if (!handler) throw std::invalid_argument("router: cannot wrap an empty handler");
    return Wrap(http::MakeHandler(std::move(handler)));
}

// ---------------------------------------------------------------------------------------------
// The tree

struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    // One parameter child per node, whose name is kept here in the parent: "/a/:id" and "/a/:name"
    // cannot both exist.
    std::unique_ptr<Node> param;
    std::string paramName;
    std::unique_ptr<Node> catchAll;
    // Routes of this path by method.
    std::map<std::string, std::shared_ptr<http::Handler>, std::less<>> routes;
    // Whether the path's registered form ends with "/": shared by all its methods.
    bool slash = false;
    // The path as registered first, given to the requests it serves.
    std::shared_ptr<const std::string> pattern;

    http::Handler* route(std::string_view method) const {
        if (auto it = routes.find(method); it != routes.end()) return it->second.get();
        if (method == "HEAD") {
            if (auto it = routes.find(std::string_view("GET")); it != routes.end()) return it->second.get();
        }
        return nullptr;
    }
};

namespace {

using Node = Router::Node;

bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        if (c <= ' ' || c >= 0x7F || c == '/' || c == ':' || c == '"' || c == '(' || c == ')') return false;
    }
    return true;
}

[[noreturn]] void badRoute(std::string_view path, std::string_view why) {
    throw std::invalid_argument("router: cannot register \"" + std::string(path) + "\": " + std::string(why));
}

// The segments of a decoded, clean path; its trailing slash reported apart.
struct Split {
    struct Segment {
        std::string_view text;
        std::size_t offset;  // where it starts in the path
    };
    std::vector<Segment> segments;
    bool trailingSlash = false;
};

// Expects a leading slash and skips it unread. "/a/b/" gives a at 1 and b at 3 with trailingSlash
// set; "/" gives no segments and no trailing slash.
Split split(std::string_view path) {
    Split s;
    s.segments.reserve(8);  // deeper paths are rare
    std::size_t i = 1;      // the path begins with "/"
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        s.segments.push_back({path.substr(i, end - i), i});
        if (end == path.size()) break;
        i = end + 1;
        if (i == path.size()) s.trailingSlash = true;
    }
    return s;
}

// Whether CleanPath leaves the path as it is, found without making its clean form: it starts
// with "/", and no segment is empty (but a last one, after a trailing slash), "." or "..".
bool isClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        // After a last segment without a slash this is size + 1, after a trailing slash it is
        // size; both end the loop, so the empty end is not judged as a segment.
        i = end + 1;
    }
    return true;
}

// The result of walking the tree for one request.
struct Walk {
    // Path, split and method are borrowed and must outlive the walk. The names on the stack are
    // views into the nodes and the values views into the path, until take copies them.
    std::string_view path;
    const Split& split;
    std::string_view method;
    std::vector<std::pair<std::string_view, std::string_view>> stack;  // parameters on the way

    const Node* found = nullptr;
    http::Handler* handler = nullptr;
    bool foundByCatchAll = false;
    Params params;
    const Node* other = nullptr;  // the first matching path, when it lacks the method

    void take(const Node& n, http::Handler* h, std::string_view rest, bool catchAll) {
        found = &n;
        handler = h;
        foundByCatchAll = catchAll;
        for (const auto& [name, raw] : stack) {
            // A value decodes once more where that succeeds, else it stays as it came.
            auto decoded = http::PathUnescape(raw);
            params.Add(std::string(name), decoded ? *decoded : std::string(raw));
        }
        if (catchAll) params.Add("*", std::string(rest));
    }

    // Depth first in the order literal, parameter, catch-all: the first path in that order
    // that has the method wins. The depth is bounded by the registered paths, not the request.
    bool visit(const Node& n, std::size_t i) {
        const auto& segs = split.segments;
        if (i == segs.size()) {
            if (n.routes.empty()) return false;
            if (http::Handler* h = n.route(method)) {
                take(n, h, {}, false);
                return true;
            }
            // The walk goes on after this. With GET "/users/me" and POST "/users/:id", a POST for
            // "/users/me" notes the literal here, then succeeds through the parameter with id =
            // me.
            if (other == nullptr) other = &n;
            return false;
        }
        if (auto it = n.literals.find(segs[i].text); it != n.literals.end()) {
            if (visit(*it->second, i + 1)) return true;
        }
        if (n.param) {
            stack.emplace_back(n.paramName, segs[i].text);
            if (visit(*n.param, i + 1)) return true;
            // Undoes the push of a failed branch, or its value would turn up among the parameters
            // of a later match.
            stack.pop_back();
        }
        if (n.catchAll) {
            // Here at least one segment is left, so the rest is not empty.
            std::string_view rest = path.substr(segs[i].offset);
            if (http::Handler* h = n.catchAll->route(method)) {
                take(*n.catchAll, h, rest, true);
                return true;
            }
            if (other == nullptr && !n.catchAll->routes.empty()) other = n.catchAll.get();
        }
        return false;
    }
};

// A HEAD answer: status and header fields as for GET, the body dropped. The status waits for
// the handler to end, so that the length (and the sniffed type) of the body it would have sent
// can go into the header fields, as the answer to GET has them.
class HeadWriter final : public http::ResponseWriter {
public:
    explicit HeadWriter(http::ResponseWriter& w) : w_(w) {}
    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int status) override {
        if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
        // The first final status counts. Interim ones (1xx but 101) are swallowed and leave the
        // status open.
        if (status_ != 0) return;
        if (status < 200 && status != 101) return;
        status_ = status;
    }
    std::expected<std::size_t, std::string> Write(std::string_view data) override {
        if (status_ == 0) status_ = 200;
        if (status_ == 204 || status_ == 304) {
            return std::unexpected(std::string("http: request method or response status code does not allow body"));
        }
        // The start is kept for type detection, the rest is just counted: after writes of 500 and
        // 100 bytes it holds 512 and the length is 600.
        if (start_.size() < 512) start_.append(data.substr(0, 512 - start_.size()));
        length_ += data.size();
        return data.size();
    }
    // A file's bytes are not read for a HEAD answer beyond those that judge its type.
    std::expected<std::size_t, std::string> WriteFile(std::shared_ptr<const http::FileBody> file) override {
        if (file == nullptr) return 0;
        if (status_ == 0) status_ = 200;
        if (status_ == 204 || status_ == 304) {
            return std::unexpected(std::string("http: request method or response status code does not allow body"));
        }
        if (start_.size() < 512) {
            auto start = file->Read(0, 512 - start_.size());
            if (!start) return std::unexpected(start.error());
            start_ += *start;
        }
        length_ += static_cast<std::size_t>(file->Length());
        return static_cast<std::size_t>(file->Length());
    }
    // Sends the status with the header fields completed.
    void Finish() {
        if (status_ == 0) return;
        auto& h = w_.Header();
        // Fields the handler set itself win, and with no byte counted neither is added. Both have
        // to be in place before the status goes out.
        if (length_ > 0 && !h.Has("Content-Length") && !h.Has("Transfer-Encoding")) {
            h.Set("Content-Length", std::to_string(length_));
        }
        if (length_ > 0 && !h.Raw().contains("Content-Type")) h.Set("Content-Type", http::DetectContentType(start_));
        w_.WriteHeader(status_);
    }

private:
    http::ResponseWriter& w_;
    int status_ = 0;
    std::size_t length_ = 0;
    std::string start_;
};

// The path as a Location: each segment escaped, so that a decoded "?", "#" or "%" stays part
// of the path.
std::string escapedLocation(std::string_view cleanPath, const http::Request& r) {
    // For "/a?b/" with the query x=1 this gives "/a%3Fb/?x=1". The query is appended as it came,
    // without another round of escaping.
    std::string out;
    Split s = split(cleanPath);
    for (auto seg : s.segments) {
        out += '/';
        out += http::PathEscape(seg.text);
    }
    if (out.empty() || s.trailingSlash) out += '/';
    if (!r.RawQuery().empty()) {
        out += '?';
        out += r.RawQuery();
    }
    return out;
}

void defaultNotFound(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }

void defaultMethodNotAllowed(http::ResponseWriter& w, http::Request&, const std::vector<std::string>& allowed) {
    std::string allow;
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    // The list is empty when dispatch turns away a method that no route has; then no Allow field
    // is set.
    if (!allow.empty()) w.Header().Set("Allow", allow);
    http::Error(w, "405 method not allowed", 405);
}

std::vector<std::string> methodsOf(const Node& n) {
    std::vector<std::string> out;
    for (const auto& [m, h] : n.routes) out.push_back(m);
    // Mirrors Node::route, which answers HEAD through GET. The sort then puts it in place: GET and
    // POST give GET, HEAD, POST.
    if (n.routes.contains(std::string_view("GET")) && !n.routes.contains(std::string_view("HEAD"))) {
        out.push_back("HEAD");
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
    std::string clean = http::CleanPath(path);
    if (clean == ".") clean = "/";
    if (clean.front() != '/') clean.insert(clean.begin(), '/');
    // Puts back the trailing slash of the input, so a redirect keeps the form asked for; it relies
    // on http::CleanPath leaving none except on the root.
    if (path.ends_with('/') && clean != "/") clean += '/';
    return clean;
}

// ---------------------------------------------------------------------------------------------
// Registration

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view path, http::HandlerFn handler) {
    if (!handler) badRoute(path, "empty handler");
    Handle(method, path, http::MakeHandler(std::move(handler)));
}

void Router::Handle(std::string_view method, std::string_view path, std::shared_ptr<http::Handler> handler) {
    if (!handler) badRoute(path, "empty handler");
    if (!validMethod(method)) badRoute(path, "invalid method \"" + std::string(method) + "\"");
    if (path.empty() || path.front() != '/') badRoute(path, "a path begins with \"/\"");

    Node* n = root_.get();
    bool slash = false;
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        bool last = end == std::string_view::npos;
        if (last) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        if (seg.empty()) badRoute(path, "empty segment");
        if (seg == "." || seg == "..") badRoute(path, "\".\" and \"..\" segments never match a clean path");
        if (seg == "*") {
            if (!last) badRoute(path, "\"*\" must be the last segment");
            if (!n->catchAll) n->catchAll = std::make_unique<Node>();
            n = n->catchAll.get();
            i = end;
            break;
        }
        if (seg.front() == ':') {
            std::string_view name = seg.substr(1);
            if (name.empty()) badRoute(path, "a parameter needs a name");
            if (!n->param) {
                n->param = std::make_unique<Node>();
                n->paramName = std::string(name);
            } else if (n->paramName != name) {
                badRoute(path, "the parameter \":" + n->paramName + "\" already stands at this position");
            }
            n = n->param.get();
        } else {
            auto it = n->literals.find(seg);
            if (it == n->literals.end()) it = n->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            n = it->second.get();
        }
        if (last) {
            i = end;
            break;
        }
        i = end + 1;
        // A trailing slash adds no node and is just noted, so "/a" and "/a/" end at the same node,
        // and GET for both is refused below as a duplicate.
        if (i == path.size()) slash = true;
    }
    if (n->routes.contains(method)) badRoute(path, "a route for " + std::string(method) + " exists already");
    n->routes.emplace(std::string(method), std::move(handler));
    // Not cleared again: one method registered with the slash sets the form for all methods of the
    // path.
    if (slash) n->slash = true;
    if (!n->pattern) n->pattern = std::make_shared<const std::string>(path);
    if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) methods_.emplace_back(method);
    routes_.push_back(Route{std::string(method), std::string(path)});
}

Group Router::Group(std::string_view prefix) { return router::Group(*this, std::string(prefix)); }

// Prefix and path are joined as plain text, so a prefix "/api/" with a path "/x" makes "/api//x",
// which is refused for its empty segment.
void Group::Handle(std::string_view method, std::string_view path, std::shared_ptr<http::Handler> handler) {
    router_->Handle(method, prefix_ + std::string(path), std::move(handler));
}

void Group::Handle(std::string_view method, std::string_view path, http::HandlerFn handler) {
    router_->Handle(method, prefix_ + std::string(path), std::move(handler));
}

// ---------------------------------------------------------------------------------------------
// Serving

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.Method() == "HEAD") {
        HeadWriter head(w);
        // Finish has to come after the handler, when status and length are known. An exception
        // passed on by serve skips it, and no status is sent from here.
        serve(head, r);
        head.Finish();
    } else {
        serve(w, r);
    }
}

void Router::serve(http::ResponseWriter& w, http::Request& r) {
    try {
        dispatch(w, r);
    } catch (...) {
        if (!panic_) throw;
        panic_(w, r, std::current_exception());
    }
}

void Router::dispatch(http::ResponseWriter& w, http::Request& r) {
    const std::string& method = r.Method();
    // Judged before the path, so a method no route has gets 405 even for a path that does not
    // exist. HEAD counts as known where GET is.
    bool known = std::find(methods_.begin(), methods_.end(), method) != methods_.end() ||
                 (method == "HEAD" && std::find(methods_.begin(), methods_.end(), "GET") != methods_.end());
    if (!known) {
        if (methodNotAllowed_) methodNotAllowed_(w, r, {});
        else defaultMethodNotAllowed(w, r, {});
        return;
    }

    const std::string& path = r.Path();
    // split skips the first character unread, so a path without the leading slash must stop here.
    if (path.empty() || path.front() != '/') {
        notFound_ ? notFound_(w, r) : defaultNotFound(w, r);
        return;
    }
    if (!isClean(path)) {
        http::Redirect(w, r, escapedLocation(CleanPath(path), r), 301);
        return;
    }

    Split s = split(path);
    Walk walk{path, s, method, {}};
    walk.visit(*root_, 0);
    if (walk.found != nullptr) {
        // A catch-all takes the rest with or without a slash and is exempt. Otherwise the
        // registered form wins: with "/a/" registered, "/a" is sent to "/a/", and the other way
        // round.
        if (!walk.foundByCatchAll && walk.found != root_.get() && walk.found->slash != s.trailingSlash) {
            std::string registered = path;
            if (walk.found->slash) registered += '/';
            else registered.pop_back();
            http::Redirect(w, r, escapedLocation(registered, r), 301);
            return;
        }
        SetParams(r, std::move(walk.params));
        r.SetPattern(walk.found->pattern);
        walk.handler->ServeHTTP(w, r);
        return;
    }
    // The path exists but lacks the method: the answer is 405 with the methods of the first such
    // path the walk met.
    if (walk.other != nullptr) {
        auto allowed = methodsOf(*walk.other);
        methodNotAllowed_ ? methodNotAllowed_(w, r, allowed) : defaultMethodNotAllowed(w, r, allowed);
        return;
    }
    notFound_ ? notFound_(w, r) : defaultNotFound(w, r);
}

}  // namespace qrv::platform::router
