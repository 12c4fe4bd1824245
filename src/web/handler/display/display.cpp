#include "web/handler/display/display.h"

#include "web/context/context.h"
#include "web/handler/page.h"

namespace qrv::web::handler::display {

void AboutGet(http::ResponseWriter& w, http::Request& r) {
    auto ctx = context::New().WithUserInformation(r);
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"static/about"}), w, r);
}

}  // namespace qrv::web::handler::display
