#include "web/handler/update/member.h"

#include <stdexcept>
#include <string>

#include "web/handler/answers.h"
#include "web/handler/body.h"
#include "web/errors/errors.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::update {

namespace http = platform::http;

MemberUpdate::MemberUpdate(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                           std::shared_ptr<store::ProjectStore> projects)
    : us_(std::move(us)), ps_(std::move(ps)), projects_(std::move(projects)) {
    RequireAll("MemberUpdate needs a user and a project store", us_, ps_, projects_);
}

Status MemberUpdate::Serve(http::ResponseWriter&, http::Request& r, const ContextEntities& entities) {
    if (!entities.User || !entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::EditPermissions));

    QRV_TRY(auto member, DecodeFormValue<std::string>(r, "member"));
    QRV_TRY(auto role, DecodeFormValue<std::string>(r, "role"));

    QRV_TRY(auto user, us_->Get(domain::id::ActorID(member)));
    if (!user) {
        return Fail(
            errors::ConstructStd(500, "failed membership", "We were unable to update the role of this user.", &r)
                .WithLog("Unable to get the user with id " + member + "!")
                .WithStackTrace(0)
                .WithRequestDump(r));
    }
    if (entities.Project->Owner.Actor() == user->Name) return Fail(OwnerRoleUnchangeable());
    // Granting the owner's role would hand the project over.
    if (role == domain::project::kOwnerRole &&
        !domain::project::MayManageOwnerRole(*entities.Project, entities.User.get())) {
        return Fail(UnauthorizedAccess(r));
    }

    return ChangeProject(
        r, entities.Project->ID(), *projects_, *ps_,
        [&](domain::project::Project& project) -> Status {
            project.UpdateMember(*user, domain::project::RoleName(role));
            return {};
        },
        "the role of a member");
}

}  // namespace qrv::web::handler::update
