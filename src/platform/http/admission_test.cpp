// Who gets in: the lanes of the handlers (writers that wait never take the threads that reads
// and the event loop need) and the bound of open connections per client address.
#include "platform/http/admission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"

namespace http = qrv::platform::http;
using qrv::platform::http::internal::Lanes;
using qrv::platform::http::internal::Peers;

namespace {

using namespace std::chrono_literals;

TEST(Lanes, LimitsFollowThePool) {
    const struct {
        std::size_t threads, waiting;
        std::size_t handlers, waitingWant;
    } cases[] = {
        {64, 0, 63, 16}, {24, 0, 23, 6}, {8, 0, 7, 2},     {4, 0, 3, 2},
        {2, 0, 1, 1},    {1, 0, 1, 1},   {64, 40, 63, 40}, {4, 9, 3, 3},
    };
    for (const auto& c : cases) {
        auto l = Lanes::For(c.threads, c.waiting);
        EXPECT_EQ(l.handlers, c.handlers) << c.threads;
        EXPECT_EQ(l.waiting, c.waitingWant) << c.threads << " " << c.waiting;
    }
}

// Places go in the order of arrival, within what each kind may take: a waiting-kind request
// never takes the last places the quick ones need, nor passes one of its kind; a cancelled one
// gives up its turn, and a full queue refuses.
TEST(Lanes, PlacesGoInTurnWithinEachKindsShare) {
    Lanes lanes({.handlers = 3, .waiting = 1, .queued = 4});
    std::vector<std::string> resumed;
    auto note = [&](std::string name) { return [&resumed, name] { resumed.push_back(name); }; };
    std::uint64_t t = 0, w2 = 0, w3 = 0, q3 = 0, w4 = 0;
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Waiting, note("w1"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Waiting, note("w2"), w2), Lanes::Entry::Queued);  // its share is taken
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Quick, note("q1"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Quick, note("q2"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Waiting, note("w3"), w3), Lanes::Entry::Queued);
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Quick, note("q3"), q3), Lanes::Entry::Queued);  // all places taken
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Waiting, note("w4"), w4), Lanes::Entry::Queued);
    EXPECT_EQ(lanes.Enter(Lanes::Kind::Quick, note("q4"), t), Lanes::Entry::Full);
    EXPECT_EQ(lanes.Queued(), 4u);

    // A quick one leaves: the first that may take the place is q3 (w2 and w3 wait for w1's).
    lanes.Leave(Lanes::Kind::Quick);
    EXPECT_EQ(resumed, (std::vector<std::string>{"q3"}));
    EXPECT_FALSE(lanes.Cancel(q3));  // it has its place
    // w2 gives up; w1 leaves: w3 is next of its kind.
    EXPECT_TRUE(lanes.Cancel(w2));
    lanes.Leave(Lanes::Kind::Waiting);
    EXPECT_EQ(resumed, (std::vector<std::string>{"q3", "w3"}));
    EXPECT_EQ(lanes.Running(Lanes::Kind::Waiting), 1u);
    EXPECT_EQ(lanes.Running(Lanes::Kind::Quick), 2u);
    // Quick ones leaving free places, but w4 must wait for w3.
    lanes.Leave(Lanes::Kind::Quick);
    lanes.Leave(Lanes::Kind::Quick);
    EXPECT_EQ(resumed.size(), 2u);
    lanes.Leave(Lanes::Kind::Waiting);
    EXPECT_EQ(resumed, (std::vector<std::string>{"q3", "w3", "w4"}));
    lanes.Leave(Lanes::Kind::Waiting);
    EXPECT_EQ(lanes.Queued(), 0u);
    EXPECT_EQ(lanes.Running(Lanes::Kind::Waiting) + lanes.Running(Lanes::Kind::Quick), 0u);

    // The server's own queue bound, reached.
    auto limits = Lanes::For(http::kWorkers);
    limits.queued = http::ServerOptions{}.maxQueuedRequests;
    Lanes full(limits);
    for (std::size_t i = 0; i < limits.waiting; ++i)
        ASSERT_EQ(full.Enter(Lanes::Kind::Waiting, {}, t), Lanes::Entry::Now);
    for (std::size_t i = 0; i < limits.queued; ++i)
        ASSERT_EQ(full.Enter(Lanes::Kind::Waiting, {}, t), Lanes::Entry::Queued) << i;
    EXPECT_EQ(full.Enter(Lanes::Kind::Quick, {}, t), Lanes::Entry::Now);  // quick ones still have places
    EXPECT_EQ(full.Enter(Lanes::Kind::Waiting, {}, t), Lanes::Entry::Full);
    EXPECT_EQ(full.Queued(), limits.queued);
    full.Clear();
    EXPECT_EQ(full.Queued(), 0u);
}

// Anonymous requests take at most their share of each kind's places and of the queue, so that
// members' requests keep the rest under any flood of them; they pass no member waiting for a
// place, while a member passes anonymous ones that wait for their share.
TEST(Lanes, AnonymousRequestsHaveAShareOfTheirOwn) {
    Lanes lanes(
        {.handlers = 6, .waiting = 3, .queued = 8, .anonymousQuick = 2, .anonymousWaiting = 1, .anonymousQueued = 3});
    std::vector<std::string> resumed;
    auto note = [&](std::string name) { return [&resumed, name] { resumed.push_back(name); }; };
    std::uint64_t t = 0;
    using K = Lanes::Kind;
    EXPECT_EQ(lanes.Enter(K::Waiting, true, note("aw1"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(K::Waiting, true, note("aw2"), t), Lanes::Entry::Queued);  // its share is taken
    EXPECT_EQ(lanes.Enter(K::Waiting, false, note("mw1"), t), Lanes::Entry::Now);    // a member's save passes
    EXPECT_EQ(lanes.Enter(K::Waiting, false, note("mw2"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(K::Quick, true, note("aq1"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(K::Quick, true, note("aq2"), t), Lanes::Entry::Now);
    EXPECT_EQ(lanes.Enter(K::Quick, true, note("aq3"), t), Lanes::Entry::Queued);
    EXPECT_EQ(lanes.Enter(K::Quick, true, note("aq4"), t), Lanes::Entry::Queued);
    // The anonymous part of the queue is full; members still queue.
    EXPECT_EQ(lanes.Enter(K::Quick, true, note("aq5"), t), Lanes::Entry::Full);
    EXPECT_EQ(lanes.Enter(K::Quick, false, note("mq1"), t), Lanes::Entry::Now);  // the last place
    EXPECT_EQ(lanes.Enter(K::Quick, false, note("mq2"), t), Lanes::Entry::Queued);
    EXPECT_EQ(lanes.Enter(K::Waiting, false, note("mw3"), t), Lanes::Entry::Queued);
    EXPECT_EQ(lanes.RunningAnonymous(K::Quick), 2u);
    EXPECT_EQ(lanes.RunningAnonymous(K::Waiting), 1u);

    // A member's quick request leaves: of those that may take the place, mq2 came first (aq3 and
    // aq4 wait for their share, aw2 too).
    lanes.Leave(K::Quick, false);
    EXPECT_EQ(resumed, (std::vector<std::string>{"mq2"}));
    // An anonymous quick one leaves: its place goes to the first anonymous quick one.
    lanes.Leave(K::Quick, true);
    EXPECT_EQ(resumed, (std::vector<std::string>{"mq2", "aq3"}));
    // A member's save leaves: mw3 takes its place (aw2, though first, waits for its share).
    lanes.Leave(K::Waiting, false);
    EXPECT_EQ(resumed, (std::vector<std::string>{"mq2", "aq3", "mw3"}));
    lanes.Leave(K::Waiting, true);
    EXPECT_EQ(resumed, (std::vector<std::string>{"mq2", "aq3", "mw3", "aw2"}));
    // An anonymous one never passes a member of its kind waiting for a place.
    Lanes one({.handlers = 1, .waiting = 1, .queued = 8, .anonymousQuick = 1, .anonymousWaiting = 1});
    resumed.clear();
    EXPECT_EQ(one.Enter(K::Quick, false, note("m1"), t), Lanes::Entry::Now);
    EXPECT_EQ(one.Enter(K::Quick, false, note("m2"), t), Lanes::Entry::Queued);
    EXPECT_EQ(one.Enter(K::Quick, true, note("a1"), t), Lanes::Entry::Queued);
    one.Leave(K::Quick, false);
    EXPECT_EQ(resumed, (std::vector<std::string>{"m2"}));

    // The server's shares: half the places of each kind, one fewer than all that may wait.
    const struct {
        std::size_t threads, quick, waiting;
    } shares[] = {{64, 31, 8}, {16, 7, 2}, {8, 3, 1}, {4, 1, 1}, {2, 1, 1}};
    for (const auto& c : shares) {
        auto l = Lanes::For(c.threads);
        EXPECT_EQ(l.anonymousQuick, c.quick) << c.threads;
        EXPECT_EQ(l.anonymousWaiting, c.waiting) << c.threads;
        EXPECT_LT(l.anonymousWaiting, std::max<std::size_t>(l.waiting, 2)) << c.threads;
    }
}

// At the process-wide bound, the address holding the most connections gives up its oldest idle
// one for a new address; an address never gives one up for one holding as many; busy ones are
// never given up.
TEST(Peers, AtTheProcessBoundTheAddressHoldingTheMostGivesUpAnIdleConnection) {
    Peers peers(0);
    std::vector<std::string> closed;
    auto closer = [&](std::string name) { return [&closed, name] { closed.push_back(name); }; };
    std::vector<std::shared_ptr<Peers::Place>> a, b;
    for (int i = 0; i < 3; ++i) a.push_back(peers.Join("10.0.0.1", closer("a" + std::to_string(i))));
    for (int i = 0; i < 2; ++i) b.push_back(peers.Join("10.0.0.2", closer("b" + std::to_string(i))));
    EXPECT_TRUE(a[0]->Busy());
    // The bound is reached: a new address takes a's oldest idle connection.
    auto c0 = peers.Join("10.0.0.3", closer("c0"), true);
    ASSERT_TRUE(c0);
    EXPECT_EQ(closed, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(peers.Open("10.0.0.1"), 2u);
    // a and b hold two each now: c (one) takes from one of them.
    ASSERT_TRUE(peers.Join("10.0.0.3", closer("c1"), true));
    EXPECT_EQ(closed.size(), 2u);
    // c holds two, as many as the most: refused, nothing given up.
    EXPECT_EQ(peers.Join("10.0.0.3", closer("c2"), true), nullptr);
    EXPECT_EQ(closed.size(), 2u);
    // Every connection of the addresses holding more is busy: refused.
    Peers busy(0);
    auto x = busy.Join("10.0.0.1", {});
    auto y = busy.Join("10.0.0.1", {});
    ASSERT_TRUE(x->Busy() && y->Busy());
    EXPECT_EQ(busy.Join("10.0.0.2", {}, true), nullptr);
    EXPECT_EQ(busy.Addresses(), 1u);
    y->Idle();
    EXPECT_TRUE(busy.Join("10.0.0.2", {}, true));
    EXPECT_FALSE(y->Busy());
    busy.Leave(y);
    busy.Leave(x);
    EXPECT_EQ(busy.Open("10.0.0.1"), 0u);
}

// At the bound an address gives up its oldest idle connection; busy ones are never given up,
// so with none idle the new one is refused; other addresses are not touched.
TEST(Peers, AnAddressAtItsBoundGivesUpItsOldestIdleConnection) {
    Peers peers(3);
    std::vector<std::string> closed;
    auto closer = [&](std::string name) { return [&closed, name] { closed.push_back(name); }; };
    auto a1 = peers.Join("10.0.0.1", closer("a1"));
    auto a2 = peers.Join("10.0.0.1", closer("a2"));
    auto a3 = peers.Join("10.0.0.1", closer("a3"));
    auto b1 = peers.Join("10.0.0.2", closer("b1"));
    ASSERT_TRUE(a1 && a2 && a3 && b1);
    EXPECT_TRUE(a1->Busy());
    EXPECT_TRUE(a2->Busy());
    // a3 is idle and the oldest idle one: it makes room.
    auto a4 = peers.Join("10.0.0.1", closer("a4"));
    ASSERT_TRUE(a4);
    EXPECT_EQ(closed, (std::vector<std::string>{"a3"}));
    EXPECT_FALSE(a3->Busy());  // it may not begin a request any more
    EXPECT_TRUE(a4->Busy());
    // All busy: refused.
    EXPECT_EQ(peers.Join("10.0.0.1", closer("a5")), nullptr);
    EXPECT_EQ(peers.Open("10.0.0.1"), 3u);
    // a1 goes back to idle between requests: it is the one given up next.
    a1->Idle();
    auto a6 = peers.Join("10.0.0.1", closer("a6"));
    ASSERT_TRUE(a6);
    EXPECT_EQ(closed, (std::vector<std::string>{"a3", "a1"}));
    // Connections leave (given-up ones too, after they closed); an address without any is forgotten.
    for (auto* p : {&a1, &a2, &a3, &a4, &a6}) peers.Leave(*p);
    EXPECT_EQ(peers.Open("10.0.0.1"), 0u);
    EXPECT_EQ(peers.Addresses(), 1u);
    EXPECT_EQ(peers.Open("10.0.0.2"), 1u);
    peers.Leave(b1);
    EXPECT_EQ(peers.Addresses(), 0u);
    EXPECT_TRUE(closed.size() == 2);
}

// A raw client socket from a chosen loopback address.
class Client {
public:
    Client(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                         ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), got_(std::move(o.got_)) {}

    bool ok() const { return fd_ >= 0; }
    bool Send(std::string_view data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads until the text holds `until` or the server closes; what came ("" on time-out).
    std::string Read(std::string_view until, std::chrono::milliseconds wait = 20s) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (got_.find(until) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return got_;
            }
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }
    // Closes with a reset (nothing of an orderly end).
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    // Whether the server closed the connection within the wait.
    bool ClosedWithin(std::chrono::milliseconds wait) {
        Read(std::string(1, '\0'), wait);
        return closed_;
    }

private:
    int fd_ = -1;
    std::string got_;
    bool closed_ = false;
};

std::string request(std::string_view method, std::string_view target, bool close = true) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    if (method != "GET") r += "Content-Length: 0\r\n";
    return r + (close ? "Connection: close\r\n\r\n" : "\r\n");
}

// Handlers that hang until released, as writers waiting for a lock or the database do.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    void Wait() {
        ++inside;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void Open() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// Far more hanging writers than threads: they take at most their share of the threads, the rest
// wait without one, and reads keep being answered; writers beyond the queue's time-out get 503
// with Retry-After; once the writers go on, those that waited are served in turn.
TEST(ServerLanes, HangingWritersLeaveThreadsForReads) {
    Gate gate;
    http::ServerOptions o;
    o.workers = 8;  // 7 handlers, 2 of them for writers
    o.queueTimeout = 2s;
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Method() == "POST") gate.Wait();
                                (void)w.Write(r.Method() + " " + r.Path());
                            }),
                            o);
    constexpr int kWriters = 40;
    std::vector<Client> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back(server.Port());
        ASSERT_TRUE(writers.back().Send(request("POST", "/write/" + std::to_string(i))));
    }
    while (gate.inside.load() < 2) std::this_thread::sleep_for(5ms);
    // Many reads while the writers hang, one after the other and at once.
    for (int i = 0; i < 20; ++i) {
        auto got = http::Send(server.Port(), request("GET", "/about"));
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->body, "GET /about");
    }
    std::vector<std::thread> readers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 30; ++i) {
        readers.emplace_back([&] {
            auto got = http::Send(server.Port(), request("GET", "/page"));
            if (got && got->status == 200) ++answered;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(answered.load(), 30);
    EXPECT_EQ(gate.inside.load(), 2) << "writers took more than their share";

    // Past the queue's time-out, the waiting writers are answered busy; the two in handlers
    // (whichever came first) still wait.
    std::vector<bool> done(kWriters, false);
    int busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (busy < kWriters - 2 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < kWriters; ++i) {
            if (done[i]) continue;
            std::string got = writers[i].Read("\r\n\r\n", 20ms);
            if (got.empty()) continue;
            done[i] = true;
            EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
            EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got;
            ++busy;
        }
    }
    EXPECT_EQ(busy, kWriters - 2);
    gate.Open();
    for (int i = 0; i < kWriters; ++i) {
        if (!done[i]) EXPECT_TRUE(writers[i].Read("POST /write/").starts_with("HTTP/1.1 200 ")) << i;
    }
    auto after = http::Send(server.Port(), request("POST", "/write/late"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 200);
}

// A queued request whose client hangs up (a reset, or the end of its sending) is dropped
// unserved and gives its place in the queue back; one whose client still waits is served.
TEST(ServerLanes, QueuedRequestsOfClientsThatHungUpAreNotServed) {
    Gate gate;
    http::ServerOptions o;
    o.workers = 4;
    o.waitingHandlers = 1;
    std::atomic<int> served{0};
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/hold") gate.Wait();
                                if (r.Path().starts_with("/gone")) ++served;
                                (void)w.Write("served " + r.Path());
                            }),
                            o);
    Client hold(server.Port());
    ASSERT_TRUE(hold.Send(request("POST", "/hold")));
    while (gate.inside.load() < 1) std::this_thread::sleep_for(5ms);
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        std::vector<Client> gone;
        for (int i = 0; i < 5; ++i) {
            gone.emplace_back(server.Port());
            ASSERT_TRUE(gone.back().Send(request("POST", "/gone/" + std::to_string(i))));
        }
        std::this_thread::sleep_for(100ms);
        for (auto& c : gone) {
            if (reset) c.Reset();
        }
        gone.clear();
    }
    Client waits(server.Port());
    ASSERT_TRUE(waits.Send(request("POST", "/waits")));
    std::this_thread::sleep_for(300ms);
    gate.Open();
    EXPECT_NE(hold.Read("served /hold"), "");
    EXPECT_NE(waits.Read("served /waits"), "");
    EXPECT_EQ(served.load(), 0) << "requests of clients that had hung up were served";
}

// Writers queued behind a hanging one (the only place of their kind) are all served once it goes
// on; reads pass them meanwhile. (The order of the queue is the lanes' own test above.)
TEST(ServerLanes, QueuedWritersAreServedWhenAPlaceFrees) {
    Gate gate;
    http::ServerOptions o;
    o.workers = 4;
    o.waitingHandlers = 1;
    std::atomic<int> writes{0};
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/hold") gate.Wait();
                                if (r.Method() == "POST") ++writes;
                                (void)w.Write("ok");
                            }),
                            o);
    Client hold(server.Port());
    ASSERT_TRUE(hold.Send(request("POST", "/hold")));
    while (gate.inside.load() < 1) std::this_thread::sleep_for(5ms);
    std::vector<Client> queued;
    for (int i = 0; i < 6; ++i) {
        queued.emplace_back(server.Port());
        ASSERT_TRUE(queued.back().Send(request("POST", "/w" + std::to_string(i))));
        auto got = http::Send(server.Port(), request("GET", "/read"));
        ASSERT_TRUE(got && got->status == 200);
    }
    EXPECT_EQ(writes.load(), 0) << "a writer passed the one holding the only place";
    gate.Open();
    EXPECT_TRUE(hold.Read("ok").starts_with("HTTP/1.1 200 "));
    for (auto& c : queued) EXPECT_TRUE(c.Read("ok").starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(writes.load(), 7);
}

// At the process-wide bound, a new address is served: the address holding the most gives up its
// oldest idle connection; one holding as many as the most is refused.
TEST(ServerPeers, AtTheConnectionBoundANewAddressIsServed) {
    http::ServerOptions o;
    o.workers = 4;
    o.maxConnections = 4;
    http::TestServer server(
        http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write("served " + r.Path()); }), o);
    std::vector<Client> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(server.Port());
        ASSERT_TRUE(held.back().Send(request("GET", "/held", false)));
        ASSERT_NE(held.back().Read("served /held"), "");
    }
    held.emplace_back(server.Port(), "127.0.0.2");
    ASSERT_TRUE(held.back().Send(request("GET", "/held", false)));
    ASSERT_NE(held.back().Read("served /held"), "");
    Client other(server.Port(), "127.0.0.3");
    ASSERT_TRUE(other.Send(request("GET", "/other", false)));
    EXPECT_NE(other.Read("served /other"), "") << "a new address was kept out at the bound";
    EXPECT_TRUE(held[0].ClosedWithin(5s)) << "the oldest idle connection of the address holding the most stayed";
    EXPECT_FALSE(held[3].ClosedWithin(200ms)) << "the address holding one gave it up";
    // Still at the bound: 127.0.0.2 holds one, 127.0.0.1 two, so one of the latter goes.
    Client again(server.Port(), "127.0.0.2");
    ASSERT_TRUE(again.Send(request("GET", "/again")));
    EXPECT_NE(again.Read("served /again"), "");
    EXPECT_TRUE(held[1].ClosedWithin(5s));
}

// One address at its bound: a new connection of it closes its oldest idle one (one in the middle
// of a request is not idle and stays); with none idle it is refused; another address is served
// meanwhile.
TEST(ServerPeers, ConnectionsPerAddressAreBounded) {
    Gate gate;
    http::ServerOptions o;
    o.workers = 8;
    o.maxConnectionsPerAddress = 4;
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/hang") gate.Wait();
                                (void)w.Write("served " + r.Path());
                            }),
                            o);
    auto busyUntil = [&](int n) {
        while (gate.inside.load() < n) std::this_thread::sleep_for(5ms);
    };
    // Two kept alive after a request, two in the middle of one.
    std::vector<Client> kept, hanging, extras;
    for (int i = 0; i < 2; ++i) {
        kept.emplace_back(server.Port());
        ASSERT_TRUE(kept.back().Send(request("GET", "/kept", false)));
        ASSERT_NE(kept.back().Read("served /kept"), "");
    }
    for (int i = 0; i < 2; ++i) {
        hanging.emplace_back(server.Port());
        ASSERT_TRUE(hanging.back().Send(request("GET", "/hang")));
    }
    busyUntil(2);
    // Each new one (kept alive after its answer) closes the oldest idle one.
    for (int i = 0; i < 2; ++i) {
        extras.emplace_back(server.Port());
        ASSERT_TRUE(extras.back().Send(request("GET", "/extra", false)));
        EXPECT_NE(extras.back().Read("served /extra"), "") << i;
        EXPECT_TRUE(kept[i].ClosedWithin(5s)) << "idle connection " << i << " was kept";
    }
    // The extras are idle now and make room in turn for two more busy ones.
    for (int i = 0; i < 2; ++i) {
        hanging.emplace_back(server.Port());
        EXPECT_TRUE(extras[i].ClosedWithin(5s)) << "extra " << i << " was kept";
        ASSERT_TRUE(hanging.back().Send(request("GET", "/hang")));
        busyUntil(3 + i);
    }
    // Four busy: the next one of this address is refused, another address is served.
    Client refused(server.Port());
    EXPECT_TRUE(refused.ClosedWithin(5s));
    Client other(server.Port(), "127.0.0.2");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.Send(request("GET", "/other")));
    EXPECT_NE(other.Read("served /other"), "");
    // The busy ones were never cut.
    gate.Open();
    for (auto& h : hanging) EXPECT_NE(h.Read("served /hang"), "");
}

}  // namespace
