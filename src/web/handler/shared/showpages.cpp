#include "web/handler/shared/showpages.h"

#include <cstring>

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

// Everything of a version that its description, preconditions and steps show, in one order: the
// counts and the steps' numbers, each text behind its length. A number is its eight bytes as they
// lie in memory (the texts are only compared within this process). `out` takes each piece in
// turn: the builder below writes them down, the matcher compares them with texts written before.
template <class Out>
void caseVersionTexts(const test::CaseVersion& v, Out& out) {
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

class textsBuilder {
public:
    explicit textsBuilder(const test::CaseVersion& v) {
        // Made in one buffer: the texts of 50 steps are long enough to be copied often otherwise.
        std::size_t size = v.Description.size() + 32;
        for (const auto& pc : v.Preconditions) size += pc.Content.size() + 8;
        for (const auto& step : v.Steps) size += step.Action.size() + step.ExpectedResult.size() + 24;
        out_.reserve(size);
    }
    void Number(std::int64_t n) {
        char bytes[sizeof n];
        std::memcpy(bytes, &n, sizeof n);
        out_.append(bytes, sizeof n);
    }
    void Text(std::string_view s) {
        Number(static_cast<std::int64_t>(s.size()));
        out_ += s;
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

class textsMatcher {
public:
    explicit textsMatcher(std::string_view kept) : rest_(kept) {}
    void Number(std::int64_t n) {
        char bytes[sizeof n];
        std::memcpy(bytes, &n, sizeof n);
        take(std::string_view(bytes, sizeof n));
    }
    void Text(std::string_view s) {
        Number(static_cast<std::int64_t>(s.size()));
        take(s);
    }
    bool Whole() const { return same_ && rest_.empty(); }

private:
    void take(std::string_view piece) {
        if (!same_) return;
        same_ = rest_.starts_with(piece);
        if (same_) rest_.remove_prefix(piece.size());
    }
    std::string_view rest_;
    bool same_ = true;
};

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
        versionKey,
        [&](std::string_view kept) {
            textsMatcher m(kept);
            caseVersionTexts(*version, m);
            return m.Whole();
        },
        [&] {
            textsBuilder b(*version);
            caseVersionTexts(*version, b);
            return b.Take();
        },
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
