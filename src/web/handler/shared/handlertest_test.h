// What the handler tests of every area share: the real page templates, a user known by nothing
// but a name, and the project "Shop" that most of them work on.
#pragma once

#include <string>
#include <utility>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/user/user.h"
#include "domain/visibility/visibility.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::handlertest {

// Pages are printed from the templates of the source tree.
inline void UseRealTemplates() {
    templates::SetBasePathSource(+[] { return std::string(QRV_SOURCE_DIR "/resources"); });
}

// A user with this name and every other field empty.
inline domain::user::User Person(std::string name) {
    domain::user::User u;
    u.Name = std::move(name);
    return u;
}

// The owner's project "Shop" with no description and no members yet.
inline domain::project::Project Shop(const domain::id::ActorID& owner, domain::visibility::Visibility vis) {
    return domain::project::NewProject("Shop", owner, "", vis);
}

}  // namespace qrv::web::handler::handlertest
