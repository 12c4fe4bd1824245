/*
 * Tests the constructors, renaming, tester assignment and the computations over the cases of a
 * sequence. Most inputs come from caseWith, which goes through NewTestCase, so such a case begins
 * with exactly one version at index 0; tests that need more versions insert them around it. The
 * SUT, duration and step count checks are table-driven: each row is one parameter of a TEST_P
 * body, and its name field becomes the last part of the test's name. Those names must therefore be
 * unique within a table and hold only characters that GoogleTest accepts.
 */
#include "domain/test/test.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qrv::domain::test {
namespace {

using duration::Duration;

// The helper and the tests pass this one project to the constructors, so an expected identifier
// can be rebuilt from it and a name.
const id::ProjectID kProject(id::ActorID("team"), "Shop");

using SUTTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Turns a table of version names and variant names into a SUTVersions map, using the name both as
// key and as the record's Name. Each call allocates new records, so two cases never share one by
// accident, and a version without variants gets an empty list that is not nil.
SUTVersions suts(const SUTTable& table) {
    SUTVersions m = SUTVersions::Make();
    for (const auto& [name, variants] : table) {
        auto v = std::make_shared<project::Version>();
        v->Name = name;
        v->Variants = json::List<project::Variant>::Make();
        for (const auto& x : variants) v->Variants.push_back(project::Variant{x});
        m.insert_or_assign(name, v);
    }
    return m;
}

// The steps are added to version 1 directly because NewTestCase makes none. The name is trimmed on
// the way, so a test that needs outer blanks in a name has to use Rename.
Case caseWith(std::string name, SUTVersions versions, Duration d = Duration{}, int steps = 0) {
    Case c = NewTestCase(name, "", {}, {}, std::move(versions), d, kProject);
    for (int i = 0; i < steps; ++i) c.TestCaseVersions[0].Steps.push_back(NewTestStep("a", "b"));
    return c;
}

// Values above 59 are allowed and carry into hours: minutes(100) is 1 h 40 min.
Duration minutes(int m) { return duration::NewDuration(0, m, 0); }

TEST(Constructors, NewTestCaseTrimsAndMakesVersionOne) {
    // The blanks in the precondition and in the label name are there to show that only the case's
    // own name and description are trimmed.
    json::List<Precondition> pre{Precondition{0, 0, "  logged in \n"}};
    json::List<project::Label> labels{project::Label{" L ", "d", "ff0000"}};
    Case c = NewTestCase(" \tLogin  ", "\n  Logs in. \r\n", pre, labels, suts({{"1.0", {"A"}}}), minutes(5), kProject);

    EXPECT_EQ(c.Name, "Login");
    EXPECT_EQ(c.Id, 0);
    EXPECT_EQ(c.ProjectID, 0);
    EXPECT_EQ(c.Project, kProject);
    EXPECT_EQ(c.Labels, labels);
    ASSERT_EQ(c.TestCaseVersions.size(), 1u);
    const CaseVersion& v = c.TestCaseVersions[0];
    EXPECT_EQ(v.VersionNr, 1);
    EXPECT_FALSE(v.IsMinor);
    EXPECT_EQ(v.Message, "Initial test case created");
    EXPECT_EQ(v.Description, "Logs in.");
    EXPECT_EQ(v.Preconditions, pre) << "preconditions stay unchanged";
    EXPECT_TRUE(v.Steps.empty());
    EXPECT_TRUE(v.Tester.empty());
    // Empty and nil are different states of a map, so both are checked: a new version has a tester
    // map without entries, not a missing one.
    EXPECT_FALSE(v.Tester.IsNil());
    EXPECT_EQ(v.Duration, minutes(5));
    EXPECT_EQ(v.Case, id::NewTestID(kProject, "Login", true));
    EXPECT_EQ(v.ID(), id::NewTestVersionID(c.ID(), 1));
    EXPECT_TRUE(v.CreationDate.IsUTC());
    EXPECT_EQ(v.CreationDate.Nanosecond(), 0);
    // Rounding to whole seconds can move the date by up to a second from the current time, and the
    // test itself takes some time, hence a bound of two seconds counted in nanoseconds.
    EXPECT_LE(std::abs(v.CreationDate.Sub(timeutil::Now()).count()), 2'000'000'000);
}

// Message and description are both trimmed here. The number 3 and the minor flag differ from what
// NewTestCase passes for a first version, which shows that they are taken from the arguments.
TEST(Constructors, NewTestCaseVersionTrimsMessageOnly) {
    CaseVersion v =
        NewTestCaseVersion(3, true, "  fix typo\n", " d ", {}, {}, minutes(1), id::NewTestID(kProject, "Login", true));
    EXPECT_EQ(v.VersionNr, 3);
    EXPECT_TRUE(v.IsMinor);
    EXPECT_EQ(v.Message, "fix typo");
    EXPECT_EQ(v.Description, "d");
    EXPECT_EQ(v.ID().TestVersion(), 3);
}

TEST(Constructors, NewTestSequenceComputesItsInfo) {
    // The durations add up to 90 minutes, expected below as 1 h and 30 min, and B is the only
    // variant of "1.0" that both cases list.
    json::List<Case> cases{caseWith("Case one", suts({{"1.0", {"A", "B"}}}), minutes(40)),
                           caseWith("Case two", suts({{"1.0", {"B"}}}), minutes(50))};
    auto s = NewTestSequence("  Flow ", " desc ", {}, {}, cases, kProject);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Name, "Flow");
    EXPECT_EQ(s->ID(), id::NewTestID(kProject, "Flow", false));
    ASSERT_EQ(s->SequenceVersions.size(), 1u);
    const SequenceVersion& v = s->SequenceVersions[0];
    EXPECT_EQ(v.VersionNr, 1);
    EXPECT_EQ(v.Message, "Initial test sequence created");
    EXPECT_EQ(v.Description, "desc");
    EXPECT_EQ(v.Testsequence, s->ID());
    EXPECT_EQ(v.Cases.size(), 2u);
    EXPECT_TRUE(v.Tester.empty());
    EXPECT_EQ(v.SequenceInfo.DurationHours, 1);
    EXPECT_EQ(v.SequenceInfo.DurationMin, 30);
    ASSERT_EQ(v.SequenceInfo.Versions.size(), 1u);
    EXPECT_EQ(v.SequenceInfo.Versions.at("1.0")->Variants, (json::List<project::Variant>{{"B"}}));
}

// Unlike names and descriptions, step texts keep their outer blanks and line breaks.
TEST(Constructors, StepKeepsTexts) {
    Step s = NewTestStep("  **Click** ", " see\n");
    EXPECT_EQ(s.Action, "  **Click** ");
    EXPECT_EQ(s.ExpectedResult, " see\n");
    EXPECT_EQ(s.Index, 0);
}

TEST(Names, RenameKeepsVersionIdentifiers) {
    Case c = caseWith("Old name", {});
    // The second version is added before the rename, so both versions store the identifier with
    // the old name. ID() on the case is computed from the current Name and changes at once.
    c.TestCaseVersions.insert(c.TestCaseVersions.begin(), NewTestCaseVersion(2, false, "m", "", {}, {}, {}, c.ID()));
    c.Rename(" New name ");
    EXPECT_EQ(c.Name, " New name ") << "renaming does not trim";
    EXPECT_EQ(c.ItemName(), " New name ");
    EXPECT_EQ(c.ID().Test(), " New name ");
    for (const auto& v : c.TestCaseVersions) EXPECT_EQ(v.Case.Test(), "Old name");

    auto s = NewTestSequence("Old seq", "", {}, {}, {}, kProject);
    ASSERT_TRUE(s);
    s->Rename("New seq");
    EXPECT_EQ(s->ID().Test(), "New seq");
    EXPECT_FALSE(s->ID().IsCase());
    EXPECT_EQ(s->SequenceVersions[0].Testsequence.Test(), "Old seq");
}

TEST(Names, VersionNumbersNewestFirst) {
    // Each edit numbers its version one more than the count and puts it in front.
    Case c = caseWith("Numbered", {});
    // The case starts with version 1, so four edits add the numbers 2 to 5. The count must be read
    // before the insertion, or each number would be one too high.
    for (int i = 0; i < 4; ++i) {
        int next = static_cast<int>(c.TestCaseVersions.size()) + 1;
        c.TestCaseVersions.insert(c.TestCaseVersions.begin(),
                                  NewTestCaseVersion(next, false, "edit", "", {}, {}, {}, c.ID()));
    }
    const int n = static_cast<int>(c.TestCaseVersions.size());
    ASSERT_EQ(n, 5);
    for (int i = 0; i < n; ++i) {
        // With five versions, index 0 holds number 5 and index 4 holds number 1.
        EXPECT_EQ(c.TestCaseVersions[i].VersionNr, n - i) << "index " << i;
        EXPECT_EQ(c.TestCaseVersions[i].ID(), id::NewTestVersionID(c.ID(), n - i));
    }
    EXPECT_EQ(c.Newest()->VersionNr, 5);
}

TEST(Testers, ReplaceNewestVersionOnly) {
    Case c = caseWith("Assigned", {});
    auto alice = std::make_shared<user::User>(user::User{"Alice", "alice", "a@x", {}, false});
    // Same user name as alice but a separate object, so the pointer comparison below can tell
    // which of the two was kept.
    auto alice2 = std::make_shared<user::User>(user::User{"Alice II", "alice", "a2@x", {}, false});
    auto bob = std::make_shared<user::User>(user::User{"Bob", "bob", "b@x", {}, false});
    // Assigned while version 1 is still the newest; the insertion that follows moves that version
    // to index 1, where its single tester must survive the later calls.
    c.SetTestersOfTestCase({alice});
    c.TestCaseVersions.insert(c.TestCaseVersions.begin(), NewTestCaseVersion(2, false, "m", "", {}, {}, {}, c.ID()));

    // Four entries leave two testers: the null is skipped and alice2 replaces alice under the same
    // key.
    c.SetTestersOfTestCase({alice, bob, nullptr, alice2});
    ASSERT_EQ(c.TestCaseVersions[0].Tester.size(), 2u);
    EXPECT_EQ(c.TestCaseVersions[0].Tester.at("alice"), alice2) << "a later user of the same name wins";
    EXPECT_EQ(c.TestCaseVersions[1].Tester.size(), 1u) << "older versions keep their testers";

    // An empty list clears the newest version's testers, and the map must still not be nil
    // afterwards.
    c.SetTestersOfTestCase({});
    EXPECT_TRUE(c.TestCaseVersions[0].Tester.empty());
    EXPECT_FALSE(c.TestCaseVersions[0].Tester.IsNil());
    EXPECT_EQ(c.TestCaseVersions[1].Tester.size(), 1u);

    Case none;
    none.SetTestersOfTestCase({alice});  // a case without versions is left alone
    EXPECT_TRUE(none.TestCaseVersions.empty());

    auto s = NewTestSequence("Seq assigned", "", {}, {}, {}, kProject);
    ASSERT_TRUE(s);
    s->SetTestersOfTestSequence({bob});
    EXPECT_EQ(s->SequenceVersions[0].Tester.at("bob"), bob);
}

// One row of the SUT table. The expected list is compared as a sequence, so its versions must
// stand in the order in which the result map is iterated, and its variants in the order of the
// first case.
struct SUTCase {
    const char* name;
    std::vector<SUTTable> cases;  // the SUT versions of each case's newest version
    SUTTable want;
};

class CalculateSUTVariantsTest : public ::testing::TestWithParam<SUTCase> {};

// Besides the expected table, this checks two rules of CalculateSUTVariants: the result shares no
// record with the input, and the input stays unchanged.
TEST_P(CalculateSUTVariantsTest, CommonVersionsAndVariants) {
    const SUTCase& tc = GetParam();
    std::vector<Case> cases;
    for (std::size_t i = 0; i < tc.cases.size(); ++i)
        cases.push_back(caseWith("c" + std::to_string(i), suts(tc.cases[i])));
    // The version records are held by shared pointers, so a write through one would reach the case
    // despite the const reference. The JSON text taken before the call reveals such a change.
    std::vector<std::string> before;
    for (const auto& c : cases) before.push_back(json::Marshal(c.TestCaseVersions[0].Versions));

    auto got = CalculateSUTVariants(cases);
    ASSERT_TRUE(got);
    SUTTable gotTable;
    for (const auto& [name, v] : *got) {
        // Has to be an ASSERT, because the next checks dereference v.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->Name, name);
        EXPECT_FALSE(v->Variants.IsNil());
        std::vector<std::string> xs;
        for (const auto& x : v->Variants) xs.push_back(x.Name);
        gotTable.emplace_back(name, xs);
        // Compares addresses with every record of every case; a shared one would let a later edit
        // of the result alter a case.
        for (const auto& c : cases) {
            for (const auto& [n2, v2] : c.TestCaseVersions[0].Versions)
                EXPECT_NE(v.get(), v2.get()) << "shares a record";
        }
    }
    EXPECT_EQ(gotTable, tc.want);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(json::Marshal(cases[i].TestCaseVersions[0].Versions), before[i]) << "case " << i << " changed";
    }
}

// In NoCommonVariantKeepsVersion, "2.0" goes because the second case does not list it, while "1.0"
// stays with no variants since A and B differ. In NamesExact, the key "1.0 " with a trailing blank
// is another version, and "a" does not match "A". In ThreeCases, "1.0" is common to the first two
// cases only, so just "2.0" with A remains.
INSTANTIATE_TEST_SUITE_P(
    Table, CalculateSUTVariantsTest,
    ::testing::Values(
        SUTCase{"NoCases", {}, {}}, SUTCase{"FirstListsNone", {{}, {{"1.0", {"A"}}}}, {}},
        SUTCase{"LaterListsNone", {{{"1.0", {"A"}}}, {}}, {}},
        SUTCase{"SingleCase", {{{"1.0", {"A", "B"}}, {"2.0", {}}}}, {{"1.0", {"A", "B"}}, {"2.0", {}}}},
        SUTCase{"VariantsNarrowed", {{{"1.0", {"A", "B", "C"}}}, {{"1.0", {"C"}}}}, {{"1.0", {"C"}}}},
        SUTCase{"NoCommonVariantKeepsVersion", {{{"1.0", {"A"}}, {"2.0", {"A"}}}, {{"1.0", {"B"}}}}, {{"1.0", {}}}},
        SUTCase{
            "OrderOfFirstCase", {{{"1.0", {"C", "A", "B"}}}, {{"1.0", {"A", "B", "C"}}}}, {{"1.0", {"C", "A", "B"}}}},
        SUTCase{"ThreeCases",
                {{{"1.0", {"A", "B"}}, {"2.0", {"A"}}}, {{"1.0", {"B", "A"}}, {"2.0", {"A"}}}, {{"2.0", {"A", "X"}}}},
                {{"2.0", {"A"}}}},
        SUTCase{"NamesExact", {{{"1.0", {"a"}}}, {{"1.0", {"A"}}, {"1.0 ", {"a"}}}}, {{"1.0", {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalculateSUTVariants, CaseWithoutVersionsListsNothing) {
    // Case{} has no versions at all, unlike a case whose newest version has an empty SUT map. One
    // such case empties the result although the other lists "1.0".
    std::vector<Case> cases{caseWith("with", suts({{"1.0", {"A"}}})), Case{}};
    auto got = CalculateSUTVariants(cases);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST(ContainsVariant, ExactNames) {
    std::vector<project::Variant> list{{"Linux"}, {"Windows"}};
    EXPECT_TRUE(ContainsVariant(list, "Linux"));
    EXPECT_FALSE(ContainsVariant(list, "linux"));
    EXPECT_FALSE(ContainsVariant(list, "Linux "));
    // An empty list contains nothing, not even an empty name.
    EXPECT_FALSE(ContainsVariant({}, ""));
}

// One row of the duration table: the durations of the single cases, then the whole hours of their
// sum and the minutes beyond them.
struct DurationCase {
    const char* name;
    std::vector<Duration> durations;
    int hours;
    int minutes;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, SumsAndSplits) {
    const DurationCase& tc = GetParam();
    std::vector<Case> cases;
    Duration sum;
    for (const Duration& d : tc.durations) {
        cases.push_back(caseWith("d", {}, d));
        // The expected sum uses the same Add as the code under test, so it checks only that each
        // case is counted once; the split into hours and minutes is checked against the row's
        // fixed numbers.
        sum = sum.Add(d);
    }
    EXPECT_EQ(CalculateDuration(cases), sum);

    SequenceVersion v;
    v.Cases = ListCases(cases);
    // Assigning Cases does not touch SequenceInfo, so the fields checked next are filled only by
    // this call.
    UpdateInfo(v);
    EXPECT_EQ(v.SequenceInfo.DurationHours, tc.hours);
    EXPECT_EQ(v.SequenceInfo.DurationMin, tc.minutes);
    // The pair comes minutes first, the reverse of the row's field order.
    EXPECT_EQ(v.ItemEstimatedDuration(), std::make_pair(tc.minutes, tc.hours));
}

// DaysNotWrapped adds 25:59:59 and 2 s to 26:00:01, which shows as 26 h 0 min and not as 2 h.
// SecondsCut has 119 s, which gives 1 minute because the remaining 59 s are cut, not rounded. The
// largest 64-bit count of nanoseconds is a little over 2562047 h 47 min, the values expected by
// Saturates.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTest,
    ::testing::Values(
        DurationCase{"NoCases", {}, 0, 0}, DurationCase{"FortyAndFifty", {minutes(40), minutes(50)}, 1, 30},
        // Minutes carry into hours (the per-case minutes would sum to 80).
        DurationCase{"MinutesCarry", {minutes(100), minutes(40)}, 2, 20},
        DurationCase{"DaysNotWrapped", {duration::NewDuration(25, 59, 59), duration::NewDuration(0, 0, 2)}, 26, 0},
        DurationCase{"SecondsCut", {duration::NewDuration(0, 0, 119)}, 0, 1},
        // A sum beyond the range saturates instead of wrapping to a negative span.
        DurationCase{
            "Saturates", {Duration(std::numeric_limits<std::int64_t>::max()), Duration(std::int64_t{1})}, 2562047, 47}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateInfo, RecomputesFromCasesAndReturnsSameVersion) {
    SequenceVersion v;
    // Old values are planted first, so the test fails if UpdateInfo adds to them or merges the
    // maps instead of replacing them. The one case lasts 61 minutes, giving 1 h and 1 min.
    v.SequenceInfo.DurationHours = 9;
    v.SequenceInfo.Versions = suts({{"old", {}}});
    v.Cases = json::List<ListedCase>{caseWith("c", suts({{"1.0", {"A"}}}), minutes(61))};
    SequenceVersion& r = UpdateInfo(v);
    // Compares addresses, since the returned reference must be the argument itself and not a copy.
    EXPECT_EQ(&r, &v);
    EXPECT_EQ(v.SequenceInfo.DurationHours, 1);
    EXPECT_EQ(v.SequenceInfo.DurationMin, 1);
    ASSERT_EQ(v.SequenceInfo.Versions.size(), 1u);
    EXPECT_TRUE(v.SequenceInfo.Versions.contains("1.0"));
}

// One row of the step count table. The position upTo is zero-based and inclusive, and wantAll is
// the count over the full list whatever upTo is.
struct StepCountCase {
    const char* name;
    std::vector<int> steps;  // steps of each case's newest version; -1 for a case without versions
    int upTo;
    int wantUpTo;
    int wantAll;
};

class StepCountTest : public ::testing::TestWithParam<StepCountCase> {};

TEST_P(StepCountTest, CountsNewestVersions) {
    const StepCountCase& tc = GetParam();
    SequenceVersion v;
    for (int n : tc.steps) {
        if (n < 0) {
            // Gives the list a position whose Newest() is null; it takes up an index but adds no
            // steps.
            v.Cases.push_back(Case{});
            continue;
        }
        Case c = caseWith("c", {}, {}, n);
        // An older version with other steps must not count.
        c.TestCaseVersions.push_back(NewTestCaseVersion(0, false, "", "", {}, {}, {}, c.ID()));
        // Seven steps differ from every count used in the table, so counting this version, which
        // sits behind the newest one, would break the totals.
        c.TestCaseVersions.back().Steps = json::List<Step>{Step{}, Step{}, Step{}, Step{}, Step{}, Step{}, Step{}};
        v.Cases.push_back(c);
    }
    EXPECT_EQ(v.CountIncludedSteps(), tc.wantAll);
    EXPECT_EQ(v.CountIncludedStepsUpTo(tc.upTo), tc.wantUpTo);
}

// FirstTwo counts positions 0 and 1, 2 + 3 = 5. WithoutVersions adds 2 + 0 + 1 = 3, the middle
// case having no version. MinusOne and VeryNegative guard the sign test: converted to an unsigned
// index unchecked, either value would lie beyond the list and count everything.
INSTANTIATE_TEST_SUITE_P(
    Table, StepCountTest,
    ::testing::Values(StepCountCase{"Empty", {}, 3, 0, 0}, StepCountCase{"FirstOnly", {2, 3, 4}, 0, 2, 9},
                      StepCountCase{"FirstTwo", {2, 3, 4}, 1, 5, 9}, StepCountCase{"AtLast", {2, 3, 4}, 2, 9, 9},
                      StepCountCase{"BeyondLast", {2, 3, 4}, 100, 9, 9}, StepCountCase{"MinusOne", {2, 3, 4}, -1, 0, 9},
                      StepCountCase{"VeryNegative", {2}, std::numeric_limits<int>::min(), 0, 2},
                      StepCountCase{"WithoutVersions", {2, -1, 1}, 2, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrv::domain::test
