// The migration runner: applies the numbered SQL files of a folder that the database has not
// seen yet, each in its own transaction, and books each applied file.
//
// File form: a name that begins with a number (the order; "0001_owners.sql"), ending in ".sql";
// its upward part follows a comment line "-- +up", its downward part a line "-- +down". Only the
// upward part is run, inside the runner's transaction, so a file holds no BEGIN or COMMIT. The
// bookkeeping table "migrations" holds one row per applied file: its name (the key) and the
// time it was applied.
//
// A file that rebuilds a table other tables refer to holds the line "-- +foreign-keys off": it
// runs with foreign keys off (a dropped table would otherwise take the rows that refer to it
// along), and before its commit every foreign key is checked; more rows that break one than
// before the file fail it, and it is rolled back. Foreign keys are on again afterwards, whatever happened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace qrv::platform::sql {

inline constexpr const char* kMigrationTable = "migrations";

struct MigrationResult {
    int applied = 0;               // files applied by this run, before any failure
    std::optional<Error> failure;  // the first failure; later files were not tried
};

// Applies, in order of their numbers, every file of folder not yet booked.
MigrationResult Migrate(const Engine& engine, const std::filesystem::path& folder);

// The file names of the folder in the order they apply (for tests and tools).
std::expected<std::vector<std::string>, Error> MigrationFiles(const std::filesystem::path& folder);

// The upward part of a migration file's text; an error when it has no "-- +up" line.
std::expected<std::string, Error> UpSection(const std::string& fileText);

// Whether the file's text holds the line "-- +foreign-keys off".
bool TurnsForeignKeysOff(const std::string& fileText);

}  // namespace qrv::platform::sql
