/*
 * Deletes a project and moves its upload folder out of the way, both under the project's lock. The
 * folder is set aside first; if that fails, the store is not asked to delete. If the store then
 * fails, the folder is moved back. After a success the files stay in the set-aside folder.
 */
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "domain/project/project.h"
#include "store/storeuploads/storeuploads.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/handler/guard.h"

namespace qrv::web::handler::deletion {

ProjectDelete::ProjectDelete(std::shared_ptr<store::ProjectDeleter> pd, std::string storage)
    : pd_(std::move(pd)), storage_(std::move(storage)) {
    RequireAll("ProjectDelete needs a project deleter", pd_);
}

Status ProjectDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DeleteProject));
    domain::errs::Status deleted;
    {
        // The lock covers the move, the deletion and the move back, and ends with this block,
        // before the failure page is built.
        QRV_TRY(auto held, Hold(locks::Process().ForProject(e.Project->ID()), r));
        const std::string storage = storage_.empty() ? store::storeuploads::StorageFolder() : storage_;
        auto aside = store::storeuploads::SetProjectFolderAside(storage, *e.Project);
        if (!aside) {
            deleted = std::unexpected(aside.error());
        } else {
            deleted = pd_->Delete(e.Project->ID());
            if (!deleted) {
                // When the move back fails as well, both messages are joined with "; ", so that
                // the first cause is not lost.
                if (auto back = store::storeuploads::RestoreProjectFolder(storage, *e.Project, *aside); !back)
                    deleted =
                        std::unexpected(domain::errs::Error(deleted.error().Message() + "; " + back.error().Message()));
            }
        }
    }
    if (!deleted) {
        return Fail(StoreFailure(r, deleted.error(), "Couldn't delete project.",
                                 errors::ContactUs("We are sorry but we were unable to delete the project as you "
                                                   "requested.If you believe this is a bug ",
                                                   ". "),
                                 "Unable to delete project"));
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::deletion
