// The protocol lists that the protocols tab reads: of one test case or test sequence, and of
// all cases or all sequences of a project, newest execution first, as JSON.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::json {

namespace http = qrv::platform::http;

// What a list covers.
enum class ProtocolScope { Test, Project };

// GET ".../protocols/testcases/:testcase" (Test) and ".../protocols/testcases/" (Project).
// The project's list also holds the protocols of deleted cases, each in the system's form with
// the key "TestDeleted" (true) added, so that the pages show them without a way to a page of the
// case (a case made again under the name is another case); no other protocol carries the key.
class CaseProtocolList final : public Handler {
public:
    CaseProtocolList(std::shared_ptr<store::CaseProtocolLister> lister, ProtocolScope scope);
    explicit CaseProtocolList(std::shared_ptr<store::ProjectCaseProtocolLister> projectLister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseProtocolLister> lister_;
    std::shared_ptr<store::ProjectCaseProtocolLister> projectLister_;
    ProtocolScope scope_;
};

// GET ".../protocols/testsequences/:testsequence" (Test) and ".../protocols/testsequences/"
// (Project).
class SequenceProtocolList final : public Handler {
public:
    SequenceProtocolList(std::shared_ptr<store::SequenceProtocolLister> lister, ProtocolScope scope);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SequenceProtocolLister> lister_;
    ProtocolScope scope_;
};

std::shared_ptr<Handler> CaseProtocolsGet(std::shared_ptr<store::CaseProtocolLister> lister);
std::shared_ptr<Handler> CasesProtocolsGet(std::shared_ptr<store::ProjectCaseProtocolLister> lister);
std::shared_ptr<Handler> SequenceProtocolsGet(std::shared_ptr<store::SequenceProtocolLister> lister);
std::shared_ptr<Handler> SequencesProtocolsGet(std::shared_ptr<store::SequenceProtocolLister> lister);

}  // namespace qrv::web::handler::json
