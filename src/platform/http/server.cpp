// The server: Asio accepts and reads connections asynchronously on one io_context run by a fixed
// pool of threads, so that an idle or slow connection costs a socket and a few kilobytes, never a
// thread. The request reader (reader.cpp) frames and checks each request. Every connection runs on
// its own strand: one request at a time, the handler's whole answer built in a recorder and then
// written, its head and body in one gather write, pipelined requests in order. No exception leaves
// a completion handler: a step that throws ends its own connection only. Of the pool, only about as many threads as
// the process has cores wait on the event loop; the others are parked until handlers, which may
// block, hold those that wait (see Pool). Handlers never hold every thread: a complete request
// takes a place in the lanes of admission.h first (the requests that may wait for a lock or the
// database have a share of their own) or waits for one without a thread; and each client
// address has a bound of open connections.
#include <netdb.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "platform/cores/cores.h"
#include "platform/http/admission.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read at a time while a body comes in.
constexpr std::size_t kBodyPiece = std::size_t{64} << 10;
// Bytes read at a time while a head comes in; the buffer grows up to the header limit.
constexpr std::size_t kHeadRead = 4096;
// The room of a connection for the first read of each request: most requests fit in it whole
// and are read from it in place.
constexpr std::size_t kFirstRead = 1024;
// What is read and dropped at most after a closing answer, and for how long: enough for the rest
// of a refused upload to arrive at ordinary speeds, so that its sender reads the answer instead
// of a reset. It costs the connection no memory (see drain).
constexpr std::size_t kLingerBytes = std::size_t{64} << 20;
constexpr auto kLinger = std::chrono::seconds(2);
// Bytes of a file handed to the system at a time; what it reads for a send goes from the page
// cache to the socket without passing through the process.
constexpr std::size_t kFileSend = std::size_t{1} << 20;
// Bytes of an answer a connection holds without a share of the budget (small answers, every
// answer's head): bounded by the connections, and cheaper to leave uncounted than to count.
constexpr std::size_t kFreeAnswerBytes = std::size_t{16} << 10;
// Pause of the accept loop when the process has no file descriptor left.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

net::ip::address plainAddress(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return addr;
}

std::string formatAddr(const tcp::endpoint& ep) {
    auto addr = plainAddress(ep);
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// Logs what a step of the transport threw; logging itself must not throw out of it.
void logFailure(std::string_view where, std::string_view what) noexcept {
    try {
        log::Print(fmt::format("http: {}: {}", where, what));
    } catch (...) {}
}

// The threads of the server. Every one of them may be in a handler at the same time, since
// handlers may block; but of those not in a handler, only `loop` wait on the event loop and the
// others are parked. The event loop hands each ready operation to a waiting thread, waking it
// when it sleeps: with dozens of waiting threads every request would wake another one (and
// lose its caches), which costs more than the request. A thread entering a handler when no other
// one is left to wait on the loop wakes a parked one; a thread coming back from a handler parks
// when enough others wait already.
class Pool {
public:
    Pool(std::size_t threads, std::size_t loop)
        : threads_(std::max<std::size_t>(threads, 1)),
          loop_(static_cast<long>(std::clamp<std::size_t>(loop, 1, threads_))),
          free_(static_cast<long>(threads_)) {}

    std::size_t Threads() const { return threads_; }

    // Runs the event loop on this thread until it stops; then the parked threads end too.
    void Run(net::io_context& ioc) {
        while (!ioc.stopped()) {
            if (free_.load(std::memory_order_relaxed) > loop_ && !park()) return;
            try {
                ioc.run_one();
            } catch (const std::exception& e) {
                // Every handler of ours catches what its step throws; this is the last guard.
                logFailure("event loop", e.what());
            } catch (...) {
                logFailure("event loop", "unknown exception");
            }
        }
        Stop();
    }

    void EnterHandler() {
        if (free_.fetch_sub(1) - 1 > 0) return;
        // The last thread waiting on the loop goes into a handler: one parked takes its place.
        std::lock_guard lock(mu_);
        if (parked_ > wakes_) {
            ++wakes_;
            free_.fetch_add(1);
            cv_.notify_one();
        }
    }

    void LeaveHandler() { free_.fetch_add(1); }

    void Stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    // Parks this thread while enough others wait on the loop; false when the server stops.
    bool park() {
        std::unique_lock lock(mu_);
        // Counted out under the lock, so that a thread entering a handler sees it parked.
        long cur = free_.load();
        do {
            if (cur <= loop_) return !stopped_;
        } while (!free_.compare_exchange_weak(cur, cur - 1));
        ++parked_;
        cv_.wait(lock, [&] { return wakes_ > 0 || stopped_; });
        --parked_;
        if (wakes_ > 0) --wakes_;
        else free_.fetch_add(1);
        return !stopped_;
    }

    const std::size_t threads_;
    const long loop_;
    std::atomic<long> free_;  // threads neither parked nor in a handler
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t parked_ = 0;
    std::size_t wakes_ = 0;  // parked threads woken (and counted free) that have not yet left
    bool stopped_ = false;
};

// What the connections of one server share.
struct Shared final {
    std::shared_ptr<Handler> handler;
    ServerOptions options;
    internal::FixedFields fixed;
    Pool* pool = nullptr;
    std::unique_ptr<internal::Lanes> lanes;
    std::unique_ptr<internal::Peers> peers;
    std::size_t maxConnections = 0;
    std::atomic<std::size_t> open{0};
    std::unique_ptr<internal::MemoryBudget> budget;
};

// A part of the memory budget a connection holds, in one share at a time.
class Held {
public:
    explicit Held(internal::MemoryBudget& budget) : budget_(budget) {}
    ~Held() { Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Holds at least n bytes of the share (the bytes held of another share are given back
    // first); false when the budget cannot give them (what was held stays held).
    bool AtLeast(std::size_t n, internal::Share share) {
        if (share != share_ && held_ > 0) Release();
        share_ = share;
        if (n <= held_) return true;
        if (!budget_.Reserve(n - held_, share)) return false;
        held_ = n;
        return true;
    }
    // Holds n bytes of the share whatever the budget has left (they still count for others).
    void Force(std::size_t n, internal::Share share) {
        Release();
        budget_.Force(n, share);
        share_ = share;
        held_ = n;
    }
    void Release() noexcept {
        budget_.Release(held_, share_);
        held_ = 0;
    }

private:
    internal::MemoryBudget& budget_;
    internal::Share share_ = internal::Share::Heads;
    std::size_t held_ = 0;
};

// One connection. Reads and writes are tried at once on the non-blocking socket; only when the
// socket has nothing to give (or take) does the connection wait for it, without a thread and,
// between requests, with no buffer but its small first-read room, under the time-out of what it
// waits for. Every completion handler runs its
// step through guarded: whatever a step throws ends this connection, never the process.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Shared& shared, std::shared_ptr<internal::Peers::Place> place)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          shared_(shared),
          reader_(internal::LimitsOf(shared.options), *shared.budget),
          room_(*shared.budget),
          answerHeld_(*shared.budget),
          place_(std::move(place)) {}

    ~Connection() {
        shared_.peers->Leave(place_);
        shared_.open.fetch_sub(1);
    }

    tcp::socket::executor_type Executor() { return socket_.get_executor(); }

    // Closes this idle connection, given up for a newer one of its address.
    void GiveUp() {
        net::post(Executor(), [self = shared_from_this()] { self->guarded([&] { self->close(); }); });
    }

    void Start() {
        guarded([this] {
            error_code ec;
            auto peer = socket_.remote_endpoint(ec);
            if (!ec) socket_.non_blocking(true, ec);
            if (ec) return close();
            remote_ = formatAddr(peer);
            reader_.SetRemoteAddr(remote_);
            socket_.set_option(tcp::no_delay(true), ec);
            armIdle(opts().readTimeout);
            readRequest();
        });
    }

private:
    enum class Phase { Read, Continue, Answer, Linger };

    const ServerOptions& opts() const { return shared_.options; }

    // Whether the server is near its connection bound (three quarters of it or more): idle
    // connections are then kept kCrowdedIdle at most, so that they make room for new clients.
    bool crowdedNow() const {
        const std::size_t bound = shared_.maxConnections;
        return shared_.open.load(std::memory_order_relaxed) >= bound - bound / 4;
    }
    Clock::duration crowded(Clock::duration wait) const {
        return crowdedNow() ? std::min<Clock::duration>(wait, kCrowdedIdle) : wait;
    }

    // Runs one step. An exception it throws (a failure to allocate, a fault of ours) is logged
    // once and closes this connection.
    template <class Step>
    void guarded(Step&& step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            logFailure("connection " + remote_ + " closed", e.what());
            close();
        } catch (...) {
            logFailure("connection " + remote_ + " closed", "unknown exception");
            close();
        }
    }

    // One timer per connection and one deadline: each wait sets the deadline of what it waits
    // for; when it passes, the socket is closed, which ends the wait. A later deadline does not
    // touch the timer (it runs on to it when it fires), so most waits cost no timer operation.
    void arm(Clock::duration d) {
        deadline_ = Clock::now() + d;
        if (!timerPending_ || deadline_ < timerAt_) startTimer();
    }

    // The wait of an idle connection (nothing of a request read yet). Besides its deadline it is
    // looked at every kCrowdedIdle: once the server is near its connection bound, a connection
    // idle that long is closed, however long ago its wait began.
    void armIdle(Clock::duration d) {
        idle_ = true;
        idleSince_ = Clock::now();
        deadline_ = idleSince_ + crowded(d);
        const auto look = std::min(deadline_, idleSince_ + kCrowdedIdle);
        if (!timerPending_ || look < timerAt_) startTimer(look);
    }

    void disarm() { deadline_ = Clock::time_point::max(); }

    void startTimer() { startTimer(deadline_); }
    void startTimer(Clock::time_point at) {
        unsigned gen = ++timerGen_;
        timerAt_ = at;
        timerPending_ = true;
        timer_.expires_at(timerAt_);
        timer_.async_wait([self = shared_from_this(), gen](error_code) { self->guarded([&] { self->onTimer(gen); }); });
    }

    void onTimer(unsigned gen) {
        if (gen != timerGen_ || closed_) return;
        timerPending_ = false;
        if (deadline_ == Clock::time_point::max()) return;
        const auto now = Clock::now();
        if (now >= deadline_) {
            if (queued_) return waitedTooLong();
            if (!writeWait_ || !progressed()) return close();
            arm(opts().writeTimeout);
            return;
        }
        if (!idle_) return startTimer();
        if (now - idleSince_ >= kCrowdedIdle && crowdedNow()) return close();
        startTimer(std::min(deadline_, now + kCrowdedIdle));
    }

    void close() noexcept {
        disarm();
        closed_ = true;
        ++timerGen_;
        error_code ignored;
        try {
            timer_.cancel();
        } catch (...) {
            // The timer's handler sees closed_ and ends.
        }
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Waits until the socket can be read (or written) and goes on with the phase.
    void wait(Phase phase, tcp::socket::wait_type type) {
        socket_.async_wait(type, [self = shared_from_this(), phase](error_code ec) {
            self->guarded([&] {
                self->writeWait_ = false;
                if (ec || self->closed_) return self->close();
                self->resume(phase);
            });
        });
    }

    void resume(Phase phase) {
        switch (phase) {
            case Phase::Read: return readRequest();
            case Phase::Continue:
            case Phase::Answer: return writeOut(phase);
            case Phase::Linger: return drain();
        }
    }

    // Reads what the socket has into the buffer: true with bytes; false when it must be waited
    // for (wouldBlock) or the connection ended (eof, or a failure).
    bool fill(std::size_t size, bool& wouldBlock, bool& eof) {
        wouldBlock = eof = false;
        error_code ec;
        std::size_t n = socket_.read_some(buffer_.prepare(size), ec);
        buffer_.commit(n);
        if (!ec && n > 0) return true;
        if (ec == net::error::would_block || ec == net::error::try_again) wouldBlock = true;
        else eof = true;
        return false;
    }

    void nextRequest() {
        reader_.Next();
        out_.clear();
        dropBody();
        if (buffer_.size() == 0) {
            // Idle: the connection keeps only its small first-read room. The wait is a read into
            // it, which the event loop does as soon as the socket has bytes, without asking the
            // system to watch the socket anew for each request.
            out_.shrink_to_fit();
            buffer_.shrink_to_fit();
            place_->Idle();
            room_.Release();
            armIdle(opts().idleTimeout);
            socket_.async_read_some(net::buffer(first_), [self = shared_from_this()](error_code ec, std::size_t n) {
                self->guarded([&] {
                    if (ec || self->closed_ || n == 0) return self->close();
                    self->readRequest(std::string_view(self->first_.data(), n), true);
                });
            });
            return;
        }
        // A pipelined request is already here. Posted, not called: a client that keeps sending
        // requests must not deepen the stack, nor keep this thread from other connections.
        arm(opts().readTimeout);
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->guarded([&] {
                if (self->closed_) return;
                self->readRequest();
            });
        });
    }

    // Hands what has come to the reader and reads more, until a request is complete, refused, or
    // the socket has nothing more for now. fresh: bytes of the first read of a request, in the
    // first-read room; the reader takes them from there and only what it leaves is kept in the
    // buffer. armRead: the deadline is still the idle one; the head's time-out starts unless the
    // first bytes hold the whole request (which is answered at once).
    void readRequest(std::string_view fresh = {}, bool armRead = false) {
        using Step = internal::RequestReader::Step;
        while (true) {
            if (!fresh.empty() || buffer_.size() > 0) {
                // An idle connection given up for a newer one of its address reads nothing more.
                if (!place_->Busy()) return close();
                idle_ = false;
                std::string_view data = fresh;
                if (data.empty()) {
                    auto held = buffer_.data();
                    data = std::string_view(static_cast<const char*>(held.data()), held.size());
                }
                std::size_t used = 0;
                Step step = reader_.Put(data, used);
                if (!fresh.empty()) {
                    keep(fresh.substr(used));
                    fresh = {};
                } else {
                    buffer_.consume(used);
                }
                if (std::exchange(armRead, false) && step != Step::Done) arm(opts().readTimeout);
                switch (step) {
                    case Step::Fail: return fail(reader_.Failure());
                    case Step::Done: return dispatch();
                    case Step::Head:
                        bodyStart_ = Clock::now();
                        if (reader_.CurrentHead().expectContinue) {
                            out_ = "HTTP/1.1 100 Continue\r\n\r\n";
                            startAnswer();
                            return writeOut(Phase::Continue);
                        }
                        continue;
                    case Step::More: break;
                }
            }
            const bool inBody = reader_.InBody();
            bool wouldBlock = false, eof = false;
            // Reads grow with a head, so that a long head is not copied over and over.
            std::size_t size = inBody ? kBodyPiece : std::clamp<std::size_t>(buffer_.size(), kHeadRead, kBodyPiece);
            // A head is read no further than one byte past its limit, which is refused then.
            if (!inBody) size = std::min(size, reader_.HeadRoom() + 1 - std::min(buffer_.size(), reader_.HeadRoom()));
            if (!holdRoom(size, inBody)) return fail({503, "too many requests in progress"});
            if (fill(size, wouldBlock, eof)) continue;
            if (wouldBlock) {
                // A body's connection waits without a read buffer (its bytes went into the body).
                if (inBody && buffer_.size() == 0) {
                    buffer_.shrink_to_fit();
                    room_.Release();
                }
                // The head has one time-out in all; each wait for more of a body gets the whole one,
                // unless the body falls behind its least rate sooner.
                if (inBody) arm(bodyWait());
                return wait(Phase::Read, tcp::socket::wait_read);
            }
            // The peer went in the middle of a body: there is no one to answer.
            if (inBody) return close();
            // A head cut short by the end of the peer's sending still gets its answer.
            if (reader_.Started() || buffer_.size() > 0) return fail({400, "malformed HTTP request"});
            return close();
        }
    }

    // The read buffer counts against the budget before it grows: while a head comes, against the
    // heads' share at three times the bytes it will hold (the buffer grows by doubling and the
    // parsed fields copy it), while a body comes, against the body's share (its bytes move on
    // into the body at once).
    bool holdRoom(std::size_t size, bool inBody) {
        const std::size_t bytes = buffer_.size() + size;
        return inBody ? room_.AtLeast(bytes, reader_.BodyShare()) : room_.AtLeast(3 * bytes, internal::Share::Heads);
    }

    // An answer's memory beyond the free bytes counts against the budget while it is written, once
    // its request is gone: a member's body's answer against the members' part, any other against
    // the anonymous share, else (for a member, asked while the request is there and only when
    // that share is full) the members' part. false when there is no room: the answer is not sent.
    // An answer to a request that may have changed something is sent all the same (counted beyond
    // the budget): refusing it would hide a change that was made, and invite its repetition.
    // A shared body counts whole for each answer that holds it: it may be the last holder, and
    // what the budget sees must never be less than what the readers keep alive.
    std::size_t answerBytes() const { return out_.size() + outBody_.size() + (sharedBody_ ? sharedBody_->size() : 0); }
    bool memberOf(const Request& req) const {
        if (answerBytes() <= kFreeAnswerBytes) return false;
        if (bodyOfMember(req)) return true;
        if (shared_.budget->Used(internal::Share::Anonymous) + answerBytes() <= opts().anonymousBudgetBytes)
            return false;
        const auto& member = opts().largeBodyAllowed;
        return !member || member(req);
    }
    bool bodyOfMember(const Request& req) const {
        return req.ContentLength() != 0 && reader_.BodyShare() == internal::Share::Members;
    }
    bool holdAnswer(bool member, bool memberBody, bool safe) {
        const std::size_t bytes = answerBytes();
        if (bytes <= kFreeAnswerBytes) return true;
        const auto share = memberBody || member ? internal::Share::Members : internal::Share::Anonymous;
        if (memberBody) {
            if (answerHeld_.AtLeast(bytes, share)) return true;
        } else if (answerHeld_.AtLeast(bytes, internal::Share::Anonymous) ||
                   (member && answerHeld_.AtLeast(bytes, internal::Share::Members))) {
            return true;
        }
        if (safe) return false;
        answerHeld_.Force(bytes, share);
        return true;
    }

    // Keeps bytes of the first-read room that the reader left (the start of a longer head, the
    // body, a pipelined request) in the buffer, where reading goes on.
    void keep(std::string_view rest) {
        if (rest.empty()) return;
        auto room = buffer_.prepare(rest.size());
        std::memcpy(room.data(), rest.data(), rest.size());
        buffer_.commit(rest.size());
    }

    // How long to wait for more of a body: the read time-out, or less when the body would fall
    // behind its least rate by then (the moment by which the bytes so far should have come).
    Clock::duration bodyWait() const {
        Clock::duration wait = opts().readTimeout;
        const std::size_t rate = opts().minBodyBytesPerSecond;
        if (rate == 0) return wait;
        const double seconds = static_cast<double>(reader_.BodyBytes()) / static_cast<double>(rate);
        const auto due = bodyStart_ + opts().bodyRateGrace +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        return std::max<Clock::duration>(std::min(wait, due - Clock::now()), Clock::duration::zero());
    }

    // A complete request waits for its place in the handlers' lanes, without a thread and
    // reading nothing more meanwhile, up to the queue's time-out; a client that hangs up
    // meanwhile takes its request out of the queue (nobody would read the answer).
    void dispatch() {
        disarm();
        const Request& req = reader_.CurrentHead().request;
        kind_ = laneOf(req);
        anonymous_ = anonymousIn(req, kind_);
        auto resume = [self = shared_from_this()] {
            net::post(self->Executor(), [self] { self->guarded([&] { self->admitted(); }); });
        };
        switch (shared_.lanes->Enter(kind_, anonymous_, std::move(resume), ticket_)) {
            case internal::Lanes::Entry::Now: return serve();
            case internal::Lanes::Entry::Full: return busy();
            case internal::Lanes::Entry::Queued:
                queued_ = true;
                arm(opts().queueTimeout);
                watchPeer();
                return;
        }
    }

    internal::Lanes::Kind laneOf(const Request& r) const {
        const bool waits = opts().mayWait ? opts().mayWait(r) : MayWaitByMethod(r);
        return waits ? internal::Lanes::Kind::Waiting : internal::Lanes::Kind::Quick;
    }

    // Whether the request takes its place from the anonymous share: one with a body as its body's
    // share was decided; one without, of the kind that may wait, as the server's member check
    // says. A quick one without a body is not asked (it costs a look-up on every page).
    bool anonymousIn(const Request& r, internal::Lanes::Kind kind) const {
        if (r.ContentLength() != 0) return reader_.BodyShare() != internal::Share::Members;
        if (kind == internal::Lanes::Kind::Quick) return false;
        const auto& member = opts().largeBodyAllowed;
        return member && !member(r);
    }

    enum class Peer { Quiet, Sent, Gone };
    // What the peer did since its request, without taking anything from the socket: nothing,
    // sent more (a pipelined request), or hung up (an end of its sending or a reset).
    Peer peer() {
        char byte = 0;
        ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Peer::Sent;
        if (n == 0) return Peer::Gone;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::Quiet : Peer::Gone;
    }

    // While the request waits for its place, the socket is watched for the client hanging up. A
    // pipelined request behind it ends the watch: its bytes stay unread until their turn.
    void watchPeer() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), ticket = ticket_](error_code ec) {
            self->guarded([&] {
                if (ec || self->closed_ || !self->queued_ || self->ticket_ != ticket) return;
                switch (self->peer()) {
                    case Peer::Quiet: return self->watchPeer();
                    case Peer::Sent: return;
                    case Peer::Gone: return self->hungUp();
                }
            });
        });
    }

    void hungUp() {
        // When it got its place just now, admitted() finds the connection closed and gives the
        // place back.
        if (shared_.lanes->Cancel(ticket_)) queued_ = false;
        close();
    }

    void admitted() {
        queued_ = false;
        disarm();
        if (closed_) return shared_.lanes->Leave(kind_, anonymous_);
        // The watch ends; a client that hung up just before its turn is not served.
        error_code ignored;
        socket_.cancel(ignored);
        if (peer() == Peer::Gone) {
            shared_.lanes->Leave(kind_, anonymous_);
            return close();
        }
        serve();
    }

    void waitedTooLong() {
        // Got its place just now: the resume is on its way.
        if (!shared_.lanes->Cancel(ticket_)) return disarm();
        queued_ = false;
        busy();
    }

    // No place in time: the client may send the request again a little later.
    void busy() { fail({503, "the server is busy; try again in a moment"}); }

    void serve() {
        bool member = false, memberBody = false, safe = true;
        {
            internal::Head h = reader_.TakeRequest();
            Request& req = h.request;
            req.SetMaxFormBytes(opts().maxBodyBytes);
            closeAfter_ = h.wantsClose || served_ + 1 >= std::max<std::size_t>(opts().maxKeepAliveRequests, 1);
            ResponseRecorder rec;
            std::optional<std::string> failed;
            {
                struct InHandler {
                    Pool& pool;
                    internal::Lanes& lanes;
                    internal::Lanes::Kind kind;
                    bool anonymous;
                    InHandler(Pool& p, internal::Lanes& l, internal::Lanes::Kind k, bool a)
                        : pool(p), lanes(l), kind(k), anonymous(a) {
                        pool.EnterHandler();
                    }
                    ~InHandler() {
                        pool.LeaveHandler();
                        lanes.Leave(kind, anonymous);
                    }
                    InHandler(const InHandler&) = delete;
                    InHandler& operator=(const InHandler&) = delete;
                } inHandler(*shared_.pool, *shared_.lanes, kind_, anonymous_);
                failed = internal::ServeRequest(*shared_.handler, req, rec, &shared_.fixed);
            }
            if (failed) {
                closeAfter_ = true;
                out_ = std::move(*failed);
            } else {
                out_ = internal::AnswerHead(rec, req, closeAfter_, h.keepAliveAsked, &shared_.fixed);
                // The body goes out as the handler left it, behind the head in one gather write,
                // or from its file piece by piece.
                if (internal::AnswerHasBody(rec, req)) {
                    file_ = rec.TakeFile();
                    if (!file_) sharedBody_ = rec.TakeSharedBody();
                    if (!file_ && !sharedBody_) outBody_ = rec.TakeBody();
                }
                memberBody = bodyOfMember(req);
                member = memberOf(req);
                safe = req.Method() == "GET" || req.Method() == "HEAD";
            }
        }
        // The request and its body are gone once answered.
        reader_.ReleaseBody();
        if (!holdAnswer(member, memberBody, safe)) {
            dropBody();
            closeAfter_ = true;
            out_ = internal::PlainAnswer(503, "too many requests in progress", &shared_.fixed);
        }
        ++served_;
        startAnswer();
        writeOut(Phase::Answer);
    }

    // An answer of the server that ends the connection (the rest of the request is not read).
    void fail(internal::HeadError e) {
        out_ = internal::PlainAnswer(e.status, e.reason, &shared_.fixed);
        dropBody();
        closeAfter_ = true;
        reader_.Next();
        startAnswer();
        writeOut(Phase::Answer);
    }

    // Lets go of the last answer's body, the connection's own, a shared one or a file, and of
    // its share of the budget.
    void dropBody() {
        internal::FreeText(outBody_);
        sharedBody_.reset();
        file_.reset();
        answerHeld_.Release();
    }

    void startAnswer() {
        written_ = 0;
        fileSent_ = 0;
        progressAt_ = {};
    }

    // Waits for the peer to take more of an answer. The deadline moves on only once the peer has
    // taken the least progress since the last move: a peer that takes a byte now and then is
    // closed all the same.
    void waitWrite(Phase phase) {
        progressed();
        writeWait_ = true;
        arm(progressAt_ + opts().writeTimeout - Clock::now());
        wait(phase, tcp::socket::wait_write);
    }

    // Whether the peer took the least progress since the last time it did (or the answer began);
    // what it took is what the socket accepted less what the system still holds of it, so that a
    // peer that reads steadily but slowly counts even before the socket takes more.
    bool progressed() {
        std::size_t taken = written_ + static_cast<std::size_t>(fileSent_);
        int queued = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0)
            taken -= std::min(taken, static_cast<std::size_t>(queued));
        if (progressAt_ != Clock::time_point{} && taken - std::min(taken, progressMark_) < opts().minWriteBytes)
            return false;
        progressAt_ = Clock::now();
        progressMark_ = taken;
        return true;
    }

    // Sends what is left of the answer's file; false when it waits for the peer or closed.
    bool sendFile(Phase phase) {
        const int sock = socket_.native_handle();
        while (fileSent_ < file_->Length()) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(file_->Length() - fileSent_, kFileSend));
            auto at = static_cast<off_t>(file_->Offset() + fileSent_);
            ssize_t n = ::sendfile(sock, file_->Fd(), &at, piece);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) n = copyFilePiece(sock, piece);
            if (n > 0) {
                fileSent_ += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waitWrite(phase);
                return false;
            }
            // A failure, or a file shorter now than the length the answer gave.
            close();
            return false;
        }
        return true;
    }

    // For a file the system cannot send by itself: a piece read into the thread's buffer and
    // written; what the socket does not take is read again next time.
    ssize_t copyFilePiece(int sock, std::size_t piece) {
        thread_local std::array<char, kBodyPiece> buf;
        piece = std::min(piece, buf.size());
        ssize_t got = ::pread(file_->Fd(), buf.data(), piece, static_cast<off_t>(file_->Offset() + fileSent_));
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return -1;
        }
        return ::send(sock, buf.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }

    void writeOut(Phase phase) {
        const std::string_view body = sharedBody_ ? std::string_view(*sharedBody_) : std::string_view(outBody_);
        const std::size_t total = out_.size() + body.size();
        while (written_ < total) {
            std::array<net::const_buffer, 2> pieces;
            if (written_ < out_.size()) {
                pieces[0] = net::buffer(out_.data() + written_, out_.size() - written_);
                pieces[1] = net::buffer(body.data(), body.size());
            } else {
                std::size_t at = written_ - out_.size();
                pieces[0] = net::buffer(body.data() + at, body.size() - at);
            }
            error_code ec;
            std::size_t n = socket_.write_some(pieces, ec);
            written_ += n;
            if (ec == net::error::would_block || ec == net::error::try_again) return waitWrite(phase);
            if (ec) return close();
        }
        if (file_ && !sendFile(phase)) return;
        if (phase == Phase::Continue) {
            out_.clear();
            return readRequest();
        }
        if (closeAfter_) return linger();
        nextRequest();
    }

    // After a closing answer, what the peer still sends is read and dropped for a short while,
    // so that closing with unread bytes (which resets the connection) does not destroy the answer.
    void linger() {
        internal::FreeText(out_);
        dropBody();
        buffer_.clear();
        buffer_.shrink_to_fit();
        room_.Release();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingered_ = 0;
        arm(kLinger);
        drain();
    }

    // Reads into the thread's buffer: a lingering connection holds no buffer while it waits.
    void drain() {
        thread_local std::array<char, kBodyPiece> scratch;
        while (true) {
            error_code ec;
            std::size_t n = socket_.read_some(net::buffer(scratch), ec);
            lingered_ += n;
            if (ec == net::error::would_block || ec == net::error::try_again)
                return wait(Phase::Linger, tcp::socket::wait_read);
            if (ec || n == 0 || lingered_ > kLingerBytes) return close();
        }
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    unsigned timerGen_ = 0;
    bool timerPending_ = false;
    Clock::time_point timerAt_{};
    Clock::time_point deadline_ = Clock::time_point::max();
    bool idle_ = false;  // nothing of a request read since idleSince_
    Clock::time_point idleSince_{};
    bool closed_ = false;
    Shared& shared_;
    std::string remote_;
    boost::beast::flat_buffer buffer_;
    std::array<char, kFirstRead> first_{};  // what the first read of each request goes into
    internal::RequestReader reader_;
    std::string out_;                                // the head of an answer, or a whole answer of the server's
    std::string outBody_;                            // the body of a handler's answer, written behind out_
    std::shared_ptr<const std::string> sharedBody_;  // or the shared one it wrote (WriteShared)
    std::shared_ptr<const FileBody> file_;           // or the file it is sent from, after out_
    Held room_;                                      // the budget's bytes for the read buffer
    Held answerHeld_;                                // and for the answer being written
    std::size_t written_ = 0;
    std::uint64_t fileSent_ = 0;
    Clock::time_point progressAt_{};  // when the answer's writing last made its least progress
    std::size_t progressMark_ = 0;    // the bytes the peer had taken by then
    bool writeWait_ = false;          // the connection waits to write an answer
    std::size_t lingered_ = 0;
    std::size_t served_ = 0;
    bool closeAfter_ = false;
    Clock::time_point bodyStart_{};                  // when the current request's body began to be read
    std::shared_ptr<internal::Peers::Place> place_;  // among the connections of its address
    internal::Lanes::Kind kind_ = internal::Lanes::Kind::Quick;
    bool anonymous_ = false;    // whether its place is of the anonymous share
    std::uint64_t ticket_ = 0;  // while queued_ for a place in the handlers
    bool queued_ = false;
};

// Raises the process's open-file limit to its hard limit (once) and returns the limit in force.
std::size_t raiseOpenFileLimit() {
    static const std::size_t limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::size_t{1024};
        if (rl.rlim_cur < rl.rlim_max) {
            rlimit raised = rl;
            raised.rlim_cur = rl.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
        }
        return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
    }();
    return limit;
}

bool outOfDescriptors(const error_code& ec) {
    return ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}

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
        if (!host.ends_with("]"))
            return std::unexpected("listen tcp: address " + std::string(address) + ": missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::unexpected("listen tcp: address " + std::string(address) + ": too many colons in address");
    }
    if (port.empty())
        return std::unexpected("listen tcp: address " + std::string(address) + ": missing port in address");
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::unexpected("listen tcp: lookup port " + std::string(port) + ": unknown port");
        value = value * 10 + (c - '0');
        if (value > 65535) return std::unexpected("listen tcp: address " + std::string(port) + ": invalid port");
    }
    return HostPort{std::string(host), static_cast<int>(value)};
}

}  // namespace

std::size_t DefaultWorkers() { return std::clamp<std::size_t>(4 * cores::Usable(), 8, kWorkers); }

bool MayWaitByMethod(const Request& r) {
    const std::string& m = r.Method();
    return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

struct Server::Impl {
    Impl(std::shared_ptr<Handler> handler, ServerOptions options) {
        shared.handler = std::move(handler);
        shared.fixed = internal::MakeFixedFields(options.answerHeaders);
        shared.peers = std::make_unique<internal::Peers>(options.maxConnectionsPerAddress);
        shared.budget = std::make_unique<internal::MemoryBudget>(internal::BudgetOf(options));
        shared.options = std::move(options);
    }

    void accept() {
        acceptor->async_accept(net::make_strand(*ioc), [this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            try {
                accepted(ec, std::move(socket));
                return;
            } catch (const std::exception& e) {
                logFailure("accepting a connection", e.what());
            } catch (...) {
                logFailure("accepting a connection", "unknown exception");
            }
            // The new connection (if any) is gone; accepting goes on after a pause.
            retryLater();
        });
    }

    void accepted(const error_code& ec, tcp::socket socket) {
        if (ec) {
            if (outOfDescriptors(ec)) {
                // Accepting again at once would fail again at once: wait for connections to end.
                log::Print("http: Accept error: " + ec.message() + "; retrying in 100ms");
                return retryLater();
            }
            return accept();
        }
        error_code gone;
        auto peer = socket.remote_endpoint(gone);
        if (gone) {
            error_code ignored;
            socket.close(ignored);
            return accept();
        }
        // An address at its bound makes room by giving up its oldest idle connection, and at the
        // process-wide bound the address holding the most does; else the new one is closed at
        // once, so that those already open keep working. A trusted proxy carries every client's
        // connections, which it alone can tell apart: only the process-wide bound holds for it.
        auto made = std::make_shared<std::weak_ptr<Connection>>();
        const bool full = shared.open.load() >= shared.maxConnections;
        const std::string host = plainAddress(peer).to_string();
        auto place = shared.peers->Join(
            ClientKey(host),
            [made] {
                if (auto c = made->lock()) c->GiveUp();
            },
            full, !shared.options.trustedProxies.Contains(host));
        if (!place) {
            error_code ignored;
            socket.close(ignored);
            return accept();
        }
        auto conn = std::make_shared<Connection>(std::move(socket), shared, std::move(place));
        *made = conn;
        shared.open.fetch_add(1);
        // Posted: the accept loop must not run the first request itself.
        net::post(conn->Executor(), [conn] { conn->Start(); });
        accept();
    }

    void retryLater() noexcept {
        try {
            backoff->expires_after(kAcceptBackoff);
            backoff->async_wait([this](error_code wec) {
                if (wec) return;
                try {
                    accept();
                } catch (const std::exception& e) {
                    logFailure("accepting", e.what());
                    retryLater();
                }
            });
        } catch (const std::exception& e) {
            logFailure("accepting stopped", e.what());
        }
    }

    Shared shared;
    std::unique_ptr<net::io_context> ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> backoff;
    int port = -1;
    bool bound = false;
    bool stopping = false;
    std::unique_ptr<Pool> pool;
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
    impl_->acceptor.reset();
    impl_->backoff.reset();
    impl_->ioc.reset();
}

std::expected<void, std::string> Server::Listen(std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    std::vector<tcp::endpoint> endpoints;
    if (hp->host.empty()) {
        // Every interface: IPv6 with IPv4 mapped in where the system has IPv6, IPv4 otherwise.
        endpoints.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(hp->port));
        endpoints.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(hp->port));
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* result = nullptr;
        int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &result);
        if (rc != 0) return std::unexpected("listen tcp: lookup " + hp->host + ": " + gai_strerror(rc));
        for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
            tcp::endpoint ep;
            if (ai->ai_addrlen > ep.capacity()) continue;
            std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
            ep.resize(ai->ai_addrlen);
            ep.port(static_cast<unsigned short>(hp->port));
            endpoints.push_back(ep);
        }
        ::freeaddrinfo(result);
    }
    if (!impl_->ioc)
        impl_->ioc = std::make_unique<net::io_context>(
            static_cast<int>(std::max<std::size_t>(impl_->shared.options.workers, 1)));
    int err = 0;
    for (const auto& ep : endpoints) {
        auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*impl_->ioc));
        error_code ec;
        acceptor->open(ep.protocol(), ec);
        if (!ec && ep.address().is_v6() && hp->host.empty()) acceptor->set_option(net::ip::v6_only(false), ec);
        // SO_REUSEADDR only: re-binding after a restart works, a port in use stays refused.
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            if (err == 0) err = ec.value();
            continue;
        }
        impl_->port = acceptor->local_endpoint(ec).port();
        impl_->acceptor = std::move(acceptor);
        impl_->bound = true;
        break;
    }
    if (!impl_->bound) {
        // The system's reason, starting in lower case like the rest of the text.
        std::string reason =
            err != 0 ? std::string(std::strerror(err)) : std::string("cannot assign requested address");
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        return std::unexpected("listen tcp " + std::string(address) + ": bind: " + reason);
    }
    return {};
}

int Server::Port() const { return impl_->port; }

namespace {

// Blocks SIGPIPE in the calling thread (and so in the threads it starts) for its lifetime; a
// SIGPIPE raised meanwhile is taken off before the old mask comes back, so it never fires later.
class QuietPipes {
public:
    QuietPipes() : pipe_(pipeOnly()) { ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_); }
    ~QuietPipes() {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {}
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    QuietPipes(const QuietPipes&) = delete;
    QuietPipes& operator=(const QuietPipes&) = delete;

private:
    static sigset_t pipeOnly() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return set;
    }

    const sigset_t pipe_;
    sigset_t saved_{};
};

}  // namespace

std::string Server::Serve() {
    Impl& im = *impl_;
    {
        std::lock_guard lock(im.mu);
        if (!im.bound) return "http: Server is not listening";
        if (im.stopping) return "http: Server closed";
        im.serving = true;
        im.pool = std::make_unique<Pool>(im.shared.options.workers, cores::Usable());
        im.shared.pool = im.pool.get();
        auto limits = internal::Lanes::For(im.pool->Threads(), im.shared.options.waitingHandlers);
        limits.queued = std::max<std::size_t>(im.shared.options.maxQueuedRequests, 1);
        limits.anonymousQueued = std::max<std::size_t>(limits.queued / 2, 1);
        im.shared.lanes = std::make_unique<internal::Lanes>(limits);
    }
    std::size_t files = raiseOpenFileLimit();
    im.shared.maxConnections = im.shared.options.maxConnections != 0
                                   ? im.shared.options.maxConnections
                                   : (files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
    im.backoff = std::make_unique<net::steady_timer>(im.acceptor->get_executor());
    net::post(im.acceptor->get_executor(), [&im] { im.accept(); });
    std::size_t workers = im.pool->Threads();
    // sendfile cannot be told not to raise SIGPIPE when the peer has gone; with the signal blocked
    // in every thread that serves, the write fails with EPIPE and ends that connection alone,
    // whatever the process's disposition of the signal.
    QuietPipes quiet;
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) {
        threads.emplace_back([&im] { im.pool->Run(*im.ioc); });
    }
    im.pool->Run(*im.ioc);
    for (auto& t : threads) t.join();
    {
        std::lock_guard lock(im.mu);
        im.shared.pool = nullptr;
        im.pool.reset();
        // Requests still waiting for a place hold their connections: let go before the context.
        im.shared.lanes->Clear();
        // Connections still open end here: their pending operations go with the io_context.
        im.acceptor.reset();
        im.backoff.reset();
        im.ioc.reset();
        im.bound = false;
        im.serving = false;
    }
    im.cv.notify_all();
    return "http: Server closed";
}

void Server::Shutdown() {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (impl_->ioc) impl_->ioc->stop();
    if (impl_->pool) impl_->pool->Stop();
}

std::string ListenAndServe(std::string_view address, std::shared_ptr<Handler> handler, ServerOptions options) {
    Server server(std::move(handler), options);
    if (auto listened = server.Listen(address); !listened) return listened.error();
    return server.Serve();
}

}  // namespace qrv::platform::http
