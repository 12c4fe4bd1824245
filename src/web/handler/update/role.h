// The roles editor of a project's permissions settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::update {

namespace json = qrv::platform::json;

// The body of the roles editor: role names, and at the same position the row of sixteen flags
// of each (laid out as domain::project::RoleRow says: by whether the project has the role).
struct roleInput {
    std::vector<std::string> Names;
    std::vector<std::vector<bool>> Permissions;
};
json::Status ReadJSON(const json::Value& j, roleInput& v);

// PUT …/settings/permission/roles with a roleInput: each named role the project has takes its
// row's flags, every other name becomes a new role; roles not named stay. Needs
// EditPermissions. A body that does not decode, lacks a row for a name or has a row of fewer
// than sixteen flags is answered 400 "Couldn't save roles." and nothing is stored. Under the
// project's lock the project is read again, changed and saved; 200 with an empty body.
class ProjectRolesPut final : public Handler {
public:
    ProjectRolesPut(std::shared_ptr<store::ProjectAdder> projectAdder, std::shared_ptr<store::ProjectStore> projects);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> pa_;
    std::shared_ptr<store::ProjectStore> projects_;
};

}  // namespace qrv::web::handler::update
