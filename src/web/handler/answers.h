// The answers many handlers share: the error answers of a missing entity, a refused right and a
// bad form value, and the redirect back from the request's path. Every error answer takes the
// position of its caller as its creating position.
#pragma once

#include <source_location>
#include <string_view>

#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

// 500 with an empty body; logged as "error retrieving the entities of the context", the
// request dump and the position.
errors::handlerError InvalidRequest(const http::Request& r,
                                    std::source_location where = std::source_location::current());
// 400 "Invalid visibility" (the dialog form of the error page).
errors::handlerError InvalidVisibility(std::source_location where = std::source_location::current());
// 400 "Invalid test case version" (the dialog form of the error page).
errors::handlerError InvalidTCVersion(std::source_location where = std::source_location::current());
// 404 "The testcase you requested doesn't exist." for a case that its loader found and that was
// deleted before the handler read the rest of it.
errors::handlerError TestCaseGone(const http::Request& r, std::string_view testID,
                                  std::source_location where = std::source_location::current());
// 403 "Unauthorized", logged with the request's path.
errors::handlerError UnauthorizedAccess(const http::Request& r,
                                        std::source_location where = std::source_location::current());
// 400 "change role of owner": a membership change that names the project's owner, whose role
// cannot be changed (the dialog form of the error page).
errors::handlerError OwnerRoleUnchangeable(std::source_location where = std::source_location::current());

// Redirects the browser to target with the status code. A relative target is resolved against
// the request's escaped path, so that what the path carries percent-encoded (a "%" or a blank
// in a name) stays encoded in the Location; the platform's redirect would resolve it against
// the decoded path. Every redirect of a handler goes through here.
void RedirectFromRequestPath(http::ResponseWriter& w, const http::Request& r, std::string_view target, int code);

}  // namespace qrv::web::handler
