// The pages of one stored execution protocol: a test case protocol, and a test sequence
// protocol with the protocols of the cases executed in it.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET ".../protocols/testcases/:testcase/:protocol". The lister is not used: the protocol
// loader has put the protocol into the request.
class CaseProtocolsGet final : public Handler {
public:
    explicit CaseProtocolsGet(std::shared_ptr<store::CaseProtocolLister> protocolLister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseProtocolLister> lister_;
};

// GET ".../protocols/testsequences/:testsequence/:protocol": reads the case protocols of the
// sequence protocol by their stored links in one read, however many it lists; one that cannot be
// read is 500 "Can't retrieve protocols" and no page. A deleted case's protocol is listed without
// a link, as the protocols tab lists it.
class SequenceProtocolsGet final : public Handler {
public:
    explicit SequenceProtocolsGet(std::shared_ptr<store::LinkedCaseProtocolReader> caseProtocolLister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::LinkedCaseProtocolReader> lister_;
};

}  // namespace qrv::web::handler::display
