/*
 * Builds header values from text that may hold any byte. AttachmentDisposition walks the file name
 * once, character by character, and fills a plain ASCII form and a percent-encoded form side by
 * side; the second is used only if a byte beyond ASCII was seen.
 */
#include "web/httputil/headers.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/slugs/slugs.h"

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

// RFC 5987's attr-char: what an extended value keeps unencoded.
bool attrChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void SetHeaderValue(http::ResponseWriter& w, std::string_view key, std::string_view value) {
    w.Header().Set(key, slugs::URLEncode(value));
}

std::string AttachmentDisposition(std::string_view fileName) {
    std::string quoted, extended;
    bool beyondASCII = false;
    for (std::size_t i = 0; i < fileName.size();) {
        const auto b = static_cast<unsigned char>(fileName[i]);
        std::size_t size = 1;
        char32_t r = b;
        if (b >= 0x80) {
            r = platform::text::DecodeRune(fileName, i, size);
            // A size of 1 marks a byte that does not decode; a U+FFFD really written in the name
            // takes three bytes and is kept.
            if (r == 0xFFFD && size == 1) r = '_';
            beyondASCII = true;
        }
        // The step is the decoded length, so a multi-byte character gives one "_" and not one for
        // each byte.
        i += size;
        if (r < 0x20 || r == 0x7F) r = ' ';
        if (r == '"' || r == '\\') r = '_';
        quoted += r < 0x80 ? static_cast<char>(r) : '_';
        std::string utf8;
        platform::text::AppendRune(utf8, r);
        for (unsigned char c : utf8) {
            if (attrChar(c)) extended += static_cast<char>(c);
            else extended += fmt::format("%{:02X}", c);
        }
    }
    std::string out = "attachment; filename=\"" + quoted + "\"";
    if (beyondASCII) out += "; filename*=UTF-8''" + extended;
    return out;
}

}  // namespace qrv::web::httputil
