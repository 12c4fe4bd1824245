// Account registration: the handler behind the form for a new account.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/creation/ownernames.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// POST "/register" with "inputDisplayName", "inputUserName", "inputEmail", "inputPassword" and
// "inputIsAdmin" ("true" asks for an administrator): 201 with the header "newAccount" naming the
// new user. Needs a signed-in user, and an administrator for an administrator account. The
// account is only ever inserted: a name any user or group holds, or an address a user has, is
// refused with 409 and nothing changes; so are a name that is a user's e-mail address and an
// address that is a user's name, since either could sign in as the other. A name that breaks
// the owner name rules (CheckOwnerName against the root segments), and a user or display name
// that is not valid UTF-8 or holds an invisible format character, is refused with 400.
class RegisterPost final : public Handler {
public:
    RegisterPost(std::shared_ptr<store::UserRegistrar> server, std::shared_ptr<const RootSegments> root);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserRegistrar> server_;
    std::shared_ptr<const RootSegments> root_;
};

}  // namespace qrv::web::handler::creation
