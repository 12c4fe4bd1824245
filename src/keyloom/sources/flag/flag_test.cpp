/*
 * Runs the flag source against a private flag set, from registration through Init and Load to the
 * bound variables. Fixture wires registry, source and variables together, and run supplies the
 * arguments. The tests check option syntax, the parser's error texts and usage output, and the
 * removal of the program name.
 */
#include "keyloom/sources/flag/flag.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/flag/flag.h"

namespace qrv::keyloom::sources::flag {
namespace {

using platform::flag::ErrorHandling;
using platform::flag::FlagSet;

// Must stay where it was built, since the loader captures this. k comes last so that it is
// destroyed before set, to which its source holds a reference.
struct Fixture {
    std::string host;
    std::int32_t port = 0;
    bool debug = false;
    FlagSet set{"prog", ErrorHandling::ContinueOnError};
    std::ostringstream out;
    std::vector<std::string> args;
    std::shared_ptr<Keyloom> k;

    Fixture() {
        set.SetOutput(&out);
        k = keyloom::New("main", {FromFlagSet(set, [this] { return args; })});
        k->StringVar(&host, "host", "", "the host").IntVar(&port, "port", 8080, "the port");
        k->BoolVar(&debug, "debug", false, "debugging");
    }
    std::expected<void, Error> run(std::vector<std::string> a) {
        // Stored before Load, which is when the loader reads args.
        args = std::move(a);
        if (auto r = k->Init(); !r) return r;
        return k->Load();
    }
};

TEST(FlagSource, OptionsSetTheSettings) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        std::int32_t port;
        bool debug;
    };
    // A boolean option takes no separate value: in {\"-debug\", \"false\", \"-port=1\"} the word
    // false ends the options, so debug is true and port stays 8080. A repeated option keeps its
    // last value, and \"--\" also stops parsing.
    const std::vector<Case> cases = {
        {{}, "", 8080, false},
        {{"-port", "9000", "--host=h"}, "h", 9000, false},
        {{"-port=1", "-port=2"}, "", 2, false},
        {{"-debug", "false", "-port=1"}, "", 8080, true},
        {{"-debug=false"}, "", 8080, false},
        {{"--debug", "--", "-port=1"}, "", 8080, true},
        {{"-port", "0x10"}, "", 16, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.run(c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.port, c.port);
        EXPECT_EQ(f.debug, c.debug);
    }
}

TEST(FlagSource, ErrorsComeFromTheParser) {
    Fixture f;
    auto r = f.run({"-port", "abc"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid value \"abc\" for flag -port: cannot read \"abc\" as an integer: invalid syntax");
    // The parser writes the error and then the usage, sorted by name, to the output set in
    // Fixture.
    EXPECT_EQ(f.out.str(), r.error() +
                               "\nUsage of prog:\n"
                               "  -debug\n    \tdebugging\n"
                               "  -host value\n    \tthe host\n"
                               "  -port value\n    \tthe port (default 8080)\n");

    Fixture g;
    EXPECT_EQ(g.run({"-nope"}).error(), "flag provided but not defined: -nope");
    Fixture h;
    EXPECT_EQ(h.run({"-help"}).error(), "flag: help requested");
}

TEST(FlagSource, StandardLoaderDropsTheProgramName) {
    auto all = platform::flag::ProcessArgs();
    ASSERT_FALSE(all.empty());
    auto args = standardLoader();
    EXPECT_EQ(args.size(), all.size() - 1);
}

}  // namespace
}  // namespace qrv::keyloom::sources::flag
