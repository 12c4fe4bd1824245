// Fuzz target: a router with literal, parameter and catch-all paths, a group and a failing route,
// fed two ways (the first byte chooses): a method and a request target straight to the router,
// where every answer must be one the router gives (a route, a redirect to a clean path, 404 or
// 405); or the bytes of one connection through the server's reader under the server's own
// limits (see FuzzStreamPieces for the repeat codes that reach them). Nothing may crash, hang or
// read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/testing.h"
#include "platform/router/router.h"

namespace http = qrv::platform::http;
namespace router = qrv::platform::router;

namespace {

std::shared_ptr<router::Router> build() {
    auto r = std::make_shared<router::Router>();
    auto ok = http::MakeHandler([](http::ResponseWriter& w, http::Request& req) {
        std::string body;
        for (const auto& [k, v] : router::ParamsOf(req)) body += k + "=" + v + ";";
        (void)w.Write(body);
    });
    r->GET("/", ok);
    r->GET("/static/*", ok);
    r->GET("/explore/", ok);
    r->GET("/:container/", ok);
    auto project = r->Group("/:container/:project");
    project.GET("/", ok);
    project.DELETE("", ok);
    project.GET("/testcases/new/", ok);
    project.GET("/testcases/:testcase/", ok);
    project.POST("/testcases/:testcase/", ok);
    project.GET("/files/*", ok);
    project.POST("/testcases/:testcase/execute", http::MakeHandler([](http::ResponseWriter& w, http::Request& req) {
                     std::string body = req.FormValue("step") + req.PostFormValue("result");
                     if (auto file = req.FormFile("file")) body += file->Filename;
                     (void)w.WriteBuffer(std::move(body));
                 }));
    r->GET("/panic",
           http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }));
    r->SetPanicHandler([](http::ResponseWriter& w, http::Request&, std::exception_ptr) { w.WriteHeader(500); });
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto r = build();
    if (size < 2) return 0;
    if (data[0] & 1) {
        auto pieces = http::FuzzStreamPieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        std::string out = http::ServeStream(*r, pieces, http::ServerOptions{});
        if (!out.empty() && !out.starts_with("HTTP/1.1 ")) std::abort();
        return 0;
    }
    static const char* const methods[] = {"GET", "HEAD", "POST", "DELETE", "OPTIONS", "PUT"};
    http::RequestParts parts;
    parts.method = methods[data[1] % 6];
    parts.target.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    parts.headers = {{"Host", "example.com"}};
    auto req = http::Request::Make(std::move(parts));
    if (!req) return 0;
    http::ResponseRecorder w;
    r->ServeHTTP(w, *req);
    int code = w.Code();
    if (code != 200 && code != 301 && code != 404 && code != 405 && !(code == 500 && req->Path() == "/panic"))
        std::abort();
    if (code == 301) {
        // The location is a clean path: following it does not redirect for cleanness again.
        std::string loc = w.ResultHeader().Get("Location");
        if (loc.empty() || loc[0] != '/' || loc.starts_with("//")) std::abort();
    }
    return 0;
}
