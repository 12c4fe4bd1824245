/*
 * Changes the role of one project member at the request of a user who may edit permissions. Serve
 * first checks what it can on the project loaded with the request, then hands ChangeProject a
 * function that checks membership and role again on the stored project and sets the new role
 * there. A refusal before that point leaves the project untouched.
 */
#include "web/handler/update/member.h"

#include <stdexcept>
#include <string>

#include "web/handler/answers.h"
#include "web/handler/body.h"
#include "web/errors/errors.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"
#include "platform/text/text.h"

namespace qrv::web::handler::update {

namespace http = platform::http;

namespace {

// A name that is no member of the project, whether or not an account has it: the answer is the
// same for both, so that the members tab tells nobody which accounts exist.
errors::Error notAMember(const http::Request& r, std::string_view name,
                         std::source_location where = std::source_location::current()) {
    // The name is quoted as the client sent it, not as an account may spell it, so the answer
    // gives away nothing about accounts.
    return errors::ConstructStd(404, "no such member",
                                "The user " + platform::text::Quote(name) +
                                    " is no member of this project, so no role of theirs was changed. Add the user "
                                    "as a member first.",
                                &r)
        .WithLogf("Tried to change the role of {}, who is no member of the project.", platform::text::Quote(name))
        .CreatedAt(where)
        .WithRequestDump(r);
}

errors::Error unknownRole(const http::Request& r, std::string_view role,
                          std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(400, "no such role",
                                "The project has no role " + platform::text::Quote(role) +
                                    ", so the member's role was not changed. Please reload the page.",
                                &r)
        .WithLogf("Tried to give a member the role {}, which the project lacks.", platform::text::Quote(role))
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

MemberUpdate::MemberUpdate(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                           std::shared_ptr<store::ProjectStore> projects)
    : us_(std::move(us)), ps_(std::move(ps)), projects_(std::move(projects)) {
    // The three stores are demanded at construction, so Serve can use them without checking for
    // null.
    RequireAll("MemberUpdate needs a user and a project store", us_, ps_, projects_);
}

Status MemberUpdate::Serve(http::ResponseWriter&, http::Request& r, const ContextEntities& entities) {
    if (!entities.User || !entities.Project) return entities.Err;
    // Comes before the form is read and the user looked up, so a caller lacking the permission
    // learns nothing about names or roles.
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::EditPermissions));

    QRV_TRY(auto member, DecodeFormValue<std::string>(r, "member"));
    QRV_TRY(auto role, DecodeFormValue<std::string>(r, "role"));

    // A failing store returns its own error here; an empty result means that no such account
    // exists and gets the same answer as an account outside the project.
    QRV_TRY(auto user, us_->Get(domain::id::ActorID(member)));
    if (!user) return Fail(notAMember(r, member));
    // Refuses any new role for the owner, even one sent by the owner, and does so before the role
    // is looked at.
    if (entities.Project->Owner.Actor() == user->Name) return Fail(OwnerRoleUnchangeable());
    // Granting the owner's role would hand the project over.
    if (role == domain::project::kOwnerRole &&
        !domain::project::MayManageOwnerRole(*entities.Project, entities.User.get())) {
        return Fail(UnauthorizedAccess(r));
    }

    return ChangeProject(
        r, entities.Project->ID(), *projects_, *ps_,
        [&](domain::project::Project& project) -> Status {
            // Judged on the project as stored now: a member removed meanwhile is not made one again.
            if (!project.UserMembers.contains(domain::id::ActorID(user->Name))) return Fail(notAMember(r, member));
            // Roles are looked up in the stored project too, so one deleted since the page was
            // loaded is refused instead of being given to the member.
            if (!project.Roles.contains(domain::project::RoleName(role))) return Fail(unknownRole(r, role));
            project.UpdateMember(*user, domain::project::RoleName(role));
            return {};
        },
        "the role of a member");
}

}  // namespace qrv::web::handler::update
