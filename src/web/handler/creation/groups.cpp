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

std::expected<domain::group::Group, errors::Error> newGroup(const groupInput& gi, store::GroupAdder& ga,
                                                            domain::id::ActorExistenceChecker& gc,
                                                            const http::Request& r) {
    auto group = domain::group::NewGroup(gi.gn, gi.gd, gi.gv, gi.gm);
    // Users and groups share one name space: every creation of an owner name takes this key.
    auto lock = locks::Process().Lock(std::string(kOwnerNamesLock));
    QRV_RETURN_IF_ERROR(group.ID().Validate(gc));
    if (auto added = ga.Add(group); !added) {
        return Fail(StoreFailure(r, added.error(), "Group couldn't be created.",
                                 "We are sorry but we were unable to create the group as you requested.If you "
                                 "believe this is a bug please contact us via our " +
                                     errors::IssueTrackerLink() + ". ",
                                 "Unable to add group."));
    }
    return group;
}

GroupPost::GroupPost(std::shared_ptr<store::GroupAdder> ga, std::shared_ptr<domain::id::ActorExistenceChecker> groupChecker)
    : ga_(std::move(ga)), checker_(std::move(groupChecker)) {
    if (!ga_ || !checker_) throw std::invalid_argument("GroupPost needs a group store and an owner store");
}

Status GroupPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    QRV_TRY(auto visibility, getVisibilityFromRequest(r));

    if (!entities.User) return entities.Err;

    groupInput gi{.gn = r.FormValue("inputGroupName"),
                  .gd = r.FormValue("inputGroupDesc"),
                  .gv = visibility,
                  .gm = std::make_shared<domain::group::Members>()};
    QRV_TRY(auto group, newGroup(gi, *ga_, *checker_, r));

    httputil::SetHeaderValue(w, "newName", group.Name);
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::creation
