/*
 * Removes the members named in the query from the project, one after the other. Each name is
 * looked up among the users, compared with the project's owner and then removed in a ChangeProject
 * call of its own. A failure ends the loop, and the removals before it stay stored. An empty list
 * changes nothing and is answered with 200.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/project/project.h"
#include "platform/json/json.h"
#include "web/handler/body.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::deletion {

namespace json = qrv::platform::json;

MemberDelete::MemberDelete(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                           std::shared_ptr<store::ProjectStore> projects)
    : us_(std::move(us)), ps_(std::move(ps)), projects_(std::move(projects)) {
    RequireAll("MemberDelete needs the user and project stores", us_, ps_, projects_);
}

Status MemberDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.User) return e.Err;
    // Checked once for the whole request, so a user who removes himself first can still remove the
    // names after him.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditMembers));

    // A DELETE carries its form values in the query alone.
    QRV_TRY(const auto names, DecodeFormValue<json::List<std::string>>(r, "members"));

    for (const auto& name : names) {
        QRV_TRY(auto user, us_->Get(domain::id::ActorID(name)));
        // A store error has already returned above; null means that the lookup worked but knows no
        // such user.
        if (!user) {
            return Fail(
                errors::ConstructStd(500, "failed membership",
                                     "We were unable to remove the requested user as a member from the project.", &r)
                    .WithLogf("Unable to get the user with id {}!", name)
                    .WithStackTrace(0)
                    .WithRequestDump(r));
        }
        // In a project owned by a group no user's name matches, so its members can all be removed.
        if (user->Name == e.Project->Owner.Actor()) {
            return Fail(errors::ConstructStd(400, "remove owner",
                                             "The owner is not allowed to remove himself from the project members.",
                                             nullptr)
                            .WithLog("Tried to remove owner from the project members.")
                            .WithStackTrace(0)
                            .WithRequestDump(r));
        }
        const domain::user::User member = *user;
        auto removed = ChangeProject(
            r, e.Project->ID(), *projects_, *ps_,
            [&member](domain::project::Project& fresh) -> Status {
                // Works on the project that ChangeProject hands in, not on e.Project from the
                // request.
                fresh.RemoveMember(member);
                return {};
            },
            "the removal of a member");
        if (!removed) return removed;
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::deletion
