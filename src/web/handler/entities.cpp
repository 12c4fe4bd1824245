/*
 * Copies the pointers in the request's context into a fresh record, so handlers share the objects
 * themselves. Without a context the entities stay empty, but Err is set either way.
 */
#include "web/handler/entities.h"

#include "web/context/requestcontext.h"
#include "web/handler/answers.h"

namespace qrv::web::handler {

namespace test = domain::test;

ContextEntities GetContextEntities(const http::Request& r, std::source_location where) {
    ContextEntities e;
    if (const context::RequestContext* ctx = context::Find(r)) {
        e.AuthRan = ctx->AuthRan;
        e.User = ctx->User;
        // The container can hold a user or group pointer that is itself null; testing the pointer
        // too keeps ID() from being called on it and leaves ContainerID empty.
        if (const auto* u = std::get_if<std::shared_ptr<domain::user::User>>(&ctx->Container); u && *u)
            e.ContainerID = (*u)->ID();
        else if (const auto* g = std::get_if<std::shared_ptr<domain::group::Group>>(&ctx->Container); g && *g)
            e.ContainerID = (*g)->ID();
        e.Project = ctx->Project;
        e.Case = ctx->Case;
        e.Sequence = ctx->Sequence;
        if (const auto* p = std::get_if<std::shared_ptr<test::CaseExecutionProtocol>>(&ctx->Protocol))
            e.CaseProtocol = *p;
        else if (const auto* p = std::get_if<std::shared_ptr<test::SequenceExecutionProtocol>>(&ctx->Protocol))
            e.SequenceProtocol = *p;
    }
    e.Err = MissingEntity([req = &r, where] { return InvalidRequest(*req, where); });
    return e;
}

}  // namespace qrv::web::handler
