/*
 * Serves the show, new, edit and history pages of a test case. Each Serve returns the context's
 * error when an entity it needs is missing, then checks the permission, and only then reads data
 * and prints. The project and the case arrive already loaded; only the comments and the history
 * outline are read from stores here. The show page is left to shared::ShowCase, while the others
 * fill a context and print it with PageTemplate and PrintTmpl.
 */
#include "web/handler/display/cases.h"

#include <stdexcept>

#include "domain/duration/duration.h"
#include "domain/modal/modal.h"
#include "web/context/context.h"
#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/handler/shared/showpages.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

// Template files of the pages, with the dialogs that each one opens; only the page for a new case
// includes the delete dialog.
const std::vector<std::string> kNewFiles{"tab-project/testcases/new", "modal/teststep-edit", "modal/manage-versions",
                                         "modal/delete-pop-up"};
const std::vector<std::string> kEditFiles{"tab-project/testcases/edit", "modal/teststep-edit", "modal/manage-versions"};
const std::vector<std::string> kHistoryFiles{"tab-project/testcases/history"};

}  // namespace

ShowCaseGet::ShowCaseGet(std::shared_ptr<store::TestCommentLister> commentStore) : comments_(std::move(commentStore)) {
    RequireAll("ShowCaseGet needs a comment store", comments_);
}

Status ShowCaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // Holds a plain pointer to the project, which e keeps alive for the length of this call. It
    // tells the store who is reading, and in which project.
    const store::CommentReader reader{e.User, e.Project.get()};
    QRV_TRY(auto comments, comments_->GetCommentsForTest(*e.Case, &reader));
    return shared::ShowCase(*e.Project, *e.Case, comments, w, r);
}

Status CreateCaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::CreateCase));
    auto ctx = context::New();
    ctx.WithUserInformation(r).With("Project", views::Project(*e.Project));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kNewFiles), w, r);
    return {};
}

Status EditCaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));
    auto t = PageTemplate(r, PageKind::ProjectTab, kEditFiles);
    const test::Case& tc = *e.Case;
    // Fails when the request names an older version: with three versions, "?version=2" is answered
    // with 400.
    QRV_TRY(auto version, GetLatestTestCaseVersion(r, tc));
    // Built once and used twice, inside the case's view and on its own.
    const tmpl::Value versionView = views::CaseVersion(*version);
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestCase", views::Case(tc, version, versionView))
        .With("TestCaseVersion", versionView);
    shared::WithDuration(ctx, (version)->Duration);
    PrintTmpl(ctx, t, w, r);
    return {};
}

HistoryCaseGet::HistoryCaseGet(std::shared_ptr<store::CaseOutlineReader> cases) : cases_(std::move(cases)) {
    RequireAll("HistoryCaseGet needs a case outline reader", cases_);
}

Status HistoryCaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto outline, cases_->GetCaseOutline(e.Case->ID()));
    // The request's case was loaded earlier, so it can have been deleted by the time its outline
    // is read; the store then gives null and no error.
    if (!outline) return Fail(TestCaseGone(r, e.Case->ID().String()));
    const tmpl::Value shown = views::CaseHistory(*outline);
    auto ctx = context::New();
    ctx.WithUserInformation(r).With("Project", views::Project(*e.Project)).With("TestCase", shown);
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kHistoryFiles), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
