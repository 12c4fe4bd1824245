// The fragment of one comment, with which the creation and the change of a comment answer.
#pragma once

#include "domain/comment/comment.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::shared {

// The comment rendered from "tab-project/comment" into the answer (200). A template that fails
// is the result and nothing is written; a failed write to the connection is not reported.
Status WriteComment(const domain::comment::Comment& c, platform::http::ResponseWriter& w);

}  // namespace qrv::web::handler::shared
