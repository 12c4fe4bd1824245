/*
 * Answers a request for the protocols tab of a project. ProtocolsGet::Serve checks project and
 * permission, loads the summaries of sequences and cases and reads the selection from the cookies;
 * showTabProtocolList turns all of it into template values and prints the tab. A step that fails
 * returns its error before any output is begun.
 */
#include "web/handler/list/protocols.h"

#include <stdexcept>
#include <utility>

#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/page.h"
#include "web/handler/entities.h"
#include "web/views/views.h"

namespace qrv::web::handler::list {

Status showTabProtocolList(http::ResponseWriter& w, http::Request& r, const domain::project::Project& p,
                           const std::vector<store::CaseSummary>& tcs, const std::vector<store::SequenceSummary>& tss,
                           const Selection& sel) {
    auto page = PageTemplate(r, PageKind::ProjectTab, {"tab-project/protocols/list"});
    tmpl::List cases, sequences;
    for (const auto& c : tcs) cases.push_back(views::TestListEntry(c));
    for (const auto& s : tss) sequences.push_back(views::TestListEntry(s));
    auto ctx = context::New().WithUserInformation(r);
    // The keys are the names by which the template finds its values, so a key changed here has to
    // change there too.
    ctx.With("SelectedTestCase", tmpl::Value(sel.SelectedCase));
    ctx.With("SelectedTestSequence", tmpl::Value(sel.SelectedSequence));
    ctx.With("SelectedType", tmpl::Value(sel.SelectedType));
    ctx.With("Project", views::Project(p));
    ctx.With("TestCases", tmpl::Value(std::move(cases)));
    ctx.With("TestSequences", tmpl::Value(std::move(sequences)));
    PrintTmpl(ctx, page, w, r);
    return {};
}

ProtocolsGet::ProtocolsGet(std::shared_ptr<store::CaseSummaryLister> tcl,
                           std::shared_ptr<store::SequenceSummaryLister> tsl)
    : tcl_(std::move(tcl)), tsl_(std::move(tsl)) {
    // Checks the members, not the parameters, which have been moved from by now.
    RequireAll("the protocols tab needs a case and a sequence lister", tcl_, tsl_);
}

Status ProtocolsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    // Stands before both look-ups, so a visitor without the right to see the project causes no
    // store call and gets the refusal even while the store is failing.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto sequences, tsl_->ListSequenceSummaries(e.Project->ID()));
    QRV_TRY(auto cases, tcl_->ListCaseSummaries(e.Project->ID()));
    return showTabProtocolList(w, r, *e.Project, cases, sequences, GetSelection(r));
}

}  // namespace qrv::web::handler::list
