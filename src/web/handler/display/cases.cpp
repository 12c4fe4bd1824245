#include "web/handler/display/cases.h"

#include <stdexcept>

#include "domain/duration/duration.h"
#include "domain/modal/modal.h"
#include "web/context/context.h"
#include "web/handler/page.h"
#include "web/handler/request.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kShowFiles{"tab-project/testcases/show", "tab-project/comments",
                                          "tab-project/comment", "modal/delete-pop-up", "modal/tester-assignment"};
const std::vector<std::string> kNewFiles{"tab-project/testcases/new", "modal/teststep-edit", "modal/manage-versions",
                                         "modal/delete-pop-up"};
const std::vector<std::string> kEditFiles{"tab-project/testcases/edit", "modal/teststep-edit",
                                          "modal/manage-versions"};
const std::vector<std::string> kHistoryFiles{"tab-project/testcases/history"};

// The three keys of a version's duration: whole hours (not wrapped at a day), the minutes
// in the hour and the seconds in the minute.
void withDuration(context::Context& ctx, const domain::duration::Duration& d) {
    ctx.With("DurationHours", tmpl::Value(d.Nanoseconds() / domain::duration::Hour));
    ctx.With("DurationMin", tmpl::Value(static_cast<std::int64_t>(d.GetMinuteInHour())));
    ctx.With("DurationSec", tmpl::Value(static_cast<std::int64_t>(d.GetSecondInMinute())));
}

}  // namespace

ShowCaseGet::ShowCaseGet(std::shared_ptr<store::Comments> commentStore) : comments_(std::move(commentStore)) {
    if (!comments_) throw std::invalid_argument("ShowCaseGet needs a comment store");
}

Status ShowCaseGet::Serve(http::ResponseWriter& w, http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Case) return e.Err;
    if (!e.Project->GetPermissions(e.User.get()).DisplayProject) return Fail(UnauthorizedAccess(r));
    const store::CommentReader reader{e.User, e.Project.get()};
    const test::Case tc = *e.Case;
    auto comments = FromDomain(comments_->GetCommentsForTest(tc, &reader));
    if (!comments) return std::unexpected(comments.error());
    return ShowCase(*e.Project, *e.Case, *comments, w, r);
}

Status ShowCase(const domain::project::Project& p, const test::Case& tc,
                const std::vector<domain::comment::Comment>& comments, http::ResponseWriter& w, http::Request& r) {
    auto t = PageTemplate(r, PageKind::ProjectTab, kShowFiles);
    auto version = GetTestCaseVersion(r, tc);
    if (!version) return std::unexpected(version.error());
    tmpl::List shown;
    shown.reserve(comments.size());
    for (const auto& c : comments) shown.push_back(views::Comment(c));

    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(p))
        .With("TestCase", views::Case(tc))
        .With("TestCaseVersion", views::CaseVersion(**version));
    withDuration(ctx, (*version)->Duration);
    ctx.With("Comments", tmpl::Value(std::move(shown)))
        .With("DeleteTestCase", views::DeleteMessage(domain::modal::TestCaseDeleteMessage));
    PrintTmpl(ctx, t, w, r);
    return {};
}

Status CreateCaseGet(http::ResponseWriter& w, http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Project) return e.Err;
    if (!e.Project->GetPermissions(e.User.get()).CreateCase) return Fail(UnauthorizedAccess(r));
    auto ctx = context::New();
    ctx.WithUserInformation(r).With("Project", views::Project(*e.Project));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kNewFiles), w, r);
    return {};
}

Status EditCaseGet(http::ResponseWriter& w, http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Case) return e.Err;
    if (!e.Project->GetPermissions(e.User.get()).EditCase) return Fail(UnauthorizedAccess(r));
    auto t = PageTemplate(r, PageKind::ProjectTab, kEditFiles);
    const test::Case& tc = *e.Case;
    auto version = GetLatestTestCaseVersion(r, tc);
    if (!version) return std::unexpected(version.error());
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestCase", views::Case(tc))
        .With("TestCaseVersion", views::CaseVersion(**version));
    withDuration(ctx, (*version)->Duration);
    PrintTmpl(ctx, t, w, r);
    return {};
}

Status HistoryCaseGet(http::ResponseWriter& w, http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Case) return e.Err;
    if (!e.Project->GetPermissions(e.User.get()).DisplayProject) return Fail(UnauthorizedAccess(r));
    auto ctx = context::New();
    ctx.WithUserInformation(r).With("Project", views::Project(*e.Project)).With("TestCase", views::Case(*e.Case));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kHistoryFiles), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
