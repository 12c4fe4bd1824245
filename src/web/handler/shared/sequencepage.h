// The show page of a test sequence, which its page, its update and its comments answer with.
#pragma once

#include <vector>

#include "domain/comment/comment.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::shared {

namespace http = qrv::platform::http;

// Which version the show page shows: the one the request's "version" names (the newest when it
// names none), or the newest whatever the request names (the answer of an update).
enum class ShownVersion { Requested, Newest };

// Renders the show page of ts in p with the comments; the version's sequence information is
// recomputed from its cases for the page only. Checks no permission and sets no status, so a
// caller's 201 stands. A version outside the sequence's is the 400 "Invalid test sequence
// version.", also for a sequence without versions.
Status ShowSequence(const domain::project::Project& p, const domain::test::Sequence& ts,
                    const std::vector<domain::comment::Comment>& comments, http::ResponseWriter& w, http::Request& r,
                    ShownVersion shown = ShownVersion::Requested);

}  // namespace qrv::web::handler::shared
