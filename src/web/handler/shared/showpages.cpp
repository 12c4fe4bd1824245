#include "web/handler/shared/showpages.h"

#include "domain/duration/duration.h"
#include "domain/modal/modal.h"
#include "web/context/context.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::shared {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kShowFiles{"tab-project/testcases/show", "tab-project/comments", "tab-project/comment",
                                          "modal/delete-pop-up", "modal/tester-assignment"};

// Everything of a version that its description, preconditions and steps show: the counts, the
// texts and the steps' numbers.
void caseVersionTexts(const test::CaseVersion& v, KeyPieces& out) {
    out.Text(v.Description);
    out.Number(static_cast<std::int64_t>(v.Preconditions.size()));
    for (const auto& pc : v.Preconditions) out.Text(pc.Content);
    out.Number(static_cast<std::int64_t>(v.Steps.size()));
    for (const auto& step : v.Steps) {
        out.Number(step.Index);
        out.Text(step.Action);
        out.Text(step.ExpectedResult);
    }
}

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

    // A stored version is known by its case's row key and its number.
    const std::int64_t versionKey = tc.Id > 0 ? (tc.Id << 20) + (version->VersionNr & 0xFFFFF) : 0;
    const tmpl::Value steps = handler::KeptVersionView(
        versionKey, [&](KeyPieces& texts) { caseVersionTexts(*version, texts); },
        [&] { return views::Steps(version->Steps); });
    const tmpl::Value versionView = views::CaseVersion(*version, steps);
    auto parts = handler::VersionParts(t, versionKey, steps,
                                       {{"Description", "case-version-description"}, {"Steps", "case-version-steps"}},
                                       versionView);
    if (!parts) {
        PrintFailure(t, parts.error(), w, r);
        return {};
    }
    auto printed = handler::PrintedComments(t, comments);
    if (!printed) {
        PrintFailure(t, printed.error(), w, r);
        return {};
    }

    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(p))
        .With("TestCase", views::Case(tc, version, versionView))
        .With("TestCaseVersion", versionView)
        .With("VersionParts", std::move(*parts));
    WithDuration(ctx, (version)->Duration);
    // The page lists the printed comments; of "Comments" it reads only how many there are.
    ctx.With("PrintedComments", *printed)
        .With("Comments", std::move(*printed))
        .With("DeleteTestCase", views::DeleteMessage(domain::modal::TestCaseDeleteMessage));
    PrintTmpl(ctx, t, w, r);
    return {};
}

}  // namespace qrv::web::handler::shared
