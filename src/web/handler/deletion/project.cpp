#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "domain/project/project.h"
#include "web/handler/deletion/deletion.h"
#include "web/locks/locks.h"
#include "web/handler/request.h"

namespace qrv::web::handler::deletion {

ProjectDelete::ProjectDelete(std::shared_ptr<store::ProjectDeleter> pd) : pd_(std::move(pd)) {
    if (!pd_) throw std::invalid_argument("ProjectDelete needs a project deleter");
}

Status ProjectDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    if (!domain::project::GetPermissions(e.Project.get(), e.User.get()).DeleteProject)
        return Fail(UnauthorizedAccess(r));
    domain::errs::Status deleted;
    {
        auto held = locks::Process().ForProject(e.Project->ID());
        deleted = pd_->Delete(e.Project->ID());
    }
    if (!deleted) {
        return Fail(StoreFailure(r, deleted.error(), "Couldn't delete project.",
                                 "We are sorry but we were unable to delete the project as you requested.If you "
                                 "believe this is a bug please contact us via our " +
                                     errors::IssueTrackerLink() + ". ",
                                 "Unable to delete project"));
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::deletion
