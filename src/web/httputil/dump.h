// The text dump of a request that error answers write to the log, with its secrets redacted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qrv::web::httputil {

// The request as HTTP/1.x text: request line, Host, the header fields sorted by name, an empty
// line and the body (chunked as it came when it came chunked). The body stays readable.
// Secrets never reach a log through it: the values of the Cookie, Set-Cookie and Authorization
// headers and of every query, form or JSON field whose name contains "password" (any case) are
// written as "[redacted]". Of the redacted body, the first kDumpBodyBytes are written; a longer
// one is followed by a line that gives the body's length.
std::string DumpRequest(const platform::http::Request& r);

// The most bytes of a body a request dump holds.
inline constexpr std::size_t kDumpBodyBytes = 4096;

// The text that replaces a redacted value.
inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace qrv::web::httputil
