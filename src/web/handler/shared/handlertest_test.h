// What the handler tests of every area share: the real page templates, a user known by nothing
// but a name, the project "Shop" that most of them work on, and a request that the
// authentication stage has seen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/user/user.h"
#include "domain/visibility/visibility.h"
#include "platform/http/http.h"
#include "web/context/requestcontext.h"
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

// Marks that authentication ran on the request, as Auth does: signed in as the user, or
// anonymous without one.
inline void Authenticated(platform::http::Request& r, const std::optional<domain::user::User>& as) {
    auto& ctx = context::Of(r);
    ctx.AuthRan = true;
    if (as) ctx.User = std::make_shared<domain::user::User>(*as);
}

}  // namespace qrv::web::handler::handlertest
