#include "web/handler/creation/user.h"

#include <stdexcept>
#include <string>

#include "domain/user/user.h"
#include "web/errors/errors.h"
#include "web/handler/request.h"

namespace qrv::web::handler::creation {

namespace {

constexpr std::string_view kTitle = "Registration failed";

// The answers of a refused registration, built without the request (the dialog form).
errors::Error refused(std::string_view message) { return errors::ConstructStd(409, kTitle, message, nullptr); }

}  // namespace

RegisterPost::RegisterPost(std::shared_ptr<store::UserRegistrar> server) : server_(std::move(server)) {
    if (!server_) throw std::invalid_argument("RegisterPost needs a user store");
}

Status RegisterPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    const std::string display = r.FormValue("inputDisplayName");
    const std::string name = r.FormValue("inputUserName");
    const std::string email = r.FormValue("inputEmail");
    const std::string password = r.FormValue("inputPassword");
    const bool isAdmin = r.FormValue("inputIsAdmin") == "true";

    if (!entities.User) return Fail(UnauthorizedAccess(r));
    if (isAdmin && !entities.User->IsAdmin) return Fail(UnauthorizedAccess(r));

    // The name and the address as they will be stored; these are the texts judged.
    domain::user::PasswordUser account;
    static_cast<domain::user::User&>(account) = domain::user::New(display, name, email, isAdmin);
    account.Password = password;
    // A user without a name could not be told apart from the look-ups' "any user".
    if (account.Name.empty()) {
        return Fail(errors::ConstructStd(400, kTitle, "We were unable to register you. Please choose a user name.",
                                         nullptr)
                        .WithLog("The client sent an empty user name.")
                        .WithStackTrace(0));
    }

    auto added = server_->Register(account);
    if (!added) {
        // Built without the request: the form holds the password.
        return Fail(errors::ConstructStd(500, kTitle,
                                         "We were unable to register you. This is our fault. We don't know how this "
                                         "happened and are terribly sorry :|",
                                         nullptr)
                        .WithLog("Failed to add user to the persistence.")
                        .WithStackTrace(0)
                        .WithCause(added.error().Text()));
    }
    switch (*added) {
        case store::Registration::NameTaken:
            return Fail(refused("We were unable to register you. Your chosen username is already assigned."));
        case store::Registration::EmailTaken:
            return Fail(refused("We were unable to register you. Your chosen email address is already in use."));
        case store::Registration::Added: break;
    }
    // The name as stored, unescaped (header values lose control characters on the way out).
    w.Header().Add("newAccount", account.Name);
    w.WriteHeader(201);
    return {};
}

}  // namespace qrv::web::handler::creation
