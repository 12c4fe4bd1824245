// The project settings form: a project's description, visibility and image.
#pragma once

#include <memory>
#include <string>

#include "domain/id/id.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::update {

// POST …/settings/project with "inputProjectDesc" (taken as sent), "optionsProjectVisibility"
// ("public", "internal" or "private") and "inputProjectLogo" (a data URL of a png, jpeg, gif,
// webp or svg image sets a new image; anything else keeps it). For the owner and for those who
// hold EditProject. Under the project's lock the project is read again, changed and saved; the
// image file is written before the save and stays when the save fails. 200, the header
// "newName" naming the project.
class ProjectPost final : public Handler {
public:
    // Images go below storage (by default the storage folder of the configuration).
    ProjectPost(std::shared_ptr<store::ProjectAdder> pa, std::shared_ptr<store::ProjectStore> projects,
                std::string storage = "");
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> pa_;
    std::shared_ptr<store::ProjectStore> projects_;
    std::string storage_;
};

}  // namespace qrv::web::handler::update
