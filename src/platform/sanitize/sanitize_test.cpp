/*
 * Pins down the behaviour of the HTML sanitizer through its public calls. One shared table of
 * script injections runs through both policies: UserContent is compared with an exact result,
 * while Strict is only searched for raw angle brackets and double quotes. Further tests cover
 * formatting that stays, addresses a link may hold, input so deep or self-multiplying that it
 * comes back as text, and bytes that are not UTF-8. The last test ties the Balance tracker to
 * UserContent: where HTML counts as balanced, cleaning the pieces apart gives the same bytes as
 * cleaning them together.
 */
#include "platform/sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace qrv::platform::sanitize {
namespace {

// One row of the injection table. Strict has no column, because its test checks a property of the
// output and not an exact text.
struct Case {
    const char* name;
    // A std::string because one input carries a NUL in its middle and is built with an explicit
    // length. Made from a plain char pointer, it would end at the NUL and lose the part the row is
    // about.
    std::string input;
    // The complete output, including what the policy adds itself, such as rel="nofollow" on a link
    // that keeps its href.
    std::string userContent;
};

// Attempts to smuggle script past the policies, with what the user-content policy keeps.
const std::vector<Case>& injectionCases() {
    // Built on the first call and then shared by both tests through the reference. The rows show
    // three main outcomes. Script and style go together with their content, so the first row
    // leaves only "ok". An unknown element such as x-widget, or a link whose address is refused,
    // loses its tags but keeps its text. On an allowed element only the attribute goes, so a b
    // with onclick stays as a bare b. The address javascript%3A has no literal colon, so it counts
    // as relative and its link stays.
    static const std::vector<Case> cases = {
        {"script element", "<script>alert(1)</script>ok", "ok"},
        {"script upper case", "<SCRIPT SRC=//x.js></SCRIPT>ok", "ok"},
        {"script in attribute-like text", "<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
        {"style element", "<style>body{background:url(javascript:x)}</style>a", "a"},
        {"style attribute", "<p style=\"background:url(javascript:alert(1))\">a</p>", "<p>a</p>"},
        {"event attribute", "<b onclick=alert(1) onmouseover='x'>a</b>", "<b>a</b>"},
        {"event attribute with slash", "<img/src=x.png/onerror=alert(1)>", "<img src=\"x.png/onerror=alert(1)\" />"},
        {"img onerror", "<img src=x onerror=alert(1)>", "<img src=\"x\" />"},
        {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "x"},
        {"javascript upper case", "<a href=\"JaVaScRiPt:alert(1)\">x</a>", "x"},
        {"javascript leading blanks", "<a href=\"  \tjavascript:alert(1)\">x</a>", "x"},
        {"javascript tab inside", "<a href=\"java\tscript:alert(1)\">x</a>", "x"},
        {"javascript newline entity", "<a href=\"java&#10;script:alert(1)\">x</a>", "x"},
        {"javascript decimal entities",
         "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>", "x"},
        {"javascript hex entities", "<a href=\"&#x6A;avascript&#x3A;alert(1)\">x</a>", "x"},
        {"javascript named colon", "<a href=\"javascript&colon;alert(1)\">x</a>", "x"},
        {"javascript no semicolon entity", "<a href=\"javascript&#58alert(1)\">x</a>", "x"},
        {"javascript NUL inside", std::string("<a href=\"java\0script:alert(1)\">x</a>", 37), "x"},
        {"vbscript link", "<a href=\"vbscript:msgbox(1)\">x</a>", "x"},
        {"data link", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "x"},
        {"data image", "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", ""},
        {"unquoted scheme-like", "<a href=javascript:alert(1)>x</a>", "x"},
        {"percent-encoded scheme stays relative", "<a href=\"javascript%3Aalert(1)\">x</a>",
         "<a href=\"javascript%3Aalert(1)\" rel=\"nofollow\">x</a>"},
        {"broken percent escape", "<a href=\"http://x/%zz\">x</a>", "x"},
        {"svg onload", "<svg onload=alert(1)><circle/></svg>ok", "ok"},
        {"svg script", "<svg><script>alert(1)</script></svg>", ""},
        {"svg foreign object", "<svg><foreignObject><img src=x onerror=alert(1)></foreignObject></svg>", ""},
        {"svg animate href",
         "<svg><a><animate attributeName=href values=javascript:alert(1) /><text>x</text></a></svg>", ""},
        {"math link", "<math><mtext><a href=\"javascript:alert(1)\">x</a></mtext></math>", ""},
        {"math table break-out", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", ""},
        {"iframe", "<iframe src=\"http://x\">inner</iframe>after", "after"},
        {"iframe srcdoc", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", ""},
        {"object", "<object data=\"x.swf\"><param name=a value=b>fallback</object>", ""},
        {"embed", "<embed src=\"x.swf\">", ""},
        {"form and input",
         "<form action=\"javascript:x\"><input type=submit value=go><button formaction=javascript:x>b</button></form>",
         "b"},
        {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", ""},
        {"base href", "<base href=\"javascript:/\">", ""},
        {"link stylesheet", "<link rel=stylesheet href=x.css>t", "t"},
        {"comment hiding script", "<!--<script>-->alert(1)", "alert(1)"},
        {"conditional comment", "<!--[if IE]><script>alert(1)</script><![endif]-->", ""},
        {"cdata in html", "<![CDATA[<script>alert(1)</script>]]>", "alert(1)]]&gt;"},
        {"unclosed tag", "<b onclick=\"alert(1)\"", ""},
        {"unclosed script", "<script>alert(1)", ""},
        {"broken attribute quotes", "<img src=\"x\"\" onerror=\"alert(1)\">", "<img src=\"x\" />"},
        {"noscript mutation", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", ""},
        {"textarea break-out", "<textarea><script>alert(1)</script></textarea>", ""},
        {"title break-out", "<title><img src=x onerror=alert(1)></title>", ""},
        {"template", "<template><img src=x onerror=alert(1)></template>", ""},
        {"xmp", "<xmp><img src=x onerror=alert(1)></xmp>", ""},
        {"plaintext", "<plaintext><img src=x onerror=alert(1)>", ""},
        {"custom element", "<x-widget onclick=alert(1)>t</x-widget>", "t"},
        {"href on other element", "<div href=\"javascript:x\" src=\"javascript:x\">d</div>", "<div>d</div>"},
        {"formaction on link", "<a href=\"/ok\" formaction=\"javascript:x\" target=_blank rel=opener>x</a>",
         "<a href=\"/ok\" rel=\"nofollow\">x</a>"},
        {"id with quotes", "<p id='a\" onclick=\"x'>p</p>", "<p>p</p>"},
        {"quote in title kept escaped", "<p title='a\" onclick=\"x'>p</p>", "<p title=\"a&#34; onclick=&#34;x\">p</p>"},
        {"class on code", "<code class=\"language-go\">c</code><code class=\"x\">d</code>",
         "<code class=\"language-go\">c</code><code>d</code>"},
        {"table style other than alignment",
         "<table><tr><td style=\"text-align: left; background: url(x)\">c</td></tr></table>",
         "<table><tbody><tr><td>c</td></tr></tbody></table>"},
        {"full-width scheme does not parse",
         "<a href=\"\xef\xbd\x8a"
         "avascript:alert(1)\">x</a>",
         "x"},
    };
    return cases;
}

// An event attribute, a script-capable element or a dangerous address inside a tag.
const std::regex liveMarkup(
    R"((<[^>]*\son[a-z]+=")|(<(script|style|svg|math|iframe|object|embed|form|input|meta|base|link)\b)|(="\s*(javascript|vbscript|data):))",
    std::regex::icase);

// The pattern looks for markup in force, not for words. An event name counts only after white
// space and directly before =", so x.png/onerror=alert(1) inside a src value does not match, and
// neither does onclick=&#34; inside a title.
TEST(SanitizeUserContent, RemovesEverythingThatRunsScript) {
    for (const auto& c : injectionCases()) {
        std::string got = UserContent(c.input);
        // EXPECT rather than ASSERT: one bad row neither skips the pattern check below nor hides
        // the rows after it.
        EXPECT_EQ(got, c.userContent) << c.name;
        // Whatever the expectation, no live script markup may remain.
        EXPECT_FALSE(std::regex_search(got, liveMarkup)) << c.name << ": " << got;
    }
}

// Runs the same inputs through the policy that keeps no element at all. Text may differ from the
// UserContent column, so each row is checked only for characters that could open, close or quote
// markup.
TEST(SanitizeStrict, LeavesOnlyEscapedText) {
    for (const auto& c : injectionCases()) {
        std::string got = Strict(c.input);
        EXPECT_EQ(got.find('<'), std::string::npos) << c.name << ": " << got;
        EXPECT_EQ(got.find('>'), std::string::npos) << c.name << ": " << got;
        // The double quote is checked too, because text that holds one raw could end an attribute
        // value it is placed in.
        EXPECT_EQ(got.find('"'), std::string::npos) << c.name << ": " << got;
    }
    // Tags vanish without leaving a space, the newline between the two blocks stays, and both
    // kinds of quote come out as numeric entities.
    EXPECT_EQ(Strict("<h1>Head</h1>\n<p><strong>bold</strong> &amp; 'q' \"d\"</p>"),
              "Head\nbold &amp; &#39;q&#39; &#34;d&#34;");
    // Dropping tags alone would leave "alert(1)xt"; the content of script and style has to go as
    // well.
    EXPECT_EQ(Strict("<script>alert(1)</script><style>x</style>t"), "t");
    // Entities must not be escaped a second time: &lt; comes back as &lt; and not as &amp;lt;.
    EXPECT_EQ(Strict("a &lt; b &gt; c"), "a &lt; b &gt; c");
    // Entities for characters without a meaning in HTML are written as plain UTF-8, here three
    // bytes for the dash and two for the fraction.
    EXPECT_EQ(Strict("&ndash;&frac12;"), "\xe2\x80\x93\xc2\xbd");
}

// The counterpart to the injection table: an over-strict policy would pass there and fail here.
// Many rows come back unchanged; the others show what is normalised. Empty elements end in " />",
// a link with an href gains rel="nofollow" while a bare name anchor does not, and open or
// misnested elements are closed in order. An HTML parser drops the first newline after a pre tag,
// so the row with two newlines checks that both are still there in the output.
TEST(SanitizeUserContent, KeepsFormattingAndWritesXhtmlEmptyElements) {
    struct {
        std::string in, want;
    } cases[] = {
        {"<p>a<br/>b<br>c</p><hr>", "<p>a<br />b<br />c</p><hr />"},
        {"<h2 id=\"sec-1\">T</h2>", "<h2 id=\"sec-1\">T</h2>"},
        {"<ul><li>a</li></ul><ol start=\"3\"><li>b</li></ol>", "<ul><li>a</li></ul><ol start=\"3\"><li>b</li></ol>"},
        {"<blockquote cite=\"http://x\">q</blockquote>", "<blockquote cite=\"http://x\">q</blockquote>"},
        {"<pre><code>x &lt; y\n</code></pre>", "<pre><code>x &lt; y\n</code></pre>"},
        {"<pre>\n\nkept</pre>", "<pre>\n\nkept</pre>"},
        {"<img src=\"a.png\" alt=\"A\" title=\"t\" width=\"10\">",
         "<img src=\"a.png\" alt=\"A\" title=\"t\" width=\"10\" />"},
        {"<a href=\"http://example.com\" title=\"t\">l</a>",
         "<a href=\"http://example.com\" title=\"t\" rel=\"nofollow\">l</a>"},
        {"<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\" rel=\"nofollow\">m</a>"},
        {"<a href=\"HTTPS://x\">m</a>", "<a href=\"HTTPS://x\" rel=\"nofollow\">m</a>"},
        {"<a href=\"/rel/path?q=1#f\">r</a>", "<a href=\"/rel/path?q=1#f\" rel=\"nofollow\">r</a>"},
        {"<a href=\"ftp://x\">f</a>", "f"},
        {"<a name=\"anchor\">n</a>", "<a name=\"anchor\">n</a>"},
        {"<table><thead><tr><th style=\"text-align: center\">h</th></tr></thead></table>",
         "<table><thead><tr><th style=\"text-align: center\">h</th></tr></thead></table>"},
        {"<dl><dt>t</dt><dd>d</dd></dl>", "<dl><dt>t</dt><dd>d</dd></dl>"},
        {"<del>x</del><s>y</s><em>e</em><strong>s</strong><code>c</code>",
         "<del>x</del><s>y</s><em>e</em><strong>s</strong><code>c</code>"},
        {"a &amp; b &lt; c 'q' \"d\"", "a &amp; b &lt; c &#39;q&#39; &#34;d&#34;"},
        {"<b><i>misnested</b></i>", "<b><i>misnested</i></b>"},
        {"<p>unclosed", "<p>unclosed</p>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UserContent(c.in), c.want) << c.in;
}

// Checks the address rule by itself, without a tag around it. An address has to parse first, and
// if it names a scheme, that scheme has to be an accepted one.
TEST(SanitizeURL, AllowsOnlyParsableSafeAddresses) {
    EXPECT_TRUE(IsAllowedURL("http://x"));
    EXPECT_TRUE(IsAllowedURL("https://x/y?z#w"));
    EXPECT_TRUE(IsAllowedURL("mailto:a@b"));
    // The colon comes after a slash, so the part before it is not a scheme and the address is
    // relative.
    EXPECT_TRUE(IsAllowedURL("relative/path:with-colon"));
    EXPECT_TRUE(IsAllowedURL("#frag"));
    EXPECT_TRUE(IsAllowedURL("//host/x"));
    // An empty address has no scheme and counts as relative.
    EXPECT_TRUE(IsAllowedURL(""));
    EXPECT_FALSE(IsAllowedURL("javascript:x"));
    EXPECT_FALSE(IsAllowedURL("file:///etc/passwd"));
    // With no slash before the colon, "a" reads as a scheme, and an unlisted one is refused. The
    // rule is thus a list of what is accepted, not of what is forbidden.
    EXPECT_FALSE(IsAllowedURL("a:b"));
    // A colon with nothing before it is an empty scheme, which does not parse.
    EXPECT_FALSE(IsAllowedURL(":x"));
    // A control character makes the address unparsable, even after an accepted scheme.
    EXPECT_FALSE(IsAllowedURL("http://x/\x01"));
    // A percent sign needs two hex digits after it; here it has none.
    EXPECT_FALSE(IsAllowedURL("100%"));
}

// Covers both sides of the limit: input whose tree would be too deep or too large is escaped
// whole, while long input with an ordinary tree must still be parsed.
TEST(Sanitize, DeepOrAmplifyingInputIsReturnedAsText) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    // The script element shows that the fallback escapes its tags like the rest and does not drop
    // them.
    deep += "<script>x</script>";
    std::string got = UserContent(deep);
    EXPECT_EQ(got.find('<'), std::string::npos);
    EXPECT_TRUE(got.starts_with("&lt;div&gt;&lt;div&gt;"));
    // Both policies fall back to the same text, so the result does not depend on which one met the
    // deep input.
    EXPECT_EQ(Strict(deep), got);

    // Formatting elements left open are re-opened by the parser in every later paragraph.
    std::string amplify = "<p>";
    // Each b gets its own id because an HTML parser remembers at most three identical open
    // formatting elements. With distinct attributes all 300 are kept for re-opening.
    for (int i = 0; i < 300; ++i) amplify += "<b id=" + std::to_string(i) + ">";
    amplify += "</p>";
    // Re-opening 300 elements in each of 5000 paragraphs would turn about 43,000 characters of
    // input into 1.5 million b elements.
    for (int i = 0; i < 5000; ++i) amplify += "<p>x</p>";
    EXPECT_EQ(UserContent(amplify).find('<'), std::string::npos);

    // A long flat document is parsed normally.
    std::string flat;
    // 40,000 elements, but never more than two deep, so neither length nor element count alone may
    // trigger the fallback.
    for (int i = 0; i < 20000; ++i) flat += "<p><b>x</b></p>";
    EXPECT_EQ(UserContent(flat), flat);
    // Hand-written tables and lists that leave their cells and items open are not deep.
    std::string table = "<table>";
    // Each turn opens three tags and closes none, 6000 by the end. The parser closes a cell at the
    // next td and a row at the next tr, so a depth count has to do the same to keep this table out
    // of the fallback.
    for (int i = 0; i < 2000; ++i) table += "<tr><td>a<td>b";
    table += "</table>";
    // The closing tags searched for are not in the input, so finding them shows that the table was
    // parsed and not escaped.
    EXPECT_NE(UserContent(table).find("<td>b</td></tr><tr><td>a</td>"), std::string::npos);
    std::string list = "<ul>";
    for (int i = 0; i < 2000; ++i) list += "<li>item";
    EXPECT_NE(UserContent(list).find("<li>item</li><li>item</li>"), std::string::npos);
    // Moderate nesting stays.
    std::string nested, closing;
    for (int i = 0; i < 100; ++i) {
        nested += "<div>";
        closing += "</div>";
    }
    // A hundred levels come back unchanged, which keeps the depth limit from being set below that.
    EXPECT_EQ(UserContent(nested + "x" + closing), nested + "x" + closing);
}

TEST(Sanitize, InvalidUTF8BecomesReplacementCharacter) {
    // The literals are split because a hex escape takes in every hex digit that follows, and "b"
    // is one: "\xffb" would be a single escape.
    EXPECT_EQ(UserContent("a\xff"
                          "b"),
              "a\xef\xbf\xbd"
              "b");
    // The same bad byte behind 1000 open elements, so that the replacement also holds for deeply
    // nested input.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "<i>";
    deep += "\xff";
    EXPECT_TRUE(Strict(deep).ends_with("\xef\xbf\xbd"));
}

}  // namespace
// Balanced HTML parses the same alone as before other HTML; the tracker errs only towards "not
// balanced".
TEST(Balance, TellsWhereHTMLMayBeCut) {
    // The second column is the tracker's answer, not a verdict on the HTML itself.
    struct {
        const char* html;
        bool balanced;
    } cases[] = {
        {"<p>a <em>b</em> <a href=\"x>y\">c</a></p>\n", true},
        {"<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n<hr />\n<br>", true},
        {"<pre><code>x &lt; y\n</code></pre>\n<!-- note -->\n", true},
        {"<p>a <b>b</p>", false},   // the paragraph's end closes the bold, which is re-opened later
        {"<ul><li>a</ul>", false},  // the list's end closes the item
        {"<p>open", false},
        {"<!-- open", false},
        {"<script>x</script>", false},    // raw text
        {"<svg><circle/></svg>", false},  // foreign content
        {"</body><p>a</p>", false},
        {"</b><p>a</p>", true},  // a stray end tag outside every element changes nothing
        {"<p title='>'>a</p>", true},
    };
    for (const auto& c : cases) {
        // A tracker keeps its state from one Feed to the next, so each row needs a new one.
        Balance b;
        b.Feed(c.html);
        EXPECT_EQ(b.Balanced(), c.balanced) << c.html;
        // Only a "true" is a promise that can be checked. A "false" may be mere caution, so those
        // rows are not compared.
        if (c.balanced) {
            // Starts with a paragraph and a bold of its own, so a formatting element left open by
            // the row would be re-opened inside it and change the joined result.
            const std::string next = "<p><b>after</b> text</p>";
            EXPECT_EQ(UserContent(std::string(c.html) + next), UserContent(c.html) + UserContent(next)) << c.html;
        }
    }
    Balance parts;
    // Tags may be opened in one part and closed in a later one: the div is still open after this
    // call and closed by the next.
    parts.Feed("<div>\n");
    EXPECT_FALSE(parts.Balanced());
    parts.Feed("<p>a</p>\n</div>\n");
    EXPECT_TRUE(parts.Balanced());
    parts.Feed("<!--");
    parts.Feed("-->");
    EXPECT_FALSE(parts.Balanced()) << "a comment cut between parts stays unbalanced";
    // Reset clears even the state left by the cut comment, and a tracker that has seen nothing is
    // balanced.
    parts.Reset();
    EXPECT_TRUE(parts.Balanced());
}

}  // namespace qrv::platform::sanitize
