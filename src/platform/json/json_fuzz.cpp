// Fuzzes the JSON reader: any input gives a value or an error, never a crash, and a parsed
// value written back out parses to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.h"

namespace json = qrv::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::Parse(text);
    if (v) {
        std::string once = v->Dump();
        auto again = json::Parse(once);
        if (!again || again->Dump() != once) __builtin_trap();
        json::Map<std::string, json::List<std::int32_t>> m;
        (void)json::Read(*v, m);
        auto t = json::Read(*v, *std::make_unique<json::List<qrv::platform::timeutil::Time>>());
        (void)t;
    }
    (void)json::ParseFirst(text);
    return 0;
}
