// The entities the request pipeline attaches to a request, gathered into one record that the
// handlers read, with the answer a handler gives when one it needs is missing.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <utility>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

// The answer for a request that lacks an entity its handler needs (500, an empty body). It is
// built only when it is used, so gathering the entities of a request never copies its body
// into a dump; it is built from the request it was gathered from, which must still be alive.
class MissingEntity {
public:
    MissingEntity() = default;
    explicit MissingEntity(std::function<web::errors::handlerError()> build) : build_(std::move(build)) {}

    // A fresh answer on every call.
    web::errors::handlerError Answer() const {
        if (build_) return build_();
        return web::errors::Construct(500).WithLog("error retrieving the entities of the context");
    }
    web::errors::handlerError operator()() const { return Answer(); }
    operator web::errors::Error() const { return Answer(); }
    // So that a handler can `return entities.Err;`.
    template <class T>
    operator std::expected<T, web::errors::Error>() const {
        return std::unexpected(web::errors::Error(Answer()));
    }

private:
    std::function<web::errors::handlerError()> build_;
};

// What the loaders put into a request, made afresh for each look.
struct ContextEntities {
    // Whether the authentication stage ran: an anonymous request (User null) is told apart from
    // one that never passed it.
    bool AuthRan = false;
    // The signed-in user; none for an anonymous request or when authentication did not run.
    std::shared_ptr<domain::user::User> User;
    // The name of the user or group named by the path; empty when there is none.
    domain::id::ActorID ContainerID;
    // The project named by the request's path; none when the path names no project.
    std::shared_ptr<domain::project::Project> Project;
    std::shared_ptr<domain::test::Case> Case;
    std::shared_ptr<domain::test::Sequence> Sequence;
    // At most one of the two protocols is set: the kind of the request's protocol decides.
    std::shared_ptr<domain::test::CaseExecutionProtocol> CaseProtocol;
    std::shared_ptr<domain::test::SequenceExecutionProtocol> SequenceProtocol;
    // The answer for a missing entity, whether or not anything is missing.
    MissingEntity Err;
};

namespace http = qrv::platform::http;

// What the pipeline attached to the request; an entity that is absent leaves its field empty.
// Err is the request's InvalidRequest answer, positioned at this call; it is built only when a
// handler uses it, and reads the request then, so the request must still be alive.
ContextEntities GetContextEntities(const http::Request& r,
                                   std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
