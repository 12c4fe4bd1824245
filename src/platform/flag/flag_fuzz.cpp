// Fuzz target: arbitrary command lines (arguments separated by NUL bytes) through the option
// parser with options of every kind, and the number and boolean readers on every argument.
// Nothing may crash, hang or read out of bounds; what is left after the options is a tail of the
// arguments; a number read back from its decimal form is the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flag/flag.h"

namespace flag = qrv::platform::flag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    flag::FlagSet set("qrv", flag::ErrorHandling::ContinueOnError);
    set.Discard();
    std::string config, address;
    std::int32_t port = 0;
    bool debug = false;
    set.StringVar(&config, "config-path", "config.ini", "the settings file");
    set.StringVar(&address, "address", "", "the address to listen on");
    set.IntVar(&port, "port", 8080, "the port");
    set.BoolVar(&debug, "debug", false, "debug output");
    auto parsed = set.Parse(args);
    if (parsed) {
        const auto& rest = set.Args();
        if (rest.size() > args.size()) std::abort();
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
        }
    }
    set.PrintDefaults();
    for (const auto& a : args) {
        if (auto n = flag::ParseInt(a, 32)) {
            auto back = flag::ParseInt(std::to_string(*n), 32);
            if (!back || *back != *n || *n < INT32_MIN || *n > INT32_MAX) std::abort();
        }
        if (auto n = flag::ParseUint(a, 64)) {
            auto back = flag::ParseUint(std::to_string(*n), 64);
            if (!back || *back != *n) std::abort();
        }
        (void)flag::ParseBool(a);
    }
    return 0;
}
