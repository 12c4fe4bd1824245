// Pieces of the session package that its tests look at directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qrv::web::sessions::internal {

// The base name followed by the year, the day of the year (1–366), the hour, the minute and
// the second of t in UTC, each a plain decimal number with nothing between them.
std::string getDatedSessionName(std::string_view name, std::chrono::system_clock::time_point t);

// HMAC-SHA-256 of data under key (32 bytes).
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace qrv::web::sessions::internal
