/*
 * Deletes one role of a project, named by a JSON string in the request body. The request needs
 * EditPermissions, and the owner's role needs the further right that MayManageOwnerRole checks.
 * The holders are looked up inside the ChangeProject callback, on the same project object that
 * loses the role. If a member still holds it, the callback returns a 409 that names the holders,
 * and nothing is saved.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/project/project.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/tmpl/tmpl.h"
#include "web/handler/answers.h"
#include "web/handler/body.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::deletion {

namespace json = qrv::platform::json;

namespace {

// 409: the role is still held by these members (in the order of their names); nothing changes.
errors::Error roleStillHeld(const http::Request& r, const std::string& role, const std::vector<std::string>& holders,
                            std::source_location where = std::source_location::current()) {
    std::string names;
    // The separator goes before each name but the first, so "anna" and "tess" give "anna, tess".
    // Names are escaped because they become part of an HTML message.
    for (const auto& h : holders) {
        if (!names.empty()) names += ", ";
        names += platform::tmpl::HTMLEscapeString(h);
    }
    // The default argument for where is evaluated at the call, so the error records the caller's
    // position and not this function's.
    return errors::ConstructStd(409, "Couldn't delete role.",
                                "The role " + platform::tmpl::HTMLEscapeString(role) +
                                    " is still held by these members: " + names +
                                    ". Please give them another role first.",
                                &r)
        .WithLogf("Tried to delete the role {} that {} members still hold.", platform::text::Quote(role),
                  holders.size())
        .CreatedAt(where);
}

}  // namespace

ProjectRoleDelete::ProjectRoleDelete(std::shared_ptr<store::ProjectAdder> projectAdder,
                                     std::shared_ptr<store::ProjectStore> projects)
    : ps_(std::move(projectAdder)), projects_(std::move(projects)) {
    RequireAll("ProjectRoleDelete needs the project store", ps_, projects_);
}

Status ProjectRoleDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditPermissions));

    // A body that is not a JSON string, such as an unquoted word, a list or nothing, is refused
    // here with 400.
    QRV_TRY(const std::string role, DecodeBody<std::string>(r, [&r](const json::Error& cause) {
                return BodyRefusal(r, cause.Text(), "Couldn't delete role.",
                                   "We were unable to decode the change to role send in your request. This is most "
                                   "likely a bug. If you want ",
                                   "Couldn't read role from request.");
            }));
    // Without the owner's role the owner of a private project could not even see it.
    if (role == domain::project::kOwnerRole && !domain::project::MayManageOwnerRole(*e.Project, e.User.get())) {
        // Reached by users who hold EditPermissions but may not manage the owner's role.
        return Fail(UnauthorizedAccess(r));
    }
    auto removed = ChangeProject(
        r, e.Project->ID(), *projects_, *ps_,
        [&](domain::project::Project& fresh) -> Status {
            const domain::project::RoleName name(role);
            // The store would refuse the save; the answer names who still holds the role.
            std::vector<std::string> holders;
            for (const auto& [member, membership] : fresh.UserMembers) {
                if (membership.Role == name) holders.push_back(member.Actor());
            }
            if (!holders.empty()) return Fail(roleStillHeld(r, role, holders));
            // Erasing a role that does not exist does nothing, so such a request also ends with
            // 200.
            fresh.Roles.erase(name);
            return {};
        },
        "the removal of a role");
    if (!removed) return removed;
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::deletion
