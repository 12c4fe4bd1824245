// Password hashing for the user store: bcrypt at cost 10 through libxcrypt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qrv::store {

inline constexpr int kBcryptCost = 10;

// Whether text has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit cost from
// 04 to 31, "$" and 53 characters of bcrypt's alphabet (60 in all). Anything else must not reach
// crypt, which would read it as a setting of another (weaker) method.
bool IsBcryptHash(std::string_view hash);

// A fresh bcrypt hash of the password with a random salt. bcrypt reads the first 72 bytes only.
// A password holding a NUL byte is refused: crypt would stop reading at it, so "a\0b" would
// share the hash of "a".
std::expected<std::string, std::string> HashPassword(std::string_view password);

// Whether the password matches the stored hash. A mismatch is false; a stored text that is not
// a bcrypt hash (or a failing crypt) is an error, never a mismatch. A password holding a NUL
// byte matches nothing.
std::expected<bool, std::string> ComparePassword(std::string_view storedHash, std::string_view password);

}  // namespace qrv::store
