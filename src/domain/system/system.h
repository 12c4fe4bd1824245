// The system settings: the global message shown on every page, with its type, time stamp and
// expiry, and the flags handed to every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::system {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

struct SystemSettings {
    std::int64_t Id = 0;  // row key; 0 for settings never stored
    bool IsDisplayGlobalMessage = false;
    bool IsAccessAllowed = false;        // stored and handed to the pages; nothing enforces it
    bool IsRegistrationAllowed = false;  // the same
    bool IsEmailVerification = false;    // the same
    bool IsGlobalMessageExpirationDate = false;
    std::string GlobalMessage;
    std::string GlobalMessageType;
    std::string GlobalMessageTimeStamp;  // as sent by the settings form, unchanged
    timeutil::Time GlobalMessageExpirationDate;
    std::string GlobalMessageExpirationDateUnix;  // as sent by the settings form, unchanged

    // The expiry date as MM/DD/YYYY in the zone offset the date carries (03/07/2019); the zero
    // date gives 01/01/0001.
    std::string GetExpirationDateForDatePicker() const;

    friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};

// The expiration date of the settings form: two-digit month, "/", two-digit day, "/", four-digit
// year, nothing before or after, a day the calendar has (years 0001 to 9999); midnight UTC of
// that day. nullopt for anything else.
std::optional<timeutil::Time> ParseExpirationDate(std::string_view text);

void WriteJSON(json::Writer& w, const SystemSettings& v);
json::Status ReadJSON(const json::Value& j, SystemSettings& v);

}  // namespace qrv::domain::system
