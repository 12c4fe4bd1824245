/*
 * Checks the protocol store by saving case and sequence protocols, then looking at the outcome
 * from two sides: the raw rows, through SQL, and what the store's own reads give back. The fixture
 * fills a small project first, and its row ids are what the raw queries and the expected values
 * refer to. Raw SQL also brings about states that a save does not produce, such as a deleted case,
 * a renamed test or a damaged result. Case protocols have to be saved before the sequence protocol
 * that lists them, because linking looks for stored rows. Tests pick protocol numbers themselves
 * unless numbering is the subject; then they use either the process-wide table or a numbering
 * object of their own.
 */
#include "store/protocols_sql.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "domain/test/protocol.h"
#include "store/cases_sql.h"
#include "store/comments_sql.h"
#include "store/rowfixture_test.h"
#include "store/store.h"

namespace qrv::store {
namespace {

namespace test = domain::test;
namespace json = platform::json;
using domain::duration::Duration;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;
namespace id = domain::id;
using platform::timeutil::Time;

// A run token of its own for each run a test saves.
std::string runToken() {
    // The counter lives as long as the process, so tokens differ between tests as well as within
    // one. It is a plain int without a lock: call this from the test's own thread, not from
    // threads a test starts.
    static int drawn = 0;
    // Pads to 32 lower-case hex digits: the first call gives 31 zeros and a 1, the tenth ends in
    // "a".
    return fmt::format("{:032x}", ++drawn);
}

using store::testing::oneError;

// A project "anna/Shop" with the cases "Login" (versions 1 and 2, with preconditions) and
// "Logout", and the sequence "Checkout" (version 1 with a precondition).
class ProtocolStoreTest : public ::testing::Test {
protected:
    // Builds from the outside in, since each row needs the id of its parent: user, project, case,
    // version, precondition. Version 2 of "Login" gets no precondition, and the id of the version
    // of "Logout" is not kept, so a test that needs either adds or looks it up itself.
    void SetUp() override {
        anna = rows.User("anna");
        shop = rows.Project(anna, "Shop");
        login = rows.Case(shop, "Login");
        loginV1 = rows.CaseVersion(login, 1);
        loginV2 = rows.CaseVersion(login, 2);
        pre1 = rows.CasePrecondition(loginV1, "a user exists");
        pre2 = rows.CasePrecondition(loginV1, "the shop is open");
        logout = rows.Case(shop, "Logout");
        rows.CaseVersion(logout, 1);
        checkout = rows.Sequence(shop, "Checkout");
        checkoutV1 = rows.SequenceVersion(checkout, 1);
        seqPre = rows.SequencePrecondition(checkoutV1, "the cart is empty");
    }

    // The `true` makes this the id of a case. Nothing is looked up, so the id may name a test,
    // project or owner that does not exist, which the tests of missing things rely on.
    static TestVersionID caseVersion(const std::string& name, int version, const std::string& owner = "anna",
                                     const std::string& project = "Shop") {
        return TestVersionID(TestID(ProjectID(ActorID(owner), project), name, true), version);
    }
    // The `false` makes this the id of a sequence. A case and a sequence may share a name, so this
    // flag alone decides which of the two is meant.
    static TestVersionID sequenceVersion(const std::string& name, int version) {
        return TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), name, false), version);
    }

    // Gives a protocol without steps or preconditions that can be compared with `==` after a round
    // trip: its date is a whole second, as dates are stored. The comment carries the number, so
    // "protocol 1" in a result shows which protocol was read. The result is not checked here, so a
    // test can pass a value outside the scale.
    static test::CaseExecutionProtocol caseProtocol(const TestVersionID& tv, int nr, test::Result result = test::Pass) {
        test::CaseExecutionProtocol p;
        p.TestVersion = tv;
        p.ProtocolNr = nr;
        p.SUTVersion = "1.0";
        p.SUTVariant = "linux";
        p.ExecutionDate = Time::FromUnix(1700000000);
        p.UserName = "anna";
        p.Result = result;
        p.Comment = "protocol " + std::to_string(nr);
        p.OtherNeededTime = Duration(5 * domain::duration::Second);
        return p;
    }

    // The listed case protocols are what the save tries to link, in the order given. The version
    // is fixed to "Checkout" 1; a test for another sequence overwrites `TestVersion` afterwards.
    // Its values differ from those of `caseProtocol`, so a mix-up of the two kinds shows in a
    // comparison.
    static test::SequenceExecutionProtocol sequenceProtocol(int nr, std::vector<ProtocolID> cases) {
        test::SequenceExecutionProtocol p;
        p.TestVersion = sequenceVersion("Checkout", 1);
        p.ProtocolNr = nr;
        p.Result = test::PartiallySuccessful;
        p.SUTVersion = "2.0";
        p.SUTVariant = "windows";
        p.ExecutionDate = Time::FromUnix(1700000100);
        p.UserName = "bob";
        p.IsAnonymous = true;
        p.CaseExecutionProtocols = cases;
        p.OtherNeededTime = Duration(7 * domain::duration::Minute);
        return p;
    }

    // A failing ASSERT leaves this helper only. The test that called it is marked as failed but
    // runs on, so later failures in the same test may just follow from a save that did not happen.
    void addCase(const test::CaseExecutionProtocol& p) {
        auto st = store.AddCaseProtocol(p, test::CaseVersion{});
        ASSERT_TRUE(st) << st.error().Text();
    }

    // The table name is pasted into the statement, not bound, so pass fixed table names.
    std::int64_t count(const std::string& table) { return rows.Scalar("SELECT COUNT(*) FROM " + table); }
    // Sums the five tables that hold parts of protocols. A sum of 0 therefore proves that a
    // refused save left nothing in any of them, and a sum of 1 that a save wrote a single row in
    // total.
    std::int64_t countAll() {
        return count("test_case_protocols") + count("test_case_step_protocols") +
               count("test_case_protocols_precondition_results") + count("test_sequence_protocols") +
               count("test_sequence_protocols_precondition_results");
    }

    // Has to stay above `store`: members are initialised in the order they are declared, and
    // `store` takes its engine from `rows`. They are destroyed in reverse, so the store goes
    // before the fixture under it.
    testing::RowFixture rows;
    protocolsSQL store{rows.engine()};
    // Row ids, 0 until `SetUp` fills them. The version and precondition ids belong to tables of
    // their own, so equal numbers in two of these fields need not mean the same thing.
    std::int64_t anna = 0, shop = 0, login = 0, loginV1 = 0, loginV2 = 0, pre1 = 0, pre2 = 0, logout = 0;
    std::int64_t checkout = 0, checkoutV1 = 0, seqPre = 0;
};

// Fills the parts a protocol can have, with one step for each of five results, and compares the
// whole object after reading. The values are chosen to catch narrow or lossy columns: quotes, a
// line break, a non-ASCII letter, empty strings, and a step that took 1234567891011 nanoseconds,
// far above the 2147483647 that fits in 32 bits.
TEST_F(ProtocolStoreTest, CaseProtocolRoundTripKeepsEveryPart) {
    test::CaseExecutionProtocol p = caseProtocol(caseVersion("Login", 1), 1, test::Fail);
    // Stored to the second, read back in UTC.
    p.ExecutionDate = Time::FromUnix(1700000000, 987654321).In(2 * 3600);
    // An empty name together with the anonymous flag: the row must hold an empty tester, and the
    // flag must come back from its own column instead of being worked out from the name.
    p.UserName = "";
    p.IsAnonymous = true;
    p.Comment = "crashed \"twice\"\nüber";
    // 90000000000 nanoseconds are 90 seconds, which the last check of this test expects to print
    // as "1m30s".
    p.OtherNeededTime = Duration(90000000000);
    p.StepProtocols = {
        {.NeededTime = Duration(1), .ObservedBehavior = "ok", .Result = test::Pass, .Comment = "", .Visited = true},
        {.NeededTime = Duration(1234567891011),
         .ObservedBehavior = "",
         .Result = test::NotApplicable,
         .Comment = "n/a",
         .Visited = false},
        {.NeededTime = Duration(0),
         .ObservedBehavior = "error 500",
         .Result = test::Fail,
         .Comment = "bug",
         .Visited = true},
        {.NeededTime = Duration(3),
         .ObservedBehavior = "half",
         .Result = test::PartiallySuccessful,
         .Comment = "",
         .Visited = true},
        {.NeededTime = Duration(4),
         .ObservedBehavior = "",
         .Result = test::NotAssessed,
         .Comment = "",
         .Visited = false},
    };
    // Only the precondition's id is stored; its text comes from the version when read.
    p.PreconditionResults = {
        {.Precondition = {.Id = pre2, .TestVersion = 0, .Content = "edited meanwhile"}, .Result = "yes"},
        {.Precondition = {.Id = pre1, .TestVersion = loginV1, .Content = "a user exists"}, .Result = ""},
    };
    // The results above name `pre2` before `pre1`, so the comparison below also shows that they
    // come back in the order given, not by precondition id.
    addCase(p);

    // The row: linked to no sequence, the result by name, times in nanoseconds.
    EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols"), 0);
    EXPECT_EQ(rows.Scalar("SELECT other_needed_time FROM test_case_protocols"), 90000000000);
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC. The protocol was given in
    // a zone two hours ahead, where the clock shows 00:13:20 of the next day, so this fails if
    // local time were stored.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE result = 'Fail' AND tester = '' AND "
                          "execution_date = '2023-11-14 22:13:20'"),
              1);
    EXPECT_EQ(count("test_case_step_protocols"), 5);

    auto got = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Login", 1), 1));
    ASSERT_TRUE(got) << got.error().Text();
    // The expectation differs from what was saved in two places. The date loses its 987654321
    // nanoseconds and its zone, and the first precondition gets the version and text its row
    // holds, replacing "edited meanwhile" and version 0. The second precondition was given as
    // stored, so it needs no change.
    test::CaseExecutionProtocol want = p;
    want.ExecutionDate = Time::FromUnix(1700000000);
    want.PreconditionResults[0].Precondition = {.Id = pre2, .TestVersion = loginV1, .Content = "the shop is open"};
    EXPECT_TRUE(got->ExecutionDate.IsUTC());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->OtherNeededTime.String(), "1m30s");
}

TEST_F(ProtocolStoreTest, ProtocolWithoutStepsOrPreconditionsIsOneRow) {
    addCase(caseProtocol(caseVersion("Login", 2), 1));
    EXPECT_EQ(count("test_case_protocols"), 1);
    // The first check counts one protocol row; this one shows that no step, precondition or
    // sequence row came with it.
    EXPECT_EQ(countAll(), 1);
    auto got = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Login", 2), 1));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->StepProtocols.empty());
    EXPECT_TRUE(got->PreconditionResults.empty());
}

// A result keeps its own text when the precondition it refers to is deleted after the save. The
// entry is still listed, so the count of results stays right, but its precondition reads as a
// default one instead of keeping the old id.
TEST_F(ProtocolStoreTest, PreconditionResultOfAGonePreconditionReadsWithAnEmptyOne) {
    test::CaseExecutionProtocol p = caseProtocol(caseVersion("Login", 1), 1);
    p.PreconditionResults = {
        {.Precondition = {.Id = pre1, .TestVersion = loginV1, .Content = "a user exists"}, .Result = "noted"}};
    addCase(p);
    rows.Exec("DELETE FROM test_case_preconditions WHERE id = ?", {pre1});
    auto got = store.GetCaseExecutionProtocol(p.ID());
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->PreconditionResults.size(), 1u);
    EXPECT_EQ(got->PreconditionResults[0].Precondition, test::Precondition{});
    EXPECT_EQ(got->PreconditionResults[0].Result, "noted");
}

// A precondition result names a precondition of the protocol's own test version or none: an id
// of another project's, another test's or another version's precondition (ids name rows of the
// table of their kind) is refused and stores nothing, whichever way the protocol is saved.
TEST_F(ProtocolStoreTest, PreconditionIdsOfAnotherTestAreRefused) {
    // Builds one precondition for each way an id can be wrong: another project, another case,
    // another version of the same test, and no row at all. Both kinds of protocol are tried
    // through both ways of saving.
    const std::int64_t other = rows.Project(rows.User("mallory"), "Vault");
    const std::int64_t secretCase = rows.CaseVersion(rows.Case(other, "Vault"), 1);
    const std::int64_t secret = rows.CasePrecondition(secretCase, "TOP SECRET: vault code 4711");
    const std::int64_t secretSeq =
        rows.SequencePrecondition(rows.SequenceVersion(rows.Sequence(other, "Vault run"), 1), "SEQ SECRET");
    const std::int64_t ofV2 = rows.CasePrecondition(loginV2, "a second version's");
    const std::int64_t checkoutV2 = rows.SequenceVersion(checkout, 2);
    const std::int64_t seqOfV2 = rows.SequencePrecondition(checkoutV2, "a second sequence version's");
    // Looks up the version row of "Logout" because `SetUp` does not keep its id. The query yields
    // one row, as that case has a single version.
    const std::int64_t logoutPre = rows.CasePrecondition(
        rows.Scalar("SELECT id FROM test_case_versions WHERE test_case_id = ?", {logout}), "logout's");
    const struct {
        const char* name;
        std::int64_t id;
    } caseRows[] = {
        {"another project's case", secret},
        {"another case's", logoutPre},
        {"another version's", ofV2},
        {"no precondition at all", pre1 + 1000},
    };
    for (const auto& row : caseRows) {
        SCOPED_TRACE(row.name);
        test::CaseExecutionProtocol p = caseProtocol(caseVersion("Login", 1), 1);
        // The first entry is a valid precondition and the second the wrong one. The refusal must
        // therefore cover the whole protocol; a store that wrote results one by one and stopped at
        // the bad one would leave rows behind for the count below.
        p.PreconditionResults = {{.Precondition = {.Id = pre1, .TestVersion = 0, .Content = ""}, .Result = "ok"},
                                 {.Precondition = {.Id = row.id, .TestVersion = 0, .Content = ""}, .Result = "x"}};
        EXPECT_FALSE(store.AddCaseProtocol(p, test::CaseVersion{}));
        // Saving by row names the case by its id instead of looking up its name, so the
        // precondition check has to hold here too. The same protocol is tried with both calls,
        // which is possible because the first one stored nothing.
        EXPECT_FALSE(store.AddCaseProtocolOfRun(login, p, {runToken(), 0}));
    }
    const struct {
        const char* name;
        std::int64_t id;
    } sequenceRows[] = {
        {"another project's sequence", secretSeq},
        {"another version's", seqOfV2},
        {"no precondition at all", seqOfV2 + 1000},
    };
    for (const auto& row : sequenceRows) {
        SCOPED_TRACE(row.name);
        test::SequenceExecutionProtocol p = sequenceProtocol(1, {});
        p.PreconditionResults = {{.Precondition = {.Id = row.id, .TestVersion = 0, .Content = ""}, .Result = "x"}};
        EXPECT_FALSE(store.AddSequenceProtocol(p, test::SequenceVersion{}));
        EXPECT_FALSE(store.AddSequenceProtocolOfRun(checkout, p, {}, {}, runToken(), nullptr));
    }
    // Four case rows and three sequence rows, each tried in two ways, make 14 refused saves, and
    // no table may hold anything after them.
    EXPECT_EQ(countAll(), 0);

    // The own ones pass, also with no precondition named.
    test::CaseExecutionProtocol own = caseProtocol(caseVersion("Login", 1), 1);
    // Id 0 means that the result names no precondition. It is accepted and stored as a row like
    // the other, which is why two case results are counted below.
    own.PreconditionResults = {{.Precondition = {.Id = pre2, .TestVersion = 0, .Content = ""}, .Result = "ok"},
                               {.Precondition = {.Id = 0, .TestVersion = 0, .Content = ""}, .Result = "none"}};
    ASSERT_TRUE(store.AddCaseProtocolOfRun(login, own, {runToken(), 0}));
    test::SequenceExecutionProtocol seq = sequenceProtocol(1, {});
    seq.PreconditionResults = {{.Precondition = {.Id = seqPre, .TestVersion = 0, .Content = ""}, .Result = "x"}};
    ASSERT_TRUE(store.AddSequenceProtocolOfRun(checkout, seq, {}, {}, runToken(), nullptr));
    EXPECT_EQ(count("test_case_protocols_precondition_results"), 2);
    EXPECT_EQ(count("test_sequence_protocols_precondition_results"), 1);
}

// Results stored before ids were checked may name another test's precondition: they read with
// an empty one, never with that test's text.
TEST_F(ProtocolStoreTest, AStoredForeignPreconditionIdNeverReadsAnotherTestsText) {
    // The reads have to check ownership on their own, apart from the check made on saving. Foreign
    // ids are therefore put under protocols of "Login" and "Checkout", and neither the single
    // reads nor the project list may show the other tests' text.
    const std::int64_t other = rows.Project(rows.User("mallory"), "Vault");
    const std::int64_t secret =
        rows.CasePrecondition(rows.CaseVersion(rows.Case(other, "Vault"), 1), "TOP SECRET: vault code 4711");
    const std::int64_t secretSeq =
        rows.SequencePrecondition(rows.SequenceVersion(rows.Sequence(other, "Vault run"), 1), "SEQ SECRET");
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {}), test::SequenceVersion{}));
    const std::int64_t caseProtocolRow = rows.Scalar("SELECT id FROM test_case_protocols");
    const std::int64_t seqProtocolRow = rows.Scalar("SELECT id FROM test_sequence_protocols");
    // A sequence precondition id and a case precondition id may be equal numbers: each names a
    // row of its own table only.
    for (std::int64_t id : {secret, secretSeq, seqPre})
        rows.Exec(
            "INSERT INTO test_case_protocols_precondition_results (protocol_id, precondition_id, "
            "precondition_result) VALUES (?, ?, 'forged')",
            {caseProtocolRow, id});
    for (std::int64_t id : {secret, secretSeq, pre1})
        rows.Exec(
            "INSERT INTO test_sequence_protocols_precondition_results (protocol_id, precondition_id, "
            "precondition_result) VALUES (?, ?, 'forged')",
            {seqProtocolRow, id});

    auto c = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Login", 1), 1));
    ASSERT_TRUE(c) << c.error().Text();
    auto q = store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1));
    ASSERT_TRUE(q) << q.error().Text();
    auto lists = store.GetSequenceExecutionProtocolsForProject(ProjectID(ActorID("anna"), "Shop"));
    ASSERT_TRUE(lists);
    // Holds pointers into `c`, `q` and `lists`, which must stay alive and unchanged while it is
    // used. The sequence protocol appears twice, from the single read and from the project list,
    // so that both ways of reading are held to the same rule.
    const std::pair<const json::List<test::PreconditionResult>*, std::int64_t> read[] = {
        {&c->PreconditionResults, loginV1},
        {&q->PreconditionResults, checkoutV1},
        {&lists->front().PreconditionResults, checkoutV1},
    };
    for (const auto& [results, ownVersion] : read) {
        // Three forged rows went in and three must come out: a foreign precondition is blanked,
        // but its result is not dropped from the list.
        ASSERT_EQ(results->size(), 3u);
        for (const auto& r : *results) {
            EXPECT_EQ(r.Result, "forged");
            // Only a precondition of the protocol's own test reads with its text.
            if (r.Precondition.Id != 0) EXPECT_EQ(r.Precondition.TestVersion, ownVersion) << r.Precondition.Content;
            EXPECT_EQ(r.Precondition.Content.find("SECRET"), std::string::npos) << r.Precondition.Content;
        }
    }
}

TEST_F(ProtocolStoreTest, ProtocolOfAMissingTestIsRefusedAndNothingStored) {
    // An owner who exists but has no project. The last row below uses it to tell "no project" from
    // "no owner" for an id whose project name exists under somebody else.
    rows.User("carl");
    struct Case {
        TestVersionID version;
        std::string error;
    } cases[] = {
        {caseVersion("Nope", 1), "no test case with name \"Nope\""},
        {caseVersion("Checkout", 1), "no test case with name \"Checkout\""},  // a sequence, not a case
        {caseVersion("Login", 1, "anna", "Nowhere"), "no project with name \"Nowhere\""},
        {caseVersion("Login", 1, "nobody", "Shop"), "no owner with name \"nobody\""},
        {caseVersion("Login", 1, "carl", "Shop"), "no project with name \"Shop\""},
    };
    for (const auto& c : cases) {
        test::CaseExecutionProtocol p = caseProtocol(c.version, 1);
        // Gives each refused protocol a step and a precondition result, so that the count at the
        // end would also notice leftovers in those tables, not just in the protocol table.
        p.StepProtocols = {
            {.NeededTime = Duration(1), .ObservedBehavior = "x", .Result = test::Pass, .Comment = "", .Visited = true}};
        p.PreconditionResults = {{.Precondition = {.Id = pre1, .TestVersion = loginV1, .Content = ""}, .Result = "r"}};
        auto st = store.AddCaseProtocol(p, test::CaseVersion{});
        ASSERT_FALSE(st) << c.error;
        // Saves report their failures in aggregated form, so the expected text goes through
        // `oneError`. The message names the first part of the id that is missing, going from owner
        // to project to test.
        EXPECT_EQ(st.error().Text(), oneError(c.error));
    }

    // The same for a sequence: "Login" exists, but as a case, and the look-up for a sequence
    // protocol must not find it.
    test::SequenceExecutionProtocol s = sequenceProtocol(1, {});
    s.TestVersion = sequenceVersion("Login", 1);  // a case, not a sequence
    s.PreconditionResults = {{.Precondition = {.Id = seqPre, .TestVersion = checkoutV1, .Content = ""}, .Result = "r"}};
    auto st = store.AddSequenceProtocol(s, test::SequenceVersion{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no test sequence with name \"Login\""));
    EXPECT_EQ(countAll(), 0);
}

// An enum can hold numbers that none of its names stand for, here made by casts. The store has to
// refuse them itself, since the result is stored by name and such a value has none. The protocol,
// a single step and a sequence protocol are tried in turn.
TEST_F(ProtocolStoreTest, ResultOutsideTheScaleIsRefused) {
    test::CaseExecutionProtocol bad = caseProtocol(caseVersion("Login", 1), 1, static_cast<test::Result>(7));
    auto st = store.AddCaseProtocol(bad, test::CaseVersion{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("invalid result 7"));

    // The protocol's own result is fine and just the step's is wrong. The count at the end shows
    // that the good protocol row was not kept without its step.
    test::CaseExecutionProtocol badStep = caseProtocol(caseVersion("Login", 1), 1);
    badStep.StepProtocols = {{.NeededTime = Duration(1),
                              .ObservedBehavior = "",
                              .Result = static_cast<test::Result>(-1),
                              .Comment = "",
                              .Visited = true}};
    st = store.AddCaseProtocol(badStep, test::CaseVersion{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("invalid result -1"));

    test::SequenceExecutionProtocol badSequence = sequenceProtocol(1, {});
    badSequence.Result = static_cast<test::Result>(5);
    auto ss = store.AddSequenceProtocol(badSequence, test::SequenceVersion{});
    ASSERT_FALSE(ss);
    EXPECT_EQ(countAll(), 0);
}

// A deleted case keeps its row and protocols; a case made again under its name starts its own
// history: numbered on after the old protocols, but none of them listed, counted or read as its.
TEST_F(ProtocolStoreTest, ACaseMadeAgainUnderTheNameOfADeletedOneStartsItsOwnHistory) {
    const TestID loginID(ProjectID(ActorID("anna"), "Shop"), "Login", true);
    const ProjectID shopID(ActorID("anna"), "Shop");
    // One protocol in each version, the first of which is then linked to a sequence protocol. The
    // second stays free, so that the end of the test can try to link it after its case was
    // deleted.
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 2), 2));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1)}),
                                          test::SequenceVersion{}));
    // What deleting a case does: its versions go, its row stays, marked.
    rows.Exec("DELETE FROM test_case_versions WHERE test_case_id = ?", {login});
    rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {login});

    // While the deleted row is the single one of that name, a save fails as if the case had never
    // existed. The list on the next lines is empty instead of failing, as for a name that was
    // never used.
    auto refused = store.AddCaseProtocol(caseProtocol(caseVersion("Login", 1), 3), test::CaseVersion{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), oneError("no test case with name \"Login\""));
    EXPECT_TRUE(store.GetCaseExecutionProtocols(loginID).value().empty());

    std::int64_t again = rows.Case(shop, "Login");
    rows.CaseVersion(again, 1);
    // A numbering object made on the spot remembers nothing, so its answer comes from the stored
    // rows alone. Numbers 1 and 2 are stored under the name, by the deleted case, and so the next
    // is 3.
    auto nr = test::ProtocolNumbering().Next(store, caseVersion("Login", 1));
    ASSERT_TRUE(nr) << nr.error().Text();
    EXPECT_EQ(*nr, 3) << "numbers never collide with the deleted case's";
    addCase(caseProtocol(caseVersion("Login", 1), *nr));

    auto own = store.GetCaseExecutionProtocols(loginID);
    ASSERT_TRUE(own) << own.error().Text();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().ProtocolNr, 3);
    // Counts by row id, not by name: the two old protocols are still stored under the deleted
    // case, they are just not listed as the new one's.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_case = ?", {login}), 2);

    auto listed = store.ListProjectCaseProtocols(shopID);
    ASSERT_TRUE(listed) << listed.error().Text();
    // The project list is the one that keeps protocols of deleted cases: 1 and 2 of the old case
    // and 3 of the new. All three carry the name "Login", so the mark is what tells them apart,
    // and it must be set for the numbers other than 3.
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& p : *listed) {
        EXPECT_EQ(id::TestID(p.Protocol.TestVersion).Test(), "Login");
        EXPECT_EQ(p.CaseDeleted, p.Protocol.ProtocolNr != 3) << p.Protocol.ProtocolNr;
    }

    auto latest = store.LatestCaseProtocols(shopID);
    ASSERT_TRUE(latest) << latest.error().Text();
    ASSERT_EQ(latest->size(), 1u) << "the deleted case's protocols do not count";
    EXPECT_EQ(latest->front().ProtocolNr, 3);

    // The stored sequence protocol still reads the case protocol it lists, and a new sequence
    // protocol cannot link the deleted case's protocols.
    auto seq = store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1));
    ASSERT_TRUE(seq) << seq.error().Text();
    auto linked = store.GetLinkedCaseProtocols(seq->ID());
    ASSERT_TRUE(linked) << linked.error().Text();
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ(linked->front().Protocol.Comment, "protocol 1");
    EXPECT_TRUE(linked->front().CaseDeleted);
    // Listed under the name, the deleted case's protocol is none of the new case's, so a new
    // sequence protocol links nothing of it; the new case's own is linked.
    ASSERT_TRUE(store.AddSequenceProtocol(
        sequenceProtocol(2, {ProtocolID(caseVersion("Login", 2), 2), ProtocolID(caseVersion("Login", 1), 3)}),
        test::SequenceVersion{}));
    // Of the old case's two protocols, number 1 was linked before the deletion and number 2 must
    // still be free, which leaves one with 0. The next query finds number 3 linked, the new case's
    // single protocol.
    EXPECT_EQ(
        rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_case = ? AND test_sequence = 0", {login}), 1);
    EXPECT_EQ(
        rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_case = ? AND test_sequence > 0", {again}), 1);
}

TEST_F(ProtocolStoreTest, SequenceProtocolLinksItsCaseProtocols) {
    // Three protocols, of which the sequence lists the last two. "Login" 1 is the control: it has
    // the same case and version as a listed one and differs in its number alone, so it shows that
    // linking looks at the number as well.
    addCase(caseProtocol(caseVersion("Login", 1), 1));  // on its own
    addCase(caseProtocol(caseVersion("Logout", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 1), 2));
    const std::int64_t logoutRow = rows.Scalar("SELECT id FROM test_case_protocols WHERE test_case = ?", {logout});
    // Read before the link is made, to compare with the same protocol afterwards. The link column
    // is not part of what a case protocol reads as, so the two must be equal.
    auto before = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Logout", 1), 1));
    ASSERT_TRUE(before);

    // Lists "Login" before "Logout" although they were saved the other way round. The read gives
    // them in saving order, so the expected value below swaps them: the order of the list given
    // here is not kept.
    test::SequenceExecutionProtocol s =
        sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 2), ProtocolID(caseVersion("Logout", 1), 1)});
    s.PreconditionResults = {{.Precondition = {.Id = seqPre, .TestVersion = 0, .Content = ""}, .Result = "it is"}};
    auto st = store.AddSequenceProtocol(s, test::SequenceVersion{});
    ASSERT_TRUE(st) << st.error().Text();

    const std::int64_t seqRow = rows.Scalar("SELECT id FROM test_sequence_protocols");
    EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols WHERE id = ?", {logoutRow}), seqRow);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = ?", {seqRow}), 2);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = 0"), 1);
    // Nothing else of a linked case protocol changes.
    auto after = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Logout", 1), 1));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);

    auto got = store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1));
    ASSERT_TRUE(got) << got.error().Text();
    // The case protocols come in the order they were saved.
    test::SequenceExecutionProtocol want = s;
    want.CaseExecutionProtocols = {ProtocolID(caseVersion("Logout", 1), 1), ProtocolID(caseVersion("Login", 1), 2)};
    // The precondition as the sequence version holds it.
    want.PreconditionResults[0].Precondition = {
        .Id = seqPre, .TestVersion = checkoutV1, .Content = "the cart is empty"};
    EXPECT_EQ(*got, want);

    // The case list holds those recorded within the sequence too, in the order of saving.
    auto list = store.GetCaseExecutionProtocols(TestID(ProjectID(ActorID("anna"), "Shop"), "Login", true));
    // Two protocols are expected, number 1 recorded on its own and number 2 within the sequence.
    // The read does not filter by the link.
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ProtocolNr, 1);
    EXPECT_EQ((*list)[1].ProtocolNr, 2);
}

TEST_F(ProtocolStoreTest, SequenceProtocolWithoutCaseProtocols) {
    // Stored so that there is something a save with an empty list could link by mistake; it must
    // keep 0.
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    auto st = store.AddSequenceProtocol(sequenceProtocol(1, {}), test::SequenceVersion{});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence <> 0"), 0);
    auto got = store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->CaseExecutionProtocols.empty());
    EXPECT_TRUE(got->PreconditionResults.empty());
}

// A listed case that does not exist is no error for the sequence protocol. The entry before it
// stays linked, the one after it is not looked at, and the save succeeds. With "Login", "Gone",
// "Logout", just "Login" is linked and read back.
TEST_F(ProtocolStoreTest, LinkingStopsAtTheFirstCaseThatIsNotFound) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Logout", 1), 1));
    test::SequenceExecutionProtocol s =
        sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1), ProtocolID(caseVersion("Gone", 1), 1),
                             ProtocolID(caseVersion("Logout", 1), 1)});
    auto st = store.AddSequenceProtocol(s, test::SequenceVersion{});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rows.Scalar("SELECT test_sequence <> 0 FROM test_case_protocols WHERE test_case = ?", {login}), 1);
    EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols WHERE test_case = ?", {logout}), 0);
    auto got = store.GetSequenceExecutionProtocol(s.ID());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->CaseExecutionProtocols, (std::vector<ProtocolID>{ProtocolID(caseVersion("Login", 1), 1)}));
}

// The other project has a case of the same name with a protocol of the same version and number, so
// the listed id does exist. The sequence protocol is still saved, but a link does not cross
// projects and the case protocol keeps 0.
TEST_F(ProtocolStoreTest, CaseProtocolsOfAnotherProjectAreNotLinked) {
    std::int64_t other = rows.Project(anna, "Other");
    rows.Case(other, "Login");
    addCase(caseProtocol(caseVersion("Login", 1, "anna", "Other"), 1));
    auto st = store.AddSequenceProtocol(sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1, "anna", "Other"), 1)}),
                                        test::SequenceVersion{});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols"), 0);
}

// A look-up that fails, here for an owner who does not exist, is an error and not a missing case.
// The first entry is one that can be linked, so the checks show that its link, the sequence
// protocol and its precondition result are all absent after the failure.
TEST_F(ProtocolStoreTest, FailedLinkLookupStoresNothingOfTheSequenceProtocol) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    test::SequenceExecutionProtocol s =
        sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1), ProtocolID(caseVersion("Login", 1, "nobody"), 1)});
    s.PreconditionResults = {{.Precondition = {.Id = seqPre, .TestVersion = checkoutV1, .Content = ""}, .Result = "r"}};
    auto st = store.AddSequenceProtocol(s, test::SequenceVersion{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no owner with name \"nobody\""));
    EXPECT_EQ(count("test_sequence_protocols"), 0);
    EXPECT_EQ(count("test_sequence_protocols_precondition_results"), 0);
    EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols"), 0);
}

TEST_F(ProtocolStoreTest, ALinkedCaseProtocolIsNeverLinkedAgain) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Logout", 1), 1));
    const ProtocolID login1(caseVersion("Login", 1), 1), logout1(caseVersion("Logout", 1), 1);
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {login1}), test::SequenceVersion{}));
    // The row id that the first link must still point to after both refused saves.
    const std::int64_t first = rows.Scalar("SELECT id FROM test_sequence_protocols");

    struct Row {
        const char* name;
        std::vector<ProtocolID> listed;
        std::string problem;
    };
    // Both rows start with `logout1`, which is free and could be linked, and have the problem in
    // second place. The position in the message counts from 1. The first row runs into a link made
    // by an earlier sequence protocol, the second into one that would be its own.
    for (const Row& row : {Row{"linked before", {logout1, login1}, "position 2 a protocol that belongs to another"},
                           Row{"listed twice", {logout1, logout1}, "position 2 a protocol that it lists before"}}) {
        test::SequenceExecutionProtocol forged = sequenceProtocol(2, row.listed);
        forged.PreconditionResults = {{.Precondition = {.Id = seqPre, .TestVersion = 0, .Content = ""}, .Result = "r"}};
        auto st = store.AddSequenceProtocol(forged, test::SequenceVersion{});
        ASSERT_FALSE(st) << row.name;
        // Unlike a missing case, this is refused as bad input, with status 400, instead of being
        // passed over.
        EXPECT_EQ(st.error().Status(), 400) << row.name;
        EXPECT_EQ(st.error().Title(), "Invalid sequence protocol") << row.name;
        EXPECT_NE(st.error().Message().find(row.problem), std::string::npos)
            << row.name << ": " << st.error().Message();
        // Nothing of it is stored, and no link moved.
        EXPECT_EQ(count("test_sequence_protocols"), 1) << row.name;
        EXPECT_EQ(count("test_sequence_protocols_precondition_results"), 0) << row.name;
        // After each refusal "Login" still belongs to the first sequence protocol and "Logout" to
        // none, so the second row starts from the same state as the first.
        EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols WHERE test_case = ?", {login}), first);
        EXPECT_EQ(rows.Scalar("SELECT test_sequence FROM test_case_protocols WHERE test_case = ?", {logout}), 0);
    }
}

// A sequence protocol's case protocols are found by their stored links and rows, never by
// name: whatever happens to a listed case after the run, the sequence protocol reads the very
// protocols it recorded, marked when their case was deleted, and a case made again under the
// name (even one holding a protocol of the same version and number, as older data may) is
// another case.
enum class After { Nothing, Renamed, Deleted, DeletedAndMadeAgain };
// Takes the fixture's data and adds the parameter. `SetUp` runs again for each value, so the
// changes made for one do not reach the next.
class LinkedCaseProtocolsTest : public ProtocolStoreTest, public ::testing::WithParamInterface<After> {};
INSTANTIATE_TEST_SUITE_P(WhateverHappensToTheCase, LinkedCaseProtocolsTest,
                         ::testing::Values(After::Nothing, After::Renamed, After::Deleted, After::DeletedAndMadeAgain));

// Saves a run of two cases, changes the first case as the parameter says, and then reads the
// sequence protocol in four ways: with cases, without them, in the list of its sequence and in
// that of its project. "Logout" is left alone as the second entry, so that a mark or a case put at
// the wrong position would show.
TEST_P(LinkedCaseProtocolsTest, SequenceProtocolsFindTheirCaseProtocolsByTheirRows) {
    const ProtocolID seqID(sequenceVersion("Checkout", 1), 1);
    const After after = GetParam();
    {
        // Has a step and a comment of its own, so that the comparison covers more than the
        // protocol row and a protocol of the same number from another case could not pass for it.
        test::CaseExecutionProtocol run = caseProtocol(caseVersion("Login", 1), 1, test::Pass);
        run.Comment = "RUN-OF-LOGIN-IN-SEQ";
        run.StepProtocols = {{.NeededTime = Duration(3),
                              .ObservedBehavior = "as expected",
                              .Result = test::Pass,
                              .Comment = "",
                              .Visited = true}};
        addCase(run);
        addCase(caseProtocol(caseVersion("Logout", 1), 1));
        ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {run.ID(), ProtocolID(caseVersion("Logout", 1), 1)}),
                                              test::SequenceVersion{}));

        std::string name = "Login";
        if (after == After::Renamed) {
            // The name column changes and the row id stays, so the link still holds. A read by the
            // recorded name would find nothing here.
            name = "Sign in";
            rows.Exec("UPDATE test_cases SET name = ? WHERE id = ?", {name, login});
        }
        if (after == After::Deleted || after == After::DeletedAndMadeAgain) {
            rows.Exec("DELETE FROM test_case_versions WHERE test_case_id = ?", {login});
            rows.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", {login});
        }
        if (after == After::DeletedAndMadeAgain) {
            const std::int64_t again = rows.Case(shop, "Login");
            rows.CaseVersion(again, 1);
            // Inserted by SQL with version 1 and number 1, the same as the recorded run, which
            // numbering would not hand out. Name, version and number now fit two protocols, and a
            // look-up by them could return this one; its result and comment would give that away.
            rows.Exec(
                "INSERT INTO test_case_protocols (protocol_nr, test_case, test_version, project_row_id, result, "
                "comment) VALUES (1, ?, 1, ?, 'Fail', 'RUN-OF-ANOTHER')",
                {again, shop});
        }
        const bool deleted = after == After::Deleted || after == After::DeletedAndMadeAgain;

        auto linked = store.GetLinkedCaseProtocols(seqID, LinkedParts::WithCases);
        ASSERT_TRUE(linked) << linked.error().Text();
        ASSERT_EQ(linked->size(), 2u);
        const LinkedCaseProtocol& first = (*linked)[0];
        test::CaseExecutionProtocol want = run;
        // The protocol reads with the name the case has now: "Sign in" after a rename, "Login" in
        // the other variants. The rest must be as it was saved.
        want.TestVersion = caseVersion(name, 1);
        EXPECT_EQ(first.Protocol, want) << "exactly what was recorded";
        EXPECT_EQ(first.CaseDeleted, deleted);
        EXPECT_EQ(first.Case.has_value(), !deleted) << "a deleted case's versions went with it";
        if (first.Case) {
            EXPECT_EQ(first.Case->Id, login);
            EXPECT_EQ(first.Case->Name, name);
            // The case comes with both of its versions, not just the one the run was recorded
            // against.
            EXPECT_EQ(first.Case->TestCaseVersions.size(), 2u);
        }
        const LinkedCaseProtocol& second = (*linked)[1];
        EXPECT_EQ(second.Protocol.Comment, "protocol 1");
        EXPECT_FALSE(second.CaseDeleted);
        ASSERT_TRUE(second.Case);
        EXPECT_EQ(second.Case->Id, logout);

        auto bare = store.GetLinkedCaseProtocols(seqID);
        ASSERT_TRUE(bare) << bare.error().Text();
        ASSERT_EQ(bare->size(), 2u);
        EXPECT_EQ((*bare)[0].Protocol, want);
        EXPECT_FALSE((*bare)[0].Case) << "cases only when asked for";

        // The lists carry the same marks, position by position.
        const ProjectID shopID(ActorID("anna"), "Shop");
        auto marked = store.ListMarkedSequenceProtocols(TestID(shopID, "Checkout", false));
        auto ofProject = store.ListMarkedProjectSequenceProtocols(shopID);
        ASSERT_TRUE(marked && ofProject);
        // Goes over both lists through pointers, so `marked` and `ofProject` must outlive the
        // loop. Each protocol must equal the single read of the same sequence protocol.
        for (const auto* list : {&*marked, &*ofProject}) {
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ(list->front().Protocol, store.GetSequenceExecutionProtocol(seqID).value());
            // One mark for each linked case protocol, in the order of the protocol's list: "Login"
            // first, then "Logout". For a deleted case this is {true, false}.
            EXPECT_EQ(list->front().CaseDeleted, (std::vector<bool>{deleted, false}));
        }
    }

    // An unknown protocol number and an unknown sequence are errors, not empty lists. The second
    // text is compared without `oneError`, since this read gives its failure as it is.
    auto missing = store.GetLinkedCaseProtocols(ProtocolID(sequenceVersion("Checkout", 1), 7));
    ASSERT_FALSE(missing);
    auto noSequence = store.GetLinkedCaseProtocols(ProtocolID(sequenceVersion("Gone", 1), 1));
    ASSERT_FALSE(noSequence);
    EXPECT_EQ(noSequence.error().Text(), "no test sequence with name \"Gone\"");
}

// A case made under the name of a deleted case that keeps protocols, whether created anew or
// copied from another case, has a row of its own and numbers its protocols on after the deleted
// case's, so that the name, version and number of a protocol name one protocol.
TEST_F(ProtocolStoreTest, ACaseCreatedOrCopiedUnderADeletedCasesNameNumbersOn) {
    // Works through the real case store instead of SQL, so that deleting and adding do what the
    // program does. Its constructor also takes a comment store over the same engine.
    casesSQL cases{rows.engine(), std::make_shared<commentsSql>(rows.engine())};
    const ProjectID shopID(ActorID("anna"), "Shop");
    const TestID loginID(shopID, "Login", true);
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 2), 2));
    auto stored = cases.Get(loginID);
    // Two levels are checked before the case is used: whether the read worked, and whether it
    // found a case.
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE(cases.Delete(**stored));

    enum class Way { Created, Copied };
    // Both ways have to give 3. Each round deletes its case at the end, which frees the name for
    // the next, and neither round saves a protocol, so the highest stored number stays 2.
    for (Way way : {Way::Created, Way::Copied}) {
        SCOPED_TRACE(way == Way::Created ? "created" : "copied");
        test::Case made;
        if (way == Way::Copied) {
            auto source = cases.Get(TestID(shopID, "Logout", true));
            ASSERT_TRUE(source && *source);
            // A full copy, so it still carries the row id of "Logout" and its versions. Adding it
            // must not reuse that identity, which the checks below look at through the id and the
            // number.
            made = **source;  // what the duplication stores: the source under the new name
            made.Name = "Login";
        } else {
            made = test::NewTestCase("Login", "new", {}, {}, {}, {}, shopID);
        }
        ASSERT_TRUE(cases.Add(made));
        auto again = cases.Get(loginID);
        ASSERT_TRUE(again && *again);
        EXPECT_NE((*again)->Id, login) << "a row of its own";
        auto nr = test::ProtocolNumbering().Next(store, caseVersion("Login", 1));
        ASSERT_TRUE(nr) << nr.error().Text();
        EXPECT_EQ(*nr, 3);
        ASSERT_TRUE(cases.Delete(**again));
    }
}

// A sequence deleted with its protocols lets go of the case protocols recorded in them, in the
// same transaction: they stay with their cases, no sequence protocol lists them, and no later one
// can take them over.
TEST_F(ProtocolStoreTest, ADeletedSequenceLetsGoOfItsCaseProtocols) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Logout", 1), 1));
    // Never listed by the sequence, so it must keep 0 while the two others go to -1. Without it a
    // deletion that changed every case protocol would pass.
    addCase(caseProtocol(caseVersion("Login", 1), 2));  // on its own
    ASSERT_TRUE(store.AddSequenceProtocol(
        sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1), ProtocolID(caseVersion("Logout", 1), 1)}),
        test::SequenceVersion{}));
    const std::int64_t seqRow = rows.Scalar("SELECT id FROM test_sequence_protocols");
    ASSERT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = ?", {seqRow}), 2);

    // A plain DELETE on the sequence table, without a call to the store, so the clean-up of the
    // protocols and links has to follow from this one statement.
    rows.Exec("DELETE FROM test_sequences WHERE id = ?", {checkout});
    EXPECT_EQ(count("test_sequence_protocols"), 0);
    EXPECT_EQ(count("test_case_protocols"), 3) << "the case protocols stay";
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = ?", {seqRow}), 0);
    // -1 means "was linked to a protocol that is gone" and 0 "was never linked". Setting these two
    // back to 0 would let a later sequence protocol claim them.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = -1"), 2);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols WHERE test_sequence = 0"), 1);
    auto kept = store.GetCaseExecutionProtocols(TestID(ProjectID(ActorID("anna"), "Shop"), "Login", true));
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(kept->size(), 2u);

    // A new sequence under the old name, with a protocol of the same number 1. To the store the
    // listed case protocol still belongs to another, because its link is -1 and not 0, so the save
    // is refused with 400.
    checkout = rows.Sequence(shop, "Checkout");
    rows.SequenceVersion(checkout, 1);
    auto moved = store.AddSequenceProtocol(sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1)}),
                                           test::SequenceVersion{});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Status(), 400);
}

TEST_F(ProtocolStoreTest, ListsPerTestAndPerProjectInTheOrderSaved) {
    // Saved with versions and numbers out of order on purpose. Sorting by number, version or case
    // name would give another order than the one expected below, so the lists have to follow the
    // order of saving.
    addCase(caseProtocol(caseVersion("Login", 2), 3));
    addCase(caseProtocol(caseVersion("Logout", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 1), 2));
    // Another project's protocols stay out.
    std::int64_t other = rows.Project(anna, "Other");
    rows.Case(other, "Login");
    // Same owner and same case name, but another project. Number 9 would stand out in the lists of
    // "Shop".
    addCase(caseProtocol(caseVersion("Login", 1, "anna", "Other"), 9));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(2, {}), test::SequenceVersion{}));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {}), test::SequenceVersion{}));

    // Shortens a list to texts such as "Login v2 #3", so that one comparison covers order, version
    // and number, and a failure prints readable values. It works for both kinds of protocol
    // because they share these field names.
    auto ids = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& p : list) {
            out.push_back(p.TestVersion.Test() + " v" + std::to_string(p.TestVersion.TestVersion()) + " #" +
                          std::to_string(p.ProtocolNr));
        }
        return out;
    };
    const ProjectID project(ActorID("anna"), "Shop");

    auto perTest = store.GetCaseExecutionProtocols(TestID(project, "Login", true));
    ASSERT_TRUE(perTest) << perTest.error().Text();
    EXPECT_EQ(ids(*perTest), (std::vector<std::string>{"Login v2 #3", "Login v1 #1", "Login v1 #2"}));
    // The kind must come back with the id as well; the short texts do not show it.
    for (const auto& p : *perTest) EXPECT_TRUE(p.TestVersion.IsCase());

    auto perProject = store.GetCaseExecutionProtocolsForProject(project);
    ASSERT_TRUE(perProject) << perProject.error().Text();
    EXPECT_EQ(ids(*perProject),
              (std::vector<std::string>{"Login v2 #3", "Logout v1 #1", "Login v1 #1", "Login v1 #2"}));

    auto sequences = store.GetSequenceExecutionProtocols(TestID(project, "Checkout", false));
    ASSERT_TRUE(sequences) << sequences.error().Text();
    EXPECT_EQ(ids(*sequences), (std::vector<std::string>{"Checkout v1 #2", "Checkout v1 #1"}));
    for (const auto& p : *sequences) EXPECT_FALSE(p.TestVersion.IsCase());
    auto sequencesOfProject = store.GetSequenceExecutionProtocolsForProject(project);
    ASSERT_TRUE(sequencesOfProject) << sequencesOfProject.error().Text();
    EXPECT_EQ(ids(*sequencesOfProject), ids(*sequences));
}

TEST_F(ProtocolStoreTest, ListsOfMissingTestsProjectsAndOwners) {
    const ProjectID shopID(ActorID("anna"), "Shop");
    const ProjectID nowhere(ActorID("anna"), "Nowhere");
    const ProjectID noOwner(ActorID("nobody"), "Shop");

    // A test or project that is not there gives an empty list.
    auto a = store.GetCaseExecutionProtocols(TestID(shopID, "Nope", true));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_TRUE(a->empty());
    auto b = store.GetSequenceExecutionProtocols(TestID(shopID, "Nope", false));
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_TRUE(b->empty());
    auto c = store.GetCaseExecutionProtocolsForProject(nowhere);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->empty());
    auto d = store.GetSequenceExecutionProtocolsForProject(nowhere);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(d->empty());
    auto e = store.GetCaseExecutionProtocolsForProject(shopID);  // no protocols yet
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_TRUE(e->empty());

    // A missing project of a test, or a missing owner, is an error.
    auto f = store.GetCaseExecutionProtocols(TestID(nowhere, "Login", true));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), oneError("no project with name \"Nowhere\""));
    auto g = store.GetCaseExecutionProtocols(TestID(noOwner, "Login", true));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), oneError("no owner with name \"nobody\""));
    auto h = store.GetSequenceExecutionProtocolsForProject(noOwner);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), oneError("no owner with name \"nobody\""));
}

TEST_F(ProtocolStoreTest, SingleReadOfAMissingProtocolOrTestIsAnError) {
    // One protocol of each kind is stored, so a wrong number or version is refused although the
    // test does have protocols, not because the tables are empty.
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {}), test::SequenceVersion{}));

    // `isCase` chooses which read is called. Rows three to six fail on the owner or the test
    // itself or, for number 2 of "Checkout", on the number; the first two differ in whether the
    // number or the version is the wrong part.
    struct Case {
        ProtocolID id;
        bool isCase;
        std::string error;
    } cases[] = {
        {ProtocolID(caseVersion("Login", 1), 2), true,
         "no case protocol with number 2 for version 1 of test case \"Login\""},
        {ProtocolID(caseVersion("Login", 2), 1), true,
         "no case protocol with number 1 for version 2 of test case \"Login\""},
        {ProtocolID(caseVersion("Nope", 1), 1), true, "no test case with name \"Nope\""},
        {ProtocolID(caseVersion("Login", 1, "nobody"), 1), true, "no owner with name \"nobody\""},
        {ProtocolID(sequenceVersion("Checkout", 1), 2), false,
         "no sequence protocol with number 2 for version 1 of test sequence \"Checkout\""},
        {ProtocolID(sequenceVersion("Login", 1), 1), false, "no test sequence with name \"Login\""},
    };
    for (const auto& c : cases) {
        // The single reads give their failures as they are, not aggregated.
        if (c.isCase) {
            auto r = store.GetCaseExecutionProtocol(c.id);
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().Text(), c.error);
        } else {
            auto r = store.GetSequenceExecutionProtocol(c.id);
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().Text(), c.error);
        }
    }
}

// A damaged result fails the read instead of being replaced by a default. One bad row is enough to
// fail a whole list, while the undamaged protocol beside it can still be read alone.
TEST_F(ProtocolStoreTest, StoredResultThatIsNoNameFailsEveryReadOfIt) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 1), 2));
    // The column holds names such as "Pass", so a number written as text is not one of them.
    rows.Exec("UPDATE test_case_protocols SET result = '7' WHERE protocol_nr = 2");
    const ProjectID project(ActorID("anna"), "Shop");

    auto list = store.GetCaseExecutionProtocols(TestID(project, "Login", true));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Text(), oneError("Invalid string for result"));
    auto all = store.GetCaseExecutionProtocolsForProject(project);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Text(), oneError("Invalid string for result"));
    auto one = store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Login", 1), 2));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Text(), "Invalid string for result");
    EXPECT_TRUE(store.GetCaseExecutionProtocol(ProtocolID(caseVersion("Login", 1), 1)));

    // A step's result too; and a sequence protocol holding such a case protocol.
    rows.Exec("UPDATE test_case_protocols SET result = 'Pass'");
    test::CaseExecutionProtocol withStep = caseProtocol(caseVersion("Logout", 1), 1);
    withStep.StepProtocols = {
        {.NeededTime = Duration(1), .ObservedBehavior = "", .Result = test::Pass, .Comment = "", .Visited = true}};
    addCase(withStep);
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(1, {withStep.ID()}), test::SequenceVersion{}));
    // Names are matched with their case: "pass" is not "Pass".
    rows.Exec("UPDATE test_case_step_protocols SET result = 'pass'");
    // Here the damage is three levels down: the list of sequence protocols fails because of a step
    // of a case protocol that one of them holds.
    auto seq = store.GetSequenceExecutionProtocols(TestID(project, "Checkout", false));
    ASSERT_FALSE(seq);
    EXPECT_EQ(seq.error().Text(), oneError("Invalid string for result"));
}

TEST_F(ProtocolStoreTest, TestVersionProtocolsCoverEveryVersionOfTheTest) {
    addCase(caseProtocol(caseVersion("Login", 1), 1));
    addCase(caseProtocol(caseVersion("Login", 1), 2));
    addCase(caseProtocol(caseVersion("Login", 2), 3));
    addCase(caseProtocol(caseVersion("Logout", 1), 8));
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(5, {}), test::SequenceVersion{}));

    // Asked for version 2, it gives all three numbers of the case, and the ids all carry version
    // 2, though 1 and 2 were saved for version 1. Numbers run per test and not per version, so the
    // caller needs every number in use; the ids are not meant for reading those protocols.
    auto ids = store.GetTestVersionProtocols(caseVersion("Login", 2));
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(*ids,
              (std::vector<ProtocolID>{ProtocolID(caseVersion("Login", 2), 1), ProtocolID(caseVersion("Login", 2), 2),
                                       ProtocolID(caseVersion("Login", 2), 3)}));

    // Version 4 does not exist, yet the number 5 saved for version 1 is found. The version asked
    // for is copied into the ids and not looked up.
    auto seq = store.GetTestVersionProtocols(sequenceVersion("Checkout", 4));
    ASSERT_TRUE(seq) << seq.error().Text();
    EXPECT_EQ(*seq, (std::vector<ProtocolID>{ProtocolID(sequenceVersion("Checkout", 4), 5)}));

    // A case and a sequence of one name are apart: the kind of the id decides.
    rows.Sequence(shop, "Login");
    auto sameName = store.GetTestVersionProtocols(sequenceVersion("Login", 1));
    ASSERT_TRUE(sameName) << sameName.error().Text();
    EXPECT_TRUE(sameName->empty());

    // A missing case gives an empty list, so a test without protocols can start its numbering; a
    // missing project is an error.
    auto none = store.GetTestVersionProtocols(caseVersion("Nope", 1));
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
    auto noProject = store.GetTestVersionProtocols(caseVersion("Login", 1, "anna", "Nowhere"));
    ASSERT_FALSE(noProject);
    EXPECT_EQ(noProject.error().Text(), "no project with name \"Nowhere\"");
}

// The numbering table is process-wide, so each test names a test version of its own.
TEST_F(ProtocolStoreTest, NumberingContinuesAfterTheHighestStoredNumber) {
    // The highest number, 7, belongs to version 2 and is not the last one saved. Getting 8 for
    // version 1 therefore shows that the numbering takes the highest of the whole case.
    std::int64_t numbered = rows.Case(shop, "Numbered case");
    rows.CaseVersion(numbered, 1);
    rows.CaseVersion(numbered, 2);
    addCase(caseProtocol(caseVersion("Numbered case", 1), 1));
    addCase(caseProtocol(caseVersion("Numbered case", 2), 7));
    addCase(caseProtocol(caseVersion("Numbered case", 1), 2));

    auto first = test::GetProtocolNr(store, caseVersion("Numbered case", 1));
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, 8);
    auto second = test::GetProtocolNr(store, caseVersion("Numbered case", 1));
    ASSERT_TRUE(second);
    // Number 8 was handed out but not saved, so the stored highest is still 7. The 9 comes from
    // what the process remembers.
    EXPECT_EQ(*second, 9);
    // Version 2 counts on from the case's one entry, and version 1 after it.
    auto other = test::GetProtocolNr(store, caseVersion("Numbered case", 2));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 10);
    EXPECT_EQ(test::GetProtocolNr(store, caseVersion("Numbered case", 1)).value(), 11);

    // Protocols recorded inside sequences count too.
    std::int64_t inSequence = rows.Case(shop, "Numbered in sequence");
    rows.CaseVersion(inSequence, 1);
    addCase(caseProtocol(caseVersion("Numbered in sequence", 1), 4));
    // The sequence protocol has number 40 and the case protocol it links has 4. The next case
    // number is 5, so linked protocols are counted while the sequence's own numbers do not mix in.
    ASSERT_TRUE(store.AddSequenceProtocol(sequenceProtocol(40, {ProtocolID(caseVersion("Numbered in sequence", 1), 4)}),
                                          test::SequenceVersion{}));
    auto fifth = test::GetProtocolNr(store, caseVersion("Numbered in sequence", 1));
    ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth, 5);

    std::int64_t fresh = rows.Sequence(shop, "Numbered sequence");
    rows.SequenceVersion(fresh, 1);
    auto one = test::GetProtocolNr(
        store, TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), "Numbered sequence", false), 1));
    ASSERT_TRUE(one);
    // A sequence without protocols starts at 1, not 0.
    EXPECT_EQ(*one, 1);
}

// The numbering reads what is stored under the name each time, so renames between executions
// never lead to a number twice; concurrent saves still get one number each.
TEST_F(ProtocolStoreTest, NumberingFollowsRenamesAwayAndBack) {
    // Runs the same steps for a case and a sequence, which keep their names and protocols in
    // different tables.
    for (bool isCase : {true, false}) {
        SCOPED_TRACE(isCase ? "case" : "sequence");
        const std::string table = isCase ? "test_cases" : "test_sequences";
        const std::string name = isCase ? "Rn case" : "Rn seq";
        const std::int64_t row = isCase ? rows.Case(shop, name) : rows.Sequence(shop, name);
        if (isCase) rows.CaseVersion(row, 1);
        else rows.SequenceVersion(row, 1);
        // One object for all four runs, because its memory is what is being tested; a new one for
        // each run would read the stored rows anyway.
        test::ProtocolNumbering numbering;
        // Takes a number under the current name and saves a protocol with it, so that the next
        // call finds it stored. The checks are EXPECT because a lambda that returns a value cannot
        // use ASSERT; `value_or(0)` keeps it from reading a number that is not there.
        auto run = [&](const std::string& as) {
            const TestVersionID v(TestID(ProjectID(ActorID("anna"), "Shop"), as, isCase), 1);
            auto nr = numbering.Next(store, v);
            EXPECT_TRUE(nr) << nr.error().Text();
            if (isCase) {
                addCase(caseProtocol(v, nr.value_or(0)));
            } else {
                auto p = sequenceProtocol(nr.value_or(0), {});
                p.TestVersion = v;
                auto st = store.AddSequenceProtocol(p, test::SequenceVersion{});
                EXPECT_TRUE(st) << st.error().Text();
            }
            return nr.value_or(0);
        };
        auto rename = [&](const std::string& to) {
            rows.Exec("UPDATE " + table + " SET name = ? WHERE id = ?", {to, row});
        };
        EXPECT_EQ(run(name), 1);
        rename("Rn other");
        EXPECT_EQ(run("Rn other"), 2);
        EXPECT_EQ(run("Rn other"), 3);
        rename(name);
        // Under this name the object last handed out 1, so going by its memory alone it would give
        // 2, which the row already has. The stored highest is 3, and so 4 is right. The count
        // below confirms four different numbers on the one row.
        EXPECT_EQ(run(name), 4);
        EXPECT_EQ(rows.Scalar("SELECT COUNT(DISTINCT protocol_nr) FROM " +
                                  std::string(isCase ? "test_case_protocols WHERE test_case = ?"
                                                     : "test_sequence_protocols WHERE test_sequence = ?"),
                              {row}),
                  4);
        rename("Rn done " + name);
    }
}

TEST_F(ProtocolStoreTest, SixteenConcurrentSavesAreNumberedOneToSixteen) {
    const std::int64_t row = rows.Case(shop, "Crowded");
    rows.CaseVersion(row, 1);
    // Shared by the 16 threads, since handing out each number once is its job. The store is made
    // per thread instead.
    test::ProtocolNumbering numbering;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i) {
        // Captures by reference, so the locals used here must outlive the threads, which the joins
        // below ensure. An ASSERT that fails inside ends that thread's work and marks the test as
        // failed, but the other threads go on.
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            protocolsSQL own{rows.engine()};
            auto nr = numbering.Next(own, caseVersion("Crowded", 1));
            ASSERT_TRUE(nr) << nr.error().Text();
            auto st = own.AddCaseProtocol(caseProtocol(caseVersion("Crowded", 1), *nr), test::CaseVersion{});
            ASSERT_TRUE(st) << st.error().Text();
        });
    }
    // Lets the waiting threads go at once. Without the flag the first ones could finish before the
    // last are started, and hardly any would overlap.
    go = true;
    for (auto& t : threads) t.join();
    auto stored = store.GetCaseExecutionProtocols(TestID(caseVersion("Crowded", 1)));
    ASSERT_TRUE(stored) << stored.error().Text();
    std::vector<int> numbers;
    for (const auto& p : *stored) numbers.push_back(p.ProtocolNr);
    // Threads save in no fixed order, so the list, which follows the order of saving, is sorted
    // before the comparison. Equality with 1 to 16 rules out gaps, repeats and lost saves in one
    // check.
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> want(16);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(numbers, want);
}

TEST(ProtocolStoreGetter, GivesAStoreOverTheEngine) {
    auto s = GetProtocolStore();
    ASSERT_NE(s, nullptr);
    // The getter returns the interface; the cast succeeds only if the object behind it is the SQL
    // store.
    EXPECT_NE(dynamic_cast<protocolsSQL*>(s.get()), nullptr);
}

}  // namespace
}  // namespace qrv::store
