/*
 * Serves the sequence pages: show, create, edit and history. Each handler returns early if the
 * request lacks the project or the sequence it needs, then checks its permission, reads what it
 * needs from its store and only then renders. Create and edit share the list of selectable cases;
 * edit also accepts the newest version only.
 */
#include "web/handler/display/sequences.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/handler/shared/sequencepage.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

// Both forms bring the same two dialogs for choosing cases and managing versions; only the first
// template differs from the edit form's.
const std::vector<std::string> kNewFiles{"tab-project/testsequences/new", "modal/testcase-selection",
                                         "modal/manage-versions"};
const std::vector<std::string> kEditFiles{"tab-project/testsequences/edit", "modal/testcase-selection",
                                          "modal/manage-versions"};
const std::vector<std::string> kHistoryFiles{"tab-project/testsequences/history"};

// The cases to choose from: each by its newest version's steps and estimate.
tmpl::Value casesView(const std::vector<store::CaseSummary>& cases) {
    // Keeps the lister's order and gives an empty list, not an absent value, when the project has
    // no cases.
    tmpl::List out;
    out.reserve(cases.size());
    for (const auto& c : cases) out.push_back(views::TestListEntry(c));
    return tmpl::Value(std::move(out));
}

// 400 "Invalid test sequence version." for an edit of another version than the newest.
errors::handlerError notTheNewest(const http::Request& r, int requested, int newest,
                                  std::source_location where = std::source_location::current()) {
    // `where` is a default argument, so it is evaluated at the call and the error names the
    // handler's line instead of this one.
    return InvalidTestSequenceVersion(
        r, fmt::format("Client sent invalid case version number {} for editing.Should've been {}.", requested, newest),
        where);
}

}  // namespace

ShowSequenceGet::ShowSequenceGet(std::shared_ptr<store::TestCommentLister> commentStore)
    : comments_(std::move(commentStore)) {
    RequireAll("ShowSequenceGet needs a comment store", comments_);
}

Status ShowSequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // The user may be absent on a page that anonymous readers can open. The project is passed as a
    // bare pointer, which `e` keeps alive during the call.
    const store::CommentReader reader{e.User, e.Project.get()};
    QRV_TRY(auto comments, comments_->GetCommentsForTest(*e.Sequence, &reader));
    // The shared code writes the page and its status is passed on; this handler only supplies the
    // comments.
    return shared::ShowSequence(*e.Project, *e.Sequence, comments, w, r);
}

CreateSequenceGet::CreateSequenceGet(std::shared_ptr<store::CaseSummaryLister> lister) : lister_(std::move(lister)) {
    RequireAll("CreateSequenceGet needs a case lister", lister_);
}

Status CreateSequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::CreateSequence));
    // Comes after the permission check, so a refused request reads no cases. A failed read returns
    // here, before any output.
    QRV_TRY(auto cases, lister_->ListCaseSummaries(e.Project->ID()));
    auto ctx = context::New();
    // The chain changes `ctx` itself, so its result need not be kept.
    ctx.WithUserInformation(r).With("Project", views::Project(*e.Project)).With("TestCases", casesView(cases));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kNewFiles), w, r);
    return {};
}

EditSequenceGet::EditSequenceGet(std::shared_ptr<store::CaseSummaryLister> t) : t_(std::move(t)) {
    RequireAll("EditSequenceGet needs a case lister", t_);
}

Status EditSequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditSequence));
    const test::Sequence& ts = *e.Sequence;
    // Taken as the newest version's number, which holds as long as versions are numbered 1 to n
    // without gaps.
    const int count = static_cast<int>(ts.SequenceVersions.size());
    // With three versions only 3 passes the check below; a request for 2 gets 400, so an edit
    // cannot start from an outdated version.
    const int requested = GetVersion(r, count);
    // A sequence without versions has no newest version to edit.
    if (count == 0 || requested != count) return Fail(notTheNewest(r, requested, count));
    QRV_TRY(auto cases, t_->ListCaseSummaries(e.Project->ID()));
    auto ctx = context::New();
    // front() is the newest version and exists, because a count of 0 has already returned above.
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestCases", casesView(cases))
        .With("TestSequence", views::Sequence(ts))
        .With("TestSequenceVersion", views::SequenceVersion(ts.SequenceVersions.front()));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kEditFiles), w, r);
    return {};
}

// Needs no store: the sequence in the request already carries its versions. Reading the history
// takes only the permission to display the project.
Status HistorySequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestSequence", views::Sequence(*e.Sequence));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kHistoryFiles), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
