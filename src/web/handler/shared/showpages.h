// The show pages of tests, which the pages of a test and the handlers that change or copy a
// test answer with.
#pragma once

#include <vector>

#include "domain/comment/comment.h"
#include "domain/duration/duration.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/context/context.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::shared {

namespace http = qrv::platform::http;

// Renders the show page of tc in p with the comments; the version is the one the request's
// "version" names. Checks no permission and sets no status, so a caller's 201 stands.
Status ShowCase(const domain::project::Project& p, const domain::test::Case& tc,
                const std::vector<domain::comment::Comment>& comments, http::ResponseWriter& w, http::Request& r);

// The three keys of a version's duration: "DurationHours" (whole hours, not wrapped at a day),
// "DurationMin" (the minutes in the hour) and "DurationSec" (the seconds in the minute).
void WithDuration(context::Context& ctx, const domain::duration::Duration& d);

}  // namespace qrv::web::handler::shared
