#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "domain/project/project.h"
#include "platform/gojson/gojson.h"
#include "web/handler/body.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/request.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::deletion {

namespace gojson = qrv::platform::gojson;

ProjectRoleDelete::ProjectRoleDelete(std::shared_ptr<store::ProjectAdder> projectAdder,
                                     std::shared_ptr<store::ProjectStore> projects)
    : ps_(std::move(projectAdder)), projects_(std::move(projects)) {
    if (!ps_ || !projects_) throw std::invalid_argument("ProjectRoleDelete needs the project store");
}

Status ProjectRoleDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    if (!domain::project::GetPermissions(e.Project.get(), e.User.get()).EditPermissions)
        return Fail(UnauthorizedAccess(r));

    QRV_TRY(const std::string role, DecodeBody<std::string>(r, [&r](const gojson::Error& cause) {
                return BodyRefusal(r, cause.Text(), "Couldn't delete role.",
                                   "We were unable to decode the change to role send in your request. This is most "
                                   "likely a bug. If you want please contact us via our ",
                                   "Couldn't read role from request.");
            }));
    auto removed = ChangeProject(
        r, e.Project->ID(), *projects_, *ps_,
        [&role](domain::project::Project& fresh) -> Status {
            fresh.Roles.erase(domain::project::RoleName(role));
            return {};
        },
        "the removal of a role");
    if (!removed) return removed;
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::deletion
