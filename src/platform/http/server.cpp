// The server: Asio accepts and reads connections asynchronously on one io_context run by a fixed
// pool of threads, so that an idle or slow connection costs a socket and a few kilobytes, never a
// thread. Beast's parser frames each request; our rules (head.cpp) decide what is served. Every
// connection runs on its own strand: one request at a time, the handler's whole answer built in a
// recorder and then written, pipelined requests in order. Of the pool, only about as many threads as
// the machine has cores wait on the event loop; the others are parked until handlers, which may
// block, hold those that wait (see Pool).
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace qrv::platform::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace internal {

namespace {

// The parser takes HTTP/1.x only; a well-formed other version is answered as unsupported.
bool otherVersion(std::string_view start) {
    auto line = start.substr(0, start.find("\r\n"));
    auto version = line.substr(line.rfind(' ') + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
           version[5] != '1' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// The answer to a head the parser refused; start is the head as received so far.
HeadError headErrorFor(const error_code& ec, std::string_view start) {
    if (ec == bhttp::error::header_limit) return HeadError{431, ""};
    if (ec == bhttp::error::body_limit) return HeadError{413, ""};
    if (ec == bhttp::error::bad_version) {
        if (otherVersion(start)) return HeadError{505, "unsupported protocol version"};
        return HeadError{400, "malformed HTTP version"};
    }
    if (ec == bhttp::error::bad_field || ec == bhttp::error::bad_value) return HeadError{400, "malformed MIME header line"};
    if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length) {
        return HeadError{400, "bad Content-Length"};
    }
    if (ec == bhttp::error::bad_transfer_encoding) return HeadError{400, "bad Transfer-Encoding"};
    return HeadError{400, "malformed HTTP request"};
}

// The head as it stood when it ended: trailer fields, which the parser adds to the same header
// later, never reach the request.
RawHead rawHeadOf(const bhttp::request_header<>& header) {
    RawHead raw;
    auto method = header.method_string();
    raw.method.assign(method.data(), method.size());
    auto target = header.target();
    raw.target.assign(target.data(), target.size());
    raw.versionMajor = static_cast<int>(header.version() / 10);
    raw.versionMinor = static_cast<int>(header.version() % 10);
    for (const auto& field : header) {
        auto name = field.name_string();
        auto value = field.value();
        raw.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return raw;
}

}  // namespace

std::expected<Head, HeadError> ParseHead(std::string_view head, std::string remoteAddr) {
    // Empty lines before the request line are tolerated, as the server does.
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
    if (head.empty()) return std::unexpected(HeadError{400, "empty request"});
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kDefaultMaxHeaderBytes));
    parser.body_limit(std::uint64_t{kDefaultMaxBodyBytes});
    error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done()) {
        std::size_t n = parser.put(net::buffer(head.data() + used, head.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) {
            if (used < head.size() && n > 0) continue;
            return std::unexpected(HeadError{400, "malformed HTTP request"});
        }
        if (ec) return std::unexpected(headErrorFor(ec, head));
    }
    return CheckHead(rawHeadOf(parser.get().base()), std::move(remoteAddr));
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes taken from the parser per read; also the most a chunked body is read past its limit.
constexpr std::size_t kBodyPiece = std::size_t{64} << 10;
// Bytes read at a time while a head comes in; the buffer grows up to the header limit.
constexpr std::size_t kHeadRead = 4096;
// What is read and dropped at most after a closing answer, and for how long.
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr auto kLinger = std::chrono::seconds(2);
// Pause of the accept loop when the process has no file descriptor left.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kRetryAfterSeconds = 5;

std::string formatAddr(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string statusLine(int status) {
    std::string text = StatusText(status);
    if (text.empty()) text = "status code " + std::to_string(status);
    return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
}

// An answer of the server itself (not of the handler); it always closes the connection.
std::string plainAnswer(int status, std::string_view reason, std::string_view extraFields = {}) {
    std::string text = std::to_string(status) + " " + StatusText(status);
    std::string body = reason.empty() ? text : text + ": " + std::string(reason);
    return statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " +
           internal::HTTPDate(std::chrono::system_clock::now()) + "\r\n" + std::string(extraFields) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The handler's answer as it goes on the wire; framing and connection fields are the server's.
std::string handlerAnswer(const ResponseRecorder& rec, const Request& req, bool close, bool keepAlive10) {
    int status = rec.Code();
    http::Header header = rec.ResultHeader();
    header.Del("Transfer-Encoding");
    header.Del("Connection");
    header.Del("Keep-Alive");
    bool bodyAllowed = internal::BodyAllowedForStatus(status);
    std::string_view body = bodyAllowed ? std::string_view(rec.Body()) : std::string_view();
    if (req.Method() == "HEAD") {
        if (!body.empty() || !header.Has("Content-Length")) header.Set("Content-Length", std::to_string(body.size()));
        body = {};
    } else {
        header.Del("Content-Length");
        if (bodyAllowed) header.Set("Content-Length", std::to_string(body.size()));
    }
    if (!header.Has("Date")) header.Set("Date", internal::HTTPDate(std::chrono::system_clock::now()));
    std::string out = statusLine(status);
    for (const auto& [key, values] : header) {
        for (const auto& v : values) {
            out += key;
            out += ": ";
            out += v;
            out += "\r\n";
        }
    }
    if (close) out += "Connection: close\r\n";
    else if (keepAlive10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body;
    return out;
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
            ioc.run_one();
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
struct Shared {
    std::shared_ptr<Handler> handler;
    ServerOptions options;
    Pool* pool = nullptr;
    std::size_t maxConnections = 0;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> bodyBytes{0};

    // Takes n bytes of the body budget; false when they would pass it.
    bool Reserve(std::size_t n) {
        std::size_t cur = bodyBytes.load();
        do {
            if (n > options.bodyBudgetBytes || cur > options.bodyBudgetBytes - n) return false;
        } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
        return true;
    }
    void Release(std::size_t n) { bodyBytes.fetch_sub(n); }
};

// One connection. Reads and writes are tried at once on the non-blocking socket; only when the
// socket has nothing to give (or take) does the connection wait for it, without a buffer and
// without a thread, under the time-out of what it waits for.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Shared& shared)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

    ~Connection() {
        releaseBody();
        shared_.open.fetch_sub(1);
    }

    tcp::socket::executor_type Executor() { return socket_.get_executor(); }

    void Start() {
        error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) socket_.non_blocking(true, ec);
        if (ec) return close();
        remote_ = formatAddr(peer);
        socket_.set_option(tcp::no_delay(true), ec);
        arm(opts().readTimeout);
        startHead();
    }

private:
    enum class Phase { Head, Body, Continue, Answer, Linger };

    const ServerOptions& opts() const { return shared_.options; }

    // One timer per connection and one deadline: each wait sets the deadline of what it waits
    // for; when it passes, the socket is closed, which ends the wait. A later deadline does not
    // touch the timer (it runs on to it when it fires), so most waits cost no timer operation.
    void arm(Clock::duration d) {
        deadline_ = Clock::now() + d;
        if (!timerPending_ || deadline_ < timerAt_) startTimer();
    }

    void disarm() { deadline_ = Clock::time_point::max(); }

    void startTimer() {
        unsigned gen = ++timerGen_;
        timerAt_ = deadline_;
        timerPending_ = true;
        timer_.expires_at(timerAt_);
        timer_.async_wait([self = shared_from_this(), gen](error_code) { self->onTimer(gen); });
    }

    void onTimer(unsigned gen) {
        if (gen != timerGen_ || closed_) return;
        timerPending_ = false;
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() >= deadline_) return close();
        startTimer();
    }

    void close() {
        disarm();
        closed_ = true;
        ++timerGen_;
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void releaseBody() {
        if (held_ > 0) shared_.Release(held_);
        held_ = 0;
    }

    // Waits until the socket can be read (or written) and goes on with the phase.
    void wait(Phase phase, tcp::socket::wait_type type) {
        socket_.async_wait(type, [self = shared_from_this(), phase](error_code ec) {
            if (ec || self->closed_) return self->close();
            self->resume(phase);
        });
    }

    void resume(Phase phase) {
        switch (phase) {
            case Phase::Head: return readHead();
            case Phase::Body: return readBody();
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
        head_.reset();
        parser_.reset();
        out_.clear();
        out_.shrink_to_fit();
        scratch_.reset();
        if (buffer_.size() == 0) {
            // Idle: waiting without a buffer, so the connection holds no memory beyond its socket.
            buffer_.shrink_to_fit();
            arm(opts().idleTimeout);
            socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
                if (ec || self->closed_) return self->close();
                self->arm(self->opts().readTimeout);
                self->startHead();
            });
            return;
        }
        // A pipelined request is already here. Posted, not called: a client that keeps sending
        // requests must not deepen the stack, nor keep this thread from other connections.
        arm(opts().readTimeout);
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->closed_) return;
            self->startHead();
        });
    }

    void startHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts().maxHeaderBytes, UINT32_MAX)));
        // The parser refuses a declared or chunked length over the limit too; the body itself is
        // counted here as well, against the limit and the memory budget.
        parser_->body_limit(std::uint64_t{opts().maxBodyBytes});
        readHead();
    }

    void readHead() {
        while (true) {
            if (!parser_->got_some()) {
                // Empty lines before a request line are skipped (some clients send one after a body).
                while (buffer_.size() > 0) {
                    auto c = *static_cast<const char*>(buffer_.data().data());
                    if (c != '\r' && c != '\n') break;
                    buffer_.consume(1);
                }
            }
            if (buffer_.size() > 0) {
                error_code ec;
                std::size_t used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
                if (!ec && parser_->is_header_done()) return onHead();
                if (!ec && used > 0) continue;
                if (ec && ec != bhttp::error::need_more) {
                    auto data = buffer_.data();
                    auto err = internal::headErrorFor(ec, std::string_view(static_cast<const char*>(data.data()), data.size()));
                    return fail(err.status, err.reason);
                }
            }
            bool wouldBlock = false, eof = false;
            // Reads grow with the head, so that a long head is not copied over and over.
            std::size_t size = std::clamp<std::size_t>(buffer_.size(), kHeadRead, kBodyPiece);
            if (fill(size, wouldBlock, eof)) continue;
            if (wouldBlock) return wait(Phase::Head, tcp::socket::wait_read);
            // A head cut short by the end of the peer's sending still gets its answer.
            if (parser_->got_some() || buffer_.size() > 0) return fail(400, "malformed HTTP request");
            return close();
        }
    }

    void onHead() {
        auto parsed = internal::CheckHead(internal::rawHeadOf(parser_->get().base()), remote_);
        if (!parsed) return fail(parsed.error().status, parsed.error().reason);
        head_ = std::move(*parsed);
        const internal::Head& h = *head_;
        // The parser must frame the body as our rules read it.
        if (h.chunked != parser_->chunked() ||
            (!h.chunked && static_cast<std::uint64_t>(h.contentLength) != parser_->content_length().value_or(0))) {
            return fail(400, "malformed HTTP request");
        }
        if (!h.chunked && static_cast<std::uint64_t>(h.contentLength) > opts().maxBodyBytes) return fail(413, "");
        if (!h.chunked && h.contentLength > 0) {
            auto length = static_cast<std::size_t>(h.contentLength);
            if (!shared_.Reserve(length)) return busy();
            held_ = length;
            body_.reserve(length);
        }
        closeAfter_ = h.wantsClose || served_ + 1 >= std::max<std::size_t>(opts().maxKeepAliveRequests, 1);
        if (parser_->is_done()) return dispatch();
        if (h.expectContinue) {
            out_ = "HTTP/1.1 100 Continue\r\n\r\n";
            written_ = 0;
            return writeOut(Phase::Continue);
        }
        readBody();
    }

    void readBody() {
        const internal::Head& h = *head_;
        if (!scratch_) scratch_ = std::make_unique<char[]>(kBodyPiece);
        while (!parser_->is_done()) {
            if (buffer_.size() > 0) {
                std::size_t room = kBodyPiece;
                if (h.chunked) {
                    // One byte more than the limit allows tells that the body is too long.
                    std::size_t left = opts().maxBodyBytes - body_.size();
                    if (left < room) room = left + 1;
                }
                auto& b = parser_->get().body();
                b.data = scratch_.get();
                b.size = room;
                b.more = true;
                error_code ec;
                std::size_t used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec == bhttp::error::body_limit) return fail(413, "");
                // Malformed chunks end the connection: nothing after them can be trusted to be a request.
                if (ec && ec != bhttp::error::need_more) return fail(400, "malformed chunked encoding");
                std::size_t got = room - parser_->get().body().size;
                if (got > 0 && !take(got)) return;
                if (!ec && (used > 0 || got > 0)) continue;
            }
            bool wouldBlock = false, eof = false;
            if (fill(kBodyPiece, wouldBlock, eof)) continue;
            if (wouldBlock) {
                // Each wait for more of the body gets the whole read time-out.
                arm(opts().readTimeout);
                return wait(Phase::Body, tcp::socket::wait_read);
            }
            // The peer went in the middle of the body: there is no one to answer.
            return close();
        }
        dispatch();
    }

    // Adds body bytes from the scratch buffer, within the body limit and the memory budget.
    bool take(std::size_t got) {
        if (head_->chunked) {
            if (body_.size() + got > opts().maxBodyBytes) {
                fail(413, "");
                return false;
            }
            std::size_t need = body_.size() + got;
            if (need > held_) {
                std::size_t grown = std::max(need, std::min(2 * held_, opts().maxBodyBytes));
                if (!shared_.Reserve(grown - held_)) {
                    busy();
                    return false;
                }
                held_ = grown;
                body_.reserve(grown);
            }
        }
        body_.append(scratch_.get(), got);
        return true;
    }

    void dispatch() {
        disarm();
        scratch_.reset();
        internal::Head& h = *head_;
        Request& req = h.request;
        req.SetMaxFormBytes(opts().maxBodyBytes);
        req.SetBody(std::move(body_));
        body_ = std::string();
        try {
            ResponseRecorder rec;
            {
                struct InHandler {
                    Pool& pool;
                    explicit InHandler(Pool& p) : pool(p) { pool.EnterHandler(); }
                    ~InHandler() { pool.LeaveHandler(); }
                    InHandler(const InHandler&) = delete;
                    InHandler& operator=(const InHandler&) = delete;
                } inHandler(*shared_.pool);
                shared_.handler->ServeHTTP(rec, req);
            }
            out_ = handlerAnswer(rec, req, closeAfter_, h.keepAliveAsked);
        } catch (const std::exception& e) {
            log::Print(fmt::format("http: panic serving {}: {}", req.RemoteAddr(), e.what()));
            closeAfter_ = true;
            out_ = plainAnswer(500, "");
        } catch (...) {
            log::Print(fmt::format("http: panic serving {}: unknown exception", req.RemoteAddr()));
            closeAfter_ = true;
            out_ = plainAnswer(500, "");
        }
        // The request and its body are gone once answered.
        head_.reset();
        parser_.reset();
        releaseBody();
        ++served_;
        written_ = 0;
        writeOut(Phase::Answer);
    }

    // An answer of the server that ends the connection (the rest of the request is not read).
    void fail(int status, std::string_view reason, std::string_view extraFields = {}) {
        out_ = plainAnswer(status, reason, extraFields);
        closeAfter_ = true;
        head_.reset();
        parser_.reset();
        body_ = std::string();
        releaseBody();
        written_ = 0;
        writeOut(Phase::Answer);
    }

    void busy() {
        std::string retry = "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n";
        fail(503, "too many request bodies in progress", retry);
    }

    void writeOut(Phase phase) {
        while (written_ < out_.size()) {
            error_code ec;
            std::size_t n = socket_.write_some(net::buffer(out_.data() + written_, out_.size() - written_), ec);
            written_ += n;
            if (ec == net::error::would_block || ec == net::error::try_again) {
                // Each wait for the peer to take more gets the whole write time-out.
                arm(opts().writeTimeout);
                return wait(phase, tcp::socket::wait_write);
            }
            if (ec) return close();
        }
        if (phase == Phase::Continue) {
            out_.clear();
            return readBody();
        }
        if (closeAfter_) return linger();
        nextRequest();
    }

    // After a closing answer, what the peer still sends is read and dropped for a short while,
    // so that closing with unread bytes (which resets the connection) does not destroy the answer.
    void linger() {
        out_ = std::string();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (!scratch_) scratch_ = std::make_unique<char[]>(kBodyPiece);
        lingered_ = 0;
        arm(kLinger);
        drain();
    }

    void drain() {
        while (true) {
            error_code ec;
            std::size_t n = socket_.read_some(net::buffer(scratch_.get(), kBodyPiece), ec);
            lingered_ += n;
            if (ec == net::error::would_block || ec == net::error::try_again) return wait(Phase::Linger, tcp::socket::wait_read);
            if (ec || n == 0 || lingered_ > kLingerBytes) return close();
        }
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    unsigned timerGen_ = 0;
    bool timerPending_ = false;
    Clock::time_point timerAt_{};
    Clock::time_point deadline_ = Clock::time_point::max();
    bool closed_ = false;
    Shared& shared_;
    std::string remote_;
    boost::beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    std::optional<internal::Head> head_;
    std::string body_;
    std::size_t held_ = 0;  // bytes of the body budget this connection holds
    std::unique_ptr<char[]> scratch_;
    std::string out_;
    std::size_t written_ = 0;
    std::size_t lingered_ = 0;
    std::size_t served_ = 0;
    bool closeAfter_ = false;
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

struct Server::Impl {
    Impl(std::shared_ptr<Handler> handler, ServerOptions options) {
        shared.handler = std::move(handler);
        shared.options = options;
    }

    void accept() {
        acceptor->async_accept(net::make_strand(*ioc), [this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            if (ec) {
                if (outOfDescriptors(ec)) {
                    // Accepting again at once would fail again at once: wait for connections to end.
                    log::Print("http: Accept error: " + ec.message() + "; retrying in 100ms");
                    backoff->expires_after(kAcceptBackoff);
                    backoff->async_wait([this](error_code wec) {
                        if (!wec) accept();
                    });
                    return;
                }
                return accept();
            }
            if (shared.open.load() >= shared.maxConnections) {
                // Over the connection limit: closed at once, so that those already open keep working.
                error_code ignored;
                socket.close(ignored);
                return accept();
            }
            shared.open.fetch_add(1);
            auto conn = std::make_shared<Connection>(std::move(socket), shared);
            // Posted: the accept loop must not run the first request itself.
            net::post(conn->Executor(), [conn] { conn->Start(); });
            accept();
        });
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
    if (!impl_->ioc) impl_->ioc = std::make_unique<net::io_context>(static_cast<int>(std::max<std::size_t>(impl_->shared.options.workers, 1)));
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
        // The system's reason in the lower-case form of Go's error texts.
        std::string reason = err != 0 ? std::string(std::strerror(err)) : std::string("cannot assign requested address");
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        return std::unexpected("listen tcp " + std::string(address) + ": bind: " + reason);
    }
    return {};
}

int Server::Port() const { return impl_->port; }

std::string Server::Serve() {
    Impl& im = *impl_;
    {
        std::lock_guard lock(im.mu);
        if (!im.bound) return "http: Server is not listening";
        if (im.stopping) return "http: Server closed";
        im.serving = true;
        std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        im.pool = std::make_unique<Pool>(im.shared.options.workers, cores);
        im.shared.pool = im.pool.get();
    }
    std::size_t files = raiseOpenFileLimit();
    im.shared.maxConnections = im.shared.options.maxConnections != 0
                                   ? im.shared.options.maxConnections
                                   : (files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
    im.backoff = std::make_unique<net::steady_timer>(im.acceptor->get_executor());
    net::post(im.acceptor->get_executor(), [&im] { im.accept(); });
    std::size_t workers = im.pool->Threads();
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
