// Helpers shared by the files of the HTTP adapter; not for use outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace qrv::platform::http::internal {

bool IsTokenByte(unsigned char c);
bool IsToken(std::string_view s);
int HexValue(char c);
std::string QuoteGo(std::string_view s);
std::string EscapeError(std::string_view s, std::size_t i);

// s without the optional white space (blanks and tabs) around a header value or list item.
std::string_view TrimOWS(std::string_view s);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

// Percent-decoding; the error is Go's "invalid URL escape \"%zz\"".
std::expected<std::string, std::string> Unescape(std::string_view s, bool plusIsSpace);

enum class EscapeMode { Path, PathSegment, QueryComponent };
std::string Escape(std::string_view s, EscapeMode mode);

// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT" of a time.
std::string HTTPDate(std::chrono::system_clock::time_point t);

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
std::expected<Head, HeadError> CheckHead(RawHead raw, std::string remoteAddr);

// Parses a request head (request line and header lines, ending with the blank line) with the
// server's parser and checks it as the server does.
std::expected<Head, HeadError> ParseHead(std::string_view head, std::string remoteAddr);

}  // namespace qrv::platform::http::internal
