#include "domain/contextdomain/contextdomain.h"

#include <atomic>

namespace qrv::domain::contextdomain {

namespace {

// Null until start-up (or the first read) sets it; every change exchanges the whole reference.
std::atomic<std::shared_ptr<const system::SystemSettings>> globalSystemSettings;

}  // namespace

void InitializeContextDomain() { globalSystemSettings.store(std::make_shared<const system::SystemSettings>()); }

void SetGlobalSystemSettings(system::SystemSettings settings) {
    globalSystemSettings.store(std::make_shared<const system::SystemSettings>(std::move(settings)));
}

void SetGlobalSystemSettings(std::shared_ptr<const system::SystemSettings> settings) {
    // A null reference would read as "none" and be replaced by an empty record; install that
    // empty record right away instead.
    if (!settings) settings = std::make_shared<const system::SystemSettings>();
    globalSystemSettings.store(std::move(settings));
}

std::shared_ptr<const system::SystemSettings> GetGlobalSystemSettings() {
    std::shared_ptr<const system::SystemSettings> current = globalSystemSettings.load();
    if (current) return current;
    auto empty = std::make_shared<const system::SystemSettings>();
    // Only the first of several concurrent first reads installs its record; the others get it.
    if (globalSystemSettings.compare_exchange_strong(current, empty)) return empty;
    return current;
}

}  // namespace qrv::domain::contextdomain
