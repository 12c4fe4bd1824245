// Account registration: the handler behind the form for a new account.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/stores.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;

// POST "/register" with "inputDisplayName", "inputUserName", "inputEmail", "inputPassword" and
// "inputIsAdmin" ("true" asks for an administrator): 201 with the header "newAccount" naming the
// new user. Needs a signed-in user, and an administrator for an administrator account. The
// account is only ever inserted: a name any user or group holds, or an address a user has, is
// refused with 409 and nothing changes.
class RegisterPost final : public StatusHandler {
public:
    explicit RegisterPost(std::shared_ptr<RegisterServer> server);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<RegisterServer> server_;
};

std::shared_ptr<RegisterPost> NewRegisterHandler(std::shared_ptr<RegisterServer> server);

}  // namespace qrv::web::handler::creation
