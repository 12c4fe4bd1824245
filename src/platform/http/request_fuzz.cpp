// Fuzz target: byte streams of one connection as a client may send them (pipelined requests,
// bodies by length and chunked, trailers, reads cut anywhere), read by the server's own reader
// under the server's own limits and served by a handler that reads every part of the request.
// Repeat codes (see FuzzStreamPieces) let short inputs reach fields of 64 KiB and heads of 1 MiB.
// Nothing may crash, hang or read out of bounds, and what is written begins as an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/http.h"
#include "platform/http/testing.h"

namespace http = qrv::platform::http;

namespace {

void readEverything(http::ResponseWriter& w, http::Request& r) {
    std::string out = r.Method() + " " + r.EscapedPath() + " " + r.Host() + "\n";
    out += r.FormValue("a") + r.PostFormValue("b");
    if (auto file = r.FormFile("f")) out += file->Filename + file->ContentType();
    for (const auto& c : r.Cookies()) out += c.Name + "=" + c.Value + ";";
    for (const auto& [key, values] : r.Header()) out += key + ":" + std::to_string(values.size()) + "\n";
    w.Header().Set("X-Echo", r.Header().Get("X-Echo"));
    http::SetCookie(w, http::Cookie{.Name = r.Query().Get("cookie"), .Value = r.Query().Get("value")});
    if (r.Query().Has("next")) return http::Redirect(w, r, r.Query().Get("next"), 303);
    if (r.Query().Has("status")) {
        int status = std::atoi(r.Query().Get("status").c_str());
        if (status >= 100 && status <= 999) w.WriteHeader(status);
    }
    out += http::DetectContentType(r.Body());
    (void)w.WriteBuffer(std::move(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto handler = http::MakeHandler(readEverything);
    auto pieces = http::FuzzStreamPieces(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string out = http::ServeStream(*handler, pieces, http::ServerOptions{});
    if (!out.empty() && !out.starts_with("HTTP/1.1 ")) std::abort();
    return 0;
}
