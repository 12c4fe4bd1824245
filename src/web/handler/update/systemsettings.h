// The system settings form: the global message with its kind and expiry, and the flags of the
// installation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/system/system.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::update {

// The settings the form asks for (every field but Id), or the problems found in it, in the
// order they are looked for: the message's length (at most 250 bytes), the five flags (each a
// boolean form value), the expiration date (MM/DD/YYYY or empty). An empty message stores the
// display flag false, an empty date the expiration flag false, an empty kind
// "system-message-notification".
std::expected<domain::system::SystemSettings, std::vector<std::string>> ReadSystemSettingsForm(
    const platform::http::Request& r);

// The problems as the answer's body: " - " and the first, "\n - " before each further one.
std::string ProblemList(const std::vector<std::string>& problems);

// PUT "/settings": an administrator saves the form into the stored settings (inserted the first
// time), which become the settings of every page at once. Problems are answered 400 with their
// list as a plain-text body, and nothing is stored; 200 with an empty body on success.
class SystemSettingsPut final : public Handler {
public:
    explicit SystemSettingsPut(std::shared_ptr<store::SystemSettingsEditor> systemSettingsStore);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SystemSettingsEditor> store_;
};

}  // namespace qrv::web::handler::update
