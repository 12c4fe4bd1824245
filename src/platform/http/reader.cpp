// Reading requests off a connection's bytes: Beast's parser frames them into our own records
// (not Beast's header container, which refuses a field over 64 KiB by throwing), our rules decide
// what is served, and bodies are kept within their limit and the memory budget.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace qrv::platform::http::internal {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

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
    if (ec == bhttp::error::bad_field || ec == bhttp::error::bad_value)
        return HeadError{400, "malformed MIME header line"};
    if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length) {
        return HeadError{400, "bad Content-Length"};
    }
    if (ec == bhttp::error::bad_transfer_encoding) return HeadError{400, "bad Transfer-Encoding"};
    return HeadError{400, "malformed HTTP request"};
}

// What one request takes of the budget for its parsed body; given back when the request goes.
class budgetShare final : public BodyMemory {
public:
    budgetShare(MemoryBudget& budget, Share share) : budget_(budget), share_(share) {}
    ~budgetShare() override { budget_.Release(taken_.load(), share_); }
    budgetShare(const budgetShare&) = delete;
    budgetShare& operator=(const budgetShare&) = delete;

    bool Take(std::size_t n) override {
        if (!budget_.Reserve(n, share_)) return false;
        taken_.fetch_add(n);
        return true;
    }

private:
    MemoryBudget& budget_;
    const Share share_;
    std::atomic<std::size_t> taken_{0};
};

// The fields a browser's request head usually holds at most.
constexpr std::size_t kUsualFields = 16;

// The first room made for a body whose bytes are coming.
constexpr std::size_t kFirstBodyRoom = std::size_t{16} << 10;

}  // namespace

ReaderLimits LimitsOf(const ServerOptions& options) {
    return ReaderLimits{options.maxHeaderBytes, options.maxBodyBytes,
                        std::min(options.smallBodyBytes, options.maxBodyBytes), options.largeBodyAllowed,
                        options.trustedProxies};
}

MemoryBudget& UnboundedBudget() {
    static MemoryBudget budget(MemoryBudget::Limits{});
    return budget;
}

struct RequestReader::Impl {
    // Beast's parser with our own records behind it: the head as received, the body appended to
    // one string that grows within the limit and the budget.
    class Parser final : public bhttp::basic_parser<true> {
    public:
        explicit Parser(Impl& reader) : reader_(reader) {}

    private:
        void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                             int version, error_code&) override {
            RawHead& raw = reader_.raw;
            raw.method.assign(method.data(), method.size());
            raw.target.assign(target.data(), target.size());
            raw.versionMajor = version / 10;
            raw.versionMinor = version % 10;
        }

        void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
            ec = bhttp::error::bad_version;
        }

        void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                           error_code& ec) override {
            if (name.size() >= kMaxHeaderFieldBytes || value.size() >= kMaxHeaderFieldBytes) {
                ec = bhttp::error::header_limit;
                return;
            }
            // Trailer fields are read and dropped: the request is the head as it stood.
            if (is_header_done()) return;
            if (reader_.raw.fields.size() >= kMaxHeaderFields) {
                ec = bhttp::error::header_limit;
                return;
            }
            // Room for the fields of a usual head at once, not grown field by field.
            if (reader_.raw.fields.empty()) reader_.raw.fields.reserve(kUsualFields);
            reader_.raw.fields.emplace_back(std::string(name.data(), name.size()),
                                            std::string(value.data(), value.size()));
        }

        void on_header_impl(error_code&) override {}

        void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

        std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
            if (!reader_.grow(body.size())) {
                ec = bhttp::error::need_buffer;
                return 0;
            }
            reader_.body.append(body.data(), body.size());
            return body.size();
        }

        void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

        std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
            if (!reader_.grow(body.size())) {
                ec = bhttp::error::need_buffer;
                return 0;
            }
            reader_.body.append(body.data(), body.size());
            return body.size();
        }

        void on_finish_impl(error_code&) override {}

        Impl& reader_;
    };

    Impl(ReaderLimits l, MemoryBudget& b)
        : maxHeaderBytes(l.maxHeaderBytes),
          maxBodyBytes(l.maxBodyBytes),
          smallBodyBytes(l.smallBodyBytes),
          largeBodyAllowed(std::move(l.largeBodyAllowed)),
          trustedProxies(std::move(l.trustedProxies)),
          budget(b) {}

    ~Impl() { release(); }

    void start() {
        release();
        FreeText(body);
        raw = RawHead{};
        head.reset();
        failure = HeadError{};
        inBody = false;
        overBudget = false;
        overLimit = false;
        bodyLimit = maxBodyBytes;
        bodyRoom = maxBodyBytes;
        largeAsked = false;
        headTaken = 0;
        share = Share::Members;
        parser.emplace(*this);
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
        // Declared lengths, chunk sizes included, are refused by the parser once they pass the limit.
        parser->body_limit(std::uint64_t{maxBodyBytes});
    }

    void release() {
        if (held > 0) budget.Release(held, share);
        held = 0;
    }

    // Whether this request may send a body above the small size: a member's may, and draws from
    // the members' part of the budget; an anonymous one draws from its own share (asked once,
    // when the head shows a body).
    bool mayBeLarge() {
        if (!largeAsked) {
            largeAsked = true;
            const bool member = !largeBodyAllowed || largeBodyAllowed(head->request);
            bodyLimit = member ? maxBodyBytes : smallBodyBytes;
            share = member ? Share::Members : Share::Anonymous;
        }
        return bodyLimit > smallBodyBytes;
    }

    // Makes room for n more body bytes as they arrive: the string and its share of the budget
    // grow together by doubling, up to the declared length (or the limit of a chunked body), so
    // that a head declaring a large body holds nothing until its bytes come. Nothing is
    // admitted beyond the budget.
    bool grow(std::size_t n) {
        std::size_t need = body.size() + n;
        if (need <= held) return true;
        if (need > smallBodyBytes && !mayBeLarge()) {
            overLimit = true;
            return false;
        }
        std::size_t grown = std::min(std::max({need, 2 * held, kFirstBodyRoom}), bodyRoom);
        grown = std::max(grown, need);
        if (!budget.Reserve(grown - held, share)) {
            overBudget = true;
            return false;
        }
        held = grown;
        body.reserve(grown);
        return true;
    }

    Step fail(HeadError e) {
        failure = std::move(e);
        return Step::Fail;
    }

    Step onHead() {
        head.emplace();
        auto checked = CheckHead(raw, remoteAddr, *head, &trustedProxies);
        raw = RawHead{};
        if (!checked) {
            head.reset();
            return fail(checked.error());
        }
        const Head& h = *head;
        // The parser must frame the body as our rules read it.
        if (h.chunked != parser->chunked() ||
            (!h.chunked && static_cast<std::uint64_t>(h.contentLength) != parser->content_length().value_or(0))) {
            return fail(HeadError{400, "malformed HTTP request"});
        }
        if (!h.chunked && static_cast<std::uint64_t>(h.contentLength) > maxBodyBytes) return fail(HeadError{413, ""});
        // Whose body it is decides its limit and its share of the budget. A small body (a sign-in,
        // a comment) takes its room at once from the anonymous share, and asks whose it is only
        // when that share is full, so that most requests are not looked up twice.
        if (!h.chunked && h.contentLength > 0 && static_cast<std::size_t>(h.contentLength) <= kFirstBodyRoom) {
            const auto length = static_cast<std::size_t>(h.contentLength);
            if (budget.Reserve(length, Share::Anonymous)) {
                share = Share::Anonymous;
                largeAsked = true;
                bodyLimit = smallBodyBytes;
            } else if (mayBeLarge(), share != Share::Members || !budget.Reserve(length, Share::Members)) {
                return fail(HeadError{503, "too many request bodies in progress"});
            }
            held = length;
        } else if (h.chunked || h.contentLength > 0) {
            mayBeLarge();
        }
        if (!h.chunked) {
            auto length = static_cast<std::size_t>(h.contentLength);
            // Refused from the head alone; the room for the body is made as its bytes come.
            if (length > smallBodyBytes && !mayBeLarge()) return fail(HeadError{413, ""});
            bodyRoom = length;
        }
        if (parser->is_done()) return Step::Done;
        inBody = true;
        parser->eager(true);
        // Trailers have a head's limit of their own.
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
        return Step::Head;
    }

    Step putHead(std::string_view data, std::size_t& used) {
        if (!parser->got_some()) {
            // Empty lines before a request line are skipped (some clients send one after a body).
            while (used < data.size() && (data[used] == '\r' || data[used] == '\n')) ++used;
        }
        while (used < data.size()) {
            // The parser takes the request line and each complete field as they come and applies
            // its limit to what it has not taken yet: the limit of the whole head is ours.
            if (headTaken >= maxHeaderBytes) return fail(HeadError{431, ""});
            parser->header_limit(
                static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes - headTaken, UINT32_MAX)));
            error_code ec;
            std::size_t n = parser->put(net::buffer(data.data() + used, data.size() - used), ec);
            used += n;
            headTaken += n;
            if (!ec && parser->is_header_done()) return onHead();
            if (ec == bhttp::error::need_more) return Step::More;
            if (ec) return fail(headErrorFor(ec, data.substr(used)));
            if (n == 0) return Step::More;
        }
        return Step::More;
    }

    Step putBody(std::string_view data, std::size_t& used) {
        while (!parser->is_done()) {
            error_code ec;
            std::size_t n = parser->put(net::buffer(data.data() + used, data.size() - used), ec);
            used += n;
            if (overBudget) return fail(HeadError{503, "too many request bodies in progress"});
            if (overLimit) return fail(HeadError{413, ""});
            if (ec == bhttp::error::body_limit) return fail(HeadError{413, ""});
            // A trailer field over its limit.
            if (ec == bhttp::error::header_limit) return fail(HeadError{431, ""});
            // Malformed chunks end the connection: nothing after them can be trusted to be a request.
            if (ec && ec != bhttp::error::need_more) return fail(HeadError{400, "malformed chunked encoding"});
            if (ec || n == 0) return pendingCheck(data.substr(used));
        }
        inBody = false;
        return Step::Done;
    }

    // The parser waits for more while it holds a chunk line or the trailers in part: neither may
    // grow without bound.
    Step pendingCheck(std::string_view pending) {
        if (pending.size() <= kMaxChunkLineBytes) return Step::More;
        // The line end of the chunk before belongs to this line's wait.
        if (pending.starts_with("\r\n")) pending.remove_prefix(2);
        std::string_view line = pending.substr(0, kMaxChunkLineBytes + 2);
        if (line.find("\r\n") == std::string_view::npos && pending.size() > kMaxChunkLineBytes + 1) {
            return fail(HeadError{400, "malformed chunked encoding"});
        }
        // The size line is complete: what follows is the trailer section of the last chunk.
        if (pending.size() > maxHeaderBytes) return fail(HeadError{431, ""});
        return Step::More;
    }

    const std::size_t maxHeaderBytes;
    const std::size_t maxBodyBytes;
    const std::size_t smallBodyBytes;
    const std::function<bool(const Request&)> largeBodyAllowed;
    const TrustedProxies trustedProxies;
    MemoryBudget& budget;
    Share share = Share::Members;  // what the body draws from
    std::string remoteAddr;
    std::optional<Parser> parser;
    RawHead raw;
    std::optional<Head> head;
    std::string body;
    std::size_t held = 0;       // bytes of the budget taken for this request's body
    std::size_t headTaken = 0;  // bytes of the head the parser has taken so far
    bool inBody = false;
    bool overBudget = false;    // the budget refused more room for the body
    bool overLimit = false;     // the body passed the limit of its request
    bool largeAsked = false;    // whether largeBodyAllowed was asked for this request
    std::size_t bodyLimit = 0;  // the limit of this request's body
    std::size_t bodyRoom = 0;   // the most room the body can need (its declared length)
    HeadError failure;
};

RequestReader::RequestReader(ReaderLimits limits, MemoryBudget& budget)
    : impl_(std::make_unique<Impl>(std::move(limits), budget)) {
    impl_->start();
}

RequestReader::~RequestReader() = default;

void RequestReader::SetRemoteAddr(std::string addr) { impl_->remoteAddr = std::move(addr); }

void RequestReader::Next() { impl_->start(); }

RequestReader::Step RequestReader::Put(std::string_view data, std::size_t& used) {
    used = 0;
    Impl& im = *impl_;
    if (im.parser->is_done()) return Step::Done;
    return im.inBody ? im.putBody(data, used) : im.putHead(data, used);
}

bool RequestReader::Started() const { return impl_->parser->got_some(); }

bool RequestReader::InBody() const { return impl_->inBody; }

std::size_t RequestReader::BodyBytes() const { return impl_->body.size(); }

Share RequestReader::BodyShare() const { return impl_->share; }

std::size_t RequestReader::HeadRoom() const {
    return impl_->maxHeaderBytes - std::min(impl_->headTaken, impl_->maxHeaderBytes);
}

const Head& RequestReader::CurrentHead() const { return *impl_->head; }

Head RequestReader::TakeRequest() {
    Impl& im = *impl_;
    Head h = std::move(*im.head);
    im.head.reset();
    const bool hasBody = !im.body.empty();
    h.request.SetBody(std::move(im.body));
    FreeText(im.body);
    if (hasBody && &im.budget != &UnboundedBudget())
        h.request.SetBodyMemory(std::make_shared<budgetShare>(im.budget, im.share));
    return h;
}

void RequestReader::ReleaseBody() { impl_->release(); }

const HeadError& RequestReader::Failure() const { return impl_->failure; }

std::expected<Head, HeadError> ParseHead(std::string_view head, std::string remoteAddr) {
    // Empty lines before the request line are tolerated, as the server does.
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
    if (head.empty()) return std::unexpected(HeadError{400, "empty request"});
    RequestReader reader(ReaderLimits{}, UnboundedBudget());
    reader.SetRemoteAddr(std::move(remoteAddr));
    std::size_t used = 0;
    switch (reader.Put(head, used)) {
        case RequestReader::Step::Fail: return std::unexpected(reader.Failure());
        case RequestReader::Step::More: return std::unexpected(HeadError{400, "malformed HTTP request"});
        case RequestReader::Step::Head:
        case RequestReader::Step::Done: break;
    }
    return reader.TakeRequest();
}

}  // namespace qrv::platform::http::internal
