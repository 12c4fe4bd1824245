/*
 * Renders the show page of a sequence from a private copy, so that recomputing the chosen
 * version's information leaves the caller's sequence untouched. The version is picked first, then
 * its information is updated, then the views are built from the copy; building them earlier would
 * show the old information.
 */
#include "web/handler/shared/sequencepage.h"

#include <string>

#include "domain/modal/modal.h"
#include "platform/tmpl/tmpl.h"
#include "web/context/context.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::shared {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kShowFiles{"tab-project/testsequences/show", "tab-project/comments",
                                          "tab-project/comment", "modal/tester-assignment", "modal/delete-pop-up"};

}  // namespace

Status ShowSequence(const domain::project::Project& p, const test::Sequence& ts,
                    const std::vector<domain::comment::Comment>& comments, http::ResponseWriter& w, http::Request& r,
                    ShownVersion shown) {
    auto t = PageTemplate(r, PageKind::ProjectTab, kShowFiles);
    // The page shows a copy whose chosen version carries its recomputed information.
    test::Sequence page = ts;
    // Points into page, so the copy's version list must not be changed while this is in use.
    test::SequenceVersion* version = nullptr;
    // Versions are kept newest first. With an empty list, Newest also falls through to the lookup,
    // which refuses it with the 400.
    if (shown == ShownVersion::Newest && !page.SequenceVersions.empty()) {
        version = &page.SequenceVersions.front();
    } else {
        auto chosen = GetTestSequenceVersion(r, page);
        if (!chosen) return std::unexpected(chosen.error());
        version = *chosen;
    }
    test::UpdateInfo(*version);

    auto printed = PrintedComments(t, comments);
    if (!printed) {
        // PrintFailure writes the answer itself, so the return reports success and the caller has
        // nothing left to answer.
        PrintFailure(t, printed.error(), w, r);
        return {};
    }
    const tmpl::Value versionView = views::SequenceVersion(*version);

    // The calls of the chain run in order: "PrintedComments" takes its copy before "Comments" is
    // given the moved value.
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(p))
        .With("TestSequence", views::Sequence(page))
        .With("TestSequenceVersion", versionView)
        .With("SequenceInfo", versionView.Get("SequenceInfo"))
        // The page lists the printed comments; of "Comments" it reads only how many there are.
        .With("PrintedComments", *printed)
        .With("Comments", std::move(*printed))
        .With("DeleteTestSequence", views::DeleteMessage(domain::modal::TestSequenceDeleteMessage));
    PrintTmpl(ctx, t, w, r);
    return {};
}

}  // namespace qrv::web::handler::shared
