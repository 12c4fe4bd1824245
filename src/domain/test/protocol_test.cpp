/*
 * Tests the result scale, the roll-up, the editing and comparing of protocols, and the numbering.
 * The numbering tests use FakeLister as the store: they fill its table by hand, and it counts
 * calls, fails on request and records how many threads were inside it at once. GetProtocolNr works
 * on a table shared by the whole process, so these tests depend on test names that no other test
 * numbers; those needing a fresh start make their own ProtocolNumbering.
 */
#include "domain/test/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qrv::domain::test {
namespace {

using duration::Duration;

const id::ProjectID kProject(id::ActorID("team"), "Shop");

// The numbering table lives for the whole process, so every test numbers tests of its own name.
id::TestVersionID versionOf(const std::string& test, int version, bool isCase = true) {
    // The isCase flag becomes part of the test's id, so one name gives two separate tests, a case
    // and a sequence.
    return id::NewTestVersionID(id::NewTestID(kProject, test, isCase), version);
}

// Hands out the stored protocol numbers per test (of every version) and counts the calls.
class FakeLister : public ProtocolLister {
public:
    // Indexing with a TestVersionID uses its TestID part, so versions 1 and 2 of a test reach the
    // same entry.
    std::map<id::TestID, std::vector<int>> stored;
    std::atomic<int> listCalls{0};
    std::atomic<int> failuresLeft{0};
    // Counts the threads currently between entry and exit of the listing call, while maxInside
    // keeps the highest count seen. A maximum of 1 shows that the calls never overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};

    std::expected<CaseExecutionProtocol, errs::Error> GetCaseExecutionProtocol(const id::ProtocolID&) override {
        return std::unexpected(errs::Error("not used"));
    }

    std::expected<std::vector<id::ProtocolID>, errs::Error> GetTestVersionProtocols(
        const id::TestVersionID& testVersion) override {
        int now = ++inside;
        int seen = maxInside.load();
        // Raises maxInside to now unless it is already that high. A failed exchange reloads seen
        // with the current value, so the loop ends as soon as another thread has stored an equal
        // or larger one.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        ++listCalls;
        // Giving up the processor while counted as inside makes an overlap likely to show if the
        // numbering did not hold its lock here.
        std::this_thread::yield();
        --inside;
        // The failure comes after the call was counted, so listCalls includes failed calls.
        if (failuresLeft > 0) {
            --failuresLeft;
            return std::unexpected(errs::Error("database is locked"));
        }
        std::vector<id::ProtocolID> ids;
        auto it = stored.find(testVersion);  // by the TestID part: every version of the test
        if (it != stored.end()) {
            // The ids carry the version that was asked for, whichever version the numbers came
            // from. That is enough here, since the numbering reads only the Protocol number.
            for (int nr : it->second) ids.emplace_back(testVersion, nr);
        }
        return ids;
    }
};

TEST(Result, NamesAndNumbers) {
    struct Row {
        Result r;
        const char* name;
        int number;
    };
    for (const Row& row :
         {Row{NotAssessed, "NotAssessed", 0}, Row{Pass, "Pass", 1}, Row{PartiallySuccessful, "PartiallySuccessful", 2},
          Row{Fail, "Fail", 3}, Row{NotApplicable, "NotApplicable", 4}}) {
        EXPECT_EQ(String(row.r), row.name);
        EXPECT_EQ(Integer(row.r), row.number);
        EXPECT_EQ(fmt::format("{}", row.r), row.name);
        // The way back from the name must end at the same value, which ties the order of the name
        // table to the enum.
        auto back = GetResultFromString(row.name);
        ASSERT_TRUE(back) << row.name;
        EXPECT_EQ(*back, row.r);
    }
    EXPECT_EQ(Result{}, NotAssessed);
    // Values on both sides of the scale come out as digits instead of indexing the name table.
    EXPECT_EQ(String(static_cast<Result>(7)), "7");
    EXPECT_EQ(String(static_cast<Result>(-1)), "-1");
}

TEST(Result, UnknownNamesFail) {
    // Near misses show that nothing is trimmed or folded: other case, a blank on either side, a
    // trailing line break. Digits fail too, although String produces "7" for a value outside the
    // scale.
    for (const char* s : {"pass", " Pass", "Pass ", "PASS", "", "1", "7", "NotAssessed\n"}) {
        auto r = GetResultFromString(s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().Text(), "Invalid string for result");
    }
}

// One row of the roll-up table. Its name becomes part of the generated test's name, so it has to
// be unique and made of letters, digits or underscores.
struct RollUpCase {
    const char* name;
    std::vector<Result> results;
    Result want;
};

class RollUpTest : public ::testing::TestWithParam<RollUpCase> {};

// The same rule two ways: the list roll-up and the incremental AddCaseExecutionProtocol.
TEST_P(RollUpTest, AllPathsAgree) {
    const RollUpCase& tc = GetParam();
    EXPECT_EQ(RollUp(tc.results), tc.want);

    SequenceExecutionProtocol seq;
    // Fail is the telling start value: if the first protocol were combined with it instead of
    // replacing it, every row with results would end as Fail.
    seq.Result = Fail;  // whatever it held before
    for (std::size_t i = 0; i < tc.results.size(); ++i) {
        CaseExecutionProtocol p;
        p.TestVersion = versionOf("RollUp case", 1);
        // The number is set before adding, because the sequence records the id as it is at that
        // moment.
        p.ProtocolNr = static_cast<int>(i) + 1;
        p.Result = tc.results[i];
        seq.AddCaseExecutionProtocol(p);
        EXPECT_EQ(seq.CaseExecutionProtocols.back(), p.ID());
    }
    // With no results nothing is added and the sequence keeps its Fail, so the empty row checks
    // RollUp alone.
    if (!tc.results.empty()) {
        EXPECT_EQ(seq.Result, tc.want) << "incremental";
    }
}

// The pairs "Alone" and "Twice" show that a single result is passed through while two go through
// the combining rule: one NotApplicable stays, two become PartiallySuccessful. FailLast goes from
// Pass to PartiallySuccessful at the second result and to Fail at the third.
INSTANTIATE_TEST_SUITE_P(
    Table, RollUpTest,
    ::testing::Values(RollUpCase{"None", {}, NotAssessed}, RollUpCase{"PassPass", {Pass, Pass}, Pass},
                      RollUpCase{"PassNotAssessed", {Pass, NotAssessed}, PartiallySuccessful},
                      RollUpCase{"NotApplicableAlone", {NotApplicable}, NotApplicable},
                      RollUpCase{"FailAlone", {Fail}, Fail},
                      RollUpCase{"NotApplicableTwice", {NotApplicable, NotApplicable}, PartiallySuccessful},
                      RollUpCase{"NotAssessedTwice", {NotAssessed, NotAssessed}, NotAssessed},
                      RollUpCase{"FailFirst", {Fail, Pass, Pass}, Fail},
                      RollUpCase{"FailLast", {Pass, NotApplicable, Fail}, Fail},
                      RollUpCase{"PartialThenPass", {PartiallySuccessful, Pass}, PartiallySuccessful},
                      RollUpCase{"ThreePass", {Pass, Pass, Pass}, Pass}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaseProtocol, StepsAndTimes) {
    CaseExecutionProtocol p;
    EXPECT_TRUE(p.IsFinished()) << "no step protocols";
    // SaveStep replaces existing entries and does not append, so both steps have to be there
    // before the first save.
    p.StepProtocols = json::List<StepExecutionProtocol>{StepExecutionProtocol{}, StepExecutionProtocol{}};
    EXPECT_FALSE(p.IsFinished());

    ASSERT_TRUE(p.SaveStep(1, "ok", Pass, "c1", duration::NewDuration(0, 1, 0)));
    EXPECT_FALSE(p.IsFinished());
    ASSERT_TRUE(p.SaveStep(2, "broken", Fail, "c2", duration::NewDuration(0, 0, 30)));
    EXPECT_TRUE(p.IsFinished());
    // Step 2 is at index 1, and saving it has set the visited flag without being told to.
    EXPECT_EQ(p.StepProtocols[1], (StepExecutionProtocol{duration::NewDuration(0, 0, 30), "broken", Fail, "c2", true}));

    // With two steps, 0 and 3 lie just outside the range. The smallest and largest int check that
    // the conversion to an unsigned type lets neither slip through.
    for (int bad : {0, 3, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        // The copy taken before the call proves that a refused save leaves every field as it was.
        CaseExecutionProtocol before = p;
        EXPECT_FALSE(p.SaveStep(bad, "x", Pass, "x", {})) << bad;
        EXPECT_EQ(p, before) << bad;
    }

    p.Finish(PartiallySuccessful, "done", duration::NewDuration(0, 2, 0));
    p.Finish(Fail, "again", duration::NewDuration(0, 3, 0));
    EXPECT_EQ(p.Result, Fail);
    EXPECT_EQ(p.Comment, "again");
    EXPECT_EQ(p.OtherNeededTime, duration::NewDuration(0, 5, 0)) << "Finish adds each time";
    // 5 minutes from the two Finish calls, plus 1 minute and 30 seconds from the steps, make 6:30.
    EXPECT_EQ(p.GetNeededTime(), duration::NewDuration(0, 6, 30));
}

TEST(CaseProtocol, DeepCopyAndEquals) {
    CaseExecutionProtocol p;
    p.TestVersion = versionOf("Copy", 2);
    p.ProtocolNr = 4;
    p.IsAnonymous = true;
    p.ExecutionDate = timeutil::Time::FromUnix(1'600'000'000);
    p.PreconditionResults = json::List<PreconditionResult>{PreconditionResult{Precondition{1, 2, "pre"}, "ok"}};
    p.StepProtocols = json::List<StepExecutionProtocol>{StepExecutionProtocol{{}, "seen", Pass, "", true}};

    CaseExecutionProtocol c = p.DeepCopy();
    EXPECT_TRUE(c.IsAnonymous);
    EXPECT_EQ(c.PreconditionResults, p.PreconditionResults);
    EXPECT_TRUE(p.Equals(std::any(c)));
    EXPECT_TRUE(p.Equals(c));
    // The any holds a pointer type here, so the cast inside Equals finds no protocol value and the
    // answer is false.
    EXPECT_FALSE(p.Equals(std::any(&c))) << "a pointer is no protocol value";
    EXPECT_FALSE(p.Equals(std::any(42)));

    // Changing values inside the copy's lists would reach the original if the lists shared their
    // storage.
    c.StepProtocols[0].ObservedBehavior = "changed";
    c.PreconditionResults[0].Result = "changed";
    EXPECT_EQ(p.StepProtocols[0].ObservedBehavior, "seen");
    EXPECT_EQ(p.PreconditionResults[0].Result, "ok");
    EXPECT_FALSE(p.Equals(std::any(c)));

    CaseExecutionProtocol zoned = p;
    // The offset moves by one hour while the instant stays, and equality has to notice it.
    zoned.ExecutionDate = p.ExecutionDate.In(3600);
    EXPECT_FALSE(p.Equals(std::any(zoned))) << "same instant, other zone";

    EXPECT_EQ(p.ID(), id::ProtocolID(versionOf("Copy", 2), 4));

    StepExecutionProtocol s{duration::NewDuration(0, 0, 1), "o", Fail, "c", true};
    EXPECT_EQ(s.DeepCopy(), s);
}

TEST(SequenceProtocol, Equals) {
    SequenceExecutionProtocol a;
    a.TestVersion = versionOf("SeqEq", 1, false);
    a.CaseExecutionProtocols.emplace_back(versionOf("x", 1), 1);
    SequenceExecutionProtocol b = a;
    EXPECT_TRUE(a.Equals(std::any(b)));
    // Only the number of the listed protocol differs, so equality must look into the ids of the
    // list.
    b.CaseExecutionProtocols[0].Protocol = 2;
    EXPECT_FALSE(a.Equals(std::any(b)));
    EXPECT_FALSE(a.Equals(std::any(CaseExecutionProtocol{})));
    // ProtocolNr was never set, so the id carries the default 0.
    EXPECT_EQ(a.ID(), id::ProtocolID(a.TestVersion, 0));
}

TEST(GetProtocolNr, FirstAfterStartThenCountsOn) {
    FakeLister lister;
    auto v1 = versionOf("Numbered 1-2-7", 1);
    lister.stored[v1] = {1, 2, 7};
    // 8 follows the stored 7. The stored list does not change afterwards, so 9, 10 and 11 come
    // from the remembered number.
    for (int want : {8, 9, 10, 11}) {
        auto nr = GetProtocolNr(lister, v1);
        ASSERT_TRUE(nr);
        EXPECT_EQ(*nr, want);
    }
    EXPECT_EQ(lister.listCalls, 4) << "every numbering reads the store";
}

// What the store holds follows the test's row through renames and deletions; the numbering
// must follow what is stored, not the name it saw last.
TEST(GetProtocolNr, FollowsWhatIsStoredUnderTheName) {
    for (bool isCase : {true, false}) {
        SCOPED_TRACE(isCase ? "case" : "sequence");
        FakeLister lister;
        // A numbering of its own keeps the expected numbers independent of the process-wide table
        // and of the other round of the loop.
        ProtocolNumbering numbering;
        const auto seq = versionOf("Rn seq", 1, isCase);
        const auto other = versionOf("Rn other", 1, isCase);
        // Plays the part of a caller that stores its protocol: it takes a number, then puts it
        // into the fake store. On a failure -1 is used, since EXPECT_TRUE does not stop the test.
        auto save = [&](const id::TestVersionID& v) {
            auto nr = numbering.Next(lister, v);
            EXPECT_TRUE(nr);
            lister.stored[v].push_back(nr.value_or(-1));
            return nr.value_or(-1);
        };
        EXPECT_EQ(save(seq), 1);
        // Renamed: the protocols go with the test to its new name.
        lister.stored[other] = lister.stored[seq];
        lister.stored.erase(seq);
        // Nothing is remembered under the new name yet, so the 2 comes from the protocol 1 that
        // moved along with the test.
        EXPECT_EQ(save(other), 2);
        EXPECT_EQ(save(other), 3);
        // Renamed back.
        lister.stored[seq] = lister.stored[other];
        lister.stored.erase(other);
        // The table still remembers 1 for this name, but the store now holds 1, 2 and 3. Going by
        // memory alone would give 2 again.
        EXPECT_EQ(save(seq), 4) << "the number of a stored protocol is never handed out again";

        // Renamed away while a number was handed out but not stored: that one stays used too.
        ASSERT_TRUE(numbering.Next(lister, seq));
        // The store's highest is 4 while 5 was handed out just above, so here the remembered
        // number decides.
        EXPECT_EQ(save(seq), 6);
    }
}

TEST(GetProtocolNr, NoStoredProtocolGivesOne) {
    FakeLister lister;
    auto nr = GetProtocolNr(lister, versionOf("Never executed", 3));
    ASSERT_TRUE(nr);
    EXPECT_EQ(*nr, 1);
}

TEST(GetProtocolNr, VersionsOfOneTestShareOneSequence) {
    FakeLister lister;
    auto v1 = versionOf("Two versions", 1);
    auto v2 = versionOf("Two versions", 2);
    lister.stored[v1] = {3, 5};  // the lister answers per test, whatever the version
    // The calls alternate between versions while the store stays at 3 and 5, so everything after 6
    // comes from the entry shared by all versions.
    EXPECT_EQ(GetProtocolNr(lister, v1).value(), 6) << "the first number continues after the test's highest";
    EXPECT_EQ(GetProtocolNr(lister, v2).value(), 7) << "version 2 counts on from the test's entry";
    EXPECT_EQ(GetProtocolNr(lister, v1).value(), 8);
    EXPECT_EQ(GetProtocolNr(lister, v2).value(), 9);
    EXPECT_EQ(GetProtocolNr(lister, versionOf("Two versions", 3)).value(), 10);

    // The same for the versions of a sequence.
    auto s1 = versionOf("Two versions", 1, false);
    auto s2 = versionOf("Two versions", 2, false);
    // The sequence has the same name as the case above, which stands at 10, yet starts at 1
    // because its id is a different key.
    EXPECT_EQ(GetProtocolNr(lister, s2).value(), 1);
    EXPECT_EQ(GetProtocolNr(lister, s1).value(), 2);
    EXPECT_EQ(GetProtocolNr(lister, s2).value(), 3);
}

TEST(GetProtocolNr, CaseAndSequenceOfSameNameApart) {
    FakeLister lister;
    auto c = versionOf("Same name", 1, true);
    auto s = versionOf("Same name", 1, false);
    lister.stored[c] = {4};
    // Alternating the calls shows that neither count moves the other: the case goes 5, 6 and the
    // sequence 1, 2.
    EXPECT_EQ(GetProtocolNr(lister, c).value(), 5);
    EXPECT_EQ(GetProtocolNr(lister, s).value(), 1);
    EXPECT_EQ(GetProtocolNr(lister, c).value(), 6);
    EXPECT_EQ(GetProtocolNr(lister, s).value(), 2);
}

TEST(GetProtocolNr, StoreFailureRemembersNothing) {
    FakeLister lister;
    auto v = versionOf("Failing store", 1);
    lister.stored[v] = {2};
    lister.failuresLeft = 1;
    auto nr = GetProtocolNr(lister, v);
    ASSERT_FALSE(nr);
    EXPECT_EQ(nr.error().Text(), "database is locked");
    // The store holds 2, so 3 is the next number. A 4 would mean that the failed call had used one
    // up.
    EXPECT_EQ(GetProtocolNr(lister, v).value(), 3) << "the next call asks the store again";
    EXPECT_EQ(lister.listCalls, 2);
}

TEST(GetProtocolNr, LargestNumberIsNotPassed) {
    FakeLister lister;
    auto v = versionOf("Exhausted", 1);
    lister.stored[v] = {std::numeric_limits<std::int32_t>::max() - 1};
    // The largest number is still given out and is then remembered, which makes the next call
    // fail.
    EXPECT_EQ(GetProtocolNr(lister, v).value(), std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(GetProtocolNr(lister, v)) << "the next number would overflow";

    auto w = versionOf("Exhausted at start", 1);
    // Here the limit comes from the store alone, with nothing remembered for this test.
    lister.stored[w] = {std::numeric_limits<std::int32_t>::max()};
    EXPECT_FALSE(GetProtocolNr(lister, w));
}

TEST(ProtocolNumbering, EachNumberingRemembersOnItsOwn) {
    FakeLister lister;
    auto v = versionOf("Own numbering", 1);
    lister.stored[v] = {4};
    ProtocolNumbering first;
    ProtocolNumbering second;
    // The store stays at 4 throughout, so the 6 that follows can only come from the memory of this
    // numbering.
    EXPECT_EQ(first.Next(lister, v).value(), 5);
    EXPECT_EQ(first.Next(lister, v).value(), 6);
    // A fresh numbering starts from the store again, as after a restart.
    EXPECT_EQ(second.Next(lister, v).value(), 5);
    EXPECT_EQ(lister.listCalls, 3);

    // The free function is the process's numbering, which neither of them touched.
    EXPECT_EQ(GetProtocolNr(lister, v).value(), 5);
    // The 6 shows that GetProtocolNr and a direct call on the process's numbering share one entry.
    EXPECT_EQ(ProcessProtocolNumbering().Next(lister, v).value(), 6);
    EXPECT_EQ(&ProcessProtocolNumbering(), &ProcessProtocolNumbering());
}

TEST(GetProtocolNr, ManyThreadsGetEveryNumberOnce) {
    FakeLister lister;
    constexpr int kThreads = 16;
    constexpr int kEach = 50;
    // Two versions of one test and one version of another, so threads compete both within an entry
    // and across entries.
    std::vector<id::TestVersionID> versions{versionOf("Concurrent", 1), versionOf("Concurrent", 2),
                                            versionOf("Concurrent other", 1)};
    lister.stored[versions[0]] = {10};
    // Both entries are made before the threads start. The lister only looks them up, so the map is
    // not changed while threads read it.
    lister.stored[versions[2]] = {};

    std::mutex mu;
    std::map<id::TestVersionID, std::vector<int>> got;
    // Holds the threads back until all of them exist, so that they start numbering at nearly the
    // same time.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // thread runs.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                // Each thread begins at another version and goes round all three: thread 1 takes
                // versions[1], versions[2], versions[0] and so on.
                const auto& v = versions[static_cast<std::size_t>(t + i) % versions.size()];
                auto nr = GetProtocolNr(lister, v);
                ASSERT_TRUE(nr);
                // Guards got and is taken after the number was fetched, so it does not itself line
                // up the numbering calls.
                std::lock_guard<std::mutex> lock(mu);
                got[v].push_back(*nr);
            }
        });
    }
    go = true;
    // Joining comes first because the checks below read got without a lock.
    for (auto& th : threads) th.join();

    EXPECT_EQ(lister.maxInside, 1) << "the store is asked under the lock";
    EXPECT_EQ(lister.listCalls, kThreads * kEach) << "once per numbering";
    // Both versions of "Concurrent" draw from one sequence after its 10; the other test from 1.
    std::vector<int> concurrent = got[versions[0]];
    concurrent.insert(concurrent.end(), got[versions[1]].begin(), got[versions[1]].end());
    const std::vector<std::pair<std::vector<int>, int>> sequences{{concurrent, 11}, {got[versions[2]], 1}};
    int total = 0;
    // The binding copies each pair, which allows sorting although the vector is const.
    for (auto [nrs, first] : sequences) {
        std::sort(nrs.begin(), nrs.end());
        total += static_cast<int>(nrs.size());
        // In sorted order a number given twice or left out shifts the row, so comparing with first
        // + i finds both. The 800 calls split into 534 for "Concurrent", giving 11 to 544, and 266
        // for the other test, giving 1 to 266.
        for (std::size_t i = 0; i < nrs.size(); ++i) {
            EXPECT_EQ(nrs[i], first + static_cast<int>(i)) << "from " << first << ": every number once, no gaps";
        }
    }
    // Catches a thread that broke off early: ASSERT_TRUE only leaves that thread's function, and
    // the numbers it had collected could still be without gaps.
    EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace qrv::domain::test
