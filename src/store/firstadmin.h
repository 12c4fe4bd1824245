// The first administrator of a fresh installation: accounts are made only by signed-in users,
// so a database without any user would admit nobody.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/engine.h"
#include "store/store.h"

namespace qrv::store {

inline constexpr const char* kAdminName = "admin";
inline constexpr const char* kAdminPasswordFile = "initial-admin-password";
inline constexpr const char* kAdminPasswordVariable = "QRV_ADMIN_PASSWORD";

// On a database without any user, creates the administrator "admin". Its password is the given
// one when that is set and not empty; otherwise a random one, written to "initial-admin-password"
// in the data folder with mode 0600 before the account is made. The log names the file, never
// the password. Does nothing when any user exists.
Status EnsureFirstAdministrator(const sql::Engine& e, const std::filesystem::path& dataDir,
                                const std::optional<std::string>& password);

// A random password of 24 characters (144 bits) from the operating system's random source.
std::expected<std::string, Error> RandomPassword();

}  // namespace qrv::store
