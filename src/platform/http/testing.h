// Test helpers: a server on a free loopback port and a raw HTTP/1.1 client, so that tests can
// send exactly the bytes they mean (also malformed ones) and read exactly what came back.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Serves a byte stream as the server serves one connection, without a socket: the stream comes
// in the pieces given (as reads would deliver them), its requests are read by the server's reader
// under the options' limits and body budget and answered by the handler one after the other.
// Returns what the server writes, up to the answer that ends the connection; the end of the
// pieces is the end of the peer's sending.
std::string ServeStream(Handler& handler, const std::vector<std::string>& pieces, const ServerOptions& options = {});

// A fuzzer's input as the pieces of a byte stream, so that short inputs reach the sizes of the
// server's limits: the byte 0xFF followed by a count byte n and a byte c stands for c repeated
// 1 + 17·n² times (up to about 1.1 MB), the byte 0xFE ends a piece; the whole stream is cut at
// maxBytes.
std::vector<std::string> FuzzStreamPieces(std::string_view input, std::size_t maxBytes = std::size_t{3} << 19);

}  // namespace qrv::platform::http
