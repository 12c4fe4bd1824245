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
class ProtocolsPrintPage : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

protected:
    explicit ProtocolsPrintPage(domain::test::TestKind kind) : kind_(kind) {}

private:
    domain::test::TestKind kind_;
};

// The printable case protocols.
class CaseProtocolsGet final : public ProtocolsPrintPage {
public:
    CaseProtocolsGet() : ProtocolsPrintPage(domain::test::TestKind::Case) {}
};

// The printable sequence protocols.
class SequenceProtocolsGet final : public ProtocolsPrintPage {
public:
    SequenceProtocolsGet() : ProtocolsPrintPage(domain::test::TestKind::Sequence) {}
};

// POST ".../protocols/testcases/:testcase/:protocol/pdf": the case protocol named by the form
// values "protocolNr" and "testVersion" as a PDF attachment (the path's number is not read).
class ProtocolCasePdf final : public Handler {
public:
    explicit ProtocolCasePdf(std::shared_ptr<store::CaseProtocolStore> protocols,
                             std::string webAddress = std::string(kPublicWebAddress));
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseProtocolStore> protocols_;
    std::string webAddress_;
};

// POST ".../protocols/testsequences/:testsequence/:protocol/pdf": the sequence protocol chosen
// the same way, with every case protocol it lists and the test case each was recorded for, all
// found by their stored links and rows, never by name. The protocol of a deleted case is printed
// from what it recorded, marked as that of a deleted case, whose versions went with it.
class ProtocolSequencePdf final : public Handler {
public:
    ProtocolSequencePdf(std::shared_ptr<store::SequenceProtocolStore> protocols,
                        std::shared_ptr<store::LinkedCaseProtocolReader> caseProtocols,
                        std::string webAddress = std::string(kPublicWebAddress));
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SequenceProtocolStore> protocols_;
    std::shared_ptr<store::LinkedCaseProtocolReader> caseProtocols_;
    std::string webAddress_;
};

}  // namespace qrv::web::handler::printing
