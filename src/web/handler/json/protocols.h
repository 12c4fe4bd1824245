// The protocol lists that the protocols tab reads: of one test case or test sequence, and of
// all cases or all sequences of a project, newest execution first, as JSON.
#pragma once

#include <memory>
#include <utility>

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
class CaseProtocolList : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

protected:
    explicit CaseProtocolList(std::shared_ptr<store::CaseProtocolLister> lister);
    explicit CaseProtocolList(std::shared_ptr<store::ProjectCaseProtocolLister> projectLister);

private:
    std::shared_ptr<store::CaseProtocolLister> lister_;
    std::shared_ptr<store::ProjectCaseProtocolLister> projectLister_;
    ProtocolScope scope_;
};

// GET ".../protocols/testsequences/:testsequence" (Test) and ".../protocols/testsequences/"
// (Project). Each case protocol a sequence protocol lists whose test case was deleted carries the
// key "TestDeleted" (true) in its identifier object, so that it is told apart from a protocol of
// a case made again under the name and shown without a way to a page of the case.
class SequenceProtocolList : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

protected:
    SequenceProtocolList(std::shared_ptr<store::LinkedCaseProtocolReader> lister, ProtocolScope scope);

private:
    std::shared_ptr<store::LinkedCaseProtocolReader> lister_;
    ProtocolScope scope_;
};

// The protocols of the request's test case.
class CaseProtocolsGet final : public CaseProtocolList {
public:
    explicit CaseProtocolsGet(std::shared_ptr<store::CaseProtocolLister> lister)
        : CaseProtocolList(std::move(lister)) {}
};

// The case protocols of the request's project.
class CasesProtocolsGet final : public CaseProtocolList {
public:
    explicit CasesProtocolsGet(std::shared_ptr<store::ProjectCaseProtocolLister> lister)
        : CaseProtocolList(std::move(lister)) {}
};

// The protocols of the request's test sequence.
class SequenceProtocolsGet final : public SequenceProtocolList {
public:
    explicit SequenceProtocolsGet(std::shared_ptr<store::LinkedCaseProtocolReader> lister)
        : SequenceProtocolList(std::move(lister), ProtocolScope::Test) {}
};

// The sequence protocols of the request's project.
class SequencesProtocolsGet final : public SequenceProtocolList {
public:
    explicit SequencesProtocolsGet(std::shared_ptr<store::LinkedCaseProtocolReader> lister)
        : SequenceProtocolList(std::move(lister), ProtocolScope::Project) {}
};

}  // namespace qrv::web::handler::json
