/*
 * Gives store tests a throwaway folder, a ready database and a record of log output.
 * MigratedEngine migrates one template database on its first call and hands each caller a copy of
 * it, so tests share no rows. Failures in the set-up throw, which ends the test that asked.
 */
#include "store/testutil_test.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/log/log.h"
#include "platform/sql/migrate.h"
#include "store/records.h"

namespace qrv::store::testing {

namespace fs = std::filesystem;

TempInstall::TempInstall() {
    std::string pattern = (fs::temp_directory_path() / "qrv-store-XXXXXX").string();
    // mkdtemp replaces the X's in pattern in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(migrations());
    fs::path source = fs::path(QRV_SOURCE_DIR) / "resources" / "migrations" / "sqlite3";
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.path().extension() == ".sql") fs::copy_file(entry.path(), migrations() / entry.path().filename());
    }
}

TempInstall::~TempInstall() {
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing; the owner's rights are added
    // first, since a folder without write permission cannot be emptied.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

namespace {

// Migrating costs many synced commits; the tests that need a migrated database but do not test
// the start copy one that was migrated once.
struct Template {
    // Declared before the engine, so the engine is destroyed first and the folder is removed after
    // it.
    TempInstall folder;
    platform::sql::Engine engine;
    Template() {
        auto e = platform::sql::Engine::Open((folder.root() / "template.db").string());
        if (!e) throw std::runtime_error(e.error().Text());
        auto m = platform::sql::Migrate(*e, fs::path(QRV_SOURCE_DIR) / "resources" / "migrations" / "sqlite3");
        if (m.failure) throw std::runtime_error(m.failure->Text());
        auto t = e->Run([](platform::sql::Session& s) { return CreateOrExtendRecordTables(s); });
        if (!t) throw std::runtime_error(t.error().Text());
        engine = *e;
    }
};

}  // namespace

platform::sql::Engine MigratedEngine(const fs::path& folder) {
    static Template migrated;
    fs::path file = folder / "test.db";
    // VACUUM INTO writes a whole consistent copy and refuses a non-empty target, so a folder
    // serves one call.
    auto copied =
        migrated.engine.Run([&](platform::sql::Session& s) { return s.Exec("VACUUM INTO ?", file.string()); });
    if (!copied) throw std::runtime_error(copied.error().Text());
    auto e = platform::sql::Engine::Open(file.string());
    if (!e) throw std::runtime_error(e.error().Text());
    return *e;
}

LogCapture::LogCapture() { platform::log::SetSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { platform::log::SetSink(nullptr, nullptr); }

void LogCapture::sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string LogCapture::Joined() const {
    std::string out;
    // Lines takes the lock and returns a copy; locking mu_ here as well would lock it twice.
    for (const auto& l : Lines()) out += l;
    return out;
}

}  // namespace qrv::store::testing
