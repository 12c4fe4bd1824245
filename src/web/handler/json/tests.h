// The test cases and test sequences of a project as JSON for the page scripts: the lists, one
// test, and the sequence information of a chosen set of cases; and the project's roles and
// SUT versions, the latter also replaced whole by the version editor.
#pragma once

#include <memory>
#include <vector>

#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::json {

namespace http = qrv::platform::http;

// GET ".../testcases/json": the project's cases with versions, by name (null for none). Needs
// DisplayProject.
class CasesGet final : public Handler {
public:
    explicit CasesGet(std::shared_ptr<store::WholeCaseLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::WholeCaseLister> lister_;
};

// GET ".../testcases/:testcase/json": the request's case with all its versions, as the store's
// shared text of it (the loader before it reads the case's outline only). Needs DisplayProject.
class CaseGet final : public Handler {
public:
    explicit CaseGet(std::shared_ptr<store::CaseJSONReader> cases);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseJSONReader> cases_;
};

// GET ".../testsequences/json": the project's sequences, by name (null for none).
class SequencesGet final : public Handler {
public:
    explicit SequencesGet(std::shared_ptr<store::WholeSequenceLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::WholeSequenceLister> lister_;
};

// GET ".../testsequences/:testsequence/json": the request's sequence.
class SequenceGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// GET ".../testsequences/info?newTestcases=a/b/": the SUT versions and variants every named
// case lists and their summed duration; each name is followed by "/", names without a case are
// skipped. Needs DisplayProject.
class SequenceInfoGet final : public Handler {
public:
    explicit SequenceInfoGet(std::shared_ptr<store::CasesByNameReader> cases);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CasesByNameReader> cases_;
};

// The sequence information of the cases: the SUT versions and variants all of them list and
// their summed duration.
std::expected<domain::test::SequenceInfo, errors::Error> getSequenceInfo(const std::vector<domain::test::Case>& cases);

// GET ".../roles": the project's roles by name.
class ProjectRolesGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// GET ".../versions": the project's SUT versions by name.
class ProjectVariantsGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// POST ".../versions" with a JSON object from SUT version name to version, which becomes the
// project's set whole (an entry sent as null: that version without variants). Needs a
// signed-in user holding EditCase; 200 with no body. Stored into the project as stored now,
// read again under its save lock; a project gone by then is 409 and nothing is stored.
class ProjectVariantsPost final : public Handler {
public:
    ProjectVariantsPost(std::shared_ptr<store::ProjectAdder> ps, std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

}  // namespace qrv::web::handler::json
