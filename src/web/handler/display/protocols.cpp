/*
 * Renders the page of one stored protocol, of a case or of a sequence. Both handlers take the
 * loaded entities from the request, check the permission, find the test version the protocol was
 * made for and hand views of it all to a template. Only the sequence page reads from a store, to
 * get the case protocols linked to it.
 */
#include "web/handler/display/protocols.h"

#include <stdexcept>
#include <utility>

#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace test = qrv::domain::test;

namespace {

// The version whose number the protocol names, walking the newest-first list; an empty version
// when the test no longer has it.
template <class V>
V versionOf(const std::vector<V>& versions, int number) {
    // Compares numbers and not positions: in a list of versions 3, 2, 1 the number 2 gives the
    // middle entry, while 9 gives the empty version below.
    for (const auto& v : versions) {
        if (v.VersionNr == number) return v;
    }
    // Lets an old protocol still be shown, with its own results but no version details.
    return V{};
}

void withSelection(context::Context& ctx, const http::Request& r) {
    // One value goes under both names, whichever kind of test is selected; the type is passed
    // beside it.
    const std::string selected = r.FormValue("selected");
    ctx.With("SelectedTestCase", tmpl::Value(selected));
    ctx.With("SelectedTestSequence", tmpl::Value(selected));
    ctx.With("SelectedType", tmpl::Value(r.FormValue("type")));
}

}  // namespace

CaseProtocolsGet::CaseProtocolsGet(std::shared_ptr<store::CaseProtocolLister> protocolLister)
    : lister_(std::move(protocolLister)) {
    // Checks the member, because the parameter is null after the move.
    RequireAll("the case protocol page needs a case protocol lister", lister_);
}

Status CaseProtocolsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Has to come first: everything below dereferences these three.
    if (!e.Project || !e.Case || !e.CaseProtocol) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // The version the protocol recorded, not the newest one, so that results stand beside the
    // steps that were executed.
    const auto version = versionOf(e.Case->TestCaseVersions, e.CaseProtocol->TestVersion.TestVersion());

    auto page = PageTemplate(r, PageKind::ProjectTab, {"tab-project/protocols/testcase"});
    auto ctx = context::New().WithUserInformation(r);
    withSelection(ctx, r);
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("Protocol", views::CaseProtocolEntry(*e.CaseProtocol));
    ctx.With("TestCase", views::Case(*e.Case));
    ctx.With("TestCaseVersion", views::CaseVersion(version));
    // The step protocols beside the steps they record, so that the page pairs them safely
    // whatever their numbers.
    ctx.With("Steps", views::ProtocolSteps(*e.CaseProtocol, version));
    PrintTmpl(ctx, page, w, r);
    return {};
}

SequenceProtocolsGet::SequenceProtocolsGet(std::shared_ptr<store::LinkedCaseProtocolReader> caseProtocolLister)
    : lister_(std::move(caseProtocolLister)) {
    RequireAll("the sequence protocol page needs a case protocol lister", lister_);
}

Status SequenceProtocolsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // The same order as for a case: entities first, then the permission, and only then the store.
    if (!e.Project || !e.Sequence || !e.SequenceProtocol) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    const auto version = versionOf(e.Sequence->SequenceVersions, e.SequenceProtocol->TestVersion.TestVersion());

    // By their stored links, never by name: a case renamed, or deleted and made again under its
    // name, does not change what the protocol lists.
    auto listed = lister_->GetLinkedCaseProtocols(e.SequenceProtocol->ID());
    // Read before any output is written, so a failure gives an error answer without half a page.
    // An empty list is no failure; the page is then rendered without case protocols.
    if (!listed) {
        return Fail(StoreFailure(r, listed.error(), "Can't retrieve protocols",
                                 "The protocols for the testcase could not be retrieved from the store",
                                 "cannot retrieve case protocols for sequence"));
    }
    tmpl::List caseProtocols;
    caseProtocols.reserve(listed->size());
    // CaseDeleted travels with each protocol because the entry of a deleted case must not link to
    // its old address.
    for (const auto& p : *listed) caseProtocols.push_back(views::LinkedCaseProtocolEntry(p.Protocol, p.CaseDeleted));

    auto page = PageTemplate(r, PageKind::ProjectTab, {"tab-project/protocols/testsequence"});
    auto ctx = context::New().WithUserInformation(r);
    withSelection(ctx, r);
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("Protocol", views::SequenceProtocolEntry(*e.SequenceProtocol));
    ctx.With("TestSequence", views::Sequence(*e.Sequence));
    ctx.With("TestSequenceVersion", views::SequenceVersion(version));
    ctx.With("CaseProtocols", tmpl::Value(std::move(caseProtocols)));
    PrintTmpl(ctx, page, w, r);
    return {};
}

}  // namespace qrv::web::handler::display
