// The text services of the page scripts: Markdown rendered to sanitised HTML, and HTML
// sanitised, for previews of what a page will show.
#pragma once

#include "platform/http/http.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// POST "/markdown": the form value "text" (absent: empty) rendered as the pages render it,
// as the whole body (200). Needs no user and no project.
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
