#include "web/handler/creation/comment.h"

#include "web/handler/page.h"
#include "web/handler/request.h"
#include "web/views/views.h"

namespace qrv::web::handler::creation {

CommentPut::CommentPut(std::shared_ptr<store::CommentAdder> comments, TestKind kind) : comments_(std::move(comments)), kind_(kind) {
    if (!comments_) throw std::invalid_argument("a comment handler needs the comment store");
}

Status CommentPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    const bool hasTest = kind_ == TestKind::Case ? e.Case != nullptr : e.Sequence != nullptr;
    if (!e.User || !hasTest) return e.Err;
    if (!domain::project::GetPermissions(e.Project.get(), e.User.get()).DisplayProject) return Fail(UnauthorizedAccess(r));

    domain::comment::Comment c{.Text = r.FormValue("commentText")};
    c.Author = e.User;
    c.Requester = e.User;
    c.AuthorRole = domain::project::GetRole(e.Project.get(), e.User.get());
    const store::TestObject test = kind_ == TestKind::Case ? store::TestObject(*e.Case) : store::TestObject(*e.Sequence);
    QRV_RETURN_IF_ERROR(comments_->InsertComment(c, test, *e.User));
    return WriteComment(c, w);
}

std::shared_ptr<Handler> CaseCommentPut(std::shared_ptr<store::CommentAdder> commentAdder) {
    return std::make_shared<CommentPut>(std::move(commentAdder), TestKind::Case);
}

std::shared_ptr<Handler> SequenceCommentPut(std::shared_ptr<store::CommentAdder> commentAdder) {
    return std::make_shared<CommentPut>(std::move(commentAdder), TestKind::Sequence);
}

Status WriteComment(const domain::comment::Comment& c, http::ResponseWriter& w) {
    auto set = GetBaseTree()->Append({"tab-project/comment"})->Get();
    auto comment = set.Lookup("comment");
    if (!comment) return Fail(errors::Error("template: no template \"comment\" in the comment set"));
    auto page = comment->Execute(views::Comment(c));
    if (!page) return Fail(errors::Error(page.error().message));
    w.WriteHeader(200);
    (void)w.Write(*page);
    return {};
}

}  // namespace qrv::web::handler::creation
