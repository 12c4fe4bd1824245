// The server: cpp-httplib accepts connections and runs them on its worker pool; each connection
// is read here, because the library rewrites what it parses (it percent-decodes header values,
// applies Range headers to every answer, waits for the end of a body without a length and
// refuses methods it does not know), and the library is then handed a plain head that only
// frames the body, which it reads, and writes the answer built from our recorder.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <httplib.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = (std::size_t{1} << 20) + 4096;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string formatAddr(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        int port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            return std::string(buf) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    return "";
}

void splitAddr(const sockaddr_storage& ss, std::string& ip, int& port) {
    std::string s = formatAddr(ss);
    auto colon = s.rfind(':');
    if (colon == std::string::npos) {
        ip.clear();
        port = -1;
        return;
    }
    ip = s.substr(0, colon);
    if (ip.size() > 1 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    port = std::atoi(s.c_str() + colon + 1);
}

enum class HeadFailure { Closed, TooLarge };

// One client connection: buffered reads with time-outs, a prefix that is read before the
// socket's bytes (the head handed to the library) and writes that send everything or fail.
class Connection final : public httplib::Stream {
public:
    Connection(int sock, const ServerOptions& options, const std::atomic<bool>& stopping)
        : sock_(sock), options_(options), stopping_(stopping) {}

    bool is_readable() const override {
        if (prefixPos_ < prefix_.size() || bufPos_ < buf_.size()) return true;
        return waitIn(Clock::now() + options_.readTimeout, false);
    }

    bool is_writable() const override { return waitOut(Clock::now() + options_.writeTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (prefixPos_ < prefix_.size()) {
            std::size_t n = std::min(size, prefix_.size() - prefixPos_);
            std::memcpy(ptr, prefix_.data() + prefixPos_, n);
            prefixPos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (bufPos_ >= buf_.size()) {
            // Each wait for body bytes gets the full read time-out.
            if (fill(Clock::now() + options_.readTimeout, false) <= 0) return -1;
        }
        std::size_t n = std::min(size, buf_.size() - bufPos_);
        std::memcpy(ptr, buf_.data() + bufPos_, n);
        bufPos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        auto deadline = Clock::now() + options_.writeTimeout;
        while (sent < size) {
            if (!waitOut(deadline)) return -1;
            ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return -1;
            }
            sent += static_cast<std::size_t>(n);
            deadline = Clock::now() + options_.writeTimeout;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) splitAddr(ss, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) splitAddr(ss, ip, port);
    }

    socket_t socket() const override { return sock_; }

    std::string RemoteAddr() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
        return formatAddr(ss);
    }

    void SetPrefix(std::string prefix) {
        prefix_ = std::move(prefix);
        prefixPos_ = 0;
    }

    // Waits for the first byte of the next request; false when the peer closed, the wait timed
    // out or the server stops.
    bool WaitForRequest(std::chrono::seconds timeout) {
        if (bufPos_ < buf_.size()) return true;
        return fill(Clock::now() + timeout, true) > 0;
    }

    // Reads a request head: everything up to and including the empty line after the fields.
    std::expected<std::string, HeadFailure> ReadHead() {
        auto deadline = Clock::now() + options_.readTimeout;
        std::size_t scanned = 0;
        while (true) {
            // Blank lines before a request line are skipped.
            while (bufPos_ < buf_.size() && (buf_[bufPos_] == '\r' || buf_[bufPos_] == '\n') && scanned == 0) ++bufPos_;
            std::string_view data(buf_.data() + bufPos_, buf_.size() - bufPos_);
            for (std::size_t i = scanned; i < data.size(); ++i) {
                if (data[i] != '\n') continue;
                std::size_t end = 0;
                if (i + 1 < data.size() && data[i + 1] == '\n') end = i + 2;
                else if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') end = i + 3;
                if (end != 0) {
                    std::string head(data.substr(0, end));
                    bufPos_ += end;
                    return head;
                }
            }
            scanned = data.size() >= 2 ? data.size() - 2 : 0;
            if (data.size() > kMaxHeaderBytes) return std::unexpected(HeadFailure::TooLarge);
            if (fill(deadline, true) <= 0) return std::unexpected(HeadFailure::Closed);
        }
    }

    void WriteAll(std::string_view s) { (void)write(s.data(), s.size()); }

private:
    // Polls in short slices so that a stopping server is noticed; watchStop ends the wait then.
    bool waitIn(Clock::time_point deadline, bool watchStop) const {
        while (true) {
            int slice = std::min(remainingMs(deadline), 100);
            pollfd p{sock_, POLLIN, 0};
            int r = ::poll(&p, 1, slice);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
            if (watchStop && stopping_.load()) return false;
            if (Clock::now() >= deadline) return false;
        }
    }

    bool waitOut(Clock::time_point deadline) const {
        while (true) {
            pollfd p{sock_, POLLOUT, 0};
            int r = ::poll(&p, 1, std::min(remainingMs(deadline), 1000));
            if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
            if (r < 0 && errno != EINTR) return false;
            if (Clock::now() >= deadline) return false;
        }
    }

    // Reads more bytes into the buffer; 0 at the end of the stream, -1 on failure or time-out.
    ssize_t fill(Clock::time_point deadline, bool watchStop) {
        if (bufPos_ > 0 && bufPos_ == buf_.size()) {
            buf_.clear();
            bufPos_ = 0;
        } else if (bufPos_ > (std::size_t{64} << 10)) {
            buf_.erase(0, bufPos_);
            bufPos_ = 0;
        }
        while (true) {
            if (!waitIn(deadline, watchStop)) return -1;
            char tmp[16384];
            ssize_t n = ::recv(sock_, tmp, sizeof tmp, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return -1;
            }
            buf_.append(tmp, static_cast<std::size_t>(n));
            return n;
        }
    }

    int sock_;
    const ServerOptions& options_;
    const std::atomic<bool>& stopping_;
    std::string prefix_;
    std::size_t prefixPos_ = 0;
    std::string buf_;
    std::size_t bufPos_ = 0;
};

// The request being served on this thread, for the library's handler callback.
struct Exchange {
    Request* request = nullptr;
    bool closeAfter = false;
};
thread_local Exchange* currentExchange = nullptr;

std::string plainAnswer(int status, std::string_view reason) {
    std::string text = std::to_string(status) + " " + StatusText(status);
    std::string body = reason.empty() ? text : text + ": " + std::string(reason);
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void fillResponse(httplib::Response& res, const ResponseRecorder& rec, const Request& req) {
    int status = rec.Code();
    http::Header header = rec.ResultHeader();
    // Framing and connection management belong to the server.
    header.Del("Transfer-Encoding");
    header.Del("Connection");
    header.Del("Keep-Alive");
    std::string body = internal::BodyAllowedForStatus(status) ? rec.Body() : std::string();
    if (req.Method() == "HEAD") {
        if (!body.empty() || !header.Has("Content-Length")) header.Set("Content-Length", std::to_string(body.size()));
        body.clear();
    } else {
        header.Del("Content-Length");
    }
    if (!header.Has("Date")) header.Set("Date", internal::HTTPDate(std::chrono::system_clock::now()));
    res.status = status;
    for (const auto& [key, values] : header) {
        for (const auto& v : values) res.headers.emplace(key, v);
    }
    res.body = std::move(body);
}

void answerPlain(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.headers.clear();
    res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    res.headers.emplace("Connection", "close");
    res.headers.emplace("Date", internal::HTTPDate(std::chrono::system_clock::now()));
    res.body = std::string(text);
}

}  // namespace

// The library's server with our connection loop.
class Engine final : public httplib::Server {
public:
    Engine(std::shared_ptr<::qrv::platform::http::Handler> handler, const ServerOptions& options) : handler_(std::move(handler)), options_(options) {
        std::size_t workers = std::max<std::size_t>(options_.workers, 1);
        new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        set_tcp_nodelay(true);
        // The library's default adds SO_REUSEPORT, under which a second server could bind a port
        // that is in use and silently share its connections; re-binding after a restart only
        // needs SO_REUSEADDR.
        set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        set_read_timeout(options_.readTimeout.count());
        set_write_timeout(options_.writeTimeout.count());
        set_keep_alive_timeout(options_.idleTimeout.count());
        set_keep_alive_max_count(std::max<std::size_t>(options_.maxKeepAliveRequests, 1));
        set_payload_max_length(options_.maxBodyBytes);
        Post(".*", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
            try {
                dispatch(res, reader);
            } catch (...) {
                // Reading the body failed inside the library (memory, most likely).
                if (currentExchange != nullptr) currentExchange->closeAfter = true;
                answerPlain(res, 500, "500 Internal Server Error");
            }
        });
    }

    void RaiseBacklog() {
        socket_t s = svr_sock_.load();
        if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
    }

    void Stop() {
        stopping_ = true;
        socket_t s = svr_sock_.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) {
            ::shutdown(s, SHUT_RDWR);
            ::close(s);
        }
    }

    bool Stopping() const { return stopping_.load(); }

private:
    bool process_and_close_socket(socket_t sock) override {
        try {
            serveConnection(sock);
        } catch (...) {
            // Nothing may leave a worker thread; the connection is dropped.
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    void serveConnection(int sock) {
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection conn(sock, options_, stopping_);
        std::size_t served = 0;
        while (!stopping_.load()) {
            if (!conn.WaitForRequest(served == 0 ? options_.readTimeout : options_.idleTimeout)) return;
            auto head = conn.ReadHead();
            if (!head) {
                if (head.error() == HeadFailure::TooLarge) conn.WriteAll(plainAnswer(431, ""));
                return;
            }
            auto parsed = internal::ParseHead(*head, conn.RemoteAddr());
            if (!parsed) {
                conn.WriteAll(plainAnswer(parsed.error().status, parsed.error().reason));
                return;
            }
            internal::Head& h = *parsed;
            if (!h.chunked && static_cast<std::uint64_t>(h.contentLength) > options_.maxBodyBytes) {
                conn.WriteAll(plainAnswer(413, ""));
                return;
            }
            ++served;
            bool close = h.wantsClose || served >= options_.maxKeepAliveRequests || stopping_.load();
            std::string synthetic = "POST / HTTP/1.1\r\n";
            synthetic += h.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                   : "Content-Length: " + std::to_string(h.contentLength) + "\r\n";
            if (h.expectContinue) synthetic += "Expect: 100-continue\r\n";
            synthetic += "\r\n";
            conn.SetPrefix(std::move(synthetic));

            Exchange exchange;
            exchange.request = &h.request;
            currentExchange = &exchange;
            bool closed = false;
            bool ok = process_request(conn, close, closed, nullptr);
            currentExchange = nullptr;
            if (!ok || closed || close || exchange.closeAfter) return;
        }
    }

    void dispatch(httplib::Response& res, const httplib::ContentReader& reader) {
        Exchange* ex = currentExchange;
        if (ex == nullptr || ex->request == nullptr) {
            answerPlain(res, 500, "500 Internal Server Error");
            return;
        }
        Request& req = *ex->request;
        std::string body;
        bool tooLarge = false;
        bool read = reader([&](const char* data, std::size_t n) {
            if (body.size() + n > options_.maxBodyBytes) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (!read) {
            // The rest of the body is unread: the connection cannot carry another request.
            ex->closeAfter = true;
            if (tooLarge) answerPlain(res, 413, "413 Request Entity Too Large");
            else answerPlain(res, 400, "400 Bad Request");
            return;
        }
        req.SetBody(std::move(body));
        try {
            ResponseRecorder rec;
            handler_->ServeHTTP(rec, req);
            fillResponse(res, rec, req);
        } catch (const std::exception& e) {
            log::Print(fmt::format("http: panic serving {}: {}", req.RemoteAddr(), e.what()));
            ex->closeAfter = true;
            answerPlain(res, 500, "500 Internal Server Error");
        } catch (...) {
            log::Print(fmt::format("http: panic serving {}: unknown exception", req.RemoteAddr()));
            ex->closeAfter = true;
            answerPlain(res, 500, "500 Internal Server Error");
        }
    }

    std::shared_ptr<::qrv::platform::http::Handler> handler_;
    ServerOptions options_;
    std::atomic<bool> stopping_{false};
};

struct Server::Impl {
    Impl(std::shared_ptr<Handler> handler, ServerOptions options) : engine(std::move(handler), options) {}
    Engine engine;
    int port = -1;
    bool bound = false;
    std::mutex mu;
    std::condition_variable cv;
    bool serving = false;
};

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
    Shutdown();
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

namespace {

struct HostPort {
    std::string host;
    int port = 0;
};

std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("listen tcp: address " + std::string(address) + ": missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.starts_with("[")) {
        if (!host.ends_with("]")) return std::unexpected("listen tcp: address " + std::string(address) + ": missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::unexpected("listen tcp: address " + std::string(address) + ": too many colons in address");
    }
    if (port.empty()) return std::unexpected("listen tcp: address " + std::string(address) + ": missing port in address");
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::unexpected("listen tcp: lookup port " + std::string(port) + ": unknown port");
        value = value * 10 + (c - '0');
        if (value > 65535) return std::unexpected("listen tcp: address " + std::string(port) + ": invalid port");
    }
    return HostPort{std::string(host), static_cast<int>(value)};
}

}  // namespace

std::expected<void, std::string> Server::Listen(std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    if (!hp->host.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* result = nullptr;
        int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &result);
        if (rc != 0) return std::unexpected("listen tcp: lookup " + hp->host + ": " + gai_strerror(rc));
        ::freeaddrinfo(result);
    }
    // Every interface: IPv6 with IPv4 mapped in where the system has IPv6, IPv4 otherwise.
    std::vector<std::string> hosts = hp->host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                     : std::vector<std::string>{hp->host};
    int err = 0;
    for (const auto& host : hosts) {
        errno = 0;
        if (hp->port == 0) {
            int port = impl_->engine.bind_to_any_port(host);
            if (port > 0) {
                impl_->port = port;
                impl_->bound = true;
                break;
            }
        } else if (impl_->engine.bind_to_port(host, hp->port)) {
            impl_->port = hp->port;
            impl_->bound = true;
            break;
        }
        if (err == 0) err = errno;
    }
    if (!impl_->bound) {
        // The system's reason in the lower-case form of Go's error texts.
        std::string reason = err != 0 ? std::string(std::strerror(err)) : std::string("cannot assign requested address");
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        return std::unexpected("listen tcp " + std::string(address) + ": bind: " + reason);
    }
    impl_->engine.RaiseBacklog();
    return {};
}

int Server::Port() const { return impl_->port; }

std::string Server::Serve() {
    if (!impl_->bound) return "http: Server is not listening";
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->engine.Stopping()) return "http: Server closed";
        impl_->serving = true;
    }
    bool ok = impl_->engine.listen_after_bind();
    {
        std::lock_guard lock(impl_->mu);
        impl_->serving = false;
    }
    impl_->cv.notify_all();
    if (impl_->engine.Stopping()) return "http: Server closed";
    return ok ? "http: Server closed" : "accept tcp: " + std::string(std::strerror(errno));
}

void Server::Shutdown() {
    std::lock_guard lock(impl_->mu);
    impl_->engine.Stop();
}

std::string ListenAndServe(std::string_view address, std::shared_ptr<Handler> handler) {
    Server server(std::move(handler));
    if (auto listened = server.Listen(address); !listened) return listened.error();
    return server.Serve();
}

}  // namespace qrv::platform::http
