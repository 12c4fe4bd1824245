/*
 * Turns the submitted settings form into a settings record and stores it for an administrator.
 * Reading goes through the whole form and collects the problems on the way, so one answer can list
 * them together and the store is not touched unless there are none. The form carries no Id: the
 * handler takes it from the stored record, and that Id also decides between update and insert.
 */
#include "web/handler/update/systemsettings.h"

#include <stdexcept>
#include <utility>

#include "web/handler/answers.h"
#include "web/httputil/forms.h"

namespace qrv::web::handler::update {

namespace http = platform::http;

namespace {

// Counted in bytes, not letters: 100 letters of three bytes make 300 and are too long.
constexpr std::size_t kMaxMessageBytes = 250;

// Notes the problem and lets the caller go on, so later fields are still checked.
void readFlag(const http::Request& r, std::string_view key, std::string_view problem, bool& flag,
              std::vector<std::string>& problems) {
    if (!httputil::ParseBool(r.FormValue(key), flag)) problems.emplace_back(problem);
}

}  // namespace

std::expected<domain::system::SystemSettings, std::vector<std::string>> ReadSystemSettingsForm(const http::Request& r) {
    domain::system::SystemSettings s;
    std::vector<std::string> problems;

    s.GlobalMessage = r.FormValue("globalMessage");
    if (s.GlobalMessage.size() > kMaxMessageBytes) problems.emplace_back("GlobalMessage is too long");
    s.GlobalMessageType = r.FormValue("globalMessageType");
    if (s.GlobalMessageType.empty()) s.GlobalMessageType = "system-message-notification";

    readFlag(r, "isDisplayMessage", "DisplayGlobalMessage is not a boolean", s.IsDisplayGlobalMessage, problems);
    // Has to follow the reading of the flag, which would otherwise set it again. A malformed flag
    // is reported even without a message.
    if (s.GlobalMessage.empty()) s.IsDisplayGlobalMessage = false;
    readFlag(r, "isGlobalMessageExpirationDate", "UseExpirationDate is not a boolean", s.IsGlobalMessageExpirationDate,
             problems);
    readFlag(r, "isAccessAllowed", "AccessAllowed is not a boolean", s.IsAccessAllowed, problems);
    readFlag(r, "isRegistrationAllowed", "RegistrationAllowed is not a boolean", s.IsRegistrationAllowed, problems);
    readFlag(r, "isEmailVerification", "EmailVerification is not a boolean", s.IsEmailVerification, problems);

    s.GlobalMessageTimeStamp = r.FormValue("globalMessageTimeStamp");
    s.GlobalMessageExpirationDateUnix = r.FormValue("globalMessageExpirationDateUnix");

    const std::string date = r.FormValue("globalMessageExpirationDate");
    if (date.empty()) {
        s.IsGlobalMessageExpirationDate = false;
    } else if (auto day = domain::system::ParseExpirationDate(date)) {
        s.GlobalMessageExpirationDate = *day;
    } else {
        problems.emplace_back("ExpirationDate is not a valid date");
    }

    if (!problems.empty()) return std::unexpected(std::move(problems));
    return s;
}

std::string ProblemList(const std::vector<std::string>& problems) {
    std::string body;
    for (const auto& p : problems) {
        body += body.empty() ? " - " : "\n - ";
        body += p;
    }
    return body;
}

SystemSettingsPut::SystemSettingsPut(std::shared_ptr<store::SystemSettingsEditor> systemSettingsStore)
    : store_(std::move(systemSettingsStore)) {
    RequireAll("SystemSettingsPut needs the settings store", store_);
}

Status SystemSettingsPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // Comes before the form is read, so other users get no problem list and cause no store call.
    if (!entities.User || !entities.User->IsAdmin) return Fail(UnauthorizedAccess(r));

    auto form = ReadSystemSettingsForm(r);
    if (!form) {
        // The answer is written in full here, so the method ends with an empty status instead of
        // Fail.
        w.WriteHeader(400);
        QRV_RETURN_IF_ERROR(w.Write(ProblemList(form.error())));
        return {};
    }

    QRV_TRY(auto stored, store_->GetSystemSettings());
    domain::system::SystemSettings settings = std::move(*form);
    // Id 0 means that nothing is stored yet. Without this line each save would insert another
    // record.
    settings.Id = stored.Id;
    QRV_RETURN_IF_ERROR(settings.Id != 0 ? store_->UpdateSystemSettings(settings)
                                         : store_->InsertSystemSettings(settings));
    return {};
}

}  // namespace qrv::web::handler::update
