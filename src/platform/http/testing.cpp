// Test helpers: a loopback server and a raw client.
#include "platform/http/testing.h"

#include "platform/http/internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qrv::platform::http {

// Listening happens on the caller's thread and only Serve moves to the background, so the port is
// known once the constructor returns, and a failure to listen throws before there is a thread to
// join.
TestServer::TestServer(std::shared_ptr<Handler> handler, ServerOptions options) : server_(std::move(handler), options) {
    auto listened = server_.Listen("127.0.0.1:0");
    if (!listened) throw std::runtime_error("TestServer: " + listened.error());
    thread_ = std::thread([this] { (void)server_.Serve(); });
}

// The background thread runs on server_, so it must have left Serve before the members are
// destroyed. Shutdown comes first because it is what makes Serve return.
TestServer::~TestServer() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
}

// Sends all of the raw bytes, then collects whatever comes until the peer closes. Nothing here
// understands HTTP, so a request that leaves the connection open ends in the timeout error.
std::expected<std::string, std::string> RoundTrip(int port, std::string_view raw, int timeoutSeconds) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built before the socket is closed, because close may overwrite errno.
        std::string err = std::string("connect: ") + std::strerror(errno);
        ::close(sock);
        return std::unexpected(err);
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // by default end the whole test process. A send may take only part of the data, hence the
        // loop.
        ssize_t n = ::send(sock, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early on a bad request; read what it said
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    // The time starts after sending and covers the whole read, so a peer that trickles bytes
    // cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::close(sock);
            return std::unexpected("timed out; read so far: " + out);
        }
        pollfd p{sock, POLLIN, 0};
        // A timeout and an interrupted wait both go back to the top, where the time left is worked
        // out again and decides whether to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        // Zero means that the peer closed and a negative value that the read failed, for example
        // on a reset; either way, what has arrived so far is the result.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sock);
    return out;
}

// Takes one response off the front of data and moves the view past it, so repeated calls walk
// through pipelined answers. On an error data stays as it was. Set noBody for an answer to HEAD,
// whose Content-Length describes a body that is not sent.
std::expected<ClientResponse, std::string> TakeResponse(std::string_view& data, bool noBody) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::unexpected("no complete response head in: " + std::string(data));
    std::string_view head = data.substr(0, end);
    std::string_view rest = data.substr(end + 4);
    ClientResponse r;
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " fills the first nine characters and the status code the next three, so a shorter
    // line than twelve has no full code to read.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12)
        return std::unexpected("bad status line: " + std::string(statusLine));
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
    // Without a Content-Length the body is everything that is left, which holds only for the last
    // answer on a connection.
    std::size_t length = rest.size();
    // These statuses carry no body whatever their headers say, so this test comes before the look
    // at Content-Length.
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

// Only the first response is returned and the bytes behind it are dropped; pipelined requests need
// RoundTrip and TakeResponse.
std::expected<ClientResponse, std::string> Send(int port, std::string_view raw) {
    auto got = RoundTrip(port, raw);
    if (!got) return std::unexpected(got.error());
    std::string_view data = *got;
    return TakeResponse(data);
}

// Runs the request reader and the handler over bytes in memory, with no socket or thread. Each
// piece stands for one arrival from the peer, so splitting the same bytes differently exercises
// the reader's resumption. The result is all that would have been sent back.
std::string ServeStream(Handler& handler, const std::vector<std::string>& pieces, const ServerOptions& options) {
    using Step = internal::RequestReader::Step;
    internal::MemoryBudget budget(internal::BudgetOf(options));
    const internal::FixedFields fixed = internal::MakeFixedFields(options.answerHeaders);
    internal::RequestReader reader(internal::LimitsOf(options), budget);
    reader.SetRemoteAddr("192.0.2.1:1234");
    std::string out, held;  // held: bytes of earlier pieces the reader has not taken yet
    std::size_t served = 0;
    // One pass more than there are pieces: the last brings no new bytes and only offers the reader
    // what is still held.
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
        // A piece is read in place; only what the reader leaves of it is kept for the next.
        const bool inPlace = i < pieces.size() && held.empty();
        if (!inPlace && i < pieces.size()) held += pieces[i];
        std::string_view pending = inPlace ? std::string_view(pieces[i]) : std::string_view(held);
        while (true) {
            std::size_t used = 0;
            Step step = reader.Put(pending, used);
            pending.remove_prefix(used);
            if (step == Step::More) {
                if (inPlace) held.assign(pending);
                else held.erase(0, held.size() - pending.size());
                break;
            }
            if (step == Step::Fail)
                return out + internal::PlainAnswer(reader.Failure().status, reader.Failure().reason, &fixed);
            if (step == Step::Head) {
                // The interim answer is written as soon as the head is known, before the body is
                // read, and the loop then goes on with the same request.
                if (reader.CurrentHead().expectContinue) out += "HTTP/1.1 100 Continue\r\n\r\n";
                continue;
            }
            internal::Head h = reader.TakeRequest();
            h.request.SetMaxFormBytes(options.maxBodyBytes);
            // The answer that reaches the limit announces the close. A limit of 0 is treated as 1,
            // so the first request is still served; with a limit of 2 the second answer closes.
            bool close = h.wantsClose || ++served >= std::max<std::size_t>(options.maxKeepAliveRequests, 1);
            ResponseRecorder rec;
            if (auto failed = internal::ServeRequest(handler, h.request, rec, &fixed)) return out + *failed;
            out += internal::AnswerHead(rec, h.request, close, h.keepAliveAsked, &fixed);
            if (internal::AnswerHasBody(rec, h.request)) out += rec.Body();
            if (close) return out;
            reader.Next();
        }
    }
    // The peer has stopped sending: a head cut short still gets its answer, a body cut short none.
    if (!reader.InBody() && (reader.Started() || !held.empty()))
        out += internal::PlainAnswer(400, "malformed HTTP request", &fixed);
    return out;
}

// Decodes fuzz input into pieces for ServeStream. The byte 0xFE starts a new piece, 0xFF followed
// by n and b stands for b repeated 1 + 17*n*n times, and other bytes stand for themselves. So "a",
// 0xFE, 0xFF, 2, "b" gives "a" and a piece of 69 "b"s. An 0xFF without two bytes after it is kept
// as an ordinary byte.
std::vector<std::string> FuzzStreamPieces(std::string_view input, std::size_t maxBytes) {
    std::vector<std::string> pieces(1);
    std::size_t total = 0;
    // Each piece is made at its size at once: the inputs are run many thousand times.
    std::vector<std::size_t> sizes(1);
    // This pass only counts. It must read the markers exactly as the second pass does, or the
    // sizes would belong to other pieces.
    for (std::size_t i = 0; i < input.size(); ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        if (c == 0xFE) {
            sizes.push_back(0);
        } else if (c == 0xFF && i + 2 < input.size()) {
            std::size_t n = static_cast<unsigned char>(input[i + 1]);
            sizes.back() += 1 + 17 * n * n;
            i += 2;
        } else {
            ++sizes.back();
        }
    }
    pieces.back().reserve(std::min(sizes[0], maxBytes));
    for (std::size_t i = 0; i < input.size() && total < maxBytes; ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        if (c == 0xFE) {
            pieces.emplace_back();
            pieces.back().reserve(std::min(sizes[pieces.size() - 1], maxBytes - total));
        } else if (c == 0xFF && i + 2 < input.size()) {
            std::size_t n = static_cast<unsigned char>(input[i + 1]);
            // A run is cut to the room left, so the total never exceeds maxBytes; the loop
            // condition keeps the subtraction from wrapping. Unbounded, a single run with n = 255
            // would be 1105426 bytes.
            std::size_t count = std::min(1 + 17 * n * n, maxBytes - total);
            pieces.back().append(count, input[i + 2]);
            total += count;
            i += 2;
        } else {
            pieces.back() += input[i];
            ++total;
        }
    }
    return pieces;
}

}  // namespace qrv::platform::http
