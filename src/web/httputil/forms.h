// Form values read as booleans: the parser of the twelve boolean texts and the test for requests
// that ask for a page fragment only.
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace qrv::web::httputil {

// Whether the request's form value "fragment" is a true boolean ("1", "t", "T", "TRUE",
// "true", "True"); false for anything else and for no request.
bool IsFragmentRequest(const platform::http::Request* r);

// Reads a boolean form value: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; any other text (the empty one included) is invalid.
bool ParseBool(std::string_view s, bool& value);

}  // namespace qrv::web::httputil
