/*
 * Checks how pages are printed from templates and how parts of a page are kept for reuse. The
 * fixture writes a small set of templates into a temporary folder once for its suite and points
 * the template loader there, so its tests share those files. A page test builds a request, fills a
 * context, has PageTemplate choose the template by page kind and fragment parameter, lets
 * PrintTmpl execute it, and reads the result from a recorder or stream. Kept parts outlive a
 * single call, so the order of the checks in the last test matters.
 */
#include "web/handler/page.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "web/context/requestcontext.h"
#include "web/views/views.h"

namespace qrv::web::handler {
namespace {

namespace fs = std::filesystem;

// A base folder whose templates show which tree and which template a page was printed from.
class PageFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folder.
        base() = fs::temp_directory_path() / ("qrv-page-test-" + std::to_string(::getpid()));
        // Each pair is a path below "templates" without ".tmpl", and the text of that file. The
        // bodies carry marks such as <full>, <print>, <aside> and <tabs/>, so the start of an
        // output tells which frame and content were chosen.
        const std::pair<const char*, const char*> files[] = {
            {"static/header",
             R"({{define "header"}}<full>{{template "navbar" .}}{{template "content" .}}</full>{{end}})"},
            {"static/navbar",
             R"({{define "navbar"}}<nav>{{if .SignedIn}}{{.User.DisplayName}}{{else}}guest{{end}}</nav>{{end}})"},
            {"static/footer", R"({{define "footer"}}<footer>{{.version}}</footer>{{end}})"},
            {"modal/sign-in", R"({{define "modal-sign-in"}}<dialog></dialog>{{end}})"},
            {"static/content-no-sidebar", R"({{define "content"}}<main>{{template "tab-content" .}}</main>{{end}})"},
            {"static/content-sidebar",
             R"({{define "content"}}<aside>{{template "menu" .}}</aside><main>{{template "tab-content" .}}</main>{{end}})"},
            {"explore/menu-explore", R"({{define "menu"}}menu{{end}})"},
            {"tab-project/content-project-tabs", R"({{define "content"}}<tabs/>{{template "tab-content" .}}{{end}})"},
            {"static/header-print", R"({{define "header-print"}}<print>{{template "content-print" .}}</print>{{end}})"},
            {"static/navbar-print", R"({{define "navbar-print"}}{{end}})"},
            {"static/footer-print", R"({{define "footer-print"}}{{end}})"},
            {"static/content-print", R"({{define "content-print"}}{{template "tab-content" .}}{{end}})"},
            {"page", R"({{define "tab-content"}}page {{printMarkdown .Text}} at {{provideTimeago .When}}{{end}})"},
            {"broken", R"({{define "tab-content"}}half of the page{{template "missing-part" .}}{{end}})"},
            {"parts", R"({{define "tab-content"}}{{.Parts.Body}}{{end}}{{define "body"}}<p>{{.Text}}</p>{{end}})"
                      R"({{define "other"}}<em>{{.Text}}</em>{{end}})"},
            {"error", R"({{.Title}}|{{.Message}})"},
            {"modal/error", R"(modal:{{.Title}})"},
        };
        for (const auto& [name, text] : files) {
            fs::path file = base() / "templates" / (std::string(name) + ".tmpl");
            // Names such as "static/header" lie in subfolders, and an ofstream does not create
            // missing folders itself.
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
        templates::SetBasePathSource([] { return base().string(); });
    }
    static void TearDownTestSuite() { fs::remove_all(base()); }
    // A static inside a function is made on first use, and the static set-up and tear-down reach
    // the same path through the returned reference.
    static fs::path& base() {
        static fs::path p;
        return p;
    }

    // No user is put into the request, so the navbar prints "guest". Text mixes emphasis with a
    // script element to show that Markdown is rendered while the script is not let through.
    static context::Context pageContext(http::Request& r) {
        context::Of(r).AuthRan = true;
        auto ctx = context::New().WithUserInformation(r);
        ctx.With("Text", tmpl::Value("*hi* <script>x()</script>"));
        // The seconds are 2018-02-03 04:05:06 in UTC. The offset of 3600 makes the local clock
        // read 05:05:06, so a page that printed local time would fail the check for 04:05:06.
        ctx.With("When", views::Time(platform::timeutil::Time::FromUnix(1517630706, 0).In(3600)));
        return ctx;
    }
};

// Pieces written down match exactly the same pieces put again, and nothing else: another number,
// mark or text, a text split elsewhere, a piece more or less.
TEST(KeyPieces, MatchOnlyTheSamePieces) {
    using Put = std::function<void(KeyPieces&)>;
    const Put written = [](KeyPieces& k) {
        k.Number(7);
        k.Text("alpha beta");
        k.Text("gamma");
        k.Mark('1');
    };
    struct Row {
        const char* what;
        Put put;
        bool same;
    };
    const Row rows[] = {
        {"the same", written, true},
        {"another number",
         [](KeyPieces& k) {
             k.Number(8);
             k.Text("alpha beta");
             k.Text("gamma");
             k.Mark('1');
         },
         false},
        {"a text split elsewhere",
         [](KeyPieces& k) {
             // Run together, both splits give "alpha betagamma", so only the border between the
             // two texts differs. Pieces that were merely joined would match here by mistake.
             k.Number(7);
             k.Text("alpha");
             k.Text(" betagamma");
             k.Mark('1');
         },
         false},
        {"another mark",
         [](KeyPieces& k) {
             k.Number(7);
             k.Text("alpha beta");
             k.Text("gamma");
             k.Mark('0');
         },
         false},
        {"a piece less",
         [](KeyPieces& k) {
             // Every piece put here matches, but the mark is left over. Whole must therefore also
             // see that nothing of the kept key remains.
             k.Number(7);
             k.Text("alpha beta");
             k.Text("gamma");
         },
         false},
        {"a piece more",
         [](KeyPieces& k) {
             k.Number(7);
             k.Text("alpha beta");
             k.Text("gamma");
             k.Mark('1');
             // An empty text adds no characters, yet it still counts as a piece and must break the
             // match.
             k.Text("");
         },
         false},
        {"nothing", [](KeyPieces&) {}, false},
    };
    KeyWriter w;
    written(w);
    const std::string kept = w.Take();
    for (const auto& row : rows) {
        // A matcher moves through the kept key as pieces are put, so each row starts with a new
        // one.
        KeyMatcher m(kept);
        row.put(m);
        EXPECT_EQ(m.Whole(), row.same) << row.what;
    }
}

// A true fragment parameter drops the frame whatever the kind: "true" and "1" both leave the bare
// "page ..." text, while "nonsense" counts as not set and keeps the full frame. Without it the
// kind decides between the content with or without a sidebar, the project tabs and the print
// frame.
TEST_F(PageFixture, PageRuleChoosesTreeAndTemplate) {
    struct Case {
        const char* target;
        PageKind kind;
        const char* want;
    };
    const Case cases[] = {
        {"/about", PageKind::Plain, "<full><nav>guest</nav><main>page"},
        {"/about?fragment=true", PageKind::Plain, "page"},
        {"/about?fragment=1", PageKind::Explore, "page"},
        {"/about?fragment=nonsense", PageKind::Plain, "<full><nav>guest</nav><main>page"},
        {"/explore/projects", PageKind::Explore, "<full><nav>guest</nav><aside>menu</aside><main>page"},
        {"/o/p/dashboard/", PageKind::ProjectTab, "<full><nav>guest</nav><tabs/>page"},
        {"/o/p/print", PageKind::Print, "<print>page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http::NewRequest("GET", c.target);
        http::ResponseRecorder w;
        PrintTmpl(pageContext(r), PageTemplate(r, c.kind, {"page"}), w, r);
        EXPECT_EQ(w.Code(), 200);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix check. A wanted "page" would not accept a framed page that has the word further
        // in.
        EXPECT_EQ(w.Body().rfind(c.want, 0), 0u) << w.Body();
        EXPECT_NE(w.Body().find("<p><em>hi</em>"), std::string::npos) << w.Body();
        EXPECT_EQ(w.Body().find("<script>"), std::string::npos);
        // The plus sign of the offset arrives as a character reference because the template
        // escapes it for HTML.
        EXPECT_NE(w.Body().find("2018-02-03T04:05:06&#43;0000"), std::string::npos) << w.Body();
    }
}

// The template "broken" prints its first words before it reaches a part that is not defined.
// Output must be held back until the whole template has succeeded, or those words and a status of
// 200 would already be sent.
TEST_F(PageFixture, FailingTemplateSendsNothingOfThePage) {
    auto r = http::NewRequest("GET", "/about");
    http::ResponseRecorder w;
    PrintTmpl(pageContext(r), PageTemplate(r, PageKind::Plain, {"broken"}), w, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body().find("half of the page"), std::string::npos);
    EXPECT_EQ(w.Body().rfind("We were unable to print the page you requested!|", 0), 0u) << w.Body();

    // A plain stream has no status to set, so the error text in the output is the only sign of the
    // failure.
    std::ostringstream out;
    PrintTmpl(pageContext(r), PageTemplate(r, PageKind::Plain, {"broken"}), out, r);
    EXPECT_EQ(out.str().find("half of the page"), std::string::npos);
    EXPECT_NE(out.str().find("We were unable to print"), std::string::npos);
}

// A handler may send its own status before it prints. A successful print must then add only the
// body and not turn the 201 into 200.
TEST_F(PageFixture, StatusWrittenBeforeStands) {
    auto r = http::NewRequest("PUT", "/o/p/testcases/x/update?fragment=true");
    http::ResponseRecorder w;
    w.WriteHeader(201);
    PrintTmpl(pageContext(r), PageTemplate(r, PageKind::Plain, {"page"}), w, r);
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body().rfind("page", 0), 0u);
}

// The empty list is refused when the template is put together, before anything is printed, even
// for a fragment that needs no frame.
TEST_F(PageFixture, MissingPageTemplateIsAProgrammingError) {
    auto r = http::NewRequest("GET", "/about?fragment=true");
    EXPECT_THROW(PageTemplate(r, PageKind::Plain, {}), std::runtime_error);
}

// A version's parts are kept under its key only beside the kept view they were printed with
// (made again for other texts); an unstored version (key 0) is rendered every time; a failing
// part is an error, not an empty part.
TEST_F(PageFixture, VersionPartsAreKeptPerKeyAndTexts) {
    auto r = http::NewRequest("GET", "/o/p/testcases/x/?fragment=true");
    auto t = PageTemplate(r, PageKind::Plain, {"parts"});
    // The first function puts the texts the view is compared by, the second makes the view. The
    // text goes into both, so a changed text no longer matches what is kept under the key.
    auto kept = [](std::int64_t key, const char* text) {
        return KeptVersionView(
            key, [text](KeyPieces& texts) { texts.Text(text); }, [&] { return tmpl::Value(std::string(text)); });
    };
    // The view and the printed text are passed separately, so a check can let them differ. A
    // failure comes back as text and shows up in the comparison instead of reading a missing
    // result.
    auto bodyWith = [&](std::int64_t key, const tmpl::Value& view, const char* text) {
        auto data = tmpl::Value::MakeMap({{"Text", text}});
        // In {"Body", "body"} the first name is the entry in the result and the second the
        // template that prints it.
        auto parts = VersionParts(t, key, view, {{"Body", "body"}}, data);
        return parts ? parts->Get("Body").AsString() : "error: " + parts.error().message;
    };
    auto body = [&](std::int64_t key, const char* text) { return bodyWith(key, kept(key, text), text); };
    const std::int64_t key = 7'000'001;
    EXPECT_EQ(body(key, "a<b"), "<p>a&lt;b</p>");
    EXPECT_EQ(body(key, "a<b"), "<p>a&lt;b</p>");
    EXPECT_EQ(body(key, "changed"), "<p>changed</p>");  // same key, other texts: made afresh
    // Beside a view that is not the kept one, the parts are printed afresh.
    EXPECT_EQ(bodyWith(key, tmpl::Value(std::string("changed")), "apart"), "<p>apart</p>");
    // The print with "apart" must not have replaced what is kept for "changed" under this key.
    EXPECT_EQ(body(key, "changed"), "<p>changed</p>");
    // The same key and texts asked for other parts: those parts, not the kept ones.
    auto other =
        VersionParts(t, key, kept(key, "changed"), {{"Body", "other"}}, tmpl::Value::MakeMap({{"Text", "changed"}}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Get("Body").AsString(), "<em>changed</em>");
    EXPECT_EQ(body(0, "one"), "<p>one</p>");
    EXPECT_EQ(body(0, "two"), "<p>two</p>");
    auto broken = PageTemplate(r, PageKind::Plain, {"broken"});
    // The next key is used so that nothing kept by the checks above can answer in place of the
    // failing template.
    auto failed = VersionParts(broken, key + 1, kept(key + 1, "x"), {{"Body", "tab-content"}}, tmpl::Value());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("missing-part"), std::string::npos) << failed.error().message;

    auto parts =
        VersionParts(t, key, kept(key, "shown"), {{"Body", "body"}}, tmpl::Value::MakeMap({{"Text", "shown"}}));
    ASSERT_TRUE(parts);
    http::ResponseRecorder w;
    // The part is already HTML when it enters the page through .Parts.Body, so it must come out as
    // it is; escaping it a second time would print "&lt;p&gt;".
    PrintTmpl(pageContext(r).With("Parts", *parts), t, w, r);
    EXPECT_EQ(w.Body(), "<p>shown</p>");
}

}  // namespace
}  // namespace qrv::web::handler
