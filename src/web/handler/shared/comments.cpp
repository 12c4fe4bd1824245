/*
 * Renders one comment through its template and sends the result as the whole answer.
 */
#include "web/handler/shared/comments.h"

#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::shared {

Status WriteComment(const domain::comment::Comment& c, platform::http::ResponseWriter& w) {
    auto set = GetBaseTree()->Append({"tab-project/comment"})->Get();
    auto comment = set.Lookup("comment");
    if (!comment) return Fail(errors::Error("template: no template \"comment\" in the comment set"));
    // The page is complete before WriteHeader, since a 200 already sent could not be turned into
    // an error answer.
    auto page = comment->Execute(views::Comment(c));
    if (!page) return Fail(errors::Error(page.error().message));
    w.WriteHeader(200);
    (void)w.Write(*page);
    return {};
}

}  // namespace qrv::web::handler::shared
