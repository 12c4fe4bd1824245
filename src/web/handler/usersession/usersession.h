// Sign-in and sign-out: the two handlers that start and end a user's session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/errs/errs.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::store {
class Users;
}
namespace qrv::web::sessions {
class Store;
}

namespace qrv::web::handler::usersession {

namespace http = qrv::platform::http;
using domain::user::User;

// A handler body's result: a failure carries the answer that ServeHTTP gives.
using Status = std::expected<void, web::errors::Error>;

// What the handlers need of the session store.
class Handler {
public:
    virtual ~Handler() = default;
    virtual domain::errs::Status EndFor(http::ResponseWriter& w, const http::Request& r, const User* u) = 0;
    virtual std::expected<std::optional<User>, domain::errs::Error> GetCurrent(const http::Request& r) = 0;
    virtual domain::errs::Status StartFor(http::ResponseWriter& w, const http::Request& r, const User& user) = 0;
};

// The session store as a Handler.
std::shared_ptr<Handler> SessionHandler(std::shared_ptr<sessions::Store> store);

// The credential check: the user whose name, or else whose e-mail address, is the identifier
// and whose password matches; nullopt when there is none or the password does not match.
class Auth {
public:
    virtual ~Auth() = default;
    virtual std::expected<std::optional<User>, domain::errs::Error> Validate(std::string_view identifier,
                                                                             std::string_view password) = 0;
};

// The user store as an Auth.
std::shared_ptr<Auth> UserStoreAuth(std::shared_ptr<store::Users> users);

// POST "/signin" with the form values "inputIdentifier" (user name or e-mail address) and
// "inputPassword": 200 with the session cookie and the header "dashboard" naming the user.
class signin final : public http::Handler {
public:
    signin(std::shared_ptr<Auth> auth, std::shared_ptr<usersession::Handler> session);
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
    Status Serve(http::ResponseWriter& w, http::Request& r);

private:
    Status signinPossible(const http::Request& r);
    std::expected<User, web::errors::Error> signIn(http::ResponseWriter& w, const http::Request& r,
                                                   std::string_view identifier, std::string_view password);

    std::shared_ptr<usersession::Handler> session;
    std::shared_ptr<Auth> auth;
};

// POST "/signout": 200 with the cookie written for deletion.
class signout final : public http::Handler {
public:
    explicit signout(std::shared_ptr<usersession::Handler> session);
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
    Status Serve(http::ResponseWriter& w, http::Request& r);

private:
    std::expected<User, web::errors::Error> signoutPossible(const http::Request& r);

    std::shared_ptr<usersession::Handler> session;
};

std::shared_ptr<signin> NewSigninHandler(std::shared_ptr<Auth> auth, std::shared_ptr<Handler> handler);
std::shared_ptr<signout> NewSignoutHandler(std::shared_ptr<Handler> handler);

}  // namespace qrv::web::handler::usersession
