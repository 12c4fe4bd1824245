// The saving of runs by rows: a case protocol goes into exactly the case row its run began on,
// and a sequence protocol links exactly the case protocol rows its run saved, in one write
// transaction that links all of them or stores nothing, also when a deletion races it.
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/test/protocol.h"
#include "store/cases_sql.h"
#include "store/comments_sql.h"
#include "store/protocols_sql.h"
#include "store/rowfixture_test.h"

namespace qrv::store {
namespace {

namespace test = domain::test;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;

// The project "anna/Shop" with the cases "Login" and "Logout" (version 1 each) and the sequence
// "Checkout" running them; the project "anna/Other" with its case "Login".
class ProtocolRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        anna = rows.User("anna");
        shop = rows.Project(anna, "Shop");
        login = rows.Case(shop, "Login");
        rows.CaseVersion(login, 1);
        logout = rows.Case(shop, "Logout");
        rows.CaseVersion(logout, 1);
        checkout = rows.Sequence(shop, "Checkout");
        rows.SequenceVersion(checkout, 1);
        other = rows.Project(anna, "Other");
        otherLogin = rows.Case(other, "Login");
        rows.CaseVersion(otherLogin, 1);
    }

    static TestVersionID caseVersion(const std::string& name, int version = 1) {
        return TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), name, true), version);
    }

    // A case protocol of the run with one observed step.
    static test::CaseExecutionProtocol caseProtocol(const std::string& name, int nr, int version = 1) {
        test::CaseExecutionProtocol p;
        p.TestVersion = caseVersion(name, version);
        p.ProtocolNr = nr;
        p.UserName = "anna";
        p.Result = test::Pass;
        p.Comment = "run of " + name;
        p.StepProtocols = {
            {.NeededTime = {}, .ObservedBehavior = "seen", .Result = test::Pass, .Comment = "", .Visited = true}};
        return p;
    }

    static test::SequenceExecutionProtocol sequenceProtocol(int nr, std::vector<ProtocolID> listed) {
        test::SequenceExecutionProtocol p;
        p.TestVersion = TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), "Checkout", false), 1);
        p.ProtocolNr = nr;
        p.Result = test::Pass;
        p.UserName = "anna";
        p.CaseExecutionProtocols = std::move(listed);
        return p;
    }

    std::int64_t addRun(std::int64_t caseRow, const test::CaseExecutionProtocol& p) {
        auto row = store.AddCaseProtocolOfRun(caseRow, p);
        EXPECT_TRUE(row) << (row ? "" : row.error().Text());
        return row.value_or(0);
    }

    std::int64_t scalar(const std::string& sql) { return rows.Scalar(sql); }
    std::int64_t sequenceProtocols() { return scalar("SELECT COUNT(*) FROM test_sequence_protocols"); }
    std::int64_t linkOf(std::int64_t caseProtocolRow) {
        return scalar("SELECT test_sequence FROM test_case_protocols WHERE id = " + std::to_string(caseProtocolRow));
    }

    testing::RowFixture rows;
    protocolsSQL store{rows.engine()};
    std::int64_t anna = 0, shop = 0, login = 0, logout = 0, checkout = 0, other = 0, otherLogin = 0;
};

TEST_F(ProtocolRunTest, ACaseRunIsStoredIntoTheRowItBeganOnOrNowhere) {
    struct Row {
        const char* name;
        std::function<std::int64_t()> caseRow;  // after what happened meanwhile
        int version;
        int status;  // 0: stored
    };
    const Row table[] = {
        {"the row it began on", [&] { return login; }, 1, 0},
        {"the row, renamed meanwhile",
         [&] {
             rows.Exec("UPDATE test_cases SET name = 'Sign in' WHERE id = ?", {login});
             return login;
         },
         1, 0},
        {"a version the row lacks", [&] { return login; }, 9, 400},
        {"a row of another project", [&] { return otherLogin; }, 1, 400},
        {"a row that is gone", [&] { return std::int64_t{4242}; }, 1, 409},
        {"the row deleted meanwhile",
         [&] {
             rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {logout});
             return logout;
         },
         1, 409},
    };
    int nr = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::int64_t before = scalar("SELECT COUNT(*) FROM test_case_protocols");
        const std::int64_t caseRow = row.caseRow();
        auto stored = store.AddCaseProtocolOfRun(caseRow, caseProtocol("Login", ++nr, row.version));
        if (row.status == 0) {
            ASSERT_TRUE(stored) << stored.error().Text();
            EXPECT_EQ(scalar("SELECT test_case FROM test_case_protocols WHERE id = " + std::to_string(*stored)),
                      caseRow);
            EXPECT_EQ(
                scalar("SELECT COUNT(*) FROM test_case_step_protocols WHERE test_case = " + std::to_string(*stored)),
                1);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error().Status(), row.status) << stored.error().Text();
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols"), before) << "nothing stored";
        }
    }
    // Read back by its row, the protocol names its case as it is named now.
    auto read = store.GetCaseExecutionProtocolsByRow({1, 2});
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ((*read)[1].TestVersion.Test(), "Sign in");
    EXPECT_EQ((*read)[1].StepProtocols.front().ObservedBehavior, "seen");
    auto unknown = store.GetCaseExecutionProtocolsByRow({1, 999});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Status(), 400);
}

TEST_F(ProtocolRunTest, ASequenceRunLinksItsRowsOrStoresNothing) {
    const std::int64_t a = addRun(login, caseProtocol("Login", 1));
    const std::int64_t b = addRun(logout, caseProtocol("Logout", 1));
    const std::int64_t a2 = addRun(login, caseProtocol("Login", 2));
    const std::vector<ProtocolID> listed{ProtocolID(caseVersion("Login"), 1), ProtocolID(caseVersion("Logout"), 1)};

    // Renamed after its protocol was saved: the run is still stored and linked, by the rows.
    rows.Exec("UPDATE test_cases SET name = 'Sign in' WHERE id = ?", {login});
    struct Refusal {
        const char* name;
        std::int64_t sequenceRow;
        std::vector<std::int64_t> caseRows, protocolRows;
        int status;
    };
    const Refusal table[] = {
        {"another case's protocol at a position", checkout, {login, logout}, {b, b}, 400},
        {"the same protocol twice", checkout, {login, login}, {a, a}, 400},
        {"out of the order of saving", checkout, {login, logout}, {a2, b}, 400},
        {"a row that is not stored", checkout, {login, logout}, {a, 999}, 409},
        {"a sequence row that is gone", 4242, {login, logout}, {a, b}, 409},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto st = store.AddSequenceProtocolOfRun(row.sequenceRow, sequenceProtocol(1, listed), row.caseRows,
                                                 row.protocolRows);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Status(), row.status) << st.error().Text();
        EXPECT_EQ(sequenceProtocols(), 0);
        EXPECT_EQ(linkOf(a) + linkOf(b) + linkOf(a2), 0) << "nothing linked";
    }

    auto st = store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(1, listed), {login, logout}, {a, b});
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(sequenceProtocols(), 1);
    const std::int64_t seqRow = scalar("SELECT id FROM test_sequence_protocols");
    EXPECT_EQ(linkOf(a), seqRow);
    EXPECT_EQ(linkOf(b), seqRow);
    EXPECT_EQ(linkOf(a2), 0);
    auto stored = store.GetSequenceExecutionProtocol(
        ProtocolID(TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), "Checkout", false), 1), 1));
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_EQ(stored->CaseExecutionProtocols.size(), 2u);
    EXPECT_EQ(stored->CaseExecutionProtocols[0], ProtocolID(caseVersion("Sign in"), 1));
    EXPECT_EQ(stored->CaseExecutionProtocols[1], ProtocolID(caseVersion("Logout"), 1));

    // Linked once, a protocol is never linked again; a deleted case refuses the whole save.
    const std::int64_t b2 = addRun(logout, caseProtocol("Logout", 2));
    auto again = store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(2, listed), {login, logout}, {a, b2});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Status(), 400);
    rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {logout});
    auto deleted = store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(2, listed), {login, logout}, {a2, b2});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Status(), 409);
    EXPECT_NE(deleted.error().Message().find("The test case &#34;Logout&#34; was deleted during this run"),
              std::string::npos)
        << deleted.error().Message();
    EXPECT_EQ(sequenceProtocols(), 1);
    EXPECT_EQ(linkOf(a2) + linkOf(b2), 0);
}

// The final save of a run of [A, B] (B's case protocol, then the sequence protocol) and the
// deletion of B, started at once behind a latch, round after round: whichever comes first, the
// run is either stored with both case protocols linked, or refused with 409 and no sequence
// protocol stored, A's protocol left unlinked; never a sequence protocol that lacks one.
TEST_F(ProtocolRunTest, ADeletionRacingTheFinalSaveLeavesAllOrNothing) {
    casesSQL cases(rows.engine(), std::make_shared<commentsSql>(rows.engine()));
    constexpr int kRounds = 24;
    int stored = 0, refused = 0, refusedAfterB = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string nameA = "A" + std::to_string(round), nameB = "B" + std::to_string(round);
        const std::int64_t caseA = rows.Case(shop, nameA);
        rows.CaseVersion(caseA, 1);
        const std::int64_t caseB = rows.Case(shop, nameB);
        rows.CaseVersion(caseB, 1);
        const std::int64_t protocolA = addRun(caseA, caseProtocol(nameA, 1));
        const std::int64_t before = sequenceProtocols();

        test::Case b;
        b.Name = nameB;
        b.Project = ProjectID(ActorID("anna"), "Shop");
        std::latch start(2);
        domain::errs::Status deletion;
        domain::errs::Status save;
        std::int64_t protocolB = 0;
        // The deletion comes a little later round by round, so that the rounds meet the save
        // before it, in its middle (between B's case protocol and the sequence protocol) and after it.
        const auto lag = std::chrono::microseconds(400 * (round % 12));
        std::thread deleter([&] {
            start.arrive_and_wait();
            std::this_thread::sleep_for(lag);
            deletion = cases.Delete(b);
        });
        std::thread finisher([&] {
            start.arrive_and_wait();
            auto row = store.AddCaseProtocolOfRun(caseB, caseProtocol(nameB, 1));
            if (!row) {
                save = std::unexpected(row.error());
                return;
            }
            protocolB = *row;
            save = store.AddSequenceProtocolOfRun(
                checkout,
                sequenceProtocol(round + 1, {ProtocolID(caseVersion(nameA), 1), ProtocolID(caseVersion(nameB), 1)}),
                {caseA, caseB}, {protocolA, protocolB});
        });
        deleter.join();
        finisher.join();
        ASSERT_TRUE(deletion) << deletion.error().Text();

        if (save) {
            ++stored;
            ASSERT_EQ(sequenceProtocols(), before + 1);
            const std::int64_t seqRow = scalar("SELECT MAX(id) FROM test_sequence_protocols");
            EXPECT_EQ(linkOf(protocolA), seqRow);
            EXPECT_EQ(linkOf(protocolB), seqRow);
        } else {
            ++refused;
            EXPECT_EQ(save.error().Status(), 409) << save.error().Text();
            EXPECT_EQ(sequenceProtocols(), before) << "no sequence protocol stored";
            EXPECT_EQ(linkOf(protocolA), 0);
            if (protocolB) {
                ++refusedAfterB;  // B's case protocol stored, its sequence protocol refused
                EXPECT_EQ(linkOf(protocolB), 0);
            }
        }
    }
    RecordProperty("stored", stored);
    RecordProperty("refused", refused);
    RecordProperty("refusedAfterB", refusedAfterB);
    EXPECT_EQ(stored + refused, kRounds);
}

}  // namespace
}  // namespace qrv::store
