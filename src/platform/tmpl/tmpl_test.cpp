/*
 * Checks the template engine from the outside, mostly by rendering short texts and comparing the
 * output or a part of the error text. The table-driven tests go through RunCases, which calls
 * Render, which builds a new set for each text, so cases cannot influence one another. Tests about
 * sets, limits and threads drive Template handles directly, since they need several steps on one
 * set. The last group tests the value tree itself: printing, key order, and records with and
 * without a shape.
 */
#include "platform/tmpl/tmpl.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qrv::platform::tmpl {
namespace {

// A duration-like record: fields plus the operations templates call on it.
Value Duration(int minutes, int seconds) {
    // One table serves all durations. Equality compares methods by identity, so records with a
    // table each would differ even with the same fields.
    static const auto methods = std::make_shared<const Methods>(Methods{
        {"GetMinuteInHour",
         [](const Value& self, std::span<const Value>) -> std::expected<Value, Error> {
             // For the 125 minutes of TestData this gives 125 % 60 = 5, the value the method call
             // case expects.
             return Value(self.Get("Minutes").AsInt() % 60);
         }},
        {"Plus",
         [](const Value& self, std::span<const Value> args) -> std::expected<Value, Error> {
             // The kind is checked rather than converted, because AsInt would turn a text into 0.
             // The message reaches the caller behind the prefix "error calling Plus: ", which
             // ExecutionErrors looks for.
             if (args.size() != 1 || args[0].kind() != Kind::Int) return Fail("Plus wants one integer");
             return Value(self.Get("Minutes").AsInt() + args[0].AsInt());
         }},
        {"String",
         [](const Value& self, std::span<const Value>) -> std::expected<Value, Error> {
             // Minutes are printed as stored, without carrying into hours: 125 and 7 give
             // "125m7s".
             return Value(std::to_string(self.Get("Minutes").AsInt()) + "m" +
                          std::to_string(self.Get("Seconds").AsInt()) + "s");
         }},
    });
    return Value::Record("duration.Duration", Map{{"Minutes", minutes}, {"Seconds", seconds}}, methods);
}

// The expected texts of the Language tests depend on these values, so a change here changes them
// too. Name has 11 bytes, which the len case counts, and the keys of Map are listed out of order
// so that sorted printing shows. There is no key Missing: cases use that name to read an absent
// field.
Value TestData() {
    return Value(Map{
        {"Name", "Ada & <Bob>"},
        {"N", 3},
        {"Zero", 0},
        {"F", 2.5},
        {"T", true},
        {"Empty", ""},
        {"List", Value::MakeList({"a", "b", "c"})},
        {"Nums", Value::MakeList({1, 2, 3, 4})},
        {"NoItems", Value(List{})},
        {"Map", Value::MakeMap({{"z", 26}, {"a", 1}, {"m", 13}})},
        {"Project", Value::MakeMap({{"Name", "Alpha"}, {"Owner", Value::MakeMap({{"Name", "ada"}})}})},
        {"Dur", Duration(125, 7)},
        {"Html", Value::HTML("<b>bold</b>")},
        {"Upper", Value(Func([](std::span<const Value> a) -> std::expected<Value, Error> {
             std::string s = a.empty() ? "" : a[0].AsString();
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values, which a plain char may hold for bytes above 127.
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return Value(s);
         }))},
    });
}

FuncMap TestFuncs() {
    return FuncMap{
        {"join",
         [](std::span<const Value> a) -> std::expected<Value, Error> {
             std::string s;
             // Texts are joined as they are and other kinds in their printed form, so "a", 3, "b"
             // give "a-3-b". The separator depends on what has been collected so far, which means
             // that leading empty arguments add no dash.
             for (auto& v : a) s += (s.empty() ? "" : "-") + (v.IsText() ? v.AsString() : v.String());
             return Value(s);
         }},
        {"fail", [](std::span<const Value>) -> std::expected<Value, Error> { return Fail("boom"); }},
        {"throws", [](std::span<const Value>) -> std::expected<Value, Error> { throw std::runtime_error("thrown"); }},
        {"trusted",
         [](std::span<const Value> a) -> std::expected<Value, Error> {
             // The result is of the HTML kind, so in HTML text it is written without escaping; a
             // plain String from the same function would be escaped.
             return Value::HTML(a.empty() ? "" : a[0].AsString());
         }},
    };
}

// The functions are added before Parse, which rejects a name it does not know. Errors of parsing,
// escaping and executing come back alike, so a case cannot tell from the result at which stage its
// text failed. The set's name, page.tmpl, shows up in the expected messages.
std::expected<std::string, Error> Render(std::string_view text, const Value& data = TestData()) {
    auto t = New("page.tmpl");
    t.Funcs(TestFuncs());
    auto p = t.Parse(text);
    if (!p) return std::unexpected(p.error());
    return t.Execute(data);
}

struct Case {
    const char* name;
    const char* text;
    const char* want;  // output, or with err: a part of the error text
    bool err = false;
};

// A failed ASSERT returns from this function, so the cases after it in the same table do not run,
// while a failed EXPECT lets them go on. The trace names the case in either report.
void RunCases(const std::vector<Case>& cases, const Value& data = TestData()) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Render(c.text, data);
        if (c.err) {
            ASSERT_FALSE(r.has_value()) << "output: " << *r;
            // The wanted text may stand anywhere in the message. An empty one is found in any
            // message, so such a case checks only that an error occurs.
            EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, c.want);
        }
    }
}

// A dash is a trim marker only with white space next to it: "{{- .N -}}" eats the blanks on both
// sides and gives "a3b", while "{{-3}}" is the number -3. A character literal is its code, so 'a'
// prints 97. An absent field prints as nothing, and so does a field read from an absent one.
TEST(Language, ActionsFieldsAndLiterals) {
    RunCases({
        {"plain text", "hello", "hello"},
        {"field", "{{.N}}", "3"},
        {"chained field", "{{.Project.Owner.Name}}", "ada"},
        {"missing key is empty", "[{{.Missing}}]", "[]"},
        {"field of missing key is empty", "[{{.Missing.Deeper}}]", "[]"},
        {"dot", "{{with .Project}}{{.Name}}{{end}}", "Alpha"},
        {"string literal", "{{\"a\\tb\"}}", "a\tb"},
        {"raw string", "{{`a\\n`}}", "a\\n"},
        {"char literal", "{{'a'}}", "97"},
        {"int and float literals", "{{1}} {{-2}} {{0x1F}} {{1.5}} {{1e3}}", "1 -2 31 1.5 1000"},
        {"bools", "{{true}} {{false}}", "true false"},
        {"float field", "{{.F}}", "2.5"},
        {"list prints in brackets", "{{.List}}", "[a b c]"},
        {"map prints sorted", "{{.Map}}", "map[a:1 m:13 z:26]"},
        {"trim markers", "a  {{- .N -}}  b", "a3b"},
        {"trim only with space", "{{-3}}", "-3"},
        {"comment", "a{{/* note */}}b", "ab"},
        {"trimmed comment", "a {{- /* note */ -}} b", "ab"},
        {"newline inside action", "{{printf\n\"%d\"\n.N}}", "3"},
    });
}

// A piped value becomes the last argument: "x" | join "y" calls join with "y", "x" and gives
// "y-x", and 10 | .Dur.Plus is 125 + 10 = 135. Assigning with = reaches the outer variable,
// whereas := inside an if declares one that ends with it. In the case with five declarations, dot
// must keep meaning the project while the number of variables grows.
TEST(Language, VariablesPipelinesAndCalls) {
    RunCases({
        {"declare", "{{$x := .N}}{{$x}}", "3"},
        {"assign", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
        {"with on a variable while the body declares more",
         "{{$p := .Project}}{{with $p}}{{$a := 1}}{{$b := 2}}{{$c := 3}}{{$d := 4}}{{$e := 5}}{{.Name}}{{end}}",
         "Alpha"},
        {"dollar is the data", "{{with .Project}}{{$.N}}{{end}}", "3"},
        {"variable fields", "{{$p := .Project}}{{$p.Owner.Name}}", "ada"},
        {"pipeline passes last argument", "{{.N | printf \"<%d>\"}}", "&lt;3&gt;"},
        {"function with args", "{{join \"a\" .N \"b\"}}", "a-3-b"},
        {"pipeline into function", "{{\"x\" | join \"y\"}}", "y-x"},
        {"parenthesised", "{{join (join \"a\" \"b\") \"c\"}}", "a-b-c"},
        {"chain on parens", "{{(.Project).Owner.Name}}", "ada"},
        {"method call", "{{.Dur.GetMinuteInHour}}", "5"},
        {"method with argument", "{{.Dur.Plus 10}}", "135"},
        {"method with piped argument", "{{10 | .Dur.Plus}}", "135"},
        {"record String method", "{{.Dur}}", "125m7s"},
        {"record field", "{{.Dur.Seconds}}", "7"},
        {"call builtin", "{{call .Upper \"abc\"}}", "ABC"},
        {"variable scope ends with if", "{{if true}}{{$y := 1}}{{end}}{{$y}}", "undefined variable", true},
    });
}

// A "<" in the template's own text that opens no tag is written as "&lt;" while ">" stays, hence
// "&lt;a>" in the range case. With one variable, range yields the element and not the index. The
// break case tests before it prints, so 1 and 2 appear and 3 does not; the continue case leaves
// out only the 2.
TEST(Language, ControlStructures) {
    RunCases({
        {"if", "{{if .T}}yes{{end}}", "yes"},
        {"if else", "{{if .Zero}}yes{{else}}no{{end}}", "no"},
        {"else if chain", "{{if .Zero}}a{{else if .Empty}}b{{else if .N}}c{{else}}d{{end}}", "c"},
        {"missing key is false", "{{if .Missing}}yes{{else}}no{{end}}", "no"},
        {"empty list is false", "{{if .NoItems}}yes{{else}}no{{end}}", "no"},
        {"record is true", "{{if .Dur}}yes{{end}}", "yes"},
        {"with", "{{with .Project.Owner}}{{.Name}}{{end}}", "ada"},
        {"with else", "{{with .Missing}}x{{else}}none{{end}}", "none"},
        {"else with", "{{with .Missing}}x{{else with .N}}{{.}}{{end}}", "3"},
        {"range list", "{{range .List}}<{{.}}>{{end}}", "&lt;a>&lt;b>&lt;c>"},
        {"range index and element", "{{range $i, $e := .List}}{{$i}}{{$e}} {{end}}", "0a 1b 2c "},
        {"range one variable is the element", "{{range $e := .List}}{{$e}}{{end}}", "abc"},
        {"range map in key order", "{{range $k, $v := .Map}}{{$k}}={{$v}};{{end}}", "a=1;m=13;z=26;"},
        {"range else", "{{range .NoItems}}x{{else}}empty{{end}}", "empty"},
        {"range over missing", "{{range .Missing}}x{{else}}empty{{end}}", "empty"},
        {"range integer", "{{range 3}}{{.}}{{end}}", "012"},
        {"break", "{{range .Nums}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
        {"continue", "{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "134"},
        {"break outside range", "{{break}}", "{{break}} outside {{range}}", true},
        {"dollar inside range", "{{range .List}}{{$.N}}{{end}}", "333"},
        {"range over string fails", "{{range .Name}}x{{end}}", "range can't iterate over", true},
    });
}

// The recursion prints the length and calls itself with the list less its first element: lengths
// 4, 3, 2, 1, then the empty list is false and ends it, giving "4321". A call without data makes
// dot Null, which prints nothing. Two definitions of a name are an error only within one text;
// across Parse calls the later one wins, as the Set tests show.
TEST(Language, DefineTemplateBlock) {
    RunCases({
        {"define and template", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .N}}", "[3]"},
        {"template without data", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\"}}", "[]"},
        {"block defines and calls", "{{block \"b\" .N}}<{{.}}>{{end}}", "&lt;3>"},
        {"recursion",
         "{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" .Nums}}",
         "4321"},
        {"unknown template", "{{template \"nope\"}}", "no such template \"nope\"", true},
        {"duplicate definition in one text", "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}", "multiple definition",
         true},
    });
}

// The short-circuit cases would fail with "boom" if the second operand were evaluated. print puts
// a blank only between neighbours that are both not strings, so 1 2 "a" "b" 3 gives "1 2ab3". The
// results still pass through HTML escaping: urlquery yields "a+b%26c", whose plus is written as
// "&#43;", and the quotes made by %q come out as "&#34;". A printf mismatch is reported inside the
// output and is not an error.
TEST(Language, Builtins) {
    RunCases({
        {"and returns first false", "{{and 1 0 2}}", "0"},
        {"and returns last", "{{and 1 2}}", "2"},
        {"or returns first true", "{{or 0 \"\" \"x\"}}", "x"},
        {"and short-circuits", "{{and .Zero (fail)}}", "0"},
        {"or short-circuits", "{{or .N (fail)}}", "3"},
        {"not", "{{not .Zero}} {{not .N}}", "true false"},
        {"eq multi", "{{eq .N 1 2 3}} {{eq \"a\" \"b\"}}", "true false"},
        {"eq int and float", "{{eq 2 2.0}}", "true"},
        {"eq with missing", "{{eq .Missing \"x\"}}", "false"},
        {"ne", "{{ne .N 3}}", "false"},
        {"lt le gt ge", "{{lt 1 2}}{{le 2 2}}{{gt 1 2}}{{ge \"b\" \"a\"}}", "truetruefalsetrue"},
        {"incompatible comparison", "{{lt 1 \"a\"}}", "incompatible types for comparison", true},
        {"len", "{{len .List}} {{len .Name}} {{len .Map}} {{len .Missing}}", "3 11 3 0"},
        {"len of int", "{{len 3}}", "len of type int", true},
        {"index list", "{{index .List 1}}", "b"},
        {"index map", "{{index .Map \"m\"}}", "13"},
        {"index nested", "{{index .Project \"Owner\" \"Name\"}}", "ada"},
        {"index out of range", "{{index .List 5}}", "index out of range: 5", true},
        {"slice list", "{{slice .List 1}} {{slice .List 0 2}}", "[b c] [a b]"},
        {"slice string", "{{slice \"abcdef\" 1 3}}", "bc"},
        {"slice bad range", "{{slice .List 2 1}}", "invalid slice index", true},
        {"print", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
        {"println", "{{println 1 \"a\"}}", "1 a\n"},
        {"printf verbs",
         "{{printf \"%s|%d|%5.1f|%-3d|%03d|%x|%v|%t|%q|%%\" \"s\" 42 3.14159 7 5 255 .List true \"q\"}}",
         "s|42|  3.1|7  |005|ff|[a b c]|true|&#34;q&#34;|%"},
        {"printf missing and extra", "{{printf \"%d %d\" 1}}|{{printf \"x\" 1}}", "1 %!d(MISSING)|x%!(EXTRA int=1)"},
        {"printf wrong type", "{{printf \"%d\" \"a\"}}", "%!d(string=a)"},
        {"html builtin", "{{html \"<a>\"}}", "&lt;a&gt;"},
        {"js builtin", "{{js \"a'b\"}}", "a\\&#39;b"},
        {"urlquery builtin", "{{urlquery \"a b&c\"}}", "a&#43;b%26c"},
        {"call non-function", "{{call .Name}}", "non-function of type string", true},
        {"user function error", "{{fail}}", "error calling fail: boom", true},
        {"user function exception", "{{throws}}", "error calling throws: thrown", true},
        {"wrong arity", "{{not 1 2}}", "wrong number of args for not: want 1 got 2", true},
    });
}

// The record case names the record's own type, duration.Duration, whereas a text is called string.
// An unknown field of a record is an error, unlike an absent key of a map, which reads as Null.
TEST(Language, ExecutionErrors) {
    RunCases({
        {"field of a text", "{{.Name.Length}}", "can't evaluate field Length in type string", true},
        {"argument to map field", "{{.Project.Name 1}}", "Name is not a method but has arguments", true},
        {"argument to non-function", "{{\"x\" 1}}", "can't give argument to non-function", true},
        {"unknown record field", "{{.Dur.Hours}}", "can't evaluate field Hours in type duration.Duration", true},
        {"method error", "{{.Dur.Plus \"x\"}}", "error calling Plus: Plus wants one integer", true},
        {"nil command", "{{nil}}", "nil cannot stand as a command", true},
    });
    auto r = Render("a\n{{.Name.X}}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "template: page.tmpl:2: executing \"page.tmpl\" at <.Name.X>: can't evaluate field X in type string");
}

TEST(Parse, ErrorsCarryNameAndLine) {
    struct P {
        const char* text;
        const char* want;
    };
    for (auto& p : std::vector<P>{
             {"a\n{{.A", "template: page.tmpl:2: unclosed action"},
             {"{{if .A}}x", "template: page.tmpl:1: unexpected EOF"},
             {"x\n\n{{end}}", "template: page.tmpl:3: unexpected {{end}}"},
             {"{{nofunc 1}}", "template: page.tmpl:1: function \"nofunc\" not defined"},
             {"{{$x}}", "template: page.tmpl:1: undefined variable \"$x\""},
             {"{{if}}{{end}}", "template: page.tmpl:1: missing value for if"},
             {"{{/* open", "template: page.tmpl:1: unclosed comment"},
             {"{{\"abc}}", "template: page.tmpl:1: unterminated quoted string"},
             {"{{(1}}", "template: page.tmpl:1: unclosed left paren"},
             {"{{1)}}", "template: page.tmpl:1: unexpected right paren"},
             {"{{3x}}", "template: page.tmpl:1: illegal number syntax: \"3x\""},
             {"{{.A | 1}}", "template: page.tmpl:1: non executable command in pipeline stage 2"},
             {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "unexpected <define> in command"},
             {"{{else}}", "template: page.tmpl:1: unexpected {{else}}"},
             {"{{range $a, $b, $c := .}}{{end}}", "too many declarations in range"},
         }) {
        SCOPED_TRACE(p.text);
        auto t = New("page.tmpl");
        auto r = t.Parse(p.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(p.want), std::string::npos) << r.error().message;
    }
}

// The parentheses are properly closed, so nothing but their depth of 5000 can be the error.
// Without a bound on nesting, a parser that recurses for each level could exhaust the stack.
TEST(Parse, DeepNestingIsAnErrorNotACrash) {
    std::string deep(5000, '(');
    deep = "{{" + deep + "1" + std::string(5000, ')') + "}}";
    auto t = New("x");
    auto r = t.Parse(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("exceeded maximum template depth"), std::string::npos);
    // The same for nested blocks. These 3000 are never closed, so an error is due in any case;
    // what counts is that Parse returns one.
    std::string ifs;
    for (int i = 0; i < 3000; ++i) ifs += "{{if 1}}";
    EXPECT_FALSE(New("y").Parse(ifs));
}

TEST(Set, LaterDefinitionWinsAcrossParses) {
    auto t = New("root");
    ASSERT_TRUE(t.Parse("{{define \"x\"}}first{{end}}"));
    // New gives a second handle on the same set, so this Parse replaces the x defined through t.
    ASSERT_TRUE(t.New("second").Parse("{{define \"x\"}}second{{end}}"));
    // Data written as {} is a default Value, that is Null.
    EXPECT_EQ(t.ExecuteTemplate("x", {}).value(), "second");
}

TEST(Set, EmptyBodyDoesNotReplaceContent) {
    auto t = New("main");
    ASSERT_TRUE(t.Parse("body"));
    // The top level of this text is only blanks around a definition, so x is added but the earlier
    // "body" must stay.
    ASSERT_TRUE(t.Parse("  {{define \"x\"}}x{{end}}  "));
    EXPECT_EQ(t.Execute({}).value(), "body");
    EXPECT_EQ(t.ExecuteTemplate("x", {}).value(), "x");
}

TEST(Set, CloneIsIndependent) {
    auto base = New("base");
    ASSERT_TRUE(base.Parse("{{define \"a\"}}A{{end}}{{define \"b\"}}B{{end}}"));
    // Executing first leaves base with a snapshot that already holds the escaped form of a, and
    // Clone shares that snapshot. The changes to the clone below must then detach the clone alone;
    // otherwise base would print "changed" or find c.
    ASSERT_EQ(base.ExecuteTemplate("a", {}).value(), "A");  // escaped before cloning
    auto clone = base.Clone().value();
    ASSERT_TRUE(clone.Parse("{{define \"a\"}}changed{{end}}{{define \"c\"}}C{{end}}"));
    EXPECT_EQ(clone.ExecuteTemplate("a", {}).value(), "changed");
    EXPECT_EQ(base.ExecuteTemplate("a", {}).value(), "A");
    EXPECT_FALSE(base.Lookup("c"));
    EXPECT_TRUE(clone.Lookup("c"));
    EXPECT_EQ(clone.ExecuteTemplate("b", {}).value(), "B");
}

TEST(Set, LookupTemplatesAndContent) {
    auto t = New("page.tmpl");
    // The name exists from the start, but with a null body.
    EXPECT_FALSE(t.HasContent());
    // Only the newline after the definition is left as the body of page.tmpl. It has no content,
    // yet it is a body, which is why DefinedTemplates lists the name below.
    ASSERT_TRUE(t.Parse("{{define \"x\"}}X{{end}}\n"));
    EXPECT_FALSE(t.HasContent());  // only white space at the top level
    auto x = t.Lookup("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->Name(), "x");
    EXPECT_TRUE(x->HasContent());
    EXPECT_EQ(x->Execute({}).value(), "X");
    EXPECT_FALSE(t.Lookup("nope"));
    std::vector<std::string> names;
    for (auto& s : t.Templates()) names.push_back(s.Name());
    // The names come in the order of the set's map, not in the order of definition.
    EXPECT_EQ(names, (std::vector<std::string>{"page.tmpl", "x"}));
    EXPECT_EQ(t.DefinedTemplates(), "; defined templates are: \"page.tmpl\", \"x\"");
    // Two different failures: nope is not in the set at all, while e is in its set without a body.
    auto undefined = t.ExecuteTemplate("nope", {});
    ASSERT_FALSE(undefined);
    EXPECT_EQ(undefined.error().message, "template: \"nope\" is undefined");
    auto empty = New("e").Execute({});
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("incomplete or empty template"), std::string::npos);
}

TEST(Set, AddParseTreeTakesAnotherSetsBody) {
    auto a = New("a");
    ASSERT_TRUE(a.Parse("{{define \"content\"}}old{{end}}{{template \"content\" .}}"));
    auto b = New("b.tmpl");
    ASSERT_TRUE(b.Parse("{{define \"content\"}}new {{.}}{{end}}"));
    // Only the body moves, and it replaces the "old" one. The call to content in a is then escaped
    // within a, so "<x>" comes out as "&lt;x&gt;".
    ASSERT_TRUE(a.AddParseTree("content", *b.Lookup("content")));
    EXPECT_EQ(a.Execute(Value("<x>")).value(), "new &lt;x&gt;");
    // The source set is unchanged.
    EXPECT_EQ(b.ExecuteTemplate("content", Value(1)).value(), "new 1");
}

TEST(Set, FunctionsMustExistWhenParsed) {
    // The failed Parse does not spoil the set: once shout is added, the same text is accepted. The
    // clone copies the functions along with the templates, so it can call shout too.
    auto t = New("t");
    EXPECT_FALSE(t.Parse("{{shout .}}"));
    t.Funcs({{"shout",
              [](std::span<const Value> a) -> std::expected<Value, Error> { return Value(a[0].AsString() + "!"); }}});
    ASSERT_TRUE(t.Parse("{{shout .}}"));
    EXPECT_EQ(t.Execute(Value("hi")).value(), "hi!");
    auto c = t.Clone().value();
    EXPECT_EQ(c.Execute(Value("c")).value(), "c!");
}

// Pages are built from a frame file whose "header" calls templates that later files define.
TEST(Set, PageCombinationPattern) {
    // The result is trusted HTML, so its paragraph tags survive in the page.
    FuncMap funcs{{"printMarkdown", [](std::span<const Value> a) -> std::expected<Value, Error> {
                       return Value::HTML("<p>" + a[0].AsString() + "</p>");
                   }}};
    // The base contributes functions only. Its one template has no body, so the copies made below
    // start without content.
    auto base = New("");
    base.Funcs(funcs);
    // Each file is parsed into a set of its own, in which navbar and content do not exist. Parse
    // accepts calls to unknown templates, so the parts can be combined afterwards.
    auto frame = New("header.tmpl");
    frame.Funcs(funcs);
    ASSERT_TRUE(
        frame.Parse("{{define \"header\"}}<html><title>{{.Title}}</title><body>{{template \"navbar\" .}}"
                    "{{template \"content\" .}}</body></html>{{end}}"));
    auto navbar = New("navbar.tmpl");
    ASSERT_TRUE(navbar.Parse("{{define \"navbar\"}}<nav>{{if .SignedIn}}{{.User}}{{else}}guest{{end}}</nav>{{end}}"));
    auto page = New("page.tmpl");
    page.Funcs(funcs);
    ASSERT_TRUE(
        page.Parse("{{define \"content\"}}<main>{{printMarkdown .Text}}<a href=\"{{.Link}}\">x</a></main>{{end}}"));
    // Combine: every template with content is added to a copy of the base, later files winning.
    auto set = base.Clone().value();
    // Templates also lists the entry named after the file, which has no content here as these
    // files hold only definitions. HasContent drops it, so just header, navbar and content reach
    // the combined set. The order of the parts matters when two define the same name.
    for (auto* part : {&frame, &navbar, &page})
        for (auto& t : part->Templates())
            if (t.HasContent()) {
                ASSERT_TRUE(set.AddParseTree(t.Name(), t));
            }
    // The link carries a scheme that is not let through, so "#ZgotmplZ" stands in its place in the
    // expected page. User is not given, which does no harm because the guest branch is taken.
    Value ctx(Map{{"Title", "A <title>"}, {"SignedIn", false}, {"Text", "hi"}, {"Link", "javascript:x()"}});
    EXPECT_EQ(set.ExecuteTemplate("header", ctx).value(),
              "<html><title>A &lt;title&gt;</title><body><nav>guest</nav><main><p>hi</p><a href=\"#ZgotmplZ\">x</a>"
              "</main></body></html>");
    // A second page combined from the same frame sees only its own content.
    auto other = New("other.tmpl");
    ASSERT_TRUE(other.Parse("{{define \"content\"}}other{{end}}"));
    // This set reuses the frame and navbar bodies already added to the first one, with another
    // content. Title is not given and prints as nothing.
    auto set2 = base.Clone().value();
    for (auto* part : {&frame, &navbar, &other})
        for (auto& t : part->Templates())
            if (t.HasContent()) {
                ASSERT_TRUE(set2.AddParseTree(t.Name(), t));
            }
    EXPECT_EQ(set2.ExecuteTemplate("header", Value(Map{{"SignedIn", true}, {"User", "ada"}})).value(),
              "<html><title></title><body><nav>ada</nav>other</body></html>");
    // Running the first set once more shows that building and escaping the second did not alter
    // the bodies the two have in common.
    EXPECT_NE(set.ExecuteTemplate("header", ctx).value().find("<p>hi</p>"), std::string::npos);
}

TEST(Escaping, Contexts) {
    // The values are chosen to break out of one context each, such as Q for attributes, DQ and SQ
    // for script strings, and EndScript for the script element. The later entries are of the
    // trusted kinds, to show where those pass and where they are escaped like plain text.
    Value d(Map{
        {"S", "<script>alert('x')</script>"},
        {"Q", "\" onmouseover=\"x"},
        {"Sp", "a b"},
        {"Plus", "a+b"},
        {"JSURL", "javascript:alert(1)"},
        {"JSURLUpper", " JavaScript:alert(1)"},
        {"Data", "data:text/html,<script>"},
        {"Web", "http://example.com/a b?c=d"},
        {"Path", "/path?q=1&r=2"},
        {"Query", "a&b c/d"},
        {"Mail", "mailto:ada@example.com"},
        {"EndScript", "</script><script>alert(1)//"},
        {"DQ", "\";alert(1);\""},
        {"SQ", "'); alert(1); ('"},
        {"N", 42},
        {"L", Value::MakeList({1, "x"})},
        {"M", Value::MakeMap({{"a", 1}, {"b", "<"}})},
        {"Red", "red"},
        {"Expr", "expression(alert(1))"},
        {"Url", "red; background: url(x)"},
        {"Ta", "</textarea><script>"},
        {"H", Value::HTML("<b>x</b> &amp; y")},
        {"U", Value::URL("javascript:ok()")},
        {"JS", Value::JS("alert(1)")},
        {"CSS", Value::CSS("color: red; x: y")},
        {"Checked", "checked"},
        {"OnClick", "onclick=alert(1)"},
        {"Attr", Value::HTMLAttr("data-x=\"1\"")},
        {"Dot", "a.b*c"},
        {"Empty", ""},
        {"Bt", "`${x}`"},
        {"Srcset", "/a.png 1x,javascript:alert(1) 2x, /c.png 100w,/d e.png"},
    });
    // The same value is treated by where it stands: JSURL at the start of a URL becomes
    // "#ZgotmplZ", but after a slash it is no scheme and only its parentheses are escaped. In a
    // query "&" becomes "%26", whereas in a path it stays a separator, written as "&amp;". In
    // srcset each candidate is judged alone, so the first and third remain. Numbers and null in a
    // script get a blank on both sides, which keeps them apart from neighbouring tokens.
    RunCases(
        {
            {"text", "{{.S}}", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
            {"plus in text", "{{.Plus}}", "a&#43;b"},
            {"quoted attribute", "<a title=\"{{.Q}}\">", "<a title=\"&#34; onmouseover=&#34;x\">"},
            {"single-quoted attribute", "<a title='{{.Q}}'>", "<a title='&#34; onmouseover=&#34;x'>"},
            {"unquoted attribute", "<a title={{.Sp}}>", "<a title=a&#32;b>"},
            {"unquoted attribute injection", "<a title={{.Q}}>", "<a title=&#34;&#32;onmouseover&#61;&#34;x>"},
            {"empty unquoted attribute", "<a title={{.Empty}}>", "<a title=ZgotmplZ>"},
            {"javascript URL", "<a href=\"{{.JSURL}}\">", "<a href=\"#ZgotmplZ\">"},
            {"javascript URL any case", "<a href=\"{{.JSURLUpper}}\">", "<a href=\"#ZgotmplZ\">"},
            {"data URL in src", "<img src=\"{{.Data}}\">", "<img src=\"#ZgotmplZ\">"},
            {"http URL normalised", "<a href=\"{{.Web}}\">", "<a href=\"http://example.com/a%20b?c=d\">"},
            {"path with query", "<a href=\"{{.Path}}\">", "<a href=\"/path?q=1&amp;r=2\">"},
            {"mailto passes", "<a href=\"{{.Mail}}\">", "<a href=\"mailto:ada@example.com\">"},
            {"query part", "<a href=\"/search?q={{.Query}}\">", "<a href=\"/search?q=a%26b%20c%2fd\">"},
            {"form action", "<form action=\"{{.JSURL}}\">", "<form action=\"#ZgotmplZ\">"},
            {"url-ish data attribute", "<div data-url=\"{{.JSURL}}\">", "<div data-url=\"#ZgotmplZ\">"},
            {"unquoted URL", "<a href={{.Web}}>", "<a href=http://example.com/a%20b?c&#61;d>"},
            {"srcset", "<img srcset=\"{{.Srcset}}\">", "<img srcset=\"/a.png 1x,#ZgotmplZ, /c.png 100w,#ZgotmplZ\">"},
            {"trusted URL", "<a href=\"{{.U}}\">", "<a href=\"javascript:ok%28%29\">"},
            {"script value", "<script>var a = {{.EndScript}};</script>",
             "<script>var a = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\";</script>"},
            {"script string", "<script>var a = \"{{.DQ}}\";</script>",
             "<script>var a = \"\\u0022;alert(1);\\u0022\";</script>"},
            {"script single-quoted string", "<script>var a = '{{.SQ}}';</script>",
             "<script>var a = '\\u0027); alert(1); (\\u0027';</script>"},
            {"script number padded", "<script>var n = {{.N}};</script>", "<script>var n =  42 ;</script>"},
            {"script list and map", "<script>f({{.L}}, {{.M}})</script>",
             "<script>f([1,\"x\"], {\"a\":1,\"b\":\"\\u003c\"})</script>"},
            {"script missing is null", "<script>var x = {{.Missing}};</script>", "<script>var x =  null ;</script>"},
            {"trusted JS", "<script>{{.JS}}</script>", "<script>alert(1)</script>"},
            {"script regexp", "<script>var r = /{{.Dot}}/;</script>", "<script>var r = /a\\.b\\*c/;</script>"},
            {"template literal", "<script>var t = `{{.Bt}}`;</script>",
             "<script>var t = `\\u0060\\u0024\\u007bx\\u007d\\u0060`;</script>"},
            {"event attribute", "<button onclick=\"f({{.SQ}})\">",
             "<button onclick=\"f(&#34;&#39;); alert(1); (&#39;&#34;)\">"},
            {"event attribute string", "<button onclick=\"f('{{.SQ}}')\">",
             "<button onclick=\"f('\\u0027); alert(1); (\\u0027')\">"},
            {"style value", "<div style=\"color: {{.Red}}\">", "<div style=\"color: red\">"},
            {"style expression", "<div style=\"color: {{.Expr}}\">", "<div style=\"color: ZgotmplZ\">"},
            {"style breakout", "<div style=\"color: {{.Url}}\">", "<div style=\"color: ZgotmplZ\">"},
            {"style element", "<style>p { color: {{.Red}} }</style>", "<style>p { color: red }</style>"},
            {"trusted CSS", "<div style=\"{{.CSS}}\">", "<div style=\"color: red; x: y\">"},
            {"css string", "<style>p { font-family: \"{{.Q}}\" }</style>",
             "<style>p { font-family: \"\\22  onmouseover=\\22x\" }</style>"},
            {"css url", "<div style=\"background: url({{.JSURL}})\">", "<div style=\"background: url(#ZgotmplZ)\">"},
            {"textarea", "<textarea>{{.Ta}}</textarea>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
            {"title", "<title>{{.S}}</title>", "<title>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</title>"},
            {"trusted HTML in text", "<p>{{.H}}</p>", "<p><b>x</b> &amp; y</p>"},
            {"trusted HTML in RCDATA is escaped", "<title>{{.H}}</title>",
             "<title>&lt;b&gt;x&lt;/b&gt; &amp; y</title>"},
            {"trusted HTML in attribute loses tags", "<a title=\"{{.H}}\">", "<a title=\"x &amp; y\">"},
            {"trusted function output", "{{trusted \"<i>i</i>\"}}", "<i>i</i>"},
            {"html comment stripped", "a<!-- secret {{.S}} -->b", "ab"},
            {"js comments stripped", "<script>a = 1; // note {{.S}}\nb = 2; /* c */ c</script>",
             "<script>a = 1; \nb = 2;   c</script>"},
            {"attribute name", "<input {{.Checked}}>", "<input checked>"},
            {"attribute name injection", "<input {{.OnClick}}>", "<input ZgotmplZ>"},
            {"trusted attribute", "<input {{.Attr}}>", "<input data-x=\"1\">"},
            {"lone less-than in text", "a < b", "a &lt; b"},
            {"conditional attribute", "<option {{if .Checked}}selected{{end}}>{{.Sp}}</option>",
             "<option selected>a b</option>"},
            {"conditional attribute value part", "<p class=\"a {{if .Checked}}b{{end}}\" title=\"{{.Sp}}\">",
             "<p class=\"a b\" title=\"a b\">"},
            {"url path parts", "<a href=\"/{{.Sp}}/{{.JSURL}}?x={{.Query}}#{{.Sp}}\">",
             "<a href=\"/a%20b/javascript:alert%281%29?x=a%26b%20c%2fd#a%20b\">"},
            {"doctype kept", "<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
            {"html pipe not doubled", "{{.S | html}}", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
            {"urlquery pipe not doubled", "<a href=\"/q?x={{.Query | urlquery}}\">", "<a href=\"/q?x=a%26b%20c%2fd\">"},
            {"non-JS script type", "<script type=\"text/template\">{{.S}}</script>",
             "<script type=\"text/template\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</script>"},
            {"after script element", "<script>var x = 1;</script>{{.S}}",
             "<script>var x = 1;</script>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
            {"entity in event attribute", "<a onclick=\"alert(&quot;{{.DQ}}&quot;)\">",
             "<a onclick=\"alert(&quot;\\u0022;alert(1);\\u0022&quot;)\">"},
        },
        d);
}

// Long texts are scanned in blocks: a byte to replace is found at every place of a block, and a
// text with several of them keeps everything between.
TEST(Escaping, EveryPlaceOfALongText) {
    // A NUL byte has no character reference and becomes U+FFFD, whose UTF-8 form is these three
    // bytes.
    const std::pair<char, std::string> replaced[] = {{'\0', "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"},
                                                     {'\'', "&#39;"},        {'+', "&#43;"}, {'<', "&lt;"},
                                                     {'>', "&gt;"}};
    auto t = New("p");
    ASSERT_TRUE(t.Parse("{{.}}|<a title=\"{{.}}\">"));
    for (const auto& [c, as] : replaced) {
        // Moving the byte through 40 positions puts it at the start, inside and at the edges of a
        // block, without the test having to know the block's size.
        for (std::size_t at = 0; at < 40; ++at) {
            std::string text(40, 'a');
            // The letter takes two bytes and the blank one, so three bytes replace three and the
            // length stays 40. For the first positions the next line overwrites a part of them,
            // which leaves single non-ASCII bytes that must pass as well.
            text.replace(0, 3, "\xC3\xA9 ");  // a non-ASCII letter passes as it is
            text[at] = c;
            text += c;  // and one more at the end
            std::string want;
            // The expected text is built byte by byte, so it does not depend on blocks.
            for (char b : text) want += b == c ? as : std::string(1, b);
            SCOPED_TRACE(std::to_string(at) + " " + as);
            // An error turns into the text "failed", which shows up as a mismatch under the trace
            // of its position.
            EXPECT_EQ(t.Execute(Value(text)).value_or("failed"), want + "|<a title=\"" + want + "\">");
        }
    }
}

// A URL in an attribute is normalized: kept bytes stay, others are escaped, and a percent
// escape already made stays; at every place of a long URL.
TEST(Escaping, EveryPlaceOfALongURL) {
    // The pairs hold what goes in and what is wanted. "%41" is a finished escape and stays, but a
    // "%" followed by x is none and becomes "%25". "&" and "+" are kept by the URL step and then
    // written as character references by the attribute step.
    const std::pair<std::string, std::string> bytes[] = {
        {"a", "a"},     {"/", "/"},   {"~", "~"},     {"?", "?"},      {" ", "%20"},    {"\"", "%22"},
        {"'", "%27"},   {"(", "%28"}, {"<", "%3c"},   {"\\", "%5c"},   {"^", "%5e"},    {"`", "%60"},
        {"{", "%7b"},   {"|", "%7c"}, {"}", "%7d"},   {"\x7F", "%7f"}, {"\x01", "%01"}, {"\xC3", "%c3"},
        {"%41", "%41"}, {"%", "%25"}, {"&", "&amp;"}, {"+", "&#43;"}};
    auto t = New("p");
    // The slash in the template's own text puts the value after the start of the URL, so the check
    // of its scheme is not involved.
    ASSERT_TRUE(t.Parse("<a href=\"/{{.}}\">"));
    for (const auto& [b, as] : bytes) {
        for (std::size_t at = 0; at < 36; at += 1) {
            std::string url(36, 'x');
            url.insert(at, b);
            SCOPED_TRACE(std::to_string(at) + " " + b);
            // With at = 2 and a blank, the URL is "xx", "%20" and 34 more x. The expected text is
            // assembled from the same parts, so a byte lost or doubled around the insertion shows.
            EXPECT_EQ(t.Execute(Value(url)).value_or("failed"),
                      "<a href=\"/" + std::string(at, 'x') + as + std::string(36 - at, 'x') + "\">");
        }
    }
}

// These errors come from the text and not from the data: .T is true in TestData, yet the branch
// not taken counts too. In the slash case "/x/" would be a division after "a" and a regular
// expression after "(", and in the range case a second round would start inside the attribute that
// the first left open.
TEST(Escaping, AmbiguousAndBrokenContextsAreErrors) {
    RunCases({
        {"branches end differently", "{{if .T}}<a href=\"{{end}}x", "branches end in different contexts", true},
        {"ambiguous URL part", "<a href=\"{{if .T}}/a?{{else}}/b{{end}}{{.N}}\">", "ambiguous context within a URL",
         true},
        {"ends inside a tag", "<a href=\"", "ends in a non-text context", true},
        {"range re-entry", "{{range .List}}<a title=\"{{end}}", "", true},
        {"ambiguous slash", "<script>{{if .T}}a{{else}}({{end}}/x/</script>", "could start a division or regexp", true},
        {"quote in unquoted attribute", "<a title=x\"y>", "in unquoted attr", true},
        {"quote in attribute name", "<a ti\"tle=x>", "in attribute name", true},
        {"template leaving a non-text context", "{{define \"t\"}}<a href=\"{{end}}{{template \"t\"}}",
         "ends in a non-text context", true},
    });
}

// The "${ }" parts of a JS template literal are JS expressions: a value there is a quoted JS
// value, never code, while in the literal's text it stays escaped as literal text.
TEST(Escaping, TemplateLiteralExpressions) {
    // V would run as code if it were written bare into an expression, so the quotes around it in
    // the expected output are the point of most cases. In the literal's own text the same value
    // stands without them.
    Value d(Map{
        {"V", "1;alert(1)"},
        {"S", "<b>\"Tom\""},
        {"SQ", "'); alert(1); ('"},
        {"T", true},
        {"Empty", ""},
        {"N", 5},
        {"List", Value::MakeList({"1;a()", "b"})},
    });
    // To know where an expression ends, the escaper has to count braces, leaving out those in
    // strings, regular expressions and comments. In the nested braces case the inner pairs close
    // first, and only the last "}" returns to literal text, where V loses its quotes. A "$" and a
    // "{" parted by a branch that prints nothing still meet in the output, so they open an
    // expression. The closing script tag ends the script even within an open literal.
    RunCases(
        {
            {"expression in script", "<script>var t = `x ${ {{.V}} } y`;</script>",
             "<script>var t = `x ${ \"1;alert(1)\" } y`;</script>"},
            {"expression in event attribute", "<a onclick=\"var t = `${ {{.V}} }`\">x</a>",
             "<a onclick=\"var t = `${ &#34;1;alert(1)&#34; }`\">x</a>"},
            {"operand in expression", "<script>var t = `${ x + {{.V}} }`;</script>",
             "<script>var t = `${ x + \"1;alert(1)\" }`;</script>"},
            {"operand in event attribute", "<a onclick=\"var t = `${ x + {{.V}} }`\">",
             "<a onclick=\"var t = `${ x + &#34;1;alert(1)&#34; }`\">"},
            {"argument in expression", "<script>var t = `a ${ f({{.S}}) } b`;</script>",
             "<script>var t = `a ${ f(\"\\u003cb\\u003e\\\"Tom\\\"\") } b`;</script>"},
            {"argument in event attribute", "<a onclick=\"var t = `a ${ f({{.S}}) } b`\">",
             "<a onclick=\"var t = `a ${ f(&#34;\\u003cb\\u003e\\&#34;Tom\\&#34;&#34;) } b`\">"},
            {"literal text before and after", "<script>`{{.V}} ${ {{.V}} } {{.V}}`</script>",
             "<script>`1;alert(1) ${ \"1;alert(1)\" } 1;alert(1)`</script>"},
            {"string inside expression", "<script>`${ '{{.SQ}}' + \"{{.SQ}}\" }`</script>",
             "<script>`${ '\\u0027); alert(1); (\\u0027' + \"\\u0027); alert(1); (\\u0027\" }`</script>"},
            {"nested braces", "<script>`${ (() => { return {a: {{.V}} }.a })() } {{.V}}`</script>",
             "<script>`${ (() => { return {a: \"1;alert(1)\" }.a })() } 1;alert(1)`</script>"},
            {"braces in strings, regexps and comments do not count",
             "<script>`${ \"}\" + '{' + /}/.source /* } */ + {{.V}} } {{.V}}`</script>",
             "<script>`${ \"}\" + '{' + /}/.source   + \"1;alert(1)\" } 1;alert(1)`</script>"},
            {"nested template literal", "<script>`a ${ `b ${ {{.V}} } {{.V}}` + {{.V}} } {{.V}}`</script>",
             "<script>`a ${ `b ${ \"1;alert(1)\" } 1;alert(1)` + \"1;alert(1)\" } 1;alert(1)`</script>"},
            {"escaped dollar is text", "<script>`\\${ {{.V}} }`</script>", "<script>`\\${ 1;alert(1) }`</script>"},
            {"entity-written brace in attribute", "<a onclick=\"`$&#123; {{.V}} }`\">",
             "<a onclick=\"`$&#123; &#34;1;alert(1)&#34; }`\">"},
            {"dollar before a branch", "<script>`${{if .T}}{{end}}{ {{.V}} }`</script>",
             "<script>`${ \"1;alert(1)\" }`</script>"},
            {"dollar before an action", "<script>`${{.N}} and ${{.V}}`</script>",
             "<script>`$5 and $1;alert(1)`</script>"},
            {"after the literal", "<script>`${ a }` / {{.N}}</script>", "<script>`${ a }` /  5 </script>"},
            {"branches agree", "<script>`{{if .T}}${ a{{else}}${ b{{end}} + {{.V}} }`</script>",
             "<script>`${ a + \"1;alert(1)\" }`</script>"},
            {"range inside expression", "<script>`{{range .List}}${ {{.}} }{{end}}`</script>",
             "<script>`${ \"1;a()\" }${ \"b\" }`</script>"},
            {"script ends the literal", "<script>`${ a</script>{{.V}}", "<script>`${ a</script>1;alert(1)"},
        },
        d);
    // Here the context cannot be settled before the data is known. After "$" the value of Empty
    // may print nothing, so the "{" behind it may or may not open an expression. A range body that
    // opens one without closing it would start its second round in another context than its first.
    RunCases(
        {
            {"branches disagree", "<script>`{{if .T}}${ {{end}}{{.V}}`</script>", "branches end in different contexts",
             true},
            {"range re-entry opens again", "<script>`{{range .List}}${ {{.}} {{end}}`</script>", "different contexts",
             true},
            {"dollar after a maybe-empty action", "<script>`${{.Empty}}{ {{.V}} }`</script>",
             "may or may not open an expression", true},
            {"dollar in one branch only", "<script>`{{if .T}}${{end}}{ {{.V}} }`</script>",
             "may or may not open an expression", true},
            {"unclosed expression at the end", "<script>var t = `${ a", "ends in a non-text context", true},
            {"unclosed expression in an event attribute", "<a onclick=\"`${ a {{if .T}}}{{end}}\">",
             "branches end in different contexts", true},
        },
        d);
}

// Attribute text is read after decoding its character references the way a browser decodes them,
// so that a written "${" or quote is seen where the browser sees one.
TEST(Escaping, CharacterReferencesInEventAttributes) {
    Value d(Map{{"V", "1;alert(1)"}});
    // The two possible results: a quoted JS value, its quotes written as references for the
    // attribute, or the bare text that is used within a string or literal.
    const char* value = "&#34;1;alert(1)&#34;";
    const char* text = "1;alert(1)";
    // The action stands between before and after; want tells which of the two results is due
    // there.
    struct Ref {
        const char* before;
        const char* after;
        const char* want;
    };
    // Code 123, or 7B in hexadecimal, is "{", and 36 is "$". A number too large for a character
    // decodes to no quote, so the value after it still stands as an expression. In the row with
    // two grave references an empty nested literal opens and closes within the expression, before
    // the plus.
    for (const auto& r : std::vector<Ref>{
             {"`$&#123 ", " }`", value},  // numeric, without ";"
             {"`$&#x7B;", " }`", value},  // hexadecimal
             {"`&dollar;&lbrace; ", " &rcub;`", value},
             {"`&dollar;&lcub;&grave;&grave;+", " &rbrace;`", value},
             {"`$&lbracex ", "`", text},     // no such reference: stays text
             {"`&#36;", "`", text},          // "$" followed by an action
             {"f(&quot ", " &quot)", text},  // old name without ";": a string
             {"f(&quot;", "&quot;)", text},
             {"f(&quotx", ")", value},  // a letter follows: no reference
             {"f(&#99999999999999999999;", ")", value},
         }) {
        std::string tmpl = std::string("<a onclick=\"") + r.before + "{{.V}}" + r.after + "\">";
        SCOPED_TRACE(tmpl);
        auto out = Render(tmpl, d);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        // The surrounding text must come out as written: references are decoded to find the
        // context, but not rewritten in the output.
        EXPECT_EQ(*out, std::string("<a onclick=\"") + r.before + r.want + r.after + "\">");
    }
}

TEST(Escaping, TemplateLiteralExpressionsAcrossTemplates) {
    auto t = New("p");
    // The body of v is called as literal text, inside the expression and after it, so one template
    // needs two escaped forms. The expression is closed by the "}" that the template close
    // contributes, and the last call must be treated as literal text again.
    ASSERT_TRUE(
        t.Parse("{{define \"v\"}}{{.}}{{end}}{{define \"close\"}} }{{end}}"
                "<script>`{{template \"v\" .}} ${ {{template \"v\" .}} {{template \"close\"}} {{template \"v\" .}}`"
                "</script>"));
    EXPECT_EQ(t.Execute(Value("1;alert(1)")).value(), "<script>`1;alert(1) ${ \"1;alert(1)\"  } 1;alert(1)`</script>");
    // The reverse case: the called template opens the expression, and the value after the call
    // must be quoted.
    auto open = New("p");
    ASSERT_TRUE(open.Parse("{{define \"open\"}}${ {{end}}<script>`{{template \"open\"}}{{.}} }`</script>"));
    EXPECT_EQ(open.Execute(Value("1;alert(1)")).value(), "<script>`${ \"1;alert(1)\" }`</script>");

    // Called twice from one context, the second call takes the stored result: the open braces of
    // both literals still count there.
    auto twice = New("p");
    // After open, the first two "}" close the object brace and the inner expression, so the next
    // value is text of the inner literal. The backtick ends that literal and the value behind it
    // is quoted again, as it stands in the outer expression; one more "}" leads back to the outer
    // text. A wrong count of open braces would change the quoting of one of the four values.
    const std::string part = "{{template \"open\"}}{{.}} } } {{.}}` {{.}} } {{.}}`";
    ASSERT_TRUE(twice.Parse("{{define \"open\"}}${ `${ { {{end}}<script>`" + part + " + `" + part + "</script>"));
    const std::string out = "${ `${ { \"1;alert(1)\" } } 1;alert(1)` \"1;alert(1)\" } 1;alert(1)`";
    EXPECT_EQ(twice.Execute(Value("1;alert(1)")).value(), "<script>`" + out + " + `" + out + "</script>");
}

TEST(Escaping, TemplateCalledInAttributeIsEscapedForIt) {
    // One body, three contexts: in title the quotes are escaped, in href the scheme is refused,
    // and in text the value passes with escapes. One stored result per name would be wrong for two
    // of the three calls, so entries have to depend on the starting context.
    auto t = New("p");
    ASSERT_TRUE(t.Parse(
        "{{define \"v\"}}{{.}}{{end}}<a title=\"{{template \"v\" .}}\" href=\"{{template \"v\" .}}\">{{template \"v\" .}}"));
    EXPECT_EQ(t.Execute(Value("javascript:\"<x>")).value(),
              "<a title=\"javascript:&#34;&lt;x&gt;\" href=\"#ZgotmplZ\">javascript:&#34;&lt;x&gt;");
}

TEST(Escaping, CalledTemplateMayChangeTheContext) {
    auto t = New("p");
    // The template close ends both the attribute and the tag, and the caller goes on in the
    // context where the call ended. If that were ignored, the page would count as ending inside a
    // tag and be refused.
    ASSERT_TRUE(t.Parse("{{define \"close\"}}\">{{end}}<a title=\"{{.}}{{template \"close\"}}{{.}}"));
    EXPECT_EQ(t.Execute(Value("<")).value(), "<a title=\"&lt;\">&lt;");
}

TEST(Escaping, RecursiveTemplateKeepsItsContext) {
    auto t = New("p");
    // r is called again while it is still being escaped, so that inner call must settle on a
    // context before the body is finished. At run time each call takes one element off the list,
    // and the empty list ends the recursion.
    ASSERT_TRUE(t.Parse(
        "{{define \"r\"}}{{if .}}<li>{{index . 0}}</li>{{template \"r\" (slice . 1)}}{{end}}{{end}}<ul>{{template \"r\" .}}</ul>"));
    EXPECT_EQ(t.Execute(Value::MakeList({"<a>", "b"})).value(), "<ul><li>&lt;a&gt;</li><li>b</li></ul>");
}

TEST(Escaping, FreezeReportsErrors) {
    auto t = New("p");
    ASSERT_TRUE(t.Parse("{{define \"bad\"}}{{if .}}<a href=\"{{end}}{{end}}ok"));
    // Freeze takes each template with content as an entry point and so meets bad, although nothing
    // calls it. Execute escapes only its entry point and what that one calls, which is why the
    // last check still gets "ok".
    auto r = t.Freeze();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("branches end in different contexts"), std::string::npos);
    EXPECT_EQ(t.Execute({}).value(), "ok");  // the entry point itself is fine
}

TEST(Execution, LimitsStopRunawayTemplates) {
    auto t = New("p");
    // Each template runs into one bound. loop nests past 20 calls, and many would go round a
    // billion times without output and stops at 10000 steps. big needs 100 * 16 = 1600 bytes, more
    // than the 1000 allowed, in only 100 rounds.
    t.SetLimits(Limits{.maxOutput = 1000, .maxSteps = 10000, .maxDepth = 20});
    ASSERT_TRUE(
        t.Parse("{{define \"loop\"}}{{template \"loop\" .}}{{end}}"
                "{{define \"many\"}}{{range 1000000000}}{{end}}{{end}}"
                "{{define \"big\"}}{{range 100}}0123456789abcdef{{end}}{{end}}"));
    auto deep = t.ExecuteTemplate("loop", {});
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message.find("exceeded maximum template depth (20)"), std::string::npos);
    auto many = t.ExecuteTemplate("many", {});
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().message.find("step limit"), std::string::npos);
    auto big = t.ExecuteTemplate("big", {});
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message.find("size limit"), std::string::npos);
    // Without explicit limits a runaway recursion still ends with an error.
    auto u = New("u");
    // With the default limits output and steps are unbounded, so the depth of 256 is what ends
    // this recursion.
    ASSERT_TRUE(u.Parse("{{define \"loop\"}}{{template \"loop\" .}}{{end}}"));
    EXPECT_FALSE(u.ExecuteTemplate("loop", {}));
}

TEST(Execution, ConcurrentFirstExecutionsShareOneEscaping) {
    auto t = New("p");
    ASSERT_TRUE(
        t.Parse("{{define \"row\"}}<td title=\"{{.}}\">{{.}}</td>{{end}}{{range .}}{{template \"row\" .}}{{end}}"));
    // In an attribute and in text these values are escaped alike, so each row repeats its cell in
    // the title.
    Value data = Value::MakeList({"<a>", "b\"", "c"});
    std::string want = "<td title=\"&lt;a&gt;\">&lt;a&gt;</td><td title=\"b&#34;\">b&#34;</td><td title=\"c\">c</td>";
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // No execution precedes the threads, so they compete for the first escaping. Each of the 8
    // compares 20 results, and 160 matches mean that none saw a half-finished entry. The threads
    // use locals by reference and have to be joined before the count is read.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k)
                if (t.Execute(data).value_or("") == want) ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 160);
}

TEST(Execution, ChangingTheSetAfterExecutionEscapesAfresh) {
    auto t = New("p");
    ASSERT_TRUE(t.Parse("{{define \"c\"}}one{{end}}[{{template \"c\"}}]"));
    // This first execution leaves a snapshot with "one" in it. The Parse through another handle of
    // the set must drop that snapshot, or the second execution would repeat the old text.
    EXPECT_EQ(t.Execute({}).value(), "[one]");
    ASSERT_TRUE(t.New("more").Parse("{{define \"c\"}}two{{end}}"));
    EXPECT_EQ(t.Execute({}).value(), "[two]");
}

TEST(ValueTree, BasicsAndPrinting) {
    EXPECT_FALSE(Value().Truth());
    EXPECT_FALSE(Value("").Truth());
    EXPECT_TRUE(Value("x").Truth());
    EXPECT_FALSE(Value(0.0).Truth());
    // An empty map is false but not Null; only an absent value or an explicit one is Null.
    EXPECT_TRUE(Value(Map{}).IsNull() == false);
    Value m(Map{{"a", 1}});
    EXPECT_EQ(m.Get("a"), Value(1));
    EXPECT_TRUE(m.Get("b").IsNull());
    EXPECT_EQ(m.Find("b"), nullptr);
    Value copy = m;
    // Comparing addresses proves more than equality would: the copy refers to the very same map.
    EXPECT_EQ(&copy.AsMap(), &m.AsMap());  // copies share storage
    // 2^63 is one more than the largest std::int64_t, so the value becomes a Float instead of
    // wrapping to a negative number.
    EXPECT_EQ(Value(std::uint64_t{1} << 63).kind(), Kind::Float);
    struct F {
        double f;
        const char* s;
    };
    // The pairs sit on both sides of each switch to exponent form: 100000 and 123456 print
    // plainly, 1e6 and 1234567 with an exponent of at least two digits; 0.0001 is plain and
    // 0.00001 is not.
    for (auto [f, s] : std::vector<F>{{3.14, "3.14"},
                                      {1e6, "1e+06"},
                                      {100000.0, "100000"},
                                      {0.0001, "0.0001"},
                                      {0.00001, "1e-05"},
                                      {1.5e300, "1.5e+300"},
                                      {-2.5, "-2.5"},
                                      {0.0, "0"},
                                      {123456.0, "123456"},
                                      {1234567.0, "1.234567e+06"}})
        EXPECT_EQ(Value(f).String(), s);
    // Inside a list Null prints as <nil>, unlike an absent field printed by itself in HTML text,
    // which gives nothing.
    EXPECT_EQ(Value::MakeList({1, "a", Value()}).String(), "[1 a <nil>]");
    EXPECT_EQ(HTMLEscapeString("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;");
    EXPECT_EQ(JSEscapeString("a'b\"c<d>\\="), "a\\'b\\\"c\\u003Cd\\u003E\\\\\\u003D");
    EXPECT_EQ(URLQueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// Map keys sort as std::string sorts them (a range over a map prints in that order), whatever
// their first bytes: equal ones, high bytes, empty keys, prefixes.
TEST(ValueTree, MapKeysSortAsStrings) {
    // The key of byte 0xFF and an "a" is written as two literals because the hexadecimal escape
    // would otherwise take the "a" as another digit. Keys with a NUL byte give their length, since
    // a C string would end there. The bytes 0x7F and 0x80 lie on both sides of the point where a
    // signed comparison would turn the order round.
    const std::vector<std::string> keys{"",
                                        "a",
                                        "A",
                                        "ab",
                                        "abc",
                                        "b",
                                        "B",
                                        "\x7f",
                                        "\x80",
                                        "\xff",
                                        "\xff"
                                        "a",
                                        "Z",
                                        "aa",
                                        std::string("a\0b", 3),
                                        std::string(1, '\0')};
    // The 15 keys make 225 ordered pairs, each key with itself included, where the comparison must
    // be false for a valid map order.
    for (const auto& a : keys)
        for (const auto& b : keys) EXPECT_EQ(KeyLess{}(a, b), a < b) << "keys '" << a << "' and '" << b << "'";
    Map m;
    for (const auto& k : keys) m.emplace(k, 1);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> order;
    for (const auto& [k, v] : m) order.push_back(k);
    EXPECT_EQ(order, sorted);
}

// Records of a shape read, print and compare like records of a map with the same fields.
TEST(ValueTree, ShapedRecordsReadLikeMapRecords) {
    // Both records below must hold this same table, because equality compares methods by identity.
    static const auto methods = std::make_shared<const Methods>(Methods{
        {"Twice",
         [](const Value& self, std::span<const Value>) -> std::expected<Value, Error> {
             return Value(self.Get("N").AsInt() * 2);
         }},
    });
    // The shapes are static because a record keeps only a pointer to its shape, which must stay
    // valid while the record or a copy of it is in use.
    static const Shape inner("Inner", {"Name"});
    static const Shape shape("Row", {"N", "Name", "Inner", "Flag"}, methods);
    Value shaped =
        Value::Record(shape, {{"N", 21}, {"Name", "a<b"}, {"Inner", Value::Record(inner, {{"Name", "in"}})}});
    // Flag has to be listed as Null here. The shaped record has that field even when it is left
    // out, whereas a map record without it would be unequal and would report an unknown field.
    Value mapped = Value::Record(
        "Row",
        Map{{"N", 21}, {"Name", "a<b"}, {"Inner", Value::Record("Inner", Map{{"Name", "in"}})}, {"Flag", Value()}},
        methods);
    EXPECT_EQ(shaped, mapped);
    EXPECT_TRUE(shaped.Get("Flag").IsNull());  // left out: Null
    EXPECT_EQ(shaped.RecordType(), "Row");
    // The texts cover fields, the method, ranging, printing as a whole, JS output and comparison.
    // The last three fail, and then the messages must agree too, so a template cannot tell how its
    // record is stored.
    for (const char* text : {"{{.N}} {{.Name}} {{.Inner.Name}} {{.Twice}} {{if .Flag}}on{{else}}off{{end}}",
                             "{{range $k, $v := .}}{{$k}}={{$v}};{{end}} {{len .}}", "{{.}} {{printf \"%v\" .Inner}}",
                             "<script>var r = {{.}};</script>", "{{with .Inner}}{{.Name}}{{end}} {{eq .N 21}}",
                             "{{.Missing}}", "{{.Inner.Name.X}}", "{{.N 1}}"}) {
        SCOPED_TRACE(text);
        auto a = Render(text, shaped), b = Render(text, mapped);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) EXPECT_EQ(*a, *b);
        else EXPECT_EQ(a.error().message, b.error().message);
    }
    // Misuse from C++ throws, as opposed to a mistake in a template, which returns an Error. A
    // shape that names a field twice is refused when it is constructed.
    EXPECT_THROW(Value::Record(shape, {{"Nope", 1}}), std::logic_error);
    EXPECT_THROW(Shape("Twice", {"A", "A"}), std::logic_error);
}

// One place in a template that reads records of several shapes, with the field at different
// places, on several threads at once: each record gives its own field.
TEST(ValueTree, FieldPlacesAreRememberedPerShape) {
    // Name is at place 0 in one shape and at 2 in the other, and Id at 1 and 0. A place remembered
    // from the wrong shape would thus give another field, or one that does not exist.
    static const Shape first("A", {"Name", "Id"});
    static const Shape second("B", {"Id", "Other", "Name"});
    List items;
    // Odd items take the first shape and even ones the second, so the shape changes at each step
    // of the range. The list starts with "b0:0,a1:1,".
    for (int i = 0; i < 50; ++i)
        items.push_back(i % 2 ? Value::Record(first, {{"Name", "a" + std::to_string(i)}, {"Id", i}})
                              : Value::Record(second, {{"Id", i}, {"Other", "x"}, {"Name", "b" + std::to_string(i)}}));
    std::string want;
    for (int i = 0; i < 50; ++i) want += (i % 2 ? "a" : "b") + std::to_string(i) + ":" + std::to_string(i) + ",";
    auto t = New("p");
    ASSERT_TRUE(t.Parse("{{range .}}{{.Name}}:{{.Id}},{{end}}"));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    const Value data(std::move(items));
    // The threads read through the same parsed template and switch shapes at different moments, so
    // what one remembers is soon replaced by another. Four threads with 50 runs each must give 200
    // full matches.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (t.Execute(data).value_or("") == want) ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace qrv::platform::tmpl
