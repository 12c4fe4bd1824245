#include "web/handler/creation/projects.h"

#include <stdexcept>

#include "domain/project/project.h"
#include "domain/visibility/visibility.h"
#include "web/errors/errors.h"
#include "web/locks/locks.h"
#include "web/handler/request.h"
#include "web/httputil/httputil.h"

namespace qrv::web::handler::creation {

ProjectPost::ProjectPost(std::shared_ptr<ProjectAdder> pa,
                         std::shared_ptr<domain::id::ProjectExistenceChecker> projectChecker)
    : pa_(std::move(pa)), checker_(std::move(projectChecker)) {
    if (!pa_ || !checker_) throw std::invalid_argument("ProjectPost needs a project store");
}

Status ProjectPost::Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string name = r.FormValue("inputProjectName");
    const std::string description = r.FormValue("inputProjectDesc");
    auto visibility = domain::visibility::StringToVis(r.FormValue("optionsProjectVisibility"));
    if (!visibility) return Fail(InvalidVisibility());

    auto entities = GetContextEntities(r);
    if (!entities.User) return entities.Err;
    const auto& user = *entities.User;

    auto project = domain::project::NewProject(name, user.ID(), description, *visibility);
    {
        auto lock = locks::Process().ForNamesOf(user.ID());
        if (auto valid = project.ID().Validate(*checker_); !valid) return Fail(FromDomain(valid.error()));
        project.AddMember(user.ID(), "Owner");
        if (auto added = pa_->Add(project); !added) {
            return Fail(errors::ConstructStd(500, "Couldn't create project.",
                                             "We are sorry but we were unable to create the project as you "
                                             "requested.If you believe this is a bug please contact us via our " +
                                                 errors::IssueTrackerLink() + ".",
                                             &r)
                            .WithLog("Unable to add project to store.")
                            .WithStackTrace(0)
                            .WithCause(std::optional<std::string_view>(added.error().Text()))
                            .WithRequestDump(r));
        }
    }
    httputil::SetHeaderValue(w, "newName", project.Name);
    httputil::SetHeaderValue(w, "signedInUser", user.Name);
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::creation
