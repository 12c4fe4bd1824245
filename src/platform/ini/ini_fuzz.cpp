// Fuzz target: arbitrary documents through the INI reader. Nothing may crash, hang or read out
// of bounds, and a document that reads and can be written reads back as the same sections, keys
// and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/ini/ini.h"

namespace ini = qrv::platform::ini;

namespace {

bool sameDocument(const ini::File& a, const ini::File& b) {
    auto named = [](const ini::File& f) {
        std::vector<const ini::Section*> out;
        for (const auto& s : f.Sections()) {
            if (!s.Name().empty() || !s.Keys().empty()) out.push_back(&s);
        }
        return out;
    };
    auto as = named(a), bs = named(b);
    if (as.size() != bs.size()) return false;
    for (std::size_t i = 0; i < as.size(); ++i) {
        if (as[i]->Name() != bs[i]->Name() || as[i]->Keys().size() != bs[i]->Keys().size()) return false;
        for (std::size_t k = 0; k < as[i]->Keys().size(); ++k) {
            const auto& x = as[i]->Keys()[k];
            const auto& y = bs[i]->Keys()[k];
            if (x.name != y.name || x.value != y.value) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = ini::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    for (const auto& s : doc->Sections()) {
        for (const auto& k : s.Keys()) {
            auto v = s.Value(k.name);
            if (!v || *v != s.GetKey(k.name)->value) std::abort();
        }
    }
    std::ostringstream out;
    if (!doc->WriteTo(out)) return 0;
    auto again = ini::Parse(out.str());
    if (!again || !sameDocument(*doc, *again)) std::abort();
    return 0;
}
