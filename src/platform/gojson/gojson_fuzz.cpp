// Fuzzes the JSON reader: any input gives a value or an error, never a crash, and a parsed
// value written back out parses to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gojson/gojson.h"

namespace gojson = qrv::platform::gojson;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = gojson::Parse(text);
    if (v) {
        std::string once = v->Dump();
        auto again = gojson::Parse(once);
        if (!again || again->Dump() != once) __builtin_trap();
        gojson::Map<std::string, gojson::List<std::int32_t>> m;
        (void)gojson::Read(*v, m);
        auto t = gojson::Read(*v, *std::make_unique<gojson::List<qrv::platform::timeutil::Time>>());
        (void)t;
    }
    (void)gojson::ParseFirst(text);
    return 0;
}
