// The dashboard tab of a project: the result matrices of its test cases and test sequences.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "domain/dashboard/dashboard.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/budget/budget.h"
#include "web/handler/handler.h"
#include "web/handler/entities.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET ".../dashboard/": needs DisplayProject. Reads the project afresh (through `projects`, so
// the page shows the project as stored now), the summaries of its tests and the latest protocol
// of every test, SUT version and variant: the same statements however many tests and protocols
// the project holds.
class DashboardGet final : public Handler {
public:
    DashboardGet(std::shared_ptr<store::LatestProtocolLister> protocols,
                 std::shared_ptr<store::CaseSummaryLister> cases,
                 std::shared_ptr<store::SequenceSummaryLister> sequences,
                 std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::LatestProtocolLister> protocols_;
    std::shared_ptr<store::CaseSummaryLister> cases_;
    std::shared_ptr<store::SequenceSummaryLister> sequences_;
    std::shared_ptr<store::ProjectStore> projects_;
};

// The dashboards built at once: at most one per core (DashboardSlots(); more would only share
// the cores and hold their memory longer), and within a working-memory budget. A dashboard
// takes a slot before it reads anything, then reserves an estimate of its own working memory
// (kDashboardCellBytes per cell of its matrices, test × SUT version × variant, and the base),
// which the scale benchmark measures: about 1.1 KB per cell at most held at once there, the
// page included, so the estimate keeps a margin of four fifths of that again (and eight such
// dashboards of 5,500 cells fit the budget at once). One that finds no slot or no memory in
// time waits up to kDashboardBudgetWait in all and is then answered 503 with Retry-After. A
// dashboard larger than the whole budget is built alone.
inline constexpr std::size_t kDashboardBudgetBytes = std::size_t{96} << 20;
inline constexpr std::size_t kDashboardCellBytes = std::size_t{2} << 10;
inline constexpr std::size_t kDashboardBaseBytes = std::size_t{256} << 10;
inline constexpr std::chrono::seconds kDashboardBudgetWait{20};
// The number of dashboards built at once: the cores the process may run on, at least one.
std::size_t DashboardSlots();

// The request's project read again; nullopt when the store no longer has it.
std::expected<std::optional<domain::project::Project>, errors::Error> GetProject(const ContextEntities& entities,
                                                                                 store::ProjectStore& projects);
// All protocols of the project, in the store's order.
std::expected<std::vector<domain::test::CaseExecutionProtocol>, errors::Error> GetCaseProtocols(
    const domain::project::Project& project, store::CaseProtocolLister& l);
std::expected<std::vector<domain::test::SequenceExecutionProtocol>, errors::Error> GetSequenceProtocols(
    const domain::project::Project& project, store::SequenceProtocolLister& l);
// The project's tests; a failure is logged and gives none.
std::vector<std::shared_ptr<domain::test::Case>> GetCases(store::TestCaseLister& caseLister,
                                                          const domain::project::Project& project);
std::vector<std::shared_ptr<domain::test::Sequence>> GetSequences(store::TestSequenceLister& sequenceLister,
                                                                  const domain::project::Project& project);
// For every test that has a protocol in the list, all protocols of that test; a failing look-up
// of one test leaves what it returned (nothing).
domain::dashboard::CaseProtocolMap GetProtocolMap(
    const std::vector<domain::test::CaseExecutionProtocol>& caseProtocolList, store::CaseProtocolLister& l);
domain::dashboard::SequenceProtocolMap GetProtocolMap_Sequences(
    const std::vector<domain::test::SequenceExecutionProtocol>& sequenceProtocolList, store::SequenceProtocolLister& l);

// The tests of the matrices from their summaries: what the matrices read of a test (its row,
// name, project and, as the one version, the number and SUT versions of its newest version); a
// test without versions has none.
std::vector<std::shared_ptr<domain::test::Case>> CasesOfSummaries(std::vector<store::CaseSummary> summaries);
std::vector<std::shared_ptr<domain::test::Sequence>> SequencesOfSummaries(
    std::vector<store::SequenceSummary> summaries);
// The protocols by their test, in the order given.
domain::dashboard::CaseProtocolMap ProtocolsByTest(std::vector<domain::test::CaseExecutionProtocol> protocols);
domain::dashboard::SequenceProtocolMap ProtocolsByTest(std::vector<domain::test::SequenceExecutionProtocol> protocols);

}  // namespace qrv::web::handler::display
