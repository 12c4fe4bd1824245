#include "web/slugs/slugs.h"

#include "platform/http/http.h"

namespace qrv::web::slugs {

std::string URLEncode(std::string_view s) {
    // The query form writes a blank as "+" and a "+" of the text as "%2B": each "+" left is a blank.
    std::string query = platform::http::QueryEscape(s);
    std::string out;
    out.reserve(query.size());
    for (char c : query) {
        if (c == '+') out += "%20";
        else out += c;
    }
    return out;
}

}  // namespace qrv::web::slugs
