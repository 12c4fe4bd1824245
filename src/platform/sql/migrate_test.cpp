/*
 * Runs the migration runner against a real database file in a temporary folder. The fixture gives
 * each of its tests an empty migrations folder and a new engine; a test writes SQL files, calls
 * Migrate, and then looks at the result, the tables and the booked names. Several tests call
 * Migrate more than once, since what the runner skips, or picks up again after a failure, shows
 * only on a later run. The tests of the text functions need no database and do without the
 * fixture.
 */
#include "platform/sql/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qrv::platform::sql {
namespace {

namespace fs = std::filesystem;

// The database lies beside the migrations folder under one root, so removing the root clears up
// both.
class MigrateTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(testing::TempDir()) / "migrate-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own buffer, and root_ may be set only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        folder_ = root_ / "migrations" / "sqlite3";
        fs::create_directories(folder_);
        auto e = Engine::Open((root_ / "qrv.db").string());
        ASSERT_TRUE(e) << e.error().Text();
        engine_ = *e;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal there instead of throwing, so
        // clean-up does not fail a test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Replaces a file of the same name, which the tests use to mend a failed migration. The stream
    // is a temporary, so the text is written and closed when the statement ends.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }

    bool HasTable(const std::string& name) {
        auto s = engine_.Connect();
        auto h = s->HasTable(name);
        return h && *h;
    }

    // The names come in text order, which is not the order in which the files were applied.
    std::vector<std::string> Booked() {
        auto s = engine_.Connect();
        auto ids = s->Table(kMigrationTable).OrderBy("id").Pluck<std::string>("id");
        return ids ? *ids : std::vector<std::string>{};
    }

    fs::path root_, folder_;
    Engine engine_;
};

TEST_F(MigrateTest, FreshThenSecondRun) {
    // The downward part drops the table again, so the check for "owners" further down also shows
    // that this part was not run.
    Write("1_owners.sql",
          "-- +up\n"
          "-- Owners of projects.\n"
          "CREATE TABLE owners (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);\n"
          "CREATE INDEX idx_owners_name ON owners (name);\n"
          "-- +down\n"
          "DROP TABLE owners;\n");
    // The semicolons in the trigger body do not end the statement, so a script merely split at
    // each semicolon would fail here.
    Write("2_users.sql",
          "-- +up\n"
          "CREATE TABLE users (id INTEGER PRIMARY KEY REFERENCES owners (id) ON DELETE CASCADE, name TEXT);\n"
          "CREATE TRIGGER users_ai AFTER INSERT ON users BEGIN SELECT 1; SELECT 2; END;\n"
          "-- +down\n"
          "DROP TABLE users;\n");
    // The markers are written with capitals to show that case does not matter. As text, this name
    // would sort before the other two.
    Write("10_groups.sql",
          "-- +Up\nCREATE TABLE groups (id INTEGER PRIMARY KEY, name TEXT);\n-- +Down\nDROP TABLE groups;\n");
    Write("README.txt", "not a migration");

    auto files = MigrationFiles(folder_);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<std::string>{"1_owners.sql", "2_users.sql", "10_groups.sql"}));

    auto r = Migrate(engine_, folder_);
    ASSERT_FALSE(r.failure) << r.failure->Text();
    EXPECT_EQ(r.applied, 3);
    EXPECT_TRUE(HasTable("owners"));
    EXPECT_TRUE(HasTable("users"));
    EXPECT_TRUE(HasTable("groups"));
    // By text "10_groups.sql" comes first, because "0" sorts before "_".
    EXPECT_EQ(Booked(), (std::vector<std::string>{"10_groups.sql", "1_owners.sql", "2_users.sql"}));
    auto s = engine_.Connect();
    auto at = s->Rows("SELECT applied_at FROM migrations WHERE id = '1_owners.sql'");
    ASSERT_TRUE(at);
    EXPECT_TRUE(ParseTime(*(*at)[0].Get<std::string>(0)));
    // A row to recognise the table by: if the next run built it anew, the count of 1 below would
    // not hold.
    ASSERT_TRUE(s->Exec("INSERT INTO owners (name) VALUES (?)", "kept"));

    auto again = Migrate(engine_, folder_);
    ASSERT_FALSE(again.failure);
    EXPECT_EQ(again.applied, 0);
    EXPECT_EQ(*s->Table("owners").Count(), 1);

    // A file added later is applied alone.
    Write("11_more.sql", "-- +up\nALTER TABLE groups ADD COLUMN description TEXT;\n");
    auto third = Migrate(engine_, folder_);
    ASSERT_FALSE(third.failure);
    // The added file has no downward marker, so its upward part runs to the end of the text.
    EXPECT_EQ(third.applied, 1);
}

TEST_F(MigrateTest, FailingFileStopsAfterTheFilesBeforeIt) {
    Write("001_a.sql", "-- +up\nCREATE TABLE a (id INTEGER PRIMARY KEY);\n");
    // Its first statement works, the second does not: neither may stay.
    Write("002_b.sql", "-- +up\nCREATE TABLE b (id INTEGER PRIMARY KEY);\nCREATE TABLE oops (;\n");
    Write("003_c.sql", "-- +up\nCREATE TABLE c (id INTEGER PRIMARY KEY);\n");
    auto r = Migrate(engine_, folder_);
    ASSERT_TRUE(r.failure);
    // Only 001 counts. 002 is rolled back with its first statement, and 003 is not tried although
    // nothing is wrong with it.
    EXPECT_EQ(r.applied, 1);
    // The message has to name the file as well as the database's own complaint, so that it can be
    // traced from the text alone.
    EXPECT_NE(r.failure->Text().find("002_b.sql"), std::string::npos) << r.failure->Text();
    EXPECT_NE(r.failure->Text().find("syntax error"), std::string::npos) << r.failure->Text();
    EXPECT_TRUE(HasTable("a"));
    EXPECT_FALSE(HasTable("b"));
    EXPECT_FALSE(HasTable("c"));
    EXPECT_EQ(Booked(), std::vector<std::string>{"001_a.sql"});

    // Mended, the run goes on from the failed file.
    Write("002_b.sql", "-- +up\nCREATE TABLE b (id INTEGER PRIMARY KEY);\n");
    auto r2 = Migrate(engine_, folder_);
    ASSERT_FALSE(r2.failure) << r2.failure->Text();
    // 002 and 003; 001 is booked and left out.
    EXPECT_EQ(r2.applied, 2);
}

// A parent table rebuilt as the database engine's documentation lays out: new table, copy, drop,
// rename. With foreign keys on, the drop would delete the rows that refer to the parent.
TEST_F(MigrateTest, RebuildWithForeignKeysOffKeepsTheRowsThatReferToIt) {
    // One child refers to parent 1 and two refer to parent 2. The counts 2, 3 and 1 below come
    // from these rows.
    Write(
        "001_parent.sql",
        "-- +up\nCREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL, UNIQUE (name));\n"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL REFERENCES parent (id) ON DELETE CASCADE);\n"
        "INSERT INTO parent (id, name) VALUES (1, 'a'), (2, 'b');\nINSERT INTO child (parent) VALUES (1), (2), (2);\n");
    // Shared by both attempts: the first adds a statement that loses a parent, the second runs it
    // as it is.
    const std::string rebuild =
        "-- +up\n-- +foreign-keys off\n"
        "CREATE TABLE parent_rebuilt (id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n"
        "INSERT INTO parent_rebuilt (id, name) SELECT id, name FROM parent;\n"
        "DROP TABLE parent;\nALTER TABLE parent_rebuilt RENAME TO parent;\n";
    // A rebuild that loses a row others refer to fails whole.
    Write("002_rebuild.sql", rebuild + "DELETE FROM parent WHERE id = 2;\n");
    auto broken = Migrate(engine_, folder_);
    ASSERT_TRUE(broken.failure);
    // With foreign keys off, deleting parent 2 does not cascade. Its two children stay without a
    // parent, and the check before the commit counts them.
    EXPECT_NE(broken.failure->Text().find("2 rows break their foreign keys"), std::string::npos)
        << broken.failure->Text();
    EXPECT_EQ(Booked(), std::vector<std::string>{"001_parent.sql"});

    // Using the same name works because the failed attempt was rolled back and not booked.
    Write("002_rebuild.sql", rebuild);
    auto r = Migrate(engine_, folder_);
    ASSERT_FALSE(r.failure) << r.failure->Text();
    EXPECT_EQ(r.applied, 1);
    auto s = engine_.Connect();
    ASSERT_TRUE(s);
    auto children = s->Rows("SELECT COUNT(*) FROM child");
    ASSERT_TRUE(children);
    // All three children outlived the drop of the table they refer to.
    EXPECT_EQ(children->front().Get<std::int64_t>(0).value_or(-1), 3);
    // Foreign keys are on again on every connection, and refer to the rebuilt table.
    for (int i = 0; i < 3; ++i) {
        // The setting belongs to a connection, not to the database file, so it is read again after
        // each new Connect.
        auto fk = s->Rows("PRAGMA foreign_keys");
        ASSERT_TRUE(fk);
        EXPECT_EQ(fk->front().Get<std::int64_t>(0).value_or(-1), 1);
        s = engine_.Connect();
        ASSERT_TRUE(s);
    }
    ASSERT_TRUE(s->Exec("DELETE FROM parent WHERE id = 2"));
    children = s->Rows("SELECT COUNT(*) FROM child");
    ASSERT_TRUE(children);
    // Deleting parent 2 takes its two children along, 3 - 2 = 1, so the reference leads to the
    // renamed table and cascading works again.
    EXPECT_EQ(children->front().Get<std::int64_t>(0).value_or(-1), 1);
}

TEST(MigrateSections, ForeignKeysOffLine) {
    // Indentation, capitals and a trailing blank with carriage return are all ignored.
    EXPECT_TRUE(TurnsForeignKeysOff("-- +up\n  -- +Foreign-Keys Off \r\nDROP TABLE x;\n"));
    // Behind a statement the same words are an ordinary comment and switch nothing.
    EXPECT_FALSE(TurnsForeignKeysOff("-- +up\nDROP TABLE x; -- +foreign-keys off\n"));
}

TEST_F(MigrateTest, BadFolderAndFiles) {
    auto missing = Migrate(engine_, root_ / "nowhere");
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.applied, 0);

    Write("x_nonumber.sql", "-- +up\nSELECT 1;\n");
    EXPECT_FALSE(MigrationFiles(folder_));
    // Removed so that the next check can fail only for its own reason.
    fs::remove(folder_ / "x_nonumber.sql");

    Write("1_a.sql", "-- +up\nSELECT 1;\n");
    // Both names give the number 1, since leading zeros do not count.
    Write("01_b.sql", "-- +up\nSELECT 1;\n");
    EXPECT_FALSE(MigrationFiles(folder_));  // two files with one number
    fs::remove(folder_ / "01_b.sql");

    Write("2_noup.sql", "CREATE TABLE z (id INTEGER);\n");
    auto r = Migrate(engine_, folder_);
    ASSERT_TRUE(r.failure);
    // 1_a.sql is applied before 2_noup.sql fails for want of its marker; the missing marker is
    // found only when the file's turn comes.
    EXPECT_EQ(r.applied, 1);
    EXPECT_FALSE(HasTable("z"));
}

TEST(MigrateSections, UpPartOnly) {
    // The text before the marker and the downward part are both left out, and so are the marker
    // lines themselves.
    auto up = UpSection("-- header\n-- +up\nA;\nB;\n-- +down\nC;\n");
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, "A;\nB;\n");
    // The order of the two parts is free: a downward part that comes first is skipped.
    auto downFirst = UpSection("-- +down\nC;\n-- +up\nA;\n");
    ASSERT_TRUE(downFirst);
    EXPECT_EQ(*downFirst, "A;\n");
    EXPECT_FALSE(UpSection("A;\n"));
    // A second marker is an error, not a continuation, so B is not added to A.
    EXPECT_FALSE(UpSection("-- +up\nA;\n-- +up\nB;\n"));
}

}  // namespace
}  // namespace qrv::platform::sql
