/*
 * Answers a project's dashboard page by reading the project, summaries of its tests and the latest
 * protocol cells, then joining them into one matrix for cases and one for sequences. Serve drives
 * this: it takes a slot, reads the summaries, reserves memory by their number, and only then reads
 * the cells. matrixOf ties each cell to its summary by test name, and the views turn the result
 * into what the page template prints. Slots and memory are two budgets shared by all requests of
 * the process. The free functions before them deliver whole records and protocol maps, and Serve
 * uses only GetProject among these.
 */
#include "web/handler/display/dashboard.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "platform/cores/cores.h"
#include "platform/log/log.h"
#include "web/context/context.h"
#include "web/errors/errors.h"
#include "web/handler/guard.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = qrv::domain::test;
namespace log = qrv::platform::log;

std::expected<std::optional<domain::project::Project>, errors::Error> GetProject(const ContextEntities& entities,
                                                                                 store::ProjectStore& projects) {
    // A request without a project gives an empty optional, not an error, while a failing store
    // read is returned as the error.
    if (!entities.Project) return std::optional<domain::project::Project>{};
    QRV_TRY(auto got, projects.Get(entities.Project->ID()));
    return got;
}

// Unlike GetCases, this hands a store failure to the caller, so an empty list really means that
// the project has no protocols.
std::expected<std::vector<test::CaseExecutionProtocol>, errors::Error> GetCaseProtocols(
    const domain::project::Project& project, store::CaseProtocolLister& l) {
    QRV_TRY(auto got, l.GetCaseExecutionProtocolsForProject(project.ID()));
    return got;
}

std::expected<std::vector<test::SequenceExecutionProtocol>, errors::Error> GetSequenceProtocols(
    const domain::project::Project& project, store::SequenceProtocolLister& l) {
    QRV_TRY(auto got, l.GetSequenceExecutionProtocolsForProject(project.ID()));
    return got;
}

std::vector<std::shared_ptr<test::Case>> GetCases(store::TestCaseLister& caseLister,
                                                  const domain::project::Project& project) {
    std::vector<std::shared_ptr<test::Case>> out;
    auto got = caseLister.List(project.ID());
    // The caller gets the same empty list for a failed read as for a project without cases; only
    // the log tells them apart.
    if (!got) {
        log::Print(got.error().Text());
        return out;
    }
    for (auto& c : *got) out.push_back(std::make_shared<test::Case>(std::move(c)));
    return out;
}

std::vector<std::shared_ptr<test::Sequence>> GetSequences(store::TestSequenceLister& sequenceLister,
                                                          const domain::project::Project& project) {
    std::vector<std::shared_ptr<test::Sequence>> out;
    auto got = sequenceLister.List(project.ID());
    if (!got) {
        log::Print(got.error().Text());
        return out;
    }
    for (auto& s : *got) out.push_back(std::make_shared<test::Sequence>(std::move(s)));
    return out;
}

// Asks the store once per distinct test, however many of its protocols are listed: protocols of A,
// A and B lead to two look-ups. Protocols whose id is not a case are skipped.
domain::dashboard::CaseProtocolMap GetProtocolMap(const std::vector<test::CaseExecutionProtocol>& caseProtocolList,
                                                  store::CaseProtocolLister& l) {
    domain::dashboard::CaseProtocolMap out;
    for (const auto& p : caseProtocolList) {
        const domain::id::TestID& id = p.TestVersion;
        if (!id.IsCase() || out.contains(id)) continue;
        auto got = l.GetCaseExecutionProtocols(id);
        // A failed look-up is stored as an empty list too, so the contains check above also keeps
        // that test from being asked for again.
        out[id] = got ? std::move(*got) : std::vector<test::CaseExecutionProtocol>{};
    }
    return out;
}

domain::dashboard::SequenceProtocolMap GetProtocolMap_Sequences(
    const std::vector<test::SequenceExecutionProtocol>& sequenceProtocolList, store::SequenceProtocolLister& l) {
    domain::dashboard::SequenceProtocolMap out;
    for (const auto& p : sequenceProtocolList) {
        const domain::id::TestID& id = p.TestVersion;
        // The reverse of the test in GetProtocolMap: here the ids of cases are the ones passed
        // over.
        if (id.IsCase() || out.contains(id)) continue;
        auto got = l.GetSequenceExecutionProtocols(id);
        out[id] = got ? std::move(*got) : std::vector<test::SequenceExecutionProtocol>{};
    }
    return out;
}

namespace {

// Copies the fields that case and sequence versions have in common. The SUT versions are left to
// the caller, because the two types keep them in different places.
template <class Version>
Version newestOf(const store::TestSummary& s) {
    Version v;
    v.VersionNr = s.Newest.VersionNr;
    v.Message = s.Newest.Message;
    v.IsMinor = s.Newest.IsMinor;
    v.CreationDate = s.Newest.CreationDate;
    return v;
}

// Moves the name and project out of the summary, so afterwards they must be read from the test.
// The callers ask the test for its ID() only once this has run.
template <class Test>
void fillTest(Test& t, store::TestSummary& s) {
    t.Id = s.Id;
    t.Name = std::move(s.Name);
    t.Project = std::move(s.Project);
}

template <class Map, class Protocol>
Map byTest(std::vector<Protocol> protocols) {
    Map out;
    for (auto& p : protocols) {
        // The id is copied so that the copy can be moved into the map as key, while the protocol
        // keeps its own TestVersion when it is moved into the list.
        domain::id::TestID id = p.TestVersion;
        out[std::move(id)].push_back(std::move(p));
    }
    return out;
}

// The summaries, or none when the store fails (logged), as the whole-record look-ups above.
template <class Summaries>
Summaries orNone(std::expected<Summaries, domain::errs::Error> got) {
    if (got) return std::move(*got);
    log::Print(got.error().Text());
    return {};
}

}  // namespace

std::vector<std::shared_ptr<test::Case>> CasesOfSummaries(std::vector<store::CaseSummary> summaries) {
    std::vector<std::shared_ptr<test::Case>> out;
    out.reserve(summaries.size());
    for (auto& s : summaries) {
        auto c = std::make_shared<test::Case>();
        fillTest(*c, s);
        // A summary with a VersionCount of 3 still gives a list of one version, the newest; with 0
        // the list stays empty. Code that takes the list's size for the number of versions would
        // be wrong here.
        if (s.VersionCount > 0) {
            auto v = newestOf<test::CaseVersion>(s);
            v.Versions = std::move(s.Versions);
            v.Case = c->ID();
            c->TestCaseVersions.push_back(std::move(v));
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::shared_ptr<test::Sequence>> SequencesOfSummaries(std::vector<store::SequenceSummary> summaries) {
    std::vector<std::shared_ptr<test::Sequence>> out;
    out.reserve(summaries.size());
    for (auto& s : summaries) {
        auto q = std::make_shared<test::Sequence>();
        fillTest(*q, s);
        if (s.VersionCount > 0) {
            auto v = newestOf<test::SequenceVersion>(s);
            // Sequences hold their SUT versions inside SequenceInfo, where a case version holds
            // them directly.
            v.SequenceInfo.Versions = std::move(s.Versions);
            v.Testsequence = q->ID();
            q->SequenceVersions.push_back(std::move(v));
        }
        out.push_back(std::move(q));
    }
    return out;
}

domain::dashboard::CaseProtocolMap ProtocolsByTest(std::vector<test::CaseExecutionProtocol> protocols) {
    return byTest<domain::dashboard::CaseProtocolMap>(std::move(protocols));
}

domain::dashboard::SequenceProtocolMap ProtocolsByTest(std::vector<test::SequenceExecutionProtocol> protocols) {
    return byTest<domain::dashboard::SequenceProtocolMap>(std::move(protocols));
}

std::size_t DashboardSlots() { return platform::cores::Usable(); }

namespace {

budget::MemoryBudget& dashboardBudget() {
    // Created on the first call and kept until the process ends, so that concurrent requests draw
    // on the same bytes.
    static budget::MemoryBudget bytes(kDashboardBudgetBytes);
    return bytes;
}

// The slots are a budget of whole dashboards.
budget::MemoryBudget& dashboardSlots() {
    // DashboardSlots() is asked once, on first use; a later change in the usable cores does not
    // alter the number of slots.
    static budget::MemoryBudget slots(DashboardSlots());
    return slots;
}

// A matrix and the protocols its cells point into: of each cell's protocol what the matrix
// decides by and the page prints (number, result, SUT version and variant, date).
template <class Protocol>
struct builtMatrix {
    // Moving a builtMatrix leaves the vector's elements where they are, so the cells' pointers
    // stay valid. A copy's cells would still point into the original, and growing the vector after
    // the matrix is built could leave them dangling.
    std::vector<Protocol> Protocols;
    domain::dashboard::Matrix Matrix;
};

// The matrix of the summaries (in their order) and the latest protocols of the project: each
// protocol counts for the summary of its test (the cells name tests of the project read, of the
// kind read). The cells are used up.
template <class Protocol>
builtMatrix<Protocol> matrixOf(const domain::project::Project& project, const std::vector<store::TestSummary>& tests,
                               std::vector<store::LatestCell> cells) {
    // Entry i belongs to tests[i], with null for a test without versions. The pointers and the
    // name keys below refer into the summaries, which must stay unchanged meanwhile.
    std::vector<const test::SUTVersions*> listed;
    listed.reserve(tests.size());
    std::unordered_map<std::string_view, std::int32_t> byName;
    byName.reserve(tests.size());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        listed.push_back(tests[i].VersionCount > 0 ? &tests[i].Versions : nullptr);
        // emplace keeps the first entry, so if two summaries shared a name, the cells would go to
        // the earlier one.
        byName.emplace(tests[i].Name, static_cast<std::int32_t>(i));
    }
    builtMatrix<Protocol> out;
    std::vector<std::int32_t> testOf;
    testOf.reserve(cells.size());
    // Sized in full beforehand, so that Protocols[i] and testOf[i] describe the same cell and no
    // element moves later.
    out.Protocols.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        store::LatestCell& c = cells[i];
        auto it = byName.find(c.TestName);
        // A cell whose test is not among the summaries gets -1 but keeps its place. With the tests
        // login and logout, cells for logout and a removed test give 1 and -1. After a failed
        // summary read every cell gets -1.
        testOf.push_back(it != byName.end() ? it->second : -1);
        Protocol& p = out.Protocols[i];
        p.ProtocolNr = c.ProtocolNr;
        p.Result = c.Result;
        p.SUTVersion = std::move(c.SUTVersion);
        p.SUTVariant = std::move(c.SUTVariant);
        p.ExecutionDate = c.ExecutionDate;
    }
    out.Matrix = domain::dashboard::NewMatrix(&project, listed, out.Protocols, testOf);
    return out;
}

// Used for both budgets, slot and memory. The header is set here, before the error is returned and
// answered.
errors::Error busy(http::ResponseWriter& w, http::Request& r, const domain::project::Project& project) {
    w.Header().Set("Retry-After", "5");
    return errors::ConstructStd(503, "The dashboard is busy.",
                                "Many dashboards are being built at the moment. Please try again in a few seconds.", &r)
        .WithLogf("The dashboard of {} waited longer than its memory budget allows.", project.ID().String());
}

// Counts a null SUT version, or one without variants, as one column, and a project without
// versions likewise. Versions with 3 variants, none and null make 5 columns, so 10 tests give 50
// cells.
std::size_t cellsOf(const domain::project::Project& p, std::size_t tests) {
    std::size_t variants = 0;
    for (const auto& [_, v] : p.Versions) variants += v ? std::max<std::size_t>(1, v->Variants.size()) : 1;
    return tests * std::max<std::size_t>(1, variants);
}

}  // namespace

DashboardGet::DashboardGet(std::shared_ptr<store::LatestProtocolLister> protocols,
                           std::shared_ptr<store::CaseSummaryLister> cases,
                           std::shared_ptr<store::SequenceSummaryLister> sequences,
                           std::shared_ptr<store::ProjectStore> projects)
    : protocols_(std::move(protocols)),
      cases_(std::move(cases)),
      sequences_(std::move(sequences)),
      projects_(std::move(projects)) {
    // Checks the members, since the parameters have been moved from by now and are null.
    RequireAll("DashboardGet needs the protocol, case, sequence and project stores", protocols_, cases_, sequences_,
               projects_);
}

Status DashboardGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    if (!entities.Project) return entities.Err;
    // Checked before a slot is taken, so a refused request never waits or occupies one.
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::DisplayProject));

    // A slot first, so that a waiting dashboard holds nothing yet.
    const auto deadline = std::chrono::steady_clock::now() + kDashboardBudgetWait;
    // Both waits share one deadline: if 15 of the 20 seconds pass before the memory is asked for,
    // 5 remain. Past the deadline this gives 0, not a negative time.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    budget::BudgetShare slot = dashboardSlots().Take(1, left());
    if (!slot) return Fail(busy(w, r, *entities.Project));

    QRV_TRY(auto fresh, GetProject(entities, *projects_));
    // The request had a project, as checked at the top, so an empty result can only mean that the
    // store no longer has it.
    if (!fresh) {
        return Fail(
            errors::ConstructStd(404, "The project you requested doesn't exist.",
                                 "It seems that you requested a project that doesn't exist anymore.", &r)
                .WithLogf("The project {} was gone when its dashboard was read.", entities.Project->ID().String())
                .WithStackTrace(0));
    }
    auto project = std::make_shared<domain::project::Project>(std::move(*fresh));

    // The matrices show no labels nor step counts.
    auto caseRead = cases_->ListCaseSummaries(project->ID(), store::SummaryParts::MatrixRows);
    // Kept because orNone turns a failed read into an empty list. Without the flag, the sequences
    // would be resolved against that list as if the project had no cases.
    const bool casesRead = caseRead.has_value();
    auto caseSummaries = orNone(std::move(caseRead));
    // The sequences' cases are among the case summaries just read, with their SUT versions (when
    // those could be read).
    auto sequenceSummaries =
        orNone(casesRead ? sequences_->ListSequenceSummariesOf(project->ID(), caseSummaries)
                         : sequences_->ListSequenceSummaries(project->ID(), store::SummaryParts::MatrixRows));
    // For 50 cells this is 256 KiB plus 50 times 2 KiB, so 356 KiB; without tests just the base
    // remains.
    const std::size_t estimate =
        kDashboardBaseBytes + kDashboardCellBytes * cellsOf(*project, caseSummaries.size() + sequenceSummaries.size());
    budget::BudgetShare share = dashboardBudget().Take(estimate, left());
    if (!share) return Fail(busy(w, r, *project));

    // A failure here ends the request with an error, whereas a failed summary read only leaves its
    // matrix without tests.
    QRV_TRY(auto caseCells, protocols_->LatestCaseCells(project->ID()));
    QRV_TRY(auto sequenceCells, protocols_->LatestSequenceCells(project->ID()));
    auto cases = matrixOf<test::CaseExecutionProtocol>(*project, caseSummaries, std::move(caseCells));
    auto sequences = matrixOf<test::SequenceExecutionProtocol>(*project, sequenceSummaries, std::move(sequenceCells));

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Project", views::Project(*project));
    ctx.With("Dashboard", views::DashboardMatrix("testcases", *project, caseSummaries, cases.Matrix, cases.Protocols));
    ctx.With("DashboardSequences", views::DashboardMatrix("testsequences", *project, sequenceSummaries,
                                                          sequences.Matrix, sequences.Protocols));
    // The views hold what the page prints: the reads and matrices are freed before the page is
    // written, so that the two are never held at once.
    caseSummaries = {};
    sequenceSummaries = {};
    cases = {};
    sequences = {};
    // Slot and memory share are locals of Serve, so both are still held while the page is written.
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, {"tab-project/dashboard/dashboard"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
