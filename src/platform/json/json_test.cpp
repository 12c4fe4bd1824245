/*
 * Checks the JSON writer, parser and record reader against small structs covering nested records,
 * lists, maps, pointers, times and inherited fields. Constexpr field tables tie each struct to its
 * JSON names, and the WriteJSON and ReadJSON overloads pass those tables on, so Marshal,
 * MarshalIndent and Unmarshal work on plain structs. Most tests walk a table of inputs and
 * expected texts, with the input attached to a failure. The last test joins both directions:
 * marshalled text is read into a fresh struct and must marshal to the same text again.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace qrv::platform::json {
namespace {

struct Inner {
    std::string Name;
    std::int32_t Count = 0;
};
// A base class of its own, so that the table for Outer has to reach an inherited field.
struct Base {
    bool Flag = false;
};
struct Outer : Base {
    std::string Title;
    Inner Child;
    // List and Map have a nil state beside the empty one: nil is written as null, made-but-empty
    // as [] or {}.
    List<Inner> Items;
    Map<std::string, std::int64_t> Counts;
    std::shared_ptr<Inner> Ref;
    timeutil::Time When;
    // One byte wide, yet written as a number and not as a character; reading accepts 0 to 255
    // only.
    std::uint8_t Small = 0;
    double Ratio = 0;
};

// The first text is the record's name in error messages, as in "Inner.Count". The order of the
// fields is the order in the output.
constexpr Record innerFields{"Inner", Field{"Name", &Inner::Name}, Field{"Count", &Inner::Count}};
// Flag belongs to Base, so &Outer::Flag has the type bool Base::*, and the table must accept a
// member pointer of a base class. It comes first here and therefore first in the output.
constexpr Record outerFields{"Outer",
                             Field{"Flag", &Outer::Flag},
                             Field{"Title", &Outer::Title},
                             Field{"Child", &Outer::Child},
                             Field{"Items", &Outer::Items},
                             Field{"Counts", &Outer::Counts},
                             Field{"Ref", &Outer::Ref},
                             Field{"When", &Outer::When},
                             Field{"Small", &Outer::Small},
                             Field{"Ratio", &Outer::Ratio}};

// These four overloads share a namespace with the structs, so templates elsewhere can find them by
// argument-dependent lookup. A struct used as a field needs its own pair, as Inner does inside
// Outer.
void WriteJSON(Writer& w, const Inner& v) { WriteRecord(w, v, innerFields); }
Status ReadJSON(const Value& j, Inner& v) { return ReadRecord(j, v, innerFields); }
void WriteJSON(Writer& w, const Outer& v) { WriteRecord(w, v, outerFields); }
Status ReadJSON(const Value& j, Outer& v) { return ReadRecord(j, v, outerFields); }

TEST(Writer, TextsAreEscapedTheGoWay) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff\xc3 end", R"("bad \ufffd\ufffd end")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
}

TEST(Writer, NumbersInShortestForm) {
    // The switch to exponents is pinned from both sides: 1e20 is written out in full and 1e21 is
    // not, 0.000001 stays plain and 1e-7 does not. JSON has no infinity, so 1.0 / 0.0 becomes
    // null.
    struct Case {
        double d;
        std::string out;
    } cases[] = {
        {0, "0"},        {1.5, "1.5"},   {100, "100"},           {0.1, "0.1"},     {1e20, "100000000000000000000"},
        {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}, {1.0 / 0.0, "null"}};
    for (const auto& c : cases) EXPECT_EQ(Marshal(c.d), c.out) << c.d;
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
    // before the minus is applied.
    EXPECT_EQ(Marshal(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    EXPECT_EQ(Marshal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(Writer, RecordsListsAndMaps) {
    Outer o;
    o.Title = "T";
    o.Child = {"c", 2};
    // The last civil part is nanoseconds: 500'000'000 is half a second and comes out as ".5",
    // without trailing zeros.
    o.When = timeutil::Time::FromCivil({2020, 1, 2, 3, 4, 5, 500'000'000});
    // never filled: null; made empty: {} and []
    EXPECT_EQ(Marshal(o), R"({"Flag":false,"Title":"T","Child":{"Name":"c","Count":2},"Items":null,"Counts":null,)"
                          R"("Ref":null,"When":"2020-01-02T03:04:05.5Z","Small":0,"Ratio":0})");
    o.Items = List<Inner>::Make();
    o.Counts = Map<std::string, std::int64_t>::Make();
    std::string s = Marshal(o);
    EXPECT_NE(s.find(R"("Items":[],"Counts":{})"), std::string::npos) << s;
    // filling makes a list non-nil; SetNil makes it null again
    List<int> l;
    EXPECT_EQ(Marshal(l), "null");
    l.push_back(1);
    l.clear();
    EXPECT_EQ(Marshal(l), "null");  // a list that was only appended to and emptied counts as never filled
    l = std::vector<int>{};
    EXPECT_EQ(Marshal(l), "[]");
    l.SetNil();
    EXPECT_EQ(Marshal(l), "null");
    // plain vectors are always lists
    EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
}

TEST(Writer, MapKeysInByteOrder) {
    // An unordered_map has no fixed iteration order, so the expected text holds only if the writer
    // sorts. By bytes, "B" (0x42) precedes "a" (0x61), a prefix precedes the longer key, and 0xc3
    // comes last.
    std::unordered_map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa4", 4}, {"", 5}, {"aa", 6}};
    EXPECT_EQ(Marshal(m), "{\"\":5,\"B\":2,\"a\":3,\"aa\":6,\"b\":1,\"\xc3\xa4\":4}");
    // The map itself iterates 9 before 10, but as text "10" sorts before "9".
    std::map<int, std::string> byNumber{{10, "x"}, {9, "y"}};
    EXPECT_EQ(Marshal(byNumber), R"({"10":"x","9":"y"})");  // number keys sort as texts
    EXPECT_EQ(Marshal(std::map<std::string, std::string>{{"<k>", "&"}}), R"({"\u003ck\u003e":"\u0026"})");
}

TEST(Writer, IndentedForm) {
    Outer o;
    // One element shows the nesting of a filled list, while the made-but-empty map must stay on
    // one line as {}.
    o.Items = {Inner{"x", 1}};
    o.Counts = Map<std::string, std::int64_t>::Make();
    std::string expected =
        "{\n"
        "\t\"Flag\": false,\n"
        "\t\"Title\": \"\",\n"
        "\t\"Child\": {\n"
        "\t\t\"Name\": \"\",\n"
        "\t\t\"Count\": 0\n"
        "\t},\n"
        "\t\"Items\": [\n"
        "\t\t{\n"
        "\t\t\t\"Name\": \"x\",\n"
        "\t\t\t\"Count\": 1\n"
        "\t\t}\n"
        "\t],\n"
        "\t\"Counts\": {},\n"
        "\t\"Ref\": null,\n"
        "\t\"When\": \"0001-01-01T00:00:00Z\",\n"
        "\t\"Small\": 0,\n"
        "\t\"Ratio\": 0\n"
        "}";
    EXPECT_EQ(MarshalIndent(o), expected);
    EXPECT_EQ(MarshalIndent(std::vector<int>{}), "[]");
    EXPECT_EQ(MarshalIndent(std::vector<int>{1, 2}, "  "), "[\n  1,\n  2\n]");
}

TEST(Parse, RefusesBadInput) {
    // The truncated inputs and the invalid UTF-8 must give an exact message; for the rest only the
    // refusal counts.
    struct Case {
        std::string in;
        std::string error;  // empty: any error
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"  \n\t", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"tru", ""},
        {"{\"a\" 1}", ""},
        {"[1] x", ""},
        {"01", ""},
        {"{'a':1}", ""},
        {"\"bad \xff\"", "invalid UTF-8 in JSON input"},
        {"\xff", "invalid UTF-8 in JSON input"},
        {"\xef\xbb\xbf{}", ""},
        {"[1,]", ""},
        {"/* c */ 1", ""},
        {"\"\\ud8\"", ""},
    };
    for (const auto& c : cases) {
        auto v = Parse(c.in);
        ASSERT_FALSE(v) << c.in;
        if (!c.error.empty()) {
            EXPECT_EQ(v.error().Text(), c.error) << c.in;
        }
    }
}

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
    // The brackets balance, so depth alone can be the reason for the refusal. The limit has to lie
    // from 1000 up to below 20000.
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    auto v = Parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "exceeded max depth");
    std::string ok(1000, '[');
    ok += std::string(1000, ']');
    EXPECT_TRUE(Parse(ok));
}

// A browser's JSON.stringify writes a lone surrogate for a cut emoji: it reads as U+FFFD, pairs
// stay the character they encode, an escaped backslash before "u" is text.
TEST(Parse, LoneSurrogatesReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct Case {
        std::string json, text;
    };
    const std::vector<Case> cases = {
        {R"("\ud800")", fffd},
        {R"("\uDBFF")", fffd},
        {R"("\udc00")", fffd},
        {R"("a\ud83dz")", "a" + fffd + "z"},
        {R"("\ud83d\ude00")", grin},
        {R"("\ud800\ud83d\ude00")", fffd + grin},
        {R"("\ude00\ud83d")", fffd + fffd},
        {R"("\ud83d\u0041")", fffd + "A"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\\\ud800")", "\\" + fffd},
        {R"("\u00e9\ud800")", "\xC3\xA9" + fffd},
    };
    for (const auto& c : cases) {
        auto v = Parse(c.json);
        ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().text;
        EXPECT_EQ(v->Text(), c.text) << c.json;
        // In a key, in an array and as the first value of a stream too.
        auto o = Parse("{" + c.json + ":[" + c.json + "]}");
        ASSERT_TRUE(o.has_value()) << c.json;
        EXPECT_EQ(o->Members().at(0).key, c.text) << c.json;
        EXPECT_EQ(o->Members().at(0).value.Items().at(0).Text(), c.text) << c.json;
        auto first = ParseFirst(c.json + " trailing");
        ASSERT_TRUE(first.has_value()) << c.json;
        EXPECT_EQ(first->Text(), c.text) << c.json;
    }
    // Still refused: a surrogate escape cut short.
    EXPECT_FALSE(Parse(R"("\ud8")").has_value());
}

// The number of values is bounded, and CountValues bounds it from above without parsing.
TEST(Parse, TooManyValuesAreRefused) {
    // Builds an array of n zeros, which makes n + 1 values; n must be at least 1, as the first
    // zero is always written.
    auto array = [](std::size_t n) {
        std::string s = "[0";
        for (std::size_t i = 1; i < n; ++i) s += ",0";
        return s + "]";
    };
    // The array itself is a value too.
    EXPECT_TRUE(Parse(array(kMaxValues - 1)).has_value());
    auto over = Parse(array(kMaxValues));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text, kTooManyValues);
    struct Case {
        std::string json;
        std::size_t count;
    };
    // The counts fit one plus every comma and opening bracket outside strings. "[]" gives 2 though
    // it holds one value, hence a bound from above. In the third object case, 3 openings and 2
    // commas give 6, and the comma and brackets inside "x,y[{" add nothing.
    const std::vector<Case> cases = {
        {"1", 1}, {"[]", 2}, {"[1,2,3]", 4}, {R"({"a":1,"b":[2,{"c":"x,y[{"}]})", 6}, {R"(["a\",[b",1])", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(CountValues(c.json), c.count) << c.json;
    EXPECT_GE(CountValues(array(1000)), 1001u);
}

TEST(Parse, KeepsLiteralsAndOrder) {
    auto v = Parse(R"( {"b": 1.50, "a": [true, null, "x\u00e9\n"], "b": -0, "big": 123456789012345678901234567890} )");
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE(v->IsObject());
    // Both "b" members stay in Members, in input order; only Find settles on one of them.
    ASSERT_EQ(v->Members().size(), 4u);
    EXPECT_EQ(v->Members()[0].key, "b");
    EXPECT_EQ(v->Members()[0].value.Text(), "1.50");
    // The -0 literal comes back as "0", without its sign, while 1.50 above keeps its final zero.
    EXPECT_EQ(v->Find("b")->Text(), "0");  // the last of duplicate keys
    EXPECT_EQ(v->Find("big")->Text(), "123456789012345678901234567890");
    const auto& a = v->Find("a")->Items();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_TRUE(a[0].AsBool());
    EXPECT_TRUE(a[1].IsNull());
    EXPECT_EQ(a[2].Text(), "x\xc3\xa9\n");
    // Find compares keys exactly; the lenient matching of case belongs to reading records.
    EXPECT_EQ(v->Find("B"), nullptr);
}

TEST(Parse, FirstValueIgnoresTheRest) {
    auto v = ParseFirst(R"({"a":1} {"b":2} garbage)");
    ASSERT_TRUE(v);
    EXPECT_NE(v->Find("a"), nullptr);
    EXPECT_FALSE(Parse(R"({"a":1} {"b":2})"));
    // Ignoring what follows does not make the first value optional.
    EXPECT_FALSE(ParseFirst(""));
}

TEST(ReadRecord, LenientKeysAndAbsentFields) {
    Outer o;
    o.Title = "kept";
    o.Child.Count = 9;
    // Keys match in any case, and a key without a field is skipped together with its nested value.
    auto r = Unmarshal(R"({"flag":true,"CHILD":{"name":"n"},"unknown":{"deep":[1,2]},"Small":255})", o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(o.Flag);
    EXPECT_EQ(o.Title, "kept");  // absent key: field untouched
    EXPECT_EQ(o.Child.Name, "n");
    EXPECT_EQ(o.Child.Count, 9);  // nested records merge as well
    EXPECT_EQ(o.Small, 255);
    EXPECT_TRUE(o.Items.IsNil());
}

TEST(ReadRecord, ExactKeyWinsOverFolded) {
    struct Two {
        std::string name;
        std::string Name;
    } t;
    constexpr Record twoFields{"Two", Field{"name", &Two::name}, Field{"Name", &Two::Name}};
    // Members are applied in input order: name becomes "lower" first, then "NAME" overwrites it
    // with "folded". An exact match decides which field a key goes to, not which member lasts.
    auto v = Parse(R"({"Name":"upper","name":"lower","NAME":"folded"})");
    ASSERT_TRUE(v);
    ASSERT_TRUE(ReadRecord(*v, t, twoFields));
    EXPECT_EQ(t.Name, "upper");
    EXPECT_EQ(t.name, "folded");  // "NAME" folds to the first field of that name
}

TEST(ReadRecord, WrongTypesFailButOtherFieldsAreRead) {
    // The values sit just outside the ranges: 256 and -1 for uint8, 2147483648 for int32. 1e2
    // equals 100 but is refused for an integer field because of its form. The message names the
    // innermost record, so a bad Child.Count is reported as Inner.Count.
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {R"({"Title":1,"Flag":true})", "json: cannot read number 1 into field Outer.Title of type string"},
        {R"({"Small":256})", "json: cannot read number 256 into field Outer.Small of type uint8"},
        {R"({"Small":-1})", "json: cannot read number -1 into field Outer.Small of type uint8"},
        {R"({"Child":{"Count":1.5}})", "json: cannot read number 1.5 into field Inner.Count of type int32"},
        {R"({"Child":{"Count":2147483648}})",
         "json: cannot read number 2147483648 into field Inner.Count of type int32"},
        {R"({"Child":{"Count":1e2}})", "json: cannot read number 1e2 into field Inner.Count of type int32"},
        {R"({"Items":{}})", "json: cannot read object into field Outer.Items of type array"},
        {R"({"Counts":[]})", "json: cannot read array into field Outer.Counts of type object"},
        {R"({"Flag":"true"})", "json: cannot read string into field Outer.Flag of type bool"},
        {R"({"When":"yesterday"})", ""},
        {R"({"Ratio":1e400})", ""},
        {R"([1])", "json: cannot read array as type Outer"},
        {R"("x")", "json: cannot read string as type Outer"},
    };
    for (const auto& c : cases) {
        Outer o;
        auto r = Unmarshal(c.in, o);
        ASSERT_FALSE(r) << c.in;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().Text(), c.error) << c.in;
        }
    }
    Outer o;
    // Title fails before Flag is reached, in the input and in the table alike, so a true Flag
    // proves that reading went on after the error. A failed read can therefore leave the struct
    // partly changed.
    ASSERT_FALSE(Unmarshal(R"({"Title":1,"Flag":true})", o));
    EXPECT_TRUE(o.Flag);
}

TEST(ReadRecord, NullsAndContainers) {
    Outer o;
    o.Title = "t";
    o.Items = {Inner{"old", 1}};
    o.Counts = {{"keep", 1}};
    o.Ref = std::make_shared<Inner>();
    // Null acts by type: it leaves a string as it was, makes a list nil and resets a shared
    // pointer.
    ASSERT_TRUE(Unmarshal(R"({"Title":null,"Items":null,"Counts":{"new":2},"Ref":null})", o));
    EXPECT_EQ(o.Title, "t");
    EXPECT_TRUE(o.Items.IsNil());
    EXPECT_EQ(o.Counts.size(), 2u);  // read members are added to the map, the old ones stay
    EXPECT_EQ(o.Ref, nullptr);
    // Ref is null from the step before, so the reader has to create the Inner itself.
    ASSERT_TRUE(Unmarshal(R"({"Items":[],"Ref":{"Name":"r"},"When":"2020-01-02T03:04:05+02:00"})", o));
    EXPECT_FALSE(o.Items.IsNil());
    EXPECT_TRUE(o.Items.empty());
    ASSERT_NE(o.Ref, nullptr);
    EXPECT_EQ(o.Ref->Name, "r");
    // The offset from the input is kept instead of being converted to UTC.
    EXPECT_EQ(timeutil::FormatRFC3339(o.When), "2020-01-02T03:04:05+02:00");
    Outer whole;
    whole.Title = "t";
    ASSERT_TRUE(Unmarshal("null", whole));
    EXPECT_EQ(whole.Title, "t");
}

TEST(ReadRecord, RoundTrip) {
    Outer o;
    o.Flag = true;
    o.Title = "<tag> & \"quote\"";
    o.Child = {"child", -4};
    o.Items = {Inner{"a", 1}, Inner{"b", 2}};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value survives only if
    // integers never pass through one.
    o.Counts = {{"x", 1}, {"y", -9007199254740993}};
    o.Ref = std::make_shared<Inner>(Inner{"ref", 3});
    o.When = timeutil::Time::FromCivil({2021, 6, 7, 8, 9, 10, 123'000'000}, -3600);
    o.Small = 7;
    o.Ratio = 0.1;
    std::string text = Marshal(o);
    Outer back;
    ASSERT_TRUE(Unmarshal(text, back));
    // The structs have no operator==, so the texts are compared; this also compares what Ref
    // points to and not its address.
    EXPECT_EQ(Marshal(back), text);
    EXPECT_EQ(back.Counts.at("y"), -9007199254740993);
    Outer fromIndented;
    ASSERT_TRUE(Unmarshal(MarshalIndent(o), fromIndented));
    EXPECT_EQ(Marshal(fromIndented), text);
}

}  // namespace
}  // namespace qrv::platform::json
