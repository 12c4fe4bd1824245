// Test helpers: a loopback server and a raw client.
#include "platform/http/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qrv::platform::http {

TestServer::TestServer(std::shared_ptr<Handler> handler, ServerOptions options) : server_(std::move(handler), options) {
    auto listened = server_.Listen("127.0.0.1:0");
    if (!listened) throw std::runtime_error("TestServer: " + listened.error());
    thread_ = std::thread([this] { (void)server_.Serve(); });
}

TestServer::~TestServer() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
}

std::expected<std::string, std::string> RoundTrip(int port, std::string_view raw, int timeoutSeconds) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string err = std::string("connect: ") + std::strerror(errno);
        ::close(sock);
        return std::unexpected(err);
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        ssize_t n = ::send(sock, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early on a bad request; read what it said
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::close(sock);
            return std::unexpected("timed out; read so far: " + out);
        }
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sock);
    return out;
}

std::expected<ClientResponse, std::string> TakeResponse(std::string_view& data, bool noBody) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::unexpected("no complete response head in: " + std::string(data));
    std::string_view head = data.substr(0, end);
    std::string_view rest = data.substr(end + 4);
    ClientResponse r;
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return std::unexpected("bad status line: " + std::string(statusLine));
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::string_view fields = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!fields.empty()) {
        auto nl = fields.find("\r\n");
        std::string_view line = fields.substr(0, nl);
        fields = nl == std::string_view::npos ? std::string_view{} : fields.substr(nl + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("bad header line: " + std::string(line));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.header.Add(line.substr(0, colon), value);
    }
    std::size_t length = rest.size();
    if (noBody || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
        length = 0;
    } else if (auto cl = r.header.Get("Content-Length"); !cl.empty()) {
        length = std::stoul(cl);
    }
    if (rest.size() < length) return std::unexpected("body shorter than its Content-Length");
    r.body = std::string(rest.substr(0, length));
    data = rest.substr(length);
    return r;
}

std::expected<ClientResponse, std::string> Send(int port, std::string_view raw) {
    auto got = RoundTrip(port, raw);
    if (!got) return std::unexpected(got.error());
    std::string_view data = *got;
    return TakeResponse(data);
}

}  // namespace qrv::platform::http
