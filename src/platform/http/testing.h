// Test helpers: a server on a free loopback port and a raw HTTP/1.1 client, so that tests can
// send exactly the bytes they mean (also malformed ones) and read exactly what came back.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.h"

namespace qrv::platform::http {

// Serves a handler on 127.0.0.1 at a free port until destroyed.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<Handler> handler, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return server_.Port(); }

private:
    Server server_;
    std::thread thread_;
};

struct ClientResponse {
    int status = 0;
    Header header;
    std::string body;
};

// Sends the bytes on a new connection and reads until the server closes it (or timeoutSeconds
// pass); returns what was read. Ask for "Connection: close" on the last request.
std::expected<std::string, std::string> RoundTrip(int port, std::string_view raw, int timeoutSeconds = 10);

// Takes one response off the front of data (its body by Content-Length, none when noBody, as for
// HEAD); an error when data holds no complete response.
std::expected<ClientResponse, std::string> TakeResponse(std::string_view& data, bool noBody = false);

// RoundTrip and TakeResponse of the one response.
std::expected<ClientResponse, std::string> Send(int port, std::string_view raw);

}  // namespace qrv::platform::http
