/*
 * Moves the one settings record between its domain form and its table row and keeps the process's
 * current settings in step. A write converts the record, runs its statement and publishes the
 * record through contextdomain only after that succeeded, so an error returns with the current
 * settings untouched. A read converts the other way and publishes nothing; LoadCurrentSettings
 * joins the two at start-up.
 */
#include "store/settings_sql.h"

#include "domain/contextdomain/contextdomain.h"

namespace qrv::store {

namespace system = domain::system;
namespace contextdomain = domain::contextdomain;

// Copied field by field: a new setting needs a line here and in systemSettingsFromRow, or it
// silently takes its default on the way in or out.
systemSettingsRow rowFromSystemSettings(const system::SystemSettings& s) {
    systemSettingsRow r;
    r.Id = s.Id;
    r.IsDisplayGlobalMessage = s.IsDisplayGlobalMessage;
    r.IsAccessAllowed = s.IsAccessAllowed;
    r.IsRegistrationAllowed = s.IsRegistrationAllowed;
    r.IsEmailVerification = s.IsEmailVerification;
    r.IsGlobalMessageExpirationDate = s.IsGlobalMessageExpirationDate;
    r.GlobalMessage = s.GlobalMessage;
    r.GlobalMessageType = s.GlobalMessageType;
    r.GlobalMessageTimeStamp = s.GlobalMessageTimeStamp;
    r.GlobalMessageExpirationDate = s.GlobalMessageExpirationDate;
    r.GlobalMessageExpirationDateUnix = s.GlobalMessageExpirationDateUnix;
    return r;
}

system::SystemSettings systemSettingsFromRow(const systemSettingsRow& r) {
    system::SystemSettings s;
    s.Id = r.Id;
    s.IsDisplayGlobalMessage = r.IsDisplayGlobalMessage;
    s.IsAccessAllowed = r.IsAccessAllowed;
    s.IsRegistrationAllowed = r.IsRegistrationAllowed;
    s.IsEmailVerification = r.IsEmailVerification;
    s.IsGlobalMessageExpirationDate = r.IsGlobalMessageExpirationDate;
    s.GlobalMessage = r.GlobalMessage;
    s.GlobalMessageType = r.GlobalMessageType;
    s.GlobalMessageTimeStamp = r.GlobalMessageTimeStamp;
    s.GlobalMessageExpirationDate = r.GlobalMessageExpirationDate;
    s.GlobalMessageExpirationDateUnix = r.GlobalMessageExpirationDateUnix;
    return s;
}

// None of these runs in a transaction: each is one statement on the engine.

std::expected<system::SystemSettings, Error> systemSettingsSQL::GetSystemSettings() {
    auto r = e.Run([](sql::Session& s) -> std::expected<systemSettingsRow, sql::Error> {
        systemSettingsRow row;
        // The one read without a condition: the table holds at most one row.
        auto found = s.Table("system_settings").First(row);
        // Two levels of result: a missing outer value is a failed statement, an inner false is an
        // empty table, which is no error and goes on as a default row.
        if (!found) return std::unexpected(found.error());
        if (!*found) return systemSettingsRow{};
        return row;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return systemSettingsFromRow(*r);
}

Status systemSettingsSQL::InsertSystemSettings(system::SystemSettings& settings) {
    auto row = rowFromSystemSettings(settings);
    auto r = e.Run([&](sql::Session& s) { return s.Insert("system_settings", row); });
    if (!r) return std::unexpected(ToError(r.error()));
    // The insert leaves the new id in the row; it is copied back before publishing so that the
    // current settings carry it too.
    settings.Id = row.Id;
    contextdomain::SetGlobalSystemSettings(settings);
    return {};
}

Status systemSettingsSQL::UpdateSystemSettings(const system::SystemSettings& settings) {
    // Always the row with id 1; every flag is written, texts and the expiration date only when
    // they hold a value. The count of changed rows is not looked at.
    auto row = rowFromSystemSettings(settings);
    row.Id = 1;
    auto r =
        e.Run([&](sql::Session& s) { return s.UpdateByID("system_settings", row, sql::UpdateMode::NonEmptyAndBools); });
    if (!r) return std::unexpected(ToError(r.error()));
    // Publishes the caller's record, not the stored row: after an update with an empty message the
    // current message is empty, while the table keeps the old text and the next
    // LoadCurrentSettings brings it back.
    contextdomain::SetGlobalSystemSettings(settings);
    return {};
}

Status LoadCurrentSettings(const sql::Engine& e) {
    // Comes first so that a failed read below still leaves an empty record current.
    contextdomain::InitializeContextDomain();
    auto stored = systemSettingsSQL(e).GetSystemSettings();
    if (!stored) return std::unexpected(stored.error());
    contextdomain::SetGlobalSystemSettings(std::move(*stored));
    return {};
}

}  // namespace qrv::store
