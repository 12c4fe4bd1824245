/*
 * Form text is turned into a boolean by exact comparison, and a text that ParseBool rejects makes
 * IsFragmentRequest answer false.
 */
#include "web/httputil/forms.h"

#include <string>

namespace qrv::web::httputil {

namespace http = qrv::platform::http;

bool ParseBool(std::string_view s, bool& value) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        value = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        value = false;
        return true;
    }
    // The caller's value is left as it was, so it means something only after a true result.
    return false;
}

bool IsFragmentRequest(const http::Request* r) {
    if (r == nullptr) return false;
    std::string v = r->FormValue("fragment");
    bool fragment = false;
    return !v.empty() && ParseBool(v, fragment) && fragment;
}

}  // namespace qrv::web::httputil
