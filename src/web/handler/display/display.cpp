/*
 * Renders the fixed about page into the full page frame, with the user's information taken from
 * the request.
 */
#include "web/handler/display/display.h"

#include "web/context/context.h"
#include "web/handler/page.h"

namespace qrv::web::handler::display {

Status AboutGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    auto ctx = context::New().WithUserInformation(r);
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"static/about"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
