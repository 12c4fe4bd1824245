#include "web/handler/display/dashboard.h"

#include <stdexcept>

#include "platform/log/log.h"
#include "web/context/context.h"
#include "web/errors/errors.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = qrv::domain::test;
namespace log = qrv::platform::log;

std::expected<std::optional<domain::project::Project>, errors::Error> GetProject(const ContextEntities& entities,
                                                                                 store::ProjectStore& projects) {
    if (!entities.Project) return std::optional<domain::project::Project>{};
    auto got = projects.Get(entities.Project->ID());
    if (!got) return std::unexpected(Bridge(got.error()));
    return std::move(*got);
}

std::expected<std::vector<test::CaseExecutionProtocol>, errors::Error> GetCaseProtocols(
    const domain::project::Project& project, store::CaseProtocolLister& l) {
    auto got = l.GetCaseExecutionProtocolsForProject(project.ID());
    if (!got) return std::unexpected(Bridge(got.error()));
    return std::move(*got);
}

std::expected<std::vector<test::SequenceExecutionProtocol>, errors::Error> GetSequenceProtocols(
    const domain::project::Project& project, store::SequenceProtocolLister& l) {
    auto got = l.GetSequenceExecutionProtocolsForProject(project.ID());
    if (!got) return std::unexpected(Bridge(got.error()));
    return std::move(*got);
}

std::vector<std::shared_ptr<test::Case>> GetCases(store::TestCaseLister& caseLister, const domain::project::Project& project) {
    std::vector<std::shared_ptr<test::Case>> out;
    auto got = caseLister.List(project.ID());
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

domain::dashboard::CaseProtocolMap GetProtocolMap(const std::vector<test::CaseExecutionProtocol>& caseProtocolList,
                                                  store::CaseProtocolLister& l) {
    domain::dashboard::CaseProtocolMap out;
    for (const auto& p : caseProtocolList) {
        const domain::id::TestID& id = p.TestVersion;
        if (!id.IsCase() || out.contains(id)) continue;
        auto got = l.GetCaseExecutionProtocols(id);
        out[id] = got ? std::move(*got) : std::vector<test::CaseExecutionProtocol>{};
    }
    return out;
}

domain::dashboard::SequenceProtocolMap GetProtocolMap_Sequences(
    const std::vector<test::SequenceExecutionProtocol>& sequenceProtocolList, store::SequenceProtocolLister& l) {
    domain::dashboard::SequenceProtocolMap out;
    for (const auto& p : sequenceProtocolList) {
        const domain::id::TestID& id = p.TestVersion;
        if (id.IsCase() || out.contains(id)) continue;
        auto got = l.GetSequenceExecutionProtocols(id);
        out[id] = got ? std::move(*got) : std::vector<test::SequenceExecutionProtocol>{};
    }
    return out;
}

DashboardGet::DashboardGet(std::shared_ptr<store::CaseProtocolLister> caseProtocolLister,
                           std::shared_ptr<store::TestCaseLister> caseLister,
                           std::shared_ptr<store::SequenceProtocolLister> sequenceProtocolLister,
                           std::shared_ptr<store::TestSequenceLister> sequenceLister,
                           std::shared_ptr<store::ProjectStore> projects)
    : caseProtocols_(std::move(caseProtocolLister)),
      cases_(std::move(caseLister)),
      sequenceProtocols_(std::move(sequenceProtocolLister)),
      sequences_(std::move(sequenceLister)),
      projects_(std::move(projects)) {
    if (!caseProtocols_ || !cases_ || !sequenceProtocols_ || !sequences_ || !projects_) {
        throw std::invalid_argument("DashboardGet needs the protocol, case, sequence and project stores");
    }
}

Status DashboardGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    if (!entities.Project) return entities.Err;
    if (!entities.Project->GetPermissions(entities.User.get()).DisplayProject) return Fail(UnauthorizedAccess(r));

    QRV_TRY(auto fresh, GetProject(entities, *projects_));
    if (!fresh) {
        return Fail(errors::ConstructStd(404, "The project you requested doesn't exist.",
                                         "It seems that you requested a project that doesn't exist anymore.", &r)
                        .WithLogf("The project {} was gone when its dashboard was read.",
                                  entities.Project->ID().String())
                        .WithStackTrace(0));
    }
    auto project = std::make_shared<domain::project::Project>(std::move(*fresh));

    QRV_TRY(auto caseProtocols, GetCaseProtocols(*project, *caseProtocols_));
    QRV_TRY(auto sequenceProtocols, GetSequenceProtocols(*project, *sequenceProtocols_));

    auto cases = GetCases(*cases_, *project);
    auto sequences = GetSequences(*sequences_, *project);
    auto caseMap = GetProtocolMap(caseProtocols, *caseProtocols_);
    auto sequenceMap = GetProtocolMap_Sequences(sequenceProtocols, *sequenceProtocols_);

    auto dashboard = domain::dashboard::NewDashboard(project, std::move(cases), std::move(caseMap));
    auto dashboardSequences =
        domain::dashboard::NewDashboard_Sequences(project, std::move(sequences), std::move(sequenceMap));

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Project", views::Project(*project));
    ctx.With("Dashboard", views::Dashboard(dashboard));
    ctx.With("DashboardSequences", views::DashboardSequences(dashboardSequences));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, {"tab-project/dashboard/dashboard"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
