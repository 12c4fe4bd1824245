// Creation of projects, groups and memberships: the handlers behind the new-project and
// new-group forms and the add-member dialog.
#pragma once

#include <memory>

#include "domain/id/id.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// POST "/projects/save" with "inputProjectName", "inputProjectDesc" and
// "optionsProjectVisibility": creates a project owned by the signed-in user, who becomes its
// first member in the role "Owner", and answers 200 with the headers "newName" and
// "signedInUser". The existence check and the save run under the owner's creation lock, so of
// two creations of one name the second is refused and the first stays as it was. A name whose
// data folder would be the folder of another project of the owner ("sec.ret" beside "sec-ret")
// is refused as a taken name.
class ProjectPost final : public Handler {
public:
    ProjectPost(std::shared_ptr<store::ProjectAdder> pa,
                std::shared_ptr<domain::id::ProjectExistenceChecker> projectChecker,
                std::shared_ptr<store::ProjectLister> owned);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> pa_;
    std::shared_ptr<domain::id::ProjectExistenceChecker> checker_;
    std::shared_ptr<store::ProjectLister> owned_;
};

}  // namespace qrv::web::handler::creation
