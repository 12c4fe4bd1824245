// The change of a comment by its author.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::update {

namespace http = qrv::platform::http;

// PUT ".../comment" of a project: the signed-in author of the comment "commentId" gives it the
// text "commentText" (as sent); answered with the changed comment rendered. The author must
// still see the project (403 otherwise); the comment must be on a live test of the project of
// the address (404 otherwise, also for an id that names no comment); anybody but its author gets
// 403; an id that is no number is 400. Nothing changes on a refusal.
class CommentPut final : public Handler {
public:
    explicit CommentPut(std::shared_ptr<store::CommentChanger> commentStore);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CommentChanger> comments_;
};

}  // namespace qrv::web::handler::update
