// URL encoding of names that travel in response headers and links.
#pragma once

#include <string>
#include <string_view>

namespace qrv::web::slugs {

// The text escaped as a URL query value, a blank written "%20": ASCII letters, digits and
// "-", "_", ".", "~" stay, every other byte (a "+" and each byte of a multi-byte character
// included) becomes "%" and two upper-case hexadecimal digits.
std::string URLEncode(std::string_view s);

}  // namespace qrv::web::slugs
