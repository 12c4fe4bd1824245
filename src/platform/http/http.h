// HTTP/1.1 server adapter: requests, response writers, handlers and the server itself. Form
// values of a body come before those of the query, header keys are kept in canonical form, and an
// answer without a content type gets one judged from its body.
#pragma once

#include <any>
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
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace qrv::platform::http {

// ---------------------------------------------------------------------------------------------
// Header fields and query values

// The canonical form of a header key: the first letter and every letter after "-" upper case,
// the rest lower case ("content-type" → "Content-Type"). A key holding a space or a character
// that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields: keys in canonical form, each with one or more values in the order received or
// added. Every operation canonicalises the key it is given, so look-ups ignore case.
class Header {
public:
    // A field's values: nearly every field has one, held in place, so a field costs no list of
    // its own.
    using FieldValues = boost::container::small_vector<std::string, 1>;
    // Ordered by key; looked up by any string form of a key without making a string of it.
    using Map = std::map<std::string, FieldValues, std::less<>>;

    Header() = default;
    Header(const Header& o) : fields_(o.fields_) {}
    // Moving from a header that is to keep its fields before a change makes that copy first.
    Header(Header&& o) : fields_((o.beforeChange(), std::move(o.fields_))) {}
    Header& operator=(const Header& o) {
        if (this != &o) {
            beforeChange();
            fields_ = o.fields_;
        }
        return *this;
    }
    Header& operator=(Header&& o) {
        if (this != &o) {
            beforeChange();
            o.beforeChange();
            fields_ = std::move(o.fields_);
        }
        return *this;
    }
    ~Header() = default;

    // The first value, or "" when the key is absent.
    std::string Get(std::string_view key) const;
    // All values (empty when absent).
    std::vector<std::string> Values(std::string_view key) const;
    bool Has(std::string_view key) const;
    // Replaces every value of the key by one value (an empty value is a value).
    void Set(std::string_view key, std::string_view value);
    void Add(std::string_view key, std::string_view value);
    void Del(std::string_view key);

    // Keys without canonicalisation, for the rare key that must stay as written.
    Map& Raw() {
        beforeChange();
        return fields_;
    }
    const Map& Raw() const { return fields_; }
    // Entries sorted by key, the order in which they are written out.
    Map::const_iterator begin() const { return fields_.begin(); }
    Map::const_iterator end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }

    bool operator==(const Header& o) const { return fields_ == o.fields_; }

private:
    friend class ResponseRecorder;

    // The values of the field of a canonical key, an empty list for a new field.
    FieldValues& field(std::string_view canonicalKey);

    // Makes the copy that keepBeforeChange_ asks for, once, before the fields change.
    void beforeChange() {
        if (keepBeforeChange_ != nullptr) std::exchange(keepBeforeChange_, nullptr)->emplace(*this);
    }

    Map fields_;
    // Where the fields as they are now go before they first change (the answer's fields of the
    // moment its status was sent, so that sending the status copies nothing); not copied with
    // the header.
    std::optional<Header>* keepBeforeChange_ = nullptr;
};

// URL query or form values: keys as written (case matters), values in order.
class Values {
public:
    using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

    std::string Get(std::string_view key) const;
    std::vector<std::string> GetAll(std::string_view key) const;
    bool Has(std::string_view key) const;
    void Set(std::string_view key, std::string_view value);
    void Add(std::string_view key, std::string_view value);
    void Del(std::string_view key);
    // "a=1&b=2" with keys sorted and each part escaped as a query value ("+" for a blank).
    std::string Encode() const;

    Map& Raw() { return values_; }
    const Map& Raw() const { return values_; }
    Map::const_iterator begin() const { return values_.begin(); }
    Map::const_iterator end() const { return values_.end(); }
    bool empty() const { return values_.empty(); }

    bool operator==(const Values&) const = default;

private:
    Map values_;
};

// Parses a query ("a=1&b=x+y&c=%21"): "+" is a blank, percent escapes are decoded. Pairs that
// do not decode (or hold a ";") are skipped; the first such problem is returned as the error
// beside the values that did decode.
std::pair<Values, std::optional<std::string>> ParseQuery(std::string_view query);

// Percent-decoding of a query part ("+" is a blank) and of a path part ("+" stays).
std::optional<std::string> QueryUnescape(std::string_view s);
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-encoding as a query value (blank → "+") and as a path segment (blank → "%20").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Cookies

enum class SameSite { Unset, Default, Lax, Strict, None };

struct Cookie {
    std::string Name;
    std::string Value;
    std::string Path;
    std::string Domain;
    // Absent: no Expires attribute.
    std::optional<std::chrono::system_clock::time_point> Expires;
    // 0: no Max-Age attribute; negative: "Max-Age=0" (delete now); positive: that many seconds.
    int MaxAge = 0;
    bool Secure = false;
    bool HttpOnly = false;
    http::SameSite SameSite = http::SameSite::Unset;

    // The Set-Cookie form ("name=value; Path=/; Expires=…; Max-Age=…; HttpOnly; …"), with
    // invalid bytes of name and value dropped; "" for a cookie whose name is not a valid token.
    std::string String() const;
};

// Parses the cookies of Cookie header values, leniently: pairs split at ";",
// names that are no token and values with forbidden bytes are skipped, surrounding double
// quotes of a value are removed. With a name given, only cookies of that name.
std::vector<Cookie> ParseCookies(const std::vector<std::string>& cookieHeaderValues,
                                 std::optional<std::string_view> name = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Requests

// The largest urlencoded or multipart body a request made without the server parses as a form.
inline constexpr std::size_t kDefaultMaxFormBytes = std::size_t{10} << 20;
// The most fields a form (urlencoded or multipart body, or the query) may hold; no page sends
// nearly as many. A body with more is not parsed (ParseForm answers kTooManyFormFields) and a
// target whose query holds more is refused.
inline constexpr std::size_t kMaxFormFields = 10000;
// What a parsed form field costs at most beyond its bytes (keys, vectors, map nodes), taken
// from the request's body memory before a form is parsed.
inline constexpr std::size_t kFormFieldBytes = 256;
inline constexpr std::string_view kTooManyFormFields = "http: too many form fields";
inline constexpr std::string_view kNoMemoryForForm = "http: no memory left to parse the form now";

// Memory that a request takes for what it makes of its body (a parsed form, a JSON tree), from
// the same budget as the bodies themselves; given back when the request goes.
class BodyMemory {
public:
    virtual ~BodyMemory() = default;
    // Takes n bytes; false when the budget cannot give them now (nothing is taken then).
    virtual bool Take(std::size_t n) = 0;
};

// A key of a request's per-request values. A plain text key is equal to the same text; a key
// made with Typed<Tag>(text) carries its tag type too, so no plain text (nor a key of another
// tag) equals it: packages use their own tag type for keys that others must not find by text.
class ContextKey {
public:
    ContextKey(std::string_view name) : name_(name), tag_(typeid(void)) {}
    ContextKey(const char* name) : name_(name), tag_(typeid(void)) {}
    ContextKey(const std::string& name) : name_(name), tag_(typeid(void)) {}

    template <class Tag>
    static ContextKey Typed(std::string_view name) {
        ContextKey k(name);
        k.tag_ = std::type_index(typeid(Tag));
        return k;
    }

    const std::string& Name() const { return name_; }
    bool IsPlain() const { return tag_ == std::type_index(typeid(void)); }
    bool operator==(const ContextKey& o) const { return name_ == o.name_ && tag_ == o.tag_; }

private:
    std::string name_;
    std::type_index tag_;
};

// One part of a multipart form that carries a file.
struct FileHeader {
    std::string Filename;  // as sent (not checked: use only its last path element)
    http::Header Header;   // the part's own header ("Content-Disposition", "Content-Type")
    std::string Content;   // the file's bytes
    std::int64_t Size() const { return static_cast<std::int64_t>(Content.size()); }
    std::string ContentType() const { return Header.Get("Content-Type"); }
};

struct MultipartForm {
    Values Value;                                         // the plain fields
    std::map<std::string, std::vector<FileHeader>> File;  // the file fields
};

// ---------------------------------------------------------------------------------------------
// Client addresses

// The host of "ip:port" or "[v6]:port" (a text without a port as it is).
std::string_view HostOf(std::string_view addr);

// The reverse proxies whose X-Forwarded-For is believed: addresses or prefixes
// ("192.0.2.10", "10.0.0.0/8", "2001:db8::/32"). None by default.
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Entries separated by commas or white space; an entry that is no address or prefix is an
    // error that names it.
    static std::expected<TrustedProxies, std::string> Parse(std::string_view list);

    bool Empty() const { return nets_.empty(); }
    // Whether the address (bare, without a port) is one of them.
    bool Contains(std::string_view host) const;
    // The client of a request that came from peerHost: for a trusted peer, the last address
    // of the X-Forwarded-For values (in order) that is not itself trusted, or the last trusted
    // one when every address is trusted or the next one is no address; for any other peer,
    // peerHost (the header is ignored).
    std::string ClientOf(std::string_view peerHost, const std::vector<std::string>& forwardedFor) const;

private:
    struct Net {
        unsigned char bytes[16]{};  // IPv4 as IPv4-mapped IPv6
        int bits = 128;
    };
    std::vector<Net> nets_;
};

// What a request is made from: the request line, the header fields as received (in order),
// the body and the peer's address. Request::Make checks it (see there).
struct RequestParts {
    std::string method;
    std::string target;  // the request target as sent ("/a%20b?x=1")
    std::string proto = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddr;  // "ip:port"
    // The client's address (without port); empty: the host of remoteAddr.
    std::string clientAddr;
};

class Request {
public:
    // A GET of "/" with nothing else; use NewRequest or Make for real ones.
    Request();

    // Checks and builds a request: the method must be a token, the target an origin form
    // ("/path?query"), "*" or an absolute URL, its path must decode, header names must be tokens
    // and values free of control characters other than tab, HTTP/1.1 needs exactly one Host.
    // The error text is the reason for a "400 Bad Request" answer.
    static std::expected<Request, std::string> Make(RequestParts parts);
    // Make into this request, which must be as Request() made it: the same checks and error
    // texts, without moving the request afterwards. After an error the request is not to be used.
    std::expected<void, std::string> MakeInPlace(RequestParts parts);

    const std::string& Method() const { return method_; }
    // The request target exactly as sent.
    const std::string& RequestURI() const { return requestURI_; }
    // The decoded path ("/a b" for "/a%20b").
    const std::string& Path() const { return path_; }
    // The path as it appeared on the wire when that is a valid encoding of Path, otherwise Path
    // escaped.
    std::string EscapedPath() const;
    // The query after "?", undecoded, without the "?".
    const std::string& RawQuery() const { return rawQuery_; }
    // The parsed query (pairs that do not decode are left out).
    const Values& Query() const { return query_; }
    const std::string& Proto() const { return proto_; }
    // From the Host header (or the absolute target); the Host field is not kept in Header().
    const std::string& Host() const { return host_; }
    // The peer of the connection ("ip:port").
    const std::string& RemoteAddr() const { return remoteAddr_; }
    // The client's address without a port: the peer's, or behind a trusted proxy the one its
    // X-Forwarded-For names (see TrustedProxies). Per-address bounds and the log take this one.
    const std::string& ClientAddr() const { return clientAddr_; }
    void SetClientAddr(std::string addr) { clientAddr_ = std::move(addr); }
    // Header fields, except Host and Transfer-Encoding, which have their own accessors.
    http::Header& Header() { return header_; }
    const http::Header& Header() const { return header_; }
    const std::vector<std::string>& TransferEncoding() const { return transferEncoding_; }
    // The declared length; -1 when the body came chunked.
    std::int64_t ContentLength() const { return contentLength_; }

    // The whole body. Reading it does not consume it: every stage sees the same bytes.
    const std::string& Body() const { return body_; }
    // Moves the body out (the server sends it so); the recorder's body is empty afterwards.
    std::string TakeBody() {
        std::string body = std::move(body_);
        body_.clear();
        return body;
    }
    // Replaces the body (and forgets forms parsed from the old one).
    void SetBody(std::string body);

    std::vector<http::Cookie> Cookies() const;
    // The first cookie of that name.
    std::optional<http::Cookie> Cookie(std::string_view name) const;

    // Form values. Form: for POST, PUT and PATCH the urlencoded body's values before the query's,
    // for other methods the query's only; the plain fields of a multipart body follow. PostForm:
    // the body's values only. Parsing happens once, on first use; a body that does not parse (or a
    // form body above MaxFormBytes) contributes nothing, and ParseForm reports why.
    std::string FormValue(std::string_view name) const;
    std::string PostFormValue(std::string_view name) const;
    const Values& Form() const;
    const Values& PostForm() const;
    std::expected<void, std::string> ParseForm() const;
    // The multipart form (fields and files) of a multipart/form-data body.
    std::expected<const http::MultipartForm*, std::string> ParseMultipartForm() const;
    // The first file of a multipart field; "http: no such file" when absent.
    std::expected<FileHeader, std::string> FormFile(std::string_view name) const;
    // The largest urlencoded or multipart body parsed as a form (kDefaultMaxFormBytes; the server
    // sets its body limit on the requests it serves).
    std::size_t MaxFormBytes() const { return maxFormBytes_; }
    void SetMaxFormBytes(std::size_t n) { maxFormBytes_ = n; }

    // Takes n bytes of memory for what is made of the body (the server's body budget for the
    // requests it serves; always granted for a request made without one).
    bool TakeBodyMemory(std::size_t n) const { return !bodyMemory_ || bodyMemory_->Take(n); }
    void SetBodyMemory(std::shared_ptr<BodyMemory> memory) { bodyMemory_ = std::move(memory); }

    // The route pattern that matched the request ("/:container/:project/"), set by the router that
    // serves it; "" until one does. The text is shared, not copied.
    const std::string& Pattern() const;
    void SetPattern(std::shared_ptr<const std::string> pattern) { pattern_ = std::move(pattern); }

    // Per-request values: a later SetValue with an equal key replaces the earlier value, and every
    // stage holding this request sees it.
    void SetValue(const ContextKey& key, std::any value);
    // The value, or nullptr when the key was never set.
    const std::any* Value(const ContextKey& key) const;
    // The value as a T, or nullptr when absent or of another type.
    template <class T>
    const T* ValueAs(const ContextKey& key) const {
        const std::any* v = Value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

private:
    void parseForms() const;

    std::string method_ = "GET";
    std::string requestURI_ = "/";
    std::string path_ = "/";
    std::string rawPath_ = "/";
    std::string rawQuery_;
    Values query_;
    std::string proto_ = "HTTP/1.1";
    std::string host_;
    std::string remoteAddr_;
    std::string clientAddr_;
    http::Header header_;
    std::vector<std::string> transferEncoding_;
    std::int64_t contentLength_ = 0;
    std::string body_;
    std::vector<std::pair<ContextKey, std::any>> values_;
    std::shared_ptr<const std::string> pattern_;
    std::size_t maxFormBytes_ = kDefaultMaxFormBytes;
    std::shared_ptr<BodyMemory> bodyMemory_;

    // Parsed on first use.
    mutable bool formsParsed_ = false;
    mutable Values form_;
    mutable Values postForm_;
    mutable std::optional<std::string> formError_;
    mutable std::optional<http::MultipartForm> multipart_;
    mutable std::optional<std::string> multipartError_;
};

// A request for tests, made without a socket: target is a path with query ("/x?a=1") or an
// absolute URL; Host "example.com" unless the headers or the target name one, remote address
// "192.0.2.1:1234", the content length that of the body. An invalid target throws
// std::invalid_argument.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {});

// ---------------------------------------------------------------------------------------------
// Responses

// A part of an open file that is an answer's body: length bytes from offset. The server sends
// it from the file piece by piece, so that a download holds no copy of the file whatever its
// size. The descriptor is closed when the last holder lets go.
class FileBody {
public:
    // Takes the descriptor (closed also when the arguments are refused).
    FileBody(int fd, std::uint64_t offset, std::uint64_t length);
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int Fd() const { return fd_; }
    std::uint64_t Offset() const { return offset_; }
    std::uint64_t Length() const { return length_; }
    // Up to n bytes from at (counted from Offset), fewer at the end of the part or of the file;
    // an error when the file cannot be read.
    std::expected<std::string, std::string> Read(std::uint64_t at, std::size_t n) const;

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// What a handler answers through. Changes to Header() after WriteHeader (or the first Write)
// have no effect on the answer.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // The header fields to send.
    virtual http::Header& Header() = 0;
    // Sends the status (100–999; anything else throws std::invalid_argument). Only the first call
    // counts. 1xx codes other than 101 are ignored.
    virtual void WriteHeader(int status) = 0;
    // Appends to the body, sending status 200 first when none was sent. Fails for an answer whose
    // status allows no body (204, 304).
    virtual std::expected<std::size_t, std::string> Write(std::string_view data) = 0;
    // Write for a body built whole in a buffer of its own, handing the buffer over: the recorder
    // the server answers from takes it as the body when nothing was written before, and the
    // server sends it behind the head in one gather write, so the body is never copied. Writers
    // that do not keep the body write it as Write does.
    virtual std::expected<std::size_t, std::string> WriteBuffer(std::string&& data) { return Write(data); }
    // Write for a body kept elsewhere that does not change (a file read once): the recorder the
    // server answers from holds it, shared, when nothing was written before, so it is neither
    // copied nor freed per answer. Writers that do not keep the body write it as Write does.
    virtual std::expected<std::size_t, std::string> WriteShared(std::shared_ptr<const std::string> data) {
        return Write(*data);
    }
    // Write for a part of a file: the recorder the server answers from keeps the file when
    // nothing was written before, and the server sends it from the file in pieces. Writers that
    // do not keep files write it as Write does, a piece at a time.
    virtual std::expected<std::size_t, std::string> WriteFile(std::shared_ptr<const FileBody> file);
};

// A response writer that keeps everything in memory: the server answers from it once the
// handler returns, and tests read it.
class ResponseRecorder : public ResponseWriter {
public:
    ResponseRecorder() = default;
    ResponseRecorder(const ResponseRecorder& o);
    ResponseRecorder(ResponseRecorder&& o) noexcept;
    ResponseRecorder& operator=(const ResponseRecorder& o);
    ResponseRecorder& operator=(ResponseRecorder&& o) noexcept;
    ~ResponseRecorder() override = default;

    http::Header& Header() override { return header_; }
    void WriteHeader(int status) override;
    std::expected<std::size_t, std::string> Write(std::string_view data) override;
    std::expected<std::size_t, std::string> WriteBuffer(std::string&& data) override;
    std::expected<std::size_t, std::string> WriteShared(std::shared_ptr<const std::string> data) override;
    std::expected<std::size_t, std::string> WriteFile(std::shared_ptr<const FileBody> file) override;

    // The status sent, 200 when the handler sent none.
    int Code() const { return wroteHeader_ ? status_ : 200; }
    bool WroteHeader() const { return wroteHeader_; }
    // The body; one written as a file is read for it (tests), the server sends it from the file.
    const std::string& Body() const;
    // The body's length in bytes, without reading a file.
    std::size_t BodySize() const;
    // The file given by WriteFile, taken out, or null when the body is not one.
    std::shared_ptr<const FileBody> TakeFile() { return std::move(file_); }
    const FileBody* File() const { return file_.get(); }
    // Moves the body out (a shared one is copied); the recorder's body is empty afterwards.
    std::string TakeBody();
    // The shared body given by WriteShared, taken out, or null when the body is the recorder's
    // own (TakeBody gives that).
    std::shared_ptr<const std::string> TakeSharedBody() { return std::move(shared_); }
    // The header fields as they go on the wire: those of the moment the status was sent (the live
    // ones when it was not), with a sniffed Content-Type added when the handler set none, wrote a
    // body and the status allows one, names that are no token left out, and CR, LF and other
    // control characters in values replaced by a blank.
    http::Header ResultHeader() const;
    // The header fields of the moment the status was sent (the live ones when it was not), as
    // the handler set them.
    const http::Header& SentHeader() const { return sentHeader_ ? *sentHeader_ : header_; }

private:
    // After the status is sent, header_ keeps its fields of that moment in sentHeader_ before it
    // first changes; until then the two are the same.
    void keepSentFields();

    http::Header header_;
    std::optional<http::Header> sentHeader_;
    bool wroteHeader_ = false;
    int status_ = 200;
    std::string body_;
    // The whole body when it came from WriteShared; body_ is empty then.
    std::shared_ptr<const std::string> shared_;
    // Or the file it came from (WriteFile); body_ holds what Body() read of it.
    std::shared_ptr<const FileBody> file_;
};

// What size of buffer to build an answer body in, per kind of answer (a route's pattern and a
// template's name, say), learnt from the bodies written: a larger body raises a kind's size at
// once, smaller ones lower it step by step, so a body of the usual size is built without growing
// its buffer. Bounded in the kinds it keeps; safe to use from many threads.
class BodySizeHints {
public:
    explicit BodySizeHints(std::size_t maxKinds = 1024);
    ~BodySizeHints();
    BodySizeHints(const BodySizeHints&) = delete;
    BodySizeHints& operator=(const BodySizeHints&) = delete;

    // The bytes to reserve for a body of the kind (0 for a kind not seen).
    std::size_t Get(std::string_view kind) const;
    void Record(std::string_view kind, std::size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The media type of data judged from its first 512 bytes (HTML and XML markup, PDF, images,
// archives, UTF-16 and UTF-8 text with their BOMs, other text as "text/plain; charset=utf-8",
// everything else "application/octet-stream").
std::string DetectContentType(std::string_view data);

// The reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string StatusText(int code);

// Replaces CR, LF and every other control character (and DEL) by a blank.
std::string SanitizeHeaderValue(std::string_view value);

// Answers a plain-text error: text and a line break, with "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff"; a Content-Length the handler set is dropped.
void Error(ResponseWriter& w, std::string_view text, int code);

// Adds the cookie as a "Set-Cookie" header (nothing for a cookie with an invalid name).
void SetCookie(ResponseWriter& w, const http::Cookie& cookie);

// The shortest path equal to p ("." and ".." segments and repeated slashes removed; "" becomes
// "."; a trailing slash is dropped except for "/").
std::string CleanPath(std::string_view p);

// Answers a redirect to url with the status: a relative url is joined to the directory of the
// request's (decoded) path and cleaned, keeping a trailing slash and the query; "Location"
// carries it with bytes beyond ASCII percent-encoded; GET and HEAD answers get
// "text/html; charset=utf-8" and GET a short link body, unless the handler set a content type.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// ---------------------------------------------------------------------------------------------
// Handlers

// Serves requests. The server calls one handler from many threads at once, each request on one
// thread from start to end.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFn = std::function<void(ResponseWriter&, Request&)>;

// A function as a Handler.
class HandlerFunc final : public Handler {
public:
    explicit HandlerFunc(HandlerFn fn) : fn_(std::move(fn)) {}
    void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

private:
    HandlerFn fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

// Runs a handler on a request and returns the recorder (tests).
ResponseRecorder Serve(Handler& handler, Request& request);

// ---------------------------------------------------------------------------------------------
// Server

// Threads of the pool that runs the connections and the handlers at most. A handler may block
// (on the database, on password hashing); that stalls only its own thread, never other
// connections.
inline constexpr std::size_t kWorkers = 64;
// The threads of a server by default: four per core the process may run on, at least 8 and at
// most kWorkers.
std::size_t DefaultWorkers();
// Open connections of one client address at most by default.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 256;
// The key of a client address for the bounds kept per client (connections, failed sign-ins):
// an IPv4 address as it is, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one client
// holds a whole /64, and an IPv4-mapped IPv6 address as the IPv4 one. Takes the address with or
// without a port ("192.0.2.1:80", "[2001:db8::1]:80", "2001:db8::1"), as RemoteAddr gives it;
// text that is no address is returned as it is.
std::string ClientKey(std::string_view address);
// Whether a request's handler may wait for a lock or the database's write turn, judged by its
// method: the state-changing ones (POST, PUT, PATCH, DELETE).
bool MayWaitByMethod(const Request& r);
// The longest request head (request line and fields); a longer one is answered 431. Browsers and
// API clients send a few KiB at most (cookies included); every head read in part is held in
// memory, so a larger bound only serves those who would hold it.
inline constexpr std::size_t kDefaultMaxHeaderBytes = std::size_t{64} << 10;
// The longest name or value of one header field (or trailer field): one that long or longer is
// answered 431 whatever the head limit.
inline constexpr std::size_t kMaxHeaderFieldBytes = std::size_t{64} << 10;
// The most fields of one request head (Host included); one more is answered 431. Browsers send
// about twenty, proxies add a few. Each field costs its record beside its bytes, so that a head of
// thousands of tiny fields would hold many times what its bytes count for in the memory budget.
inline constexpr std::size_t kMaxHeaderFields = 128;
// The longest request body unless the program sets its own; a longer one is answered 413.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{256} << 20;
// What all connections together may hold in memory for their requests: heads being read, bodies
// with what their requests make of them (BodyMemory), and answers queued for writing. A request
// whose memory would pass it is answered 503 with Retry-After, so that no number of connections
// can exhaust memory. Bodies take it as their bytes arrive, not from the declared length.
inline constexpr std::size_t kDefaultMemoryBudgetBytes = std::size_t{1} << 30;
// The parts of it that anonymous requests, and heads not yet read whole, may hold: the rest
// stays for members.
inline constexpr std::size_t kDefaultAnonymousBudgetBytes = std::size_t{256} << 20;
inline constexpr std::size_t kDefaultHeadBudgetBytes = std::size_t{256} << 20;
// The body limit of requests whose head does not admit a larger one (anonymous requests, see
// ServerOptions::largeBodyAllowed).
inline constexpr std::size_t kDefaultSmallBodyBytes = std::size_t{1} << 20;
// The slowest a body may come: a connection whose body falls behind this average rate (after
// the grace below) is closed and gives its share of the budget back.
inline constexpr std::size_t kDefaultMinBodyBytesPerSecond = std::size_t{16} << 10;
inline constexpr std::chrono::seconds kDefaultBodyRateGrace{10};
// The least progress of an answer's writing per write time-out (see ServerOptions): far below
// any real client, which takes that much in well under a second.
inline constexpr std::size_t kDefaultMinWriteBytes = std::size_t{32} << 10;
// How long an idle connection is kept while the server is near its connection bound: long enough
// for a browser's next request, short enough that idle ones make room quickly.
inline constexpr std::chrono::seconds kCrowdedIdle{5};
// Open files kept out of the connection limit (database, logs, templates, resolver).
inline constexpr std::size_t kReservedFiles = 256;

struct ServerOptions {
    // Threads running connections and handlers.
    std::size_t workers = DefaultWorkers();
    // Longest time to receive a whole request head, and the longest silence while a body is read.
    std::chrono::seconds readTimeout{30};
    // Longest an idle keep-alive connection is kept open.
    std::chrono::seconds idleTimeout{30};
    // An answer's writing must make progress: a peer that takes fewer than minWriteBytes within
    // writeTimeout is closed. The time runs from the last such step, not from the last byte, so
    // that a peer taking a byte now and then cannot keep an answer for ever.
    std::chrono::seconds writeTimeout{30};
    std::size_t minWriteBytes = kDefaultMinWriteBytes;
    // Heads above this are refused with 431.
    std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
    // Bodies above this are refused with 413 and the connection closed (they are held in memory).
    // The form parsers of the requests served accept bodies up to this size too.
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Bytes held at once for requests over all connections of this server (heads, bodies and
    // what is made of them, answers queued), and the shares of anonymous requests and of heads.
    std::size_t memoryBudgetBytes = kDefaultMemoryBudgetBytes;
    std::size_t anonymousBudgetBytes = kDefaultAnonymousBudgetBytes;
    std::size_t headBudgetBytes = kDefaultHeadBudgetBytes;
    // The body limit of requests that largeBodyAllowed does not admit (413 above it).
    std::size_t smallBodyBytes = kDefaultSmallBodyBytes;
    // Whether a request (its head) comes from a member: its body may pass smallBodyBytes, up to
    // maxBodyBytes, and what it holds comes from the members' part of the budget, not the
    // anonymous share, and its place in the handlers from the members' part (see mayWait). Asked
    // once for a request with a body, for a request without one that may wait, and for a large
    // answer when the anonymous share is full, on a thread of the pool. Unset: every request is
    // a member's.
    std::function<bool(const Request&)> largeBodyAllowed;
    // The least average rate of a body after the grace; 0: no such rule (the read time-out
    // still holds).
    std::size_t minBodyBytesPerSecond = kDefaultMinBodyBytesPerSecond;
    std::chrono::seconds bodyRateGrace = kDefaultBodyRateGrace;
    // Header fields every answer carries, the server's own answers too, unless its handler set
    // the field itself; written from lines built once when the server is made.
    std::vector<std::pair<std::string, std::string>> answerHeaders;
    // Open connections at most; 0: the open-file limit (raised to its hard limit when serving
    // starts) less kReservedFiles. At the bound, the address holding the most connections gives
    // its oldest idle one up for a new connection of an address holding fewer; with none idle
    // the new one is closed at once. From three quarters of the bound on, idle connections are
    // kept kCrowdedIdle at most (idleTimeout, and the wait for a new connection's first head).
    std::size_t maxConnections = 0;
    // Requests served over one connection before it is closed.
    std::size_t maxKeepAliveRequests = 1000;
    // Open connections of one client address (ClientKey) at most (loopback counts as any address): a new one
    // beyond it takes the place of the address's oldest idle connection (accepted with nothing
    // read yet, or kept alive between requests), which is closed; with none idle, the new one is
    // closed at once. 0: no such bound.
    std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    // Handlers run on all threads but one, so that a thread is always left for the event loop;
    // requests whose handler may wait (mayWait; unset: MayWaitByMethod) have at most
    // waitingHandlers of them (0: a quarter of the workers, at least 2), so that reads, pages
    // and static files keep being served while writers wait their turn. Anonymous requests (see
    // largeBodyAllowed) have half the places of each kind and half the queue, so that members'
    // requests keep their places under any flood of them. A complete request that finds no
    // place waits for one without a thread, in the order of arrival, up to queueTimeout, and at
    // most maxQueuedRequests wait: beyond either it is answered 503 with Retry-After; one whose
    // client hangs up meanwhile is dropped unserved.
    std::function<bool(const Request&)> mayWait;
    std::size_t waitingHandlers = 0;
    std::chrono::seconds queueTimeout{10};
    std::size_t maxQueuedRequests = 4096;
    // Requests from these peers take their client address from X-Forwarded-For; their
    // connections are not bound per address (the proxy carries every client's), only by
    // maxConnections.
    TrustedProxies trustedProxies;
};

// Serves one handler for every request on a TCP address. Connections wait without holding a
// thread; each request's handler runs on one thread of the pool from start to end, one request
// at a time per connection; no exception leaves it (a handler that throws is answered 500).
class Server {
public:
    explicit Server(std::shared_ptr<Handler> handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds "host:port" (":8080" is every interface; port 0 takes a free one).
    std::expected<void, std::string> Listen(std::string_view address);
    // The bound port (after Listen).
    int Port() const;
    // Accepts and serves until Shutdown or a failure; returns why it stopped
    // ("http: Server closed" after Shutdown).
    std::string Serve();
    // Stops accepting and ends Serve; connections still open are closed. Safe from any thread.
    void Shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Listens on the address and serves the handler with the default options until serving fails;
// returns the error's text (a bind failure names the address and the system's reason).
std::string ListenAndServe(std::string_view address, std::shared_ptr<Handler> handler, ServerOptions options = {});

}  // namespace qrv::platform::http
