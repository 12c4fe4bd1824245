// The current system settings of the process, which every page shows: one shared record that
// is replaced whole and never changed once current, so that a reader always holds a complete
// record, old or new.
#pragma once

#include <cstdint>
#include <memory>

#include "domain/system/system.h"

namespace qrv::domain::contextdomain {

// Makes a new empty record the current one.
void InitializeContextDomain();

// Makes the given record the current one. The shared form installs that very record; the caller
// must not change it afterwards.
void SetGlobalSystemSettings(system::SystemSettings settings);
void SetGlobalSystemSettings(std::shared_ptr<const system::SystemSettings> settings);

// The current record, never null. When none is current, an empty record is installed first;
// concurrent first reads install one record between them and all get that one. Keep the
// returned reference for the whole of a page, so that the page sees one record throughout.
std::shared_ptr<const system::SystemSettings> GetGlobalSystemSettings();

// A number that moves on whenever another record becomes current. A reader that took it before
// reading the record may keep that record, and skip reading it again, for as long as the number
// stays the same: the shared record costs every thread a contended look at one reference.
std::uint64_t SystemSettingsGeneration() noexcept;

}  // namespace qrv::domain::contextdomain
