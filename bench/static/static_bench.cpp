// A 1,024-byte file of a temporary base folder's static/ fetched through the outer router and
// the file route, against the transport alone answering a fixed 1,024-byte body: same server
// options, same client (64 keep-alive connections on loopback, one request in flight on each),
// one after the other in one run, 1 s warm-up and 10 s measured each. Any answer but 200 fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/router/router.h"
#include "web/staticfiles/staticfiles.h"

namespace http = qrv::platform::http;
namespace router = qrv::platform::router;
namespace fs = std::filesystem;

namespace {

// Each connection gets its own client thread, socket and Counter, so this is also the number of
// client threads that share the machine's processors with the server.
constexpr int kConnections = 64;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(10);
// The file written by main, the fixed body and the length check in client all use this size; an
// answer announcing any other length ends the run as failed.
constexpr std::size_t kBodyBytes = 1024;

// The alignment puts each counter on a 64-byte block of its own, so that one client's increments
// do not slow its neighbours in the vector by sharing a cache line.
struct alignas(64) Counter {
    std::atomic<std::uint64_t> done{0};
};

// Shared by all clients of one run: the first error is kept and later ones are dropped. The flag
// is also read without the lock, as the signal for every client loop to end.
struct Failure {
    std::mutex mu;
    std::string what;
    std::atomic<bool> failed{false};
    void Set(std::string w) {
        std::lock_guard lock(mu);
        if (!failed.exchange(true)) what = std::move(w);
    }
};

// Gives a connected loopback socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A receive that gets nothing for 30 seconds returns an error instead of blocking for good;
    // otherwise run could wait forever when joining its clients.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may accept only part of the data, so the view shrinks by what was taken until nothing is
// left. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
// would end the whole benchmark.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (k <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
}

// The name is passed with its colon, and it matches only at the start of a line, so the same text
// inside another header's value is not taken. A missing header gives 0.
std::size_t headerNumber(std::string_view head, std::string_view name) {
    // Header names compared without regard to case.
    for (std::size_t i = 0; i + name.size() < head.size(); ++i) {
        if (i != 0 && head[i - 1] != '\n') continue;
        if (strncasecmp(head.data() + i, name.data(), name.size()) != 0) continue;
        // strtoull skips the space after the colon and stops at the carriage return, so
        // "Content-Length: 1024" gives 1024.
        return std::strtoull(head.data() + i + name.size(), nullptr, 10);
    }
    return 0;
}

bool hasClose(std::string_view head) {
    for (std::size_t i = 0; i + 17 <= head.size(); ++i) {
        if (strncasecmp(head.data() + i, "connection: close", 17) == 0) return true;
    }
    return false;
}

// One connection: requests one after the other until stop; reconnects when the server closes.
void client(int port, const std::string& request, Counter& counter, std::atomic<bool>& stop, Failure& failure) {
    int fd = -1;
    std::string buf;
    char chunk[16384];
    while (!stop.load(std::memory_order_relaxed) && !failure.failed.load(std::memory_order_relaxed)) {
        if (fd < 0) {
            fd = connectTo(port);
            if (fd < 0) return failure.Set("cannot connect");
            // Bytes left from the previous connection would otherwise be read as the start of the
            // next answer.
            buf.clear();
        }
        if (!sendAll(fd, request)) {
            ::close(fd);
            fd = -1;
            continue;
        }
        std::size_t headEnd;
        bool closed = false;
        // The head may arrive in several pieces, or together with the body, so the search for the
        // blank line is repeated over everything received so far.
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
            if (k <= 0) {
                closed = true;
                break;
            }
            buf.append(chunk, static_cast<std::size_t>(k));
        }
        if (closed) {
            // A connection the server ended between answers (its keep-alive limit): reconnect.
            ::close(fd);
            fd = -1;
            // With bytes already in the buffer the close has cut an answer short, which counts as
            // a failure; with an empty buffer the request is simply sent again on a new
            // connection.
            if (!buf.empty()) return failure.Set("connection closed inside an answer");
            continue;
        }
        // The two extra bytes keep the line end of the last header inside the view, so that a
        // number in that header still has a terminator.
        std::string_view head(buf.data(), headEnd + 2);
        if (!head.starts_with("HTTP/1.1 200 "))
            return failure.Set("answer " + std::string(head.substr(0, head.find('\r'))));
        std::size_t length = headerNumber(head, "content-length:");
        bool close = hasClose(head);
        // Blank line at offset 180 and a length of 1,024: 180 + 4 + 1,024 = 1,208 bytes make up
        // the whole answer.
        std::size_t total = headEnd + 4 + length;
        while (buf.size() < total) {
            ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
            if (k <= 0) return failure.Set("connection closed inside a body");
            buf.append(chunk, static_cast<std::size_t>(k));
        }
        if (length != kBodyBytes) return failure.Set("body of " + std::to_string(length) + " bytes");
        buf.erase(0, total);
        // Counted only once the whole body has arrived. Relaxed order is enough because the
        // counter guards no other data.
        counter.done.fetch_add(1, std::memory_order_relaxed);
        if (close) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

std::uint64_t sum(const std::vector<Counter>& cs) {
    std::uint64_t n = 0;
    for (const auto& c : cs) n += c.done.load(std::memory_order_relaxed);
    return n;
}

// Requests per second of the measured span, or a negative number when the run failed.
double run(const char* name, std::shared_ptr<http::Handler> handler, const std::string& target) {
    http::ServerOptions options;  // the same for both runs
    http::Server server(std::move(handler), options);
    // Port 0 lets the system choose a free port; the clients then ask the server for it, so Listen
    // has to succeed before they start.
    if (auto l = server.Listen("127.0.0.1:0"); !l) {
        std::fprintf(stderr, "%s: %s\n", name, l.error().c_str());
        return -1;
    }
    std::thread serving([&] { server.Serve(); });

    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The vector gets its full size here because an atomic can be neither copied nor moved, so it
    // could not grow later.
    std::vector<Counter> counters(kConnections);
    std::atomic<bool> stop{false};
    Failure failure;
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back(client, server.Port(), std::cref(request), std::ref(counters[i]), std::ref(stop),
                             std::ref(failure));
    }
    std::this_thread::sleep_for(kWarmUp);
    // Counters are never reset; the answers of the warm-up drop out by subtracting this snapshot
    // from the one taken after the measured span.
    std::uint64_t before = sum(counters);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    std::uint64_t after = sum(counters);
    // The real elapsed time is the divisor, since a sleep may last longer than asked.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Clients end and are joined before the server shuts down, as an answer cut off by the
    // shutdown would be recorded as a failure. The joins also keep the request, counters and
    // failure alive for as long as threads refer to them.
    stop = true;
    for (auto& t : clients) t.join();
    server.Shutdown();
    serving.join();

    if (failure.failed) {
        std::fprintf(stderr, "%s: run failed: %s\n", name, failure.what.c_str());
        return -1;
    }
    double rate = static_cast<double>(after - before) / seconds;
    std::printf("%-10s %10.0f requests/s (%d connections, %zu workers)\n", name, rate, kConnections, options.workers);
    return rate;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/qrv-bench-static-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path base = tmpl;
    fs::create_directories(base / "static");
    const std::string body(kBodyBytes, 'x');
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server reads it.
    std::ofstream(base / "static" / "file.txt", std::ios::binary) << body;

    // The transport's own fixed answer.
    auto fixed = http::MakeHandler([&body](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)w.Write(body);
    });

    // The outer router as the system builds it: the three file routes, the root and the rest.
    auto outer = std::make_shared<router::Router>();
    outer->GET("/static/*", qrv::web::staticfiles::Files((base / "static").string(), "/static/"));
    outer->GET("/favicon.ico", qrv::web::staticfiles::Files((base / "static/img/favicons").string(), ""));
    outer->GET("/", http::MakeHandler(
                        [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/explore", 303); }));
    auto rest = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { http::Error(w, "not here", 404); });
    for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) outer->Handle(m, "/*", rest);

    double transport = run("transport", fixed, "/fixed");
    // The second run is skipped when the first one failed, as there would be nothing to compare it
    // with.
    double files = transport < 0 ? -1 : run("static", outer, "/static/file.txt");
    // Removed before the results are checked, so that a failed run leaves no folder behind either.
    fs::remove_all(base);
    if (transport <= 0 || files <= 0) return 1;
    // Transport over static: 130,000 against 100,000 requests per second prints 1.30, and a larger
    // figure means slower files.
    std::printf("static: ratio %.2f (aim \xe2\x89\xa4 1.3)\n", transport / files);
    return 0;
}
