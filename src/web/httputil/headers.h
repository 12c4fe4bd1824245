// The response headers handlers write: a value URL-encoded under its name, and the disposition
// that offers a download under a cleaned, quoted file name.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qrv::web::httputil {

// Sets the response header key to URLEncode(value), replacing earlier values.
void SetHeaderValue(platform::http::ResponseWriter& w, std::string_view key, std::string_view value);

// The value of a "Content-Disposition" header that offers a download under fileName:
// attachment; filename="…" with `"` and `\` replaced by "_", control characters (line breaks)
// by a blank and every character beyond ASCII (and every byte that is no UTF-8) by "_"; for a name
// beyond ASCII also filename*=UTF-8''… with the name percent-encoded, which browsers prefer.
std::string AttachmentDisposition(std::string_view fileName);

}  // namespace qrv::web::httputil
