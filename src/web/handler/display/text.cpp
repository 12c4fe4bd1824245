#include "web/handler/display/text.h"

#include "web/util/util.h"

namespace qrv::web::handler::display {

// A failed write of the answer is not reported: the browser has gone.
Status ParseMarkdown::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    w.WriteHeader(200);
    (void)w.Write(util::ParseMarkdown(r.FormValue("text")));
    return {};
}

Status Sanitize::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    w.WriteHeader(200);
    (void)w.Write(util::Sanitize(r.FormValue("text")));
    return {};
}

}  // namespace qrv::web::handler::display
