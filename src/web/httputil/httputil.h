// Small HTTP helpers of the web layer: the URL-encoded header setter, the request dump for
// logs and the test for requests that ask for a page fragment only.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qrv::web::httputil {

// Sets the response header key to URLEncode(value), replacing earlier values.
void SetHeaderValue(platform::http::ResponseWriter& w, std::string_view key, std::string_view value);

// The request as HTTP/1.x text: request line, Host, the header fields sorted by name, an empty
// line and the body (chunked as it came when it came chunked). The body stays readable.
// Secrets never reach a log through it: the values of the Cookie, Set-Cookie and Authorization
// headers and of every query, form or JSON field whose name contains "password" (any case) are
// written as "[redacted]". Of the redacted body, the first kDumpBodyBytes are written; a longer
// one is followed by a line that gives the body's length.
std::string DumpRequest(const platform::http::Request& r);

// Whether the request's form value "fragment" is a true boolean ("1", "t", "T", "TRUE",
// "true", "True"); false for anything else and for no request.
bool IsFragmentRequest(const platform::http::Request* r);

// Reads a boolean form value: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; any other text (the empty one included) is invalid.
bool ParseBool(std::string_view s, bool& value);

// The value of a "Content-Disposition" header that offers a download under fileName:
// attachment; filename="…" with `"` and `\` replaced by "_", control characters (line breaks)
// by a blank and every character beyond ASCII (and every byte that is no UTF-8) by "_"; for a name
// beyond ASCII also filename*=UTF-8''… with the name percent-encoded, which browsers prefer.
std::string AttachmentDisposition(std::string_view fileName);

// The most bytes of a body a request dump holds.
inline constexpr std::size_t kDumpBodyBytes = 4096;

// The text that replaces a redacted value.
inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace qrv::web::httputil
