/*
 * Applies the rows of the roles editor to a project. The body is decoded and its shape checked
 * before ChangeProject is called; its callback then judges the Owner role and applies the rows to
 * the project it is given. The shape check has to come first, because changesOwnerRole reads a row
 * for each name without checking the bounds.
 */
#include "web/handler/update/role.h"

#include <optional>
#include <stdexcept>

#include "domain/project/project.h"
#include "web/errors/errors.h"
#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/body.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::update {

namespace http = platform::http;

namespace {

constexpr json::Record roleInputFields{"roleInput", json::Field{"Names", &roleInput::Names},
                                       json::Field{"Permissions", &roleInput::Permissions}};

// The default argument is evaluated at the call, so where names the caller's position and not this
// function.
errors::Error cannotSave(const http::Request& r, std::string_view cause,
                         std::source_location where = std::source_location::current()) {
    return BodyRefusal(r, cause, "Couldn't save roles.",
                       "We were unable to decode the change to roles send in your request. This ist most likely a "
                       "bug. If you want ",
                       "Couldn't read the roles from the request.", where);
}

// Whether the rows would give the role "Owner" other flags than it has, or make it anew. The
// editor sends every role it shows, so an unchanged "Owner" row is no change.
bool changesOwnerRole(const domain::project::Project& project, const roleInput& input) {
    namespace dp = domain::project;
    const dp::RoleName owner{std::string(dp::kOwnerRole)};
    auto it = project.Roles.find(owner);
    // Every row that names it counts, each against the flags stored.
    std::optional<dp::Permissions> current;
    // Stays empty when the project has no Owner role or a null entry; a row naming it then counts
    // as a change.
    if (it != project.Roles.end() && it->second) current = it->second->Permissions;
    for (std::size_t i = 0; i < input.Names.size(); ++i) {
        if (input.Names[i] != dp::kOwnerRole) continue;
        // The same position can mean another flag in a new role than in an existing one, so the
        // row is read by the layout that fits before it is compared.
        const auto wanted =
            dp::PermissionsFromRow(input.Permissions[i], current ? dp::RoleRow::Existing : dp::RoleRow::New);
        // One differing row is enough, even after an equal one, because a later row for the same
        // name wins.
        if (!current || *current != wanted) return true;
    }
    return false;
}

}  // namespace

json::Status ReadJSON(const json::Value& j, roleInput& v) { return json::ReadRecord(j, v, roleInputFields); }

ProjectRolesPut::ProjectRolesPut(std::shared_ptr<store::ProjectAdder> projectAdder,
                                 std::shared_ptr<store::ProjectStore> projects)
    : pa_(std::move(projectAdder)), projects_(std::move(projects)) {
    RequireAll("ProjectRolesPut needs a project store", pa_, projects_);
}

Status ProjectRolesPut::Serve(http::ResponseWriter&, http::Request& r, const ContextEntities& entities) {
    if (!entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::EditPermissions));

    QRV_TRY(auto input,
            DecodeBody<roleInput>(r, [&](const json::Error& cause) { return cannotSave(r, cause.Text()); }));
    // The shape is judged before the project is read again.
    if (auto shape = domain::project::CheckRoleRows(input.Names, input.Permissions); !shape) {
        return Fail(cannotSave(r, shape.error().Text()));
    }

    return ChangeProject(
        r, entities.Project->ID(), *projects_, *pa_,
        [&](domain::project::Project& project) -> Status {
            // Judged on the project handed to the callback, not on the request's copy, whose Owner
            // flags may be outdated. Refusing before ApplyRoleRows drops the other rows too.
            if (!domain::project::MayManageOwnerRole(project, entities.User.get()) &&
                changesOwnerRole(project, input)) {
                return Fail(UnauthorizedAccess(r));
            }
            if (auto applied = domain::project::ApplyRoleRows(project, input.Names, input.Permissions); !applied) {
                return Fail(cannotSave(r, applied.error().Text()));
            }
            return {};
        },
        "the roles");
}

}  // namespace qrv::web::handler::update
