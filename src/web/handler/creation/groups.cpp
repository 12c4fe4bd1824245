#include "web/handler/creation/groups.h"

#include <stdexcept>

#include "web/errors/errors.h"
#include "web/locks/locks.h"
#include "web/handler/request.h"
#include "web/httputil/httputil.h"

namespace qrv::web::handler::creation {

std::expected<domain::visibility::Visibility, errors::Error> getVisibilityFromRequest(const http::Request& r) {
    auto v = domain::visibility::StringToVis(r.FormValue("inputGroupVisibility"));
    if (!v) return std::unexpected(errors::Error(InvalidVisibility()));
    return *v;
}

std::expected<domain::group::Group, errors::Error> newGroup(const groupInput& gi, GroupAdder& ga,
                                                            domain::id::ActorExistenceChecker& gc,
                                                            const http::Request& r) {
    auto group = domain::group::NewGroup(gi.gn, gi.gd, gi.gv, gi.gm);
    // Users and groups share one name space: every creation of an owner name takes this key.
    auto lock = locks::Process().Lock(std::string(kOwnerNamesLock));
    if (auto valid = group.ID().Validate(gc); !valid) return std::unexpected(FromDomain(valid.error()));
    if (auto added = ga.Add(group); !added) {
        return std::unexpected(errors::Error(
            errors::ConstructStd(500, "Group couldn't be created.",
                                 "We are sorry but we were unable to create the group as you requested.If you "
                                 "believe this is a bug please contact us via our " +
                                     errors::IssueTrackerLink() + ". ",
                                 &r)
                .WithLog("Unable to add group.")
                .WithStackTrace(0)
                .WithCause(std::optional<std::string_view>(added.error().Text()))
                .WithRequestDump(r)));
    }
    return group;
}

GroupPost::GroupPost(std::shared_ptr<GroupAdder> ga, std::shared_ptr<domain::id::ActorExistenceChecker> groupChecker)
    : ga_(std::move(ga)), checker_(std::move(groupChecker)) {
    if (!ga_ || !checker_) throw std::invalid_argument("GroupPost needs a group store and an owner store");
}

Status GroupPost::Serve(http::ResponseWriter& w, http::Request& r) {
    auto visibility = getVisibilityFromRequest(r);
    if (!visibility) return Fail(visibility.error());

    auto entities = GetContextEntities(r);
    if (!entities.User) return entities.Err;

    groupInput gi{.gn = r.FormValue("inputGroupName"),
                  .gd = r.FormValue("inputGroupDesc"),
                  .gv = *visibility,
                  .gm = std::make_shared<domain::group::Members>()};
    auto group = newGroup(gi, *ga_, *checker_, r);
    if (!group) return Fail(group.error());

    httputil::SetHeaderValue(w, "newName", group->Name);
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::creation
