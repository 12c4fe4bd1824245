/*
 * Converts between bytes and unpadded URL-alphabet Base64, and computes the decoded size of
 * standard Base64 without decoding it. The encoder packs three bytes into 24 bits and cuts them
 * into four characters; the decoder collects six bits per character and emits a byte whenever
 * eight are there.
 */
#include "web/encoding/encoding.h"

#include <cstdint>

namespace qrv::web::encoding {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet, so the two must change together; -1 marks a character outside it.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
    std::string out;
    // Rounds 4n/3 up, the exact length without padding: 1 byte gives 2 characters, 2 give 3, 3
    // give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each char goes through uint8_t first; a negative char widened directly would set the
        // bits of its neighbours.
        std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t n =
            (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
    // A single character left over carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared, only shifted up and masked off. For "QQ", acc becomes 16,
        // then 1040; with 12 bits held, 1040 >> 4 is 65, "A", and the four bits left are zero.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over must be zero, so that every value has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::size_t Base64DecodedSize(std::string_view b64) {
    std::size_t chars = 0;
    for (char c : b64) {
        if (c != '\r' && c != '\n' && c != '=') ++chars;
    }
    // Two characters left over add one byte and three add two: 15 data characters give 3 * 3 + 2 =
    // 11.
    return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

}  // namespace qrv::web::encoding
