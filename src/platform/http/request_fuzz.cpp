// Fuzz target: request heads and bodies as a client may send them. Nothing may crash, hang or
// read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http = qrv::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The bytes up to the first blank line are the head, the rest the body.
    auto split = input.find("\r\n\r\n");
    std::string head = split == std::string::npos ? input : input.substr(0, split + 4);
    std::string body = split == std::string::npos ? std::string() : input.substr(split + 4);
    auto parsed = http::internal::ParseHead(head, "192.0.2.1:1");
    if (!parsed) return 0;
    http::Request& r = parsed->request;
    r.SetBody(body);
    (void)r.FormValue("a");
    (void)r.FormFile("f");
    (void)r.Cookies();
    (void)r.EscapedPath();
    http::ResponseRecorder w;
    http::Redirect(w, r, r.Query().Get("next"), 303);
    (void)w.ResultHeader();
    (void)http::DetectContentType(body);
    return 0;
}
