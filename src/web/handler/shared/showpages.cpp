#include "web/handler/shared/showpages.h"

#include "domain/duration/duration.h"
#include "domain/modal/modal.h"
#include "web/context/context.h"
#include "web/handler/page.h"
#include "web/handler/request.h"
#include "web/views/views.h"

namespace qrv::web::handler::shared {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kShowFiles{"tab-project/testcases/show", "tab-project/comments",
                                          "tab-project/comment", "modal/delete-pop-up", "modal/tester-assignment"};

}  // namespace

// The three keys of a version's duration: whole hours (not wrapped at a day), the minutes
// in the hour and the seconds in the minute.
void WithDuration(context::Context& ctx, const domain::duration::Duration& d) {
    ctx.With("DurationHours", tmpl::Value(d.Nanoseconds() / domain::duration::Hour));
    ctx.With("DurationMin", tmpl::Value(static_cast<std::int64_t>(d.GetMinuteInHour())));
    ctx.With("DurationSec", tmpl::Value(static_cast<std::int64_t>(d.GetSecondInMinute())));
}

Status ShowCase(const domain::project::Project& p, const test::Case& tc,
                const std::vector<domain::comment::Comment>& comments, http::ResponseWriter& w, http::Request& r) {
    auto t = PageTemplate(r, PageKind::ProjectTab, kShowFiles);
    QRV_TRY(auto version, GetTestCaseVersion(r, tc));
    tmpl::List shown;
    shown.reserve(comments.size());
    for (const auto& c : comments) shown.push_back(views::Comment(c));

    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(p))
        .With("TestCase", views::Case(tc))
        .With("TestCaseVersion", views::CaseVersion(*version));
    WithDuration(ctx, (version)->Duration);
    ctx.With("Comments", tmpl::Value(std::move(shown)))
        .With("DeleteTestCase", views::DeleteMessage(domain::modal::TestCaseDeleteMessage));
    PrintTmpl(ctx, t, w, r);
    return {};
}

}  // namespace qrv::web::handler::shared
