// The pages of one test case: the show page of a version with its comments, the form for a new
// case, the edit form of the newest version and the history of all versions.
#pragma once

#include <memory>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "store/comments.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET …/testcases/:testcase/: the version the form value "version" names (the newest when
// absent) with the case's comments; needs DisplayProject.
class ShowCaseGet final : public StatusHandler {
public:
    explicit ShowCaseGet(std::shared_ptr<store::Comments> commentStore);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<store::Comments> comments_;
};

// GET …/testcases/new (needs CreateCase).
Status CreateCaseGet(http::ResponseWriter& w, http::Request& r);
// GET …/testcases/:testcase/edit: the newest version only (needs EditCase).
Status EditCaseGet(http::ResponseWriter& w, http::Request& r);
// GET …/testcases/:testcase/history (needs DisplayProject).
Status HistoryCaseGet(http::ResponseWriter& w, http::Request& r);

}  // namespace qrv::web::handler::display
