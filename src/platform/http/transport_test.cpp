// The transport over real loopback sockets: idle and slow clients, request framing, body limits
// and the body budget, abandoned requests and answers, the connection limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define QRV_TEST_ASAN 1
#endif
#endif

namespace http = qrv::platform::http;

namespace {

// A raw client socket, closed when it goes.
class Conn {
public:
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

    bool ok() const { return fd_ >= 0; }

    bool Send(std::string_view data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void EndSending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until data holds `until` (or, when empty, until the server closes); "" on time-out.
    std::string Read(std::string_view until = {}, int timeoutSeconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        while (until.empty() || got_.find(until) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

    // Reads until data holds at least n bytes or the server closes; what was read.
    std::string ReadAtLeast(std::size_t n, int timeoutSeconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        std::vector<char> buf(1 << 20);
        while (got_.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
            if (got <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf.data(), static_cast<std::size_t>(got));
        }
        return got_;
    }

    // Reads what is there now, at most n bytes (0 when nothing is; Closed() tells an end).
    std::size_t ReadNow(std::size_t n) {
        std::vector<char> buf(n);
        ssize_t got = ::recv(fd_, buf.data(), n, MSG_DONTWAIT);
        if (got == 0) closed_ = true;
        if (got <= 0) return 0;
        got_.append(buf.data(), static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
    }

    // A small receive window, so that what the server sends and is not read stays with the server.
    void SmallWindow() {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // Whether the server closed the connection.
    bool Closed() const { return closed_; }
    // Drops what was read, memory included.
    void Forget() { std::string().swap(got_); }

private:
    int fd_ = -1;
    std::string got_;
    bool closed_ = false;
};

http::ServerOptions few() {
    http::ServerOptions o;
    o.workers = 4;
    return o;
}

// The test holds thousands of sockets itself.
void raiseOwnFileLimit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Answers the method, path, body length and body, and a trailer field if one leaked into the head.
void echo(http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.Method() + " " + r.Path() + " " + std::to_string(r.Body().size()) + " " + r.Body() +
                  (r.Header().Has("X-Trailer") ? " trailer-leaked" : ""));
}

std::vector<http::ClientResponse> responses(std::string_view data) {
    std::vector<http::ClientResponse> out;
    while (!data.empty()) {
        auto r = http::TakeResponse(data);
        if (!r) break;
        out.push_back(*r);
    }
    return out;
}

std::string chunkedHead(std::string_view target = "/") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

TEST(Transport, IdleAndHalfSentConnectionsDoNotStallANewClient) {
    raiseOwnFileLimit();
    auto options = few();
    options.maxConnectionsPerAddress = 0;  // they all come from one address
    http::TestServer server(http::MakeHandler(echo), options);
    std::vector<Conn> idle;
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        Conn c(server.Port());
        ASSERT_TRUE(c.ok()) << i;
        ASSERT_TRUE(c.Send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n"));
        ASSERT_NE(c.Read("GET /idle 0 "), "") << "idle connection " << i << " got no answer";
        c.Forget();
        idle.push_back(std::move(c));
    }
    std::vector<Conn> slow;
    slow.reserve(200);
    for (int i = 0; i < 200; ++i) {
        Conn c(server.Port());
        ASSERT_TRUE(c.ok()) << i;
        ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost:"));
        slow.push_back(std::move(c));
    }
    // Well under the 30 s time-outs that would free the pool of a thread-per-connection server.
    Conn fresh(server.Port());
    ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string got = fresh.Read("GET /fresh 0 ", 10);
    EXPECT_NE(got, "") << "a new client was not served while others idled";
    // The idle connections are still usable.
    for (int i : {0, 499, 999}) {
        ASSERT_TRUE(idle[i].Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_NE(idle[i].Read("GET /again 0 "), "") << i;
    }
}

TEST(Transport, FramingCases) {
    http::TestServer server(http::MakeHandler(echo), few());
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string raw;
        std::vector<int> statuses;  // every answer, in order
        std::string firstBody;      // checked when not empty
        bool endSending = false;
    } cases[] = {
        {"length then chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         {400}},
        {"chunked then length",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
         {400}},
        {"chunk size with junk", chunkedHead() + "5zz\r\nhello\r\n0\r\n\r\n" + smuggled, {400}},
        {"chunk size not hex", chunkedHead() + "zz\r\nhello\r\n0\r\n\r\n" + smuggled, {400}},
        {"chunk data too long", chunkedHead() + "5\r\nhelloXX\r\n0\r\n\r\n" + smuggled, {400}},
        {"no CRLF after chunk data", chunkedHead() + "5\r\nhello0\r\n\r\n" + smuggled, {400}},
        {"gzip", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, {501}},
        {"gzip then chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         {501}},
        {"chunked not last",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
         {400}},
        {"chunked twice in a list",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         {400}},
        {"chunked twice as fields",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         {400}},
        {"trailer accepted and ignored",
         chunkedHead() + chunk("hello") + "0\r\nX-Trailer: v\r\n\r\n" + next,
         {200, 200},
         "POST / 5 hello"},
        {"chunk extension", chunkedHead() + "5;name=v\r\nhello\r\n0\r\n\r\n" + next, {200, 200}, "POST / 5 hello"},
        {"pipelined in order",
         "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + chunkedHead("/b") + chunk("de") + "0\r\n\r\n" +
             next,
         {200, 200, 200},
         "POST /a 3 abc"},
        {"head without its blank line", "GET / HTTP/1.1\r\nHost: t\r\n", {400}, "", true},
        {"body shorter than its length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", {}, "", true},
    };
    for (const auto& c : cases) {
        Conn conn(server.Port());
        ASSERT_TRUE(conn.ok());
        conn.Send(c.raw);
        if (c.endSending) conn.EndSending();
        std::string got = conn.Read();
        ASSERT_TRUE(conn.Closed()) << c.name << ": the connection stayed open";
        auto answers = responses(got);
        std::vector<int> statuses;
        for (const auto& a : answers) statuses.push_back(a.status);
        EXPECT_EQ(statuses, c.statuses) << c.name << "\n" << got;
        EXPECT_EQ(got.find("/smuggled"), std::string::npos) << c.name << ": the bytes behind were served";
        if (!c.firstBody.empty() && !answers.empty()) {
            EXPECT_EQ(answers[0].body, c.firstBody) << c.name;
        }
        if (c.statuses.size() == 3) {
            EXPECT_EQ(answers[1].body, "POST /b 2 de");
            EXPECT_EQ(answers[2].body, "GET /next 0 ");
        }
        // The reader without a socket (the fuzz targets') answers the same, in one piece or byte by byte.
        auto handler = http::MakeHandler(echo);
        std::vector<std::string> bytes;
        for (char ch : c.raw) bytes.emplace_back(1, ch);
        for (const auto& pieces : {std::vector<std::string>{c.raw}, bytes}) {
            std::vector<int> streamed;
            for (const auto& a : responses(http::ServeStream(*handler, pieces, few()))) streamed.push_back(a.status);
            EXPECT_EQ(streamed, c.statuses) << c.name << " without a socket, " << pieces.size() << " pieces";
        }
    }
}

// Heads at and around every limit, and odd ones: each gets its answer (a refusal closes the
// connection, a served one keeps it for the request behind), and a new client is served after it.
TEST(Transport, OversizeAndOddHeadsAreAnsweredAndTheServerServesOn) {
    http::TestServer server(http::MakeHandler(echo), few());
    const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto get = [](std::string_view fields) { return "GET /h HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n"; };
    auto field = [](std::string_view name, std::size_t size, char fill) {
        return std::string(name) + ": " + std::string(size, fill) + "\r\n";
    };
    auto fields = [&](int count, std::size_t size) {
        std::string out;
        for (int i = 0; i < count; ++i) out += field("X-F" + std::to_string(i), size, 'f');
        return out;
    };
    const std::size_t k64 = http::kMaxHeaderFieldBytes, m1 = std::size_t{1} << 20, head = http::kDefaultMaxHeaderBytes;
    struct Case {
        std::string name;
        std::string raw;
        int status;
    } cases[] = {
        {"value of 64 KiB", get(field("X-Big", k64, 'A')), 431},
        {"value that fills the head nearly", get(field("X-Big", head - 100, 'A')), 200},
        {"value just past the head limit", get(field("X-Big", head - 20, 'A')), 431},
        {"cookie of 64 KiB", get(field("Cookie", k64, 'c')), 431},
        {"name of 64 KiB", get(field(std::string(k64, 'N'), 1, 'v')), 431},
        {"value of 1 MiB", get(field("X-Big", m1, 'A')), 431},
        {"value just under 1 MiB", get(field("X-Big", m1 - 1, 'A')), 431},
        {"fields just under the head limit", get(fields(16, head / 16 - 100)), 200},
        {"fields just over the head limit", get(fields(17, head / 16 - 100)), 431},
        {"short fields up to their bound", get(fields(http::kMaxHeaderFields - 1, 1)), 200},
        {"one short field past their bound", get(fields(http::kMaxHeaderFields, 1)), 431},
        {"4,000 short fields", get(fields(4000, 1)), 431},
        {"request line near the head limit", "GET /" + std::string(head - 100, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n",
         200},
        {"request line of 1 MiB", "GET /" + std::string(m1, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
        {"long method", std::string(head - 100, 'M') + " / HTTP/1.1\r\nHost: t\r\n\r\n", 200},
        {"folded value over 4 KiB", get("X-Fold: a\r\n " + std::string(5000, 'b') + "\r\n"), 431},
        {"chunk extension within the line limit",
         chunkedHead() + "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n\r\n", 200},
        {"long chunk extension", chunkedHead() + "5;" + std::string(100000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
        {"endless chunk extension", chunkedHead() + "5;" + std::string(3 * m1, 'e'), 400},
        {"trailer field near the head limit",
         chunkedHead() + chunk("hello") + "0\r\n" + field("X-Trailer", head - 200, 'T') + "\r\n", 200},
        {"trailer field of 70 KiB",
         chunkedHead() + chunk("hello") + "0\r\n" + field("X-Trailer", 70 << 10, 'T') + "\r\n", 431},
        {"trailers over the head limit", chunkedHead() + chunk("hello") + "0\r\n" + fields(20, 4000) + "\r\n", 431},
    };
    for (const auto& c : cases) {
        Conn conn(server.Port());
        ASSERT_TRUE(conn.ok());
        // Sent while the answer is read: a refusal may come before the server took every byte.
        std::thread sender([&] { conn.Send(c.raw + next); });
        std::string got = conn.Read();
        sender.join();
        auto answers = responses(got);
        ASSERT_FALSE(answers.empty()) << c.name << ": no answer";
        EXPECT_EQ(answers[0].status, c.status) << c.name << "\n" << got.substr(0, 300);
        EXPECT_TRUE(conn.Closed()) << c.name;
        if (c.status == 200) {
            ASSERT_EQ(answers.size(), 2u) << c.name;
            EXPECT_EQ(answers[0].body.find("trailer-leaked"), std::string::npos) << c.name;
            EXPECT_EQ(answers[1].body, "GET /next 0 ") << c.name;
        } else {
            EXPECT_EQ(answers.size(), 1u) << c.name << ": the request behind a refused one was served";
        }
        auto after = http::Send(server.Port(), next);
        ASSERT_TRUE(after.has_value()) << c.name << ": " << after.error();
        EXPECT_EQ(after->body, "GET /next 0 ") << c.name;
    }
}

TEST(Transport, ManyPipelinedRequestsAreAnsweredInOrder) {
    constexpr int kRequests = 20000;
    http::ServerOptions options = few();
    options.maxKeepAliveRequests = kRequests + 1;
    http::TestServer server(http::MakeHandler(echo), options);
    Conn c(server.Port());
    ASSERT_TRUE(c.ok());
    // Sent while the answers are read, as the server stops reading when its answers are not taken.
    std::thread sender([&] {
        std::string raw;
        for (int i = 0; i < kRequests; ++i) raw += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
        raw += "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        c.Send(raw);
    });
    std::string got = c.Read("GET /last 0 ", 120);
    sender.join();
    auto answers = responses(got);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests + 1));
    for (int i = 0; i < kRequests; i += 997) EXPECT_EQ(answers[i].body, "GET /" + std::to_string(i) + " 0 ");
}

TEST(Transport, BodiesOverTheLimitAre413WithoutReadingThem) {
    std::atomic<int> served{0};
    http::ServerOptions options = few();
    options.maxBodyBytes = 64 << 10;
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                ++served;
                                echo(w, r);
                            }),
                            options);

    // Declared too long: answered from the head alone, though no body byte was sent.
    {
        Conn c(server.Port());
        c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10000000\r\n\r\n");
        std::string got = c.Read();
        auto answers = responses(got);
        ASSERT_EQ(answers.size(), 1u) << got;
        EXPECT_EQ(answers[0].status, 413);
        EXPECT_TRUE(c.Closed());
    }
    // Chunked past the limit, and never finished: answered once the limit is passed.
    {
        Conn c(server.Port());
        std::string raw = chunkedHead();
        for (int i = 0; i < 5; ++i) raw += chunk(std::string(20000, 'x'));
        c.Send(raw);
        std::string got = c.Read();
        auto answers = responses(got);
        ASSERT_EQ(answers.size(), 1u) << got;
        EXPECT_EQ(answers[0].status, 413);
    }
    EXPECT_EQ(served.load(), 0);
    // Exactly the limit, both ways.
    std::string body(64 << 10, 'y');
    auto r = http::Send(server.Port(), "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 10000) chunked += chunk(body.substr(at, 10000));
    r = http::Send(server.Port(), chunked + "0\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.substr(0, 12), "POST / 65536");
}

TEST(Transport, BodiesBeyondTheMemoryBudgetAre503) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 1 << 20;
    // A body of 80 KB holds that, and the 64 KB its connection reads into while bytes come.
    options.memoryBudgetBytes = 150 << 10;
    options.smallBodyBytes = 8 << 10;
    http::TestServer server(http::MakeHandler(echo), options);
    const std::string part(80 << 10, 'p');
    auto post = [&](std::string_view extra) {
        return "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
               "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n";
    };

    // The first body holds what it has sent (70 KB) and its read room while it is being sent...
    Conn first(server.Port());
    first.Send(post("Expect: 100-continue\r\n"));
    ASSERT_NE(first.Read("100 Continue\r\n\r\n"), "");
    first.Forget();
    first.Send(part.substr(0, 70 << 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // ...so a second one does not fit, with Content-Length or chunked.
    Conn second(server.Port());
    second.Send(post("") + part);
    auto answers = responses(second.Read());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 503);
    EXPECT_FALSE(answers[0].header.Get("Retry-After").empty());

    Conn third(server.Port());
    third.Send(chunkedHead() + chunk(part) + chunk(part) + "0\r\n\r\n");
    answers = responses(third.Read());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 503);

    // Nor does a small one: nothing is admitted beyond the budget.
    auto small =
        http::Send(server.Port(), "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 8192\r\n\r\n" +
                                      std::string(8192, 's'));
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->status, 503);

    // The first is served whole and gives its share back once its answer is written (a bounded
    // while after its reader has it).
    first.Send(part.substr(70 << 10));
    ASSERT_NE(first.Read("POST / 81920 "), "");
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        auto r = http::Send(server.Port(), post("Connection: close\r\n") + part);
        ASSERT_TRUE(r.has_value()) << r.error();
        status = r->status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

TEST(Transport, HeadsDeclaringLargeBodiesHoldNoBudget) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 64 << 20;
    options.memoryBudgetBytes = 1 << 20;
    options.smallBodyBytes = 8 << 10;
    http::TestServer server(http::MakeHandler(echo), options);
    // 24 heads that declare 45 MB each and send nothing more.
    std::vector<Conn> hanging;
    for (int i = 0; i < 24; ++i) {
        hanging.emplace_back(server.Port());
        ASSERT_TRUE(hanging.back().Send("POST /hang HTTP/1.1\r\nHost: t\r\nContent-Length: 45000000\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A body that needs most of the budget still fits, and so does a small one.
    const std::string body(800 << 10, 'b');
    for (std::size_t size : {body.size(), std::size_t{100}}) {
        auto r = http::Send(server.Port(), "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                                               std::to_string(size) + "\r\n\r\n" + body.substr(0, size));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200) << size;
    }
    for (auto& c : hanging) EXPECT_FALSE(c.Closed());
}

TEST(Transport, ABodyBehindTheLeastRateLosesItsShare) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 16 << 20;
    options.memoryBudgetBytes = 800 << 10;
    options.smallBodyBytes = 8 << 10;
    options.minBodyBytesPerSecond = 256 << 10;
    options.bodyRateGrace = std::chrono::seconds(3);
    http::TestServer server(http::MakeHandler(echo), options);
    // 300 KB of a 10 MB body (it holds 512 KB of the budget and its read room), then silence: due after 3 s +
    // 300/256 s, far within the read time-out.
    Conn slow(server.Port());
    ASSERT_TRUE(
        slow.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" + std::string(300 << 10, 's')));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string body(200 << 10, 'b');
    const std::string post =
        "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    auto r = http::Send(server.Port(), post);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 503) << "the slow body should hold its share until it falls behind";
    // Closed without an answer once it falls behind.
    EXPECT_EQ(slow.Read({}, 30), "");
    EXPECT_TRUE(slow.Closed());
    // Its share comes back once the server has let the connection go (a bounded while).
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        r = http::Send(server.Port(), post);
        ASSERT_TRUE(r.has_value()) << r.error();
        status = r->status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

TEST(Transport, LargeBodiesOnlyForTheRequestsAllowedThem) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 1 << 20;
    options.smallBodyBytes = 8 << 10;
    std::atomic<int> asked{0};
    options.largeBodyAllowed = [&](const http::Request& r) {
        ++asked;
        return r.Header().Get("X-Signed") == "yes";
    };
    http::TestServer server(http::MakeHandler(echo), options);
    const std::string big(20 << 10, 'b');
    struct Case {
        std::string extra;
        bool chunked;
        std::size_t size;
        int status;
    };
    const std::vector<Case> cases = {
        {"", false, 8 << 10, 200},     // small: not asked while the anonymous share has room
        {"", false, big.size(), 413},  // refused from the head
        {"", true, big.size(), 413},   // refused once the chunks pass the small size
        {"X-Signed: yes\r\n", false, big.size(), 200},
        {"X-Signed: yes\r\n", true, big.size(), 200},
    };
    for (const auto& c : cases) {
        std::string raw = "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + c.extra;
        if (c.chunked) {
            raw += "Transfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < c.size; at += 4096)
                raw += chunk(big.substr(at, std::min<std::size_t>(4096, c.size - at)));
            raw += "0\r\n\r\n";
        } else {
            raw += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + big.substr(0, c.size);
        }
        auto r = http::Send(server.Port(), raw);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, c.status) << c.extra << c.chunked << " " << c.size;
    }
    EXPECT_EQ(asked.load(), 4);
}

TEST(Transport, WhatARequestMakesOfItsBodyComesFromTheBudget) {
    http::ServerOptions options = few();
    options.memoryBudgetBytes = 200 << 10;
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                bool first = r.TakeBodyMemory(150 << 10);
                                bool second = r.TakeBodyMemory(100 << 10);
                                (void)w.Write(std::string(first ? "yes" : "no") + " " + (second ? "yes" : "no"));
                            }),
                            options);
    // Each time the first fits and the second passes the budget: the request gives back what it took.
    for (int i = 0; i < 3; ++i) {
        auto r = http::Send(server.Port(),
                            "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->body, "yes no") << i;
    }
}

TEST(Transport, EveryAnswerCarriesTheFixedFieldsUnlessItsHandlerSetThem) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 1000;
    options.answerHeaders = {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}};
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/own")
                                    w.Header().Set("Content-Security-Policy", "sandbox; frame-ancestors 'none'");
                                if (r.Path() == "/throw") throw std::runtime_error("boom");
                                (void)w.Write("x");
                            }),
                            options);
    struct Case {
        std::string raw;
        int status;
        std::string policy;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "frame-ancestors 'none'"},
        {"GET /own HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "sandbox; frame-ancestors 'none'"},
        {"GET /throw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 500, "frame-ancestors 'none'"},
        {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413, "frame-ancestors 'none'"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "frame-ancestors 'none'"},
    };
    for (const auto& c : cases) {
        auto r = http::Send(server.Port(), c.raw);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, c.status) << c.raw;
        EXPECT_EQ(r->header.Values("Content-Security-Policy"), std::vector<std::string>{c.policy}) << c.raw;
        EXPECT_EQ(r->header.Get("X-Frame-Options"), "DENY") << c.raw;
    }
}

TEST(Transport, AbandonedRequestsAndAnswersCostNothingAfterwards) {
    http::ServerOptions options = few();
    options.memoryBudgetBytes = 300 << 10;
    options.smallBodyBytes = 8 << 10;
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/big") {
                                    (void)w.Write(std::string(200 << 10, 'b'));
                                    return;
                                }
                                echo(w, r);
                            }),
                            options);
    // Gone in the middle of a body (Content-Length and chunked), and in the middle of an answer.
    for (int i = 0; i < 5; ++i) {
        {
            Conn c(server.Port());
            c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
        }
        {
            Conn c(server.Port());
            c.Send(chunkedHead() + chunk(std::string(50000, 'c')) + "1000\r\nab");
        }
        {
            Conn c(server.Port());
            c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
            c.Read("HTTP/1.1 200");
        }
    }
    // Normal requests are served; once the server has seen the peers go, a body that needs the
    // budget those held fits again (waiting a bounded while for the server to notice).
    auto r = http::Send(server.Port(), "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "GET /after 0 ");
    std::string body(100000, 'z');
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        auto got = http::Send(
            server.Port(), "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" + body);
        ASSERT_TRUE(got.has_value()) << got.error();
        status = got->status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200) << "the budget of abandoned bodies was never given back";
}

// The bytes the process has allocated and not freed.
std::size_t allocatedBytes() {
#ifdef QRV_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

TEST(Transport, AConnectionKeepsNoneOfTheAnswersItSent) {
    constexpr std::size_t kAnswer = std::size_t{16} << 20;
    constexpr int kConnections = 8;
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
                                (void)w.WriteBuffer(std::string(kAnswer, 'b'));
                            }),
                            few());
    std::vector<Conn> conns;
    for (int i = 0; i < kConnections; ++i) conns.emplace_back(server.Port());
    const std::size_t before = allocatedBytes();
    for (auto& c : conns) {
        ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
        const std::size_t head = c.Read("\r\n\r\n").find("\r\n\r\n") + 4;
        ASSERT_EQ(c.ReadAtLeast(head + kAnswer).size(), head + kAnswer);
        c.Forget();
    }
    // The connections stay open and idle: what they hold must not grow with the answers sent
    // (8 × 16 MB when each kept its last one). The last answer may take a moment to be let go.
    std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());
    for (int i = 0; i < 100 && held > kAnswer; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = allocatedBytes() - std::min(before, allocatedBytes());
    }
    EXPECT_LE(held, kAnswer) << "idle connections hold " << held << " bytes";
}

TEST(Transport, SharedBodiesGoOutWholeAndAreLetGoAfterTheirAnswer) {
    auto file = std::make_shared<const std::string>(std::string(300000, 'f') + "end");
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/small") return (void)w.Write("small");
                                (void)w.WriteShared(file);
                            }),
                            few());
    Conn c(server.Port());
    for (const char* path : {"/file", "/small", "/file"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        const std::string head = c.Read("\r\n\r\n");
        const std::size_t at = head.find("\r\n\r\n") + 4;
        const std::string_view want = std::string_view(path) == "/small" ? std::string_view("small") : *file;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);
        const std::string got = c.ReadAtLeast(at + want.size());
        ASSERT_EQ(got.size(), at + want.size());
        EXPECT_EQ(std::string_view(got).substr(at), want);
        c.Forget();
    }
    // The idle connection holds no share of the file it sent (the last write may end a moment
    // after the client has read it).
    for (int i = 0; i < 100 && file.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(file.use_count(), 1);
}

TEST(Transport, ConnectionsAboveTheLimitAreClosedAtOnce) {
    http::ServerOptions options = few();
    options.maxConnections = 3;
    http::TestServer server(http::MakeHandler(echo), options);
    std::vector<Conn> open;
    for (int i = 0; i < 3; ++i) {
        open.emplace_back(server.Port());
        open.back().Send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_NE(open.back().Read("GET /held 0 "), "") << i;
    }
    Conn over(server.Port());
    over.Send("GET /over HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(over.Read(), "");
    EXPECT_TRUE(over.Closed());
    // The open ones keep working; when one goes, a new connection is served (once noticed).
    ASSERT_TRUE(open[0].Send("GET /still HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(open[0].Read("GET /still 0 "), "");
    open.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        auto r = http::Send(server.Port(), "GET /later HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        served = r.has_value() && r->body == "GET /later 0 ";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
}

// A file of the given size whose bytes tell their offset, removed when it goes.
class TempFile {
public:
    explicit TempFile(std::size_t size) {
        char name[] = "/tmp/qrv-http-file-XXXXXX";
        int fd = ::mkstemp(name);
        path_ = name;
        content_.resize(size);
        for (std::size_t i = 0; i < size; ++i) content_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        EXPECT_EQ(::write(fd, content_.data(), size), static_cast<ssize_t>(size));
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }
    const std::string& Content() const { return content_; }
    std::shared_ptr<const http::FileBody> Body(std::uint64_t offset, std::uint64_t length) const {
        return std::make_shared<const http::FileBody>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
    }

private:
    std::string path_;
    std::string content_;
};

// "/<offset>/<length>": that part of the file, sent from the file.
std::shared_ptr<http::Handler> fileParts(const TempFile& file) {
    return http::MakeHandler([&file](http::ResponseWriter& w, http::Request& r) {
        std::uint64_t offset = 0, length = 0;
        std::sscanf(r.Path().c_str(), "/%lu/%lu", &offset, &length);
        w.Header().Set("Content-Type", "application/octet-stream");
        (void)w.WriteFile(file.Body(offset, length));
    });
}

TEST(Transport, FilesGoOutFromTheFileInPieces) {
    constexpr std::size_t kSize = std::size_t{8} << 20;
    TempFile file(kSize);
    http::TestServer server(fileParts(file), few());
    struct Case {
        std::uint64_t offset, length;
    };
    const Case cases[] = {{0, kSize}, {1000, 5 << 20}, {kSize - 10, 10}, {kSize / 2, 1}};
    Conn c(server.Port());
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.length));
        ASSERT_TRUE(c.Send("GET /" + std::to_string(k.offset) + "/" + std::to_string(k.length) +
                           " HTTP/1.1\r\nHost: t\r\n\r\n"));
        const std::string head = c.Read("\r\n\r\n");
        const std::size_t at = head.find("\r\n\r\n") + 4;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(k.length) + "\r\n"), std::string::npos) << head;
        const std::string got = c.ReadAtLeast(at + k.length);
        ASSERT_EQ(got.size(), at + k.length);
        EXPECT_TRUE(std::string_view(got).substr(at) == std::string_view(file.Content()).substr(k.offset, k.length));
        c.Forget();
    }
    // Connections that read nothing of the whole file hold none of it in memory.
    const std::size_t before = allocatedBytes();
    std::vector<Conn> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.emplace_back(server.Port());
        stalled.back().SmallWindow();
        ASSERT_TRUE(stalled.back().Send("GET /0/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());
    EXPECT_LE(held, kSize / 2) << "8 stalled downloads of 8 MB hold " << held << " bytes";
    // A file shorter than the length its answer gave ends the connection after what it has.
    Conn cut(server.Port());
    ASSERT_TRUE(cut.Send("GET /" + std::to_string(kSize - 100) + "/1000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    cut.Read();
    EXPECT_TRUE(cut.Closed());
}

TEST(Transport, AnAnswerThatMakesTooLittleProgressIsClosed) {
    constexpr std::size_t kSize = std::size_t{64} << 20;
    TempFile file(kSize);
    http::ServerOptions options = few();
    options.writeTimeout = std::chrono::seconds(2);
    options.minWriteBytes = std::size_t{16} << 20;
    http::TestServer server(fileParts(file), options);
    const std::string get = "GET /0/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        std::string name;
        std::size_t perTenth;  // bytes read every 100 ms; 0: none
        bool whole;
    };
    // 200 KB every 100 ms keeps the socket taking more within each time-out, yet passes far fewer
    // than the 16 MB the time-out asks for.
    const Case cases[] = {{"reads nothing", 0, false}, {"reads a trickle", 200 << 10, false}, {"reads", 0, true}};
    for (const auto& k : cases) {
        // The sockets' buffers take some MB of the 64 MB at once; the rest waits for the reader.
        Conn c(server.Port());
        ASSERT_TRUE(c.Send(get));
        const auto began = std::chrono::steady_clock::now();
        if (k.whole) {
            EXPECT_GT(c.ReadAtLeast(kSize).size(), kSize) << k.name;
            EXPECT_FALSE(c.Closed()) << k.name;
            continue;
        }
        std::size_t got = 0;
        if (k.perTenth == 0) std::this_thread::sleep_for(std::chrono::seconds(5));
        while (k.perTenth > 0 && !c.Closed() && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            got += c.ReadNow(k.perTenth);
            c.Forget();
        }
        // What is left in the socket is read to see the end.
        got += c.Read({}, 5).size();
        EXPECT_TRUE(c.Closed()) << k.name << ": still open";
        EXPECT_LT(got, kSize) << k.name;
    }
}

// What counts is what the peer took, not what the socket took: a reader far above the least rate
// keeps its answer even when the socket, full of what it has not sent yet, takes nothing more for
// longer than the write time-out.
TEST(Transport, AnAnswerReadSlowlyButSteadilyGoesOutWhole) {
    constexpr std::size_t kSize = std::size_t{6} << 20;
    TempFile file(kSize);
    http::ServerOptions options = few();
    options.writeTimeout = std::chrono::seconds(1);
    options.minWriteBytes = 256 << 10;
    http::TestServer server(fileParts(file), options);
    Conn c(server.Port());
    ASSERT_TRUE(c.Send("GET /0/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::size_t got = 0;
    const auto began = std::chrono::steady_clock::now();
    while (got < kSize && !c.Closed() && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got += c.ReadNow(128 << 10);
    }
    EXPECT_GE(got, kSize);
    EXPECT_FALSE(c.Closed());
}

TEST(Transport, ARefusedBodyIsDrainedSoItsSenderReadsTheAnswer) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 1 << 20;
    http::TestServer server(http::MakeHandler(echo), options);
    const std::string body(16 << 20, '%');
    struct Case {
        std::string name;
        std::string head;
        std::string body;
    };
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 1 << 20)
        chunked += chunk(std::string_view(body).substr(at, 1 << 20));
    const Case cases[] = {
        {"declared length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
         body},
        {"chunked", chunkedHead(), chunked + "0\r\n\r\n"},
    };
    for (const auto& k : cases) {
        Conn c(server.Port());
        // The whole body goes out, as a client that reads only after sending does it.
        EXPECT_TRUE(c.Send(k.head + k.body)) << k.name << ": the server reset the connection while the body came";
        auto answers = responses(c.Read());
        ASSERT_EQ(answers.size(), 1u) << k.name;
        EXPECT_EQ(answers[0].status, 413) << k.name;
        EXPECT_TRUE(c.Closed()) << k.name;
    }
}

TEST(Transport, AnonymousRequestsDrawFromTheirOwnShare) {
    http::ServerOptions options = few();
    options.maxBodyBytes = 4 << 20;
    options.smallBodyBytes = 256 << 10;
    options.memoryBudgetBytes = 8 << 20;
    // Two bodies of 256 KB fit, with the 64 KB each reads into while its bytes come; three do not.
    options.anonymousBudgetBytes = 700 << 10;
    options.largeBodyAllowed = [](const http::Request& r) { return r.Header().Get("X-Signed") == "yes"; };
    http::TestServer server(http::MakeHandler(echo), options);
    // Anonymous bodies sent but for their last byte: each holds its declared 256 KB.
    auto partial = [&](std::string_view extra) {
        auto c = std::make_unique<Conn>(server.Port());
        c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 262144\r\n" + std::string(extra) + "\r\n" +
                std::string((256 << 10) - 1, 'a'));
        return c;
    };
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 2; ++i) held.push_back(partial(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The third does not fit the anonymous share...
    auto third = partial("");
    auto answers = responses(third->Read());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 503);
    EXPECT_FALSE(answers[0].header.Get("Retry-After").empty());
    // ...while a member's bodies, small and large, do.
    for (std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
        auto r = http::Send(server.Port(),
                            "POST / HTTP/1.1\r\nHost: t\r\nX-Signed: yes\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n" + std::string(size, 'm'));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200) << size;
    }
    for (auto& c : held) EXPECT_FALSE(c->Closed());
}

TEST(Transport, HeadsBeingReadCountAgainstTheirShare) {
    http::ServerOptions options = few();
    options.headBudgetBytes = 1 << 20;
    http::TestServer server(http::MakeHandler(echo), options);
    const std::string pad = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string partial = "GET /partial HTTP/1.1\r\nHost: t\r\n";
    while (partial.size() + pad.size() < (60 << 10)) partial += pad;
    std::vector<Conn> heads;
    for (int i = 0; i < 20; ++i) {
        heads.emplace_back(server.Port());
        heads.back().Send(partial);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Heads of 60 KB count three times over: a few fit the 1 MB, the rest are refused.
    int refused = 0;
    for (auto& c : heads) {
        auto answers = responses(c.Read({}, 1));
        if (!answers.empty() && answers[0].status == 503) ++refused;
    }
    EXPECT_GE(refused, 10);
    EXPECT_LE(refused, 19);
    // A usual request, whose head comes in one first read, is served all the same.
    auto r = http::Send(server.Port(), "GET /short HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    // Once the held heads go, long heads are read again.
    heads.clear();
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        auto got = http::Send(server.Port(), partial + "Connection: close\r\n\r\n");
        ASSERT_TRUE(got.has_value()) << got.error();
        status = got->status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

// A request waiting for its place in the handlers holds its parsed head: at most about three
// times the head's bytes, which is what the heads' share counted for it while it came. A head of
// the most fields allowed stays within that; one of thousands of tiny fields (whose records
// would cost about a MB for 50 KiB) is refused before it is parsed whole.
TEST(Transport, QueuedRequestsHoldNoMoreThanTheirHeadsCountFor) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> holding{0};
    http::ServerOptions options = few();
    options.waitingHandlers = 1;
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/hold") {
                                    ++holding;
                                    std::unique_lock lock(mu);
                                    cv.wait(lock, [&] { return open; });
                                }
                                (void)w.Write("ok");
                            }),
                            options);
    auto release = [&] {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    };
    // Released however the test ends, before the server waits for its handlers.
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    Conn hold(server.Port());
    ASSERT_TRUE(hold.Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    while (holding.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Writers behind it wait for the only place of their kind, their heads read whole.
    auto head = [](std::size_t fields, std::size_t valueBytes) {
        std::string h = "POST /queued HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n";
        for (std::size_t i = 2; i < fields; ++i)
            h += "X-" + std::to_string(i) + ":" + std::string(valueBytes, 'v') + "\r\n";
        return h + "\r\n";
    };
    const struct {
        std::string name;
        std::string head;
        int status;
    } cases[] = {
        {"the most fields, filling the head", head(http::kMaxHeaderFields, (60 << 10) / http::kMaxHeaderFields), 200},
        {"6,000 tiny fields", head(6000, 0), 431},
    };
    constexpr int kQueued = 40;
    std::vector<std::vector<Conn>> queued;
    for (const auto& c : cases) {
        ASSERT_LT(c.head.size(), http::kDefaultMaxHeaderBytes) << c.name;
        const std::size_t before = allocatedBytes();
        auto& conns = queued.emplace_back();
        for (int i = 0; i < kQueued; ++i) {
            conns.emplace_back(server.Port());
            ASSERT_TRUE(conns.back().Send(c.head)) << c.name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t held = allocatedBytes() - std::min(before, allocatedBytes());
        EXPECT_LE(held / kQueued, 3 * c.head.size())
            << c.name << ": a waiting request holds " << held / kQueued << " bytes for a head of " << c.head.size();
    }
    release();
    EXPECT_NE(hold.Read("ok"), "");
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        for (auto& conn : queued[k]) {
            auto answers = responses(conn.Read("\r\n\r\n"));
            ASSERT_FALSE(answers.empty()) << cases[k].name;
            EXPECT_EQ(answers[0].status, cases[k].status) << cases[k].name;
        }
    }
}

TEST(Transport, AnswersBeingWrittenCountAgainstTheBudget) {
    constexpr std::size_t kAnswer = std::size_t{24} << 20;
    // Whether the answer is the connection's own or a text shared by every reader of it.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "a shared answer" : "an answer of its own");
        auto text = std::make_shared<const std::string>(kAnswer, 'b');
        http::ServerOptions options = few();
        options.memoryBudgetBytes = 32 << 20;
        options.anonymousBudgetBytes = 32 << 20;
        http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                    if (r.Path() == "/small") return (void)w.Write("small");
                                    if (shared) return (void)w.WriteShared(text);
                                    (void)w.WriteBuffer(std::string(*text));
                                }),
                                options);
        // The first answer is held while its reader takes nothing...
        // (The sockets' buffers take some MB of the 24 MB at once, the rest stays with the server.)
        Conn first(server.Port());
        ASSERT_TRUE(first.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // ...so a second does not fit (its request is answered 503), while a small answer does.
        auto r = http::Send(server.Port(), "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 503);
        EXPECT_FALSE(r->header.Get("Retry-After").empty());
        r = http::Send(server.Port(), "GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200);
        // The answer to a request that may have changed something goes out all the same.
        Conn post(server.Port());
        ASSERT_TRUE(post.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
        EXPECT_TRUE(post.Read("\r\n").starts_with("HTTP/1.1 200"));
        EXPECT_GE(post.ReadAtLeast(kAnswer).size(), kAnswer);
        // Once the first is read, its share comes back.
        ASSERT_GE(first.ReadAtLeast(kAnswer).size(), kAnswer);
        int status = 0;
        for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
            Conn c(server.Port());
            ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
            const std::string got = c.Read("\r\n");
            status = got.starts_with("HTTP/1.1 200") ? 200 : 0;
            if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(status, 200);
    }
}

}  // namespace
