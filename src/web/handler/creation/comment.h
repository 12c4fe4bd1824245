// Comments on test cases and test sequences: adding one, and the fragment that shows it.
#pragma once

#include <memory>
#include <utility>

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
// Registered as one of the two handlers below.
class CommentPut : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

protected:
    CommentPut(std::shared_ptr<store::CommentAdder> comments, TestKind kind);

private:
    std::shared_ptr<store::CommentAdder> comments_;
    TestKind kind_;
};

// PUT ".../testcases/:testcase/": a comment on the request's test case.
class CaseCommentPut final : public CommentPut {
public:
    explicit CaseCommentPut(std::shared_ptr<store::CommentAdder> commentAdder)
        : CommentPut(std::move(commentAdder), TestKind::Case) {}
};

// PUT ".../testsequences/:testsequence/": a comment on the request's test sequence.
class SequenceCommentPut final : public CommentPut {
public:
    explicit SequenceCommentPut(std::shared_ptr<store::CommentAdder> commentAdder)
        : CommentPut(std::move(commentAdder), TestKind::Sequence) {}
};

}  // namespace qrv::web::handler::creation
