/*
 * Creates a project from a posted form for the signed-in user. The form is checked first, then the
 * user; the name checks, the folder check and the save run as one sequence under the lock of the
 * owner's names. An early return from that sequence stores nothing, and the answer's headers are
 * set once the project is saved.
 */
#include "web/handler/creation/projects.h"

#include <stdexcept>

#include "domain/project/project.h"
#include "domain/visibility/visibility.h"
#include "store/storeuploads/storeuploads.h"
#include "web/errors/errors.h"
#include "web/handler/answers.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/httputil/headers.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::creation {

namespace {

// Whether another project of the owner already has the data folder the new one would get.
std::expected<bool, errors::Error> sharesAFolder(store::ProjectLister& owned, const domain::project::Project& project) {
    QRV_TRY(auto projects, owned.ListForOwner(project.Owner));
    const std::string folder = store::storeuploads::escape(project.Name);
    for (const auto& other : projects) {
        // Equal names are skipped because the existence check answers those. "sec.ret" and
        // "sec-ret" differ as names but both escape to "sec-ret", so the second is reported.
        if (other.Name != project.Name && store::storeuploads::escape(other.Name) == folder) return true;
    }
    return false;
}

}  // namespace

ProjectPost::ProjectPost(std::shared_ptr<store::ProjectAdder> pa,
                         std::shared_ptr<domain::id::ProjectExistenceChecker> projectChecker,
                         std::shared_ptr<store::ProjectLister> owned)
    : pa_(std::move(pa)), checker_(std::move(projectChecker)), owned_(std::move(owned)) {
    RequireAll("ProjectPost needs a project store", pa_, checker_, owned_);
}

Status ProjectPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    const std::string name = r.FormValue("inputProjectName");
    const std::string description = r.FormValue("inputProjectDesc");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"inputProjectDesc", description}}));
    auto visibility = domain::visibility::StringToVis(r.FormValue("optionsProjectVisibility"));
    // Checked before the user, so an anonymous request with a bad visibility gets this 400 and not
    // the error for a missing user.
    if (!visibility) return Fail(InvalidVisibility());

    if (!entities.User) return entities.Err;
    const auto& user = *entities.User;

    auto project = domain::project::NewProject(name, user.ID(), description, *visibility);
    {
        // Held to the end of this block. If the lock ended before Add, two requests could both
        // find the name free and both save it.
        QRV_TRY(auto lock, Hold(locks::Process().ForNamesOf(user.ID()), r));
        QRV_RETURN_IF_ERROR(project.ID().Validate(*checker_));
        // Else it is stored, and every later image and upload fails to be written.
        if (store::storeuploads::escape(project.Name).size() > store::storeuploads::kMaxFileNameBytes) {
            return Fail(errors::ConstructStd(
                            400, "Invalid name",
                            "The given name is too long: the folder of its files would pass 255 bytes.", nullptr)
                            .WithLogf("The project name, send by the client, has a folder name of {} bytes.",
                                      store::storeuploads::escape(project.Name).size())
                            .WithStackTrace(0));
        }
        QRV_TRY(auto shared, sharesAFolder(*owned_, project));
        // The client gets the same answer as for an equal name.
        if (shared) return Fail(project.ID().AlreadyExists());
        // Done before Add, so the project is never stored without its owner as a member.
        project.AddMember(user.ID(), "Owner");
        if (auto added = pa_->Add(project); !added) {
            return Fail(StoreFailure(r, added.error(), "Couldn't create project.",
                                     errors::ContactUs("We are sorry but we were unable to create the project as you "
                                                       "requested.If you believe this is a bug "),
                                     "Unable to add project to store."));
        }
    }
    // Headers must be set before WriteHeader sends them. The value is escaped: "My über Project"
    // goes out as "My%20%C3%BCber%20Project".
    httputil::SetHeaderValue(w, "newName", project.Name);
    httputil::SetHeaderValue(w, "signedInUser", user.Name);
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::creation
