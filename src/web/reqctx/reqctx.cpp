/*
 * Keeps two typed values on a request: a record made on first use, and the route parameters. Both
 * are held by shared_ptr under keys built from tag types private to this code, so a plain key of
 * the same text doesn't reach them.
 */
#include "web/reqctx/reqctx.h"

namespace qrv::web::reqctx {
namespace {
struct Tag {};
const http::ContextKey& key() {
    static const http::ContextKey k = http::ContextKey::Typed<Tag>("request-context");
    return k;
}
struct ParamsTag {};
const http::ContextKey& paramsKey() {
    static const http::ContextKey k = http::ContextKey::Typed<ParamsTag>("route-params");
    return k;
}
}  // namespace

RequestContext& Of(http::Request& r) {
    if (const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key())) return **existing;
    auto fresh = std::make_shared<RequestContext>();
    r.SetValue(key(), fresh);
    // The request holds a shared_ptr too, so the reference stays valid after fresh is gone.
    return *fresh;
}

const RequestContext* Find(const http::Request& r) {
    const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key());
    return existing ? existing->get() : nullptr;
}

void SetRouteParams(http::Request& r, RouteParams params) {
    r.SetValue(paramsKey(), std::make_shared<const RouteParams>(std::move(params)));
}

const RouteParams& Params(const http::Request& r) {
    // Static, so that the reference returned for a request without parameters stays valid.
    static const RouteParams none;
    const auto* set = r.ValueAs<std::shared_ptr<const RouteParams>>(paramsKey());
    return set ? **set : none;
}

}  // namespace qrv::web::reqctx
