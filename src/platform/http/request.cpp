// Requests: checking and building them, forms, multipart bodies, cookies and per-request values.
#include <cstring>
#include <stdexcept>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/text/text.h"

namespace qrv::platform::http {

namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as 128 to 255 and not as negative
// numbers; they do not count as control bytes here.
bool isCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes an escaped path keeps as they are besides the unreserved ones.
bool shouldEscapePath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@': return false;
        default: return true;
    }
}

// Checks characters only, and lets through some that shouldEscapePath would escape, such as '!',
// '(' and '['. A '%' passes without a look at the two digits after it; EscapedPath finds a bad
// escape by decoding the path as well.
bool validEncodedPath(std::string_view s) {
    for (unsigned char c : s) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '%': break;
            default:
                if (shouldEscapePath(c)) return false;
        }
    }
    return true;
}

// A test of single bytes, not of the shape of a host: '/', '?', '#', blanks, control bytes and
// bytes from 0x80 up are refused, while the order of the allowed ones is not looked at.
bool validHostByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '.':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '_':
        case '~':
        case '@': return true;
        default: return false;
    }
}

// A tab is the one control byte a value may hold. CR, LF and NUL are refused, so a value cannot
// end its own header line; bytes from 0x80 up pass.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v) {
        if (c == '\t') continue;
        if (isCTL(c)) return false;
    }
    return true;
}

// The scheme of an absolute target ("http" of "http://h/x"), empty when there is none.
std::string_view schemeOf(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if (((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':' && i > 0) return s.substr(0, i);
        return {};
    }
    return {};
}

}  // namespace

Request::Request() = default;

// Builds a fresh Request and hands it out only when MakeInPlace succeeds, so a caller never sees a
// half-filled one.
std::expected<Request, std::string> Request::Make(RequestParts parts) {
    Request r;
    if (auto made = r.MakeInPlace(std::move(parts)); !made) return std::unexpected(made.error());
    return r;
}

// Expects a newly constructed object: header lines are appended to header_ and transferEncoding_,
// and cached forms are not dropped. The fields are filled as the checks go along, so after an
// error the object holds a part of the request and must be thrown away.
std::expected<void, std::string> Request::MakeInPlace(RequestParts parts) {
    Request& r = *this;
    if (!internal::IsToken(parts.method)) return std::unexpected("invalid method");
    r.method_ = std::move(parts.method);
    r.proto_ = std::move(parts.proto);
    // Copied, not moved: target and rest below keep referring to parts.target until the path has
    // been taken out of it.
    r.requestURI_ = parts.target;

    const std::string& target = parts.target;
    for (unsigned char c : target) {
        if (isCTL(c) || c == ' ') return std::unexpected("invalid request URI");
    }
    std::string_view rest = target;
    std::string urlHost;
    // The asterisk target stands for no path at all, so it skips the splitting and decoding, and
    // the query stays empty.
    if (target == "*") {
        r.path_ = r.rawPath_ = "*";
    } else {
        auto q = rest.find('?');
        if (q != std::string_view::npos) {
            r.rawQuery_ = std::string(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }
        if (rest.empty() || rest.front() != '/') {
            auto scheme = schemeOf(rest);
            if (scheme.empty()) return std::unexpected("invalid request URI");
            rest = rest.substr(scheme.size() + 1);
            if (!rest.starts_with("//")) return std::unexpected("invalid request URI");
            rest = rest.substr(2);
            auto slash = rest.find('/');
            urlHost = std::string(rest.substr(0, slash));
            // With no slash after the host the path is empty, not "/"; code that reads path_ has
            // to allow for that, as Redirect does.
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
            if (urlHost.find('@') != std::string::npos) urlHost = urlHost.substr(urlHost.rfind('@') + 1);
        }
        auto decoded = internal::Unescape(rest, false);
        if (!decoded) return std::unexpected("invalid request URI");
        // Both forms are kept because decoding loses information: "/a%2Fb" and "/a/b" have the
        // same path_, and only rawPath_ still tells them apart for EscapedPath.
        r.path_ = std::move(*decoded);
        r.rawPath_ = std::string(rest);
        // Counted before parsing, so that a query with too many fields is turned away before any
        // of them is stored. An empty query counts as one field.
        if (internal::CountFields(r.rawQuery_, '&') > kMaxFormFields) return std::unexpected("too many query fields");
        // Only the values are taken. A malformed query does not refuse the request here;
        // parseForms parses rawQuery_ again and keeps the error for ParseForm.
        r.query_ = ParseQuery(r.rawQuery_).first;
    }

    std::size_t hosts = 0;
    std::string host;
    // Host and Transfer-Encoding lines go to fields of their own and never into header_, so
    // looking for them in the request's header finds nothing. The other lines are grouped under
    // their canonical name, with repeated ones in the order they came.
    for (auto& [name, value] : parts.headers) {
        if (!internal::IsToken(name)) return std::unexpected("invalid header name");
        if (!validHeaderValue(value)) return std::unexpected("invalid header value");
        // The name is a token: its canonical form differs from it in case only.
        if (text::EqualFoldASCII(name, "Host")) {
            // Only the first Host is kept, but every one is counted, so that a second one can be
            // refused below.
            if (hosts++ == 0) host = std::move(value);
        } else if (text::EqualFoldASCII(name, "Transfer-Encoding")) {
            r.transferEncoding_.push_back(std::move(value));
        } else {
            std::string key = internal::IsCanonicalKey(name) ? std::move(name) : CanonicalHeaderKey(name);
            r.header_.Raw()[std::move(key)].push_back(std::move(value));
        }
    }
    // True for "HTTP/1.1" and other 1.x versions but not for "HTTP/1.0" or "HTTP/2.0", which may
    // therefore come without a Host line. A Host line with an empty value counts as present.
    bool atLeast11 = r.proto_ != "HTTP/1.0" && r.proto_.starts_with("HTTP/1.");
    if (atLeast11 && hosts == 0 && r.method_ != "CONNECT") return std::unexpected("missing required Host header");
    if (hosts > 1) return std::unexpected("too many Host headers");
    // The Host line is checked even when the host of a full URL target is about to replace it.
    for (unsigned char c : host) {
        if (!validHostByte(c)) return std::unexpected("malformed Host header");
    }
    r.host_ = !urlHost.empty() ? std::move(urlHost) : std::move(host);
    // Has to come before the next line, which moves remoteAddr away: without a given client
    // address, the host part of remoteAddr is used.
    r.clientAddr_ = parts.clientAddr.empty() ? std::string(HostOf(parts.remoteAddr)) : std::move(parts.clientAddr);
    r.remoteAddr_ = std::move(parts.remoteAddr);

    // A transfer coding wins over a declared length: the length becomes -1, for unknown, and
    // Content-Length is removed so that handlers do not see two statements about the body's size.
    if (!r.transferEncoding_.empty()) {
        r.contentLength_ = -1;
        r.header_.Del("Content-Length");
    } else if (auto cl = r.header_.Get("Content-Length"); !cl.empty()) {
        std::int64_t n = 0;
        for (char c : cl) {
            // The bound is tested before the multiplication, so n * 10 + 9 still fits. The largest
            // length accepted is 9223372036854775799, slightly below INT64_MAX. Signs, blanks and
            // commas are refused as non-digits.
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::unexpected("bad Content-Length");
            n = n * 10 + (c - '0');
        }
        r.contentLength_ = n;
    } else {
        // Reads the body's size, so the body may be moved only after this.
        r.contentLength_ = static_cast<std::int64_t>(parts.body.size());
    }
    r.body_ = std::move(parts.body);
    return {};
}

// Builds a request from code rather than from a connection. It goes through the same checks as
// Make, but throws std::invalid_argument where Make returns an error; an empty method becomes GET.
Request NewRequest(std::string_view method, std::string_view target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
    RequestParts parts;
    parts.method = method.empty() ? "GET" : std::string(method);
    parts.target = std::string(target);
    bool hasHost = false;
    for (const auto& h : headers) {
        if (CanonicalHeaderKey(h.first) == "Host") hasHost = true;
    }
    if (!hasHost) {
        std::string host = "example.com";
        if (!target.starts_with("/") && target != "*") {
            auto scheme = schemeOf(target);
            if (!scheme.empty() && target.substr(scheme.size() + 1).starts_with("//")) {
                auto rest = target.substr(scheme.size() + 3);
                auto host_end = rest.find_first_of("/?");
                host = std::string(rest.substr(0, host_end));
            }
        }
        headers.insert(headers.begin(), {"Host", host});
    }
    parts.headers = std::move(headers);
    parts.body = std::move(body);
    parts.remoteAddr = "192.0.2.1:1234";
    auto r = Request::Make(std::move(parts));
    if (!r) throw std::invalid_argument("NewRequest: " + r.error() + ": " + std::string(target));
    return std::move(*r);
}

// Prefers the path as the client wrote it, so that "/a%2Fb" does not turn into "/a/b". That form
// is used only if its characters are allowed and it still decodes to path_; otherwise path_ is
// escaped afresh.
std::string Request::EscapedPath() const {
    if (validEncodedPath(rawPath_)) {
        auto p = internal::Unescape(rawPath_, false);
        if (p && *p == path_) return rawPath_;
    }
    if (path_ == "*") return "*";
    return internal::Escape(path_, internal::EscapeMode::Path);
}

const std::string& Request::Pattern() const {
    // Static, so that the returned reference stays good when no pattern has been set.
    static const std::string none;
    return pattern_ ? *pattern_ : none;
}

// Everything derived from the old body is dropped, so the next form access parses again. A pointer
// got from ParseMultipartForm dies here, and references from Form and PostForm see their contents
// change.
void Request::SetBody(std::string body) {
    body_ = std::move(body);
    formsParsed_ = false;
    form_ = {};
    postForm_ = {};
    formError_.reset();
    multipart_.reset();
    multipartError_.reset();
}

std::vector<http::Cookie> Request::Cookies() const { return ParseCookies(header_.Values("Cookie")); }

std::optional<http::Cookie> Request::Cookie(std::string_view name) const {
    if (name.empty()) return std::nullopt;
    auto found = ParseCookies(header_.Values("Cookie"), name);
    if (found.empty()) return std::nullopt;
    // When the name occurs more than once, the first match that ParseCookies returns is used.
    return found.front();
}

// Fills form_, postForm_, multipart_ and both error fields in one go, on the first access to any
// of them. It changes cached members of a const object without a lock, so two threads must not
// make that first access together.
void Request::parseForms() const {
    if (formsParsed_) return;
    // Set before the work, so that a failure is remembered as well: later calls report the same
    // error and do not parse again until SetBody clears the flag.
    formsParsed_ = true;
    // The body's urlencoded values, for the methods that carry a form.
    std::string ct = header_.Get("Content-Type");
    // Without this a missing Content-Type would be reported as a malformed media type. With it the
    // body is simply not a form.
    if (ct.empty()) ct = "application/octet-stream";
    auto media = internal::ParseMediaType(ct);
    if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        if (!media) {
            formError_ = media.error();
        } else if (media->type == "application/x-www-form-urlencoded") {
            // The checks run from cheap to costly: body size, number of fields, then the memory
            // budget. Nothing is parsed until all three pass, and a failure leaves postForm_
            // empty.
            const std::size_t fields = internal::CountFields(body_, '&');
            if (body_.size() > maxFormBytes_) {
                formError_ = "http: POST too large";
            } else if (fields > kMaxFormFields) {
                formError_ = std::string(kTooManyFormFields);
            } else if (!TakeBodyMemory(2 * body_.size() + fields * kFormFieldBytes)) {
                // The values are copied twice (the body's and all of the form's).
                formError_ = std::string(kNoMemoryForForm);
            } else {
                auto [values, err] = ParseQuery(body_);
                // The values come first and the error second: what could be parsed is kept even
                // when part of the body is malformed.
                postForm_ = std::move(values);
                if (err) formError_ = err;
            }
        }
    }
    // Body values go in ahead of the query's. With the body "a=1" and the query "a=2", form_ holds
    // 1 and then 2 under "a", while postForm_ holds only 1.
    form_ = postForm_;
    auto [queryValues, queryErr] = ParseQuery(rawQuery_);
    // The first error stands; one found in the body is not replaced by one from the query.
    if (queryErr && !formError_) formError_ = queryErr;
    for (const auto& [k, vs] : queryValues) {
        for (const auto& v : vs) form_.Add(k, v);
    }
    // A multipart body's fields come after the query's values.
    if (!media || media->type != "multipart/form-data") {
        // Recorded apart from formError_, since a request without a multipart body is no failure
        // for ParseForm, only for ParseMultipartForm and FormFile.
        multipartError_ = "request Content-Type isn't multipart/form-data";
        return;
    }
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end()) {
        multipartError_ = "no multipart boundary param in Content-Type";
        return;
    }
    if (body_.size() > maxFormBytes_) {
        multipartError_ = "multipart: message too large";
        return;
    }
    // Every part starts with a delimiter line.
    const std::size_t parts = internal::CountFields(body_, "--" + boundary->second) - 1;
    if (parts > kMaxFormFields) {
        multipartError_ = std::string(kTooManyFormFields);
        // Going over this limit, or over the memory budget below, is also put in formError_, so
        // callers that only use ParseForm learn of it.
        if (!formError_) formError_ = multipartError_;
        return;
    }
    // A part's content is copied once from the body, its plain fields once more for Form.
    if (!TakeBodyMemory(2 * body_.size() + parts * kFormFieldBytes)) {
        multipartError_ = std::string(kNoMemoryForForm);
        if (!formError_) formError_ = multipartError_;
        return;
    }
    auto parsed = internal::ParseMultipart(body_, boundary->second);
    if (!parsed) {
        multipartError_ = parsed.error();
        return;
    }
    for (auto& [k, vs] : parsed->Value) {
        for (auto& v : vs) {
            // The copy for form_ has to be made before the next line moves the value into
            // postForm_.
            form_.Add(k, v);
            postForm_.Raw()[k].push_back(std::move(v));
        }
    }
    // The plain fields now live in postForm_, so the form that ParseMultipartForm hands out holds
    // files only.
    parsed->Value = {};
    multipart_ = std::move(*parsed);
}

// Parse errors are not visible here: a field missing because of one looks like a field that was
// not sent. Callers that need the difference ask ParseForm.
std::string Request::FormValue(std::string_view name) const { return Form().Get(name); }

std::string Request::PostFormValue(std::string_view name) const { return PostForm().Get(name); }

const Values& Request::Form() const {
    parseForms();
    return form_;
}

const Values& Request::PostForm() const {
    parseForms();
    return postForm_;
}

std::expected<void, std::string> Request::ParseForm() const {
    parseForms();
    if (formError_) return std::unexpected(*formError_);
    return {};
}

// The pointer leads into the request's own cache and is good until SetBody or the end of the
// request.
std::expected<const http::MultipartForm*, std::string> Request::ParseMultipartForm() const {
    parseForms();
    if (!multipart_) return std::unexpected(multipartError_.value_or("http: no multipart form"));
    return &*multipart_;
}

std::expected<FileHeader, std::string> Request::FormFile(std::string_view name) const {
    auto form = ParseMultipartForm();
    if (!form) return std::unexpected(form.error());
    auto it = (*form)->File.find(std::string(name));
    if (it == (*form)->File.end() || it->second.empty()) return std::unexpected("http: no such file");
    // Returns a copy of the first file under that name, content included; the others can be
    // reached through ParseMultipartForm.
    return it->second.front();
}

// Replaces an existing entry, so values_ holds at most one per key. The search is linear.
void Request::SetValue(const ContextKey& key, std::any value) {
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    values_.emplace_back(key, std::move(value));
}

const std::any* Request::Value(const ContextKey& key) const {
    for (const auto& [k, v] : values_) {
        // Points into values_. A later SetValue may overwrite the value or move the entries, so
        // the pointer should not be kept across one.
        if (k == key) return &v;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Media types and multipart bodies

namespace internal {

// One more than the number of separators: "" gives 1, "a&b" gives 2 and "a&&b" gives 3. Empty
// fields count too, so the result is never below the number of fields that hold something.
std::size_t CountFields(std::string_view s, char sep) {
    std::size_t n = 1;
    for (const char *p = s.data(), *end = s.data() + s.size();
         (p = static_cast<const char*>(std::memchr(p, sep, static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
        ++n;
    }
    return n;
}

std::size_t CountFields(std::string_view s, std::string_view sep) {
    // An empty separator would be found at the same place forever, as the search moves on by the
    // separator's length.
    if (sep.empty()) return 1;
    std::size_t n = 1;
    for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + sep.size())) ++n;
    return n;
}

namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(static_cast<char>(c)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trimSpace(std::string_view s) {
    s = trimLeftSpace(s);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// When the first byte is no token character, the token is empty and the rest is all of v; callers
// take the empty token as the sign of a syntax error.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; ok false when a quoted string does not end.
bool consumeValue(std::string_view v, std::string& value, std::string_view& rest) {
    // Nothing to read still counts as success. ParseMediaType tells a missing value from an empty
    // quoted one by whether any input was used up.
    if (v.empty()) {
        value.clear();
        rest = v;
        return true;
    }
    if (v.front() != '"') {
        auto [tok, r] = consumeToken(v);
        value = std::string(tok);
        rest = r;
        return true;
    }
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
            value = std::move(out);
            rest = v.substr(i + 1);
            return true;
        }
        // A backslash escapes only the special characters and otherwise stays as it is. Thus
        // "C:\dir\f.txt" in quotes keeps its backslashes, while \" still gives a plain quote.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[i + 1];
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') return false;
        out += c;
    }
    return false;
}

bool checkMediaType(std::string_view t) {
    auto slash = t.find('/');
    auto type = t.substr(0, slash);
    if (type.empty() || consumeToken(type).second.size() != 0) return false;
    // A bare name without a slash is accepted, which lets ParseMediaType read "form-data" in a
    // Content-Disposition line too. "text/" and "a/b/c" are refused.
    if (slash == std::string_view::npos) return true;
    auto sub = t.substr(slash + 1);
    return !sub.empty() && consumeToken(sub).second.empty();
}

// Splits charset'language'value and decodes the value; the language is ignored. "UTF-8'en'a%20b"
// gives "a b". Other charsets, missing quotes and bad escapes give nothing, and the caller then
// keeps the plain parameter.
std::optional<std::string> decode2231(std::string_view s) {
    auto first = s.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = s.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string charset = text::ToLowerASCII(s.substr(0, first));
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    auto decoded = Unescape(s.substr(second + 1), false);
    if (!decoded) return std::nullopt;
    return *decoded;
}

}  // namespace

std::expected<MediaType, std::string> ParseMediaType(std::string_view v) {
    MediaType mt;
    auto semi = v.find(';');
    // The type and the parameter names are lowercased, so callers compare them with lowercase
    // text. Parameter values keep their case, which matters for boundaries and file names.
    mt.type = text::ToLowerASCII(trimSpace(v.substr(0, semi)));
    if (!checkMediaType(mt.type))
        return std::unexpected(mt.type.empty() ? "media type: none given" : "media type: a name must follow the slash");
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    std::map<std::string, std::string> extended;
    while (true) {
        rest = trimLeftSpace(rest);
        if (rest.empty()) break;
        if (trimSpace(rest) == ";") break;  // a trailing semicolon
        if (rest.front() != ';') return std::unexpected("media type: invalid parameter");
        rest = trimLeftSpace(rest.substr(1));
        auto [key, afterKey] = consumeToken(rest);
        std::string k = text::ToLowerASCII(key);
        afterKey = trimLeftSpace(afterKey);
        if (k.empty() || afterKey.empty() || afterKey.front() != '=')
            return std::unexpected("media type: invalid parameter");
        afterKey = trimLeftSpace(afterKey.substr(1));
        std::string value;
        std::string_view afterValue;
        // The second test catches a value that is missing altogether: "a=;" uses up nothing and is
        // refused, while a="" uses up its two quotes and is a proper empty value.
        if (!consumeValue(afterKey, value, afterValue) || (value.empty() && afterValue == afterKey)) {
            return std::unexpected("media type: invalid parameter");
        }
        rest = afterValue;
        // Names ending in '*' are collected apart, so "filename" and "filename*" may stand side by
        // side. The same name twice is an error, so no choice between two values is ever made.
        auto& target = (!k.empty() && k.back() == '*') ? extended : mt.params;
        if (target.contains(k)) return std::unexpected("media type: a parameter is named twice");
        target[k] = value;
    }
    // RFC 2231 extended values ("filename*=UTF-8''a%20b") win over plain ones.
    for (const auto& [k, value] : extended) {
        if (auto decoded = decode2231(value)) mt.params[k.substr(0, k.size() - 1)] = *decoded;
    }
    return mt;
}

namespace {

// The last element of a file name: what follows its last "/" once trailing slashes are dropped
// ("." for an empty name, "/" for one of slashes only).
std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return p.empty() ? "." : std::string(p);
}

// Reads one line (without its CRLF or LF) from s at pos; false at the end.
bool readLine(std::string_view s, std::size_t& pos, std::string_view& line) {
    if (pos >= s.size()) return false;
    auto nl = s.find('\n', pos);
    // The last line may lack its line end. It is returned whole, and pos moves to the end so that
    // the next call returns false.
    if (nl == std::string_view::npos) {
        line = s.substr(pos);
        pos = s.size();
        return true;
    }
    line = s.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return true;
}

std::string_view trimLWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Works through the body with one position: it skips to the first delimiter line, then for each
// part reads the header lines up to an empty one, finds the next delimiter and stores what lies
// between. Any syntax error drops the whole form. Content goes to Value or File depending on
// whether the part names a file.
std::expected<MultipartForm, std::string> ParseMultipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) return std::unexpected("multipart: invalid boundary");
    const std::string dash = "--" + std::string(boundary);
    MultipartForm form;
    std::size_t pos = 0;
    std::string_view line;
    // Skip the preamble up to the first delimiter line.
    bool found = false;
    while (readLine(body, pos, line)) {
        std::string_view l = trimLWS(line);
        if (l == dash) {
            found = true;
            break;
        }
        // A closing delimiter before any part is an empty form, not an error.
        if (l == dash + "--") return form;  // no parts at all
    }
    if (!found) return std::unexpected("multipart body: ends before its closing boundary");
    while (true) {
        // The part's header lines.
        http::Header header;
        std::string lastKey;
        while (true) {
            if (!readLine(body, pos, line)) return std::unexpected("multipart body: ends before its closing boundary");
            if (line.empty()) break;
            // A line starting with a blank continues the previous header: it is joined to that
            // header's last value with a single space. As the first line of a part it falls
            // through and has to pass as a header by itself.
            if ((line.front() == ' ' || line.front() == '\t') && !lastKey.empty()) {
                auto& vs = header.Raw()[lastKey];
                if (!vs.empty()) vs.back() += " " + std::string(trimLWS(line));
                continue;
            }
            auto colon = line.find(':');
            if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
                return std::unexpected("multipart body: malformed header line in a part: " + std::string(line));
            }
            lastKey = CanonicalHeaderKey(line.substr(0, colon));
            header.Add(lastKey, trimLWS(line.substr(colon + 1)));
        }
        // The content runs up to the next delimiter line: "--boundary" at the start of a line,
        // followed by "--" (the last one) or by nothing but blanks up to the line end.
        std::size_t search = pos;
        std::size_t contentEnd = 0;
        std::size_t next = 0;
        bool last = false;
        while (true) {
            auto at = body.find(dash, search);
            if (at == std::string_view::npos)
                return std::unexpected("multipart body: ends before its closing boundary");
            // The search goes on one byte after the candidate and not after its whole length, so a
            // delimiter that overlaps a rejected candidate is still found.
            search = at + 1;
            // A delimiter right at pos belongs to a part with empty content, just after the
            // header's empty line.
            bool lineStart = at == pos || body[at - 1] == '\n';
            if (!lineStart) continue;
            std::size_t afterPos = at + dash.size();
            std::string_view after;
            if (!readLine(body, afterPos, after)) after = {};
            if (after.starts_with("--")) {
                last = true;
            } else if (!trimLWS(after).empty()) {
                continue;
            }
            // The line break before the delimiter belongs to the delimiter, not to the content.
            // For "abc\r\n--b" the delimiter is at offset 5, contentEnd becomes 4 and then 3 once
            // the CR is dropped, leaving "abc". The comparison with pos keeps this from reaching
            // back into the header.
            contentEnd = at == pos ? pos : at - 1;
            if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
            next = afterPos;
            break;
        }
        http::Header partHeader = std::move(header);
        std::string content(body.substr(pos, contentEnd - pos));
        pos = next;

        std::string name, filename;
        if (auto cd = ParseMediaType(partHeader.Get("Content-Disposition")); cd && cd->type == "form-data") {
            // A part without a name gets an empty one here and is left out of the form below,
            // without an error.
            name = cd->params["name"];
            // An empty file name, as sent for a file field left blank, makes the part a plain
            // value.
            if (auto f = cd->params.find("filename"); f != cd->params.end() && !f->second.empty()) {
                filename = baseName(f->second);
            }
        }
        if (!name.empty()) {
            if (filename.empty()) {
                form.Value.Raw()[name].push_back(std::move(content));
            } else {
                FileHeader fh;
                fh.Filename = std::move(filename);
                // Only files keep their part's header lines; for plain values they are dropped.
                fh.Header = std::move(partHeader);
                fh.Content = std::move(content);
                form.File[name].push_back(std::move(fh));
            }
        }
        // Whatever follows the closing delimiter is ignored.
        if (last) break;
    }
    return form;
}

}  // namespace internal

}  // namespace qrv::platform::http
