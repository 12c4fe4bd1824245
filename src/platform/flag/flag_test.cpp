/*
 * Checks the option parser from argument lists to stored values, leftover arguments, error texts
 * and printed listings. Most parsing tests build a fresh Options, whose set writes into its own
 * fields and into a string stream, so no state passes from one case to the next and the exact
 * output can be compared. Exit-on-error mode ends the process and is therefore run in death tests.
 * The number readers are tested directly at the edges of their ranges.
 */
#include "platform/flag/flag.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qrv::platform::flag {
namespace {

// The set keeps raw pointers to the fields beside it, so an object must stay where it was built.
// It is declared last and so destroyed first, before the variables and the stream it points to.
struct Options {
    // Differs from the option's default "", so a case that expects an empty host also shows that
    // StringVar stored the default.
    std::string host = "unset";
    std::int32_t port = 0;
    bool debug = false;
    std::ostringstream out;
    FlagSet set{"test", ErrorHandling::ContinueOnError};

    Options() {
        set.SetOutput(&out);
        set.StringVar(&host, "host", "", "the host");
        set.IntVar(&port, "port", 8080, "the port");
        set.BoolVar(&debug, "debug", false, "debug output");
    }
};

// host, port and debug are the values expected after the whole parse, defaults included where an
// option is not given; rest is what Args() must hold.
struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    std::string host;
    std::int32_t port;
    bool debug;
    std::vector<std::string> rest;
};

// The cases pin down where parsing stops as well as the spellings. In "-debug false -port=1" the
// boolean leaves "false" alone, which ends the options, so port keeps 8080 and both words are left
// over. A lone "-" stays in the rest, while "--" is dropped from it.
TEST(FlagSetParse, FormsAndStopRules) {
    const std::vector<ParseCase> cases = {
        {"no arguments", {}, "", 8080, false, {}},
        {"single dash with separate value", {"-port", "9000"}, "", 9000, false, {}},
        {"double dash with separate value", {"--port", "9000"}, "", 9000, false, {}},
        {"single dash with =", {"-port=9001"}, "", 9001, false, {}},
        {"double dash with =", {"--port=9002"}, "", 9002, false, {}},
        {"empty value with =", {"-host="}, "", 8080, false, {}},
        {"value holding =", {"-host=a=b"}, "a=b", 8080, false, {}},
        {"value that looks like an option", {"-host", "-port"}, "-port", 8080, false, {}},
        {"hexadecimal", {"-port", "0x1F90"}, "", 8080, false, {}},
        {"octal", {"-port=010"}, "", 8, false, {}},
        {"negative", {"-port=-5"}, "", -5, false, {}},
        {"later occurrence wins", {"-port=1", "-port=2"}, "", 2, false, {}},
        {"bool alone", {"-debug"}, "", 8080, true, {}},
        {"bool double dash", {"--debug"}, "", 8080, true, {}},
        {"bool with =false", {"-debug=false"}, "", 8080, false, {}},
        {"bool with =0 after true", {"-debug", "-debug=0"}, "", 8080, false, {}},
        {"bool with =T", {"-debug=T"}, "", 8080, true, {}},
        {"bool takes no separate value", {"-debug", "false", "-port=1"}, "", 8080, true, {"false", "-port=1"}},
        {"stop at first non-option", {"-port=1", "serve", "-port=2"}, "", 1, false, {"serve", "-port=2"}},
        {"stop at lone dash", {"-", "-port=2"}, "", 8080, false, {"-", "-port=2"}},
        {"stop after --", {"-debug", "--", "-port=2"}, "", 8080, true, {"-port=2"}},
        {"all together", {"--host=example.org", "-port", "81", "-debug", "x"}, "example.org", 81, true, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        auto r = o.set.Parse(c.args);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.set.Args(), c.rest);
        // A successful parse must print nothing.
        EXPECT_EQ(o.out.str(), "");
    }
}

// The message is expected in the returned error and, word for word, as the first line of the
// output.
struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

// Names are reported with one dash however they were typed: "--nope=1" gives "-nope". "08" is a
// parse error because its zero selects octal, and 2147483648 is one above the largest 32-bit
// value, so it is well formed but out of range.
TEST(FlagSetParse, ErrorsAreReportedAndListed) {
    const std::vector<ErrorCase> cases = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port", "0b111111111111"}, "invalid value \"0b111111111111\" for flag -port: parse error"},
        {{"-port=0B101"}, "invalid value \"0B101\" for flag -port: parse error"},
        {{"-port=0o17"}, "invalid value \"0o17\" for flag -port: parse error"},
        {{"-port=0O17"}, "invalid value \"0O17\" for flag -port: parse error"},
        {{"-port=2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
        {{"-port=-2147483649"}, "invalid value \"-2147483649\" for flag -port: value out of range"},
        {{"-port=8080.0"}, "invalid value \"8080.0\" for flag -port: parse error"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-port=1", "-y", "-port=2"}, "flag provided but not defined: -y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Options o;
        auto r = o.set.Parse(c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().help);
        // rfind with position 0 can match only at the start, which makes this a prefix test: the
        // message, then at once the usage heading. The listing behind it is not compared here.
        EXPECT_EQ(o.out.str().rfind(c.message + "\nUsage of test:\n", 0), 0u) << o.out.str();
    }
    // Parsing stops at the error: the later option is not applied.
    Options o;
    (void)o.set.Parse({"-port=1", "-y", "-port=2"});
    // The option before the error keeps its effect; nothing is rolled back to the default 8080.
    EXPECT_EQ(o.port, 1);
}

// Unlike other errors, a help request puts no message line ahead of the heading, which is why the
// output must start with it.
TEST(FlagSetParse, HelpRequestPrintsListingOnly) {
    for (std::string arg : {"-h", "-help", "--help", "--h"}) {
        SCOPED_TRACE(arg);
        Options o;
        auto r = o.set.Parse({arg});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().help);
        EXPECT_EQ(o.out.str().rfind("Usage of test:\n", 0), 0u) << o.out.str();
    }
    // A defined option named "help" is an ordinary option.
    FlagSet set("x", ErrorHandling::ContinueOnError);
    // The parser looks for a defined option before it treats the name as a request for help, so
    // here the parse succeeds and sets the variable.
    bool help = false;
    set.BoolVar(&help, "help", false, "");
    EXPECT_TRUE(set.Parse({"-help"}).has_value());
    EXPECT_TRUE(help);
}

// Options are defined out of order to show that the listing sorts them. "-v" is short enough to
// share a line with its usage, "path" takes its argument name from the back quotes, and only a
// string default is quoted. The defaults "", 0 and false are not shown.
TEST(FlagSetListing, GoStyleDefaults) {
    FlagSet set("prog", ErrorHandling::ContinueOnError);
    std::ostringstream out;
    set.SetOutput(&out);
    std::string s1, s2;
    std::int32_t i1 = 0, i2 = 0;
    bool b1 = false, b2 = false;
    set.StringVar(&s1, "host", "", "Defines the host.\nDefault is empty.");
    set.StringVar(&s2, "path", "/etc/a b", "the `file` to read");
    set.IntVar(&i1, "port", 8080, "Defines the port.");
    set.IntVar(&i2, "zero", 0, "a zero");
    set.BoolVar(&b1, "v", false, "verbose");
    set.BoolVar(&b2, "debug", true, "debug");
    set.PrintUsage();
    EXPECT_EQ(out.str(),
              "Usage of prog:\n"
              "  -debug\n    \tdebug (default true)\n"
              "  -host string\n    \tDefines the host.\n    \tDefault is empty.\n"
              "  -path file\n    \tthe file to read (default \"/etc/a b\")\n"
              "  -port int\n    \tDefines the port. (default 8080)\n"
              "  -v\tverbose\n"
              "  -zero int\n    \ta zero\n");
}

TEST(FlagSetListing, ForeignValuesAreNamedValue) {
    // Derives straight from Value, so none of the built-in type checks match: the argument is
    // called "value" and the default is printed without quotes.
    struct Custom : Value {
        std::string v = "abc";
        std::expected<void, std::string> Set(std::string_view t) override {
            if (t == "bad") return std::unexpected(std::string("no good"));
            v = t;
            return {};
        }
        std::string String() const override { return v; }
    };
    FlagSet set("prog", ErrorHandling::ContinueOnError);
    std::ostringstream out;
    set.SetOutput(&out);
    // The test shares ownership with the set, so it can read the stored value directly after
    // parsing.
    auto custom = std::make_shared<Custom>();
    set.Var(custom, "c", "custom");
    set.PrintDefaults();
    EXPECT_EQ(out.str(), "  -c value\n    \tcustom (default abc)\n");
    out.str("");
    auto r = set.Parse({"-c", "bad"});
    ASSERT_FALSE(r);
    // The part after the last colon is the text returned by Set, passed on unchanged.
    EXPECT_EQ(r.error().message, "invalid value \"bad\" for flag -c: no good");
    ASSERT_TRUE(set.Parse({"-c", "good"}));
    EXPECT_EQ(custom->v, "good");
    ASSERT_NE(set.Lookup("c"), nullptr);
    // Still the text from the definition, although the value itself is now "good".
    EXPECT_EQ(set.Lookup("c")->DefValue, "abc");
    EXPECT_EQ(set.Lookup("d"), nullptr);
}

// Discard silences the stream set by the constructor, but the caller still gets the full message
// in the error.
TEST(FlagSet, DiscardedMessages) {
    Options o;
    o.set.Discard();
    auto r = o.set.Parse({"-nope"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "flag provided but not defined: -nope");
    EXPECT_EQ(o.out.str(), "");
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
    Options o;
    std::int32_t other = 0;
    // The exception comes only after other has been given its default, because IntVar stores it
    // before the name is checked.
    EXPECT_THROW(o.set.IntVar(&other, "port", 1, ""), std::logic_error);
    // Compared before the two calls below, so it covers the redefinition alone.
    EXPECT_EQ(o.out.str(), "test flag redefined: port\n");
    EXPECT_THROW(o.set.IntVar(&other, "-x", 1, ""), std::logic_error);
    EXPECT_THROW(o.set.IntVar(&other, "a=b", 1, ""), std::logic_error);
}

TEST(FlagSetDeathTest, ExitOnErrorEndsWithStatus2) {
    // Runs in a child process. Exiting with 0 after Parse makes a plain return distinguishable
    // from the parser's own exit with 2. No stream is set, so messages go to standard error, where
    // the death test looks for them.
    auto run = [](std::vector<std::string> args) {
        FlagSet set("prog", ErrorHandling::ExitOnError);
        std::int32_t port = 0;
        set.IntVar(&port, "port", 8080, "Defines the port.");
        (void)set.Parse(args);
        std::exit(0);
    };
    // The expected text is a regular expression, hence the escaped parentheses around the default.
    EXPECT_EXIT(
        run({"-x"}), testing::ExitedWithCode(2),
        "flag provided but not defined: -x\nUsage of prog:\n  -port int\n    \tDefines the port. \\(default 8080\\)");
    // The anchor demands that the usage comes first, with no error line before it.
    EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(2), "^Usage of prog:\n");
    EXPECT_EXIT(run({"-port=1"}), testing::ExitedWithCode(0), "");
}

TEST(Numbers, ParseIntLimits) {
    EXPECT_EQ(ParseInt("2147483647", 32).value(), 2147483647);
    EXPECT_EQ(ParseInt("-2147483648", 32).value(), -2147483648LL);
    // The magnitude of the minimum is one more than that of the maximum, so the same digits
    // without the sign are out of range on the next line.
    EXPECT_EQ(ParseInt("-9223372036854775808", 64).value(), INT64_MIN);
    EXPECT_EQ(ParseInt("9223372036854775808", 64).error(), NumError::Range);
    EXPECT_EQ(ParseInt("99999999999999999999999", 64).error(), NumError::Range);
    // Overflow is noticed long before the "x", yet the scan goes on to the end, so bad syntax
    // takes precedence over range.
    EXPECT_EQ(ParseInt("9999999999999999999999x", 64).error(), NumError::Syntax);
    // 1F90 is 4096 + 15 * 256 + 9 * 16 = 8080; prefix and digits may be in either case.
    EXPECT_EQ(ParseInt("0x1F90", 32).value(), 8080);
    EXPECT_EQ(ParseInt("0X1f90", 32).value(), 8080);
    EXPECT_EQ(ParseInt("010", 32).value(), 8);
    EXPECT_EQ(ParseInt("-010", 32).value(), -8);
    EXPECT_EQ(ParseInt("0", 32).value(), 0);
    EXPECT_EQ(ParseUint("0x1F90", 16).value(), 8080u);
    EXPECT_EQ(ParseUint("010", 16).value(), 8u);
    // Only "0x"/"0X" is a prefix: binary and "0o" octal forms are bad syntax for every kind.
    for (const char* bad : {"", "+", "-", "0x", " 1", "1 ", "1_000", "--1", "0x-1", "0b111111111111", "0B101", "0o17",
                            "0O17", "-0b1", "0b", "0o", "08", "0x1g"}) {
        EXPECT_EQ(ParseInt(bad, 32).error(), NumError::Syntax) << bad;
        EXPECT_EQ(ParseInt(bad, 64).error(), NumError::Syntax) << bad;
        if (bad[0] != '-' && bad[0] != '+') {
            EXPECT_EQ(ParseUint(bad, 64).error(), NumError::Syntax) << bad;
        }
    }
    EXPECT_EQ(ParseUint("18446744073709551615", 64).value(), UINT64_MAX);
    EXPECT_EQ(ParseUint("18446744073709551616", 64).error(), NumError::Range);
    EXPECT_EQ(ParseUint("-1", 64).error(), NumError::Syntax);
    // 4294967296 is 2 to the power 32, one above the largest value that fits in 32 bits.
    EXPECT_EQ(ParseUint("4294967296", 32).error(), NumError::Range);
}

}  // namespace
}  // namespace qrv::platform::flag
