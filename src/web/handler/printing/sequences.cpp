/*
 * Answers the two print requests by turning test sequences into template values and rendering
 * them. Both handlers check in the same order: the entities gathered for the request must be
 * there, then the right to display the project, and only then is the content looked up. The list
 * is read through the store, while the single sequence comes with the request's entities and
 * GetTestSequenceVersion picks its version.
 */
#include "web/handler/printing/sequences.h"

#include <stdexcept>
#include <utility>

#include "domain/project/project.h"
#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::printing {

namespace test = domain::test;
namespace tmpl = platform::tmpl;

namespace {

const std::vector<std::string> kSequenceListFiles{"tab-project/testsequences/list-print"};
const std::vector<std::string> kSequenceFiles{"tab-project/testsequences/show-print"};

}  // namespace

SequencesListGet::SequencesListGet(std::shared_ptr<store::SequenceOutlineLister> lister) : lister_(std::move(lister)) {
    RequireAll("SequencesListGet needs a sequence lister", lister_);
}

Status SequencesListGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Stands before Require and the dereferences of e.Project below; a request without a project
    // gets the prepared answer of e.Err.
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto sequences, lister_->ListSequenceOutlines(e.Project->ID()));
    tmpl::List shown;
    shown.reserve(sequences.size());
    for (const auto& s : sequences) shown.push_back(views::SequenceListEntry(s));
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestSequences", tmpl::Value(std::move(shown)));
    PrintTmpl(ctx, PageTemplate(r, PageKind::Print, kSequenceListFiles), w, r);
    return {};
}

Status SequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    const test::Sequence& ts = *e.Sequence;
    // The pointer leads into the version list of ts, so it holds only as long as e.Sequence does.
    // An invalid number leaves here with a 400 answer.
    QRV_TRY(auto version, GetTestSequenceVersion(r, ts));
    auto ctx = context::New();
    ctx.WithUserInformation(r)
        .With("Project", views::Project(*e.Project))
        .With("TestSequence", views::Sequence(ts))
        .With("TestSequenceVersion", views::SequenceVersion(*version));
    PrintTmpl(ctx, PageTemplate(r, PageKind::Print, kSequenceFiles), w, r);
    return {};
}

}  // namespace qrv::web::handler::printing
