// Changing a stored project without losing a concurrent change: under the project's lock the
// project is read again and the change applied to that fresh record, which is then saved.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <source_location>

#include "domain/errs/errs.h"
#include "domain/project/project.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler {

// Holds the lock of the project, reads it again through read, applies change and saves the result
// through save; a project no longer stored is answered 409 "The project is gone" (what names
// the change in the log) and nothing is saved. A failing change is returned, nothing saved.
Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, std::source_location where = std::source_location::current());

// The answer to a failed save, made from the store's error.
using SaveFailure = std::function<errors::Error(const domain::errs::Error&)>;
// The same, a failed save answered by saveFailed.
Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, const SaveFailure& saveFailed,
                     std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
