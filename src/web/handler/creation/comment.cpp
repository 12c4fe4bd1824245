/*
 * Takes a submitted comment text through presence, permission and text checks, hands it to the
 * store and renders the stored comment as the answer. One Serve covers test cases and test
 * sequences; the kind fixed at construction picks the entity it reads. The checks all come before
 * the store call, so a request they refuse leaves nothing behind.
 */
#include "web/handler/creation/comment.h"

#include "web/handler/guard.h"
#include "web/handler/shared/comments.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::creation {

CommentPut::CommentPut(std::shared_ptr<store::CommentAdder> comments, TestKind kind)
    : comments_(std::move(comments)), kind_(kind) {
    RequireAll("a comment handler needs the comment store", comments_);
}

Status CommentPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Only the entity that matches kind_ counts: a sequence handler given a request with just a
    // case returns e.Err.
    const bool hasTest = kind_ == TestKind::Case ? e.Case != nullptr : e.Sequence != nullptr;
    if (!e.User || !hasTest) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));

    domain::comment::Comment c{.Text = r.FormValue("commentText")};
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"commentText", c.Text}}));
    c.Author = e.User;
    c.Requester = e.User;
    c.AuthorRole = domain::project::GetRole(e.Project.get(), e.User.get());
    // The dereference relies on hasTest above.
    const store::TestObject test =
        kind_ == TestKind::Case ? store::TestObject(*e.Case) : store::TestObject(*e.Sequence);
    // A test deleted meanwhile is the store's "no test … with name" refusal: 409 naming it.
    if (auto st = comments_->InsertComment(c, test, *e.User); !st) {
        return Fail(StoreFailure(r, st.error(), "Couldn't save the comment.",
                                 "We were unable to save your comment. This is our fault.",
                                 "Error while trying to insert a comment."));
    }
    return shared::WriteComment(c, w);
}

}  // namespace qrv::web::handler::creation
