/*
 * Creates a group from the submitted form: Serve reads the visibility, checks for a user, and
 * passes the fields to newGroup, which validates the name and stores the group under one lock.
 * Refusals travel back as errors and end the request at the first one. On success the client
 * learns the name as stored through a response header.
 */
#include "web/handler/creation/groups.h"

#include <optional>
#include <stdexcept>

#include "platform/text/text.h"
#include "web/errors/errors.h"
#include "web/handler/answers.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/httputil/headers.h"

namespace qrv::web::handler::creation {

// Text that StringToVis doesn't know, a missing field included, becomes the error here; no default
// visibility is assumed.
std::expected<domain::visibility::Visibility, errors::Error> getVisibilityFromRequest(const http::Request& r) {
    auto v = domain::visibility::StringToVis(r.FormValue("inputGroupVisibility"));
    if (!v) return std::unexpected(errors::Error(InvalidVisibility()));
    return *v;
}

namespace {

// The 400 "Invalid name" of a group name that breaks an owner name rule; none for a name that passes.
std::optional<errors::Error> ownerNameRefusal(const std::string& name, const RootSegments& root) {
    // Filled by each case except None, which returns at once. A new OwnerNameProblem value needs
    // its own case, or the answer would carry an empty message.
    std::string_view message;
    switch (CheckOwnerName(name, root)) {
        case OwnerNameProblem::None: return std::nullopt;
        case OwnerNameProblem::InvalidUTF8: message = "The given name is not valid UTF-8 text."; break;
        case OwnerNameProblem::ControlCharacter: message = "The given name contains a control character."; break;
        case OwnerNameProblem::Slash: message = "The given name contains the forbidden character '/'."; break;
        case OwnerNameProblem::RootSegment: message = "The given name is the name of a page of this site."; break;
        case OwnerNameProblem::TooLongForSession: message = "The given name is too long."; break;
        case OwnerNameProblem::TooLongForFolder:
            message = "The given name is too long: the folder of its files would pass 255 bytes.";
            break;
    }
    return errors::ConstructStd(400, "Invalid name", message, nullptr)
        .WithLogf("The client sent the group name {}, which cannot be an owner's name.", platform::text::Quote(name))
        .WithStackTrace(0);
}

}  // namespace

std::expected<domain::group::Group, errors::Error> newGroup(const groupInput& gi, store::GroupAdder& ga,
                                                            domain::id::ActorExistenceChecker& gc,
                                                            const RootSegments& root, const http::Request& r) {
    // Built before the checks because they work on the group's ID and Name, not on the raw form
    // text.
    auto group = domain::group::NewGroup(gi.gn, gi.gd, gi.gv, gi.gm);
    // Users and groups share one name space: every creation of an owner name takes this key.
    QRV_TRY(auto lock, Hold(locks::Process().Lock(std::string(kOwnerNamesLock)), r));
    // The lock variable lives until newGroup returns, so the existence check and the Add below
    // form one step. If it were released in between, two requests for the same free name could
    // both pass here and both go on to store it.
    QRV_RETURN_IF_ERROR(group.ID().Validate(gc));
    // Judges group.Name rather than gi.gn, so the rules see the very text that is stored.
    if (auto refused = ownerNameRefusal(group.Name, root)) return Fail(std::move(*refused));
    if (auto added = ga.Add(group); !added) {
        return Fail(StoreFailure(r, added.error(), "Group couldn't be created.",
                                 errors::ContactUs("We are sorry but we were unable to create the group as you "
                                                   "requested.If you believe this is a bug ",
                                                   ". "),
                                 "Unable to add group."));
    }
    return group;
}

GroupPost::GroupPost(std::shared_ptr<store::GroupAdder> ga,
                     std::shared_ptr<domain::id::ActorExistenceChecker> groupChecker,
                     std::shared_ptr<const RootSegments> root)
    : ga_(std::move(ga)), checker_(std::move(groupChecker)), root_(std::move(root)) {
    // Serve dereferences all three pointers without checking them again.
    RequireAll("GroupPost needs a group store, an owner store and the root segments", ga_, checker_, root_);
}

Status GroupPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // Read before the user check, so an anonymous request with a bad visibility gets 400, not the
    // missing-user error.
    QRV_TRY(auto visibility, getVisibilityFromRequest(r));

    if (!entities.User) return entities.Err;

    // The member list is empty but not null; the signed-in user isn't entered as a member.
    groupInput gi{.gn = r.FormValue("inputGroupName"),
                  .gd = r.FormValue("inputGroupDesc"),
                  .gv = visibility,
                  .gm = std::make_shared<domain::group::Members>()};
    QRV_TRY(auto group, newGroup(gi, *ga_, *checker_, *root_, r));

    // Headers precede the status in a response, so this comes before WriteHeader. The value is
    // escaped: "Quality team" is sent as "Quality%20team".
    httputil::SetHeaderValue(w, "newName", group.Name);
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::creation
