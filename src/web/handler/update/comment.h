// The change of a comment by its author.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::update {

namespace http = qrv::platform::http;

// PUT ".../comment" of a project: the signed-in author of the comment "commentId" gives it the
// text "commentText" (as sent); answered with the changed comment rendered. Being the author
// is the right to change it; no project permission is checked. Anybody else (also for an id
// that names no comment) gets 500 with "You are not the Author of that comment" as the cause,
// and nothing changes.
class CommentPut final : public Handler {
public:
    explicit CommentPut(std::shared_ptr<store::CommentChanger> commentStore);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CommentChanger> comments_;
};

}  // namespace qrv::web::handler::update
