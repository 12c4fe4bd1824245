/*
 * Adds users to a project from two parallel lists, one of names and one of roles. Serve first
 * judges both lists against the project loaded with the request, then handles the entries one by
 * one, each with its own user lookup, role check and save. A failure ends the loop at that entry,
 * and earlier entries are already stored by then.
 */
#include "web/handler/creation/members.h"

#include <stdexcept>
#include <string>

#include "domain/project/project.h"
#include "platform/json/json.h"
#include "web/handler/answers.h"
#include "web/handler/body.h"
#include "web/errors/errors.h"
#include "web/locks/locks.h"
#include "web/handler/guard.h"
#include "web/handler/resave.h"

namespace qrv::web::handler::creation {

namespace json = qrv::platform::json;

namespace {

// The caller passes its own source location, so the error points to the check that failed and not
// to this helper. The client sees the same general message each time; the particular reason goes
// into the log.
errors::Error failedMembership(const http::Request& r, std::string_view log, std::source_location where) {
    return errors::ConstructStd(500, "failed membership",
                                "We were unable to add the requested user as a member to the project.", &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

MemberPut::MemberPut(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                     std::shared_ptr<store::ProjectStore> projects)
    : us_(std::move(us)), ps_(std::move(ps)), projects_(std::move(projects)) {
    RequireAll("MemberPut needs a user and a project store", us_, ps_, projects_);
}

Status MemberPut::Serve(http::ResponseWriter&, http::Request& r, const ContextEntities& entities) {
    if (!entities.User || !entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::EditMembers));

    // Both lists are decoded before the first save, so malformed JSON in either one stores
    // nothing.
    QRV_TRY(auto members, DecodeFormValue<json::List<std::string>>(r, "members"));
    QRV_TRY(auto roles, DecodeFormValue<json::List<std::string>>(r, "roles"));

    // Judged for the whole list before anything is stored: the owner's membership never changes
    // here, and only the owner or an administrator hands out the owner's role.
    const auto& loaded = *entities.Project;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] == loaded.Owner.Actor()) return Fail(OwnerRoleUnchangeable());
    }
    // Bounded by both lengths, since roles may be the shorter list; that case is reported in the
    // loop below. Surplus roles have no member and are ignored.
    for (std::size_t i = 0; i < members.size() && i < roles.size(); ++i) {
        if (roles[i] == domain::project::kOwnerRole &&
            !domain::project::MayManageOwnerRole(loaded, entities.User.get())) {
            return Fail(UnauthorizedAccess(r));
        }
    }

    const auto id = entities.Project->ID();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& name = (members)[i];
        // A failed lookup returns here with its own error; an unknown name comes back empty and is
        // refused next.
        QRV_TRY(auto user, us_->Get(domain::id::ActorID(name)));
        if (!user) {
            return Fail(failedMembership(r, "Unable to add the user with id " + name + " as a member to the project!",
                                         std::source_location::current()));
        }
        // Must precede roles[i]. With two members and one role, entry 0 passes (1 < 1 is false)
        // and is saved; entry 1 is refused (1 < 2).
        if (roles.size() < i + 1) {
            return Fail(failedMembership(r, "amount of sent roles is invalid", std::source_location::current()));
        }
        const std::string& role = (roles)[i];

        auto saved = ChangeProject(
            r, id, *projects_, *ps_,
            [&](domain::project::Project& project) -> Status {
                // Asked of the project handed to the callback, because the roles may have changed
                // since the request loaded its copy.
                if (!project.Roles.contains(domain::project::RoleName(role))) {
                    return Fail(failedMembership(r, "no role with the name " + role + " in project",
                                                 std::source_location::current()));
                }
                project.AddMember(domain::id::ActorID(name), domain::project::RoleName(role));
                return {};
            },
            "a new member");
        if (!saved) return saved;
    }
    return {};
}

}  // namespace qrv::web::handler::creation
