// The saving of runs by rows: a case protocol goes into exactly the case row its run began on,
// and a sequence protocol links exactly the case protocol rows its run saved, in one write
// transaction that links all of them or stores nothing, also when a deletion races it.
#include <atomic>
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

    // The case protocol of the run at its position; the run's token by default.
    std::int64_t addRun(std::int64_t caseRow, const test::CaseExecutionProtocol& p, std::int64_t position,
                        const std::string& token = kRun) {
        auto saved = store.AddCaseProtocolOfRun(caseRow, p, {token, position});
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().Text());
        return saved ? saved->row : 0;
    }
    // Another run each call.
    static std::string freshRun() {
        static int drawn = 0;
        return fmt::format("{:032x}", ++drawn);
    }
    static inline const std::string kRun = std::string(32, 'e');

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
        auto stored = store.AddCaseProtocolOfRun(caseRow, caseProtocol("Login", ++nr, row.version), {freshRun(), 0});
        if (row.status == 0) {
            ASSERT_TRUE(stored) << stored.error().Text();
            EXPECT_EQ(scalar("SELECT test_case FROM test_case_protocols WHERE id = " + std::to_string(stored->row)),
                      caseRow);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_step_protocols WHERE test_case = " +
                             std::to_string(stored->row)),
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
    const std::string second = freshRun();
    const std::int64_t a = addRun(login, caseProtocol("Login", 1), 1);
    const std::int64_t b = addRun(logout, caseProtocol("Logout", 1), 2);
    const std::int64_t a2 = addRun(login, caseProtocol("Login", 2), 1, second);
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
                                                 row.protocolRows, kRun, nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Status(), row.status) << st.error().Text();
        EXPECT_EQ(sequenceProtocols(), 0);
        EXPECT_EQ(linkOf(a) + linkOf(b) + linkOf(a2), 0) << "nothing linked";
    }

    auto st =
        store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(1, listed), {login, logout}, {a, b}, kRun, nullptr);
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
    const std::int64_t b2 = addRun(logout, caseProtocol("Logout", 2), 2, second);
    auto again = store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(2, listed), {login, logout}, {a, b2}, second,
                                                nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Status(), 400);
    rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {logout});
    auto deleted = store.AddSequenceProtocolOfRun(checkout, sequenceProtocol(2, listed), {login, logout}, {a2, b2},
                                                  second, nullptr);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Status(), 409);
    EXPECT_NE(deleted.error().Message().find("The test case &#34;Logout&#34; was deleted during this run"),
              std::string::npos)
        << deleted.error().Message();
    EXPECT_EQ(sequenceProtocols(), 1);
    EXPECT_EQ(linkOf(a2) + linkOf(b2), 0);
}

// The final save of a run of [A, B] (B's case protocol with the sequence protocol, in one
// transaction) and the deletion of B, started at once behind a latch, round after round:
// whichever comes first, the run is either stored with both case protocols linked, or refused
// with 409 and nothing of it stored (no B protocol, no sequence protocol), A's protocol left
// unlinked; never a sequence protocol that lacks one, never a B protocol left behind.
TEST_F(ProtocolRunTest, ADeletionRacingTheFinalSaveLeavesAllOrNothing) {
    casesSQL cases(rows.engine(), std::make_shared<commentsSql>(rows.engine()));
    constexpr int kRounds = 24;
    int stored = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string nameA = "A" + std::to_string(round), nameB = "B" + std::to_string(round);
        const std::int64_t caseA = rows.Case(shop, nameA);
        rows.CaseVersion(caseA, 1);
        const std::int64_t caseB = rows.Case(shop, nameB);
        rows.CaseVersion(caseB, 1);
        const std::string run = freshRun();
        const std::int64_t protocolA = addRun(caseA, caseProtocol(nameA, 1), 1, run);
        const std::int64_t before = sequenceProtocols();

        test::Case b;
        b.Name = nameB;
        b.Project = ProjectID(ActorID("anna"), "Shop");
        std::latch start(2);
        domain::errs::Status deletion;
        std::expected<SequenceRunSaved, domain::errs::Error> save;
        // The deletion comes a little later round by round, so that the rounds meet the save
        // before it and after it.
        const auto lag = std::chrono::microseconds(400 * (round % 12));
        std::thread deleter([&] {
            start.arrive_and_wait();
            std::this_thread::sleep_for(lag);
            deletion = cases.Delete(b);
        });
        std::thread finisher([&] {
            start.arrive_and_wait();
            const auto last = caseProtocol(nameB, 1);
            save = store.AddSequenceProtocolOfRun(
                checkout,
                sequenceProtocol(round + 1, {ProtocolID(caseVersion(nameA), 1), ProtocolID(caseVersion(nameB), 1)}),
                {caseA, caseB}, {protocolA}, run, &last);
        });
        deleter.join();
        finisher.join();
        ASSERT_TRUE(deletion) << deletion.error().Text();

        const std::int64_t protocolsOfB =
            scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_case = " + std::to_string(caseB));
        if (save) {
            ++stored;
            ASSERT_EQ(sequenceProtocols(), before + 1);
            const std::int64_t seqRow = scalar("SELECT MAX(id) FROM test_sequence_protocols");
            ASSERT_EQ(save->caseProtocolRows.size(), 2u);
            EXPECT_EQ(linkOf(protocolA), seqRow);
            EXPECT_EQ(linkOf(save->caseProtocolRows[1]), seqRow);
            EXPECT_EQ(protocolsOfB, 1);
        } else {
            ++refused;
            EXPECT_EQ(save.error().Status(), 409) << save.error().Text();
            EXPECT_EQ(sequenceProtocols(), before) << "no sequence protocol stored";
            EXPECT_EQ(linkOf(protocolA), 0);
            EXPECT_EQ(protocolsOfB, 0) << "nothing of the last case stays";
        }
    }
    RecordProperty("stored", stored);
    RecordProperty("refused", refused);
    EXPECT_EQ(stored + refused, kRounds);
}

// A refused final save takes no number: the next sequence protocol gets the one after the last
// stored, and the last case's number is the one after its own last.
TEST_F(ProtocolRunTest, ARefusedFinalSaveStoresNothingAndTakesNoNumber) {
    const std::string run = freshRun();
    const std::int64_t a = addRun(login, caseProtocol("Login", 0), 1, run);
    const auto last = caseProtocol("Logout", 0);
    const auto listed =
        sequenceProtocol(0, {ProtocolID(caseVersion("Login"), 1), ProtocolID(caseVersion("Logout"), 0)});
    const std::int64_t before = scalar("SELECT COUNT(*) FROM test_case_protocols");
    const struct {
        const char* name;
        std::function<void()> meanwhile, undo;
        std::vector<std::int64_t> protocolRows;
        int status;
    } refusals[] = {
        {"the last case deleted",
         [&] { rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {logout}); },
         [&] { rows.Exec("UPDATE test_cases SET deleted = 0 WHERE id = ?", {logout}); },
         {a},
         409},
        {"a forged row", [] {}, [] {}, {999}, 409},
        {"another run's row", [] {}, [] {}, {addRun(login, caseProtocol("Login", 0), 1, freshRun())}, 400},
    };
    const std::int64_t withForeign = before + 1;
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        row.meanwhile();
        auto st = store.AddSequenceProtocolOfRun(checkout, listed, {login, logout}, row.protocolRows, run, &last);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Status(), row.status) << st.error().Text();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols"), withForeign) << "nothing of the last case";
        EXPECT_EQ(sequenceProtocols(), 0);
        row.undo();
    }
    auto saved = store.AddSequenceProtocolOfRun(checkout, listed, {login, logout}, {a}, run, &last);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->sequence.number, 1);
    EXPECT_EQ(scalar("SELECT protocol_nr FROM test_case_protocols WHERE id = " +
                     std::to_string(saved->caseProtocolRows.back())),
              1);
}

// The same save sent from connections at once, round after round: one stores, every other is
// answered with what that one stored (or 409 "saved already"); the run's protocols are stored
// once each, with the first content, and each number is taken once.
TEST_F(ProtocolRunTest, ASaveSentAtOnceFromManyConnectionsStoresOnce) {
    constexpr int kSenders = 4;
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string alone = freshRun(), run = freshRun();
        std::latch start(kSenders);
        std::vector<std::expected<RunSaved, domain::errs::Error>> caseSaves(kSenders);
        std::vector<std::expected<SequenceRunSaved, domain::errs::Error>> sequenceSaves(kSenders);
        const std::int64_t middle = addRun(login, caseProtocol("Login", 0), 1, run);
        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i) {
            senders.emplace_back([&, i] {
                start.arrive_and_wait();
                caseSaves[i] = store.AddCaseProtocolOfRun(logout, caseProtocol("Logout", 0), {alone, 0});
                const auto last = caseProtocol("Logout", 0);
                sequenceSaves[i] = store.AddSequenceProtocolOfRun(
                    checkout,
                    sequenceProtocol(0, {ProtocolID(caseVersion("Login"), 0), ProtocolID(caseVersion("Logout"), 0)}),
                    {login, logout}, {middle}, run, &last);
            });
        }
        for (auto& t : senders) t.join();
        int fresh = 0, freshSequences = 0;
        for (int i = 0; i < kSenders; ++i) {
            if (!caseSaves[i]) {
                EXPECT_EQ(caseSaves[i].error().Status(), 409) << caseSaves[i].error().Text();
            } else {
                fresh += caseSaves[i]->again ? 0 : 1;
                EXPECT_EQ(caseSaves[i]->row,
                          scalar("SELECT id FROM test_case_protocols WHERE run_token = '" + alone + "'"));
            }
            if (!sequenceSaves[i]) {
                EXPECT_EQ(sequenceSaves[i].error().Status(), 409) << sequenceSaves[i].error().Text();
            } else {
                freshSequences += sequenceSaves[i]->sequence.again ? 0 : 1;
                EXPECT_EQ(sequenceSaves[i]->caseProtocolRows.size(), 2u);
            }
        }
        EXPECT_EQ(fresh, 1);
        EXPECT_EQ(freshSequences, 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols WHERE run_token = '" + alone + "'"), 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols WHERE run_token = '" + run + "'"), 2);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_sequence_protocols WHERE run_token = '" + run + "'"), 1);
    }
    // Every number taken once.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT test_case, protocol_nr FROM test_case_protocols GROUP BY 1, 2 "
                     "HAVING COUNT(*) > 1)"),
              0);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT protocol_nr) FROM test_sequence_protocols"), kRounds);
}

// A deleted "Xcase" keeps its protocol #1; "Zcase" is renamed to "Xcase" while a run of Zcase is
// saved. The number is taken in the save's write transaction from the row's name at that
// moment, so the two never make two protocols "Xcase #1". The race runs for real: the rename
// holds the write lock while the save is sent, and commits with the save waiting for it.
TEST_F(ProtocolRunTest, ARenameRacingASaveNeverGivesANumberTwice) {
    const std::int64_t xcase = rows.Case(shop, "Xcase");
    rows.CaseVersion(xcase, 1);
    addRun(xcase, caseProtocol("Xcase", 0), 0, freshRun());
    rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {xcase});
    const std::int64_t zcase = rows.Case(shop, "Zcase");
    rows.CaseVersion(zcase, 1);

    std::latch locked(1);
    std::latch sent(1);
    std::atomic<bool> saveDone{false};
    std::thread renamer([&] {
        auto st = rows.engine().Transact([&](sql::Session& s) -> sql::Status {
            auto n = s.Exec("UPDATE test_cases SET name = 'Xcase' WHERE id = ?", zcase);
            if (!n) return std::unexpected(n.error());
            locked.count_down();
            sent.wait();
            // The save is waiting for the lock: it has not numbered anything yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(saveDone.load()) << "the save waited for the rename's transaction";
            return {};
        });
        EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    });
    locked.wait();
    std::expected<RunSaved, domain::errs::Error> saved;
    std::thread saver([&] {
        saved = store.AddCaseProtocolOfRun(zcase, caseProtocol("Zcase", 0), {freshRun(), 0});
        saveDone = true;
    });
    sent.count_down();
    renamer.join();
    saver.join();
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->number, 2) << "numbered under the name the row has when the protocol is stored";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test_case_protocols p JOIN test_cases c ON c.id = p.test_case "
                     "WHERE c.name = 'Xcase' AND p.protocol_nr = 1"),
              1);

    // The real rename against saves, round after round, both started behind a latch: whichever
    // commits first, no name holds a number twice (a rename that would bring one is refused).
    casesSQL cases(rows.engine(), std::make_shared<commentsSql>(rows.engine()));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string from = "From" + std::to_string(round), to = "To" + std::to_string(round);
        const std::int64_t old = rows.Case(shop, to);
        rows.CaseVersion(old, 1);
        addRun(old, caseProtocol(to, 0), 0, freshRun());
        rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {old});
        const std::int64_t live = rows.Case(shop, from);
        rows.CaseVersion(live, 1);
        std::latch start(2);
        domain::errs::Status renamed;
        std::expected<RunSaved, domain::errs::Error> save;
        const auto lag = std::chrono::microseconds(300 * (round % 6));
        std::thread r([&] {
            start.arrive_and_wait();
            std::this_thread::sleep_for(lag);
            renamed = cases.Rename(TestID(ProjectID(ActorID("anna"), "Shop"), from, true),
                                   TestID(ProjectID(ActorID("anna"), "Shop"), to, true));
        });
        std::thread w([&] {
            start.arrive_and_wait();
            save = store.AddCaseProtocolOfRun(live, caseProtocol(from, 0), {freshRun(), 0});
        });
        r.join();
        w.join();
        ASSERT_TRUE(save) << save.error().Text();
        EXPECT_EQ(
            scalar("SELECT COUNT(*) FROM (SELECT c.name, p.protocol_nr FROM test_case_protocols p JOIN test_cases "
                   "c ON c.id = p.test_case WHERE c.project_id = " +
                   std::to_string(shop) + " GROUP BY 1, 2 HAVING COUNT(*) > 1)"),
            0)
            << (renamed ? "renamed" : "rename refused: " + renamed.error().Text());
    }
}

}  // namespace
}  // namespace qrv::store
