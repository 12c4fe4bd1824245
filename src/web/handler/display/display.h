// Pages that only read: the about page and the other fixed pages.
#pragma once

#include "platform/http/http.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// The about page, for anyone; always the full page.
class AboutGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::display
