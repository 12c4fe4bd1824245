/*
 * Reduces an address to one text per client: IPv4 in plain form, also when mapped into IPv6, other
 * IPv6 as its /64 prefix, and what does not parse as it came.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace qrv::platform::http {

std::string ClientKey(std::string_view address) {
    const std::string host(HostOf(address));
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
    // Clears the host half, so 2001:db8::1 and 2001:db8::2 share the key "2001:db8::/64" and a
    // client gains nothing by changing its host bits.
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(address);
    return std::string(text) + "/64";
}

}  // namespace qrv::platform::http
