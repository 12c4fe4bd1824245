// Upgrades of existing database files: each later migration applied to a database that earlier
// ones built and filled, with the stores reading it afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/test/protocol.h"
#include "platform/sql/migrate.h"
#include "store/cases_sql.h"
#include "store/comments_sql.h"
#include "store/protocols_sql.h"
#include "store/records.h"
#include "store/testutil_test.h"

namespace qrv::store {
namespace {

namespace fs = std::filesystem;
namespace test = domain::test;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::TestID;
using domain::id::TestVersionID;

// The names must match the migration files exactly, as SetUp compares them as strings to decide
// which files to hold back.
constexpr const char* kKeepPreconditions = "0007_case_preconditions_outlive_versions.sql";
constexpr const char* kFreeDeletedNames = "0008_deleted_cases_free_their_names.sql";
constexpr const char* kLatestProtocols = "0017_latest_protocols.sql";

// A database built by the migrations before the one named; it and every later one are held
// back until apply(), which applies the named one alone, and later() the rest.
class UpgradeTest : public ::testing::Test {
protected:
    // The test framework creates the fixture without arguments, so the default makes UpgradeTest
    // itself stand for the preconditions migration; the derived fixtures pass another name.
    explicit UpgradeTest(std::string file = kKeepPreconditions) : file_(std::move(file)) {}

    // Moves the held files out of the migrations directory before the first Migrate, so the
    // database is built in the older shape and the tests can fill it with rows of that time.
    void SetUp() override {
        auto files = sql::MigrationFiles(install.migrations());
        ASSERT_TRUE(files) << files.error().Text();
        for (const auto& f : *files) {
            // Plain string order is enough because the numbers have leading zeros: "0010" sorts
            // after "0007", where "10" would sort before "7".
            if (f >= file_) {
                fs::rename(install.migrations() / f, install.root() / f);
                held_.push_back(f);
            }
        }
        // Checked before front() is called, which is undefined on an empty vector.
        ASSERT_FALSE(held_.empty());
        // Catches a file name that does not exist: later files would still be held back, but the
        // first would be another one.
        ASSERT_EQ(held_.front(), file_);
        auto opened = sql::Engine::Open((install.root() / "old.db").string());
        ASSERT_TRUE(opened) << opened.error().Text();
        e = *opened;
        auto m = sql::Migrate(e, install.migrations());
        ASSERT_FALSE(m.failure) << m.failure->Text();
        auto t = e.Run([](sql::Session& s) { return CreateOrExtendRecordTables(s); });
        ASSERT_TRUE(t) << t.error().Text();
    }

    void apply() {
        // Puts the named file back alone, so that its effect is tried before any later migration
        // runs.
        fs::rename(install.root() / file_, install.migrations() / file_);
        auto m = sql::Migrate(e, install.migrations());
        ASSERT_FALSE(m.failure) << m.failure->Text();
        // Exactly one: the earlier migrations are known as applied and not run again, and the
        // named one was found.
        EXPECT_EQ(m.applied, 1);
        later();
    }

    // Starts at 1 because apply() has already moved the first held file.
    void later() {
        for (std::size_t i = 1; i < held_.size(); ++i)
            fs::rename(install.root() / held_[i], install.migrations() / held_[i]);
        auto m = sql::Migrate(e, install.migrations());
        ASSERT_FALSE(m.failure) << m.failure->Text();
        // If the named migration is the last one, nothing is moved and the expected number is 0.
        EXPECT_EQ(m.applied, static_cast<int>(held_.size()) - 1);
        // Leaves just the applied file in the list, so a further call would move nothing.
        held_.resize(1);
    }

    // Runs a script of several statements. A failed ASSERT ends this helper, not the test that
    // called it.
    void exec(const std::string& script) {
        auto st = e.Run([&](sql::Session& s) { return s.ExecScript(script); });
        ASSERT_TRUE(st) << script << ": " << st.error().Text();
    }
    // Gives the first column of the first row, or -1 when the query fails, finds no row or finds
    // NULL. The tests expect no negative value, so -1 cannot pass as a right answer.
    std::int64_t scalar(const std::string& query) {
        auto rows = e.Run([&](sql::Session& s) { return s.Rows(query); });
        EXPECT_TRUE(rows) << query;
        if (!rows || rows->empty()) return -1;
        return rows->front().Get<std::int64_t>(0).value_or(-1);
    }

    // Declared before the engine because members are destroyed in reverse order: the engine goes
    // first, then the directory that holds its database file.
    testing::TempInstall install;
    sql::Engine e;

private:
    // The migration under test, which is also the first one held back.
    std::string file_;
    // The files held back, in the order MigrationFiles gave them.
    std::vector<std::string> held_;
};

class FreeDeletedNamesUpgrade : public UpgradeTest {
protected:
    FreeDeletedNamesUpgrade() : UpgradeTest(kFreeDeletedNames) {}
};

// A database of the time when a deleted case kept its name: "Old" was deleted (its row without
// versions) and holds a protocol, "Login" is a case with a protocol.
TEST_F(FreeDeletedNamesUpgrade, DeletedCasesFreeTheirNamesAndKeepTheirProtocols) {
    // Case 9 is inserted and deleted to push the id counter to 9 while the highest row left is 7.
    // Case 7 has no version, which is how a deleted case looked then, but it has protocols 1 and
    // 2.
    exec(R"(
INSERT INTO owners (id, name) VALUES (1, 'anna');
INSERT INTO users (id, name) VALUES (1, 'anna');
INSERT INTO projects (id, owner_id, name, visibility) VALUES (1, 1, 'Shop', 1);
INSERT INTO test_cases (id, project_id, name) VALUES (3, 1, 'Login'), (7, 1, 'Old'), (9, 1, 'Gone');
DELETE FROM test_cases WHERE id = 9;
INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 3, 1);
INSERT INTO test_case_protocols (protocol_nr, test_case, test_version, project_row_id, result, execution_date)
    VALUES (1, 3, 1, 1, 'Pass', '2024-01-01 10:00:00'), (1, 7, 1, 1, 'Fail', '2024-01-02 10:00:00'),
           (2, 7, 1, 1, 'Pass', '2024-01-03 10:00:00');
INSERT INTO test_case_step_protocols (test_case, case_protocol, result) VALUES (2, 1, 'Fail');
)");
    // From here on the rows written in the old shape are read through the new one.
    apply();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_cases WHERE deleted = 1"), 1);
    // Case 7 is marked because it has no versions; case 3 has one and stays as it is.
    EXPECT_EQ(scalar("SELECT id FROM test_cases WHERE deleted = 1"), 7);
    // The value is 9, not 7: a counter set from the rows that are left would give out ids 8 and 9,
    // though 9 was used before.
    EXPECT_EQ(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'test_cases'"), 9) << "the counter is kept";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_step_protocols"), 1);

    casesSQL cases(e, std::make_shared<commentsSql>(e));
    const ProjectID shop(ActorID("anna"), "Shop");
    const TestID old(shop, "Old", true);
    // The row is still in the table, but a deleted case no longer answers to its name.
    EXPECT_FALSE(cases.Exists(old).value());
    EXPECT_TRUE(cases.Exists(TestID(shop, "Login", true)).value());
    test::Case again;
    again.Name = "Old";
    again.Project = shop;
    test::CaseVersion v;
    v.VersionNr = 1;
    again.TestCaseVersions.push_back(v);
    auto added = cases.Add(again);
    ASSERT_TRUE(added) << added.error().Text();
    // The counter stood at 9, so the new case gets 10 and a row of its own instead of reviving row
    // 7.
    EXPECT_EQ(scalar("SELECT id FROM test_cases WHERE name = 'Old' AND deleted = 0"), 10);

    protocolsSQL protocols(e);
    // The new case must not inherit the protocols of the deleted one with the same name.
    EXPECT_TRUE(protocols.GetCaseExecutionProtocols(old).value().empty());
    auto nr = test::ProtocolNumbering().Next(protocols, TestVersionID(old, 1));
    ASSERT_TRUE(nr) << nr.error().Text();
    // Though the list above is empty, numbering goes on after the deleted case's protocols 1 and
    // 2, so a number is not used twice under one name.
    EXPECT_EQ(*nr, 3);
    auto listed = protocols.ListProjectCaseProtocols(shop);
    ASSERT_TRUE(listed) << listed.error().Text();
    // The project's list does include the protocols of the deleted case: Login's one, then the two
    // of case 7, marked as such.
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_FALSE((*listed)[0].CaseDeleted);
    EXPECT_TRUE((*listed)[1].CaseDeleted);
    EXPECT_TRUE((*listed)[2].CaseDeleted);

    // The keys still hold: the rows go with their project.
    auto check = e.Run([](sql::Session& s) { return s.Rows("PRAGMA foreign_key_check"); });
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->empty());
    // One delete at the top has to reach cases, protocols and step protocols, the deleted case's
    // among them.
    exec("DELETE FROM projects WHERE id = 1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_cases"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_step_protocols"), 0);
}

TEST_F(UpgradeTest, ProtocolsOfADeletedCaseKeepTheirPreconditionTexts) {
    // The case "Login" with two preconditions on its version; a third precondition, of a case
    // version removed before the upgrade, held the highest id.
    exec(R"(
INSERT INTO owners (id, name) VALUES (1, 'anna');
INSERT INTO users (id, name) VALUES (1, 'anna');
INSERT INTO projects (id, owner_id, name, visibility) VALUES (1, 1, 'Shop', 1);
INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'Login'), (2, 1, 'Old');
INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 1, 1), (2, 2, 1);
INSERT INTO test_case_preconditions (id, test_version, content)
    VALUES (4, 1, 'a user exists'), (5, 1, 'the shop is open'), (9, 2, 'gone');
DELETE FROM test_case_versions WHERE id = 2;
INSERT INTO test_case_protocols (id, protocol_nr, test_case, test_version, project_row_id, tester, result, execution_date)
    VALUES (1, 1, 1, 1, 1, 'anna', 'Pass', '2023-11-14 22:13:20');
INSERT INTO test_case_protocols_precondition_results (protocol_id, precondition_id, precondition_result)
    VALUES (1, 4, 'yes'), (1, 5, 'no');
)");
    apply();
    // The upgrade has to fill test_case by way of the version: preconditions 4 and 5 belong to
    // version 1, which is of case 1.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions WHERE id IN (4, 5) AND test_case = 1"), 2);
    // Precondition 9 went with version 2 and the highest one left is 5, yet the counter must stay
    // at 9.
    EXPECT_EQ(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'test_case_preconditions'"), 9);

    protocolsSQL protocols(e);
    const ProjectID shop(ActorID("anna"), "Shop");
    // Read before the case is deleted, to be compared with the same read afterwards.
    auto before = protocols.GetCaseExecutionProtocolsForProject(shop);
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->size(), 1u);
    ASSERT_EQ(before->front().PreconditionResults.size(), 2u);
    EXPECT_EQ(before->front().PreconditionResults[0].Result, "yes");
    EXPECT_EQ(before->front().PreconditionResults[1].Precondition.Content, "the shop is open");

    casesSQL cases(e, std::make_shared<commentsSql>(e));
    test::Case login;
    login.Name = "Login";
    login.Project = shop;
    // The name and the project are enough to find the case; its versions need not be given.
    auto deleted = cases.Delete(login);
    ASSERT_TRUE(deleted) << deleted.error().Text();
    // Makes sure that the versions are really gone, so that the comparison below tests what it is
    // meant to.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_versions"), 0);

    auto after = protocols.GetCaseExecutionProtocolsForProject(shop);
    ASSERT_TRUE(after) << after.error().Text();
    // Compares the full records, so the precondition texts must still be found without the version
    // they came from.
    EXPECT_EQ(*after, *before);

    // New preconditions never take the id of one removed before the upgrade.
    test::Case next;
    next.Name = "Next";
    next.Project = shop;
    test::CaseVersion v;
    v.VersionNr = 1;
    v.Preconditions = {{.Id = 0, .TestVersion = 0, .Content = "fresh"}};
    next.TestCaseVersions.push_back(v);
    auto added = cases.Add(next);
    ASSERT_TRUE(added) << added.error().Text();
    // 9 + 1 = 10. With a counter taken from the remaining rows the id would have been 6.
    EXPECT_EQ(scalar("SELECT id FROM test_case_preconditions WHERE content = 'fresh'"), 10);

    // The preconditions still go with their project.
    exec("DELETE FROM projects WHERE id = 1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions"), 0);
    auto check = e.Run([](sql::Session& s) { return s.Rows("PRAGMA foreign_key_check"); });
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->empty());
}

// With no row left to copy, the counter cannot be carried over by way of the rows, so this case
// needs a test of its own.
TEST_F(UpgradeTest, AnEmptyTableKeepsItsCounter) {
    exec(R"(
INSERT INTO owners (id, name) VALUES (1, 'anna');
INSERT INTO projects (id, owner_id, name) VALUES (1, 1, 'Shop');
INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'Login');
INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 1, 1);
INSERT INTO test_case_preconditions (id, test_version, content) VALUES (3, 1, 'x');
DELETE FROM test_case_versions;
)");
    // Deleting the version took its precondition along, as it did before the upgrade.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions"), 0);
    apply();
    // There is no version 7; the row is tied to its case through test_case.
    exec("INSERT INTO test_case_preconditions (test_case, test_version, content) VALUES (1, 7, 'y')");
    // The counter stood at 3, so the next id is 4; a lost counter would start again at 1.
    EXPECT_EQ(scalar("SELECT id FROM test_case_preconditions"), 4);
}

class LatestUpgradeTest : public UpgradeTest {
protected:
    LatestUpgradeTest() : UpgradeTest(kLatestProtocols) {}
};

// The protocols stored before the upgrade fill the latest-protocol tables as the dashboard read
// them: the latest date per cell, the first saved among equal ones, undated ones never, a
// missing SUT version or variant a cell of its own; later saves keep them.
TEST_F(LatestUpgradeTest, StoredProtocolsFillTheLatestCells) {
    exec(R"(
INSERT INTO owners (id, name) VALUES (1, 'anna');
INSERT INTO projects (id, owner_id, name, visibility) VALUES (1, 1, 'Shop', 1);
INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'Login'), (2, 1, 'Logout');
INSERT INTO test_sequences (id, project_id, name) VALUES (1, 1, 'Visit');
INSERT INTO test_case_protocols (id, protocol_nr, test_case, test_version, project_row_id, sut_version, sut_variant,
                                 execution_date, result) VALUES
    (1, 1, 1, 1, 1, '1.0', 'linux', '2024-01-01 10:00:00', 'Pass'),
    (2, 2, 1, 1, 1, '1.0', 'linux', '2024-01-02 10:00:00', 'Fail'),
    (3, 3, 1, 1, 1, '1.0', 'linux', '2024-01-02 10:00:00', 'Pass'),
    (4, 4, 1, 1, 1, '1.0', 'mac', NULL, 'Pass'),
    (5, 5, 1, 1, 1, '1.0', NULL, '2024-01-01 10:00:00', 'Pass'),
    (6, 1, 2, 1, 1, '1.0', 'linux', '0001-01-01 00:00:00', 'Pass'),
    (7, 2, 2, 1, 1, '1.0', 'linux', '2023-05-01 10:00:00', 'PartiallySuccessful');
INSERT INTO test_sequence_protocols (id, protocol_nr, test_sequence, test_version, project_row_id, sut_version,
                                     sut_variant, execution_date, result) VALUES
    (1, 1, 1, 1, 1, '1.0', 'linux', '2024-01-03 10:00:00', 'Fail'),
    (2, 2, 1, 1, 1, '1.0', 'linux', '2024-01-01 10:00:00', 'Pass');
)");
    apply();
    // Gives the protocol ids a table of latest protocols refers to, in ascending order. After a
    // failed query the list is empty and the comparison fails.
    auto ids = [&](const std::string& table) {
        auto rows =
            e.Run([&](sql::Session& s) { return s.Rows("SELECT protocol FROM " + table + " ORDER BY protocol"); });
        std::vector<std::int64_t> out;
        if (!rows) return out;
        for (const auto& r : *rows) out.push_back(r.Get<std::int64_t>(0).value_or(-1));
        return out;
    };
    // For Login on linux, 2 and 3 share the latest date and 2 was saved first. Protocol 4 has no
    // date; 5 has no variant and so a cell of its own. For Logout the year-1 date of 6 counts as
    // undated, which leaves 7.
    EXPECT_EQ(ids("test_case_latest_protocols"), (std::vector<std::int64_t>{2, 5, 7}));
    // Protocol 1 has the later date although 2 was saved after it: the date decides, not the order
    // of saving.
    EXPECT_EQ(ids("test_sequence_latest_protocols"), (std::vector<std::int64_t>{1}));

    protocolsSQL protocols(e);
    const ProjectID shop(ActorID("anna"), "Shop");
    auto latest = protocols.LatestCaseProtocols(shop);
    ASSERT_TRUE(latest) << latest.error().Text();
    ASSERT_EQ(latest->size(), 3u);
    EXPECT_EQ((*latest)[0].ProtocolNr, 2);
    // Protocol 7 also has the number 2, within Logout; the result Fail shows that this is Login's.
    EXPECT_EQ((*latest)[0].Result, test::Fail);

    // A later save takes its cell; an earlier one leaves it alone.
    for (std::int64_t when : {1704200000, 1600000000}) {
        // The first moment is in January 2024, after the stored protocol of May 2023; the second
        // is in 2020, before both.
        test::CaseExecutionProtocol p;
        p.TestVersion = TestVersionID(TestID(shop, "Logout", true), 1);
        // Logout already has protocols 1 and 2, so the new ones take 3 and 4.
        p.ProtocolNr = when > 1700000000 ? 3 : 4;
        p.Result = test::Pass;
        p.SUTVersion = "1.0";
        p.SUTVariant = "linux";
        p.ExecutionDate = platform::timeutil::Time::FromUnix(when);
        ASSERT_TRUE(protocols.AddCaseProtocol(p, test::CaseVersion{}));
    }
    // The first save became row 8 and took the cell from 7; the second, with its older date, did
    // not take it from 8.
    EXPECT_EQ(ids("test_case_latest_protocols"), (std::vector<std::int64_t>{2, 5, 8}));
}

}  // namespace
}  // namespace qrv::store
