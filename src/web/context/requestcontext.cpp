/*
 * Keeps one RequestContext record and one set of route parameters in a request's own values, each
 * under a typed key built once. The AddToContext overloads choose the record's field by the
 * value's type together with the key text, and reach the record through Of, which makes it on
 * first use. Find only looks and makes nothing. SetRouteParams and Params use the second key and
 * leave the record alone.
 */
#include "web/context/requestcontext.h"

#include <stdexcept>
#include <string>

namespace qrv::web::context {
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

[[noreturn]] void wrongKind(std::string_view key) {
    throw std::logic_error("AddToContext: the key \"" + std::string(key) + "\" holds no value of this kind");
}
}  // namespace

RequestContext& Of(http::Request& r) {
    if (const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key())) return **existing;
    auto fresh = std::make_shared<RequestContext>();
    // The request holds a shared_ptr to the record too, so the reference returned below outlives
    // the local fresh.
    r.SetValue(key(), fresh);
    return *fresh;
}

const RequestContext* Find(const http::Request& r) {
    const auto* existing = r.ValueAs<std::shared_ptr<RequestContext>>(key());
    return existing ? existing->get() : nullptr;
}

void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::user::User> value) {
    auto& ctx = Of(r);
    if (key == "user") {
        ctx.AuthRan = true;
        ctx.User = std::move(value);
    } else if (key == "container") {
        // A null value still selects the user alternative, so the variant leaves monostate;
        // readers have to check the pointer as well.
        ctx.Container = std::move(value);
    } else {
        wrongKind(key);
    }
}

void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::group::Group> value) {
    // Checked before Of runs, so a refused key does not leave a new, empty record on the request.
    if (key != "container") wrongKind(key);
    Of(r).Container = std::move(value);
}

void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::project::Project> value) {
    if (key != "project") wrongKind(key);
    Of(r).Project = std::move(value);
}

void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::test::Case> value) {
    if (key != "testcase") wrongKind(key);
    Of(r).Case = std::move(value);
}

void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::test::CaseExecutionProtocol> value) {
    if (key != "protocol") wrongKind(key);
    Of(r).Protocol = std::move(value);
}

void AddToContext(http::Request& r, std::string_view key,
                  std::shared_ptr<domain::test::SequenceExecutionProtocol> value) {
    if (key != "protocol") wrongKind(key);
    Of(r).Protocol = std::move(value);
}

void AddToContext(http::Request& r, testSequenceKey key, std::shared_ptr<domain::test::Sequence> value) {
    // The type alone is not enough: a testSequenceKey can be built around any text, so its name is
    // compared too.
    if (key.name != kTestSequenceKey.name) wrongKind(key.name);
    Of(r).Sequence = std::move(value);
}

void SetRouteParams(http::Request& r, RouteParams params) {
    r.SetValue(paramsKey(), std::make_shared<const RouteParams>(std::move(params)));
}

const RouteParams& Params(const http::Request& r) {
    // Static, so that the reference returned for a request without parameters outlives the call.
    static const RouteParams none;
    const auto* set = r.ValueAs<std::shared_ptr<const RouteParams>>(paramsKey());
    return set ? **set : none;
}

}  // namespace qrv::web::context
