// Fuzz target: a trusted-proxy list and X-Forwarded-For values, split from one input at the
// first NUL (the values at each further NUL), and the address keys of what comes out. Nothing may
// crash or read out of bounds; the client is the peer or an address the values held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace http = qrv::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nul = in.find('\0');
    const std::string_view list = in.substr(0, nul);
    std::vector<std::string> values;
    while (nul != std::string_view::npos) {
        in.remove_prefix(nul + 1);
        nul = in.find('\0');
        values.emplace_back(in.substr(0, nul));
    }
    auto trusted = http::TrustedProxies::Parse(list);
    if (!trusted) return 0;
    for (std::string_view peer : {"127.0.0.1", "10.1.2.3", "2001:db8::1", "192.0.2.1"}) {
        const std::string client = trusted->ClientOf(peer, values);
        if (client != peer) {
            bool found = false;
            for (const auto& v : values) found = found || !v.empty();
            if (!found) std::abort();
        }
        (void)http::ClientKey(client);
        (void)http::ClientKey(http::HostOf(client));
    }
    return 0;
}
