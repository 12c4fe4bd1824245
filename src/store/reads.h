// The records of the page reads (store/ports.h, "page reads"): what one page or JSON answer
// shows of a test, read with a number of statements that stays the same however many cases,
// versions, protocols or comments a project holds. The helpers at the end derive the same
// results from whole records (the in-memory stores use them, and they state what a read gives).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <tuple>
#include <type_traits>
#include <optional>
#include <string>
#include <vector>

#include "domain/duration/duration.h"
#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/kind.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::store {

// How much of its summaries a page reads: the list pages show no SUT versions (a summary read
// without them leaves Versions empty), the dashboard no labels (Labels left unfilled). Neither
// shows the step counts of the newest versions: ListRows and MatrixRows read as
// WithoutSUTVersions and WithoutLabels do and leave Newest.StepCount 0 as well.
enum class SummaryParts { All, WithoutSUTVersions, WithoutLabels, ListRows, MatrixRows };

// What lists and version choosers show of a test version: everything but its content.
struct VersionHeader {
    int VersionNr = 0;
    std::string Message;
    bool IsMinor = false;
    platform::timeutil::Time CreationDate;
    int StepCount = 0;                    // of a case version; a sequence version's count of cases
    domain::duration::Duration Duration;  // a case version's estimate; zero for a sequence version

    friend bool operator==(const VersionHeader&, const VersionHeader&) = default;
};

// A test case or test sequence as the lists and the dashboard show it. For a sequence,
// Newest.StepCount counts the cases of the newest version that still have versions, and a
// sequence without versions has VersionCount 0 and an empty Newest.
struct TestSummary {
    domain::test::TestKind Kind = domain::test::TestKind::Case;
    std::int64_t Id = 0;  // row key
    std::string Name;
    domain::id::ProjectID Project;
    platform::json::List<domain::project::Label> Labels;  // by name
    int VersionCount = 0;
    VersionHeader Newest;
    // The SUT versions and variants the newest version applies to (a sequence's: those common
    // to its cases, its SequenceInfo.Versions).
    domain::test::SUTVersions Versions;

    domain::id::TestID ID() const { return domain::id::NewTestID(Project, Name, Kind == domain::test::TestKind::Case); }
};
using CaseSummary = TestSummary;
using SequenceSummary = TestSummary;

// A test case without the content of its versions: its row, project and labels in Case (whose
// TestCaseVersions is empty) and the header of every version, newest first. The content of one
// version is read apart (CaseOutlineReader::GetCaseVersion).
struct CaseOutline {
    domain::test::Case Case;
    std::vector<VersionHeader> Versions;

    int VersionCount() const { return static_cast<int>(Versions.size()); }
};

// A test sequence in its newest version as the printed list of sequences shows it: its summary,
// the version's description and preconditions, and the cases it runs that still have versions,
// in execution order, each by the header of its own newest version (steps and estimate). A
// sequence without versions has only its summary.
struct SequenceOutline {
    struct Entry {
        std::string Name;
        VersionHeader Newest;

        friend bool operator==(const Entry&, const Entry&) = default;
    };
    SequenceSummary Summary;
    std::string Description;
    platform::json::List<domain::test::Precondition> Preconditions;
    std::vector<Entry> Cases;
};

// A cell of the dashboard as the protocol store keeps it: the latest protocol of a test (by its
// name, of the project read), SUT version and variant, with only what the matrices decide and print
// by.
struct LatestCell {
    std::string TestName;
    int ProtocolNr = 0;
    domain::test::Result Result = domain::test::NotAssessed;
    std::string SUTVersion;
    std::string SUTVariant;
    platform::timeutil::Time ExecutionDate;

    friend bool operator==(const LatestCell&, const LatestCell&) = default;
};

// The reads above derived from whole records (inline: the in-memory stores link no SQL).
inline VersionHeader HeaderOf(const domain::test::CaseVersion& v) {
    return VersionHeader{.VersionNr = v.VersionNr,
                         .Message = v.Message,
                         .IsMinor = v.IsMinor,
                         .CreationDate = v.CreationDate,
                         .StepCount = static_cast<int>(v.Steps.size()),
                         .Duration = v.Duration};
}

inline VersionHeader HeaderOf(const domain::test::SequenceVersion& v) {
    return VersionHeader{.VersionNr = v.VersionNr,
                         .Message = v.Message,
                         .IsMinor = v.IsMinor,
                         .CreationDate = v.CreationDate,
                         .StepCount = static_cast<int>(v.Cases.size())};
}

// A case's or sequence's summary from the whole record.
template <class Test>
TestSummary Summarize(const Test& t) {
    TestSummary s;
    s.Kind = std::is_same_v<Test, domain::test::Case> ? domain::test::TestKind::Case : domain::test::TestKind::Sequence;
    s.Id = t.Id;
    s.Name = t.Name;
    s.Project = t.Project;
    s.Labels = t.Labels;
    s.Versions = domain::test::SUTVersions::Make();
    if constexpr (std::is_same_v<Test, domain::test::Case>) {
        s.VersionCount = static_cast<int>(t.TestCaseVersions.size());
        if (const auto* v = t.Newest()) s.Versions = v->Versions;
    } else {
        s.VersionCount = static_cast<int>(t.SequenceVersions.size());
        if (const auto* v = t.Newest()) s.Versions = v->SequenceInfo.Versions;
    }
    if (const auto* v = t.Newest()) s.Newest = HeaderOf(*v);
    return s;
}

inline CaseOutline OutlineCase(const domain::test::Case& c) {
    CaseOutline o;
    o.Case = c;
    o.Case.TestCaseVersions.SetNil();
    o.Versions.reserve(c.TestCaseVersions.size());
    for (const auto& v : c.TestCaseVersions) o.Versions.push_back(HeaderOf(v));
    return o;
}

inline SequenceOutline OutlineSequence(const domain::test::Sequence& s) {
    SequenceOutline o;
    o.Summary = Summarize(s);
    o.Preconditions = platform::json::List<domain::test::Precondition>::Make();
    if (const auto* v = s.Newest()) {
        o.Description = v->Description;
        o.Preconditions = v->Preconditions;
        for (const auto& c : v->Cases) {
            if (const auto* cv = c->Newest()) o.Cases.push_back({c->Name, HeaderOf(*cv)});
        }
    }
    return o;
}

// The latest protocol of every test, SUT version and variant among the protocols given (in the
// order saved), stripped as LatestCaseProtocols gives them, in the order their cells first occur.
template <class Protocol>
std::vector<Protocol> LatestOf(const std::vector<Protocol>& all) {
    using Cell = std::tuple<domain::id::TestID, std::string, std::string>;
    std::map<Cell, std::size_t> best;
    std::vector<Cell> order;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Protocol& p = all[i];
        if (!p.ExecutionDate.After(platform::timeutil::Time{})) continue;
        Cell cell{domain::id::TestID(p.TestVersion), p.SUTVersion, p.SUTVariant};
        auto [it, inserted] = best.try_emplace(cell, i);
        if (inserted) order.push_back(cell);
        else if (p.ExecutionDate.After(all[it->second].ExecutionDate)) it->second = i;
    }
    std::vector<Protocol> out;
    out.reserve(order.size());
    for (const auto& cell : order) {
        Protocol p = all[best[cell]];
        p.PreconditionResults.SetNil();
        if constexpr (std::is_same_v<Protocol, domain::test::CaseExecutionProtocol>) p.StepProtocols.SetNil();
        else p.CaseExecutionProtocols.SetNil();
        out.push_back(std::move(p));
    }
    return out;
}

// The cells of latest protocols, in their order.
template <class Protocol>
std::vector<LatestCell> CellsOf(const std::vector<Protocol>& latest) {
    std::vector<LatestCell> out;
    out.reserve(latest.size());
    for (const Protocol& p : latest) {
        out.push_back(LatestCell{.TestName = p.TestVersion.Test(),
                                 .ProtocolNr = p.ProtocolNr,
                                 .Result = p.Result,
                                 .SUTVersion = p.SUTVersion,
                                 .SUTVariant = p.SUTVariant,
                                 .ExecutionDate = p.ExecutionDate});
    }
    return out;
}

}  // namespace qrv::store
