// 1 KB answers through our server (the adapter's TestServer) against a bare cpp-httplib server
// (TCP_NODELAY, 64 workers) and a bare Beast/Asio server answering a prebuilt 1 KB response (one
// io_context on as many threads as cores) in one run, over loopback keep-alive connections, with
// the server's CPU time per answer (the process's CPU time less the client threads'), also of a
// 1 KB file of static/ through the outer router and the file route under the system's answer
// headers; our requests per second at more connections than the bare server has workers;
// resident memory with 1,000 idle connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <httplib.h>
#include <pthread.h>
#include <time.h>

#include "platform/cores/cores.h"
#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/router/router.h"
#include "web/staticfiles/staticfiles.h"

namespace http = qrv::platform::http;
namespace router = qrv::platform::router;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 4;
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kMeasure = std::chrono::milliseconds(1500);
constexpr int kRounds = 5;
constexpr int kIdle = 1000;
const std::string kAnswer(1024, 'a');
const std::string kRequest = "GET /b HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kStaticRequest = "GET /static/file.txt HTTP/1.1\r\nHost: bench\r\n\r\n";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "http: %s\n", what.c_str());
    std::exit(1);
}

// Every 200 connections come from another loopback address (127.0.1.x), as from many clients:
// the benchmark measures a server's connections, not the bound one address may keep open.
int connectTo(int port) {
    static std::atomic<unsigned> opened{0};
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | (1u + opened.fetch_add(1) / 200 % 250));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One answer complete at the start of buf: its length, 0 when more bytes are needed.
std::size_t answerLength(const std::string& buf) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    auto cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
    if (cl == std::string::npos || cl > end) die("answer without Content-Length");
    std::size_t length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    std::size_t total = end + 4 + length;
    return buf.size() >= total ? total : 0;
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one load run measured.
struct Run {
    double perSecond = 0;
    double serverMicrosPerAnswer = 0;  // the process's CPU time less the clients', per answer
};

// Keeps `connections` keep-alive connections busy, one request after the other on each, and
// returns the answers per second over the measuring time.
Run loadRun(int port, int connections, const std::string& request = kRequest);

double load(int port, int connections) { return loadRun(port, connections).perSecond; }

Run loadRun(int port, int connections, const std::string& request) {
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<long> answers{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        int mine = connections / kClientThreads + (t < connections % kClientThreads ? 1 : 0);
        threads.emplace_back([&, mine] {
            int ep = ::epoll_create1(0);
            std::vector<int> fds(mine);
            std::vector<std::string> bufs(mine);
            for (int i = 0; i < mine; ++i) {
                fds[i] = connectTo(port);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<std::uint32_t>(i);
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            }
            // Every connection is set up before any is measured: the bare server listens with a
            // short backlog, so on a busy machine some connects wait for a SYN to be sent again.
            ++connected;
            while (connected.load() < kClientThreads) std::this_thread::yield();
            for (int i = 0; i < mine; ++i) {
                if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) < 0) die("send failed");
            }
            std::vector<epoll_event> events(256);
            char tmp[65536];
            long local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
                for (int k = 0; k < n; ++k) {
                    int i = static_cast<int>(events[k].data.u32);
                    ssize_t got = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
                    if (got == 0) {
                        // The server ends a connection after its request limit, as a browser sees.
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                        ::close(fds[i]);
                        fds[i] = connectTo(port);
                        bufs[i].clear();
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.u32 = static_cast<std::uint32_t>(i);
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
                        if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) < 0) die("send failed");
                        continue;
                    }
                    if (got < 0) continue;
                    bufs[i].append(tmp, static_cast<std::size_t>(got));
                    while (std::size_t len = answerLength(bufs[i])) {
                        bufs[i].erase(0, len);
                        if (measuring.load(std::memory_order_relaxed)) ++local;
                        if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) < 0) die("send failed");
                    }
                }
                if (local >= 64) {
                    answers += local;
                    local = 0;
                }
            }
            answers += local;
            for (int fd : fds) ::close(fd);
            ::close(ep);
        });
    }
    while (connected.load() < kClientThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(kWarmUp);
    // The CPU time of the client threads, read from their own clocks at both ends of the window.
    auto clientSeconds = [&] {
        double sum = 0;
        for (auto& t : threads) {
            clockid_t clock{};
            if (::pthread_getcpuclockid(t.native_handle(), &clock) == 0) sum += cpuSeconds(clock);
        }
        return sum;
    };
    answers = 0;
    double processBegan = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double clientsBegan = clientSeconds();
    measuring = true;
    auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    measuring = false;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double clients = clientSeconds() - clientsBegan;
    double processSeconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBegan;
    long counted = answers.load();
    stop = true;
    for (auto& t : threads) t.join();
    Run run;
    run.perSecond = static_cast<double>(counted) / seconds;
    double server = processSeconds - clients;
    // A run that got no answer (the machine busy elsewhere) tells nothing: it never counts as least.
    run.serverMicrosPerAnswer = counted > 0 ? server * 1e6 / static_cast<double>(counted) : 1e9;
    return run;
}

long residentKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

class Bare {
public:
    Bare() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(http::kWorkers); };
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(1 << 30);
        server_.Get("/b",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content(kAnswer, "text/plain"); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) die("the bare server did not bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Bare() {
        server_.stop();
        thread_.join();
    }
    int Port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A bare Beast/Asio server: reads each request head with Beast's parser and answers it with one
// prebuilt 1 KB response, one connection after the other on its strand, threads = cores.
class BareBeast {
public:
    BareBeast() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kAnswer.size()) +
                  "\r\n\r\n" + kAnswer;
        accept();
        const std::size_t n = qrv::platform::cores::Usable();
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~BareBeast() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    int Port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(boost::asio::ip::tcp::socket s, const std::string& a) : socket(std::move(s)), answer(a) {}
        void read() {
            parser.emplace();
            boost::beast::http::async_read(socket, buffer, *parser, [self = shared_from_this()](auto ec, std::size_t) {
                if (ec) return;
                boost::asio::async_write(self->socket, boost::asio::buffer(self->answer),
                                         [self](auto wec, std::size_t) {
                                             if (!wec) self->read();
                                         });
            });
        }
        boost::asio::ip::tcp::socket socket;
        boost::beast::flat_buffer buffer;
        std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
        const std::string& answer;
    };

    void accept() {
        acceptor_.async_accept(boost::asio::make_strand(ioc_), [this](auto ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            s.set_option(boost::asio::ip::tcp::no_delay(true));
            std::make_shared<Conn>(std::move(s), answer_)->read();
            accept();
        });
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string answer_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    http::TestServer ours(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(kAnswer);
    }));

    // Resident memory of 1,000 idle keep-alive connections, each after one answer.
    long before = residentKB();
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = connectTo(ours.Port());
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) die("send failed");
        std::string buf;
        char tmp[4096];
        while (answerLength(buf) == 0) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) die("an idle connection got no answer");
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long after = residentKB();
    // Each of them was still open, not given up for a newer one: it answers again.
    for (int fd : idle) {
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) die("an idle connection was closed");
        std::string buf;
        char tmp[4096];
        while (answerLength(buf) == 0) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) die("an idle connection was closed");
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }
    for (int fd : idle) ::close(fd);

    // Rounds alternate between the servers and the best of each counts: the machine may be busy
    // with other work during any one of them.
    double bare64 = 0, ours64 = 0;
    {
        Bare bare;
        for (int round = 0; round < kRounds; ++round) {
            bare64 = std::max(bare64, load(bare.Port(), 64));
            ours64 = std::max(ours64, load(ours.Port(), 64));
        }
    }
    // Server CPU per answer against the bare Beast server, at 64 and 256 connections (the least of
    // the rounds counts): our fixed answer, and a 1 KB file of static/ through the outer router and
    // the file route under the server options of the system (its answer headers on every answer, a
    // program's say on large bodies).
    char tmpl[] = "/tmp/qrv-bench-http-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    const fs::path base = tmpl;
    fs::create_directories(base / "static");
    std::ofstream(base / "static" / "file.txt", std::ios::binary) << kAnswer;
    auto outer = std::make_shared<router::Router>();
    outer->GET("/static/*", qrv::web::staticfiles::Files((base / "static").string(), "/static/"));
    outer->GET("/favicon.ico", qrv::web::staticfiles::Files((base / "static/img/favicons").string(), ""));
    auto rest = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { http::Error(w, "not here", 404); });
    for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) outer->Handle(m, "/*", rest);
    http::ServerOptions systemOptions;
    systemOptions.answerHeaders = {{"Content-Security-Policy", std::string(qrv::web::staticfiles::kNoFraming)},
                                   {"X-Frame-Options", "DENY"}};
    systemOptions.largeBodyAllowed = [](const http::Request&) { return false; };
    double beastCPU[2] = {1e9, 1e9}, oursCPU[2] = {1e9, 1e9}, staticCPU[2] = {1e9, 1e9};
    // Each round's static file against the bare server of the same round: the two run seconds
    // apart, so a machine that is slower for a while weighs on both.
    std::vector<double> pairedStatic[2];
    {
        http::TestServer files(outer, systemOptions);
        BareBeast beast;
        const int conns[2] = {64, 256};
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 2; ++k) {
                const double b = loadRun(beast.Port(), conns[k]).serverMicrosPerAnswer;
                const double f = loadRun(files.Port(), conns[k], kStaticRequest).serverMicrosPerAnswer;
                beastCPU[k] = std::min(beastCPU[k], b);
                staticCPU[k] = std::min(staticCPU[k], f);
                pairedStatic[k].push_back(f / b);
                oursCPU[k] = std::min(oursCPU[k], loadRun(ours.Port(), conns[k]).serverMicrosPerAnswer);
            }
        }
    }
    fs::remove_all(base);
    double ours256 = load(ours.Port(), 256);
    double ours1000 = load(ours.Port(), 1000);

    std::printf("bare cpp-httplib, 64 connections: %.0f requests/s\n", bare64);
    std::printf("ours, 64 connections:   %.0f requests/s\n", ours64);
    std::printf("ours, 256 connections:  %.0f requests/s\n", ours256);
    std::printf("ours, 1000 connections: %.0f requests/s\n", ours1000);
    std::printf("resident memory: %ld KB before, %ld KB with %d idle connections (%.1f KB each)\n", before, after,
                kIdle, static_cast<double>(after - before) / kIdle);
    for (int k = 0; k < 2; ++k) {
        std::printf(
            "server CPU per answer at %d connections: ours %.1f µs, bare Beast %.1f µs (ratio %.2f, aim ≤ 1.3)\n",
            k == 0 ? 64 : 256, oursCPU[k], beastCPU[k], oursCPU[k] / beastCPU[k]);
    }
    for (int k = 0; k < 2; ++k) {
        std::printf(
            "server CPU per answer at %d connections: a static file %.1f µs, bare Beast %.1f µs (ratio %.2f, aim ≤ 1.3)\n",
            k == 0 ? 64 : 256, staticCPU[k], beastCPU[k], staticCPU[k] / beastCPU[k]);
    }
    for (int k = 0; k < 2; ++k) {
        auto& r = pairedStatic[k];
        std::sort(r.begin(), r.end());
        std::printf("static file / bare Beast at %d connections, round by round: median %.2f (least %.2f, most %.2f)\n",
                    k == 0 ? 64 : 256, r[r.size() / 2], r.front(), r.back());
    }
    std::printf("http: ratio %.2f (aim ≤ 1.1)\n", bare64 / ours64);
    return 0;
}
