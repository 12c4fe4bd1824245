// Pages that only read: the about page and the other fixed pages.
#pragma once

#include "platform/http/http.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// The about page, for anyone; always the full page.
void AboutGet(http::ResponseWriter& w, http::Request& r);

}  // namespace qrv::web::handler::display
