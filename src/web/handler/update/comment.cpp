#include "web/handler/update/comment.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/handler/numbers.h"
#include "web/handler/shared/comments.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::update {

namespace {

// A signed 64-bit decimal number (an optional sign, then digits), as the form sends an id; the
// failure quotes the text and says whether its form is wrong or its value too large.
std::expected<std::int64_t, errors::Error> parseID(std::string_view s) {
    auto n = ParseSigned(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (n) return *n;
    return std::unexpected(errors::Error(
        fmt::format("cannot read {} as an integer: {}", platform::text::Quote(s), NumberRefusalText(n.error()))));
}

}  // namespace

CommentPut::CommentPut(std::shared_ptr<store::CommentChanger> commentStore) : comments_(std::move(commentStore)) {
    RequireAll("CommentPut needs a comment store", comments_);
}

Status CommentPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.User) return e.Err;
    QRV_TRY(const std::int64_t id, parseID(r.FormValue("commentId")));
    const std::string text = r.FormValue("commentText");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"commentText", text}}));

    QRV_TRY(auto comment, comments_->GetComment(id, e.Project.get()));
    if (comment.AuthorId != e.User->Name) return Fail(errors::Error("You are not the Author of that comment"));

    comment.IsEdit = true;
    comment.Text = text;
    comment.Requester = e.User;
    QRV_RETURN_IF_ERROR(comments_->UpdateComment(comment));
    return shared::WriteComment(comment, w);
}

}  // namespace qrv::web::handler::update
