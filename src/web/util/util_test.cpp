/*
 * Checks Markdown rendering, sanitising and the cache through their public functions. Short inputs
 * are compared with HTML written out by hand. Long texts, which rendering cuts into pieces, are
 * compared with one RenderMarkdown call over the whole text followed by Sanitize and TrimSpace, so
 * the expected side never goes through the cutting. Hostile texts are checked for a result and for
 * processor time, which bestSeconds measures through threadSeconds. The cache tests take
 * ParseMarkdown as the reference and watch Bytes for the bound.
 */
#include "web/util/util.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"
#include "web/util/hostile_patterns.h"

namespace qrv::web::util {
namespace {

// One input and its exact output. The html ends without the renderer's last line break, because
// ParseMarkdown trims its result; name appears only in the failure message.
struct Case {
    const char* name;
    const char* markdown;
    const char* html;
};

// Each case pins one renderer option or one rule of the user-content policy, so a changed flag in
// options() shows up under the name of the case it breaks.
TEST(ParseMarkdown, ExtensionsAndTypography) {
    const Case cases[] = {
        {"only white space", " \n\t\n ", ""},
        {"trimmed paragraph", "\n\n  hello  \n\n", "<p>hello</p>"},
        {"en dash", "a -- b", "<p>a \xe2\x80\x93 b</p>"},
        {"em dash", "a --- b", "<p>a \xe2\x80\x94 b</p>"},
        {"fraction one half", "1/2 cup", "<p>\xc2\xbd cup</p>"},
        {"fractions quarter", "1/4 and 3/4", "<p>\xc2\xbc and \xc2\xbe</p>"},
        {"typographic double quotes", "\"quoted\"", "<p>\xe2\x80\x9cquoted\xe2\x80\x9d</p>"},
        {"typographic apostrophe", "it's", "<p>it\xe2\x80\x99s</p>"},
        {"no emphasis inside words", "foo_bar_baz", "<p>foo_bar_baz</p>"},
        {"emphasis and strong", "*e* **s** ***b***",
         "<p><em>e</em> <strong>s</strong> <strong><em>b</em></strong></p>"},
        {"strike-through", "~~gone~~", "<p><del>gone</del></p>"},
        {"heading needs a space", "#NoHeading", "<p>#NoHeading</p>"},
        {"heading", "## Title", "<h2>Title</h2>"},
        {"no automatic heading ids", "# Some Title", "<h1>Some Title</h1>"},
        {"explicit heading id", "# Title {#custom-id}", "<h1 id=\"custom-id\">Title</h1>"},
        {"backslash line break", "one\\\ntwo", "<p>one<br />\ntwo</p>"},
        {"no hard break at plain line end", "one\ntwo", "<p>one\ntwo</p>"},
        {"rule", "a\n\n---\n\nb", "<p>a</p>\n\n<hr />\n\n<p>b</p>"},
        {"automatic link", "see http://example.com/x",
         "<p>see <a href=\"http://example.com/x\" rel=\"nofollow\">http://example.com/x</a></p>"},
        {"link with http keeps address and gets nofollow", "[site](http://example.com)",
         "<p><a href=\"http://example.com\" rel=\"nofollow\">site</a></p>"},
        {"link with other scheme loses address", "[x](javascript:alert(1))", "<p>x</p>"},
        {"link with ftp loses address", "[x](ftp://example.com)", "<p>x</p>"},
        {"mail link", "[m](mailto:a@b.example)", "<p><a href=\"mailto:a@b.example\" rel=\"nofollow\">m</a></p>"},
        {"image", "![alt](pic.png \"t\")", "<p><img src=\"pic.png\" alt=\"alt\" title=\"t\" /></p>"},
        {"fenced code", "```go\nx := <y>\n```", "<pre><code class=\"language-go\">x := &lt;y&gt;\n</code></pre>"},
        {"inline code", "`a < b`", "<p><code>a &lt; b</code></p>"},
        {"table", "| a | b |\n|:--|--:|\n| 1 | 2 |",
         "<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">a</th>\n<th style=\"text-align: right\">b</th>\n"
         "</tr>\n</thead>\n\n<tbody>\n<tr>\n<td style=\"text-align: left\">1</td>\n"
         "<td style=\"text-align: right\">2</td>\n</tr>\n</tbody>\n</table>"},
        {"definition list", "Term\n: Definition", "<dl>\n<dt>Term</dt>\n<dd>\nDefinition\n</dd>\n</dl>"},
        {"no footnotes: a reference link instead", "a[^1]\n\n[^1]: note",
         "<p>a<a href=\"note\" rel=\"nofollow\">^1</a></p>"},
        {"raw script removed", "<script>alert(1)</script>\n\ntext", "<p>text</p>"},
        {"raw event attribute removed", "<b onclick=\"x()\">b</b>", "<p><b>b</b></p>"},
        {"special characters escaped", "a & b < c", "<p>a &amp; b &lt; c</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMarkdown(c.markdown), c.html) << c.name;
}

// The strict policy drops the tags but the result is still HTML: "&" stays escaped, and the empty
// line the renderer puts between blocks remains.
TEST(CutMarkdown, LeavesOnlyText) {
    EXPECT_EQ(CutMarkdown("# Heading\n\n**bold** word"), "Heading\n\nbold word");
    EXPECT_EQ(CutMarkdown("  "), "");
    EXPECT_EQ(CutMarkdown("[link](http://x) & 'q' <i>x</i>"), "link &amp; \xe2\x80\x98q\xe2\x80\x99 x");
    // The renderer has already escaped the code span, so the sanitiser sees text here and not a
    // tag. In the next check the tag is raw, and the script goes together with its content.
    EXPECT_EQ(CutMarkdown("`<b>`"), "&lt;b&gt;");
    EXPECT_EQ(CutMarkdown("<script>alert(1)</script>"), "");
}

TEST(Sanitize, UserContentWithoutTrimming) {
    EXPECT_EQ(Sanitize("  <p onclick=x>a</p>\n"), "  <p>a</p>\n");
    // A link that loses its address loses the whole element, and only its text is left.
    EXPECT_EQ(Sanitize("<a href=\"vbscript:x\">v</a>"), "v");
}

TEST(ParseMarkdown, HostileInputEndsWithAResult) {
    // 5000 quote levels exceed kMaxDepth (128), so RenderMarkdown returns false and the source is
    // shown escaped in a paragraph: the word stays and no blockquote appears.
    std::string quotes(5000, '>');
    std::string got = ParseMarkdown(quotes + " deep");
    EXPECT_NE(got.find("deep"), std::string::npos);
    EXPECT_EQ(got.find("<blockquote"), std::string::npos);

    // 6000 bytes, each of them risky, give 6000 * 6000 = 36 million, over kRiskBudget. With no cut
    // point and no blank, cutAnywhere makes five pieces of 1024 bytes and one of 880, plus the
    // line breaks it adds.
    std::string brackets;
    for (int i = 0; i < 3000; ++i) brackets += "*[";
    EXPECT_FALSE(ParseMarkdown(brackets).empty());

    // The explicit length of 12 keeps the zero bytes; without it the string would end at the first
    // one and be empty.
    std::string binary("\0\xff\xfe<\0script>", 12);
    got = ParseMarkdown(binary);
    EXPECT_EQ(got.find("<script"), std::string::npos);
}

// Long texts are rendered in pieces of whole blocks; ordinary texts come out as from one pass.
TEST(ParseMarkdown, LongTextsRenderAsInOnePass) {
    // 20 KiB is well past kChunk (8 KiB), so the text is rendered in several pieces. The fenced
    // block in every seventh part has a line at the left margin after a blank line, which would be
    // a cut point if cutPoints did not track fences.
    std::string md;
    for (int i = 0; md.size() < 20 * 1024; ++i) {
        md += "## Part " + std::to_string(i) + "\n\nSome *text* -- with \"quotes\" and a [reference][ref] link.\n\n";
        md += "| a | b |\n|---|---|\n| " + std::to_string(i) + " | x |\n\n";
        if (i % 7 == 0) md += "```\ncode line\n\nafter blank\n```\n\n";
    }
    // The only definition stands at the very end, so links in earlier pieces resolve only because
    // the collected references are appended to each piece that holds a "[".
    md += "[ref]: http://example.com/ref\n";
    std::string whole;
    ASSERT_TRUE(RenderMarkdown(md, whole));
    const std::string got = ParseMarkdown(md), want = platform::text::TrimSpace(Sanitize(whole));
    // With both ends given, mismatch stops at the shorter string, so the positions can be used in
    // the message even when one result is a prefix of the other.
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "first difference at " << (diff.first - got.begin()) << ": "
                             << std::string(diff.first, got.end()).substr(0, 200)
                             << "\nwant: " << std::string(diff.second, want.end()).substr(0, 200);
    // Equality alone would also hold if both sides had left the reference unresolved.
    EXPECT_NE(got.find("<a href=\"http://example.com/ref\" rel=\"nofollow\">reference</a>"), std::string::npos);
}

// Joins part(1), part(2) and so on until at least size bytes are reached, so the last part is
// whole and the result may run over. The part must not return empty text, or the loop does not
// end.
std::string repeated(std::size_t size, const std::function<std::string(int)>& part) {
    std::string out;
    for (int i = 1; out.size() < size; ++i) out += part(i);
    return out;
}

// Holds six risky characters (two "*", two quotes, "(" and "_"), so that a long block of such
// sentences goes over kRiskBudget and takes the path through the small pieces and
// blockRendersFast.
std::string sentence(int i) {
    return "item " + std::to_string(i) + " with *some* text -- and \"quotes\", (parens) and a_b words";
}

// Texts whose blocks run past the size of a piece: lists, quotes, tables, definition lists, HTML
// blocks and indented code render as they do in one pass.
TEST(ParseMarkdown, LongBlocksRenderAsInOnePass) {
    // Placed after a block, it starts at the left margin after a blank line and so gives the first
    // cut point behind that block.
    const std::string para = "A paragraph between blocks.\n\n";
    // At about 6 KiB the lead is shorter than kChunk, so the cut just before the long block is
    // passed over, and the 8 KiB mark falls inside the block, where no cut may be made.
    const std::string lead = repeated(6 * 1024, [](int i) { return "Lead paragraph " + std::to_string(i) + ".\n\n"; });
    struct {
        const char* name;
        std::string markdown;
    } cases[] = {
        {"loose ordered list",
         lead + repeated(12 * 1024, [](int i) { return std::to_string(i) + ". " + sentence(i) + "\n\n"; }) + para},
        {"tight ordered list",
         lead + repeated(12 * 1024, [](int i) { return std::to_string(i) + ". " + sentence(i) + "\n"; }) + "\n" + para},
        {"ordered list numbered 1. throughout",
         lead + repeated(12 * 1024, [](int i) { return "1. " + sentence(i) + "\n\n"; })},
        {"list starting at 7 with ) markers",
         repeated(20 * 1024, [](int i) { return std::to_string(i + 6) + ") " + sentence(i) + "\n\n"; })},
        {"loose bullet list", lead + repeated(12 * 1024, [](int i) { return "- " + sentence(i) + "\n\n"; }) + para},
        {"bullet lists of three markers",
         repeated(20 * 1024, [](int i) { return std::string(1, "-*+"[i / 50 % 3]) + " " + sentence(i) + "\n\n"; })},
        {"nested lists", lead +
                             repeated(14 * 1024,
                                      [](int i) {
                                          // Inner lines are indented and outer ones start with a
                                          // list marker; cutPoints accepts neither as a start, so
                                          // the list stays in one piece.
                                          return "1. " + sentence(i) + "\n\n   - nested " + std::to_string(i) +
                                                 "\n\n     1. deeper\n     2. deeper\n\n   " +
                                                 "continued paragraph of the item\n\n";
                                      }) +
                             para},
        {"list items with indented code and continuation",
         repeated(20 * 1024,
                  [](int i) {
                      // Six spaces are the two of the item's content plus the four that make
                      // indented code.
                      return "- " + sentence(i) + "\n\n      code line " + std::to_string(i) + "\n\n  more text\n\n";
                  })},
        {"long block quote",
         lead + repeated(12 * 1024, [](int i) { return "> " + sentence(i) + "\n>\n"; }) + "\n" + para},
        {"block quote of paragraphs with blank lines",
         repeated(20 * 1024, [](int i) { return "> " + sentence(i) + "\n\n"; })},
        {"block quote holding a list",
         lead + repeated(12 * 1024, [](int i) { return "> 1. " + sentence(i) + "\n>\n"; }) + "\n" + para},
        {"long table",
         lead + "| n | text |\n|---|:---|\n" +
             repeated(12 * 1024, [](int i) { return "| " + std::to_string(i) + " | " + sentence(i) + " |\n"; }) + "\n" +
             para},
        {"definition list",
         repeated(20 * 1024, [](int i) { return "Term " + std::to_string(i) + "\n: " + sentence(i) + "\n\n"; })},
        {"HTML block with blank lines",
         lead + "<div>\n\n" + repeated(12 * 1024, [](int i) { return sentence(i) + "\n\n"; }) + "</div>\n\n" + para},
        {"indented code with blank lines",
         lead + repeated(12 * 1024, [](int i) { return "    code " + sentence(i) + "\n\n"; }) + para},
        {"long list with risky text", repeated(40 * 1024,
                                               [](int i) {
                                                   // Each item has 16 risky characters in somewhat over
                                                   // 100 bytes. Over 40 KiB that is far more than
                                                   // kRiskBudget but less than kBlockRiskBudget, and
                                                   // each item is a run of its own. So the list counts
                                                   // as fast and is kept whole up to kMaxFastBlock (64
                                                   // KiB), although it is longer than kMaxPiece.
                                                   return std::to_string(i) + ". \"" + sentence(i) + "\" [ref " +
                                                          std::to_string(i) + "] <i>x</i> 'q' `c` a@b.example\n\n";
                                               })},
    };
    for (const auto& c : cases) {
        std::string whole;
        ASSERT_TRUE(RenderMarkdown(c.markdown, whole)) << c.name;
        const std::string got = ParseMarkdown(c.markdown), want = platform::text::TrimSpace(Sanitize(whole));
        auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(got == want) << c.name << ": first difference at " << (diff.first - got.begin()) << ": "
                                 << std::string(diff.first, got.end()).substr(0, 200)
                                 << "\nwant: " << std::string(diff.second, want.end()).substr(0, 200);
    }
}

TEST(ParseMarkdown, OverlongCodeBlockStaysCode) {
    // About 27,000 bytes with one "<" in each of 2000 lines give some 54 million in a single run,
    // so the block goes to cutAnywhere, which must close the fence in each piece and open it again
    // in the next.
    std::string md = "```\n";
    for (int i = 0; i < 2000; ++i) md += "line " + std::to_string(i) + " <b>\n";
    md += "```\n";
    std::string got = ParseMarkdown(md);
    // Raw HTML passes the renderer and the policy keeps b, so a piece that lost its fence would
    // show a real tag here.
    EXPECT_EQ(got.find("<b>"), std::string::npos);
    EXPECT_NE(got.find("line 1999 &lt;b&gt;"), std::string::npos);
    EXPECT_TRUE(got.starts_with("<pre><code>"));
}

// Constructs whose rendering time grows with the square of their length finish, and keep
// their text.
TEST(ParseMarkdown, QuadraticPatternsFinish) {
    for (std::string pattern : {"\"", "'", "[", "<!--", "a@", "<a href=\""}) {
        std::string md;
        while (md.size() < 40 * 1024) md += pattern;
        std::string got = ParseMarkdown(md);
        EXPECT_FALSE(got.empty()) << pattern;
        // An address that is never closed must not turn into a link, wherever the text is cut.
        EXPECT_EQ(got.find("<a href"), std::string::npos) << pattern;
    }
    // The same inside single blocks that cannot be cut where rendering would end them: one
    // paragraph of a list item, of a block quote, of a list item inside a quote.
    struct {
        // start opens the block once and line is repeated after it, so the whole text is one
        // inline run, over the budget and without a cut point.
        const char* start;
        const char* line;
    } blocks[] = {{"- ", "\"\"\"\" (a) "}, {"", "> \"\"\"\" [[\n"}, {"> 1. ", "\"\" [a]\n> "}};
    for (const auto& b : blocks) {
        std::string md = b.start;
        while (md.size() < 24 * 1024) md += b.line;
        // A curly opening quote proves that the text went through the renderer; the fallback for
        // failed rendering only escapes the source.
        EXPECT_NE(ParseMarkdown(md).find("\xe2\x80\x9c"), std::string::npos) << b.line;
    }
}

// Processor time of the calling thread alone, so waiting and the load of other processes do not
// count.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least processor time of this thread that rendering the text took in `runs` runs.
double bestSeconds(const std::string& markdown, int runs) {
    // Larger than any real run, so the first run replaces it; the least value is the one least
    // disturbed by the machine.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = threadSeconds();
        const std::size_t size = ParseMarkdown(markdown).size();
        best = std::min(best, threadSeconds() - start);
        EXPECT_GT(size, 0u);
    }
    return best;
}

// Rendering and sanitising take time linear in the text for every text: for each pattern that
// costs the renderer or the HTML parser more than linear time at some length (runs of unclosed
// brackets, quotes, tags, comments and code marks, long blocks without blank lines, many lines,
// breaks, headings, rules and list items), 256 KiB take at most three times 8 times what 32 KiB
// take; quadratic time would be 64 times. Counted in processor time, the best of several runs.
// The texts are small enough for well under a minute under the sanitizers, where CI runs this:
// there the growth is linear as well (at most 11 times for 8 times the text when measured).
TEST(ParseMarkdown, TimeGrowsLinearlyForEveryPattern) {
    for (std::string pattern : qrv::web::util::kHostileMarkdownPatterns) {
        std::string small, big;
        while (small.size() < 32 * 1024) small += pattern;
        while (big.size() < 256 * 1024) big += pattern;
        // The floor of 1 ms keeps timer noise out of the ratio: 0.1 ms against 5 ms would give 50,
        // with the floor it gives 5.
        const double s = std::max(bestSeconds(small, 3), 1e-3), b = bestSeconds(big, 2);
        EXPECT_LE(b / s, 24.0) << "\"" << pattern << "\": 32 KiB in " << s << " s, 256 KiB in " << b << " s";
    }
}

// Kept results are those ParseMarkdown gives, whether found, rendered afresh or dropped; the
// bound holds.
TEST(MarkdownCache, SameResultsWithinItsBound) {
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back("Step **" + std::to_string(i) + "** <script>alert(1)</script> [link](javascript:x) " +
                        std::string(static_cast<std::size_t>(i % 7) * 40, 'a'));
    // Empty text is a key like any other; its entry counts as the 128 bytes of bookkeeping. The
    // two texts after it give the same HTML but are separate keys, since the cache compares the
    // untrimmed text.
    texts.push_back("");
    texts.push_back("  *same text, other spaces*  ");
    texts.push_back("*same text, other spaces*");

    // 64 KiB give each of the 16 shards 2048 bytes and the long part 32 KiB. The texts do not all
    // fit, so entries are dropped while the rounds run.
    MarkdownCache small(16 * 4096);
    for (int round = 0; round < 3; ++round)
        for (const auto& t : texts) {
            ASSERT_EQ(small.Parse(t), ParseMarkdown(t)) << t;
            ASSERT_LE(small.Bytes(), 16u * 4096);
        }
    // Too long to keep: rendered each time, never held.
    std::string longText(20'000, 'x');
    // 20,000 bytes are within the long part's 32,768, so the text is rendered first; with its
    // result and the bookkeeping it comes to about 40,000, and Parse returns it without storing
    // it.
    EXPECT_EQ(small.Parse(longText), ParseMarkdown(longText));
    // With both bounds at zero, a text that is not empty counts as long and over the limit, so
    // Parse renders it directly.
    MarkdownCache none(0);
    EXPECT_EQ(none.Parse("*a*"), ParseMarkdown("*a*"));
    EXPECT_EQ(none.Bytes(), 0u);
}

// A text of the largest size a comment may have is kept too, so that the page showing it does
// not render it again at each view.
TEST(MarkdownCache, KeepsALongText) {
    // The long part gets 16 MiB, and texts over 256 KiB go there; this one takes a little over 2
    // MiB with its result.
    MarkdownCache cache(32 * 1024 * 1024);
    std::string longText;
    while (longText.size() < 1024 * 1024)
        longText += "A line of a long *comment* [with](http://example.com) links.\n\n";
    const std::string html = cache.Parse(longText);
    EXPECT_EQ(html, ParseMarkdown(longText));
    EXPECT_GE(cache.Bytes(), longText.size() + html.size());
    const std::size_t kept = cache.Bytes();
    EXPECT_EQ(cache.Parse(longText), html);
    // An unchanged total shows that the second call added no second entry.
    EXPECT_EQ(cache.Bytes(), kept);
}

TEST(MarkdownCache, ParallelUse) {
    MarkdownCache cache(16 * 8192);
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i)
        texts.push_back("# Title " + std::to_string(i) + "\n\n<b onclick=\"x\">bold</b> _" + std::to_string(i) + "_");
    std::vector<std::string> expected;
    // Filled before the threads start and only read afterwards, so it needs no lock.
    for (const auto& t : texts) expected.push_back(ParseMarkdown(t));
    std::vector<std::thread> threads;
    // One slot for each thread, written by that thread alone and read after the joins.
    std::vector<int> wrong(8, 0);
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 400; ++k) {
                // 7 and 64 have no common factor, so each thread passes through all 64 texts in
                // every 64 steps, starting at its own offset.
                std::size_t n = static_cast<std::size_t>(k * 7 + i) % texts.size();
                if (cache.Parse(texts[n]) != expected[n]) ++wrong[static_cast<std::size_t>(i)];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace qrv::web::util
