// The route table.
#include "web/routing/routing.h"

namespace qrv::web::routing {

namespace http = platform::http;

namespace {

// Until the route table exists there is no page to find.
void notFound(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }

}  // namespace

std::shared_ptr<http::Handler> InitRouter() { return WithPanicHandler(http::MakeHandler(notFound)); }

}  // namespace qrv::web::routing
