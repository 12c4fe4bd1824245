// The dashboard tab of a project: the result matrices of its test cases and test sequences.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "domain/dashboard/dashboard.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/request.h"
#include "web/handler/stores.h"
#include "web/middleware/middleware.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET ".../dashboard/": needs DisplayProject. Reads everything afresh: the project (through
// `projects`, so the page shows the project as stored now), the protocols of the project, its
// tests and the protocols of every test that has any.
class DashboardGet final : public StatusHandler {
public:
    DashboardGet(std::shared_ptr<CaseProtocolLister> caseProtocolLister, std::shared_ptr<TestCaseLister> caseLister,
                 std::shared_ptr<SequenceProtocolLister> sequenceProtocolLister,
                 std::shared_ptr<TestSequenceLister> sequenceLister, std::shared_ptr<middleware::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<CaseProtocolLister> caseProtocols_;
    std::shared_ptr<TestCaseLister> cases_;
    std::shared_ptr<SequenceProtocolLister> sequenceProtocols_;
    std::shared_ptr<TestSequenceLister> sequences_;
    std::shared_ptr<middleware::ProjectStore> projects_;
};

// The request's project read again; nullopt when the store no longer has it.
std::expected<std::optional<domain::project::Project>, errors::Error> GetProject(const ContextEntities& entities,
                                                                                 middleware::ProjectStore& projects);
// All protocols of the project, in the store's order.
std::expected<std::vector<domain::test::CaseExecutionProtocol>, errors::Error> GetCaseProtocols(
    const domain::project::Project& project, CaseProtocolLister& l);
std::expected<std::vector<domain::test::SequenceExecutionProtocol>, errors::Error> GetSequenceProtocols(
    const domain::project::Project& project, SequenceProtocolLister& l);
// The project's tests; a failure is logged and gives none.
std::vector<std::shared_ptr<domain::test::Case>> GetCases(TestCaseLister& caseLister,
                                                          const domain::project::Project& project);
std::vector<std::shared_ptr<domain::test::Sequence>> GetSequences(TestSequenceLister& sequenceLister,
                                                                  const domain::project::Project& project);
// For every test that has a protocol in the list, all protocols of that test; a failing look-up
// of one test leaves what it returned (nothing).
domain::dashboard::CaseProtocolMap GetProtocolMap(const std::vector<domain::test::CaseExecutionProtocol>& caseProtocolList,
                                                  CaseProtocolLister& l);
domain::dashboard::SequenceProtocolMap GetProtocolMap_Sequences(
    const std::vector<domain::test::SequenceExecutionProtocol>& sequenceProtocolList, SequenceProtocolLister& l);

}  // namespace qrv::web::handler::display
