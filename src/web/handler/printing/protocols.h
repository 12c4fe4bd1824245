// The printable protocols of the test case or test sequence chosen on the protocols tab, and the
// PDF download of one stored protocol: a case protocol, or a sequence protocol with the case
// protocols made during it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "domain/test/kind.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"
#include "web/handler/printing/pdfdoc.h"

namespace qrv::web::handler::printing {

namespace http = qrv::platform::http;

// GET ".../protocols/testcases/print" and ".../protocols/testsequences/print": the project's
// page that lays out the protocols of the selection; it reads no store.
class ProtocolsPrintPage final : public Handler {
public:
    explicit ProtocolsPrintPage(domain::test::TestKind kind) : kind_(kind) {}
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    domain::test::TestKind kind_;
};

// POST ".../protocols/testcases/:testcase/:protocol/pdf": the case protocol named by the form
// values "protocolNr" and "testVersion" as a PDF attachment (the path's number is not read).
class CaseProtocolPdf final : public Handler {
public:
    explicit CaseProtocolPdf(std::shared_ptr<store::CaseProtocolStore> protocols,
                             std::string webAddress = std::string(kPublicWebAddress));
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseProtocolStore> protocols_;
    std::string webAddress_;
};

// POST ".../protocols/testsequences/:testsequence/:protocol/pdf": the sequence protocol chosen
// the same way, with every case protocol it lists and the test case each belongs to.
class SequenceProtocolPdf final : public Handler {
public:
    SequenceProtocolPdf(std::shared_ptr<store::SequenceProtocolStore> protocols,
                        std::shared_ptr<store::CaseProtocolsByID> caseProtocols,
                        std::shared_ptr<store::CasesByNameReader> cases,
                        std::string webAddress = std::string(kPublicWebAddress));
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SequenceProtocolStore> protocols_;
    std::shared_ptr<store::CaseProtocolsByID> caseProtocols_;
    std::shared_ptr<store::CasesByNameReader> cases_;
    std::string webAddress_;
};

std::shared_ptr<Handler> CaseProtocolsGet();
std::shared_ptr<Handler> SequenceProtocolsGet();
std::shared_ptr<Handler> ProtocolCasePdf(std::shared_ptr<store::CaseProtocolStore> l);
std::shared_ptr<Handler> ProtocolSequencePdf(std::shared_ptr<store::SequenceProtocolStore> l,
                                             std::shared_ptr<store::CaseProtocolsByID> lc,
                                             std::shared_ptr<store::CasesByNameReader> tg);

}  // namespace qrv::web::handler::printing
