#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qrv::platform::http {

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view hostOf(std::string_view address) {
    if (address.starts_with("[")) {
        auto end = address.find(']');
        return end == std::string_view::npos ? address : address.substr(1, end - 1);
    }
    // One colon: IPv4 (or a name) with a port; more: an IPv6 address without brackets.
    auto colon = address.find(':');
    if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos)
        return address.substr(0, colon);
    return address;
}

}  // namespace

std::string ClientKey(std::string_view address) {
    const std::string host(hostOf(address));
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : host;
    }
    // A zone ("fe80::1%eth0") names the interface, not the client: the address alone counts.
    const std::string bare = host.substr(0, host.find('%'));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::string(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : host;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(address);
    return std::string(text) + "/64";
}

}  // namespace qrv::platform::http
