// Account registration: the handler behind the form for a new account.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// POST "/register" with "inputDisplayName", "inputUserName", "inputEmail", "inputPassword" and
// "inputIsAdmin" ("true" asks for an administrator): 201 with the header "newAccount" naming the
// new user. Needs a signed-in user, and an administrator for an administrator account. The
// account is only ever inserted: a name any user or group holds, or an address a user has, is
// refused with 409 and nothing changes.
class RegisterPost final : public Handler {
public:
    explicit RegisterPost(std::shared_ptr<store::UserRegistrar> server);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserRegistrar> server_;
};

}  // namespace qrv::web::handler::creation
