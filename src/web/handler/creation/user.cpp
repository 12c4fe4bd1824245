/*
 * Turns a registration form into a stored account through a fixed row of gates: who is asking,
 * then the user name and display name, then the store, which decides whether name and address are
 * free. The first gate that fails ends the request, so the store is asked only about names that
 * passed. The checks read the account built from the form, not the raw values, so what is judged
 * is what would be stored. Only a registration the store reports as added is answered with 201.
 */
#include "web/handler/creation/user.h"

#include <stdexcept>
#include <string>

#include "domain/user/user.h"
#include "platform/text/text.h"
#include "web/errors/errors.h"
#include "web/handler/answers.h"

namespace qrv::web::handler::creation {

namespace {

constexpr std::string_view kTitle = "Registration failed";

// The answers of a refused registration, built without the request (the dialog form).
errors::Error refused(std::string_view message) { return errors::ConstructStd(409, kTitle, message, nullptr); }

// Why the name or the display name cannot be registered; empty when both pass.
std::string_view nameProblem(const domain::user::User& account, const RootSegments& root) {
    // The first problem found is the one reported, with the user name judged before the display
    // name. The views returned point at string literals, so they stay valid after the call.
    switch (CheckOwnerName(account.Name, root)) {
        case OwnerNameProblem::InvalidUTF8:
            return "We were unable to register you. Your chosen username is not valid UTF-8 text.";
        case OwnerNameProblem::ControlCharacter:
            return "We were unable to register you. Your chosen username contains a control character.";
        case OwnerNameProblem::Slash:
            return "We were unable to register you. Your chosen username contains the forbidden character '/'.";
        case OwnerNameProblem::RootSegment:
            return "We were unable to register you. Your chosen username is the name of a page of this site.";
        case OwnerNameProblem::TooLongForSession:
            return "We were unable to register you. Your chosen username is too long to sign in with.";
        case OwnerNameProblem::TooLongForFolder:
            return "We were unable to register you. Your chosen username is too long: the folder of its files "
                   "would pass 255 bytes.";
        // Leaves the switch instead of returning, because a name that keeps the owner rules must
        // still pass the check for format characters below.
        case OwnerNameProblem::None: break;
    }
    if (HoldsFormatCharacter(account.Name)) {
        return "We were unable to register you. Your chosen username contains an invisible formatting character "
               "(such as a zero-width space or a text direction mark).";
    }
    // The display name is held to fewer rules than the user name: a slash, a control character or
    // its length does not refuse it here. Its encoding is checked first, so the search for format
    // characters reads well-formed text.
    if (!platform::text::ValidUTF8(account.DisplayName)) {
        return "We were unable to register you. Your chosen display name is not valid UTF-8 text.";
    }
    if (HoldsFormatCharacter(account.DisplayName)) {
        return "We were unable to register you. Your chosen display name contains an invisible formatting "
               "character (such as a zero-width space or a text direction mark).";
    }
    return {};
}

}  // namespace

RegisterPost::RegisterPost(std::shared_ptr<store::UserRegistrar> server, std::shared_ptr<const RootSegments> root)
    : server_(std::move(server)), root_(std::move(root)) {
    // Serve dereferences both pointers without a check. The members are tested, not the
    // parameters, which have been moved from by now.
    RequireAll("RegisterPost needs a user store and the root segments", server_, root_);
}

Status RegisterPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    const std::string display = r.FormValue("inputDisplayName");
    const std::string name = r.FormValue("inputUserName");
    const std::string email = r.FormValue("inputEmail");
    const std::string password = r.FormValue("inputPassword");
    // Any other value, such as "True" or "1", is no error: it asks for an ordinary account.
    const bool isAdmin = r.FormValue("inputIsAdmin") == "true";

    // This has to come first, since the next line dereferences the user. Both checks stand before
    // the form is judged, so a request without the right gets no answer about its names.
    if (!entities.User) return Fail(UnauthorizedAccess(r));
    if (isAdmin && !entities.User->IsAdmin) return Fail(UnauthorizedAccess(r));

    // The name and the address as they will be stored; these are the texts judged.
    domain::user::PasswordUser account;
    // Assigning through the base reference fills the User part alone. The password is set
    // separately and exactly as entered, blanks included.
    static_cast<domain::user::User&>(account) = domain::user::New(display, name, email, isAdmin);
    account.Password = password;
    // A user without a name could not be told apart from the look-ups' "any user".
    if (account.Name.empty()) {
        return Fail(
            errors::ConstructStd(400, kTitle, "We were unable to register you. Please choose a user name.", nullptr)
                .WithLog("The client sent an empty user name.")
                .WithStackTrace(0));
    }
    // The texts as stored must be the texts every later road reads.
    if (auto problem = nameProblem(account, *root_); !problem.empty()) {
        // A refused name may hold line breaks or broken bytes, so it is quoted for the log.
        return Fail(errors::ConstructStd(400, kTitle, problem, nullptr)
                        .WithLogf("The client sent the user name {}, which cannot be registered.",
                                  platform::text::Quote(account.Name))
                        .WithStackTrace(0));
    }

    // The result has two levels: an error means the store failed, a value means it answered,
    // perhaps with a refusal. The value may be read only after the error branch has returned.
    auto added = server_->Register(account);
    if (!added) {
        // Built without the request: the form holds the password.
        if (added.error().IsBusy()) return Fail(errors::DatabaseBusy(added.error().Text(), nullptr));
        // The user gets a general message; the store's own text is passed on as the cause.
        return Fail(errors::ConstructStd(500, kTitle,
                                         "We were unable to register you. This is our fault. We don't know how this "
                                         "happened and are terribly sorry :|",
                                         nullptr)
                        .WithLog("Failed to add user to the persistence.")
                        .WithStackTrace(0)
                        .WithCause(added.error().Text()));
    }
    // A taken name or address is an ordinary outcome and becomes 409, not 500. Added leaves the
    // switch and goes on to the success answer.
    switch (*added) {
        case store::Registration::NameTaken:
            return Fail(refused("We were unable to register you. Your chosen username is already assigned."));
        case store::Registration::EmailTaken:
            return Fail(refused("We were unable to register you. Your chosen email address is already in use."));
        case store::Registration::Added: break;
    }
    // The name as stored, unescaped (header values lose control characters on the way out).
    w.Header().Add("newAccount", account.Name);
    // The body stays empty, so the header is the only place where the client finds the stored
    // name.
    w.WriteHeader(201);
    return {};
}

}  // namespace qrv::web::handler::creation
