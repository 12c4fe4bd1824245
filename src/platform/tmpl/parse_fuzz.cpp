// Fuzz target: any text is parsed as a template set and every template of it executed on small
// data, under limits; the engine must answer with output or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace tmpl = qrv::platform::tmpl;

namespace {

// Built once, on the first call, and shared by later inputs; a Value is immutable, so one
// execution cannot change what the next one reads.
const tmpl::Value& Data() {
    static const tmpl::Value data = [] {
        auto methods = std::make_shared<const tmpl::Methods>(tmpl::Methods{
            {"Twice",
             [](const tmpl::Value& self, std::span<const tmpl::Value> args) -> std::expected<tmpl::Value, tmpl::Error> {
                 if (args.size() != 1) return tmpl::Fail("want one argument");
                 // self is the record, whose N is 3, not the outer N of 7. The remainder keeps the
                 // second term between -999 and 999, so an extreme argument cannot overflow the
                 // sum: 1500 gives 6 + 500 = 506.
                 return tmpl::Value(self.Get("N").AsInt() * 2 + args[0].AsInt() % 1000);
             }},
        });
        return tmpl::Value(tmpl::Map{
            {"S", "<a href=\"x\">'&</a>"},
            {"N", 7},
            {"F", -1.5},
            {"B", true},
            {"L", tmpl::Value::MakeList({1, "two", tmpl::Value(), 3.5})},
            {"M", tmpl::Value::MakeMap({{"k", "v"}, {"n", 2}})},
            {"H", tmpl::Value::HTML("<b>t</b>")},
            {"U", tmpl::Value::URL("javascript:x()")},
            {"R", tmpl::Value::Record("R", tmpl::Map{{"N", 3}}, methods)},
            {"Fn",
             tmpl::Value(tmpl::Func([](std::span<const tmpl::Value> a) -> std::expected<tmpl::Value, tmpl::Error> {
                 return tmpl::Value(static_cast<std::int64_t>(a.size()));
             }))},
        });
    }();
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto t = tmpl::New("fuzz");
    // Registered before Parse, which looks function names up in the set.
    t.Funcs({{"f", [](std::span<const tmpl::Value> a) -> std::expected<tmpl::Value, tmpl::Error> {
                  if (a.empty()) return tmpl::Fail("no arguments");
                  return a[0];
              }}});
    t.SetLimits(tmpl::Limits{.maxOutput = 1 << 20, .maxSteps = 20000, .maxDepth = 40});
    if (!t.Parse(text)) return 0;
    (void)t.Freeze();
    // Each template is tried as an entry point of its own, even when Freeze failed, since an
    // escaping error in one need not affect another.
    for (auto& each : t.Templates()) {
        std::string out;
        (void)each.Execute(out, Data());
    }
    // The clone starts from the set's current snapshot; Null data takes its template through the
    // paths for absent fields.
    auto clone = t.Clone();
    if (clone) (void)clone->Execute(tmpl::Value());
    return 0;
}
