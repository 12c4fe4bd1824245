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

constexpr const char* kKeepPreconditions = "0007_case_preconditions_outlive_versions.sql";
constexpr const char* kLatestProtocols = "0017_latest_protocols.sql";

// A database built by the other migrations, the one named held back until apply().
class UpgradeTest : public ::testing::Test {
protected:
    explicit UpgradeTest(const char* heldBack = kKeepPreconditions) : heldBack_(heldBack) {}

    void SetUp() override {
        fs::rename(install.migrations() / heldBack_, install.root() / heldBack_);
        auto opened = sql::Engine::Open((install.root() / "old.db").string());
        ASSERT_TRUE(opened) << opened.error().Text();
        e = *opened;
        auto m = sql::Migrate(e, install.migrations());
        ASSERT_FALSE(m.failure) << m.failure->Text();
        auto t = e.Run([](sql::Session& s) { return CreateOrExtendRecordTables(s); });
        ASSERT_TRUE(t) << t.error().Text();
    }

    void apply() {
        fs::rename(install.root() / heldBack_, install.migrations() / heldBack_);
        auto m = sql::Migrate(e, install.migrations());
        ASSERT_FALSE(m.failure) << m.failure->Text();
        EXPECT_EQ(m.applied, 1);
    }

    void exec(const std::string& script) {
        auto st = e.Run([&](sql::Session& s) { return s.ExecScript(script); });
        ASSERT_TRUE(st) << script << ": " << st.error().Text();
    }
    std::int64_t scalar(const std::string& query) {
        auto rows = e.Run([&](sql::Session& s) { return s.Rows(query); });
        EXPECT_TRUE(rows) << query;
        if (!rows || rows->empty()) return -1;
        return rows->front().Get<std::int64_t>(0).value_or(-1);
    }

    const char* heldBack_;
    testing::TempInstall install;
    sql::Engine e;
};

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
)");
    protocolsSQL protocols(e);
    test::CaseExecutionProtocol p;
    p.TestVersion = TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), "Login", true), 1);
    p.ProtocolNr = 1;
    p.Result = test::Pass;
    p.UserName = "anna";
    p.ExecutionDate = platform::timeutil::Time::FromUnix(1700000000);
    p.PreconditionResults = {{.Precondition = {.Id = 4, .TestVersion = 1, .Content = ""}, .Result = "yes"},
                             {.Precondition = {.Id = 5, .TestVersion = 1, .Content = ""}, .Result = "no"}};
    ASSERT_TRUE(protocols.AddCaseProtocol(p, test::CaseVersion{}));
    const ProjectID shop(ActorID("anna"), "Shop");
    auto before = protocols.GetCaseExecutionProtocolsForProject(shop);
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->size(), 1u);
    ASSERT_EQ(before->front().PreconditionResults.size(), 2u);
    EXPECT_EQ(before->front().PreconditionResults[1].Precondition.Content, "the shop is open");

    apply();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions WHERE id IN (4, 5) AND test_case = 1"), 2);
    EXPECT_EQ(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'test_case_preconditions'"), 9);

    casesSQL cases(e, std::make_shared<commentsSql>(e));
    test::Case login;
    login.Name = "Login";
    login.Project = shop;
    auto deleted = cases.Delete(login);
    ASSERT_TRUE(deleted) << deleted.error().Text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_versions"), 0);

    auto after = protocols.GetCaseExecutionProtocolsForProject(shop);
    ASSERT_TRUE(after) << after.error().Text();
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
    EXPECT_EQ(scalar("SELECT id FROM test_case_preconditions WHERE content = 'fresh'"), 10);

    // The preconditions still go with their project.
    exec("DELETE FROM projects WHERE id = 1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions"), 0);
    auto check = e.Run([](sql::Session& s) { return s.Rows("PRAGMA foreign_key_check"); });
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->empty());
}

TEST_F(UpgradeTest, AnEmptyTableKeepsItsCounter) {
    exec(R"(
INSERT INTO owners (id, name) VALUES (1, 'anna');
INSERT INTO projects (id, owner_id, name) VALUES (1, 1, 'Shop');
INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'Login');
INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 1, 1);
INSERT INTO test_case_preconditions (id, test_version, content) VALUES (3, 1, 'x');
DELETE FROM test_case_versions;
)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_preconditions"), 0);
    apply();
    exec("INSERT INTO test_case_preconditions (test_case, test_version, content) VALUES (1, 7, 'y')");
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
    auto ids = [&](const std::string& table) {
        auto rows = e.Run([&](sql::Session& s) { return s.Rows("SELECT protocol FROM " + table + " ORDER BY protocol"); });
        std::vector<std::int64_t> out;
        if (!rows) return out;
        for (const auto& r : *rows) out.push_back(r.Get<std::int64_t>(0).value_or(-1));
        return out;
    };
    EXPECT_EQ(ids("test_case_latest_protocols"), (std::vector<std::int64_t>{2, 5, 7}));
    EXPECT_EQ(ids("test_sequence_latest_protocols"), (std::vector<std::int64_t>{1}));

    protocolsSQL protocols(e);
    const ProjectID shop(ActorID("anna"), "Shop");
    auto latest = protocols.LatestCaseProtocols(shop);
    ASSERT_TRUE(latest) << latest.error().Text();
    ASSERT_EQ(latest->size(), 3u);
    EXPECT_EQ((*latest)[0].ProtocolNr, 2);
    EXPECT_EQ((*latest)[0].Result, test::Fail);

    // A later save takes its cell; an earlier one leaves it alone.
    for (std::int64_t when : {1704200000, 1600000000}) {
        test::CaseExecutionProtocol p;
        p.TestVersion = TestVersionID(TestID(shop, "Logout", true), 1);
        p.ProtocolNr = when > 1700000000 ? 3 : 4;
        p.Result = test::Pass;
        p.SUTVersion = "1.0";
        p.SUTVariant = "linux";
        p.ExecutionDate = platform::timeutil::Time::FromUnix(when);
        ASSERT_TRUE(protocols.AddCaseProtocol(p, test::CaseVersion{}));
    }
    EXPECT_EQ(ids("test_case_latest_protocols"), (std::vector<std::int64_t>{2, 5, 8}));
}

}  // namespace
}  // namespace qrv::store
