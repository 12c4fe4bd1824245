// Test helpers of the store package: a fresh data folder and base path per test, with the
// repository's migration files, and a capture of the log.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace qrv::store::testing {

// A temporary folder removed at the end; base() holds migrations/sqlite3 with the repository's
// files (copied, so a test may add a failing one), data() is a folder not yet made inside it.
class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path base() const { return root_ / "base"; }
    std::filesystem::path migrations() const { return base() / "migrations" / "sqlite3"; }
    std::filesystem::path data() const { return root_ / "data dir" / "nested"; }

private:
    std::filesystem::path root_;
};

// Opens an engine on a database file in the folder and applies the repository's migrations and
// the record tables; fails the test (throws) on an error.
platform::sql::Engine MigratedEngine(const std::filesystem::path& folder);

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    std::string Joined() const;

private:
    static void sink(std::string_view line, void* self);
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// The aggregated form of a single failure, as the stores answer it.
inline std::string oneError(const std::string& text) { return "1 error occurred:\n\t* " + text + "\n\n"; }

}  // namespace qrv::store::testing
