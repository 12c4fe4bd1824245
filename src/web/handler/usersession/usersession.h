// Sign-in and sign-out: the two handlers that start and end a user's session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/errs/errs.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"
#include "web/handler/usersession/throttle.h"
#include "web/sessions/sessions.h"

namespace qrv::web::handler::usersession {

namespace http = qrv::platform::http;
using domain::user::User;

// What the handlers need of the user store (of the session store: sessions::Handler).
using store::Auth;

// POST "/signin" with the form values "inputIdentifier" (user name or e-mail address) and
// "inputPassword": 200 with the session cookie and the header "dashboard" naming the user.
// An account or a client address that failed too often lately is answered 429 with
// Retry-After before its password is checked (the same answer whether or not the account
// exists); a sign-in that finds no turn to hash the password in time is answered 503.
class signin final : public handler::Handler {
public:
    signin(std::shared_ptr<Auth> auth, std::shared_ptr<sessions::Handler> session,
           std::shared_ptr<SigninGuard> guard = std::make_shared<SigninGuard>());
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    Status signinPossible(const http::Request& r);
    std::expected<User, web::errors::Error> signIn(http::ResponseWriter& w, const http::Request& r,
                                                   std::string_view identifier, std::string_view password);

    std::shared_ptr<sessions::Handler> session;
    std::shared_ptr<Auth> auth;
    std::shared_ptr<SigninGuard> guard;
};

// POST "/signout": 200 with the cookie written for deletion.
class signout final : public handler::Handler {
public:
    explicit signout(std::shared_ptr<sessions::Handler> session);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::expected<User, web::errors::Error> signoutPossible(const http::Request& r);

    std::shared_ptr<sessions::Handler> session;
};

std::shared_ptr<signin> NewSigninHandler(std::shared_ptr<Auth> auth, std::shared_ptr<sessions::Handler> handler);
std::shared_ptr<signout> NewSignoutHandler(std::shared_ptr<sessions::Handler> handler);

}  // namespace qrv::web::handler::usersession
