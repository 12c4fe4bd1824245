#include "web/reqctx/reqctx.h"

namespace qrv::web::reqctx {
namespace {
struct Tag {};
const http::ContextKey& key() {
    static const http::ContextKey k = http::ContextKey::Typed<Tag>("request-context");
    return k;
}
}  // namespace

RequestContext& Of(http::Request& r) {
    if (const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key())) return **existing;
    auto fresh = std::make_shared<RequestContext>();
    r.SetValue(key(), fresh);
    return *fresh;
}

const RequestContext* Find(const http::Request& r) {
    const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key());
    return existing ? existing->get() : nullptr;
}

}  // namespace qrv::web::reqctx
