// Base64 as the web side needs it: the URL alphabet without padding that session cookies carry,
// and the size of what standard Base64 text decodes to, which bounds an upload before decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qrv::web::encoding {

// Base64 with the URL alphabet and no padding; decoding refuses any other character and any
// length that no encoding has.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

// The decoded size of standard Base64 text, line breaks and padding not counted; the text is
// not checked.
std::size_t Base64DecodedSize(std::string_view b64);

}  // namespace qrv::web::encoding
