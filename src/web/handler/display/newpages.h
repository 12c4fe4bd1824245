// The forms for a new project and a new group.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// GET "/projects/new": the new-project form, for a signed-in user; always the full page.
class CreateProjectGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

// GET "/groups/new": the new-group form with every user ("Users"); always the full page.
class ShowGroupGet final : public Handler {
public:
    explicit ShowGroupGet(std::shared_ptr<store::UserLister> u);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserLister> u_;
};

}  // namespace qrv::web::handler::display
