/*
 * Tests the registry that binds named settings to variables and hands them to its sources. A
 * setting is registered with a variable and a default, Init passes one shared settings map to the
 * sources, and Load lets each source write through the values in that map. RecordingSource stands
 * at the receiving end: it logs its calls and keeps the map, so a test can read what was
 * registered and call Set on a value directly. The remaining tests cover the text forms that typed
 * values accept and print, and the panics raised for a duplicate name or an unusable record.
 */
#include "keyloom/keyloom.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qrv::keyloom {
namespace {

using namespace std::chrono_literals;

// A source that records the calls and can fail.
struct RecordingSource : Source {
    std::string id;
    // Not owned: several sources append to one log, which is how the order between them becomes
    // visible. The vector has to live as long as the sources are called.
    std::vector<std::string>* log;
    // Left empty, the calls succeed; a test sets one between calls to make the next Init or Load
    // fail.
    std::optional<Error> failInit, failLoad;
    std::shared_ptr<Settings> seen;
    RecordingSource(std::string i, std::vector<std::string>* l) : id(std::move(i)), log(l) {}
    std::expected<void, Error> Init(const std::shared_ptr<Settings>& s) override {
        log->push_back("init " + id);
        // Stored before the failure check, so the map is kept even when Init then reports an
        // error.
        seen = s;
        if (failInit) return std::unexpected(*failInit);
        return {};
    }
    std::expected<void, Error> Load(const std::shared_ptr<Settings>&) override {
        log->push_back("load " + id);
        if (failLoad) return std::unexpected(*failLoad);
        return {};
    }
};

// The walk runs backwards so that the first source in the list has the last word. With {a, b, c},
// c is loaded first and a last, and a value written by a replaces one from b or c.
TEST(Registry, SourcesAreWalkedFromLastToFirst) {
    std::vector<std::string> log;
    auto a = std::make_shared<RecordingSource>("a", &log);
    auto b = std::make_shared<RecordingSource>("b", &log);
    auto c = std::make_shared<RecordingSource>("c", &log);
    auto k = New("main", {a, b, c});
    k.get()->Int("port", 1, "");
    ASSERT_TRUE(k->Init());
    ASSERT_TRUE(k->Load());
    EXPECT_EQ(log, (std::vector<std::string>{"init c", "init b", "init a", "load c", "load b", "load a"}));
    // Asserted rather than expected, because the lines below dereference the pointer.
    ASSERT_TRUE(a->seen);
    EXPECT_EQ(a->seen, c->seen);  // one map, shared
    EXPECT_TRUE(a->seen->contains("port"));

    // A setting registered after Init is still seen by sources that kept the map.
    k->Bool("late", false, "");
    EXPECT_TRUE(a->seen->contains("late"));

    log.clear();
    // An error ends the walk: c has already loaded when b fails, and a is not reached. The error
    // text arrives unchanged.
    b->failLoad = "b broke";
    auto r = k->Load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "b broke");
    EXPECT_EQ(log, (std::vector<std::string>{"load c", "load b"}));

    log.clear();
    // c is last in the list and so the first to be asked, which leaves a single log entry.
    c->failInit = "c broke";
    EXPECT_EQ(k->Init().error(), "c broke");
    EXPECT_EQ(log, (std::vector<std::string>{"init c"}));
}

// With no source to walk, Init and Load still succeed. The 8080 comes from the registration
// itself, which replaces the initial 0 of the variable.
TEST(Registry, NoSources) {
    auto k = New("main");
    std::int32_t port = 0;
    k->IntVar(&port, "port", 8080, "");
    EXPECT_TRUE(k->Init());
    EXPECT_TRUE(k->Load());
    EXPECT_EQ(port, 8080);
}

// A second registration of a name panics even when it targets another variable. The registry's
// name leads the message, \"main setting redefined: port\", and an empty name leaves no leading
// blank.
TEST(Registry, RedefinitionWritesAndPanics) {
    for (auto [name, message] : {std::pair<std::string, std::string>{"main", "main setting redefined: port"},
                                 {"", "setting redefined: port"}}) {
        auto k = New(name);
        std::int32_t a = 0, b = 0;
        k->IntVar(&a, "port", 1, "first");
        // Capturing has to begin before the panic, since the message goes to stderr, followed by a
        // newline, as well as into the exception.
        testing::internal::CaptureStderr();
        try {
            k->IntVar(&b, "port", 2, "second");
            // Reached when IntVar returns normally; without it a missing panic would pass
            // unnoticed.
            ADD_FAILURE() << "no panic";
        } catch (const Panic& p) {
            EXPECT_EQ(std::string(p.what()), message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n");
    }
}

// Holds one field for each case Using must tell apart: types that have a setting, an int8 that has
// none, a field marked as not settable, and a member that is itself a Value.
struct Record {
    std::string BasePath = "/base";
    std::int32_t Port = 8080;
    bool Debug = false;
    std::int8_t Small = 3;
    std::string hidden = "h";
    std::chrono::nanoseconds Wait = 90s;
    double Ratio = 0.5;
    std::uint64_t Big = 7;
    // Derives from Value directly, so the field serves as its own setting: its default text is
    // what String() gives, here \"c\", and Set writes straight into v.
    struct Custom : Value {
        std::string v = "c";
        std::expected<void, Error> Set(std::string_view t) override {
            v = t;
            return {};
        }
        std::string String() const override { return v; }
    } Special;
};

// Describes the record to Using: field name, optional setting name, usage and target. Without a
// setting name the field name is taken, as for BasePath. The trailing false marks hidden as a
// field that must not be registered.
std::vector<Field> KeyloomFields(Record& r) {
    return {
        {"BasePath", std::nullopt, "where", Target(r.BasePath)},
        {"Port", "port", "the port", Target(r.Port)},
        {"Debug", "debug", "", Target(r.Debug)},
        {"Small", "small", "", Target(r.Small)},
        {"hidden", std::nullopt, "", Target(r.hidden), false},
        {"Wait", "wait", "", Target(r.Wait)},
        {"Ratio", "ratio", "", Target(r.Ratio)},
        {"Big", "big", "", Target(r.Big)},
        {"Special", "special", "", Target(r.Special)},
    };
}

// Of the nine fields seven become settings: Small drops out for its type and hidden for its flag.
// The fields' current contents serve as defaults, so 90s is recorded as \"1m30s\".
TEST(Registry, UsingRegistersTheSettableFields) {
    std::vector<std::string> log;
    auto src = std::make_shared<RecordingSource>("a", &log);
    auto k = New("main", {src});
    Record r;
    k->Using(&r);
    ASSERT_TRUE(k->Init());
    // A reference into the map that src keeps alive, so the later Set calls act on the registered
    // settings and not on copies.
    const Settings& s = *src->seen;
    std::vector<std::string> names;
    for (const auto& [n, _] : s) names.push_back(n);
    // The map iterates in byte order, which puts the capital B of BasePath ahead of the lower-case
    // names.
    EXPECT_EQ(names, (std::vector<std::string>{"BasePath", "big", "debug", "port", "ratio", "special", "wait"}));
    EXPECT_EQ(s.at("BasePath").DefValue, "/base");
    EXPECT_EQ(s.at("BasePath").Usage, "where");
    EXPECT_EQ(s.at("port").DefValue, "8080");
    EXPECT_EQ(s.at("port").Usage, "the port");
    EXPECT_EQ(s.at("debug").DefValue, "false");
    EXPECT_TRUE(s.at("debug").value->IsBoolFlag());
    EXPECT_FALSE(s.at("port").value->IsBoolFlag());
    EXPECT_EQ(s.at("wait").DefValue, "1m30s");
    EXPECT_EQ(s.at("ratio").DefValue, "0.5");
    EXPECT_EQ(s.at("special").DefValue, "c");
    // The fields keep their values and are the variables the settings write.
    EXPECT_EQ(r.Port, 8080);
    // 0x1F90 is 8080, the number the field already holds; the octal 010 below, which is 8, shows
    // that the field really changes.
    ASSERT_TRUE(s.at("port").value->Set("0x1F90"));
    EXPECT_EQ(r.Port, 8080);
    ASSERT_TRUE(s.at("port").value->Set("010"));
    EXPECT_EQ(r.Port, 8);
    EXPECT_EQ(std::get<std::int32_t>(s.at("port").value->Get()), 8);
    ASSERT_TRUE(s.at("special").value->Set("x"));
    EXPECT_EQ(r.Special.v, "x");
    ASSERT_TRUE(s.at("BasePath").value->Set("/other"));
    EXPECT_EQ(r.BasePath, "/other");
}

// An int has no field description, yet the call compiles and is refused at run time. A null
// pointer to a proper record type is refused in the same way.
TEST(Registry, UsingRefusesWhatIsNoRecord) {
    auto k = New("main");
    int notARecord = 0;
    try {
        k->Using(&notARecord);
        ADD_FAILURE();
    } catch (const Panic& p) {
        EXPECT_EQ(std::string(p.what()), kUsingPanic);
    }
    EXPECT_THROW(k->Using(static_cast<Record*>(nullptr)), Panic);
}

struct SetCase {
    std::string type;
    std::string input;
    std::string result;  // String() after Set, or the error text
    // Tells how to read result, which holds either the printed value or the error text.
    bool ok;
};

// Feeds text through Set and compares what String() prints, so a case pins both reading and the
// canonical form. For example, 1500µs is read as 1,500,000 ns and printed as 1.5ms.
TEST(TypedValues, SetAndString) {
    // Many cases sit on a boundary. 2147483647 is the largest int32, so 2147483648 is out of range
    // while -2147483648 still fits. Floats switch to exponent form between 123456 and 1234567, and
    // between 0.0001 and 0.00001. Durations reach one nanosecond further below zero than above it,
    // as int64 does.
    const std::vector<SetCase> cases = {
        {"bool", "1", "true", true},
        {"bool", "t", "true", true},
        {"bool", "TRUE", "true", true},
        {"bool", "True", "true", true},
        {"bool", "F", "false", true},
        {"bool", "False", "false", true},
        {"bool", "yes", "cannot read \"yes\" as a boolean: invalid syntax", false},
        {"bool", "tRUE", "cannot read \"tRUE\" as a boolean: invalid syntax", false},
        {"int", "0x1F90", "8080", true},
        {"int", "010", "8", true},
        {"int", "-2147483648", "-2147483648", true},
        {"int", "8080.0", "cannot read \"8080.0\" as an integer: invalid syntax", false},
        {"int", "abc", "cannot read \"abc\" as an integer: invalid syntax", false},
        {"int", "2147483648", "cannot read \"2147483648\" as an integer: value out of range", false},
        {"int64", "9223372036854775807", "9223372036854775807", true},
        {"int64", "9223372036854775808", "cannot read \"9223372036854775808\" as an integer: value out of range",
         false},
        {"uint", "4294967295", "4294967295", true},
        {"uint", "-1", "cannot read \"-1\" as a non-negative integer: invalid syntax", false},
        {"uint", "4294967296", "cannot read \"4294967296\" as a non-negative integer: value out of range", false},
        {"uint64", "0xFFFFFFFFFFFFFFFF", "18446744073709551615", true},
        {"string", "", "", true},
        {"string", " any text ", " any text ", true},
        {"float64", "1.5", "1.5", true},
        {"float64", "1e6", "1e+06", true},
        {"float64", "123456", "123456", true},
        {"float64", "0.0001", "0.0001", true},
        {"float64", "0.00001", "1e-05", true},
        {"float64", "1e21", "1e+21", true},
        {"float64", "1e20", "1e+20", true},
        {"float64", "1234567", "1.234567e+06", true},
        {"float64", "-2.5e-300", "-2.5e-300", true},
        {"float64", "0.1", "0.1", true},
        {"float64", "+Inf", "+Inf", true},
        {"float64", "-infinity", "-Inf", true},
        {"float64", "NaN", "NaN", true},
        {"float64", "1e400", "cannot read \"1e400\" as a number: value out of range", false},
        {"float64", " 1", "cannot read \" 1\" as a number: invalid syntax", false},
        {"float64", "nan(1)", "cannot read \"nan(1)\" as a number: invalid syntax", false},
        {"float64", "1.5x", "cannot read \"1.5x\" as a number: invalid syntax", false},
        {"duration", "1h30m", "1h30m0s", true},
        {"duration", "1.5s", "1.5s", true},
        {"duration", "-2us", "-2\xC2\xB5s", true},
        {"duration", "1500\xC2\xB5s", "1.5ms", true},
        {"duration", "0", "0s", true},
        {"duration", "3ns", "3ns", true},
        {"duration", "2h45m30.25s", "2h45m30.25s", true},
        {"duration", "2562047h47m16.854775807s", "2562047h47m16.854775807s", true},
        {"duration", "-2562047h47m16.854775808s", "-2562047h47m16.854775808s", true},
        {"duration", "2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\"", false},
        {"duration", "10", "time: missing unit in duration \"10\"", false},
        {"duration", "10d", "time: unknown unit \"d\" in duration \"10d\"", false},
        {"duration", "", "time: invalid duration \"\"", false},
        {"duration", ".s", "time: invalid duration \".s\"", false},
        {"duration", "99999999999999999999h", "time: invalid duration \"99999999999999999999h\"", false},
    };
    for (const auto& c : cases) {
        // Adds type and input to a failure message, which otherwise would not tell which row of
        // the table failed.
        SCOPED_TRACE(c.type + " " + c.input);
        std::vector<std::string> log;
        auto src = std::make_shared<RecordingSource>("s", &log);
        auto k = New("t", {src});
        // One branch matches per case, and the setting is called x whatever its type. The boolean
        // starts as true so that reading \"F\" has to change it.
        if (c.type == "bool") k->Bool("x", true, "");
        if (c.type == "int") k->Int("x", 0, "");
        if (c.type == "int64") k->Int64("x", 0, "");
        if (c.type == "uint") k->Uint("x", 0, "");
        if (c.type == "uint64") k->Uint64("x", 0, "");
        if (c.type == "string") k->String("x", "", "");
        if (c.type == "float64") k->Float64("x", 0, "");
        if (c.type == "duration") k->Duration("x", std::chrono::nanoseconds(0), "");
        ASSERT_TRUE(k->Init());
        // Fetched through the map, as a source would do, because the registration calls above
        // return no Value.
        std::shared_ptr<Value> v = src->seen->at("x").value;
        auto r = v->Set(c.input);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(v->String(), c.result);
        } else {
            // Checked before error() is read, since asking a successful result for its error is
            // undefined.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.result);
        }
    }
}

// A failed Set differs by type: a boolean is overwritten with false, while an integer keeps its
// old value of 5. Callers must not assume that a failed boolean Set left the variable alone.
TEST(TypedValues, BadBooleanSetsFalse) {
    bool b = true;
    auto v = NewBoolValue(&b);
    EXPECT_FALSE(v->Set("yes"));
    EXPECT_FALSE(b);
    std::int32_t i = 5;
    auto iv = NewIntValue(&i);
    EXPECT_FALSE(iv->Set("x"));
    EXPECT_EQ(i, 5);
}

// Int, Bool and String return a handle to a variable the registry supplies; the Var forms write to
// the caller's variable instead. Either way the default is readable at once, before Init.
TEST(TypedValues, VariablesOwnedByTheRegistry) {
    auto k = New("main");
    auto port = k->Int("port", 8080, "");
    auto debug = k->Bool("debug", false, "");
    auto host = k->String("host", "h", "");
    EXPECT_EQ(*port, 8080);
    EXPECT_FALSE(*debug);
    EXPECT_EQ(*host, "h");
    double d = 0;
    std::string s;
    // Registrations chain.
    k->Float64Var(&d, "ratio", 2.5, "").StringVar(&s, "name", "n", "");
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(s, "n");
    // INT64_MIN has no positive counterpart in int64, so a formatter that simply negated its input
    // would overflow here.
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace qrv::keyloom
