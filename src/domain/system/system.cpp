#include "domain/system/system.h"

#include <fmt/format.h>

namespace qrv::domain::system {

using gojson::Field;
using gojson::Record;

namespace {

constexpr Record settingsFields{
    "system.SystemSettings",
    Field{"Id", &SystemSettings::Id},
    Field{"IsDisplayGlobalMessage", &SystemSettings::IsDisplayGlobalMessage},
    Field{"IsAccessAllowed", &SystemSettings::IsAccessAllowed},
    Field{"IsRegistrationAllowed", &SystemSettings::IsRegistrationAllowed},
    Field{"IsEmailVerification", &SystemSettings::IsEmailVerification},
    Field{"IsGlobalMessageExpirationDate", &SystemSettings::IsGlobalMessageExpirationDate},
    Field{"GlobalMessage", &SystemSettings::GlobalMessage},
    Field{"GlobalMessageType", &SystemSettings::GlobalMessageType},
    Field{"GlobalMessageTimeStamp", &SystemSettings::GlobalMessageTimeStamp},
    Field{"GlobalMessageExpirationDate", &SystemSettings::GlobalMessageExpirationDate},
    Field{"GlobalMessageExpirationDateUnix", &SystemSettings::GlobalMessageExpirationDateUnix}};

}  // namespace

std::string SystemSettings::GetExpirationDateForDatePicker() const {
    timeutil::Civil c = GlobalMessageExpirationDate.Parts();
    // A year is written with at least four digits, as a date layout writes it.
    std::string year = c.Year < 0 ? fmt::format("-{:04d}", -c.Year) : fmt::format("{:04d}", c.Year);
    return fmt::format("{:02d}/{:02d}/{}", c.Month, c.Day, year);
}

void WriteJSON(gojson::Writer& w, const SystemSettings& v) { gojson::WriteRecord(w, v, settingsFields); }
gojson::Status ReadJSON(const gojson::Value& j, SystemSettings& v) { return gojson::ReadRecord(j, v, settingsFields); }

}  // namespace qrv::domain::system
