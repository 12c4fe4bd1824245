/*
 * Runs the template loader against real files in a temporary folder and compares rendered text, so
 * caching, combining and escaping are checked by their effect on output. A test writes its files,
 * builds a set through Get, Load or Append, and executes it through run or Execute. The fixture
 * points the loader at the folder while its tests run. Parsed and combined sets outlive a test, so
 * a file has to be written before its name is first loaded, and a reused name brings back the
 * earlier parse.
 */
#include "web/templates/templates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace qrv::web::templates {
namespace {

namespace fs = std::filesystem;
namespace tmpl = qrv::platform::tmpl;

// One base folder for the whole binary: the cache lives as long as the process, so every test
// uses template names of its own.
std::string& baseFolder() {
    // Created on the first call and kept in a function-local static, so later calls give the same
    // folder and the first call is safe from several threads.
    static std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qrv-templates-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real path
        // afterwards and needs a writable buffer.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return folder;
}

// A plain function, because BasePathSource is a bare function pointer.
std::string basePath() { return baseFolder(); }

// Creates the missing parent folders and replaces a file that is already there, which the caching
// tests rely on. The stream is a temporary, so it is flushed and closed at the end of its
// statement and the next line of a test can load the file.
void writeTemplate(const std::string& name, const std::string& text) {
    fs::path file = fs::path(baseFolder()) / "templates" / (name + ".tmpl");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class Templates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetBasePathSource(&basePath); }
    static void TearDownTestSuite() {
        // Null makes the loader go back to the configured base path; this comes before the folder
        // it pointed to is removed.
        SetBasePathSource(nullptr);
        fs::remove_all(baseFolder());
    }
};

// Turns a failed execution into text starting with "ERROR: ", so a comparison that fails shows the
// engine's message instead of reading an empty result.
std::string run(const tmpl::Template& t, std::string_view name, const tmpl::Value& data = {}) {
    auto out = t.ExecuteTemplate(name, data);
    if (!out) return "ERROR: " + out.error().message;
    return *out;
}

TEST_F(Templates, FileNameRuleAndMainTemplate) {
    EXPECT_EQ(getTemplateFile("modal/error"), baseFolder() + "/templates/modal/error.tmpl");
    writeTemplate("rule/page", "top {{.X}}{{define \"inner\"}}in{{end}}");
    tmpl::Template t = Get({"rule/page"});
    EXPECT_EQ(t.Name(), "page.tmpl");
    auto out = t.Execute(tmpl::Value::MakeMap({{"X", "<x>"}}));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "top &lt;x&gt;");
    EXPECT_EQ(run(t, "inner"), "in");
}

TEST_F(Templates, EmptyLoad) {
    auto empty = Load();
    tmpl::Template t = empty->Get();
    EXPECT_FALSE(t.HasContent());
    EXPECT_EQ(empty->Lookup("anything"), nullptr);
}

// Combining works on a copy of the first file's set. The header in win/frame calls body by name,
// so replacing body in the copy changes what header prints, while the cached frame keeps its own
// body.
TEST_F(Templates, LaterFilesWinAndCachedSetsStayAsParsed) {
    writeTemplate("win/frame", "{{define \"header\"}}[{{template \"body\" .}}]{{end}}{{define \"body\"}}frame{{end}}");
    writeTemplate("win/a", "{{define \"body\"}}A{{end}}");
    writeTemplate("win/b", "{{define \"body\"}}B{{end}}{{define \"only-b\"}}b{{end}}");

    tmpl::Template withA = Get({"win/frame", "win/a"});
    tmpl::Template withB = Get({"win/frame", "win/b"});
    EXPECT_EQ(run(withA, "header"), "[A]");
    EXPECT_EQ(run(withB, "header"), "[B]");
    EXPECT_FALSE(withA.Lookup("only-b").has_value());
    // The frame on its own is as it was parsed.
    EXPECT_EQ(run(Get({"win/frame"}), "header"), "[frame]");
    // Order decides.
    EXPECT_EQ(run(Get({"win/frame", "win/b", "win/a"}), "header"), "[A]");
}

TEST_F(Templates, FilesAreReadOncePerProcess) {
    writeTemplate("once/t", "first");
    EXPECT_EQ(*Get({"once/t"}).Execute({}), "first");
    // The file on disk changes, but the name is found in the cache before any file is opened, so
    // the first text stays.
    writeTemplate("once/t", "second");
    EXPECT_EQ(*Get({"once/t"}).Execute({}), "first");
}

TEST_F(Templates, MissingOrBrokenFilesThrowEachTimeAndAreNotCached) {
    try {
        Get({"missing/none"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The text comes from readFile, which puts the full path in its message.
        EXPECT_NE(std::string(e.what()).find("missing/none.tmpl"), std::string::npos) << e.what();
    }
    // With names, Load builds the set at once, so it throws without a call to Get.
    EXPECT_THROW(Load({"missing/none"}), std::runtime_error);
    writeTemplate("missing/none", "now here");
    EXPECT_EQ(*Get({"missing/none"}).Execute({}), "now here");

    writeTemplate("broken/t", "{{if}");
    // Parsing fails before the set is put in the cache, so the same name is read again once the
    // file has new text.
    EXPECT_THROW(Get({"broken/t"}), std::runtime_error);
    writeTemplate("broken/t", "fixed");
    EXPECT_EQ(*Get({"broken/t"}).Execute({}), "fixed");

    writeTemplate("broken/func", "{{noSuchFunction 1}}");
    EXPECT_THROW(Get({"broken/func"}), std::runtime_error);
}

TEST_F(Templates, LoadedTemplateAppendFuncsCloneLookup) {
    writeTemplate("lt/frame", "{{define \"header\"}}<h>{{template \"content\" .}}</h>{{end}}");
    writeTemplate("lt/page", "{{define \"content\"}}{{shout .Name}}{{end}}");

    tmpl::FuncMap funcs{{"shout", [](std::span<const tmpl::Value> args) -> std::expected<tmpl::Value, tmpl::Error> {
                             return tmpl::Value(args.empty() ? std::string() : args[0].AsString() + "!");
                         }}};
    // The function is a lambda, so the steps cannot be keyed and the set is built from them
    // without the combined cache.
    auto base = Load()->Funcs(funcs);
    auto framed = base->Append({"lt/frame"});
    auto clone = framed->Clone();
    // base, framed and page share one state, so this step reaches all three. The clone copied the
    // list of steps earlier and stays at the frame alone.
    auto page = framed->Append({"lt/page"});

    auto data = tmpl::Value::MakeMap({{"Name", "a&b"}});
    EXPECT_EQ(run(page->Get(), "header", data), "<h>a&amp;b!</h>");
    // Append extends the receiver's own set; the clone taken before does not see it.
    EXPECT_EQ(run(framed->Get(), "header", data), "<h>a&amp;b!</h>");
    EXPECT_EQ(clone->Lookup("content"), nullptr);
    // A Lookup gives the shared state a set of its own; from here Get copies that set instead of
    // building from the steps.
    ASSERT_NE(page->Lookup("content"), nullptr);
    EXPECT_EQ(page->Lookup("nope"), nullptr);
    // Get hands out private copies.
    tmpl::Template copy = page->Get();
    ASSERT_TRUE(copy.New("content").Parse("changed").has_value());
    EXPECT_EQ(run(page->Get(), "content", data), "a&amp;b!");
}

// A file first parsed onto a base with functions is cached under its own main template, so a
// later load without a base executes the file and not the base's empty template.
TEST_F(Templates, FileFirstParsedOntoAFunctionBaseKeepsItsName) {
    writeTemplate("named/modal/error", "<div>{{.Title}}</div>{{define \"extra\"}}x{{end}}");
    tmpl::FuncMap funcs{{"shout", [](std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
                             return tmpl::Value("!");
                         }}};
    // Nothing is read yet, as both calls only record steps. The Get below parses the file first,
    // onto a base with functions, and has to come before the loads without a base.
    auto tree = Load()->Funcs(funcs)->Append({"named/modal/error"});
    auto data = tmpl::Value::MakeMap({{"Title", "<t>"}});
    // Executed by name, since this set was started empty and the file's templates were added to
    // it.
    EXPECT_EQ(run(tree->Get(), "error.tmpl", data), "<div>&lt;t&gt;</div>");

    EXPECT_EQ(MainTemplateName("named/modal/error"), "error.tmpl");
    EXPECT_EQ(MainTemplateName("page"), "page.tmpl");
    writeTemplate("named/more", "{{define \"more\"}}m{{end}}");
    for (const tmpl::Template& t : {Get({"named/modal/error"}), Load({"named/modal/error"})->Get(),
                                    Append(nullptr, {"named/modal/error", "named/more"})}) {
        EXPECT_EQ(t.Name(), "error.tmpl");
        auto out = t.Execute(data);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, "<div>&lt;t&gt;</div>");
    }
}

TEST_F(Templates, ConcurrentLoadsParseOnce) {
    writeTemplate("conc/frame", "{{define \"header\"}}{{template \"x\"}}{{end}}");
    for (int i = 0; i < 4; ++i)
        writeTemplate("conc/p" + std::to_string(i), "{{define \"x\"}}" + std::to_string(i) + "{{end}}");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never reallocates.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &results] {
            // Threads i and i + 4 ask for the same page, such as 1 and 5 for conc/p1, so they
            // compete for one cache entry as well as for the frame.
            auto t = Load({"conc/frame", "conc/p" + std::to_string(i % 4)})->Get();
            results[i] = run(t, "header");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], std::to_string(i % 4));
}

// A plain function, so its address can go into the key of a combined set; a lambda would leave the
// set unkeyed.
std::expected<tmpl::Value, tmpl::Error> bracket(std::span<const tmpl::Value> args) {
    return tmpl::Value("[" + (args.empty() ? std::string() : args[0].AsString()) + "]");
}

// Another address under the same name gives another key. The cached parse of a file is found by
// file name alone, so the braces expected below have to come from the tree's own function map.
std::expected<tmpl::Value, tmpl::Error> brace(std::span<const tmpl::Value> args) {
    return tmpl::Value("{" + (args.empty() ? std::string() : args[0].AsString()) + "}");
}

// Trees built from the same steps share one combined set; what each caller gets stays its own,
// the function map is part of what makes two trees the same, and a later file still wins.
TEST_F(Templates, TreesOfTheSameStepsShareOneCombinedSet) {
    writeTemplate("tree/frame", "{{define \"header\"}}<h>{{template \"content\" .}}</h>{{end}}");
    writeTemplate("tree/a", "{{define \"content\"}}{{mark .Name}}{{end}}");
    writeTemplate("tree/b", "{{define \"content\"}}B{{mark .Name}}{{end}}");
    // Records three steps: the function, the frame, then the page files as one Append. Equal
    // arguments therefore give equal keys.
    auto tree = [](tmpl::Func mark, std::vector<std::string> page) {
        return Load()->Funcs({{"mark", std::move(mark)}})->Append({"tree/frame"})->Append(page);
    };
    auto data = tmpl::Value::MakeMap({{"Name", "a&b"}});

    tmpl::Template first = tree(bracket, {"tree/a"})->Get();
    EXPECT_EQ(run(first, "header", data), "<h>[a&amp;b]</h>");
    // A caller changing its copy changes nothing for the next tree of the same steps.
    ASSERT_TRUE(first.New("content").Parse("changed").has_value());
    EXPECT_EQ(run(first, "header", data), "<h>changed</h>");
    EXPECT_EQ(run(tree(bracket, {"tree/a"})->Get(), "header", data), "<h>[a&amp;b]</h>");
    // Other functions, another set; a later file wins, in the order of the steps.
    EXPECT_EQ(run(tree(brace, {"tree/a"})->Get(), "header", data), "<h>{a&amp;b}</h>");
    // File names enter the key in order, so a, b and b, a are two sets. Here b is combined last
    // and its "B" shows; in the next line a replaces it.
    EXPECT_EQ(run(tree(bracket, {"tree/a", "tree/b"})->Get(), "header", data), "<h>B[a&amp;b]</h>");
    EXPECT_EQ(run(tree(bracket, {"tree/b", "tree/a"})->Get(), "header", data), "<h>[a&amp;b]</h>");
    // A function that is no plain function is never taken for another.
    auto lambda = [](std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
        return tmpl::Value("L");
    };
    // Built from its steps and left out of the combined cache, so the bracket tree below still
    // gets its own set.
    EXPECT_EQ(run(tree(lambda, {"tree/a"})->Get(), "header", data), "<h>L</h>");
    EXPECT_EQ(run(tree(bracket, {"tree/a"})->Get(), "header", data), "<h>[a&amp;b]</h>");
    // A template looked up from a tree is part of the tree's own set from then on.
    auto t = tree(bracket, {"tree/a"});
    // Lookup first gives t a private copy of the cached set and returns a template belonging to
    // that copy. The Append through header therefore shows up in t, while a new tree of the same
    // steps still gets the unchanged cached set.
    auto header = t->Lookup("header");
    ASSERT_NE(header, nullptr);
    header->Append({"tree/b"});
    EXPECT_EQ(run(t->Get(), "header", data), "<h>B[a&amp;b]</h>");
    EXPECT_EQ(run(tree(bracket, {"tree/a"})->Get(), "header", data), "<h>[a&amp;b]</h>");
}

TEST_F(Templates, ConcurrentExecutionsOfOneCombinedSet) {
    // The value is printed inside a link, as text and inside a script, places that need different
    // escaping, so a mix-up between threads would show in the output.
    writeTemplate("par/frame", "{{define \"header\"}}<a href=\"/{{.}}\">{{template \"x\" .}}</a>{{end}}");
    writeTemplate("par/page", "{{define \"x\"}}{{mark .}}<script>var v = {{.}};</script>{{end}}");
    // Rendered before the threads start, so the combined set is already cached and they all
    // execute copies of it.
    auto expected = run(Load()->Funcs({{"mark", bracket}})->Append({"par/frame", "par/page"})->Get(), "header",
                        tmpl::Value("a b\"<"));
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &results] {
            for (int k = 0; k < 20; ++k) {
                auto t = Load()->Funcs({{"mark", bracket}})->Append({"par/frame", "par/page"})->Get();
                results[i] = run(t, "header", tmpl::Value("a b\"<"));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
    // Needed because run returns failures as text: if every execution failed alike, the
    // comparisons above would still pass.
    EXPECT_EQ(expected.find("ERROR"), std::string::npos) << expected;
}

}  // namespace
}  // namespace qrv::web::templates
