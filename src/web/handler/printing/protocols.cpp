/*
 * Serves the print views of the protocols tab and the PDF downloads of one stored protocol. Both
 * downloads take the same path: check that the entities are loaded and the visitor may see the
 * project, read the test's protocols, parse the two form numbers, pick the protocol, build the
 * whole document and send it. Each step that fails returns at once, before a header of the
 * download is set, so a refusal never looks like a file. The sequence download also gathers the
 * linked case protocols with their cases before it builds.
 */
#include "web/handler/printing/protocols.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/numbers.h"
#include "web/handler/page.h"
#include "web/handler/shared/protocolselection.h"
#include "web/httputil/headers.h"
#include "web/views/views.h"

namespace qrv::web::handler::printing {

namespace test = domain::test;
namespace id = domain::id;

namespace {

// The form value (body before query) as a signed 32-bit decimal number; 0 when it is empty.
std::expected<int, errors::Error> formNumber(const http::Request& r, std::string_view name,
                                             std::source_location where = std::source_location::current()) {
    const std::string v = r.FormValue(name);
    // An empty or absent value is no error here: it becomes 0, and a version of 0 is then refused
    // by pick as a protocol not found. Text that is no number, or one beyond 32 bits such as
    // 2147483648, is an error of its own.
    if (v.empty()) return 0;
    if (auto n = ParseInt32(v)) return *n;
    return Propagate(fmt::format("the form value {} is no 32-bit number: {}", name, platform::text::Quote(v)), where);
}

// The numbers that name the protocol to print.
struct Chosen {
    int ProtocolNr = 0;
    int TestVersion = 0;
};

// The first number that cannot be parsed ends this, so the error names protocolNr when both are
// bad.
std::expected<Chosen, errors::Error> chosen(const http::Request& r) {
    QRV_TRY(const int nr, formNumber(r, "protocolNr"));
    QRV_TRY(const int version, formNumber(r, "testVersion"));
    return Chosen{nr, version};
}

// The default for where is evaluated at the call, so the error carries the place of the handler
// that refused and not of this helper.
errors::Error protocolNotFound(const http::Request& r, std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(400, "Protocol not found", "We couldn't find the requested protocol", &r)
        .WithLog("Invalid parameters sent by client.")
        .CreatedAt(where)
        .Finish();
}

// The first protocol with both numbers, of a version the test still has; none otherwise, so that
// the document never stands on a version that is not there.
template <class Protocol>
const Protocol* pick(const std::vector<Protocol>& protocols, const Chosen& c, std::size_t versions) {
    // Takes versions as numbered from 1 without gaps: with two versions, 1 and 2 pass, while 0, -2
    // and 3 give none. The sign is tested before the cast, which would turn a negative number into
    // a huge one.
    if (c.TestVersion < 1 || static_cast<std::size_t>(c.TestVersion) > versions) return nullptr;
    for (const auto& p : protocols) {
        // The pointer leads into the caller's vector, which must outlive it and stay unchanged;
        // both Serve methods keep theirs in a local constant until they return.
        if (p.ProtocolNr == c.ProtocolNr && p.TestVersion.TestVersion() == c.TestVersion) return &p;
    }
    return nullptr;
}

// Sends the finished document as an attachment; nothing is sent before it is whole.
Status sendPdf(http::ResponseWriter& w, std::string document, std::string_view project, std::string_view test,
               const Chosen& c) {
    // Headers have to be complete before WriteHeader sends them with the status.
    w.Header().Set("Content-Disposition",
                   httputil::AttachmentDisposition(ProtocolFileName(project, test, c.TestVersion, c.ProtocolNr)));
    w.Header().Set("Content-Type", "application/pdf");
    w.WriteHeader(200);
    (void)w.WriteBuffer(std::move(document));  // a client gone while the file goes out is no failure of ours
    return {};
}

}  // namespace

Status ProtocolsPrintPage::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Without a project there is nothing to check the permission against, so the error that came
    // with the entities is the answer.
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    const auto sel = shared::GetSelection(r);
    auto page = PageTemplate(r, PageKind::ProjectTab,
                             {kind_ == test::TestKind::Case ? "tab-project/protocols/testcase-print"
                                                            : "tab-project/protocols/testsequence-print"});
    auto ctx = context::New().WithUserInformation(r);
    // Both selections and the type are passed on whatever kind_ is; this method does not compare
    // them, it only chooses the template by kind_.
    ctx.With("SelectedTestCase", tmpl::Value(sel.SelectedCase));
    ctx.With("SelectedTestSequence", tmpl::Value(sel.SelectedSequence));
    ctx.With("SelectedType", tmpl::Value(sel.SelectedType));
    ctx.With("Project", views::Project(*e.Project));
    PrintTmpl(ctx, page, w, r);
    return {};
}

ProtocolCasePdf::ProtocolCasePdf(std::shared_ptr<store::CaseProtocolStore> protocols, std::string webAddress)
    : protocols_(std::move(protocols)), webAddress_(std::move(webAddress)) {
    // Checks the member, because the parameter has already been moved from and is empty here.
    RequireAll("the case protocol download needs the case protocols", protocols_);
}

Status ProtocolCasePdf::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Case || !e.Project) return e.Err;
    // Comes before the store is read, so a visitor without the permission learns nothing about
    // which protocols exist.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // The id comes from the loaded case and not from the request; true marks it as a case.
    const id::TestID testID = id::NewTestID(e.Case->Project, e.Case->Name, true);
    // The store is read before the form is parsed, so when both would fail, the store's error is
    // the one returned.
    QRV_TRY(const auto protocols, protocols_->GetCaseExecutionProtocols(testID));
    QRV_TRY(const Chosen c, chosen(r));
    const test::CaseExecutionProtocol* p = pick(protocols, c, e.Case->TestCaseVersions.size());
    if (p == nullptr) return Fail(protocolNotFound(r));
    // Works on the protocol inside the local vector and on the loaded case. If building fails, the
    // error is returned and nothing has been written yet.
    QRV_TRY(auto document, BuildCaseProtocolPdf(*p, *e.Case, webAddress_));
    return sendPdf(w, std::move(document), testID.Project(), e.Case->Name, c);
}

ProtocolSequencePdf::ProtocolSequencePdf(std::shared_ptr<store::SequenceProtocolStore> protocols,
                                         std::shared_ptr<store::LinkedCaseProtocolReader> caseProtocols,
                                         std::string webAddress)
    : protocols_(std::move(protocols)), caseProtocols_(std::move(caseProtocols)), webAddress_(std::move(webAddress)) {
    RequireAll("the sequence protocol download needs its protocols and their case protocols", protocols_,
               caseProtocols_);
}

Status ProtocolSequencePdf::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Sequence || !e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // The same steps as for a case, but false makes this the id of a sequence, so a case of the
    // same name is not meant.
    const id::TestID testID = id::NewTestID(e.Sequence->Project, e.Sequence->Name, false);
    QRV_TRY(const auto protocols, protocols_->GetSequenceExecutionProtocols(testID));
    QRV_TRY(const Chosen c, chosen(r));
    const test::SequenceExecutionProtocol* p = pick(protocols, c, e.Sequence->SequenceVersions.size());
    if (p == nullptr) return Fail(protocolNotFound(r));

    // Every case protocol with the case it was recorded for, in one read, by their links and rows:
    // a case of the same name made since is another case and never printed beside them.
    QRV_TRY(auto linked, caseProtocols_->GetLinkedCaseProtocols(p->ID(), store::LinkedParts::WithCases));
    std::vector<CaseProtocolPart> parts;
    parts.reserve(linked.size());
    for (auto& l : linked) {
        // The protocol is moved out of l here, so whatever is needed from it afterwards has to be
        // read from part.
        CaseProtocolPart part{.Protocol = std::move(l.Protocol), .TestCase = {}, .CaseDeleted = l.CaseDeleted};
        // Three outcomes: a stored case is printed with its versions; a deleted one gets only the
        // name from the protocol's own id and no versions; a case that is neither there nor marked
        // deleted ends the download with an error, since a document with a silent gap would
        // mislead.
        if (l.Case) part.TestCase = std::move(*l.Case);
        else if (l.CaseDeleted) part.TestCase.Name = id::TestID(part.Protocol.TestVersion).Test();
        else return Propagate(std::string("Test Case not found"), std::source_location::current());
        parts.push_back(std::move(part));
    }
    QRV_TRY(auto document, BuildSequenceProtocolPdf(*p, *e.Sequence, parts, webAddress_));
    return sendPdf(w, std::move(document), testID.Project(), e.Sequence->Name, c);
}

}  // namespace qrv::web::handler::printing
