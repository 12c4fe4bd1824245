// Comments on test cases and test sequences: adding one, and the fragment that shows it.
#pragma once

#include <memory>

#include "domain/comment/comment.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "domain/test/kind.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace http = qrv::platform::http;
using domain::test::TestKind;

// PUT on a test's page: the signed-in user's "commentText" (as sent) on the newest version of
// the request's test case (TestKind::Case) or test sequence, answered with the new comment.
class CommentPut final : public Handler {
public:
    CommentPut(std::shared_ptr<store::CommentAdder> comments, TestKind kind);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CommentAdder> comments_;
    TestKind kind_;
};

std::shared_ptr<Handler> CaseCommentPut(std::shared_ptr<store::CommentAdder> commentAdder);
std::shared_ptr<Handler> SequenceCommentPut(std::shared_ptr<store::CommentAdder> commentAdder);

// The comment rendered from "tab-project/comment" into the answer (200). A template that fails
// is the result and nothing is written; a failed write to the connection is not reported.
Status WriteComment(const domain::comment::Comment& c, http::ResponseWriter& w);

}  // namespace qrv::web::handler::creation
