// The label lists of a project and of its test cases as JSON: read by the page scripts and
// replaced whole by the label dialogs.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/stores.h"
#include "web/middleware/middleware.h"

namespace qrv::web::handler::json {

namespace http = qrv::platform::http;

// GET ".../labels": the labels of the request's project (null when it never had any). Needs
// DisplayProject.
Status ProjectLabelsGet(http::ResponseWriter& w, http::Request& r);

// GET ".../testcases/:testcase/labels": the labels of the request's test case. Needs
// DisplayProject.
Status CaseLabelsGet(http::ResponseWriter& w, http::Request& r);

// GET ".../testsequences/:testsequence/labels": the labels of the request's test sequence.
// Needs DisplayProject.
Status SequenceLabelsGet(http::ResponseWriter& w, http::Request& r);

// POST ".../labels" with a JSON array of labels, which becomes the project's label list (an
// empty array: no labels; null: none ever given). Needs a signed-in user holding EditCase;
// answers 200 with no body. The list is put into the project as stored now, read again under the
// project's save lock, so that a change another request saved meanwhile (a member added, the
// settings) is kept; a project that is gone by then is answered 409 and nothing is stored.
class ProjectLabelsPost final : public StatusHandler {
public:
    ProjectLabelsPost(std::shared_ptr<ProjectAdder> ps, std::shared_ptr<middleware::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<ProjectAdder> ps_;
    std::shared_ptr<middleware::ProjectStore> projects_;
};

// POST ".../testcases/:testcase/labels" with a JSON array of labels, which becomes the case's
// label list (the store keeps only the names the project has). Needs EditCase; answers 200 with
// no body. The list is put into the case as stored now, read again under the case's update lock,
// so that a version another request added meanwhile is kept; a case that is gone or renamed by
// then is answered 409 and nothing is stored.
class CaseLabelsPost final : public StatusHandler {
public:
    CaseLabelsPost(std::shared_ptr<TestCaseAdder> ta, std::shared_ptr<TestCaseGetter> cases);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<TestCaseAdder> ta_;
    std::shared_ptr<TestCaseGetter> cases_;
};

// POST ".../testsequences/:testsequence/labels": as CaseLabelsPost for the request's test
// sequence, with EditSequence and the sequence's update lock.
class SequenceLabelsPost final : public StatusHandler {
public:
    SequenceLabelsPost(std::shared_ptr<TestSequenceAdder> ta, std::shared_ptr<middleware::TestSequenceStore> sequences);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<TestSequenceAdder> ta_;
    std::shared_ptr<middleware::TestSequenceStore> sequences_;
};

}  // namespace qrv::web::handler::json
