// The one permission guard of the handlers: whether the request's user holds a right in the
// request's project, answered with the shared 403 when not.
#pragma once

#include <source_location>

#include "domain/project/project.h"
#include "platform/http/http.h"
#include "web/handler/entities.h"
#include "web/handler/handler.h"

namespace qrv::web::handler {

// The rights a role grants in a project.
using domain::project::Permissions;

// Success when the request's user holds `right` in the request's project, as
// domain::project::GetPermissions decides (no project: no right; an anonymous visitor: at most
// the display of a public project); else UnauthorizedAccess (403), positioned at the caller.
// It answers no missing entity: a handler that answers one first checks it before.
//
//     if (!e.Project || !e.Case) return e.Err;
//     QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));
Status Require(const ContextEntities& e, const http::Request& r, bool Permissions::*right,
               std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
