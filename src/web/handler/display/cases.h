// The pages of one test case: the show page of a version with its comments, the form for a new
// case, the edit form of the newest version and the history of all versions.
#pragma once

#include <memory>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET …/testcases/:testcase/: the version the form value "version" names (the newest when
// absent) with the case's comments; needs DisplayProject.
class ShowCaseGet final : public Handler {
public:
    explicit ShowCaseGet(std::shared_ptr<store::TestCommentLister> commentStore);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCommentLister> comments_;
};

// GET …/testcases/new (needs CreateCase).
class CreateCaseGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};
// GET …/testcases/:testcase/edit: the newest version only (needs EditCase).
class EditCaseGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};
// GET …/testcases/:testcase/history (needs DisplayProject): the headers of the case's versions,
// read as its outline (no version's content).
class HistoryCaseGet final : public Handler {
public:
    explicit HistoryCaseGet(std::shared_ptr<store::CaseOutlineReader> cases);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseOutlineReader> cases_;
};

}  // namespace qrv::web::handler::display
