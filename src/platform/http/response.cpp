// Response writers: the in-memory recorder the server answers from, content sniffing, status
// texts and the small answer helpers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace qrv::platform::http {

namespace {

// Bytes of a file read at a time by writers that keep no files.
constexpr std::size_t kFilePiece = std::size_t{64} << 10;

}  // namespace

// Takes over fd, also when it throws: a destructor does not run for an object whose constructor
// failed, so the descriptor is closed here. Comparing length with kMaxOffset - offset avoids the
// overflow that offset + length could have, and guarantees that the positions Read computes fit
// into off_t.
FileBody::FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (fd < 0 || offset > kMaxOffset || length > kMaxOffset - offset) {
        if (fd >= 0) ::close(fd);
        throw std::invalid_argument("http: a file body outside what a file can hold");
    }
}

FileBody::~FileBody() { ::close(fd_); }

// Returns up to n bytes from position at, counted from the start of the body and not of the file.
// With a length of 100, at 90 and n 64 give 10 bytes. At or past the end the result is empty,
// which is no error.
std::expected<std::string, std::string> FileBody::Read(std::uint64_t at, std::size_t n) const {
    if (at >= length_) return std::string();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - at));
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own position alone, so several readers of one FileBody do
        // not disturb each other. It may deliver less than asked, hence the loop.
        ssize_t k = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset_ + at + got));
        if (k < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("http: reading a file body: ") + std::strerror(errno));
        }
        // The file is shorter than the length given for it. The bytes read so far are returned,
        // and callers notice the shortfall by the size.
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
}

// The way for writers that cannot hold on to a file: it is read and passed to Write piece by
// piece, so a body of 150 KiB goes out as 64, 64 and 22 KiB. What was written before an error
// stays written.
std::expected<std::size_t, std::string> ResponseWriter::WriteFile(std::shared_ptr<const FileBody> file) {
    if (file == nullptr) return 0;
    std::size_t written = 0;
    for (std::uint64_t at = 0; at < file->Length(); at += kFilePiece) {
        auto piece = file->Read(at, kFilePiece);
        if (!piece) return std::unexpected(piece.error());
        // The loop runs only below the body's length, so an empty piece means that the file itself
        // ended early.
        if (piece->empty()) return std::unexpected(std::string("http: a file body ended before its length"));
        auto n = Write(*piece);
        if (!n) return n;
        written += *n;
    }
    return written;
}

// The first final status wins, and later ones are only logged. The range is checked before that,
// so a code outside 100 to 999 throws even when the status is already set.
void ResponseRecorder::WriteHeader(int status) {
    if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    if (wroteHeader_) {
        log::Print("http: an answer's status was set a second time; the first one stands");
        return;
    }
    // Informational answers are not the final status.
    if (status >= 100 && status <= 199 && status != 101) return;
    wroteHeader_ = true;
    status_ = status;
    keepSentFields();
}

// Fixes the header as it is at this moment without copying it yet: header_ gets the address of
// sentHeader_ and saves its fields there before its next change. That address belongs to this very
// object, so copying and moving a recorder have to set it up again.
void ResponseRecorder::keepSentFields() {
    sentHeader_.reset();
    header_.keepBeforeChange_ = &sentHeader_;
}

// The copy shares a shared body or a file with its source and has its own copy of body_.
ResponseRecorder::ResponseRecorder(const ResponseRecorder& o)
    : ResponseWriter(o),
      header_(o.header_),
      sentHeader_(o.sentHeader_),
      wroteHeader_(o.wroteHeader_),
      status_(o.status_),
      body_(o.body_),
      shared_(o.shared_),
      file_(o.file_) {
    // The source's header points at the source's sentHeader_, so the copy arms its own. If the
    // fields were already saved, they have been copied above and nothing is left to arm.
    if (wroteHeader_ && !sentHeader_) keepSentFields();
}

ResponseRecorder::ResponseRecorder(ResponseRecorder&& o) noexcept
    : ResponseWriter(std::move(o)),
      sentHeader_(std::move(o.sentHeader_)),
      wroteHeader_(o.wroteHeader_),
      status_(o.status_),
      body_(std::move(o.body_)),
      shared_(std::move(o.shared_)),
      file_(std::move(o.file_)) {
    // The fields move without the copy the source would make of them before a change.
    o.header_.keepBeforeChange_ = nullptr;
    // header_ is left out of the initializer list so that its fields are taken here, after the
    // source has been disarmed.
    header_.fields_ = std::move(o.header_.fields_);
    if (wroteHeader_ && !sentHeader_) keepSentFields();
}

ResponseRecorder& ResponseRecorder::operator=(const ResponseRecorder& o) {
    if (this == &o) return *this;
    // All copying happens in a separate object first, so an exception on the way leaves *this as
    // it was.
    ResponseRecorder copy(o);
    return *this = std::move(copy);
}

ResponseRecorder& ResponseRecorder::operator=(ResponseRecorder&& o) noexcept {
    if (this == &o) return *this;
    sentHeader_ = std::move(o.sentHeader_);
    wroteHeader_ = o.wroteHeader_;
    status_ = o.status_;
    body_ = std::move(o.body_);
    shared_ = std::move(o.shared_);
    file_ = std::move(o.file_);
    o.header_.keepBeforeChange_ = nullptr;
    // This recorder may still be armed from its earlier answer. Were that left in place and the
    // source had no status yet, a later header change would fill sentHeader_ for an answer that
    // has not begun.
    header_.keepBeforeChange_ = nullptr;
    header_.fields_ = std::move(o.header_.fields_);
    if (wroteHeader_ && !sentHeader_) keepSentFields();
    return *this;
}

// The body is held in one of three ways: own text in body_, a shared string or a file. Appending
// needs own text, so the other two are turned into it first. The first write without a status sets
// 200.
std::expected<std::size_t, std::string> ResponseRecorder::Write(std::string_view data) {
    if (!wroteHeader_) WriteHeader(200);
    if (!internal::BodyAllowedForStatus(status_)) {
        return std::unexpected("http: request method or response status code does not allow body");
    }
    if (shared_) {
        // More after a shared body: the body becomes the recorder's own.
        body_.reserve(shared_->size() + data.size());
        // The exchanged pointer lives until the end of the statement, so the string stays alive
        // while it is being copied.
        body_.assign(*std::exchange(shared_, nullptr));
    }
    if (file_) {
        // More after a file: the file's bytes become the recorder's own body.
        (void)Body();
        file_.reset();
    }
    body_.append(data);
    return data.size();
}

// For a file, body_ serves as a cache that is filled on the first call. Its size tells whether it
// is filled, which works because WriteFile never keeps a file of length 0.
const std::string& ResponseRecorder::Body() const {
    if (shared_) return *shared_;
    if (file_ && body_.size() != file_->Length()) {
        auto read = file_->Read(0, static_cast<std::size_t>(file_->Length()));
        // The recorder's body is its own cache of the file: reading it changes no answer.
        const_cast<std::string&>(body_) = read ? std::move(*read) : std::string();
    }
    return body_;
}

// Answers from the file's length without reading the file, so asking for the size costs nothing
// even for a large one.
std::size_t ResponseRecorder::BodySize() const {
    if (shared_) return shared_->size();
    if (file_) return static_cast<std::size_t>(file_->Length());
    return body_.size();
}

// As the first body the file is only kept, not read. When there is a body already, the base class
// appends the file in pieces through Write, which also turns a shared or file body into own text.
std::expected<std::size_t, std::string> ResponseRecorder::WriteFile(std::shared_ptr<const FileBody> file) {
    if (file == nullptr) return 0;
    if (!body_.empty() || shared_ || file_) return ResponseWriter::WriteFile(std::move(file));
    if (!wroteHeader_) WriteHeader(200);
    if (!internal::BodyAllowedForStatus(status_)) {
        return std::unexpected("http: request method or response status code does not allow body");
    }
    // The status is set by now, but an empty file is not kept, so that a set file_ means a body
    // with bytes in it.
    if (file->Length() == 0) return 0;
    file_ = std::move(file);
    return static_cast<std::size_t>(file_->Length());
}

std::string ResponseRecorder::TakeBody() {
    // The shared string may have other holders, so it is copied and not moved out.
    if (shared_) return *std::exchange(shared_, nullptr);
    if (file_) {
        // Order matters: Body() needs file_ to fill the cache, so the file is let go only after
        // the copy, and the cache after that.
        std::string body = Body();
        file_.reset();
        internal::FreeText(body_);
        return body;
    }
    std::string body = std::move(body_);
    // A moved-from string is valid but its content is unspecified; clearing it makes the
    // recorder's body surely empty.
    body_.clear();
    return body;
}

// Keeps a reference instead of copying when this is the first body. A null pointer writes nothing
// and does not even set the status, while an empty string does set it.
std::expected<std::size_t, std::string> ResponseRecorder::WriteShared(std::shared_ptr<const std::string> data) {
    if (data == nullptr) return 0;
    if (!body_.empty() || shared_ || file_) return Write(*data);
    if (!wroteHeader_) WriteHeader(200);
    if (!internal::BodyAllowedForStatus(status_)) {
        return std::unexpected("http: request method or response status code does not allow body");
    }
    if (data->empty()) return 0;
    shared_ = std::move(data);
    return shared_->size();
}

// Takes the caller's string only when it becomes the whole body. If there is a body already, or
// the status allows none, the caller's string is left as it was.
std::expected<std::size_t, std::string> ResponseRecorder::WriteBuffer(std::string&& data) {
    if (!body_.empty() || shared_ || file_) return Write(data);
    if (!wroteHeader_) WriteHeader(200);
    if (!internal::BodyAllowedForStatus(status_)) {
        return std::unexpected("http: request method or response status code does not allow body");
    }
    std::size_t n = data.size();
    body_ = std::move(data);
    return n;
}

// Builds the header to be sent from the fields as they stood when the status was set, not from
// later changes. Names that are not tokens are left out, and control bytes in values become
// spaces.
http::Header ResponseRecorder::ResultHeader() const {
    const http::Header& base = SentHeader();
    http::Header out;
    for (const auto& [key, values] : base) {
        if (!internal::IsToken(key)) continue;
        auto& dst = out.Raw()[key];
        for (const auto& v : values) dst.push_back(SanitizeHeaderValue(v));
    }
    // The type is guessed only for an answer with a body, when the handler named neither a type
    // nor a transfer coding. The test asks for the key and not for a value, so a handler can
    // prevent guessing by leaving Content-Type with an empty list. For a file body this reads the
    // file in.
    if (BodySize() > 0 && !base.Raw().contains("Content-Type") && base.Get("Transfer-Encoding").empty() &&
        internal::BodyAllowedForStatus(Code())) {
        out.Set("Content-Type", DetectContentType(Body()));
    }
    return out;
}

struct BodySizeHints::Impl {
    // Together with std::equal_to<>, the is_transparent mark lets find take a string_view, so a
    // lookup builds no std::string.
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    explicit Impl(std::size_t max) : maxKinds(max) {}
    const std::size_t maxKinds;
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::size_t, hash, std::equal_to<>> sizes;
};

BodySizeHints::BodySizeHints(std::size_t maxKinds) : impl_(std::make_unique<Impl>(maxKinds)) {}
BodySizeHints::~BodySizeHints() = default;

// Returns 0 for a kind not recorded yet. A recorded 1600 gives 1700, as a sixteenth is added.
// Readers share the lock and wait only for Record.
std::size_t BodySizeHints::Get(std::string_view kind) const {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->sizes.find(kind);
    if (it == impl_->sizes.end()) return 0;
    // A little room, so that a body a bit larger than the usual one fits too.
    return it->second + it->second / 16;
}

void BodySizeHints::Record(std::string_view kind, std::size_t size) {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->sizes.find(kind);
    if (it == impl_->sizes.end()) {
        // When the table is full it is emptied as a whole rather than losing one entry, which
        // keeps it bounded without tracking use. Hints for kinds still in use come back with their
        // next Record.
        if (impl_->sizes.size() >= impl_->maxKinds) impl_->sizes.clear();
        impl_->sizes.emplace(std::string(kind), size);
        return;
    }
    // Grows at once and shrinks slowly: after 8000, recording 100 gives 7000 and then 6125, so one
    // small body does not spoil the hint. Below 8 the eighth rounds to 0 and the value stays until
    // a larger one comes.
    it->second = std::max(size, it->second - it->second / 8);
}

// Each control byte, tab included, becomes one space, so the length stays the same. A CR LF in a
// value turns into two spaces and cannot start a new header line.
std::string SanitizeHeaderValue(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return out;
}

// The fields have to be set before WriteHeader, which fixes them. Content-Length is dropped
// because a length set for the intended answer would not fit this text.
void Error(ResponseWriter& w, std::string_view text, int code) {
    auto& h = w.Header();
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(code);
    std::string body(text);
    body += '\n';
    (void)w.Write(body);
}

// Works on the text alone and never looks at a file system. Repeated slashes, "." and a trailing
// slash go away, and ".." removes the segment before it: "/a/./b/../c/" gives "/a/c". An empty
// result becomes ".".
std::string CleanPath(std::string_view p) {
    if (p.empty()) return ".";
    // A rooted path without empty, "." or ".." segments (the path of nearly every request) is
    // clean as it stands.
    if (p.size() > 1 && p.front() == '/') {
        bool clean = true;
        // i may equal the size once, after a trailing slash. The segment is then empty, so "/a/"
        // counts as not clean and goes through the full pass below.
        for (std::size_t i = 1; clean && i <= p.size();) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos) j = p.size();
            const std::string_view seg = p.substr(i, j - i);
            clean = !seg.empty() && seg != "." && seg != "..";
            i = j + 1;
        }
        if (clean) return std::string(p);
    }
    bool rooted = p.front() == '/';
    std::vector<std::string_view> out;
    std::size_t dotdots = 0;  // leading ".." segments kept in a relative path
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
            // nothing
        } else if (seg == "..") {
            // Only a real segment can be removed, never a kept "..". "../../a/../b" gives
            // "../../b", as "a" is removed but the two before it are not. In a rooted path a ".."
            // at the top is dropped, so "/../a" gives "/a".
            if (out.size() > dotdots) out.pop_back();
            else if (!rooted) {
                out.push_back(seg);
                ++dotdots;
            }
        } else {
            out.push_back(seg);
        }
        i = j + 1;
    }
    std::string result = rooted ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k > 0) result += '/';
        result += out[k];
    }
    if (result.empty()) return ".";
    return result;
}

namespace {

// Escapes only bytes from 0x80 up, so the two UTF-8 bytes C3 A9 become "%C3%A9". A '%' already in
// the text is left alone, and existing escapes are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether url names a scheme or a host (so it is not joined to the request's path).
bool isAbsoluteURL(std::string_view url) {
    if (url.starts_with("//")) return true;
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
        // The first byte that cannot belong to a scheme decides: "mailto:x" is absolute, while
        // "a/b:c" is not, because its '/' comes before the ':'.
        return c == ':' && i > 0;
    }
    return false;
}

bool parsesAsURL(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

// A relative target is resolved against the request's path before it goes into Location. From
// "/a/b", the target "../c?x=1" becomes "/a/../c?x=1" and then "/c?x=1". Targets with a scheme or
// a host are not resolved.
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
    std::string url(target);
    if (parsesAsURL(url) && !isAbsoluteURL(url)) {
        std::string oldpath = r.Path().empty() ? "/" : r.Path();
        if (url.empty() || url.front() != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
        std::string query;
        // The query is set aside while the path is cleaned, since dots and double slashes inside
        // it are data.
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.erase(q);
        }
        // CleanPath drops a trailing slash, but "/docs/" and "/docs" may be different resources,
        // so it is put back.
        bool trailing = url.ends_with("/");
        url = CleanPath(url);
        if (trailing && !url.ends_with("/")) url += '/';
        url += query;
    }
    auto& h = w.Header();
    // A Content-Type set beforehand means that the handler brings its own body, so neither the
    // type nor the short page with the link is added. This has to be read before the type is set
    // below.
    bool hadCT = h.Raw().contains("Content-Type");
    h.Set("Location", hexEscapeNonASCII(url));
    if (!hadCT && (r.Method() == "GET" || r.Method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    // A HEAD answer gets the type but no body. The URL goes into markup here, hence the escaping,
    // which Location does not get.
    if (!hadCT && r.Method() == "GET") {
        (void)w.Write("<a href=\"" + platform::text::EscapeHTML(url) + "\">" + StatusText(code) + "</a>.\n\n");
    }
}

// Runs a handler without any connection and returns what it recorded. An exception thrown by the
// handler reaches the caller.
ResponseRecorder Serve(Handler& handler, Request& request) {
    ResponseRecorder rec;
    handler.ServeHTTP(rec, request);
    return rec;
}

// ---------------------------------------------------------------------------------------------
// Content sniffing: the signatures below are tried in order on the first 512 bytes, markup after
// leading white space; text without control bytes is plain text, anything else octets.

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// The byte that must follow a tag name, so that "<A" matches "<a href" but not "<article>".
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// In a mask, 0xFF compares the byte and 0x00 skips it; pat has to hold 0 wherever the mask does,
// or it can never match. skipWS is read for Masked entries only, as Html and Text always start
// after the white space.
struct Sig {
    enum Kind { Html, Masked, Exact, Mp4, Text } kind;
    std::string_view pat;
    std::string_view mask;
    bool skipWS;
    const char* ct;
};

using namespace std::string_view_literals;

// The first match wins, so Text has to stay last: it would also claim formats with a printable
// start, such as PDF. The sv suffix keeps the NUL bytes inside patterns. Some literals are split
// because a hex escape runs on through following hex digits and would swallow the 'A' of "AIFF".
const Sig kSigs[] = {
    {Sig::Html, "<!DOCTYPE HTML"sv, {}, false, nullptr},
    {Sig::Html, "<HTML"sv, {}, false, nullptr},
    {Sig::Html, "<HEAD"sv, {}, false, nullptr},
    {Sig::Html, "<SCRIPT"sv, {}, false, nullptr},
    {Sig::Html, "<IFRAME"sv, {}, false, nullptr},
    {Sig::Html, "<H1"sv, {}, false, nullptr},
    {Sig::Html, "<DIV"sv, {}, false, nullptr},
    {Sig::Html, "<FONT"sv, {}, false, nullptr},
    {Sig::Html, "<TABLE"sv, {}, false, nullptr},
    {Sig::Html, "<A"sv, {}, false, nullptr},
    {Sig::Html, "<STYLE"sv, {}, false, nullptr},
    {Sig::Html, "<TITLE"sv, {}, false, nullptr},
    {Sig::Html, "<B"sv, {}, false, nullptr},
    {Sig::Html, "<BODY"sv, {}, false, nullptr},
    {Sig::Html, "<BR"sv, {}, false, nullptr},
    {Sig::Html, "<P"sv, {}, false, nullptr},
    {Sig::Html, "<!--"sv, {}, false, nullptr},
    {Sig::Masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Sig::Exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Sig::Exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Sig::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Sig::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Sig::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "BM"sv, {}, false, "image/bmp"},
    {Sig::Exact, "GIF87a"sv, {}, false, "image/gif"},
    {Sig::Exact, "GIF89a"sv, {}, false, "image/gif"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {Sig::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Sig::Exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Sig::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {Sig::Masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Sig::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Sig::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Sig::Masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Sig::Mp4, {}, {}, false, "video/mp4"},
    {Sig::Exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Sig::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::Exact, "OTTO"sv, {}, false, "font/otf"},
    {Sig::Exact, "ttcf"sv, {}, false, "font/collection"},
    {Sig::Exact, "wOFF"sv, {}, false, "font/woff"},
    {Sig::Exact, "wOF2"sv, {}, false, "font/woff2"},
    {Sig::Exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Sig::Exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Sig::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Needs at least four bytes, which the caller checks. Going through unsigned char keeps a byte
// from 0x80 up from being sign-extended over the others.
std::uint32_t be32(std::string_view d) {
    return (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) | std::uint32_t(static_cast<unsigned char>(d[3]));
}

// Returns the content type when data fits the signature and null when it does not. firstNonWS is
// at most data.size(), so cutting there is always allowed, and for data of white space only it
// leaves nothing.
const char* match(const Sig& sig, std::string_view data, std::size_t firstNonWS) {
    switch (sig.kind) {
        case Sig::Html: {
            auto d = data.substr(firstNonWS);
            // One byte more than the pattern is needed, for the space or '>' after the tag name.
            if (d.size() < sig.pat.size() + 1) return nullptr;
            for (std::size_t i = 0; i < sig.pat.size(); ++i) {
                unsigned char b = static_cast<unsigned char>(sig.pat[i]);
                unsigned char db = static_cast<unsigned char>(d[i]);
                // Clearing bit 0x20 makes a lowercase letter uppercase: 'h' is 0x68 and becomes
                // 0x48, 'H'. It is done only where the pattern has a letter, so '<' and '!' are
                // compared exactly.
                if (b >= 'A' && b <= 'Z') db &= 0xDF;
                if (b != db) return nullptr;
            }
            if (!isTT(static_cast<unsigned char>(d[sig.pat.size()]))) return nullptr;
            return "text/html; charset=utf-8";
        }
        case Sig::Masked: {
            auto d = sig.skipWS ? data.substr(firstNonWS) : data;
            if (sig.pat.size() != sig.mask.size() || d.size() < sig.pat.size()) return nullptr;
            for (std::size_t i = 0; i < sig.pat.size(); ++i) {
                if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(sig.mask[i])) !=
                    static_cast<unsigned char>(sig.pat[i]))
                    return nullptr;
            }
            return sig.ct;
        }
        case Sig::Exact: return data.starts_with(sig.pat) ? sig.ct : nullptr;
        case Sig::Mp4: {
            if (data.size() < 12) return nullptr;
            std::uint32_t boxSize = be32(data);
            // The data has already been cut to 512 bytes, so a larger first box never matches.
            // Since the size is a multiple of 4 and lies within the data, each brand read below is
            // in range.
            if (data.size() < boxSize || boxSize % 4 != 0) return nullptr;
            if (data.substr(4, 4) != "ftyp") return nullptr;
            // Brands are four bytes each: the major one at 8, then the compatible ones from 16 on.
            // Only the first three bytes are compared, so "mp41" and "mp42" both count.
            for (std::uint32_t st = 8; st < boxSize; st += 4) {
                if (st == 12) continue;  // the version of the major brand
                if (data.substr(st, 3) == "mp4") return sig.ct;
            }
            return nullptr;
        }
        case Sig::Text:
            for (unsigned char b : data.substr(firstNonWS)) {
                // Refuses control bytes except tab, LF, form feed, CR and escape (0x1B). Bytes
                // from 0x80 up pass, so text in UTF-8 counts as text without being checked, and
                // empty data counts as text too.
                if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return nullptr;
            }
            return sig.ct;
    }
    return nullptr;
}

}  // namespace

// Gives a type for any input, empty data included. The cut comes first, so the cost does not grow
// with the body and the signatures see at most 512 bytes.
std::string DetectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    std::size_t firstNonWS = 0;
    while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
    for (const Sig& sig : kSigs) {
        if (const char* ct = match(sig, data, firstNonWS)) return ct;
    }
    return "application/octet-stream";
}

std::string StatusText(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // A code without a text gives an empty string, so Redirect can put the result into its
        // page without a check.
        default: return "";
    }
}

}  // namespace qrv::platform::http
