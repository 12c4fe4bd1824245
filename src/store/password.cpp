/*
 * Makes and checks bcrypt hashes through libxcrypt. HashPassword draws a salted setting and hashes
 * with it; ComparePassword hashes the candidate again under the stored hash's own setting and
 * compares the two texts. IsBcryptHash guards both, checking crypt's output in the first and its
 * input in the second. Failures of the crypt calls come back as text built from errno.
 */
#include "store/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace qrv::store {

namespace {

bool IsBcryptChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

std::string ErrnoText(const char* what) {
    // Saved before formatting, which may overwrite errno. The callers zero it first, so an older
    // failure is not reported.
    int err = errno;
    return fmt::format("{}: {}", what, err != 0 ? std::strerror(err) : "unknown failure");
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
    if (hash.size() != 60) return false;
    if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < hash.size(); ++i) {
        if (!IsBcryptChar(hash[i])) return false;
    }
    return true;
}

std::expected<std::string, std::string> HashPassword(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("password must not contain a NUL character"));
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    // No random bytes given: libxcrypt draws them from the operating system.
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
        return std::unexpected(ErrnoText("unable to make a bcrypt salt"));
    }
    // On the heap because crypt_data is large, and zeroed as crypt_rn expects. The result points
    // into it, so it must outlive every use of out.
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
    if (out == nullptr || !IsBcryptHash(out)) {
        return std::unexpected(ErrnoText("unable to hash the password"));
    }
    return std::string(out);
}

std::expected<bool, std::string> ComparePassword(std::string_view storedHash, std::string_view password) {
    if (!IsBcryptHash(storedHash)) {
        return std::unexpected(std::string("the stored password hash is not a bcrypt hash"));
    }
    if (password.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    // crypt takes variant, cost and salt from the front of the hash and ignores the digest behind
    // them, so the right password reproduces all 60 characters.
    std::string setting(storedHash);
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // The loop below indexes out up to the stored length, so a shorter result must end here.
    if (out == nullptr || std::strlen(out) != storedHash.size()) {
        return std::unexpected(ErrnoText("unable to compare the password with its hash"));
    }
    // Constant time, so the comparison tells nothing about how much of the hash matched.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < storedHash.size(); ++i) {
        diff |= static_cast<unsigned char>(out[i] ^ storedHash[i]);
    }
    return diff == 0;
}

}  // namespace qrv::store
