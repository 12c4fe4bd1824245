// The server's body limit against the largest upload, over a loopback socket.
#include <gtest/gtest.h>

#include "cmd/qrv/limits.h"
#include "platform/http/http.h"
#include "platform/http/testing.h"

namespace http = qrv::platform::http;
namespace limits = qrv::cmd::qrv;

namespace {

TEST(Limits, AnUploadOfTheLargestSizeIsAcceptedWhole) {
    http::ServerOptions options;
    options.workers = 2;
    options.maxBodyBytes = limits::kMaxRequestBodyBytes;
    // The handler only reports what it received, and the test reads the verdict from the answer. A
    // cut body changes the count, and a changed character turns "whole" into "changed".
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                std::string data = r.FormValue("data");
                                bool same = data.size() == limits::kBase64UploadBytes &&
                                            data.find_first_not_of('Q') == std::string::npos;
                                (void)w.Write(r.FormValue("uploadName") + " " + std::to_string(data.size()) +
                                              (same ? " whole" : " changed"));
                            }),
                            options);

    // The multipart body is written by hand with the boundary "b": "--b" opens a part, an empty
    // line ends the part's headers, and "--b--" closes the body. These few lines of framing use
    // the room that kMaxRequestBodyBytes leaves above the Base64 text.
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"uploadName\"\r\n\r\nshot.png\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" +
        std::string(limits::kBase64UploadBytes, 'Q') + "\r\n--b--\r\n";
    // The length is taken from the finished body, so the framing is counted too.
    auto r = http::Send(server.Port(),
                        "POST /up HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "shot.png " + std::to_string(limits::kBase64UploadBytes) + " whole");

    // One byte over the body limit is refused from the head alone.
    r = http::Send(server.Port(),
                   "POST /up HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: " +
                       std::to_string(limits::kMaxRequestBodyBytes + 1) + "\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    // None of the announced bytes are sent, so the declared length is the only thing this refusal
    // can rest on.
    EXPECT_EQ(r->status, 413);
}

}  // namespace
