/*
 * Computes the user's permissions in the project, reads the one the member pointer selects, and
 * refuses when it is false.
 */
#include "web/handler/guard.h"

#include "web/handler/answers.h"

namespace qrv::web::handler {

Status Require(const ContextEntities& e, const http::Request& r, bool Permissions::*right, std::source_location where) {
    if (domain::project::GetPermissions(e.Project.get(), e.User.get()).*right) return {};
    return Fail(UnauthorizedAccess(r, where));
}

}  // namespace qrv::web::handler
