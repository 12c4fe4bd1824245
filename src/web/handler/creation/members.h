// Membership creation: the handler behind the add-member dialog of a project's members tab.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/context/requestcontext.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// PUT ".../members/add" with "members" and "roles", two JSON arrays of texts: the i-th user
// becomes a member in the i-th role (an existing membership is replaced). Needs EditMembers.
// Each member is added under the project's save lock to the project as stored now (read again
// inside the lock) and the project saved, so that a change another request saved in between is
// kept; members added before a failing entry stay added.
class MemberPut final : public Handler {
public:
    MemberPut(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
              std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserRetriever> us_;
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

}  // namespace qrv::web::handler::creation
