/*
 * Builds user records and maps them to and from JSON. New fills a User from trimmed texts and the
 * current time, while WriteJSON and ReadJSON both walk the one table userFields, so a member
 * missing there is neither written nor read.
 */
#include "domain/user/user.h"

#include "platform/text/text.h"

namespace qrv::domain::user {

namespace text = qrv::platform::text;

User New(std::string_view display, std::string_view name, std::string_view email, bool isAdmin) {
    User u;
    u.DisplayName = text::TrimSpace(display);
    u.Name = text::TrimSpace(name);
    u.Email = text::TrimSpace(email);
    u.RegistrationDate = timeutil::NowRounded();
    u.IsAdmin = isAdmin;
    return u;
}

namespace {
// The name in quotes is the JSON key, so changing it changes the stored form.
constexpr json::Record userFields{
    "User",
    json::Field{"DisplayName", &User::DisplayName},
    json::Field{"Name", &User::Name},
    json::Field{"Email", &User::Email},
    json::Field{"RegistrationDate", &User::RegistrationDate},
    json::Field{"IsAdmin", &User::IsAdmin},
};
}  // namespace

void WriteJSON(json::Writer& w, const User& u) { json::WriteRecord(w, u, userFields); }
json::Status ReadJSON(const json::Value& j, User& u) { return json::ReadRecord(j, u, userFields); }

}  // namespace qrv::domain::user
