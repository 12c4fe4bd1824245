#include "domain/contextdomain/contextdomain.h"

#include <atomic>
#include <cstdint>

namespace qrv::domain::contextdomain {

namespace {

// Null until start-up (or the first read) sets it; every change exchanges the whole reference.
std::atomic<std::shared_ptr<const system::SystemSettings>> globalSystemSettings;
// Counts the records made current; moved on only after the record is in place.
std::atomic<std::uint64_t> generation{1};

void install(std::shared_ptr<const system::SystemSettings> settings) {
    globalSystemSettings.store(std::move(settings));
    generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

void InitializeContextDomain() { install(std::make_shared<const system::SystemSettings>()); }

void SetGlobalSystemSettings(system::SystemSettings settings) {
    install(std::make_shared<const system::SystemSettings>(std::move(settings)));
}

void SetGlobalSystemSettings(std::shared_ptr<const system::SystemSettings> settings) {
    // A null reference would read as "none" and be replaced by an empty record; install that
    // empty record right away instead.
    if (!settings) settings = std::make_shared<const system::SystemSettings>();
    install(std::move(settings));
}

std::uint64_t SystemSettingsGeneration() noexcept { return generation.load(std::memory_order_acquire); }

std::shared_ptr<const system::SystemSettings> GetGlobalSystemSettings() {
    std::shared_ptr<const system::SystemSettings> current = globalSystemSettings.load();
    if (current) return current;
    auto empty = std::make_shared<const system::SystemSettings>();
    // Only the first of several concurrent first reads installs its record; the others get it.
    if (globalSystemSettings.compare_exchange_strong(current, empty)) return empty;
    return current;
}

}  // namespace qrv::domain::contextdomain
