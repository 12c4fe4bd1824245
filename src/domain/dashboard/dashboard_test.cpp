/*
 * Checks the result matrices that NewDashboard and NewDashboard_Sequences build: an element per
 * SUT variant, in it a row per test, and in each row a result per SUT version. Small builders turn
 * literal tables of version and variant names into projects, test cases and protocols; the
 * protocols go into a map keyed by test ID, and the tests read the finished cells by index. Those
 * indexes rely on versions and variants being sorted by name. A row's Protocols has entries only
 * for versions where the test applies, so its indexes can differ from those of Results.
 */
#include "domain/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qrv::domain::dashboard {
namespace {

using test::Fail;
using test::NotApplicable;
using test::NotAssessed;
using test::PartiallySuccessful;
using test::Pass;
using test::Result;

using SUTTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Owner and name match what projectWith sets, so cases built by caseWith belong to the project
// under test.
const id::ProjectID kProject(id::ActorID("team"), "Shop");

// Makes a fresh record for each version and files it under its own name; a name repeated in the
// table keeps the last entry. Variants stay in table order, so a test can hand them in unsorted,
// as with {"Win", "Linux"}.
test::SUTVersions suts(const SUTTable& table) {
    test::SUTVersions m = test::SUTVersions::Make();
    for (const auto& [name, variants] : table) {
        auto v = std::make_shared<project::Version>();
        v->Name = name;
        v->Variants = json::List<project::Variant>::Make();
        for (const auto& x : variants) v->Variants.push_back(project::Variant{x});
        m.insert_or_assign(name, v);
    }
    return m;
}

// Builds its own version records through suts. A project and a case made from the same table
// therefore share names but no pointers, and the tests only pass if versions are matched by name.
std::shared_ptr<project::Project> projectWith(const SUTTable& table) {
    auto p = std::make_shared<project::Project>();
    p->Name = "Shop";
    p->Owner = id::ActorID("team");
    p->Versions = suts(table);
    return p;
}

// The table says where the test applies. It is separate from the project's table, so a test can
// let the two disagree.
std::shared_ptr<test::Case> caseWith(const std::string& name, const SUTTable& table) {
    return std::make_shared<test::Case>(test::NewTestCase(name, "", {}, {}, suts(table), {}, kProject));
}

// The case must have at least one version, because the protocol takes its TestVersion from the
// first. The number nr has no effect on which protocol wins in these tests; it lets an assertion
// tell which one was picked.
test::CaseExecutionProtocol protocol(const test::Case& c, std::string version, std::string variant, std::int64_t unix,
                                     Result r, int nr = 1) {
    test::CaseExecutionProtocol p;
    p.TestVersion = c.TestCaseVersions[0].ID();
    p.ProtocolNr = nr;
    p.SUTVersion = std::move(version);
    p.SUTVariant = std::move(variant);
    // Zero means "no date" here and gives the default Time, not the Unix epoch.
    p.ExecutionDate = unix == 0 ? timeutil::Time{} : timeutil::Time::FromUnix(unix);
    p.Result = r;
    return p;
}

// Reduces variants to their names so that content and order can be checked against a plain list in
// one assertion.
std::vector<std::string> names(const std::vector<project::Variant>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.Name);
    return out;
}

TEST(Dashboard, VersionsAndVariantsSortedAndDistinct) {
    auto proj = projectWith({{"2.0", {"Win", "Linux"}}, {"1.10", {"Linux", "Mac"}}, {"1.9", {}}});
    // Without cases or protocols the elements must still be there, one per variant, each with an
    // empty list of rows.
    Dashboard d = NewDashboard(proj, {}, {});
    ASSERT_EQ(d.Versions.size(), 3u);
    // Names sort as text, not as numbers: at the third character '1' comes before '9', so 1.10
    // precedes 1.9.
    EXPECT_EQ(d.Versions[0]->Name, "1.10");
    EXPECT_EQ(d.Versions[1]->Name, "1.9");
    EXPECT_EQ(d.Versions[2]->Name, "2.0");
    EXPECT_EQ(d.Versions[0], proj->Versions.at("1.10")) << "references to the project's records";
    // Linux is listed under both 2.0 and 1.10 but must appear once.
    EXPECT_EQ(names(d.Variants), (std::vector<std::string>{"Linux", "Mac", "Win"}));
    ASSERT_EQ(d.DashboardElements.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.DashboardElements[i].Variant.Name, d.Variants[i].Name);
        // Each element carries the full version list, including 1.9, which has no variants at all.
        EXPECT_EQ(d.DashboardElements[i].Versions, d.Versions);
        EXPECT_TRUE(d.DashboardElements[i].Results.empty());
    }
    EXPECT_EQ(d.Project, proj);
}

TEST(Dashboard, ProjectWithoutSUTVersions) {
    auto proj = projectWith({});
    auto c = caseWith("Case one", {{"1.0", {"A"}}});
    Dashboard d = NewDashboard(proj, {c}, {});
    // With no versions there is no variant to show, so a single placeholder element keeps the row
    // of the test. The row has no cells, although the case itself names 1.0/A.
    ASSERT_EQ(d.DashboardElements.size(), 1u);
    EXPECT_EQ(d.DashboardElements[0].Variant.Name, "No Variants");
    ASSERT_EQ(d.DashboardElements[0].Results.size(), 1u);
    const CaseResult& row = d.DashboardElements[0].Results[0];
    EXPECT_EQ(row.TestCase, c);
    EXPECT_TRUE(row.Results.empty());
    EXPECT_TRUE(row.Protocols.empty());
}

TEST(Dashboard, SUTVersionsWithoutVariants) {
    auto proj = projectWith({{"1.0", {}}, {"2.0", {}}});
    auto c = caseWith("Case one", {{"1.0", {}}, {"2.0", {}}});
    Dashboard d = NewDashboard(proj, {c}, {});
    ASSERT_EQ(d.DashboardElements.size(), 1u);
    EXPECT_EQ(d.DashboardElements[0].Variant.Name, "No Variants");
    const CaseResult& row = d.DashboardElements[0].Results[0];
    // Here the project has versions, so the placeholder row has a cell for each of the two. The
    // case lists no variants either, so both cells are NotApplicable and no protocol records are
    // added.
    EXPECT_EQ(row.Results, (json::List<Result>{NotApplicable, NotApplicable}));
    EXPECT_TRUE(row.Protocols.empty());
}

TEST(Dashboard, LatestResultWinsPerVariant) {
    auto proj = projectWith({{"1.0", {"A", "B"}}, {"2.0", {"A", "B"}}});
    auto c = caseWith("Case one", {{"1.0", {"A", "B"}}, {"2.0", {"A", "B"}}});
    auto other = caseWith("Case two", {{"1.0", {"A"}}});
    CaseProtocolMap m;
    // The dates for 1.0/A run 100, 300, 200, so taking simply the first or the last entry would
    // fail. Protocols 6 and 7 carry the highest date, 999, and would show up at once if they
    // leaked into a cell.
    m[c->ID()] = {
        protocol(*c, "1.0", "A", 100, Pass, 1),
        protocol(*c, "1.0", "A", 300, Fail, 2),  // latest for 1.0/A
        protocol(*c, "1.0", "A", 200, PartiallySuccessful, 3),
        protocol(*c, "1.0", "B", 50, Pass, 4),
        protocol(*c, "2.0", "B", 10, NotApplicable, 5),
        protocol(*c, "3.0", "A", 999, Fail, 6),  // a SUT version the project lacks
        protocol(*c, "2.0", "C", 999, Fail, 7),  // a variant the project lacks
    };
    Dashboard d = NewDashboard(proj, {c, other}, m);
    ASSERT_EQ(d.DashboardElements.size(), 2u);

    // Elements follow the sorted variants, A then B; rows follow the order in which the cases were
    // handed in.
    const CaseResult& a = d.DashboardElements[0].Results[0];
    EXPECT_EQ(a.Results, (json::List<Result>{Fail, NotAssessed}));
    ASSERT_EQ(a.Protocols.size(), 2u);
    EXPECT_EQ(a.Protocols[0].ProtocolNr, 2);
    EXPECT_EQ(a.Protocols[1], test::CaseExecutionProtocol{}) << "an empty record for a cell without protocol";

    const CaseResult& b = d.DashboardElements[1].Results[0];
    // The NotApplicable for 2.0/B is the result recorded in protocol 5, not a sign that the test
    // does not apply there. That is why protocol 5 still appears in Protocols below.
    EXPECT_EQ(b.Results, (json::List<Result>{Pass, NotApplicable}));
    ASSERT_EQ(b.Protocols.size(), 2u);
    EXPECT_EQ(b.Protocols[0].ProtocolNr, 4);
    EXPECT_EQ(b.Protocols[1].ProtocolNr, 5);

    // A test without protocols: NotAssessed wherever it applies.
    const CaseResult& twoA = d.DashboardElements[0].Results[1];
    EXPECT_EQ(twoA.TestCase, other);
    EXPECT_EQ(twoA.Results, (json::List<Result>{NotAssessed, NotApplicable}));
    // One record for two results: Case two does not name 2.0, and a version where the test does
    // not apply adds nothing to Protocols.
    EXPECT_EQ(twoA.Protocols.size(), 1u);
    EXPECT_EQ(d.DashboardElements[1].Results[1].Results, (json::List<Result>{NotApplicable, NotApplicable}));
    EXPECT_EQ(d.ProtocolMap.at(c->ID()).size(), 7u) << "the map is kept as handed in";
}

TEST(Dashboard, EqualDatesFirstInListWinsAndZeroTimeNeverCounts) {
    auto proj = projectWith({{"1.0", {"A"}}});
    auto c = caseWith("Case one", {{"1.0", {"A"}}});
    CaseProtocolMap m;
    // The dates are none, 500 and 500. Protocol 2 wins because a later entry replaces an earlier
    // one only with a strictly later date, so protocol 3 comes too late in the list.
    m[c->ID()] = {protocol(*c, "1.0", "A", 0, Fail, 1), protocol(*c, "1.0", "A", 500, Pass, 2),
                  protocol(*c, "1.0", "A", 500, Fail, 3)};
    Dashboard d = NewDashboard(proj, {c}, m);
    const CaseResult& row = d.DashboardElements[0].Results[0];
    EXPECT_EQ(row.Results, (json::List<Result>{Pass}));
    EXPECT_EQ(row.Protocols[0].ProtocolNr, 2);

    // An undated protocol does not count even when it is the only one: the cell stays NotAssessed
    // instead of showing its Fail.
    m[c->ID()] = {protocol(*c, "1.0", "A", 0, Fail, 1)};
    Dashboard zero = NewDashboard(proj, {c}, m);
    EXPECT_EQ(zero.DashboardElements[0].Results[0].Results, (json::List<Result>{NotAssessed}));

    // A date before the zero time is not later than it either.
    m[c->ID()] = {protocol(*c, "1.0", "A", 0, Fail, 1)};
    m[c->ID()][0].ExecutionDate = timeutil::Time::FromUnix(-62'200'000'000);
    Dashboard early = NewDashboard(proj, {c}, m);
    EXPECT_EQ(early.DashboardElements[0].Results[0].Results, (json::List<Result>{NotAssessed}));
}

TEST(Dashboard, SameVariantUnderTwoVersionsUsesEachVersionsOwnList) {
    // "A" is listed by 1.0 only at project level; 2.0 once had it.
    auto proj = projectWith({{"1.0", {"A"}}, {"2.0", {"B"}}});
    auto c = caseWith("Case one", {{"1.0", {"A"}}, {"2.0", {"A", "B"}}});
    CaseProtocolMap m;
    m[c->ID()] = {protocol(*c, "1.0", "A", 10, Pass, 1), protocol(*c, "2.0", "A", 20, Fail, 2),
                  protocol(*c, "2.0", "B", 30, PartiallySuccessful, 3)};
    Dashboard d = NewDashboard(proj, {c}, m);
    // Variant A is in the list because 1.0 has it, so there is also a cell for 2.0/A, where
    // protocol 2 is waiting with a Fail that must not be shown.
    ASSERT_EQ(names(d.Variants), (std::vector<std::string>{"A", "B"}));
    // 2.0/A applies for the test but the project's 2.0 no longer lists A: NotAssessed.
    EXPECT_EQ(d.DashboardElements[0].Results[0].Results, (json::List<Result>{Pass, NotAssessed}));
    // Case one lists only A for 1.0, so 1.0/B is NotApplicable.
    EXPECT_EQ(d.DashboardElements[1].Results[0].Results, (json::List<Result>{NotApplicable, PartiallySuccessful}));
}

TEST(Dashboard, RowApplicableNotApplicableApplicable) {
    auto proj = projectWith({{"1.0", {"A"}}, {"2.0", {"A"}}, {"3.0", {"A"}}});
    auto c = caseWith("Case one", {{"1.0", {"A"}}, {"3.0", {"A"}}});
    CaseProtocolMap m;
    // The case does not name 2.0, so the Fail recorded there must stay out of the row.
    m[c->ID()] = {protocol(*c, "3.0", "A", 10, Pass, 1), protocol(*c, "2.0", "A", 10, Fail, 2)};
    Dashboard d = NewDashboard(proj, {c}, m);
    const CaseResult& row = d.DashboardElements[0].Results[0];
    EXPECT_EQ(row.Results, (json::List<Result>{NotAssessed, NotApplicable, Pass}));
    // Protocols is packed: index 0 belongs to 1.0 and holds an empty record with number 0, while
    // index 1 belongs to 3.0, which is the third entry of Results.
    ASSERT_EQ(row.Protocols.size(), 2u);
    EXPECT_EQ(row.Protocols[0].ProtocolNr, 0);
    EXPECT_EQ(row.Protocols[1].ProtocolNr, 1);
}

TEST(Dashboard, ProtocolsOfEveryVersionOfTheTestCount) {
    auto proj = projectWith({{"1.0", {"A"}}});
    auto c = caseWith("Case one", {{"1.0", {"A"}}});
    test::CaseExecutionProtocol old = protocol(*c, "1.0", "A", 99, Fail, 1);
    // Moves the protocol to another version of the same test while it stays under the same case ID
    // in the map. Its date 99 beats 50, so Fail is expected: the version of the test plays no part
    // in the choice.
    old.TestVersion = id::NewTestVersionID(c->ID(), 7);
    CaseProtocolMap m;
    m[c->ID()] = {protocol(*c, "1.0", "A", 50, Pass, 2), old};
    EXPECT_EQ(NewDashboard(proj, {c}, m).DashboardElements[0].Results[0].Results, (json::List<Result>{Fail}));
}

TEST(Dashboard, CasesWithoutVersionsOrMissingApplyNowhere) {
    auto proj = projectWith({{"1.0", {"A"}}});
    // Made without NewTestCase, so the case has no test version that could say where it applies.
    auto bare = std::make_shared<test::Case>();
    bare->Name = "bare";
    bare->Project = kProject;
    Dashboard d = NewDashboard(proj, {bare, nullptr}, {});
    // The null case takes up a row as well, which keeps the row indexes in step with the list of
    // cases.
    ASSERT_EQ(d.DashboardElements[0].Results.size(), 2u);
    for (const auto& row : d.DashboardElements[0].Results) {
        EXPECT_EQ(row.Results, (json::List<Result>{NotApplicable}));
        EXPECT_TRUE(row.Protocols.empty());
    }
    // A null project is treated like one without versions and gives only the placeholder variant.
    Dashboard none = NewDashboard(nullptr, {bare}, {});
    EXPECT_EQ(names(none.Variants), (std::vector<std::string>{"No Variants"}));
}

TEST(DashboardSequences, AppliesOnlyWhereAllCasesApply) {
    // The cells where both cases apply come down to 1.0/B: Case one covers the whole project, Case
    // two only that cell.
    auto proj = projectWith({{"1.0", {"A", "B"}}, {"2.0", {"A"}}});
    auto c1 = caseWith("Case one", {{"1.0", {"A", "B"}}, {"2.0", {"A"}}});
    auto c2 = caseWith("Case two", {{"1.0", {"B"}}});
    auto s = test::NewTestSequence("Flow", "", {}, {}, json::List<test::Case>{*c1, *c2}, kProject);
    // Creating a sequence can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(s);
    auto seq = std::make_shared<test::Sequence>(*s);

    test::SequenceExecutionProtocol p;
    p.TestVersion = seq->SequenceVersions[0].ID();
    p.ProtocolNr = 3;
    p.SUTVersion = "1.0";
    p.SUTVariant = "B";
    p.ExecutionDate = timeutil::Time::FromUnix(1000);
    p.Result = Pass;
    // Same date and result as p, but for 1.0/A, where the sequence does not apply; protocol 4 must
    // therefore appear nowhere.
    test::SequenceExecutionProtocol onA = p;
    onA.SUTVariant = "A";
    onA.ProtocolNr = 4;
    SequenceProtocolMap m;
    m[seq->ID()] = {p, onA};

    Dashboard_Sequences d = NewDashboard_Sequences(proj, {seq}, m);
    ASSERT_EQ(d.DashboardElements.size(), 2u);
    EXPECT_EQ(d.Sequences[0], seq);
    const SequenceResult& a = d.DashboardElements[0].Results[0];
    EXPECT_EQ(a.TestSequence, seq);
    EXPECT_EQ(a.Results, (json::List<Result>{NotApplicable, NotApplicable})) << "case two lacks A and 2.0";
    EXPECT_TRUE(a.Protocols.empty());
    const SequenceResult& b = d.DashboardElements[1].Results[0];
    // The single protocol record belongs to 1.0; 2.0 adds none because Case two does not name it.
    EXPECT_EQ(b.Results, (json::List<Result>{Pass, NotApplicable}));
    ASSERT_EQ(b.Protocols.size(), 1u);
    EXPECT_EQ(b.Protocols[0].ProtocolNr, 3);
}

TEST(DashboardSteps, CellsAndSorting) {
    auto v = std::make_shared<project::Version>(project::Version{"1.0", json::List<project::Variant>{{"A"}}});
    auto c = caseWith("Case one", {{"1.0", {"A"}}});
    std::vector<test::CaseExecutionProtocol> ps{protocol(*c, "1.0", "A", 5, Fail, 1),
                                                protocol(*c, "1.0", "A", 9, Pass, 2)};
    // Calls the per-cell steps directly. Date 9 beats date 5, so protocol 2 decides 1.0/A; variant
    // B has no protocol and gives NotAssessed and an empty record.
    EXPECT_EQ(getLatestResult(ps, *v, "A"), Pass);
    EXPECT_EQ(getLatestResult(ps, *v, "B"), NotAssessed);
    EXPECT_EQ(getLatestTestCaseProtocolForVersion(ps, *v, "A").ProtocolNr, 2);
    EXPECT_EQ(getLatestTestCaseProtocolForVersion(ps, *v, "B"), test::CaseExecutionProtocol{});

    // Upper-case letters have lower byte values than lower-case ones, so "B" sorts before "a".
    std::vector<project::Variant> variants{{"b"}, {"B"}, {"a"}};
    sortVariants(variants);
    EXPECT_EQ(names(variants), (std::vector<std::string>{"B", "a", "b"})) << "byte order";

    std::vector<DashboardElement> elements(2);
    elements[0].Variant.Name = "z";
    elements[1].Variant.Name = "m";
    sortDashboardElements(elements);
    EXPECT_EQ(elements[0].Variant.Name, "m");
}

// The one-pass construction must give what the per-cell steps give, on random projects.
TEST(Dashboard, OnePassEqualsPerCellSteps) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(12345);
    // Gives a number from 0 to n - 1; n must be above zero, since it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> versionNames{"1.0", "1.1", "2.0", "3.0"};
    const std::vector<std::string> variantNames{"A", "B", "C", "D"};
    for (int round = 0; round < 40; ++round) {
        SUTTable projTable;
        for (const auto& vn : versionNames) {
            // Leaves out about a quarter of the versions, so cases and protocols often name
            // versions the project lacks.
            if (pick(4) == 0) continue;
            std::vector<std::string> xs;
            for (const auto& x : variantNames)
                if (pick(2)) xs.push_back(x);
            projTable.emplace_back(vn, xs);
        }
        auto proj = projectWith(projTable);
        std::vector<std::shared_ptr<test::Case>> cases;
        CaseProtocolMap m;
        for (int i = 0; i < 6; ++i) {
            SUTTable table;
            for (const auto& vn : versionNames) {
                // The case draws its own table, so it overlaps with the project's only in part.
                if (pick(3) == 0) continue;
                std::vector<std::string> xs;
                for (const auto& x : variantNames)
                    if (pick(2)) xs.push_back(x);
                table.emplace_back(vn, xs);
            }
            auto c = caseWith("Case " + std::to_string(i), table);
            cases.push_back(c);
            // Leaves the case without any entry in the map. That differs from n being 0 below,
            // where the entry exists but its list is empty.
            if (pick(5) == 0) continue;
            auto& list = m[c->ID()];
            int n = pick(25);
            for (int k = 0; k < n; ++k) {
                // The date is one of six values from 0 to 500, and up to 24 protocols share 16
                // combinations of version and variant. Equal dates and undated protocols are
                // therefore frequent, which are the cases where the two ways of building could
                // differ.
                list.push_back(protocol(*c, versionNames[pick(4)], variantNames[pick(4)], pick(6) * 100,
                                        static_cast<Result>(pick(5)), k + 1));
            }
        }
        Dashboard d = NewDashboard(proj, cases, m);
        ASSERT_EQ(d.DashboardElements.size(), d.Variants.size());
        for (std::size_t x = 0; x < d.Variants.size(); ++x) {
            // Builds the same variant step by step as the reference for the one-pass result.
            DashboardElement want = NewDashboardElement(cases, d.Versions, d.Variants[x].Name, m);
            const DashboardElement& got = d.DashboardElements[x];
            // Must stop the test on a mismatch, because the loop below indexes both lists with the
            // same i.
            ASSERT_EQ(got.Results.size(), want.Results.size());
            for (std::size_t i = 0; i < want.Results.size(); ++i) {
                EXPECT_EQ(got.Results[i].Results, want.Results[i].Results) << "round " << round;
                EXPECT_EQ(got.Results[i].Protocols, want.Results[i].Protocols) << "round " << round;
            }
        }
    }
}

TEST(DashboardJSON, RowsAndElements) {
    auto c = caseWith("Case one", {});
    c->TestCaseVersions[0].CreationDate = timeutil::Time{};
    CaseResult row;
    row.TestCase = nullptr;
    row.Results = json::List<Result>{Pass, NotApplicable};
    // Results are written as numbers, here 1 for Pass and 4 for NotApplicable. A null test and a
    // list that was never filled both come out as null, not as an empty object or array.
    EXPECT_EQ(json::Marshal(row), R"({"TestCase":null,"Results":[1,4],"Protocols":null})");
    DashboardElement e;
    e.Variant.Name = "A";
    EXPECT_EQ(json::Marshal(e), R"({"Versions":null,"Variant":{"Name":"A"},"Results":null})");
}

}  // namespace
}  // namespace qrv::domain::dashboard
