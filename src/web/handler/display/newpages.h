// The forms for a new project and a new group.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET "/projects/new": the new-project form, for a signed-in user; always the full page.
Status CreateProjectGet(http::ResponseWriter& w, http::Request& r);

// GET "/groups/new": the new-group form with every user ("Users"); always the full page.
class ShowGroupGet final : public StatusHandler {
public:
    explicit ShowGroupGet(std::shared_ptr<store::UserLister> u);
    Status Serve(http::ResponseWriter& w, http::Request& r) override;

private:
    std::shared_ptr<store::UserLister> u_;
};

}  // namespace qrv::web::handler::display
