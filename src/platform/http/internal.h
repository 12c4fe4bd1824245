// Helpers shared by the files of the HTTP adapter; not for use outside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace qrv::platform::http::internal {

bool IsTokenByte(unsigned char c);
bool IsToken(std::string_view s);
// Whether a header key is its own canonical form (CanonicalHeaderKey would return it unchanged).
bool IsCanonicalKey(std::string_view key);
int HexValue(char c);
// s in double quotes, for error texts: quotes and backslashes escaped, bytes below 0x20 and from
// 0x7f on written as \xNN.
std::string QuoteBytes(std::string_view s);
std::string EscapeError(std::string_view s, std::size_t i);

// One more than the occurrences of sep in s: the pieces that s would split into.
std::size_t CountFields(std::string_view s, char sep);
std::size_t CountFields(std::string_view s, std::string_view sep);

// s without the optional white space (blanks and tabs) around a header value or list item.
std::string_view TrimOWS(std::string_view s);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

// Percent-decoding; the error names the bad escape: "invalid URL escape \"%zz\"".
std::expected<std::string, std::string> Unescape(std::string_view s, bool plusIsSpace);

enum class EscapeMode { Path, PathSegment, QueryComponent };
std::string Escape(std::string_view s, EscapeMode mode);

// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT" of a time.
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Empties s and hands its memory back. Assigning an empty string would keep the old capacity, so
// that a connection would hold on to the largest answer it ever sent.
inline void FreeText(std::string& s) noexcept { std::string().swap(s); }
void AppendHTTPDate(std::string& out, std::chrono::system_clock::time_point t);

// A media type and its parameters ("multipart/form-data; boundary=x"); keys and type lower case.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};
std::expected<MediaType, std::string> ParseMediaType(std::string_view v);

// Parses a multipart/form-data body with the given boundary.
std::expected<MultipartForm, std::string> ParseMultipart(std::string_view body, std::string_view boundary);

// What the server knows of a request head before its body: the request and the framing.
struct Head {
    Request request;
    bool chunked = false;
    std::int64_t contentLength = 0;
    bool expectContinue = false;
    bool wantsClose = false;
    // An HTTP/1.0 client that asked to keep the connection open.
    bool keepAliveAsked = false;
};

// The answer to a head that cannot be served: status and the reason text after "NNN Text: ".
struct HeadError {
    int status = 400;
    std::string reason;
};

// A request head as the parser read it: request line and the fields in the order received.
struct RawHead {
    std::string method;
    std::string target;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Our rules on a parsed head: header names and values, transfer codings, lengths, expectations,
// connection management, and the request itself (Request::Make).
// Fills h, which must be as Head() made it; the strings of raw are taken and raw is left to be
// cleared. With trusted proxies, the request's client address follows their X-Forwarded-For.
std::expected<void, HeadError> CheckHead(RawHead& raw, const std::string& remoteAddr, Head& h,
                                         const TrustedProxies* trusted = nullptr);

// Parses a request head (request line and header lines, ending with the blank line) with the
// server's reader and limits and checks it as the server does.
std::expected<Head, HeadError> ParseHead(std::string_view head, std::string remoteAddr);

// What a connection holds for a request (the head being read, the body, what the request makes
// of it, the answer queued for writing) comes from one process-wide budget. Anonymous requests and
// heads (whose sender is not known yet) each draw from a share of their own within it, so that
// neither can take the room members need.
enum class Share { Heads, Anonymous, Members };

class MemoryBudget {
public:
    struct Limits {
        std::size_t total = SIZE_MAX;
        std::size_t anonymous = SIZE_MAX;  // of the total, for anonymous requests
        std::size_t heads = SIZE_MAX;      // of the total, for heads being read
    };
    explicit MemoryBudget(Limits limits) : limits_(limits) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes n bytes for the share; false when they would pass the share or the total (nothing is
    // taken then).
    bool Reserve(std::size_t n, Share share);
    // Takes n bytes for the share even beyond its limits (what must be held whatever is left).
    void Force(std::size_t n, Share share);
    void Release(std::size_t n, Share share);
    std::size_t Used() const { return total_.load(); }
    std::size_t Used(Share share) const { return of(share).load(); }

private:
    std::atomic<std::size_t>& of(Share share) { return used_[static_cast<std::size_t>(share)]; }
    const std::atomic<std::size_t>& of(Share share) const { return used_[static_cast<std::size_t>(share)]; }
    std::size_t limitOf(Share share) const;

    const Limits limits_;
    std::atomic<std::size_t> total_{0};
    std::array<std::atomic<std::size_t>, 3> used_{};
};

// The limits a reader keeps (see ServerOptions).
struct ReaderLimits {
    std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
    std::size_t smallBodyBytes = kDefaultSmallBodyBytes;
    std::function<bool(const Request&)> largeBodyAllowed;
    TrustedProxies trustedProxies;
};
ReaderLimits LimitsOf(const ServerOptions& options);
MemoryBudget::Limits BudgetOf(const ServerOptions& options);

// A budget that never runs out (reading outside a server).
MemoryBudget& UnboundedBudget();

// The longest line of a chunk's size and extensions.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Reads the requests of one connection, one after the other, from the bytes the connection hands
// it: Beast's parser frames them, our rules (CheckHead) decide what is served, and the body is
// kept within the body limit and the budget. It does no input or output itself, so the server
// and the tests read through the same code. Nothing it is given can make it throw, except a
// failure to allocate.
class RequestReader {
public:
    enum class Step {
        More,  // all bytes given are used and the request is not complete yet
        Head,  // the head is accepted and a body follows; CurrentHead() says how (100 Continue)
        Done,  // the request is complete: TakeRequest()
        Fail,  // the request cannot be served: Failure() is the answer, the connection ends
    };

    RequestReader(ReaderLimits limits, MemoryBudget& budget);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    void SetRemoteAddr(std::string addr);

    // Begins the next request; what the last one held of the budget is given back.
    void Next();
    // Reads what it can of data and sets used to the bytes taken; call again with the rest (and
    // more bytes) until More. Empty lines before a request line are skipped.
    Step Put(std::string_view data, std::size_t& used);
    // Whether a byte of a request beyond empty lines has come.
    bool Started() const;
    // Whether the head is in and the body is being read.
    bool InBody() const;
    // The body bytes of the current request read so far.
    std::size_t BodyBytes() const;
    // The share of the budget the current request's body draws from (decided with its head).
    Share BodyShare() const;
    // The bytes the current head may still take beyond those the reader has taken of it.
    std::size_t HeadRoom() const;
    const Head& CurrentHead() const;
    // The complete request with its body (after Done). Its share of the budget stays taken until
    // Next, ReleaseBody or the end of the reader; what the request takes for its parsed body
    // (BodyMemory) comes from the same budget and goes back with the request.
    Head TakeRequest();
    void ReleaseBody();
    const HeadError& Failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The header fields every answer carries (ServerOptions::answerHeaders), as lines ready to go.
struct FixedFields {
    std::vector<std::string> keys;   // canonical
    std::vector<std::string> lines;  // "Key: value\r\n"
    std::string all;                 // every line
};
FixedFields MakeFixedFields(const std::vector<std::pair<std::string, std::string>>& fields);

// The answer of the server itself (not of a handler) to a request it does not serve; it always
// closes the connection. A 503 carries "Retry-After"; the fixed fields are added.
std::string PlainAnswer(int status, std::string_view reason, const FixedFields* fixed = nullptr);

// The handler's answer as it goes on the wire: the status line and header fields, with framing
// and connection fields the server's own, ending with the blank line. The body (the recorder's,
// none for HEAD or a status without one) is written after it and not copied into it.
// The fixed fields whose key the handler did not set are added.
std::string AnswerHead(const ResponseRecorder& rec, const Request& req, bool close, bool keepAlive10,
                       const FixedFields* fixed = nullptr);
// Whether the recorder's body goes out after AnswerHead.
bool AnswerHasBody(const ResponseRecorder& rec, const Request& req);

// Runs the handler on a complete request into rec; an exception it throws is logged and answered
// with PlainAnswer(500) in place of rec's answer (returned, and the connection is to close).
std::optional<std::string> ServeRequest(Handler& handler, Request& req, ResponseRecorder& rec,
                                        const FixedFields* fixed = nullptr);

}  // namespace qrv::platform::http::internal
