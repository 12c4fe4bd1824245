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
constexpr gojson::Record userFields{
    "User",
    gojson::Field{"DisplayName", &User::DisplayName},
    gojson::Field{"Name", &User::Name},
    gojson::Field{"Email", &User::Email},
    gojson::Field{"RegistrationDate", &User::RegistrationDate},
    gojson::Field{"IsAdmin", &User::IsAdmin},
};
}  // namespace

void WriteJSON(gojson::Writer& w, const User& u) { gojson::WriteRecord(w, u, userFields); }
gojson::Status ReadJSON(const gojson::Value& j, User& u) { return gojson::ReadRecord(j, u, userFields); }

}  // namespace qrv::domain::user
