// The change of a member's role on a project's members tab.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::update {

// PATCH …/members/update with "member" and "role", each a JSON text: the member gets the role,
// keeping the date since which it is a member. Needs EditPermissions; the owner's role cannot be
// changed. Only a member's role changes: any other name is 404 (no account of that name alike),
// and a role the project lacks is 400; nothing is stored then. Under the project's lock the
// project is read again, judged, changed and saved.
class MemberUpdate final : public Handler {
public:
    MemberUpdate(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                 std::shared_ptr<store::ProjectStore> projects);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserRetriever> us_;
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

}  // namespace qrv::web::handler::update
