/*
 * Answers the print requests for a project's test cases, one handler for the whole list and one
 * for a single version. Both first return the error in the context entities when something they
 * need is missing, then check the display permission, and only then gather data, build views and
 * print with the print frame. Nothing is written before PrintTmpl, so an earlier failure can still
 * be returned as a Status.
 */
#include "web/handler/printing/cases.h"

#include <stdexcept>
#include <utility>

#include "domain/project/project.h"
#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/handler/shared/showpages.h"
#include "web/views/views.h"

namespace qrv::web::handler::printing {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kCaseListFiles{"tab-project/testcases/list-print"};
const std::vector<std::string> kCaseFiles{"tab-project/testcases/show-print"};

}  // namespace

CasesListGet::CasesListGet(std::shared_ptr<store::WholeCaseLister> lister) : lister_(std::move(lister)) {
    // The member is checked, not the parameter, which has been moved from by now.
    RequireAll("CasesListGet needs a case lister", lister_);
}

Status CasesListGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto cases, lister_->ListWholeCases(e.Project->ID()));
    tmpl::List shown;
    shown.reserve(cases.size());
    for (auto& c : cases) {
        // The printed list shows each case in its newest version alone.
        auto& versions = c.TestCaseVersions;
        // Versions stand newest first, so the first one stays: of versions 3, 2, 1 only 3 is left.
        // A case with one version or none is not touched.
        if (versions.size() > 1) versions.erase(versions.begin() + 1, versions.end());
        shown.push_back(views::Case(c));
    }
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestCases", tmpl::Value(std::move(shown)));
    PrintTmpl(ctx, PageTemplate(r, PageKind::Print, kCaseListFiles), w, r);
    // PrintTmpl answers a failing template itself, so there is no error left to return here.
    return {};
}

Status CaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    const test::Case& tc = *e.Case;
    // A version number the case does not have ends the request here, before any view is made.
    QRV_TRY(const test::CaseVersion* version, GetTestCaseVersion(r, tc));
    // The shown version's view is made once, for the case's list and the page's own key.
    const platform::tmpl::Value versionView = views::CaseVersion(*version);
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestCase", views::Case(tc, version, versionView))
        .With("TestCaseVersion", versionView);
    // This adds to the same context, so it has to come before the print.
    shared::WithDuration(ctx, version->Duration);
    PrintTmpl(ctx, PageTemplate(r, PageKind::Print, kCaseFiles), w, r);
    return {};
}

}  // namespace qrv::web::handler::printing
