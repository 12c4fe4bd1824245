/*
 * Saves a project's settings form. The right to edit and the form's texts and visibility are
 * judged first, so such a refusal comes before ChangeProject is called; the callback then alters
 * the project it is handed, and the header is set after a successful save.
 */
#include "web/handler/update/project.h"

#include <stdexcept>
#include <string>

#include "domain/visibility/visibility.h"
#include "store/storeuploads/storeuploads.h"
#include "web/errors/errors.h"
#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::update {

namespace http = platform::http;

ProjectPost::ProjectPost(std::shared_ptr<store::ProjectAdder> pa, std::shared_ptr<store::ProjectStore> projects,
                         std::string storage)
    : pa_(std::move(pa)), projects_(std::move(projects)), storage_(std::move(storage)) {
    // Checks the members, since the parameters have been moved from by now.
    RequireAll("ProjectPost needs a project store", pa_, projects_);
}

Status ProjectPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    if (!entities.Project) return entities.Err;
    // The owner passes whatever role he holds; everyone else needs EditProject.
    if (!entities.Project->IsOwner(entities.User.get()))
        QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::EditProject));

    const std::string description = r.FormValue("inputProjectDesc");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"inputProjectDesc", description}}));
    auto visibility = domain::visibility::StringToVis(r.FormValue("optionsProjectVisibility"));
    if (!visibility) return Fail(InvalidVisibility());
    const std::string logo = r.FormValue("inputProjectLogo");

    const auto id = entities.Project->ID();
    auto saved = ChangeProject(
        r, id, *projects_, *pa_,
        [&](domain::project::Project& project) -> Status {
            project.Description = description;
            project.Visibility = *visibility;
            // An empty storage_ selects the variant that is given no folder.
            auto image = storage_.empty() ? store::storeuploads::WriteProjectImageToFile(logo, project)
                                          : store::storeuploads::WriteProjectImageToFileIn(storage_, logo, project);
            // A failed image leaves the callback here, so the description and visibility set above
            // are not saved either.
            QRV_TRY(project.Image, std::move(image));
            return {};
        },
        "the project's settings",
        [&r](const domain::errs::Error& cause) -> errors::Error {
            // Gives a failed save this form's own message; a refusal from the callback keeps its
            // own error.
            return StoreFailure(r, cause, "Couldn't update project.",
                                errors::ContactUs("We are sorry but we were unable to update the project as you "
                                                  "requested.If you believe this is a bug "),
                                "Unable to update project");
        });
    // An error returns before the header is set, so newName appears on success alone.
    if (!saved) return saved;
    // The name itself does not change here; it is written as it is, unescaped.
    w.Header().Set("newName", id.Project());
    return {};
}

}  // namespace qrv::web::handler::update
