#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/log/log.h"
#include "platform/sql/migrate.h"
#include "store/engine.h"
#include "store/firstadmin.h"
#include "store/projects_sql.h"
#include "store/records.h"
#include "store/settings_sql.h"
#include "store/store.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace fs = std::filesystem;
namespace log = qrv::platform::log;

sql::Engine engine;

namespace {

// "mkdir <path>: no such file or directory", in the lower case of the other error texts.
std::string SystemError(std::string_view what, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return fmt::format("{} {}: {}", what, path, reason);
}

// Makes the folder and its missing parents with mode 0700; existing folders keep their mode.
std::expected<void, std::string> makeDataDir(const fs::path& dir) {
    if (dir.empty()) return std::unexpected(std::string("mkdir : no such file or directory"));
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("mkdir {}: not a directory", p.string()));
            break;
        }
        if (errno != ENOENT) return std::unexpected(SystemError("mkdir", p.string(), errno));
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(SystemError("mkdir", it->string(), errno));
        }
        // The umask may only take rights away; never leave more than 0700.
        ::chmod(it->c_str(), 0700);
    }
    return {};
}

}  // namespace

Status StartDatabase(const DatabaseSetup& setup) {
    const fs::path dataDir(setup.dataDir);

    // initDataDir: the log line comes whether or not the folder could be made.
    auto made = makeDataDir(dataDir);
    log::Printf(std::source_location::current(), "Loading sqlite database from: {}", setup.dataDir);
    if (!made) return std::unexpected(Error(made.error()));

    // initDBEngine: by path, never as a URI, so no character of the folder's name can change
    // which file is opened or how.
    auto opened = sql::Engine::Open((dataDir / "qrv.db").string());
    if (!opened) return std::unexpected(ToError(opened.error()));
    engine = *opened;

    // migrateDB
    const fs::path migrations = fs::path(setup.basePath) / "migrations" / "sqlite3";
    sql::MigrationResult migrated = sql::Migrate(engine, migrations);
    auto tables = engine.Run([](sql::Session& s) { return CreateOrExtendRecordTables(s); });
    if (!tables) return std::unexpected(ToError(tables.error()));
    log::Printf(std::source_location::current(), "Applied {} migrations", migrated.applied);
    if (migrated.failure) return std::unexpected(ToError(*migrated.failure));

    // initContextDomain
    if (auto st = LoadCurrentSettings(engine); !st) return st;

    return EnsureFirstAdministrator(engine, dataDir, setup.adminPassword);
}

void InitializeDatabase() {
    DatabaseSetup setup;
    setup.dataDir = config::GetConfiguration().DataDir;
    setup.basePath = config::GetBasePath();
    if (const char* pw = std::getenv(kAdminPasswordVariable)) setup.adminPassword = pw;
    if (auto st = StartDatabase(setup); !st) throw std::runtime_error(st.error().Text());
}

std::shared_ptr<Users> GetUserStore() { return std::make_shared<usersSQL>(engine); }
std::shared_ptr<Groups> GetGroupStore() { return std::make_shared<groupsSQL>(engine); }
std::shared_ptr<domain::id::ActorExistenceChecker> GetOwnerStore() { return std::make_shared<ownersSQL>(engine); }
std::shared_ptr<SystemSettings> GetSystemSettingsStore() { return std::make_shared<systemSettingsSQL>(engine); }
std::shared_ptr<Projects> GetProjectStore() { return std::make_shared<projectsSQL>(engine); }

}  // namespace qrv::store
