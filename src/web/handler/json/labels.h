// The label lists of a project and of its test cases as JSON: read by the page scripts and
// replaced whole by the label dialogs.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/context/requestcontext.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::json {

namespace http = qrv::platform::http;

// GET ".../labels": the labels of the request's project (null when it never had any). Needs
// DisplayProject.
class ProjectLabelsGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// GET ".../testcases/:testcase/labels": the labels of the request's test case. Needs
// DisplayProject.
class CaseLabelsGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// GET ".../testsequences/:testsequence/labels": the labels of the request's test sequence.
// Needs DisplayProject.
class SequenceLabelsGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// POST ".../labels" with a JSON array of labels, which becomes the project's label list (an
// empty array: no labels; null: none ever given). Needs a signed-in user holding EditCase;
// answers 200 with no body. The list is put into the project as stored now, read again under the
// project's save lock, so that a change another request saved meanwhile (a member added, the
// settings) is kept; a project that is gone by then is answered 409 and nothing is stored.
class ProjectLabelsPost final : public Handler {
public:
    ProjectLabelsPost(std::shared_ptr<store::ProjectAdder> ps, std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

// POST ".../testcases/:testcase/labels" with a JSON array of labels, which becomes the case's
// label list (the store keeps only the names the project has). Needs EditCase; answers 200 with
// no body. The list is put into the case as stored now, read again under the case's update lock,
// so that a version another request added meanwhile is kept; a case that is gone or renamed by
// then is answered 409 and nothing is stored.
class CaseLabelsPost final : public Handler {
public:
    CaseLabelsPost(std::shared_ptr<store::TestCaseAdder> ta, std::shared_ptr<store::CaseOutlineReader> cases);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseAdder> ta_;
    std::shared_ptr<store::CaseOutlineReader> cases_;
};

// POST ".../testsequences/:testsequence/labels": as CaseLabelsPost for the request's test
// sequence, with EditSequence and the sequence's update lock.
class SequenceLabelsPost final : public Handler {
public:
    SequenceLabelsPost(std::shared_ptr<store::TestSequenceAdder> ta,
                       std::shared_ptr<store::TestSequenceGetter> sequences);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestSequenceAdder> ta_;
    std::shared_ptr<store::TestSequenceGetter> sequences_;
};

}  // namespace qrv::web::handler::json
