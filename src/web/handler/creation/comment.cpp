#include "web/handler/creation/comment.h"

#include "web/handler/shared/comments.h"
#include "web/handler/request.h"

namespace qrv::web::handler::creation {

commentPut::commentPut(std::shared_ptr<CommentAdder> comments, TestKind kind) : comments_(std::move(comments)), kind_(kind) {
    if (!comments_) throw std::invalid_argument("a comment handler needs the comment store");
}

Status commentPut::Serve(http::ResponseWriter& w, http::Request& r) {
    const auto e = GetContextEntities(r);
    const bool hasTest = kind_ == TestKind::Case ? e.Case != nullptr : e.Sequence != nullptr;
    if (!e.User || !hasTest) return e.Err;
    if (!domain::project::GetPermissions(e.Project.get(), e.User.get()).DisplayProject) return Fail(UnauthorizedAccess(r));

    domain::comment::Comment c{.Text = r.FormValue("commentText")};
    c.Author = e.User;
    c.Requester = e.User;
    c.AuthorRole = domain::project::GetRole(e.Project.get(), e.User.get());
    const TestObject test = kind_ == TestKind::Case ? TestObject(*e.Case) : TestObject(*e.Sequence);
    if (auto stored = FromDomain(comments_->InsertComment(c, test, *e.User)); !stored) return stored;
    return shared::WriteComment(c, w);
}

std::shared_ptr<StatusHandler> CaseCommentPut(std::shared_ptr<CommentAdder> commentAdder) {
    return std::make_shared<commentPut>(std::move(commentAdder), TestKind::Case);
}

std::shared_ptr<StatusHandler> SequenceCommentPut(std::shared_ptr<CommentAdder> commentAdder) {
    return std::make_shared<commentPut>(std::move(commentAdder), TestKind::Sequence);
}

}  // namespace qrv::web::handler::creation
