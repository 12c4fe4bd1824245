// Group creation: the handler behind the new-group form.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/visibility/visibility.h"
#include "platform/http/http.h"
#include "web/handler/creation/ownernames.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// A new group on its way from the form to the store.
struct groupInput {
    std::string gn;  // name
    std::string gd;  // description
    domain::visibility::Visibility gv{};
    std::shared_ptr<domain::group::Members> gm;  // always empty here
};

// The visibility of "inputGroupVisibility"; the "Invalid visibility" answer for any other text.
std::expected<domain::visibility::Visibility, errors::Error> getVisibilityFromRequest(const http::Request& r);

// Builds the group, refuses a name that a user or a group holds or that breaks the name rules
// (those of every new name, then the owner name rules against root), and stores it; all under
// the lock of the owner names.
std::expected<domain::group::Group, errors::Error> newGroup(const groupInput& gi, store::GroupAdder& ga,
                                                            domain::id::ActorExistenceChecker& gc,
                                                            const RootSegments& root, const http::Request& r);

// The lock key under which the owner names (of users and groups) are checked and taken.
inline constexpr std::string_view kOwnerNamesLock = "owner names";

// POST "/groups/save" with "inputGroupName", "inputGroupDesc" and "inputGroupVisibility":
// creates a group without members and answers 200 with the header "newName".
class GroupPost final : public Handler {
public:
    GroupPost(std::shared_ptr<store::GroupAdder> ga, std::shared_ptr<domain::id::ActorExistenceChecker> groupChecker,
              std::shared_ptr<const RootSegments> root);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::GroupAdder> ga_;
    std::shared_ptr<domain::id::ActorExistenceChecker> checker_;
    std::shared_ptr<const RootSegments> root_;
};

}  // namespace qrv::web::handler::creation
