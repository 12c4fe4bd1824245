#include "web/handler/display/text.h"

#include <string>

#include "web/handler/texts.h"
#include "web/util/util.h"

namespace qrv::web::handler::display {

// A failed write of the answer is not reported: the browser has gone.
// A text beyond the size of the texts it previews is refused.
Status ParseMarkdown::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    const std::string text = r.FormValue("text");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"text", text}}));
    w.WriteHeader(200);
    (void)w.Write(util::ParseMarkdown(text));
    return {};
}

Status Sanitize::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    const std::string text = r.FormValue("text");
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"text", text}}));
    w.WriteHeader(200);
    (void)w.Write(util::Sanitize(text));
    return {};
}

}  // namespace qrv::web::handler::display
