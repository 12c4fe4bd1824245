// The entities the request pipeline attaches to a request, as one record that handlers and the
// stores read; it depends on the domain only, so that the stores need no handler code.
#pragma once

#include <memory>

#include "domain/project/project.h"
#include "domain/user/user.h"

namespace qrv::web::handler::entities {

// What the loaders put into a request. The pipeline makes it afresh for each request and adds
// the further entities it loads.
struct ContextEntities {
    // The signed-in user; none for an anonymous request.
    std::shared_ptr<domain::user::User> User;
    // The project named by the request's path; none when the path names no project.
    std::shared_ptr<domain::project::Project> Project;
};

}  // namespace qrv::web::handler::entities
