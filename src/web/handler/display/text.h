// The two text services of the page scripts: Markdown to sanitised HTML, and HTML sanitised.
#pragma once

#include "platform/http/http.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// POST "/markdown": the form value "text" (body before query; absent is the empty text) rendered
// from Markdown and sanitised with the user-content policy, as the whole body, status 200.
// Needs no user.
class ParseMarkdown final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// POST "/sanitize": the form value "text" sanitised as HTML with the user-content policy.
class Sanitize final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::display
