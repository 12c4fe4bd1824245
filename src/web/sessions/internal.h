// Pieces of the session package that its tests look at directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qrv::web::sessions::internal {

// The base name followed by the year (four digits), the day of the year (three, 001–366), the
// hour, the minute and the second (two each) of t in UTC, then "-" and the start's tag: every
// field padded, so that no two times give one name.
std::string getDatedSessionName(std::string_view name, std::chrono::system_clock::time_point t,
                                std::string_view startTag);

// HMAC-SHA-256 of data under key (32 bytes).
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace qrv::web::sessions::internal
