// The system settings store: the one row of "system_settings", and the current settings of the
// process that every successful write replaces.
#pragma once

#include <expected>

#include "domain/system/system.h"
#include "store/engine.h"
#include "store/records.h"
#include "store/store.h"

namespace qrv::store {

class systemSettingsSQL : public SystemSettings {
public:
    explicit systemSettingsSQL(sql::Engine e) : e(std::move(e)) {}
    std::expected<domain::system::SystemSettings, Error> GetSystemSettings() override;
    Status InsertSystemSettings(domain::system::SystemSettings& settings) override;
    Status UpdateSystemSettings(const domain::system::SystemSettings& settings) override;

private:
    sql::Engine e;
};

systemSettingsRow rowFromSystemSettings(const domain::system::SystemSettings& s);
domain::system::SystemSettings systemSettingsFromRow(const systemSettingsRow& r);

// Start-up: an empty record becomes current, then the stored one (when there is one).
Status LoadCurrentSettings(const sql::Engine& e);

}  // namespace qrv::store
