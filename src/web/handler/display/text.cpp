#include "web/handler/display/text.h"

#include "web/util/util.h"

namespace qrv::web::handler::display {

namespace {

// A failed write of the body is not reported: the client is gone.
Status answer(http::ResponseWriter& w, const std::string& body) {
    w.WriteHeader(200);
    (void)w.Write(body);
    return {};
}

}  // namespace

Status ParseMarkdown::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    return answer(w, util::ParseMarkdown(r.FormValue("text")));
}

Status Sanitize::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    return answer(w, util::Sanitize(r.FormValue("text")));
}

}  // namespace qrv::web::handler::display
