// The delete rules and unique names of the migration files, checked with foreign keys on.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/testutil_test.h"

namespace qrv::store {
namespace {

namespace sql = platform::sql;

// One project with something in every table that hangs on it, plus a task that points at it.
constexpr const char* kFixture = R"(
INSERT INTO owners (id, name) VALUES (1, 'alice'), (2, 'team');
INSERT INTO users (id, name) VALUES (1, 'alice');
INSERT INTO groups (id, name) VALUES (2, 'team');
INSERT INTO projects (id, owner_id, name) VALUES (1, 1, 'proj'), (2, 2, 'proj');
INSERT INTO project_versions (id, project_id, name) VALUES (1, 1, 'v1');
INSERT INTO project_variants (id, version_id, name) VALUES (1, 1, 'linux'), (2, 1, 'linux');
INSERT INTO project_labels (id, project_id, name) VALUES (1, 1, 'ui'), (2, 1, 'ui');
INSERT INTO project_roles (id, project_id, name) VALUES (1, 1, 'Owner'), (2, 1, 'Tester');
INSERT INTO project_membership_user (project_id, user_id, role_id) VALUES (1, 1, 2);
INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'case');
INSERT INTO test_case_labels (test_case, label) VALUES (1, 1);
INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 1, 1), (2, 1, 2);
INSERT INTO test_steps (test_case_version_id, step_index) VALUES (1, 1), (2, 1);
INSERT INTO test_case_preconditions (id, test_case, test_version, content) VALUES (1, 1, 2, 'pre');
INSERT INTO test_case_version_project_variants (test_case_version, project_variant) VALUES (2, 1);
INSERT INTO test_case_version_testers (test_case_version, user_id) VALUES (2, 1);
INSERT INTO test_sequences (id, project_id, name) VALUES (1, 1, 'seq');
INSERT INTO test_sequence_labels (test_sequence, label) VALUES (1, 2);
INSERT INTO test_sequence_versions (id, test_sequence_id, version_nr) VALUES (1, 1, 1);
INSERT INTO test_sequence_preconditions (id, test_version, content) VALUES (1, 1, 'seq pre');
INSERT INTO test_sequence_version_test_cases (test_sequence_version, test_case, case_index) VALUES (1, 1, 0), (1, 1, 1);
INSERT INTO test_sequence_version_testers (test_sequence_version, user_id) VALUES (1, 1);
INSERT INTO test_sequence_protocols (id, protocol_nr, test_sequence, test_version, project_row_id) VALUES (1, 1, 1, 1, 1);
INSERT INTO test_sequence_protocols_precondition_results (protocol_id, precondition_id) VALUES (1, 1);
INSERT INTO test_case_protocols (id, protocol_nr, test_case, test_version, test_sequence, project_row_id)
    VALUES (1, 1, 1, 2, 0, 1), (2, 2, 1, 2, 1, 1);
INSERT INTO test_case_step_protocols (test_case, case_protocol) VALUES (1, 1), (2, 2);
INSERT INTO test_case_protocols_precondition_results (protocol_id, precondition_id) VALUES (1, 1);
INSERT INTO todo_lists (id, user_id) VALUES (1, 1);
INSERT INTO todo_items (todo_item_index, list_id, author_id, project_id, reference_id, reference_type)
    VALUES (0, 1, 1, 1, 1, 0), (1, 1, 1, 1, 1, 1);
)";

// Every table that kFixture fills. expectDelete loops over this list and not over the expected
// changes, so a table named in a change but absent here would go unchecked without any failure.
const char* const kTables[] = {
    "owners",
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
};

// Each test runs on a new object, and so on a newly migrated database filled from kFixture. The
// tests delete or insert with plain SQL and compare row counts with those in before, which shows
// what the schema itself does without any store code.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test counts rows on a
        // half-filled database. The baseline is taken only after the whole script has run.
        auto st = e.Run([](sql::Session& s) { return s.ExecScript(kFixture); });
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        before = counts();
    }

    // A table that cannot be read is reported and counted as -1, and the loop goes on, so one bad
    // table does not hide the others. COUNT(*) gives one row even for an empty table, which is why
    // front() needs no check for emptiness.
    std::map<std::string, std::int64_t> counts() {
        std::map<std::string, std::int64_t> out;
        for (const char* t : kTables) {
            auto rows = e.Run([&](sql::Session& s) { return s.Rows(std::string("SELECT COUNT(*) FROM ") + t); });
            EXPECT_TRUE(rows.has_value()) << t;
            out[t] = rows ? rows->front().Get<std::int64_t>(0).value_or(-1) : -1;
        }
        return out;
    }

    // Runs the statement (it must succeed) and expects these tables to have changed by the given
    // counts, and no other table to have changed.
    void expectDelete(const std::string& statement, const std::map<std::string, std::int64_t>& changes) {
        // A failed assertion leaves only this function; the calling test goes on with its next
        // statement.
        auto st = e.Run([&](sql::Session& s) { return s.Exec(statement); });
        ASSERT_TRUE(st.has_value()) << statement << ": " << st.error().Text();
        auto after = counts();
        for (const char* t : kTables) {
            auto it = changes.find(t);
            // The changes are numbers of rows lost, given as positive values. With two projects
            // before and a change of 1, one must be left; a table that is not named must keep its
            // count. The baseline is not moved on here, so a test that deletes twice has to set
            // before again in between.
            std::int64_t want = before[t] - (it == changes.end() ? 0 : it->second);
            EXPECT_EQ(after[t], want) << t << " after " << statement;
        }
        // SQLite's check returns one row for each foreign key value without a parent row. It finds
        // references left pointing at deleted rows, which the counts alone would not show.
        auto check = e.Run([](sql::Session& s) { return s.Rows("PRAGMA foreign_key_check"); });
        ASSERT_TRUE(check.has_value());
        EXPECT_TRUE(check->empty()) << "dangling keys after " << statement;
    }

    // Declared ahead of the engine, whose initialiser calls install.root().
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    std::map<std::string, std::int64_t> before;
};

TEST_F(SchemaTest, DeletingAProjectTakesEverythingOfItButTasks) {
    expectDelete("DELETE FROM projects WHERE id = 1", {{"projects", 1},
                                                       {"project_versions", 1},
                                                       {"project_variants", 2},
                                                       {"project_labels", 2},
                                                       {"project_roles", 2},
                                                       {"project_membership_user", 1},
                                                       {"test_cases", 1},
                                                       {"test_case_labels", 1},
                                                       {"test_case_versions", 2},
                                                       {"test_steps", 2},
                                                       {"test_case_preconditions", 1},
                                                       {"test_case_version_project_variants", 1},
                                                       {"test_case_version_testers", 1},
                                                       {"test_sequences", 1},
                                                       {"test_sequence_labels", 1},
                                                       {"test_sequence_versions", 1},
                                                       {"test_sequence_preconditions", 1},
                                                       {"test_sequence_version_test_cases", 2},
                                                       {"test_sequence_version_testers", 1},
                                                       {"test_case_protocols", 2},
                                                       {"test_case_step_protocols", 2},
                                                       {"test_case_protocols_precondition_results", 1},
                                                       {"test_sequence_protocols", 1},
                                                       {"test_sequence_protocols_precondition_results", 1}});
}

// The precondition and both case protocols carry test_version 2, which is deleted here. They must
// neither go with the version nor be left with a broken key. The sequence's two entries name the
// case and not a version, so they stay as well.
TEST_F(SchemaTest, DeletingCaseVersionsKeepsTheRowLabelsPreconditionsAndProtocols) {
    // The protocols still show the texts of the preconditions they name.
    expectDelete("DELETE FROM test_case_versions WHERE test_case_id = 1", {{"test_case_versions", 2},
                                                                           {"test_steps", 2},
                                                                           {"test_case_version_project_variants", 1},
                                                                           {"test_case_version_testers", 1}});
}

// Case protocol 2 names sequence 1 and has to outlive it. Protocol 1 holds 0 there, an id no
// sequence has, so this column cannot be an enforced foreign key. The case itself also stays; only
// its two places in the sequence version go.
TEST_F(SchemaTest, DeletingASequenceTakesItsLabelsVersionsAndProtocols) {
    // The case protocol recorded within the sequence belongs to its case and stays.
    expectDelete("DELETE FROM test_sequences WHERE id = 1", {{"test_sequences", 1},
                                                             {"test_sequence_labels", 1},
                                                             {"test_sequence_versions", 1},
                                                             {"test_sequence_preconditions", 1},
                                                             {"test_sequence_version_test_cases", 2},
                                                             {"test_sequence_version_testers", 1},
                                                             {"test_sequence_protocols", 1},
                                                             {"test_sequence_protocols_precondition_results", 1}});
}

// Role 2 is held by the one membership, and deleting the role takes that membership along instead
// of being refused. Code that replaces roles must therefore write the memberships afterwards: any
// written earlier under a deleted role would be lost with it.
TEST_F(SchemaTest, ARoleGoesBeforeItsMembershipsAreRewritten) {
    expectDelete("DELETE FROM project_roles WHERE id = 2", {{"project_roles", 1}, {"project_membership_user", 1}});
}

TEST_F(SchemaTest, LabelsAndSUTVersionsInUseCanBeRemoved) {
    // Label 1 hangs on the case and label 2 on the sequence. Only the links go with them; the case
    // and the sequence keep their rows.
    expectDelete("DELETE FROM project_labels WHERE id IN (1, 2)",
                 {{"project_labels", 2}, {"test_case_labels", 1}, {"test_sequence_labels", 1}});
    // Without a new baseline the next check would still expect two labels and fail, though the
    // version was deleted correctly.
    before = counts();
    // Both variants belong to this version, but only variant 1 is linked to a case version, hence
    // two variants and one link.
    expectDelete("DELETE FROM project_versions WHERE id = 1",
                 {{"project_versions", 1}, {"project_variants", 2}, {"test_case_version_project_variants", 1}});
}

// The precondition results of both kinds of protocol name precondition 1, and the step protocols
// belong to case protocols whose steps are deleted. None of these rows is listed as a change, so
// the deletes must be neither refused nor passed on to the recorded results.
TEST_F(SchemaTest, ProtocolsPointAtNoStepOrPreconditionByKey) {
    expectDelete("DELETE FROM test_case_preconditions", {{"test_case_preconditions", 1}});
    before = counts();
    expectDelete("DELETE FROM test_sequence_preconditions", {{"test_sequence_preconditions", 1}});
    before = counts();
    expectDelete("DELETE FROM test_steps", {{"test_steps", 2}});
}

TEST_F(SchemaTest, NamesAreUniqueWhereTheStoresLookThemUp) {
    const char* refused[] = {
        "INSERT INTO owners (name) VALUES ('alice')",
        "INSERT INTO users (id, name) VALUES (2, 'alice')",
        "INSERT INTO groups (id, name) VALUES (1, 'team')",
        "INSERT INTO projects (owner_id, name) VALUES (1, 'proj')",
        "INSERT INTO test_cases (project_id, name) VALUES (1, 'case')",
        "INSERT INTO test_sequences (project_id, name) VALUES (1, 'seq')",
        "INSERT INTO todo_lists (user_id) VALUES (1)",
        "INSERT INTO todo_items (todo_item_index, list_id, author_id) VALUES (1, 1, 1)",
        // Keys that guard inserts: no owner, no user, no project.
        "INSERT INTO users (id, name) VALUES (99, 'ghost')",
        "INSERT INTO projects (owner_id, name) VALUES (99, 'p')",
        "INSERT INTO test_case_version_testers (test_case_version, user_id) VALUES (1, 99)",
        "INSERT INTO test_case_protocols (test_case, project_row_id) VALUES (1, 99)",
    };
    for (const char* statement : refused) {
        auto st = e.Run([&](sql::Session& s) { return s.Exec(statement); });
        // Only the failure is checked, not which constraint caused it, so a mistyped statement
        // would pass here too.
        EXPECT_FALSE(st.has_value()) << statement;
    }
    const char* allowed[] = {
        "INSERT INTO test_cases (project_id, name) VALUES (2, 'case')",  // another project
        // Deleted cases keep their rows beside the case that took their name.
        "INSERT INTO test_cases (project_id, name, deleted) VALUES (1, 'case', 1)",
        "INSERT INTO test_cases (project_id, name, deleted) VALUES (1, 'case', 1)",
        "INSERT INTO test_sequences (project_id, name) VALUES (1, 'case')",  // cases and sequences apart
        "INSERT INTO project_variants (version_id, name) VALUES (1, 'linux')",
        "INSERT INTO todo_items (todo_item_index, list_id, author_id, project_id, reference_id) VALUES (2, 1, 1, 77, 88)",
    };
    for (const char* statement : allowed) {
        auto st = e.Run([&](sql::Session& s) { return s.Exec(statement); });
        EXPECT_TRUE(st.has_value()) << statement << ": " << st.error().Text();
    }
}

// Id 2 is the highest protocol id in the fixture. A plain SQLite integer key would take the
// largest id still present plus one, which is 2 again. The next row must get 3, so that an id kept
// elsewhere cannot come to mean a different protocol.
TEST_F(SchemaTest, DeletedIdsAreNeverReused) {
    // All three statements share one session, and the first error ends the sequence and becomes
    // the result.
    auto r = e.Run([](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
        if (auto x = s.Exec("DELETE FROM test_case_protocols WHERE id = 2"); !x) return std::unexpected(x.error());
        if (auto x = s.Exec("INSERT INTO test_case_protocols (test_case, project_row_id) VALUES (1, 1)"); !x) {
            return std::unexpected(x.error());
        }
        auto rows = s.Rows("SELECT MAX(id) FROM test_case_protocols");
        if (!rows) return std::unexpected(rows.error());
        return rows->front().Get<std::int64_t>(0);
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, 3);
}

}  // namespace
}  // namespace qrv::store
