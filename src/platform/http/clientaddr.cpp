/*
 * Works out which client a request comes from when proxies may stand in front of the server.
 * Addresses of both families are brought to one 16-byte form, IPv4 as its IPv4-mapped IPv6
 * address, so a single prefix comparison serves them all. A list of trusted addresses and prefixes
 * is parsed into such networks once; lookups then only read it. For a request, the peer is checked
 * against the list first, and the forwarded entries are walked from the nearest hop outwards until
 * one is not trusted or cannot be read.
 */
#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace qrv::platform::http {

namespace {

namespace text = qrv::platform::text;

struct Parsed {
    unsigned char bytes[16]{};
    bool v4 = false;  // given as IPv4 (or mapped into IPv6)
};

// A bare address: IPv4 dotted, or IPv6 with or without brackets (no zone).
std::optional<Parsed> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // 45 characters is the longest text an IPv6 address can have, the form that ends in a dotted
    // IPv4 part; longer input is refused before it is copied.
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string s(text);
    Parsed p;
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        p.bytes[10] = p.bytes[11] = 0xff;
        std::memcpy(p.bytes + 12, v4, 4);
        p.v4 = true;
        return p;
    }
    if (inet_pton(AF_INET6, s.c_str(), p.bytes) != 1) return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    p.v4 = std::memcmp(p.bytes, kMapped, 12) == 0;
    return p;
}

std::string format(const Parsed& p) {
    char out[INET6_ADDRSTRLEN];
    if (p.v4) return inet_ntop(AF_INET, p.bytes + 12, out, sizeof out) ? out : "";
    return inet_ntop(AF_INET6, p.bytes, out, sizeof out) ? out : "";
}

// Compares the first bits of two 16-byte addresses: whole bytes first, then the rest under a mask.
// For 127 bits, 15 bytes are compared and the last under 0xfe. With 128 bits the early return
// matters, as a[16] would lie past the end.
bool prefixMatches(const unsigned char* a, const unsigned char* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An entry of X-Forwarded-For: a bare address, "[v6]" or "[v6]:port", or "v4:port".
std::optional<Parsed> parseForwarded(std::string_view entry) {
    if (auto p = parseAddress(entry)) return p;
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The text after the bracket, normally a port, is neither checked nor kept.
        return parseAddress(entry.substr(1, close - 1));
    }
    auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        auto p = parseAddress(entry.substr(0, colon));
        if (p && p->v4) return p;
    }
    return std::nullopt;
}

}  // namespace

std::string_view HostOf(std::string_view addr) {
    if (addr.starts_with('[')) {
        auto close = addr.find(']');
        return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
    }
    auto colon = addr.find(':');
    // One colon: "host:port"; more: a bare IPv6 address.
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return addr;
    return addr.substr(0, colon);
}

std::expected<TrustedProxies, std::string> TrustedProxies::Parse(std::string_view list) {
    TrustedProxies out;
    std::size_t i = 0;
    while (i < list.size()) {
        auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (i < list.size() && isSep(list[i])) ++i;
        std::size_t end = i;
        while (end < list.size() && !isSep(list[end])) ++end;
        // Only separators were left, as after "::1,,"; an empty list ends the same way, with no
        // networks and no error.
        if (end == i) break;
        const std::string_view entry = list.substr(i, end - i);
        i = end;
        auto slash = entry.find('/');
        auto p = parseAddress(entry.substr(0, slash));
        if (!p) return std::unexpected("not an address or prefix: " + text::Quote(entry));
        Net net;
        std::memcpy(net.bytes, p->bytes, 16);
        if (slash != std::string_view::npos) {
            const auto digits = entry.substr(slash + 1);
            const int most = p->v4 ? 32 : 128;
            int bits = 0;
            // At most three digits: no overflow.
            bool ok = !digits.empty() && digits.size() <= 3;
            for (std::size_t k = 0; ok && k < digits.size(); ++k) {
                if (digits[k] < '0' || digits[k] > '9') ok = false;
                else bits = bits * 10 + (digits[k] - '0');
            }
            if (!ok || bits > most) return std::unexpected("not an address or prefix: " + text::Quote(entry));
            net.bits = p->v4 ? 96 + bits : bits;
        }
        out.nets_.push_back(net);
    }
    return out;
}

bool TrustedProxies::Contains(std::string_view host) const {
    if (nets_.empty()) return false;
    auto p = parseAddress(host);
    if (!p) return false;
    for (const auto& n : nets_) {
        if (prefixMatches(p->bytes, n.bytes, n.bits)) return true;
    }
    return false;
}

std::string TrustedProxies::ClientOf(std::string_view peerHost, const std::vector<std::string>& forwardedFor) const {
    if (!Contains(peerHost)) return std::string(peerHost);
    std::string client(peerHost);
    // From the nearest hop back: each trusted proxy appended the peer it saw.
    for (auto value = forwardedFor.rbegin(); value != forwardedFor.rend(); ++value) {
        std::string_view rest = *value;
        while (true) {
            auto comma = rest.rfind(',');
            const auto entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            auto p = parseForwarded(entry);
            // An unreadable entry ends the walk with the last trusted hop, since whatever stands
            // further left was only passed on through it.
            if (!p) return client;
            client = format(*p);
            if (!Contains(client)) return client;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    return client;
}

}  // namespace qrv::platform::http
