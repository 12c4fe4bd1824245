// Client addresses: their keys for per-address bounds, the trusted proxies and what their
// X-Forwarded-For makes of a request's client, through the server too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"

namespace http = qrv::platform::http;

namespace {

// HostOf only cuts text, so upper-case digits and the mapped form stay as written. The expected
// keys are normalised: an IPv6 address is keyed by its first four groups as a /64, a mapped one by
// its IPv4 address, and text that is no address by itself.
TEST(ClientAddr, HostsAndKeys) {
    struct Case {
        std::string addr, host, key;
    } cases[] = {
        {"192.0.2.1:1234", "192.0.2.1", "192.0.2.1"},
        {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"[2001:db8:1:2:3:4:5:6]:80", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"[2001:DB8:1:2:ffff::1]:1", "2001:DB8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"[::ffff:192.0.2.7]:5", "::ffff:192.0.2.7", "192.0.2.7"},
        {"[::1]:8080", "::1", "::/64"},
        {"not an address", "not an address", "not an address"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(http::HostOf(c.addr), c.host);
        EXPECT_EQ(http::ClientKey(c.addr), c.key);
    }
}

TEST(TrustedProxies, ParseAndContain) {
    struct Case {
        std::string list;
        std::string error;  // "" when it parses
        std::vector<std::string> in, out;
    } cases[] = {
        {"", "", {}, {"127.0.0.1", "::1"}},
        {"127.0.0.1", "", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1", "garbage"}},
        {"10.0.0.0/8, 192.0.2.1  2001:db8::/32",
         "",
         {"10.1.2.3", "10.255.255.255", "192.0.2.1", "2001:db8:ffff::1"},
         {"11.0.0.0", "192.0.2.2", "2001:db9::1"}},
        {"10.0.0.1/31", "", {"10.0.0.0", "10.0.0.1"}, {"10.0.0.2"}},
        {"0.0.0.0/0", "", {"198.51.100.1"}, {"2001:db8::1"}},
        {"::1,,", "", {"::1"}, {"127.0.0.1"}},
        {"proxy.example.org", "not an address or prefix: \"proxy.example.org\"", {}, {}},
        {"10.0.0.0/33", "not an address or prefix: \"10.0.0.0/33\"", {}, {}},
        {"10.0.0.0/", "not an address or prefix: \"10.0.0.0/\"", {}, {}},
        {"10.0.0.0/99999999999999", "not an address or prefix: \"10.0.0.0/99999999999999\"", {}, {}},
        {"10.0.0.0/8/8", "not an address or prefix: \"10.0.0.0/8/8\"", {}, {}},
        {"2001:db8::/129", "not an address or prefix: \"2001:db8::/129\"", {}, {}},
        {"127.0.0.1:80", "not an address or prefix: \"127.0.0.1:80\"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto p = http::TrustedProxies::Parse(c.list);
        if (!c.error.empty()) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), c.error);
            // A refused list has no networks to ask, so the containment checks are skipped.
            continue;
        }
        ASSERT_TRUE(p) << p.error();
        // Emptiness is derived from the case's own table: a list that parses to at least one
        // network must name an address in it, or this check fails.
        EXPECT_EQ(p->Empty(), c.in.empty());
        for (const auto& a : c.in) EXPECT_TRUE(p->Contains(a)) << a;
        for (const auto& a : c.out) EXPECT_FALSE(p->Contains(a)) << a;
    }
}

// The client is the last address of the header that is not a trusted proxy, and only a trusted
// peer's header is believed.
TEST(TrustedProxies, ClientOfForwardedFor) {
    auto trusted = http::TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8");
    ASSERT_TRUE(trusted);
    // Each element of header is one X-Forwarded-For line in the order received, so the nearest hop
    // is the last entry of the last element.
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::string> header;
        std::string client;
    } cases[] = {
        {"an untrusted peer's header is ignored", "198.51.100.7", {"203.0.113.9"}, "198.51.100.7"},
        {"a trusted peer without the header", "127.0.0.1", {}, "127.0.0.1"},
        {"the proxy's peer", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"what the client put before is not believed", "127.0.0.1", {"1.2.3.4, 203.0.113.9"}, "203.0.113.9"},
        {"a chain of trusted proxies", "127.0.0.1", {"1.2.3.4, 203.0.113.9, 10.1.1.1"}, "203.0.113.9"},
        {"over several header lines", "127.0.0.1", {"1.2.3.4, 203.0.113.9", "10.1.1.1"}, "203.0.113.9"},
        {"white space and a v6 client", "10.0.0.5", {" 2001:db8::7 ,10.0.0.9 "}, "2001:db8::7"},
        {"a bracketed v6 with a port", "127.0.0.1", {"[2001:db8::7]:4711"}, "2001:db8::7"},
        {"a v4 with a port", "127.0.0.1", {"203.0.113.9:4711"}, "203.0.113.9"},
        {"the nearest entry is garbage: the proxy itself", "127.0.0.1", {"203.0.113.9, unknown"}, "127.0.0.1"},
        {"garbage beyond a trusted hop: that hop", "127.0.0.1", {"evil, 10.2.2.2"}, "10.2.2.2"},
        {"every address trusted: the farthest", "127.0.0.1", {"10.3.3.3, 10.2.2.2"}, "10.3.3.3"},
        {"an empty header", "127.0.0.1", {""}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trusted->ClientOf(c.peer, c.header), c.client);
    }
    // A default-made list trusts nobody, so even the loopback peer's header is ignored.
    EXPECT_EQ(http::TrustedProxies().ClientOf("127.0.0.1", {"203.0.113.9"}), "127.0.0.1");
}

// An empty argument leaves the header out altogether rather than sending it without a value. The
// request asks for the connection to be closed after the answer.
std::string echoRequest(std::string_view forwardedFor) {
    std::string r = "GET / HTTP/1.1\r\nHost: t\r\n";
    if (!forwardedFor.empty()) r += "X-Forwarded-For: " + std::string(forwardedFor) + "\r\n";
    return r + "Connection: close\r\n\r\n";
}

// Over the server: a request from a trusted proxy has the client its header names, one from
// any other peer the peer's address; the peer stays the connection's.
TEST(TrustedProxies, TheServerTakesTheClientFromATrustedPeer) {
    // The peer's port differs with each connection, so only the address and colon are compared and
    // a fixed text stands for a match. On a mismatch the real peer appears in the body and so in
    // the failure message.
    auto echo = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
        (void)w.Write(r.ClientAddr() + " " + (r.RemoteAddr().starts_with("127.0.0.1:") ? "peer ok" : r.RemoteAddr()));
    });
    struct Case {
        const char* name;
        std::string trusted, header, want;
    } cases[] = {
        {"trusted", "127.0.0.1", "203.0.113.9", "203.0.113.9 peer ok"},
        {"trusted, a forged entry before", "127.0.0.0/8", "6.6.6.6, 203.0.113.9", "203.0.113.9 peer ok"},
        {"trusted, no header", "127.0.0.1", "", "127.0.0.1 peer ok"},
        {"another proxy trusted", "10.0.0.1", "203.0.113.9", "127.0.0.1 peer ok"},
        {"none trusted", "", "203.0.113.9", "127.0.0.1 peer ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ServerOptions o;
        o.workers = 2;
        // An empty string parses to an empty list, which is how the "none trusted" case runs
        // through the same path as the others.
        auto trusted = http::TrustedProxies::Parse(c.trusted);
        ASSERT_TRUE(trusted);
        o.trustedProxies = *trusted;
        http::TestServer server(echo, o);
        auto got = http::Send(server.Port(), echoRequest(c.header));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->body, c.want);
    }
}

// An idle connection on loopback: the socket, -1 when it cannot connect.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call skips the connect and falls through to the last return, where fd is
    // already -1. On success the caller owns the socket and has to close it.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a request over the connection is answered (rather than the connection closed).
bool answered(int fd) {
    const std::string req = echoRequest("");
    // Without MSG_NOSIGNAL, sending on a connection the server has closed could raise SIGPIPE and
    // end the whole test program; with it the send fails and the answer is simply false.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until the blank line that ends the head, since the status line is all that is judged.
    // The deadline keeps a silent server from hanging the test.
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in steps of 100 ms lets the loop look at its deadline again even when nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed the connection, a negative value an error such as a reset;
        // what was read so far then decides, and nothing read counts as unanswered.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200 ");
}

// Whether the server closed the idle connection within a few seconds.
bool closedSoon(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        // An orderly close and a reset both count as closed. Bytes that arrive instead are thrown
        // away and the wait goes on.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// A trusted proxy carries every client's connections: the bound per address does not give its
// idle ones up for new ones, as it does for any other address.
TEST(TrustedProxies, AProxysConnectionsAreNotBoundPerAddress) {
    // The same four connections are opened against a bound of two, each time on a fresh server, so
    // the trusted list is the only difference between the turns.
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        http::ServerOptions o;
        o.workers = 2;
        o.maxConnectionsPerAddress = 2;
        // The literal list is known to parse, so the result is taken without a check.
        if (trusted) o.trustedProxies = *http::TrustedProxies::Parse("127.0.0.1");
        http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }),
                                o);
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i) {
            fds.push_back(connectTo(server.Port()));
            ASSERT_GE(fds.back(), 0);
        }
        // Only the trusted turn can afford this extra request: from an address under the bound it
        // would be a fifth connection and count against the idle ones being tested.
        if (trusted) {
            // Accepted in order: once this one is answered, the four idle ones have joined.
            ASSERT_TRUE(http::Send(server.Port(), echoRequest("")));
            for (int fd : fds) EXPECT_TRUE(answered(fd));
        } else {
            // The two oldest are given up for the newer ones.
            EXPECT_TRUE(closedSoon(fds[0]));
            EXPECT_TRUE(closedSoon(fds[1]));
            // Asked only after waiting for the two oldest to close, so an answer here shows that
            // these two outlived the giving up of the others.
            EXPECT_TRUE(answered(fds[2]));
            EXPECT_TRUE(answered(fds[3]));
        }
        for (int fd : fds) ::close(fd);
    }
}

}  // namespace
