// The page reads of the case and protocol stores: each gives what the whole-record operations
// give, cut as its comment says, with as many statements for a large project as for a small one.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/cases_sql.h"
#include "store/casefixture_test.h"
#include "store/comments_sql.h"
#include "store/protocols_sql.h"
#include "store/reads.h"
#include "store/sequences_sql.h"

namespace qrv::store {
namespace {

using namespace casetesting;
namespace json = qrv::platform::json;
using domain::id::ProtocolID;
using domain::id::TestVersionID;

class PageReadsTest : public TwoProjectsFixture {
protected:
    casesSQL cases{e, std::make_shared<commentsSql>(e)};
    sequencesSQL sequences{e, std::make_shared<commentsSql>(e)};
    protocolsSQL protocols{e};

    void SetUp() override {
        addSUTVersion(shop, "1.0", {"linux", "windows"});
        addSUTVersion(shop, "2.0", {"linux", "mac"});
        addLabel(shop, "beta", "second", "00ff00");
        addLabel(shop, "Alpha", "first", "0000ff");
        addLabel(shop, "gamma");
    }

    // Case i of the project: 1 + i % 3 versions of growing step counts, SUT variants, testers,
    // preconditions and labels that differ from case to case.
    test::Case makeNumbered(int i) {
        std::vector<test::CaseVersion> versions;
        for (int nr = 1; nr <= 1 + i % 3; ++nr) {
            auto v = caseVersion(nr, "case " + std::to_string(i) + " version " + std::to_string(nr), nr + i % 4);
            v.Preconditions = {test::Precondition{.Content = "ready " + std::to_string(nr)}};
            v.Versions["1.0"] =
                sut("1.0", i % 2 ? std::vector<std::string>{"windows", "linux"} : std::vector<std::string>{"linux"});
            if (nr % 2 == 0) v.Versions["2.0"] = sut("2.0", {"mac"});
            if (i % 3 == 1) v.Tester["bob"] = tester("bob");
            versions.push_back(v);
        }
        std::vector<std::string> labels;
        if (i % 2) labels.push_back("beta");
        if (i % 3 == 0) labels.push_back("Alpha");
        return makeCase(pid, fmt::format("Case {:03}", i), versions, labels);
    }

    test::CaseExecutionProtocol protocolOf(const test::Case& c, int version, int nr, const std::string& sut,
                                           const std::string& variant, std::int64_t when, test::Result r) {
        test::CaseExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(c.ID(), version);
        p.ProtocolNr = nr;
        p.SUTVersion = sut;
        p.SUTVariant = variant;
        p.ExecutionDate = when == 0 ? platform::timeutil::Time{} : at(when);
        p.UserName = "alice";
        p.Result = r;
        p.Comment = "protocol " + std::to_string(nr);
        p.StepProtocols.push_back(
            test::StepExecutionProtocol{.ObservedBehavior = "fine", .Result = r, .Visited = true});
        return p;
    }

    // Cases [from, to) with a few protocols each, among them equal dates and undated ones.
    void addCases(int from, int to) {
        for (int i = from; i < to; ++i) {
            test::Case c = makeNumbered(i);
            ASSERT_TRUE(cases.Add(c));
            const int versions = static_cast<int>(c.TestCaseVersions.size());
            int nr = 0;
            auto add = [&](const std::string& sut, const std::string& variant, std::int64_t when, test::Result r) {
                const int version = 1 + nr % versions;
                ++nr;
                ASSERT_TRUE(protocols.AddCaseProtocol(protocolOf(c, version, nr, sut, variant, when, r), {}));
            };
            add("1.0", "linux", 1700000000 + i, test::Pass);
            add("1.0", "linux", 1700000000 + i, test::Fail);  // the same date: the first one counts
            add("1.0", "windows", 1700000100, test::PartiallySuccessful);
            add("1.0", "windows", 1700000050, test::Fail);  // earlier, saved later
            add("2.0", "mac", 0, test::Pass);               // no date: never the latest
            if (i % 2) add("2.0", "mac", 1700000200 + i, test::NotApplicable);
        }
    }

    // A sequence of versions (oldest first), each over the cases of `whole` at the positions
    // given, with a description, preconditions by its number of cases and, in every other
    // version, a tester.
    void addSequence(const std::vector<test::Case>& whole, const std::string& name,
                     std::vector<std::vector<int>> versionsOfCases, std::vector<std::string> labels) {
        test::Sequence q;
        q.Name = name;
        q.Project = pid;
        for (const auto& l : labels) q.Labels.push_back(project::Label{.Name = l});
        int nr = 0;
        for (const auto& cs : versionsOfCases) {
            test::SequenceVersion v;
            v.VersionNr = ++nr;
            v.Message = name + " " + std::to_string(nr);
            v.CreationDate = at(1700000000 + nr);
            v.Description = name + " runs " + std::to_string(cs.size());
            for (std::size_t p = 0; p < cs.size() % 3; ++p)
                v.Preconditions.push_back(test::Precondition{.Content = name + " needs " + std::to_string(p)});
            if (nr % 2) v.Tester["bob"] = tester("bob");
            for (int i : cs) v.Cases.push_back(whole[static_cast<std::size_t>(i)]);
            q.SequenceVersions.insert(q.SequenceVersions.begin(), v);
        }
        ASSERT_TRUE(sequences.Add(q));
    }

    // A case that is deleted, and one of the other project.
    std::pair<test::Case, test::Case> addUnlisted() {
        test::Case gone = makeNumbered(50);
        EXPECT_TRUE(cases.Add(gone));
        EXPECT_TRUE(cases.Delete(gone));
        test::Case elsewhere = makeNumbered(60);
        elsewhere.Project = otherPid;
        for (auto& v : elsewhere.TestCaseVersions) v.Versions = test::SUTVersions::Make();
        EXPECT_TRUE(cases.Add(elsewhere));
        return {gone, elsewhere};
    }

    std::vector<test::Case> listed() {
        auto all = cases.List(pid);
        EXPECT_TRUE(all) << (all ? "" : all.error().Text());
        return all.value_or(std::vector<test::Case>{});
    }
};

template <class T>
std::string asJSON(const T& v) {
    return json::Marshal(v);
}

void expectSameSummary(const TestSummary& got, const TestSummary& want) {
    EXPECT_EQ(got.Kind, want.Kind) << want.Name;
    EXPECT_EQ(got.Id, want.Id) << want.Name;
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Project, want.Project);
    EXPECT_EQ(asJSON(got.Labels), asJSON(want.Labels)) << want.Name;
    EXPECT_EQ(got.VersionCount, want.VersionCount) << want.Name;
    EXPECT_EQ(got.Newest, want.Newest) << want.Name;
    EXPECT_EQ(asJSON(got.Versions), asJSON(want.Versions)) << want.Name;
}

// The protocols by test, SUT version and variant, as JSON.
template <class P>
std::vector<std::string> cells(std::vector<P> ps) {
    std::vector<std::string> out;
    for (const auto& p : ps)
        out.push_back(p.TestVersion.Test() + "|" + p.SUTVersion + "|" + p.SUTVariant + "|" + asJSON(p));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PageReadsTest, SummariesOutlinesAndVersionsAreWhatTheWholeCasesHold) {
    addCases(0, 7);
    // A case without versions is not listed; one of another project neither.
    const auto [gone, elsewhere] = addUnlisted();

    const auto whole = listed();
    ASSERT_EQ(whole.size(), 7u);
    auto summaries = cases.ListCaseSummaries(pid);
    ASSERT_TRUE(summaries) << summaries.error().Text();
    ASSERT_EQ(summaries->size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) expectSameSummary((*summaries)[i], Summarize(whole[i]));
    // Without the SUT versions, or without the labels: the same but for them.
    auto lean = cases.ListCaseSummaries(pid, SummaryParts::WithoutSUTVersions);
    auto unlabelled = cases.ListCaseSummaries(pid, SummaryParts::WithoutLabels);
    ASSERT_TRUE(lean) << lean.error().Text();
    ASSERT_TRUE(unlabelled) << unlabelled.error().Text();
    ASSERT_EQ(lean->size(), whole.size());
    ASSERT_EQ(unlabelled->size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        CaseSummary want = Summarize(whole[i]);
        want.Versions = test::SUTVersions::Make();
        expectSameSummary((*lean)[i], want);
        want = Summarize(whole[i]);
        want.Labels = decltype(want.Labels)();
        expectSameSummary((*unlabelled)[i], want);
    }
    // The rows of the list and of the dashboard: the same without the step counts.
    for (auto [parts, read] :
         {std::pair{SummaryParts::ListRows, &*lean}, std::pair{SummaryParts::MatrixRows, &*unlabelled}}) {
        auto rows = cases.ListCaseSummaries(pid, parts);
        ASSERT_TRUE(rows) << rows.error().Text();
        ASSERT_EQ(rows->size(), read->size());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            CaseSummary want = (*read)[i];
            want.Newest.StepCount = 0;
            expectSameSummary((*rows)[i], want);
        }
    }

    for (const auto& c : whole) {
        auto outline = cases.GetCaseOutline(c.ID());
        ASSERT_TRUE(outline && *outline) << c.Name;
        const CaseOutline want = OutlineCase(c);
        EXPECT_EQ(asJSON((*outline)->Case), asJSON(want.Case)) << c.Name;
        EXPECT_EQ((*outline)->Versions, want.Versions) << c.Name;
        for (const auto& v : c.TestCaseVersions) {
            auto read = cases.GetCaseVersion((*outline)->Case, v.VersionNr);
            ASSERT_TRUE(read && *read) << c.Name << " version " << v.VersionNr;
            EXPECT_EQ(asJSON(**read), asJSON(v)) << c.Name << " version " << v.VersionNr;
        }
        auto none = cases.GetCaseVersion((*outline)->Case, static_cast<int>(c.TestCaseVersions.size()) + 1);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }

    // A version read again between writes is a copy that shares nothing with the kept one, and
    // a write is seen by the next read.
    {
        const auto& c = whole.front();
        auto outline = cases.GetCaseOutline(c.ID());
        ASSERT_TRUE(outline && *outline);
        auto first = cases.GetCaseVersion((*outline)->Case, 1);
        ASSERT_TRUE(first && *first);
        const std::string kept = asJSON(**first);
        for (auto& [name, version] : (*first)->Versions) version->Variants.clear();
        for (auto& [name, tester] : (*first)->Tester) tester->DisplayName = "changed in the copy";
        (*first)->Description = "changed in the copy";
        auto again = cases.GetCaseVersion((*outline)->Case, 1);
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(asJSON(**again), kept);
        ASSERT_TRUE(e.Run([](sql::Session& s) -> sql::Status {
            auto n = s.Exec("UPDATE test_case_versions SET description = 'by hand'");
            if (!n) return std::unexpected(n.error());
            return {};
        }));
        auto written = cases.GetCaseVersion((*outline)->Case, 1);
        ASSERT_TRUE(written && *written);
        EXPECT_EQ((*written)->Description, "by hand");
    }

    auto missing = cases.GetCaseOutline(gone.ID());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << "a case without versions has no outline";
    auto nowhere = cases.GetCaseOutline(domain::id::NewTestID(pid, "nobody", true));
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(*nowhere);
    // A missing project fails as the list does.
    const ProjectID noProject{domain::id::ActorID("alice"), "nothing"};
    auto a = cases.ListCaseSummaries(noProject);
    auto b = cases.List(noProject);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().Text(), b.error().Text());
}

TEST_F(PageReadsTest, SequenceSummariesAndOutlinesAreWhatTheWholeSequencesHold) {
    addCases(0, 6);
    auto whole = listed();
    // Sequences of different case sets: common variants, none in common, a deleted case, no
    // cases, no versions.
    addSequence(whole, "Both", {{0}, {1, 3}}, {"gamma", "beta"});
    addSequence(whole, "Mixed", {{0, 1, 2, 1}}, {});
    addSequence(whole, "Gone", {{4, 5}}, {});
    addSequence(whole, "Empty", {{}}, {"Alpha"});
    addSequence(whole, "Bare", {}, {});
    ASSERT_TRUE(cases.Delete(whole[5]));

    auto all = sequences.List(pid);
    ASSERT_TRUE(all);
    auto got = sequences.ListSequenceSummaries(pid);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) expectSameSummary((*got)[i], Summarize((*all)[i]));
    auto lean = sequences.ListSequenceSummaries(pid, SummaryParts::WithoutSUTVersions);
    auto unlabelled = sequences.ListSequenceSummaries(pid, SummaryParts::WithoutLabels);
    ASSERT_TRUE(lean) << lean.error().Text();
    ASSERT_TRUE(unlabelled) << unlabelled.error().Text();
    ASSERT_EQ(lean->size(), all->size());
    ASSERT_EQ(unlabelled->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        SequenceSummary want = Summarize((*all)[i]);
        want.Versions = test::SUTVersions::Make();
        expectSameSummary((*lean)[i], want);
        want = Summarize((*all)[i]);
        want.Labels = decltype(want.Labels)();
        expectSameSummary((*unlabelled)[i], want);
    }
    for (auto [parts, read] :
         {std::pair{SummaryParts::ListRows, &*lean}, std::pair{SummaryParts::MatrixRows, &*unlabelled}}) {
        auto rows = sequences.ListSequenceSummaries(pid, parts);
        ASSERT_TRUE(rows) << rows.error().Text();
        ASSERT_EQ(rows->size(), read->size());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            SequenceSummary want = (*read)[i];
            want.Newest.StepCount = 0;
            expectSameSummary((*rows)[i], want);
        }
    }
    // Over the project's case summaries (the dashboard's read): as without labels, without step counts.
    auto caseSummaries = cases.ListCaseSummaries(pid, SummaryParts::MatrixRows);
    ASSERT_TRUE(caseSummaries) << caseSummaries.error().Text();
    auto over = sequences.ListSequenceSummariesOf(pid, *caseSummaries);
    ASSERT_TRUE(over) << over.error().Text();
    ASSERT_EQ(over->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        SequenceSummary want = Summarize((*all)[i]);
        want.Labels = decltype(want.Labels)();
        want.Newest.StepCount = 0;
        expectSameSummary((*over)[i], want);
    }
    // Made over case summaries of another moment (here none), such a read is not kept: the
    // sequences' own read of the same rows, after it, still finds their SUT versions.
    ASSERT_TRUE(e.Run([](sql::Session& s) { return s.Exec("UPDATE test_sequences SET name = name"); }));
    ASSERT_TRUE(sequences.ListSequenceSummariesOf(pid, {}));
    auto own = sequences.ListSequenceSummaries(pid, SummaryParts::MatrixRows);
    ASSERT_TRUE(own) << own.error().Text();
    ASSERT_EQ(own->size(), over->size());
    for (std::size_t i = 0; i < own->size(); ++i) expectSameSummary((*own)[i], (*over)[i]);

    // The newest versions with their cases (the deleted case dropped out, a case at two
    // positions listed at both).
    auto outlines = sequences.ListSequenceOutlines(pid);
    ASSERT_TRUE(outlines) << outlines.error().Text();
    ASSERT_EQ(outlines->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        const SequenceOutline want = OutlineSequence((*all)[i]);
        const SequenceOutline& o = (*outlines)[i];
        SCOPED_TRACE(want.Summary.Name);
        expectSameSummary(o.Summary, want.Summary);
        EXPECT_EQ(o.Description, want.Description);
        EXPECT_EQ(asJSON(o.Preconditions), asJSON(want.Preconditions));
        EXPECT_EQ(o.Cases, want.Cases);
    }
    EXPECT_EQ((*outlines)[1].Cases.size(), 2u) << "Both runs two cases in its newest version";

    // Its rows are kept between writes: a caller's change to a copy is not kept, a write is seen.
    (*over)[0].Name = "changed";
    auto kept = sequences.ListSequenceSummariesOf(pid, *caseSummaries);
    ASSERT_TRUE(kept && !kept->empty());
    EXPECT_EQ(kept->front().Name, own->front().Name);
    ASSERT_TRUE(e.Run([](sql::Session& s) { return s.Exec("UPDATE test_sequences SET name = name || ' by hand'"); }));
    auto written = sequences.ListSequenceSummariesOf(pid, *caseSummaries);
    ASSERT_TRUE(written && !written->empty());
    EXPECT_EQ(written->front().Name, own->front().Name + " by hand");
}

TEST_F(PageReadsTest, WholeCasesAndSequencesAreWhatListAndGetGive) {
    addCases(0, 7);
    const auto [gone, elsewhere] = addUnlisted();
    const auto whole = listed();

    auto got = cases.ListWholeCases(pid);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(asJSON(*got), asJSON(whole));

    // By name: in the order asked, repeats kept, unknown, deleted and foreign names skipped.
    const std::vector<std::string> names{whole[3].Name, "nobody",       whole[0].Name, gone.Name,
                                         whole[3].Name, elsewhere.Name, whole[6].Name};
    std::vector<test::Case> want;
    for (const auto& name : names) {
        auto c = cases.Get(domain::id::NewTestID(pid, name, true));
        ASSERT_TRUE(c);
        if (*c) want.push_back(**c);
    }
    ASSERT_EQ(want.size(), 4u);
    auto byName = cases.GetCasesByName(pid, names);
    ASSERT_TRUE(byName) << byName.error().Text();
    EXPECT_EQ(asJSON(*byName), asJSON(want));
    auto none = cases.GetCasesByName(pid, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Sequences of several versions over shared, repeated and deleted cases, with and without
    // versions, labels and testers.
    addSequence(whole, "Both", {{0}, {1, 3, 1}}, {"gamma", "beta"});
    addSequence(whole, "Mixed", {{0, 1, 2}}, {});
    addSequence(whole, "Gone", {{4, 5}}, {});
    addSequence(whole, "Bare", {}, {"Alpha"});
    ASSERT_TRUE(cases.Delete(whole[5]));
    auto all = sequences.List(pid);
    ASSERT_TRUE(all);
    auto wholeSequences = sequences.ListWholeSequences(pid);
    ASSERT_TRUE(wholeSequences) << wholeSequences.error().Text();
    EXPECT_EQ(asJSON(*wholeSequences), asJSON(*all));
    for (const auto& q : *all) {
        auto one = sequences.Get(q.ID());
        ASSERT_TRUE(one && *one);
        EXPECT_EQ(asJSON(**one), asJSON(q));
    }

    // A missing project fails as the lists do.
    const ProjectID noProject{domain::id::ActorID("alice"), "nothing"};
    auto a = cases.ListWholeCases(noProject);
    auto b = cases.List(noProject);
    auto c = cases.GetCasesByName(noProject, {"x"});
    auto d = sequences.ListWholeSequences(noProject);
    ASSERT_FALSE(a || b || c || d);
    EXPECT_EQ(a.error().Text(), b.error().Text());
    EXPECT_EQ(c.error().Text(), b.error().Text());
    EXPECT_EQ(d.error().Text(), sequences.List(noProject).error().Text());
}

TEST_F(PageReadsTest, LatestProtocolsAreTheDashboardsCells) {
    addCases(0, 5);
    // A case protocol recorded in a sequence counts like any other; the sequence's own
    // protocols follow the same rule.
    const auto whole = listed();
    test::Sequence seq;
    seq.Name = "Checkout";
    seq.Project = pid;
    test::SequenceVersion sv;
    sv.VersionNr = 1;
    sv.Cases = {whole[0]};
    sv.CreationDate = at(1700000000);
    seq.SequenceVersions = {sv};
    ASSERT_TRUE(sequences.Add(seq));
    for (int nr = 1; nr <= 4; ++nr) {
        test::SequenceExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(seq.ID(), 1);
        p.ProtocolNr = nr;
        p.SUTVersion = "1.0";
        p.SUTVariant = nr % 2 ? "linux" : "windows";
        p.ExecutionDate = nr == 4 ? platform::timeutil::Time{} : at(1700000000 + nr / 2);
        p.Result = nr == 3 ? test::Fail : test::Pass;
        // Each sequence protocol links a case protocol of its own (case 0 has one version).
        p.CaseExecutionProtocols = {ProtocolID(domain::id::NewTestVersionID(whole[0].ID(), 1), nr)};
        ASSERT_TRUE(protocols.AddSequenceProtocol(p, {}));
    }

    auto all = protocols.GetCaseExecutionProtocolsForProject(pid);
    ASSERT_TRUE(all);
    auto latest = protocols.LatestCaseProtocols(pid);
    ASSERT_TRUE(latest) << latest.error().Text();
    EXPECT_EQ(cells(*latest), cells(LatestOf(*all)));
    // Per case: linux and windows of 1.0, and mac of 2.0 only where it has a dated protocol.
    EXPECT_EQ(latest->size(), 5u * 2 + 2);
    for (const auto& p : *latest) {
        EXPECT_TRUE(p.StepProtocols.empty());
        if (p.SUTVariant == "linux") {
            EXPECT_EQ(p.Result, test::Pass) << "the first of equal dates";
        }
        if (p.SUTVariant == "windows") {
            EXPECT_EQ(p.Result, test::PartiallySuccessful) << "the latest date";
        }
    }

    auto allSeq = protocols.GetSequenceExecutionProtocolsForProject(pid);
    ASSERT_TRUE(allSeq);
    auto latestSeq = protocols.LatestSequenceProtocols(pid);
    ASSERT_TRUE(latestSeq) << latestSeq.error().Text();
    EXPECT_EQ(cells(*latestSeq), cells(LatestOf(*allSeq)));
    EXPECT_EQ(latestSeq->size(), 2u);

    auto none = protocols.LatestCaseProtocols(ProjectID{domain::id::ActorID("alice"), "nothing"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(protocols.LatestCaseProtocols(ProjectID{domain::id::ActorID("nobody"), "shop"}));
}

// The latest protocols stay the dashboard's cells whatever changes the protocol rows: a
// removed latest protocol gives way to the next one of its cell, a moved one leaves its cell to
// the others and competes in its new one, a whole case takes its cells with it.
TEST_F(PageReadsTest, LatestProtocolsFollowEveryChangeOfTheProtocols) {
    addCases(0, 4);
    auto expectCells = [&](const char* after) {
        auto all = protocols.GetCaseExecutionProtocolsForProject(pid);
        ASSERT_TRUE(all);
        auto latest = protocols.LatestCaseProtocols(pid);
        ASSERT_TRUE(latest) << latest.error().Text();
        EXPECT_EQ(cells(*latest), cells(LatestOf(*all))) << after;
    };
    auto exec = [&](const std::string& statement) {
        auto st = e.Run([&](sql::Session& s) { return s.Exec(statement); });
        ASSERT_TRUE(st) << statement << ": " << st.error().Text();
    };
    const std::string firstCase = "(SELECT id FROM test_cases WHERE name = 'Case 000')";
    // The first of the two equal dates on linux, then the later one on windows.
    exec("DELETE FROM test_case_protocols WHERE test_case = " + firstCase + " AND protocol_nr IN (1, 3)");
    expectCells("removing latest protocols");
    // The earlier windows protocol moves to mac of 2.0, where an undated one stands alone.
    exec("UPDATE test_case_protocols SET sut_version = '2.0', sut_variant = 'mac' WHERE test_case = " + firstCase +
         " AND protocol_nr = 4");
    expectCells("moving a protocol to another cell");
    exec("UPDATE test_case_protocols SET execution_date = NULL WHERE protocol_nr = 2");
    expectCells("taking the date of protocols");
    exec("UPDATE test_case_protocols SET execution_date = '2031-01-01 00:00:00' WHERE protocol_nr = 5");
    expectCells("dating an undated protocol");
    exec("DELETE FROM test_cases WHERE name = 'Case 001'");
    expectCells("deleting a case");
    auto left = e.Run([](sql::Session& s) {
        return s.Rows(
            "SELECT COUNT(*) FROM test_case_latest_protocols l "
            "WHERE NOT EXISTS (SELECT 1 FROM test_case_protocols p WHERE p.id = l.protocol)");
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(left->front().Get<std::int64_t>(0).value_or(-1), 0) << "rows of removed protocols";
}
// The dashboard reads the latest protocols as cells only: the same ones, in the same order, as
// the whole latest protocols give them, for a deleted case and a missing project as well.
TEST_F(PageReadsTest, LatestCellsAreThoseOfTheLatestProtocols) {
    addCases(0, 4);
    const auto whole = listed();
    test::Sequence seq;
    seq.Name = "Checkout";
    seq.Project = pid;
    test::SequenceVersion sv;
    sv.VersionNr = 1;
    sv.Cases = {whole[0]};
    seq.SequenceVersions = {sv};
    ASSERT_TRUE(sequences.Add(seq));
    for (int nr = 1; nr <= 3; ++nr) {
        test::SequenceExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(seq.ID(), 1);
        p.ProtocolNr = nr;
        p.SUTVersion = "1.0";
        p.SUTVariant = nr == 2 ? "windows" : "linux";
        p.ExecutionDate = at(1700000000 + nr);
        p.Result = nr == 3 ? test::Fail : test::Pass;
        ASSERT_TRUE(protocols.AddSequenceProtocol(p, {}));
    }
    ASSERT_TRUE(cases.Delete(whole[1]));

    for (const ProjectID& project : {pid, ProjectID{domain::id::ActorID("alice"), "nothing"}}) {
        SCOPED_TRACE(project.String());
        auto latest = protocols.LatestCaseProtocols(project);
        auto cells = protocols.LatestCaseCells(project);
        ASSERT_TRUE(latest && cells) << (cells ? latest.error().Text() : cells.error().Text());
        EXPECT_EQ(*cells, CellsOf(*latest));
        auto latestSeq = protocols.LatestSequenceProtocols(project);
        auto seqCells = protocols.LatestSequenceCells(project);
        ASSERT_TRUE(latestSeq && seqCells) << (seqCells ? latestSeq.error().Text() : seqCells.error().Text());
        EXPECT_EQ(*seqCells, CellsOf(*latestSeq));
        if (project == pid) {
            // Cases 0, 2 and 3 (linux and windows, and mac for the odd one); the deleted case none.
            EXPECT_EQ(cells->size(), 2u + 2 + 3);
            EXPECT_EQ(seqCells->size(), 2u);
        }
    }
    EXPECT_FALSE(protocols.LatestCaseCells(ProjectID{domain::id::ActorID("nobody"), "shop"}));
    EXPECT_FALSE(protocols.LatestSequenceCells(ProjectID{domain::id::ActorID("nobody"), "shop"}));
}

TEST_F(PageReadsTest, ProtocolByNumberIsTheOneTheTestsListHolds) {
    addCases(0, 3);
    for (const auto& c : listed()) {
        auto outline = cases.GetCaseOutline(c.ID());
        ASSERT_TRUE(outline && *outline);
        auto all = protocols.GetCaseExecutionProtocols(c.ID());
        ASSERT_TRUE(all);
        for (const auto& p : *all) {
            auto got = protocols.GetCaseProtocolByNumber((*outline)->Case, p.ProtocolNr);
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(asJSON(*got), asJSON(p));
        }
        auto missing = protocols.GetCaseProtocolByNumber((*outline)->Case, 99);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().Text(), "no case protocol with number 99 for test case " + QuoteName(c.Name));
    }
}

// The stores keep these reads between writes: what a read gives again is a copy (changing one
// changes nothing kept), and every write, of any table, is seen by the next read.
TEST_F(PageReadsTest, KeptReadsAreCopiesAndEveryWriteIsSeen) {
    addCases(0, 3);
    auto exec = [&](const std::string& statement) {
        auto st = e.Run([&](sql::Session& s) { return s.Exec(statement); });
        ASSERT_TRUE(st) << statement << ": " << st.error().Text();
    };
    const test::Case first = listed().front();
    auto outline = cases.GetCaseOutline(first.ID());
    ASSERT_TRUE(outline && *outline);
    const test::Case outlined = (*outline)->Case;
    // Each read twice, the first copy changed in between, then once more after a write.
    struct Read {
        const char* name;
        std::function<std::string(bool change)> run;  // the read as JSON, changed after when asked
    };
    auto summaries = [&](bool change) {
        auto got = cases.ListCaseSummaries(pid);
        EXPECT_TRUE(got && !got->empty());
        if (!got || got->empty()) return std::string();
        std::string text;
        for (const auto& s : *got) text += s.Name + asJSON(s.Labels) + asJSON(s.Versions) + s.Newest.Message;
        if (change) {
            for (auto& [name, version] : got->front().Versions) version->Variants.clear();
            got->front().Name = "changed";
        }
        return text;
    };
    auto outlineRead = [&](bool change) {
        auto got = cases.GetCaseOutline(first.ID());
        EXPECT_TRUE(got && *got);
        if (!got || !*got) return std::string();
        std::string text = asJSON((*got)->Case) + std::to_string((*got)->Versions.size());
        if (change) (*got)->Versions.clear();
        return text;
    };
    auto cellsRead = [&](bool change) {
        auto got = protocols.LatestCaseCells(pid);
        EXPECT_TRUE(got);
        if (!got) return std::string();
        std::string text;
        for (const auto& c : *got) text += c.TestName + c.SUTVersion + c.SUTVariant + std::to_string(c.ProtocolNr);
        if (change && !got->empty()) got->front().TestName = "changed";
        return text;
    };
    auto byNumber = [&](bool change) {
        auto got = protocols.GetCaseProtocolByNumber(outlined, 1);
        EXPECT_TRUE(got) << (got ? "" : got.error().Text());
        if (!got) return std::string();
        std::string text = asJSON(*got);
        if (change) got->StepProtocols.clear();
        return text;
    };
    const std::vector<Read> reads{
        {"summaries", summaries}, {"outline", outlineRead}, {"cells", cellsRead}, {"protocol", byNumber}};
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        const std::string before = read.run(true);
        EXPECT_EQ(read.run(false), before);
    }
    exec("UPDATE test_case_versions SET message = 'by hand'");
    exec("UPDATE project_labels SET name = name || ' by hand'");
    exec("UPDATE test_case_protocols SET sut_variant = 'by hand', comment = 'by hand'");
    exec("UPDATE test_cases SET name = 'Case by hand' WHERE name = 'Case 002'");
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        EXPECT_NE(read.run(false).find("by hand"), std::string::npos);
    }
    // A protocol read for a case names the case as the caller knows it.
    test::Case renamed = outlined;
    renamed.Name = "Known as";
    auto named = protocols.GetCaseProtocolByNumber(renamed, 1);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->TestVersion.Test(), "Known as");
    auto again = protocols.GetCaseProtocolByNumber(outlined, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TestVersion.Test(), outlined.Name);
}

TEST_F(PageReadsTest, StatementsDoNotGrowWithTheProject) {
    struct Counts {
        std::int64_t summaries, leanSummaries, leanSequences, outline, version, sequences, sequenceOutlines, latest,
            latestSeq, byNumber, wholeCases, byName, wholeSequences, oneSequence;
    };
    std::string newestSequence;  // it lists every case there is
    auto measure = [&](Counts& n) {
        const test::Case first = listed().front();
        {
            sql::StatementCounter c;
            ASSERT_TRUE(cases.ListWholeCases(pid));
            n.wholeCases = c.Statements();
        }
        {
            std::vector<std::string> names;
            for (const auto& each : listed()) names.push_back(each.Name);
            sql::StatementCounter c;
            auto got = cases.GetCasesByName(pid, names);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), names.size());
            n.byName = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(sequences.ListWholeSequences(pid));
            n.wholeSequences = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(sequences.Get(domain::id::NewTestID(pid, newestSequence, false)));
            n.oneSequence = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(cases.ListCaseSummaries(pid));
            n.summaries = c.Statements();
        }
        std::optional<CaseOutline> outline;
        {
            sql::StatementCounter c;
            auto got = cases.GetCaseOutline(first.ID());
            ASSERT_TRUE(got && *got);
            outline = std::move(*got);
            n.outline = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(cases.GetCaseVersion(outline->Case, 1));
            n.version = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(sequences.ListSequenceSummaries(pid));
            n.sequences = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(cases.ListCaseSummaries(pid, SummaryParts::WithoutSUTVersions));
            n.leanSummaries = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(sequences.ListSequenceSummaries(pid, SummaryParts::WithoutSUTVersions));
            n.leanSequences = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(sequences.ListSequenceOutlines(pid));
            n.sequenceOutlines = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(protocols.LatestCaseProtocols(pid));
            n.latest = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(protocols.LatestSequenceProtocols(pid));
            n.latestSeq = c.Statements();
        }
        {
            sql::StatementCounter c;
            ASSERT_TRUE(protocols.GetCaseProtocolByNumber(outline->Case, 1));
            n.byNumber = c.Statements();
            EXPECT_EQ(c.Repeats(), 0) << c.Report();
        }
    };
    addCases(0, 2);
    auto addSequence = [&](const std::string& name) {
        test::Sequence q;
        q.Name = name;
        q.Project = pid;
        test::SequenceVersion v;
        v.VersionNr = 1;
        v.Cases = test::ListCases(listed());
        q.SequenceVersions = {v};
        ASSERT_TRUE(sequences.Add(q));
        newestSequence = name;
    };
    addSequence("First sequence");
    Counts small{}, large{};
    measure(small);
    addCases(2, 40);
    // More versions of the first case, each with its own protocols.
    test::Case first = listed().front();
    for (int nr = static_cast<int>(first.TestCaseVersions.size()) + 1; nr <= 6; ++nr) {
        auto v = caseVersion(nr, "more", 8);
        v.Versions["1.0"] = sut("1.0", {"linux"});
        first.TestCaseVersions.insert(first.TestCaseVersions.begin(), v);
    }
    ASSERT_TRUE(cases.Add(first));
    for (int i = 0; i < 5; ++i) addSequence("Sequence " + std::to_string(i));
    measure(large);
    EXPECT_EQ(large.summaries, small.summaries);
    EXPECT_EQ(large.outline, small.outline);
    EXPECT_EQ(large.version, small.version);
    EXPECT_EQ(large.sequences, small.sequences);
    EXPECT_EQ(large.leanSummaries, small.leanSummaries);
    EXPECT_EQ(large.leanSequences, small.leanSequences);
    EXPECT_LT(small.leanSummaries, small.summaries);
    EXPECT_LT(small.leanSequences, small.sequences);
    EXPECT_EQ(large.sequenceOutlines, small.sequenceOutlines);
    EXPECT_EQ(large.latest, small.latest);
    EXPECT_EQ(large.latestSeq, small.latestSeq);
    EXPECT_EQ(large.byNumber, small.byNumber);
    EXPECT_EQ(large.wholeCases, small.wholeCases);
    EXPECT_EQ(large.byName, small.byName);
    EXPECT_EQ(large.wholeSequences, small.wholeSequences);
    EXPECT_EQ(large.oneSequence, small.oneSequence) << "a sequence of 2 cases, of 40 cases";
    // The fixed numbers: project look-up (owner and project), then the reads themselves.
    EXPECT_LE(small.summaries, 5);
    EXPECT_LE(small.outline, 4);
    EXPECT_LE(small.version, 5);
    EXPECT_LE(small.sequences, 6);
    EXPECT_LE(small.latest, 3);
    EXPECT_LE(small.byNumber, 4);
    EXPECT_LE(small.wholeCases, 9);
    EXPECT_LE(small.byName, 9);
    EXPECT_LE(small.wholeSequences, 15);
}

}  // namespace
}  // namespace qrv::store
