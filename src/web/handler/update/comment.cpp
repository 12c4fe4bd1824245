#include "web/handler/update/comment.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/handler/guard.h"
#include "web/handler/numbers.h"
#include "web/handler/shared/comments.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::update {

namespace {

// The form's comment id as a signed 64-bit decimal number (an optional sign, then digits); any
// other text is 400 quoting it and saying whether its form is wrong or its value too large.
std::expected<std::int64_t, errors::Error> parseID(const http::Request& r, std::string_view s,
                                                   std::source_location where = std::source_location::current()) {
    auto n = ParseSigned(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (n) return *n;
    return std::unexpected(
        errors::ConstructStd(400, "Invalid comment", "The comment to change is not named by a number.", &r)
            .WithLog(
                fmt::format("cannot read {} as an integer: {}", platform::text::Quote(s), NumberRefusalText(n.error())))
            .CreatedAt(where));
}

errors::Error noSuchComment(const http::Request& r, std::int64_t id,
                            std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(404, "Comment not found",
                                "The comment you wanted to change is not one of this project, or it was deleted. "
                                "Please reload the page.",
                                &r)
        .WithLogf("No comment {} on a test of the project.", id)
        .CreatedAt(where);
}

errors::Error notTheAuthor(const http::Request& r, std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(403, "Not your comment", "Only the author of a comment can change it.", &r)
        .WithLog("You are not the Author of that comment")
        .CreatedAt(where);
}

}  // namespace

CommentPut::CommentPut(std::shared_ptr<store::CommentChanger> commentStore) : comments_(std::move(commentStore)) {
    RequireAll("CommentPut needs a comment store", comments_);
}

Status CommentPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.User || !e.Project) return e.Err;
    // Writing a comment needs the project in sight; so does changing one, also for its author.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(const std::int64_t id, parseID(r, r.FormValue("commentId")));
    const std::string text = r.FormValue("commentText");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"commentText", text}}));

    // The store finds only a comment on a live test of this project; any other reads as none.
    QRV_TRY(auto comment, comments_->GetComment(id, e.Project.get()));
    if (comment.TestId == 0) return Fail(noSuchComment(r, id));
    if (comment.AuthorId != e.User->Name) return Fail(notTheAuthor(r));

    comment.IsEdit = true;
    comment.Text = text;
    comment.Requester = e.User;
    QRV_RETURN_IF_ERROR(comments_->UpdateComment(comment));
    return shared::WriteComment(comment, w);
}

}  // namespace qrv::web::handler::update
