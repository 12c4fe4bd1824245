/*
 * Runs the read, change and save of one project as a single step under that project's lock. The
 * shorter overload forwards to the longer one, which leaves at the first step that fails. Errors
 * from the read, the change and the save go through Propagate with the caller's position.
 */
#include "web/handler/resave.h"

#include <utility>

#include "web/errors/errors.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"

namespace qrv::web::handler {

Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, std::source_location where) {
    return ChangeProject(r, id, read, save, change, what, SaveFailure{}, where);
}

Status ChangeProject(const http::Request& r, const domain::id::ProjectID& id, store::ProjectStore& read,
                     store::ProjectAdder& save, const std::function<Status(domain::project::Project&)>& change,
                     std::string_view what, const SaveFailure& saveFailed, std::source_location where) {
    // held lives until the function returns, so the save still runs under the lock; if it were
    // released after the read, another request's save could be overwritten.
    auto held = Hold(locks::Process().ForProject(id), r, where);
    if (!held) return std::unexpected(std::move(held).error());
    auto stored = read.Get(id);
    if (!stored) return Propagate(stored.error(), where);
    auto& fresh = *stored;
    // The read itself succeeded but gave an empty optional, unlike the read error above.
    if (!fresh) {
        return Fail(
            errors::ConstructStd(409, "The project is gone",
                                 "The project was deleted or renamed while you were changing it, so nothing "
                                 "was saved. Please reload the page.",
                                 &r)
                .WithLogf("The project {} was no longer stored when {} was to be saved.", id.DebugString(), what)
                .CreatedAt(where)
                .WithRequestDump(r));
    }
    if (auto changed = change(*fresh); !changed) return Propagate(std::move(changed).error(), where);
    auto saved = save.Add(*fresh);
    if (saved) return {};
    // An empty SaveFailure, as the shorter overload passes, tests false, and the store's own error
    // is passed on.
    if (saveFailed) return Propagate(saveFailed(saved.error()), where);
    return Propagate(saved.error(), where);
}

}  // namespace qrv::web::handler
