// Users: the user record, its password-carrying variant on the way to the user store, and
// their constructor.
#pragma once

#include <string>
#include <string_view>

#include "domain/id/id.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::user {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

struct User {
    std::string DisplayName;
    std::string Name;
    std::string Email;
    timeutil::Time RegistrationDate;
    bool IsAdmin = false;

    // The ActorID equal to Name.
    id::ActorID ID() const { return id::ActorID(Name); }

    friend bool operator==(const User&, const User&) = default;
};

// A user and the password as entered, on its way to the user store (which keeps only a hash).
// Its JSON form is that of User: the password is never written.
struct PasswordUser : User {
    std::string Password;
};

// The three texts trimmed of surrounding white space, the registration date now (UTC, rounded
// to the nearest second). No name rules apply.
User New(std::string_view display, std::string_view name, std::string_view email, bool isAdmin);

// Fields in order: DisplayName, Name, Email, RegistrationDate, IsAdmin.
void WriteJSON(json::Writer& w, const User& u);
json::Status ReadJSON(const json::Value& j, User& u);

}  // namespace qrv::domain::user
