/*
 * Runs StartDatabase on temporary installations and checks what it leaves behind: folder modes,
 * log lines, tables, the current settings and the first administrator. A start that gets as far as
 * opening the file replaces the store's global engine, which the small query helpers and the store
 * getters then use, so each test looks at the database of its latest start and has to start before
 * it queries. Some tests start twice on the same folder to show that existing data and accounts
 * are kept.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "domain/contextdomain/contextdomain.h"
#include "store/firstadmin.h"
#include "store/store.h"
#include "store/testutil_test.h"
#include "store/users_sql.h"

namespace qrv::store {
namespace {

namespace fs = std::filesystem;
using domain::id::ActorID;

// Gives the permission bits with setuid, setgid and sticky but without the file type. A path that
// cannot be read fails the test and yields 0, since st starts zeroed.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves out SQLite's own tables, such as sqlite_sequence, which appears as soon as a table uses
// AUTOINCREMENT.
std::set<std::string> tablesOf(const sql::Engine& e) {
    auto rows = e.Run([](sql::Session& s) {
        return s.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    });
    EXPECT_TRUE(rows.has_value());
    std::set<std::string> names;
    if (rows) {
        for (const auto& r : *rows) names.insert(r.Get<std::string>(0).value());
    }
    return names;
}

// Reads the first column of the first row as a number. A failed query, an empty result and a value
// that cannot be read as a number all give -1, which none of the counts and flags expected here
// equals.
std::int64_t scalar(const sql::Engine& e, const std::string& query) {
    auto rows = e.Run([&](sql::Session& s) { return s.Rows(query); });
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
    return rows && !rows->empty() ? rows->front().Get<std::int64_t>(0).value_or(-1) : -1;
}

class DatabaseStartTest : public ::testing::Test {
protected:
    testing::TempInstall install;

    // Builds the start's input without touching the disk. The default password keeps the start
    // from writing a password file; an empty optional asks for a random one instead.
    DatabaseSetup setup(std::optional<std::string> password = "the admin password") {
        DatabaseSetup s;
        s.dataDir = install.data().string();
        s.basePath = install.base().string();
        s.adminPassword = std::move(password);
        return s;
    }
};

TEST_F(DatabaseStartTest, FreshStartMakesTheFolderAppliesEveryFileAndCreatesTheRecordTables) {
    testing::LogCapture log;
    auto st = StartDatabase(setup());
    ASSERT_TRUE(st.has_value()) << st.error().Text();

    EXPECT_EQ(modeOf(install.data()), 0700u);
    EXPECT_EQ(modeOf(install.data().parent_path()), 0700u) << "missing parents are made 0700 too";
    EXPECT_TRUE(fs::exists(install.data() / "qrv.db"));

    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Loading sqlite database from: " + install.data().string()), std::string::npos) << lines[0];
    // The number is taken from the folder, so a new migration needs no change here; the comparison
    // adds 1 for a .sql file and 0 for anything else.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(install.migrations())) files += entry.path().extension() == ".sql";
    EXPECT_NE(lines[1].find("Applied " + std::to_string(files) + " migrations\n"), std::string::npos) << lines[1];

    auto tables = tablesOf(engine);
    for (const char* t : {"owners",
                          "users",
                          "groups",
                          "projects",
                          "project_versions",
                          "project_variants",
                          "project_labels",
                          "project_roles",
                          "project_membership_user",
                          "test_cases",
                          "test_case_labels",
                          "test_case_versions",
                          "test_steps",
                          "test_case_preconditions",
                          "test_case_version_project_variants",
                          "test_case_version_testers",
                          "test_sequences",
                          "test_sequence_labels",
                          "test_sequence_versions",
                          "test_sequence_preconditions",
                          "test_sequence_version_test_cases",
                          "test_sequence_version_testers",
                          "test_case_protocols",
                          "test_case_step_protocols",
                          "test_case_protocols_precondition_results",
                          "test_sequence_protocols",
                          "test_sequence_protocols_precondition_results",
                          "todo_lists",
                          "todo_items",
                          "system_settings",
                          "comment"}) {
        EXPECT_TRUE(tables.count(t)) << t;
    }
    // SQLite keeps this setting per connection and off by default, so 1 shows that the engine
    // switches it on.
    EXPECT_EQ(scalar(engine, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*domain::contextdomain::GetGlobalSystemSettings(), domain::system::SystemSettings{});
}

TEST_F(DatabaseStartTest, SecondStartAppliesNothingAndExtendsWithoutEmptying) {
    ASSERT_TRUE(StartDatabase(setup()).has_value());
    // An older server's tables: fewer columns, rows that must survive.
    auto st = engine.Run([](sql::Session& s) {
        // Dropping an AUTOINCREMENT table also clears its counter, so the settings row inserted
        // here gets id 1, which the check of the current settings below relies on.
        return s.ExecScript(
            "DROP TABLE system_settings; DROP TABLE comment;"
            "CREATE TABLE system_settings (id integer PRIMARY KEY AUTOINCREMENT, global_message text);"
            "INSERT INTO system_settings (global_message) VALUES ('kept message');"
            "CREATE TABLE comment (id integer PRIMARY KEY AUTOINCREMENT, text text);"
            "INSERT INTO comment (text) VALUES ('kept comment');");
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();

    testing::LogCapture log;
    ASSERT_TRUE(StartDatabase(setup()).has_value());
    EXPECT_NE(log.Joined().find("Applied 0 migrations\n"), std::string::npos) << log.Joined();
    EXPECT_EQ(log.Joined().find("administrator"), std::string::npos) << "a user exists: no new administrator";

    EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM system_settings"), 1);
    EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM comment WHERE text = 'kept comment'"), 1);
    EXPECT_EQ(scalar(engine,
                     "SELECT COUNT(*) FROM pragma_table_info('comment') WHERE name IN "
                     "('created_at','updated_at','deleted_at','test_id','author_id','test_version_nr',"
                     "'is_case','is_edit')"),
              8);
    EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM pragma_table_info('system_settings')"), 11);
    EXPECT_EQ(scalar(engine, "SELECT is_edit FROM comment"), 0) << "the added column takes its default";
    // The stored settings are current.
    auto current = domain::contextdomain::GetGlobalSystemSettings();
    EXPECT_EQ(current->Id, 1);
    EXPECT_EQ(current->GlobalMessage, "kept message");
    EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(DatabaseStartTest, AFailingMigrationStopsAfterTheFilesBeforeIt) {
    // The test counts on 9000 coming after the regular files and before 9001: the run has to apply
    // the regular ones, stop at the broken one and leave the last alone.
    std::ofstream(install.migrations() / "9000_broken.sql") << "-- +up\nCREATE TABLE nonsense (;\n-- +down\n";
    std::ofstream(install.migrations() / "9001_after.sql")
        << "-- +up\nCREATE TABLE after_broken (id integer);\n-- +down\n";
    testing::LogCapture log;
    auto st = StartDatabase(setup());
    ASSERT_FALSE(st.has_value());
    std::size_t good = 0;
    for (const auto& entry : fs::directory_iterator(install.migrations())) good += entry.path().extension() == ".sql";
    // The loop also counted the two files written above: with 12 regular files, good goes from 14
    // back to 12.
    good -= 2;
    EXPECT_NE(log.Joined().find("Applied " + std::to_string(good) + " migrations\n"), std::string::npos)
        << log.Joined();
    auto tables = tablesOf(engine);
    EXPECT_TRUE(tables.count("todo_items"));
    // StartDatabase sets engine before it migrates and makes the record tables before it returns
    // the migration's failure, so they are there even though the start failed.
    EXPECT_TRUE(tables.count("system_settings")) << "the record tables are made all the same";
    EXPECT_TRUE(tables.count("comment"));
    EXPECT_FALSE(tables.count("after_broken"));
}

TEST_F(DatabaseStartTest, ADataFolderThatCannotBeMadeIsLoggedThenFails) {
    // A plain file where a parent folder belongs makes stat fail with ENOTDIR, which is not the
    // ENOENT that lets makeDataDir go on to a parent. The system's text "Not a directory" comes
    // back with a small first letter, as the check below expects.
    std::ofstream(install.root() / "plain-file") << "x";
    auto s = setup();
    s.dataDir = (install.root() / "plain-file" / "data").string();
    testing::LogCapture log;
    auto st = StartDatabase(s);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(log.Joined().find("Loading sqlite database from: " + s.dataDir), std::string::npos);
    EXPECT_NE(st.error().Text().find("not a directory"), std::string::npos) << st.error().Text();
}

TEST_F(DatabaseStartTest, TheDatabaseIsOpenedByPathWhateverTheFolderIsCalled) {
    auto s = setup();
    // Read as a URI, the ? would start the query, the # a fragment, and %41 would stand for A, so
    // a different file would be opened; mode=ro is spelled like SQLite's URI option for read-only
    // access. Read as a path, all of them are just characters of folder names.
    s.dataDir = (install.root() / "odd?name#with%41" / "mode=ro&x").string();
    ASSERT_TRUE(StartDatabase(s).has_value());
    EXPECT_TRUE(fs::exists(fs::path(s.dataDir) / "qrv.db"));
    EXPECT_EQ(scalar(engine, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM users"), 1) << "the database is writable";
}

TEST_F(DatabaseStartTest, FirstAdministratorFromTheVariable) {
    testing::LogCapture log;
    ASSERT_TRUE(StartDatabase(setup("correct horse battery staple")).has_value());
    EXPECT_FALSE(fs::exists(install.data() / kAdminPasswordFile));
    auto users = GetUserStore();
    auto admin = users->Validate("admin", "correct horse battery staple");
    ASSERT_TRUE(admin.has_value() && admin->has_value());
    EXPECT_TRUE((*admin)->IsAdmin);
    EXPECT_EQ(log.Joined().find("correct horse"), std::string::npos) << "the password is never logged";
    EXPECT_NE(log.Joined().find("QRV_ADMIN_PASSWORD"), std::string::npos);
}

TEST_F(DatabaseStartTest, FirstAdministratorWithARandomPasswordInAFile) {
    // A missing and an empty password must act alike. Each round uses its own installation, as a
    // user left from the first would keep the second from making an administrator.
    for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        testing::TempInstall fresh;
        DatabaseSetup s;
        s.dataDir = fresh.data().string();
        s.basePath = fresh.base().string();
        s.adminPassword = unset;
        testing::LogCapture log;
        ASSERT_TRUE(StartDatabase(s).has_value());

        fs::path file = fresh.data() / kAdminPasswordFile;
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(modeOf(file), 0600u);
        std::string text = readFile(file);
        // 24 characters and a line end; with the 64 characters allowed below that is room for 24 ×
        // 6 = 144 bits.
        ASSERT_EQ(text.size(), 25u) << text;
        EXPECT_EQ(text.back(), '\n');
        std::string password = text.substr(0, 24);
        EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);

        auto admin = GetUserStore()->Validate("admin", password);
        ASSERT_TRUE(admin.has_value() && admin->has_value());
        EXPECT_TRUE((*admin)->IsAdmin);
        EXPECT_NE(log.Joined().find(file.string()), std::string::npos) << "the log names the file";
        EXPECT_EQ(log.Joined().find(password), std::string::npos) << "but never the password";

        // A later start leaves the account and writes no new file.
        fs::remove(file);
        // With the file gone, a new one could only come from this start; the users table is not
        // empty, so none may be written.
        ASSERT_TRUE(StartDatabase(s).has_value());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(scalar(engine, "SELECT COUNT(*) FROM users"), 1);
    }
    EXPECT_NE(RandomPassword().value(), RandomPassword().value());
}

TEST_F(DatabaseStartTest, GettersWorkOnTheOneEngine) {
    ASSERT_TRUE(StartDatabase(setup()).has_value());
    auto g = domain::group::Group{};
    g.Name = "team";
    ASSERT_TRUE(GetGroupStore()->Add(g).has_value());
    EXPECT_EQ(GetOwnerStore()->Exists(ActorID("team")), true);
    EXPECT_EQ(GetOwnerStore()->Exists(ActorID("admin")), true);
    auto settings = GetSystemSettingsStore()->GetSystemSettings();
    ASSERT_TRUE(settings.has_value());
    // No settings row has been stored yet, so the read gives default settings with Id 0 rather
    // than an error.
    EXPECT_EQ(settings->Id, 0);
}

}  // namespace
}  // namespace qrv::store
