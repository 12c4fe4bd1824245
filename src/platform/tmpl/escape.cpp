// Contextual auto-escaping: follows the HTML, attribute, URL, JS and CSS context through the
// template text, adds the fitting escapers to every action, and the escapers themselves.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/set.h"

namespace qrv::platform::tmpl::detail {
namespace {

// Where the scan stands in the template text. The numeric value indexes the table in StateName and
// fills the low 8 bits of Ctx::Pack, so a new state has to go to the same place in that table.
// Dead marks what follows a break or continue; Join lets the other branch decide there.
enum class State : std::uint8_t {
    Text,
    Tag,
    AttrName,
    AfterName,
    BeforeValue,
    HTMLCmt,
    RCDATA,
    Attr,
    URL,
    Srcset,
    JS,
    JSDqStr,
    JSSqStr,
    JSBqStr,
    JSRegexp,
    JSBlockCmt,
    JSLineCmt,
    JSHTMLOpenCmt,
    JSHTMLCloseCmt,
    CSS,
    CSSDqStr,
    CSSSqStr,
    CSSDqURL,
    CSSSqURL,
    CSSURL,
    CSSBlockCmt,
    CSSLineCmt,
    Error,
    Dead,
};
// How the attribute value being read ends. None means the scan is not inside a value, and
// ContextAfterText chooses its whole treatment of the text by that.
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// How far into a URL the scan is. None means that nothing but white space was seen, so an action
// could still supply the scheme. Unknown comes from branches that disagree.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// What a "/" would start at this point: a regular expression or a division. Unknown comes from
// branches that disagree, and TJS reports an error if a "/" then follows.
enum class JsContext : std::uint8_t { Regexp, DivOp, Unknown };
// What the value of the attribute at hand holds. TTag sets it from the name, and TBeforeValue
// turns it into the state the value starts in.
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
// The element whose start tag or content is being read, if its content is not ordinary HTML. The
// order is that of the tables in SpecialTag and Ctx::String.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };
// Inside the text of a JS template literal: whether the text so far ends in an unescaped "$", so
// that a "{" in the next text opens an expression. Maybe: a "$" followed by actions whose output
// may be empty, or branches that disagree.
enum class Dollar : std::uint8_t { None, Yes, Maybe };

// Names for error texts. The table is indexed directly by the enum value, without a bounds check.
const char* StateName(State s) {
    static const char* names[] = {"stateText",           "stateTag",         "stateAttrName",
                                  "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
                                  "stateRCDATA",         "stateAttr",        "stateURL",
                                  "stateSrcset",         "stateJS",          "stateJSDqStr",
                                  "stateJSSqStr",        "stateJSBqStr",     "stateJSRegexp",
                                  "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
                                  "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
                                  "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
                                  "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
                                  "stateError",          "stateDead"};
    return names[static_cast<int>(s)];
}

// Everything the analysis knows at one point of the text. A default-made Ctx is plain HTML text:
// an entry point starts there, and the end of an HTML comment or of a script element leads back to
// it.
struct Ctx {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url = UrlPart::None;
    JsContext js = JsContext::Regexp;
    AttrKind attr = AttrKind::None;
    Element el = Element::None;
    Dollar dollar = Dollar::None;
    // One entry per open "${" of a JS template literal, innermost last: the depth of the braces
    // opened inside that expression. In a JS state with entries, the "}" at depth 0 returns to the
    // literal's text.
    std::vector<std::uint32_t> braces;
    std::string err;  // with state Error

    // Leaves err out of the comparison; Join looks at the Error state before it compares.
    bool Eq(const Ctx& o) const {
        return state == o.state && delim == o.delim && url == o.url && js == o.js && attr == o.attr && el == o.el &&
               dollar == o.dollar && braces == o.braces;
    }
    // The context as text, for the keys of escaped entries; Unpack reads it back.
    std::string Pack() const {
        // The state takes 8 bits and the other fields 4 bits each from bit 8 up. JS inside a
        // script element is state 10 and element 1, which gives "0100000a"; with open braces {0,
        // 2} it becomes "0100000a.0.2".
        std::uint32_t p = static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 8 |
                          static_cast<std::uint32_t>(url) << 12 | static_cast<std::uint32_t>(js) << 16 |
                          static_cast<std::uint32_t>(attr) << 20 | static_cast<std::uint32_t>(el) << 24 |
                          static_cast<std::uint32_t>(dollar) << 28;
        std::string r = fmt::format("{:08x}", p);
        for (auto b : braces) r += fmt::format(".{:x}", b);
        return r;
    }
    // Must mirror the shifts and masks of Pack. err is not part of the text, which suits finished
    // entries, since they hold no error context.
    static Ctx Unpack(std::string_view s) {
        auto hex = [](std::string_view h) {
            std::uint32_t v = 0;
            std::from_chars(h.data(), h.data() + h.size(), v, 16);
            return v;
        };
        std::size_t dot = s.find('.');
        // Without a dot, substr(0, npos) takes the whole text.
        std::uint32_t p = hex(s.substr(0, dot));
        Ctx c;
        c.state = static_cast<State>(p & 0xff);
        c.delim = static_cast<Delim>((p >> 8) & 0xf);
        c.url = static_cast<UrlPart>((p >> 12) & 0xf);
        c.js = static_cast<JsContext>((p >> 16) & 0xf);
        c.attr = static_cast<AttrKind>((p >> 20) & 0xf);
        c.el = static_cast<Element>((p >> 24) & 0xf);
        c.dollar = static_cast<Dollar>((p >> 28) & 0xf);
        // Each turn reads the number after one dot; the last one runs to the end of the text and
        // leaves dot at npos, which ends the loop.
        while (dot != std::string_view::npos) {
            std::size_t next = s.find('.', dot + 1);
            c.braces.push_back(hex(s.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1)));
            dot = next;
        }
        return c;
    }
    // The readable form for error texts, unlike Pack. The tables below are indexed by enum value
    // and follow the order of the enums.
    std::string String() const {
        static const char* dl[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
        static const char* up[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
        static const char* jc[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
        static const char* at[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
        static const char* els[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};
        std::string extra;
        if (dollar != Dollar::None) extra += dollar == Dollar::Yes ? " afterDollar" : " maybeAfterDollar";
        if (!braces.empty()) {
            extra += " jsTmplExprBraces[";
            for (std::size_t i = 0; i < braces.size(); ++i) extra += fmt::format("{}{}", i ? " " : "", braces[i]);
            extra += "]";
        }
        return fmt::format("{{{} {} {} {} {} {}{}}}", StateName(state), dl[int(delim)], up[int(url)], jc[int(js)],
                           at[int(attr)], els[int(el)], extra);
    }
};

// The message travels inside the context: the walkers hand an Error context upwards unchanged or
// with a position put in front, and EscapeEntry finally turns it into an Error.
Ctx ErrCtx(std::string msg) {
    Ctx c;
    c.state = State::Error;
    c.err = std::move(msg);
    return c;
}

// In these states an action prints nothing, and EscText drops the template's own comment text
// unless it stands in an attribute value.
bool IsComment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::JSHTMLOpenCmt ||
           s == State::JSHTMLCloseCmt || s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

// A plain attribute and a script's type attribute both land in Attr, whose text is read without
// looking inside.
State AttrStartState(AttrKind a) {
    switch (a) {
        case AttrKind::Script: return State::JS;
        case AttrKind::Style: return State::CSS;
        case AttrKind::URL: return State::URL;
        case AttrKind::Srcset: return State::Srcset;
        default: return State::Attr;
    }
}

// The state right after the ">" of a start tag. Textarea and title hold text in which tags mean
// nothing but character references still count.
State ElementContent(Element e) {
    switch (e) {
        case Element::Script: return State::JS;
        case Element::Style: return State::CSS;
        case Element::Textarea:
        case Element::Title: return State::RCDATA;
        default: return State::Text;
    }
}

// Moves past a point that takes no input, to where the output of an action would land. In "<a
// href={{.X}}" the text ends in BeforeValue; the action itself begins an unquoted value, so the
// context becomes URL with SpaceOrTagEnd. A second call changes nothing more, and Join relies on
// that to stop.
Ctx Nudge(Ctx c) {
    switch (c.state) {
        case State::Tag: c.state = State::AttrName; break;
        case State::BeforeValue:
            c.state = AttrStartState(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = AttrKind::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = AttrKind::None;
            break;
        default: break;
    }
    return c;
}

// Finds one context for the point where two branches meet. An error wins, and a dead branch leaves
// the choice to the other. Otherwise the contexts may differ in the URL part, the JS slash context
// or the dollar mark, but in just one of them; that field then becomes Unknown or Maybe. For
// example "/x?" against "/y" gives an Unknown URL part, which a later "?" in the text settles.
Ctx Join(const Ctx& a, const Ctx& b, std::string_view nodeName, const std::string& where) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a.Eq(b)) return a;
    // Takes over one field of b; if the two are equal then, that field was the sole difference.
    // The two blocks below repeat this for js and dollar.
    Ctx c = a;
    c.url = b.url;
    if (c.Eq(b)) {
        c.url = UrlPart::Unknown;
        return c;
    }
    c = a;
    c.js = b.js;
    if (c.Eq(b)) {
        c.js = JsContext::Unknown;
        return c;
    }
    c = a;
    c.dollar = b.dollar;
    if (c.Eq(b)) {
        c.dollar = Dollar::Maybe;
        return c;
    }
    // One branch may stop just before a name or value while the other has already begun it. The
    // recursion runs once at most, because nudged contexts do not change when nudged again.
    Ctx na = Nudge(a), nb = Nudge(b);
    if (!(na.Eq(a) && nb.Eq(b))) {
        Ctx e = Join(na, nb, nodeName, where);
        if (e.state != State::Error) return e;
    }
    // fmt writes "{{" as one brace, so the five braces on each side print the node's name between
    // double braces, as in {{if}}.
    return ErrCtx(fmt::format("{} {{{{{}}}}} branches end in different contexts: {}, {}", where, nodeName, a.String(),
                              b.String()));
}

bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiAlnum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes ASCII letters alone, so the length stays the same and bytes of multi-byte characters are
// not touched.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::size_t EatWhiteSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && IsHTMLSpace(s[i])) ++i;
    return i;
}

Element ElementByName(std::string_view n) {
    std::string l = Lower(n);
    if (l == "script") return Element::Script;
    if (l == "style") return Element::Style;
    if (l == "textarea") return Element::Textarea;
    if (l == "title") return Element::Title;
    return Element::None;
}

// Returns the place after the name, or i itself if no name starts there, which is how TText tells
// a tag from a stray "<".
std::pair<std::size_t, Element> EatTagName(std::string_view s, std::size_t i) {
    if (i == s.size() || !AsciiAlpha(s[i])) return {i, Element::None};
    std::size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (AsciiAlnum(x)) {
            ++j;
            continue;
        }
        // These two belong to the name only when a letter or digit follows: "my-tag" is read
        // whole, while "my-" stops before the "-".
        if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlnum(s[j + 1])) {
            j += 2;
            continue;
        }
        break;
    }
    return {j, ElementByName(s.substr(i, j - i))};
}

// The kind of content an attribute holds, by its (lower-case) name.
enum class AttrContent { Plain, URL, CSS, JS, Srcset };

// Expects the name in lower case. A "data-" prefix or a namespace is taken off first, so
// "data-href" and "xlink:href" are both judged as "href", and "data-onclick" counts as JS.
AttrContent AttrType(std::string name) {
    if (name.rfind("data-", 0) == 0) {
        name = name.substr(5);
    } else if (auto colon = name.find(':'); colon != std::string::npos) {
        if (name.substr(0, colon) == "xmlns") return AttrContent::URL;
        name = name.substr(colon + 1);
    }
    static const char* urlAttrs[] = {"action", "archive",    "background", "cite",   "classid",  "codebase",
                                     "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
                                     "poster", "profile",    "src",        "usemap", "xmlns"};
    for (auto u : urlAttrs)
        if (name == u) return AttrContent::URL;
    // These exact names have to come before the search for "src" below, which would otherwise
    // claim srcset and srcdoc as URLs.
    if (name == "style") return AttrContent::CSS;
    if (name == "srcset") return AttrContent::Srcset;
    if (name == "srcdoc") return AttrContent::Plain;
    if (name.rfind("on", 0) == 0) return AttrContent::JS;
    // A guess for custom attributes: "data-imgsrc" or "thumburl" is taken to hold a URL.
    if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
        name.find("url") != std::string::npos)
        return AttrContent::URL;
    return AttrContent::Plain;
}

// The named character references that stand for characters the JS, CSS and URL contexts react
// to (with their ";"), plus the few everyday ones; any other name is left as it is, since it
// names a character none of those contexts react to.
long NamedReference(std::string_view name) {
    static const std::pair<const char*, long> refs[] = {
        {"amp", '&'},
        {"AMP", '&'},
        {"lt", '<'},
        {"LT", '<'},
        {"gt", '>'},
        {"GT", '>'},
        {"quot", '"'},
        {"QUOT", '"'},
        {"apos", '\''},
        {"nbsp", 0xA0},
        {"NonBreakingSpace", 0xA0},
        {"Tab", '\t'},
        {"NewLine", '\n'},
        {"excl", '!'},
        {"num", '#'},
        {"dollar", '$'},
        {"percnt", '%'},
        {"lpar", '('},
        {"rpar", ')'},
        {"ast", '*'},
        {"midast", '*'},
        {"plus", '+'},
        {"comma", ','},
        {"period", '.'},
        {"sol", '/'},
        {"colon", ':'},
        {"semi", ';'},
        {"equals", '='},
        {"quest", '?'},
        {"commat", '@'},
        {"lsqb", '['},
        {"lbrack", '['},
        {"bsol", '\\'},
        {"rsqb", ']'},
        {"rbrack", ']'},
        {"Hat", '^'},
        {"lowbar", '_'},
        {"UnderBar", '_'},
        {"grave", '`'},
        {"DiacriticalGrave", '`'},
        {"lcub", '{'},
        {"lbrace", '{'},
        {"verbar", '|'},
        {"vert", '|'},
        {"VerticalLine", '|'},
        {"rcub", '}'},
        {"rbrace", '}'},
    };
    // The match is exact, case included: "Tab" is found, while "tab" gives -1 and UnescapeHTML
    // then leaves "&tab;" as written.
    for (auto& [n, cp] : refs)
        if (name == n) return cp;
    return -1;
}

// Decodes the HTML character references of an attribute value as a browser does: numeric ones
// also without their ";", and the old names amp, lt, gt and quot without it unless a letter, a
// digit or "=" follows.
std::string UnescapeHTML(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    // No step in the loop header: each path below advances i itself, by one byte or past a whole
    // reference.
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        long cp = -1;
        if (j < s.size() && s[j] == '#') {
            ++j;
            bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            std::size_t digits = j;
            // Once the value passes the last code point it stops growing, so a long run of digits
            // cannot overflow it, yet the remaining digits are still read as part of the
            // reference.
            long v = 0;
            bool tooBig = false;
            for (; j < s.size(); ++j) {
                char c = s[j];
                int x = (c >= '0' && c <= '9')        ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                if (x < 0) break;
                if (!tooBig) v = v * (hex ? 16 : 10) + x;
                if (v > 0x10FFFF) tooBig = true;
            }
            // "&#;" has no digits, so cp stays -1 and the "&" is copied literally. "&#x6A;" gives
            // 6 * 16 + 10 = 106, the letter "j".
            if (j > digits) {
                cp = tooBig ? 0xFFFD : v;
                if (j < s.size() && s[j] == ';') ++j;
            }
        } else {
            while (j < s.size() && AsciiAlnum(s[j])) ++j;
            // The name is the whole run of letters and digits, so "&ampx" asks for "ampx" and is
            // left alone.
            std::string_view name = s.substr(i + 1, j - i - 1);
            if (j < s.size() && s[j] == ';') {
                cp = NamedReference(name);
                if (cp >= 0) ++j;
            } else if ((name == "amp" || name == "AMP" || name == "lt" || name == "LT" || name == "gt" ||
                        name == "GT" || name == "quot" || name == "QUOT") &&
                       !(j < s.size() && s[j] == '=')) {
                cp = NamedReference(name);
            }
        }
        if (cp < 0) {
            // Copies just the "&"; what follows it is scanned again as ordinary text.
            out += s[i++];
            continue;
        }
        // NUL and the surrogate range are not characters that can be written as UTF-8 text, so the
        // replacement character stands in for them.
        if (cp == 0 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        text::AppendRune(out, static_cast<char32_t>(cp));
        i = j;
    }
    return out;
}

bool IsJSIdentPart(char c) { return AsciiAlnum(c) || c == '_' || c == '$'; }

// Judges from the last token of s what a "/" after it would mean. Blank text tells nothing, so the
// context from before it stays.
JsContext NextJSCtx(std::string_view s, JsContext preceding) {
    while (!s.empty()) {
        char c = s.back();
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            s.remove_suffix(1);
            continue;
        }
        // The UTF-8 forms of U+2028 and U+2029, which count as line breaks in JS.
        if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" || s.substr(s.size() - 3) == "\xE2\x80\xA9")) {
            s.remove_suffix(3);
            continue;
        }
        break;
    }
    if (s.empty()) return preceding;
    char c = s.back();
    std::size_t n = s.size();
    switch (c) {
        case '+':
        case '-': {
            // Counts the run of equal signs. In "a++" the run is even and ends a value, so a
            // division may follow; in "a -" it is odd, an operator that wants an operand, so "/"
            // starts a regular expression.
            std::size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            return ((n - start) & 1) == 1 ? JsContext::Regexp : JsContext::DivOp;
        }
        case '.':
            // "1." is a finished number and may be divided; another dot expects something after
            // it.
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsContext::DivOp;
            return JsContext::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}': return JsContext::Regexp;
        default: {
            // Takes the last word. After a keyword such as "return" an expression begins, so "/"
            // opens a regular expression; after a name or number it divides. For ")" and "]" the
            // word is empty, no keyword matches, and the answer is division.
            std::size_t j = n;
            while (j > 0 && IsJSIdentPart(s[j - 1])) --j;
            std::string_view w = s.substr(j);
            static const char* kws[] = {"break", "case",       "continue", "delete", "do",  "else",   "finally",
                                        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
            for (auto k : kws)
                if (w == k) return JsContext::Regexp;
        }
    }
    return JsContext::DivOp;
}

// Like the other T functions, takes the context and the text ahead and returns the new context
// with the number of bytes read. It stops right after a tag name or "<!--", and the caller goes on
// from there in the new state.
std::pair<Ctx, std::size_t> TText(Ctx c, std::string_view s) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find('<', k);
        // A "<" as the last byte stays text: a tag name supplied by an action is not treated as a
        // tag.
        if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
        if (s.substr(i, 4) == "<!--") {
            Ctx n;
            n.state = State::HTMLCmt;
            return {n, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) return {c, s.size()};
            end = true;
            ++i;
        }
        auto [j, e] = EatTagName(s, i);
        if (j != i) {
            Ctx n;
            n.state = State::Tag;
            // An end tag carries no element, so its ">" leads to plain text rather than into
            // script or style content.
            n.el = end ? Element::None : e;
            return {n, j};
        }
        // No name after the "<", as in "a < b": go on searching behind it.
        k = j;
    }
}

// Returns the end of the name, or a message when a quote or "<" stands in it. Running to the end
// of the text is no error, since an action may continue the name.
std::pair<std::size_t, std::string> EatAttrName(std::string_view s, std::size_t i) {
    for (std::size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>': return {j, ""};
            case '\'':
            case '"':
            case '<':
                return {std::string_view::npos,
                        fmt::format("{} in attribute name: {}", text::Quote(std::string(1, s[j])),
                                    text::Quote(std::string(s.substr(0, 32))))};
            default: break;
        }
    }
    return {s.size(), ""};
}

// Between the parts of a tag: reads the closing ">", or the next attribute name, from which it
// derives what the value will hold.
std::pair<Ctx, std::size_t> TTag(Ctx c, std::string_view s) {
    std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        Ctx n;
        n.state = ElementContent(c.el);
        n.el = c.el;
        return {n, i + 1};
    }
    auto [j, err] = EatAttrName(s, i);
    if (!err.empty()) return {ErrCtx(err), s.size()};
    // Space and ">" are already dealt with, so an empty name means a "=" without a name before it.
    if (i == j)
        return {ErrCtx(fmt::format("expected space, attr name, or end of tag, but got {}",
                                   text::Quote(std::string(s.substr(i, 32))))),
                s.size()};
    std::string name = Lower(s.substr(i, j - i));
    AttrKind attr = AttrKind::None;
    // The type of a script decides whether its content is JS at all; ContextAfterText looks at the
    // value when it ends.
    if (c.el == Element::Script && name == "type") {
        attr = AttrKind::ScriptType;
    } else {
        switch (AttrType(name)) {
            case AttrContent::URL: attr = AttrKind::URL; break;
            case AttrContent::CSS: attr = AttrKind::Style; break;
            case AttrContent::JS: attr = AttrKind::Script; break;
            case AttrContent::Srcset: attr = AttrKind::Srcset; break;
            default: break;
        }
    }
    Ctx n;
    // If the text ends together with the name, an action may add to it, so the name is still open.
    n.state = j == s.size() ? State::AttrName : State::AfterName;
    n.el = c.el;
    n.attr = attr;
    return {n, j};
}

// Reads the rest of a name that a previous text or an action began. The attribute kind stays as it
// was when the name started.
std::pair<Ctx, std::size_t> TAttrName(Ctx c, std::string_view s) {
    auto [i, err] = EatAttrName(s, 0);
    if (!err.empty()) return {ErrCtx(err), s.size()};
    if (i != s.size()) c.state = State::AfterName;
    return {c, i};
}

std::pair<Ctx, std::size_t> TAfterName(Ctx c, std::string_view s) {
    std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    // An attribute without a value, such as "disabled". This may read no byte, but the state
    // changes, so EscText still sees progress.
    if (s[i] != '=') {
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

std::pair<Ctx, std::size_t> TBeforeValue(Ctx c, std::string_view s) {
    std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    // Without a quote the value is unquoted and no byte of it is read here. A value that starts
    // with an action does not come this way; Nudge opens it.
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') d = Delim::SingleQuote, ++i;
    else if (s[i] == '"') d = Delim::DoubleQuote, ++i;
    c.state = AttrStartState(c.attr);
    c.delim = d;
    return {c, i};
}

std::pair<Ctx, std::size_t> THTMLCmt(Ctx c, std::string_view s) {
    std::size_t i = s.find("-->");
    if (i != std::string_view::npos) return {Ctx{}, i + 3};
    return {c, s.size()};
}

// Reads the whole piece, as the end of the value is found elsewhere. A "?" or "#" anywhere moves
// on to the query part, even from Unknown. Leading white space alone leaves the part at None, so
// the next action's scheme is still checked.
std::pair<Ctx, std::size_t> TURL(Ctx c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) c.url = UrlPart::QueryOrFrag;
    else if (s.size() != EatWhiteSpace(s, 0) && c.url == UrlPart::None) c.url = UrlPart::PreQuery;
    return {c, s.size()};
}

// Handles one special character per call and returns just behind it; EscText calls again for the
// rest. What the "/" means is settled from the text before it.
std::pair<Ctx, std::size_t> TJS(Ctx c, std::string_view s) {
    // Braces matter only inside the "${ }" of a template literal.
    std::size_t i = s.find_first_of(c.braces.empty() ? std::string_view("\"`'/<-#") : std::string_view("\"`'/<-#{}"));
    if (i == std::string_view::npos) {
        c.js = NextJSCtx(s, c.js);
        return {c, s.size()};
    }
    c.js = NextJSCtx(s.substr(0, i), c.js);
    switch (s[i]) {
        case '"': c.state = State::JSDqStr, c.js = JsContext::Regexp; break;
        case '\'': c.state = State::JSSqStr, c.js = JsContext::Regexp; break;
        case '`': c.state = State::JSBqStr, c.js = JsContext::Regexp; break;
        case '/':
            // Comment openers come first, since they do not depend on the slash context. In "a /
            // b" the text before the slash ends in a name, so it divides, and the context becomes
            // Regexp because an operand must follow.
            if (i + 1 < s.size() && s[i + 1] == '/') c.state = State::JSLineCmt, ++i;
            else if (i + 1 < s.size() && s[i + 1] == '*') c.state = State::JSBlockCmt, ++i;
            else if (c.js == JsContext::Regexp) c.state = State::JSRegexp;
            else if (c.js == JsContext::DivOp) c.js = JsContext::Regexp;
            else
                return {ErrCtx(fmt::format("'/' could start a division or regexp: {}",
                                           text::Quote(std::string(s.substr(i, 32))))),
                        s.size()};
            break;
        case '<':
            // JS in a page takes "<!--" as the start of a line comment. The steps here and in the
            // next cases leave i on the last byte of the opener, since the return adds one.
            if (s.substr(i, 4) == "<!--") c.state = State::JSHTMLOpenCmt, i += 3;
            break;
        case '-':
            if (s.substr(i, 3) == "-->") c.state = State::JSHTMLCloseCmt, i += 2;
            break;
        case '#':
            if (i + 1 < s.size() && s[i + 1] == '!') c.state = State::JSLineCmt, ++i;
            break;
        case '{':
            // The list cannot be empty here: braces are searched for only when it has an entry. An
            // inner "{" of an object or block raises the depth, so that its "}" does not end the
            // expression.
            ++c.braces.back();
            c.js = JsContext::Regexp;
            break;
        case '}':
            // At depth 0 this "}" closes the "${" itself, and the scan is back in the text of the
            // literal.
            if (c.braces.back() == 0) {
                c.braces.pop_back();
                c.state = State::JSBqStr;
            } else {
                --c.braces.back();
            }
            c.js = JsContext::Regexp;
            break;
        default: break;
    }
    return {c, i + 1};
}

// The text of a template literal: ends at "`", and "${" opens an expression (a JS context whose
// closing "}" comes back here).
std::pair<Ctx, std::size_t> TJSTmplLit(Ctx c, std::string_view s) {
    if (s.empty()) return {c, 0};
    // The mark concerns the first byte of this text alone, so it is read once and cleared. With
    // "$" before {{if .A}} and "{" first in the branch, the two join to "${" although they stand
    // in different text nodes.
    Dollar dollar = c.dollar;
    c.dollar = Dollar::None;
    if (s[0] == '{') {
        if (dollar == Dollar::Yes) {
            c.braces.push_back(0);
            c.state = State::JS;
            c.js = JsContext::Regexp;
            return {c, 1};
        }
        if (dollar == Dollar::Maybe)
            return {ErrCtx(fmt::format("'{{' after '$' and an action that may print nothing, or after branches that "
                                       "disagree on the '$': it may or may not open an expression of the JS template "
                                       "literal: {}",
                                       text::Quote(std::string(s.substr(0, 32))))),
                    s.size()};
    }
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of("`\\$", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
            case '\\':
                // Steps over the escaped byte, so "\`" does not end the literal and "\$" opens
                // nothing. A backslash at the end of the text would apply to the output of an
                // action, which is refused.
                ++i;
                if (i == s.size())
                    return {
                        ErrCtx(fmt::format("unfinished escape sequence in JS string: {}", text::Quote(std::string(s)))),
                        s.size()};
                break;
            case '`':
                c.state = State::JS;
                // The finished literal is a value, so a "/" after it divides.
                c.js = JsContext::DivOp;
                return {c, i + 1};
            default:  // '$'
                if (i + 1 == s.size()) {
                    // Whether this opens an expression depends on what the next text begins with.
                    c.dollar = Dollar::Yes;
                    return {c, s.size()};
                }
                if (s[i + 1] == '{') {
                    c.braces.push_back(0);
                    c.state = State::JS;
                    c.js = JsContext::Regexp;
                    return {c, i + 2};
                }
                break;
        }
        k = i + 1;
    }
}

// Reads a quoted string or a regular expression up to its end. The bracket cases arise in a
// regular expression alone, since the other two sets of special characters do not contain them.
std::pair<Ctx, std::size_t> TJSDelimited(Ctx c, std::string_view s) {
    const char* specials = "\\\"";
    if (c.state == State::JSSqStr) specials = "\\'";
    else if (c.state == State::JSRegexp) specials = "\\/[]";
    std::size_t k = 0;
    // Inside [...] a "/" does not end a regular expression: "/[/]/" is read whole.
    bool inCharset = false;
    for (;;) {
        std::size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) break;
        switch (s[i]) {
            case '\\':
                ++i;
                if (i == s.size())
                    return {
                        ErrCtx(fmt::format("unfinished escape sequence in JS string: {}", text::Quote(std::string(s)))),
                        s.size()};
                break;
            case '[': inCharset = true; break;
            case ']': inCharset = false; break;
            default:
                if (!inCharset) {
                    c.state = State::JS;
                    // A string or regular expression is a value, so a "/" after it divides.
                    c.js = JsContext::DivOp;
                    return {c, i + 1};
                }
        }
        k = i + 1;
    }
    // An action inside a character class is refused, because the escaper for regular expressions
    // is chosen without knowing about the class.
    if (inCharset)
        return {ErrCtx(fmt::format("unfinished JS regexp charset: {}", text::Quote(std::string(s)))), s.size()};
    return {c, s.size()};
}

// The js field passes through unchanged, so a "/" after the comment is judged by what stood before
// it.
std::pair<Ctx, std::size_t> TBlockCmt(Ctx c, std::string_view s) {
    std::size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
}

std::pair<Ctx, std::size_t> TLineCmt(Ctx c, std::string_view s) {
    std::size_t i;
    State end;
    if (c.state == State::CSSLineCmt) {
        i = s.find_first_of("\n\f\r");
        end = State::CSS;
    } else {
        i = s.find_first_of("\n\r");
        // npos is the largest value, so taking the minimum also works when one of the searches
        // finds nothing.
        std::size_t u = std::min(s.find("\xE2\x80\xA8"), s.find("\xE2\x80\xA9"));
        i = std::min(i, u);
        end = State::JS;
    }
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = end;
    // The line break is not read as part of the comment. EscText removes the comment but keeps the
    // break, which may separate two JS statements.
    return {c, i};
}

// Expects kw in lower case and demands a whole word: "URL" ends with "url", while "curl" and
// "my-url" do not. Bytes from 0x80 up count as part of a name.
bool EndsWithCSSKeyword(std::string_view p, std::string_view kw) {
    if (p.size() < kw.size()) return false;
    if (Lower(p.substr(p.size() - kw.size())) != kw) return false;
    if (p.size() == kw.size()) return true;
    char b = p[p.size() - kw.size() - 1];
    return !(AsciiAlnum(b) || b == '-' || b == '_' || static_cast<unsigned char>(b) >= 0x80);
}

std::pair<Ctx, std::size_t> TCSS(Ctx c, std::string_view s) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                std::string_view p = s.substr(0, i);
                while (!p.empty() && (IsHTMLSpace(p.back()))) p.remove_suffix(1);
                // In "url( 'a" the context becomes CSSSqURL and reading goes on behind the quote.
                // The bracket of another function, as in "rgb(", is passed over.
                if (EndsWithCSSKeyword(p, "url")) {
                    std::size_t j = i + 1;
                    while (j < s.size() && IsHTMLSpace(s[j])) ++j;
                    if (j < s.size() && s[j] == '"') c.state = State::CSSDqURL, ++j;
                    else if (j < s.size() && s[j] == '\'') c.state = State::CSSSqURL, ++j;
                    else c.state = State::CSSURL;
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.state = State::CSSLineCmt;
                        return {c, i + 2};
                    }
                    if (s[i + 1] == '*') {
                        c.state = State::CSSBlockCmt;
                        return {c, i + 2};
                    }
                }
                break;
            case '"': c.state = State::CSSDqStr; return {c, i + 1};
            case '\'': c.state = State::CSSSqStr; return {c, i + 1};
        }
        // The character found starts nothing of interest; search on behind it.
        k = i + 1;
    }
}

// Serves strings and the three url() forms. A CSS string may hold a URL too, so the text passes
// through TURL in either case, and EscAction can choose its escapers by URL part. Without quotes,
// white space or ")" ends the URL.
std::pair<Ctx, std::size_t> TCSSStr(Ctx c, std::string_view s) {
    const char* endAndEsc = "\\\"";
    if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) endAndEsc = "\\'";
    else if (c.state == State::CSSURL) endAndEsc = "\\\t\n\f\r )";
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of(endAndEsc, k);
        if (i == std::string_view::npos) {
            auto [c2, n] = TURL(c, s.substr(k));
            return {c2, k + n};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size())
                return {
                    ErrCtx(fmt::format("unfinished escape sequence in CSS string: {}", text::Quote(std::string(s)))),
                    s.size()};
        } else {
            c.state = State::CSS;
            return {c, i + 1};
        }
        // Lets the URL part advance over the text before the escape and the escaped byte itself;
        // the count it returns is not needed, as k moves on separately.
        c = TURL(c, s.substr(0, i + 1)).first;
        k = i + 1;
    }
}

// Runs the step for the current state. A step may read nothing, but then it must change the
// context; otherwise EscText stops with an internal error. The limits of element content and of
// attribute values are applied beforehand by ContextAfterText.
std::pair<Ctx, std::size_t> Transition(Ctx c, std::string_view s) {
    switch (c.state) {
        case State::Text: return TText(c, s);
        case State::Tag: return TTag(c, s);
        case State::AttrName: return TAttrName(c, s);
        case State::AfterName: return TAfterName(c, s);
        case State::BeforeValue: return TBeforeValue(c, s);
        case State::HTMLCmt: return THTMLCmt(c, s);
        case State::RCDATA: return {c, s.size()};
        case State::Attr: return {c, s.size()};
        case State::URL: return TURL(c, s);
        case State::Srcset: return TURL(c, s);
        case State::JS: return TJS(c, s);
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSRegexp: return TJSDelimited(c, s);
        case State::JSBqStr: return TJSTmplLit(c, s);
        case State::JSBlockCmt:
        case State::CSSBlockCmt: return TBlockCmt(c, s);
        case State::JSLineCmt:
        case State::JSHTMLOpenCmt:
        case State::JSHTMLCloseCmt:
        case State::CSSLineCmt: return TLineCmt(c, s);
        case State::CSS: return TCSS(c, s);
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL: return TCSSStr(c, s);
        default: return {c, s.size()};
    }
}

// The index of the end tag "</name" (any case) followed by a separator, or npos.
std::size_t IndexTagEnd(std::string_view s, std::string_view tag) {
    std::size_t from = 0;
    for (;;) {
        std::size_t i = s.find("</", from);
        if (i == std::string_view::npos) return i;
        std::size_t a = i + 2;
        if (a + tag.size() <= s.size() && Lower(s.substr(a, tag.size())) == tag) {
            std::size_t b = a + tag.size();
            // A separator has to follow, so neither "</scripts>" nor a "</script" cut off by the
            // end of the text counts. The tag is given in lower case.
            if (b < s.size() && (IsHTMLSpace(s[b]) || s[b] == '/' || s[b] == '>')) return i;
        }
        from = i + 2;
    }
}

bool IsJSType(std::string_view t) {
    // "Text/JavaScript; charset=utf-8" becomes "text/javascript": lower case, parameters dropped,
    // outer white space trimmed. The list holds JSON types as well, so actions in such scripts are
    // escaped as JS values.
    std::string m = Lower(t);
    if (auto semi = m.find(';'); semi != std::string::npos) m = m.substr(0, semi);
    while (!m.empty() && IsHTMLSpace(m.back())) m.pop_back();
    while (!m.empty() && IsHTMLSpace(m.front())) m.erase(m.begin());
    static const char* types[] = {"",
                                  "application/ecmascript",
                                  "application/javascript",
                                  "application/json",
                                  "application/ld+json",
                                  "application/x-ecmascript",
                                  "application/x-javascript",
                                  "module",
                                  "text/ecmascript",
                                  "text/javascript",
                                  "text/javascript1.0",
                                  "text/javascript1.1",
                                  "text/javascript1.2",
                                  "text/javascript1.3",
                                  "text/javascript1.4",
                                  "text/javascript1.5",
                                  "text/jscript",
                                  "text/livescript",
                                  "text/x-ecmascript",
                                  "text/x-javascript"};
    for (auto x : types)
        if (m == x) return true;
    return false;
}

// Indexed by Element, so the order must match the enum. The names are in lower case, as
// IndexTagEnd expects.
const char* SpecialTag(Element e) {
    static const char* tags[] = {"", "script", "style", "textarea", "title"};
    return tags[static_cast<int>(e)];
}

// tagEnd: where the end tag of the special element c.el starts in s (npos: none).
std::pair<Ctx, std::size_t> ContextAfterText(Ctx c, std::string_view s, std::size_t tagEnd) {
    // Outside an attribute value the step sees the text up to the element's end tag at most. HTML
    // ends a script at "</script>" even within a JS string, so the JS steps must not read across
    // it.
    if (c.delim == Delim::None) {
        std::size_t end = s.size();
        if (c.el != Element::None) {
            // Standing right at the end tag: forget the element and whatever JS or CSS state was
            // open, and read nothing. The next round reads "</" as ordinary HTML.
            if (tagEnd == 0) return {Ctx{}, 0};
            if (tagEnd != std::string_view::npos) end = tagEnd;
        }
        return Transition(c, s.substr(0, end));
    }
    const char* ends = c.delim == Delim::DoubleQuote ? "\"" : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
    std::size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
        // Quotes, "<", "=" and a backquote in an unquoted value are read differently by different
        // parsers, so the analysis refuses them.
        std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos)
            return {ErrCtx(fmt::format("{} in unquoted attr: {}", text::Quote(std::string(1, s[j])),
                                       text::Quote(std::string(s.substr(0, i))))),
                    s.size()};
    }
    // The value goes on beyond this text, so its inner context matters for the next action. A
    // browser decodes character references before it reads the value as JS, CSS or a URL, so the
    // steps run over the decoded text.
    if (i == s.size()) {
        std::string u = UnescapeHTML(s);
        std::string_view uv = u;
        while (!uv.empty()) {
            auto [c1, i1] = Transition(c, uv);
            if (c1.state == State::Error) return {c1, s.size()};
            if (i1 == 0 && c1.Eq(c)) break;
            c = c1;
            uv.remove_prefix(i1);
        }
        // Positions in the decoded text do not match those in s, so the whole piece is reported as
        // read.
        return {c, s.size()};
    }
    // The value ends within this text. No action follows inside it, so its inner context is not
    // worked out and the scan returns to the tag.
    Element el = c.el;
    // With type="text/template" the content of the script is no JS: the element is dropped and the
    // content is then read as HTML text.
    if (c.state == State::Attr && c.el == Element::Script && c.attr == AttrKind::ScriptType &&
        !IsJSType(s.substr(0, i)))
        el = Element::None;
    // A closing quote belongs to the value, but a space or ">" is left for TTag, which needs to
    // see the ">".
    if (c.delim != Delim::SpaceOrTagEnd) ++i;
    Ctx n;
    n.state = State::Tag;
    n.el = el;
    return {n, i};
}

// Removes the tags of an HTML text, keeping the text between them.
std::string StripTags(std::string_view s) {
    // "<b>x</b> < 3" gives "x < 3": a "<" counts as a tag only if a letter, "/", "!" or "?"
    // follows. A tag without its ">" drops the rest of the text.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && i + 1 < s.size() &&
            (AsciiAlpha(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!' || s[i + 1] == '?')) {
            std::size_t e = s.find('>', i);
            if (e == std::string_view::npos) break;
            i = e;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Walks the parsed templates from an entry point and builds copies whose actions carry escapers.
// There is one entry per template and starting context, kept in the shared Compiled. The walkers
// take a context and return the one after the node; with a null out they compute the context
// without building a copy.
class Escaper {
public:
    explicit Escaper(Compiled& c) : c_(c) {}

    // The entry of template `name` escaped from context c; its output context in `out`.
    const CompiledEntry* Entry(std::string_view name, const Ctx& c, const std::string& where, Ctx& out) {
        // A template used from plain text is stored under its bare name, which EscapeEntry looks
        // up. Used inside an attribute or script, the same template gets a further entry with the
        // packed context in its key.
        std::string key(name);
        if (!(c.Eq(Ctx{}))) key += "$" + c.Pack();
        auto it = c_.entries.find(key);
        if (it != c_.entries.end()) {
            CompiledEntry* e = it->second.get();
            // The template calls itself, directly or through others, and its end context is not
            // known yet. It is taken to end as it starts, and the check after the walk confirms or
            // rejects that.
            if (!e->done) {
                e->usedWhileInProgress = true;
                out = c;
            } else {
                out = Ctx::Unpack(e->outCtx);
            }
            return e;
        }
        auto t = c_.trees.find(name);
        if (t == c_.trees.end()) {
            out = ErrCtx(fmt::format("{} no such template {}", where, text::Quote(std::string(name))));
            return nullptr;
        }
        if (!t->second) {
            out =
                ErrCtx(fmt::format("{} {} is an incomplete or empty template", where, text::Quote(std::string(name))));
            return nullptr;
        }
        // Bounds the recursion. A template that calls itself in a context changed each time, such
        // as one brace deeper, would otherwise make new entries without end.
        if (++depth_ > 400) {
            --depth_;
            out = ErrCtx(fmt::format("{} template calls nested too deeply", where));
            return nullptr;
        }
        auto owned = std::make_unique<CompiledEntry>();
        CompiledEntry* e = owned.get();
        e->name = std::string(name);
        e->startCtx = c.Pack();
        // Stored before its body is walked, so that a recursive call finds it. The map holds a
        // pointer to the entry, so e stays valid while nested calls add others.
        c_.entries.emplace(key, std::move(owned));
        created_.push_back(key);
        std::string savedName = cur_;
        cur_ = e->name;
        std::shared_ptr<ListNode> body;
        Ctx c1 = EscList(c, t->second.get(), &body);
        cur_ = savedName;
        --depth_;
        // The unfinished entry stays in the map here; EscapeEntry removes it through created_.
        if (c1.state == State::Error) {
            out = c1;
            return nullptr;
        }
        // A recursive call was given the start context as its result. If the template really ends
        // elsewhere, the text after that call was analysed in the wrong context.
        if (e->usedWhileInProgress && !c1.Eq(c)) {
            out = ErrCtx(
                fmt::format("template: {}: cannot compute output context for template {}", name, std::string(name)));
            return nullptr;
        }
        e->body = body;
        e->outCtx = c1.Pack();
        // Set last: from here on, other calls may use outCtx and body.
        e->done = true;
        out = c1;
        return e;
    }

    // Keys of the entries this escaper added (all dropped when the entry point fails).
    std::vector<std::string> created_;

private:
    Compiled& c_;
    std::string cur_;
    // Nesting of Entry calls, not of nodes.
    int depth_ = 0;
    // The contexts at which break and continue leave a loop body, collected while the body is
    // walked. The stack below holds pointers to locals of EscBranch, so each push there needs its
    // pop before that function returns.
    struct RangeCtx {
        std::vector<Ctx> breaks, continues;
    };
    std::vector<RangeCtx*> ranges_;

    std::string Where(int line) const { return fmt::format("template: {}:{}:", cur_, line); }

    Ctx EscList(Ctx c, const ListNode* n, std::shared_ptr<ListNode>* out) {
        if (out) *out = std::make_shared<ListNode>(n ? n->line : 0);
        // A missing else list leaves the context as it is.
        if (!n) return c;
        for (auto& m : n->nodes) {
            NodePtr o;
            c = EscNode(c, m, out ? &o : nullptr);
            if (out && o) (*out)->nodes.push_back(std::move(o));
            // What follows a break or continue cannot run, so it is neither analysed nor copied.
            if (c.state == State::Dead || c.state == State::Error) break;
        }
        return c;
    }

    Ctx EscNode(Ctx c, const NodePtr& n, NodePtr* out) {
        switch (n->type) {
            case NodeType::Action: return EscAction(c, static_cast<const ActionNode*>(n.get()), out);
            case NodeType::Text: return EscText(c, static_cast<const TextNode*>(n.get()), out);
            case NodeType::If: return EscBranch(c, static_cast<const BranchNode*>(n.get()), "if", out);
            case NodeType::With: return EscBranch(c, static_cast<const BranchNode*>(n.get()), "with", out);
            case NodeType::Range: return EscBranch(c, static_cast<const BranchNode*>(n.get()), "range", out);
            case NodeType::Template: return EscTemplate(c, static_cast<const TemplateNode*>(n.get()), out);
            case NodeType::Break:
            case NodeType::Continue:
                if (!ranges_.empty())
                    (n->type == NodeType::Break ? ranges_.back()->breaks : ranges_.back()->continues).push_back(c);
                // The node holds nothing that depends on the context, so the copy shares it with
                // the original tree.
                if (out) *out = n;
                {
                    // Control leaves the list here; in a Join the other branch alone then decides
                    // the context.
                    Ctx d;
                    d.state = State::Dead;
                    return d;
                }
            case NodeType::List: return EscList(c, static_cast<const ListNode*>(n.get()), nullptr);
            default: return c;
        }
    }

    // Chooses the escapers by context and attaches them to a copy of the action. In href="{{.X}}"
    // the list becomes URLFilter, URLNormalizer, Attr; in href="/a?q={{.X}}" it is URLEscaper,
    // Attr.
    Ctx EscAction(Ctx c, const ActionNode* n, NodePtr* out) {
        // Declaring or assigning a variable prints nothing, so no escapers are needed and the
        // context stays.
        if (!n->pipe->decls.empty()) {
            if (out) *out = std::make_shared<ActionNode>(n->line, n->pipe);
            return c;
        }
        c = Nudge(c);
        // Applied in this order at execution: the innermost language first, the attribute quoting
        // last, because a browser undoes them in the opposite order.
        std::vector<Esc> s;
        switch (c.state) {
            case State::Error: return c;
            case State::URL:
            case State::CSSDqStr:
            case State::CSSSqStr:
            case State::CSSDqURL:
            case State::CSSSqURL:
            case State::CSSURL:
                switch (c.url) {
                    // Nothing of the URL has been written yet, so the value could bring its own
                    // scheme and has to pass the filter first.
                    case UrlPart::None: s.push_back(Esc::URLFilter); [[fallthrough]];
                    case UrlPart::PreQuery:
                        s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CSSEscaper
                                                                                             : Esc::URLNormalizer);
                        break;
                    case UrlPart::QueryOrFrag: s.push_back(Esc::URLEscaper); break;
                    // The value would need different escaping before and after the "?", and the
                    // branches do not agree on which side this is.
                    case UrlPart::Unknown:
                        return ErrCtx(fmt::format("{} {{{{{}}}}} appears in an ambiguous context within a URL",
                                                  Where(n->line), NodeString(n->pipe.get())));
                }
                break;
            case State::JS:
                s.push_back(Esc::JSVal);
                // The action printed a value, so a "/" in the text after it divides.
                c.js = JsContext::DivOp;
                break;
            case State::JSDqStr:
            case State::JSSqStr: s.push_back(Esc::JSStr); break;
            case State::JSBqStr:
                s.push_back(Esc::JSTmplLit);
                // The output never ends in a bare "$" but may be empty, leaving an earlier one in place.
                if (c.dollar == Dollar::Yes) c.dollar = Dollar::Maybe;
                break;
            case State::JSRegexp: s.push_back(Esc::JSRegexp); break;
            case State::CSS: s.push_back(Esc::CSSValueFilter); break;
            case State::Text: s.push_back(Esc::HTML); break;
            case State::RCDATA: s.push_back(Esc::RCDATA); break;
            case State::Attr: break;
            case State::AttrName:
            case State::Tag:
                // The output becomes part of an attribute name, which the following text may
                // continue.
                c.state = State::AttrName;
                s.push_back(Esc::NameFilter);
                break;
            case State::Srcset: s.push_back(Esc::Srcset); break;
            default:
                if (IsComment(c.state)) {
                    s.push_back(Esc::Comment);
                    break;
                }
                return ErrCtx(fmt::format("{} unexpected state {}", Where(n->line), StateName(c.state)));
        }
        // In an attribute value one more layer keeps the text from ending the value. For a plain
        // attribute it is the sole escaper.
        switch (c.delim) {
            case Delim::None: break;
            case Delim::SpaceOrTagEnd: s.push_back(Esc::NoSpace); break;
            default: s.push_back(Esc::Attr); break;
        }
        if (out) {
            PipePtr pipe = n->pipe;
            // A trailing html or urlquery is merged into the contextual escaper, so that
            // {{.X | html}} and {{html .X}} are escaped once.
            const auto& last = pipe->cmds.back();
            if (last.args[0]->type == NodeType::Identifier) {
                auto id = static_cast<const IdentifierNode*>(last.args[0].get());
                // If the set defines its own function of that name, it is not the built-in and
                // must still be called.
                bool overridden = c_.funcs.find(id->name) != c_.funcs.end();
                auto has = [&](std::initializer_list<Esc> l) {
                    return std::any_of(s.begin(), s.end(),
                                       [&](Esc e) { return std::find(l.begin(), l.end(), e) != l.end(); });
                };
                if (!overridden && ((id->builtin == Builtin::Html && has({Esc::HTML, Esc::RCDATA, Esc::Attr})) ||
                                    (id->builtin == Builtin::Urlquery && has({Esc::URLEscaper, Esc::URLNormalizer})))) {
                    // The original pipe is shared and constant, so the change goes into a copy.
                    auto p = std::make_shared<PipeNode>(*pipe);
                    // In {{.X | html}} the last command merely passes its input on, so it can go.
                    // In {{html .X}} the function is replaced by one that just joins its arguments
                    // to text; the contextual escaper then does the escaping.
                    if (last.args.size() == 1 && p->cmds.size() > 1) {
                        p->cmds.pop_back();
                    } else {
                        p->cmds.back().args[0] =
                            std::make_shared<IdentifierNode>(id->line, "_eval_args_", Builtin::EvalArgs);
                    }
                    pipe = p;
                }
            }
            auto a = std::make_shared<ActionNode>(n->line, pipe);
            a->escapers = std::move(s);
            *out = a;
        }
        return c;
    }

    // Walks both lists from the same start context and joins their ends. A list can run on its
    // own, so neither may assume the other.
    Ctx EscBranch(Ctx c, const BranchNode* n, std::string_view name, NodePtr* out) {
        std::shared_ptr<ListNode> list, elseList;
        Ctx c0;
        bool isRange = n->type == NodeType::Range;
        RangeCtx rc;
        if (isRange) ranges_.push_back(&rc);
        c0 = EscList(c, n->list.get(), out ? &list : nullptr);
        if (isRange) {
            ranges_.pop_back();
            // The loop may end after the last item or at a break, and continue leads on to the
            // next item; one context has to fit each of these points.
            if (c0.state != State::Error) c0 = JoinRange(c0, rc, n->line);
            if (c0.state == State::Error) return c0;
            // The body may run again: it must end where it started.
            RangeCtx rc2;
            ranges_.push_back(&rc2);
            // Second pass, from where the first one ended and without building a copy. A body
            // holding a single quotation mark in JS ends the first pass inside a string and the
            // second outside it, so the join fails.
            Ctx c1 = EscList(c0, n->list.get(), nullptr);
            ranges_.pop_back();
            c0 = Join(c0, c1, name, Where(n->line));
            if (c0.state == State::Error) {
                c0.err = fmt::format("{} on range loop re-entry: {}", Where(n->line), c0.err);
                return c0;
            }
            c0 = JoinRange(c0, rc2, n->line);
            if (c0.state == State::Error) return c0;
        }
        // Starts from c, not from the end of the body. Without an else list this yields c itself,
        // which covers a false condition or an empty range.
        Ctx c1 = EscList(c, n->elseList.get(), out && n->elseList ? &elseList : nullptr);
        if (out) {
            auto b = std::make_shared<BranchNode>(n->type, n->line);
            b->pipe = n->pipe;
            b->list = list;
            b->elseList = n->elseList ? elseList : nullptr;
            *out = b;
        }
        return Join(c0, c1, name, Where(n->line));
    }

    // Folds the contexts of the jumps into c0. A body that always leaves through a jump has a Dead
    // c0, and the first jump's context then takes its place.
    Ctx JoinRange(Ctx c0, const RangeCtx& rc, int line) {
        for (auto& b : rc.breaks) {
            c0 = Join(c0, b, "range", Where(line));
            if (c0.state == State::Error) return c0;
        }
        for (auto& b : rc.continues) {
            c0 = Join(c0, b, "range", Where(line));
            if (c0.state == State::Error) return c0;
        }
        return c0;
    }

    Ctx EscTemplate(Ctx c, const TemplateNode* n, NodePtr* out) {
        Ctx outCtx;
        std::string saved = cur_;
        // The called template is analysed from the context at the call, and the caller goes on in
        // the context where it ends.
        const CompiledEntry* e = Entry(n->name, c, Where(n->line), outCtx);
        cur_ = saved;
        if (!e) return outCtx;
        if (out) {
            auto t = std::make_shared<TemplateNode>(n->line, n->name, n->pipe);
            // Ties the call to the entry escaped for this very context; the name alone could not
            // tell it from entries for other contexts.
            t->target = e;
            *out = t;
        }
        return outCtx;
    }

    // Advances through the text step by step and writes a cleaned copy: comments go, and a stray
    // "<" becomes "&lt;". Input before `written` is already in b or dropped on purpose; unchanged
    // stretches are appended when the next change occurs.
    Ctx EscText(Ctx c, const TextNode* n, NodePtr* out) {
        std::string_view s = n->text;
        std::size_t written = 0, i = 0;
        std::string b;
        // The end tag of a script, style, textarea or title element, searched once per element
        // rather than at every step inside it.
        std::size_t tagEndAt = std::string_view::npos;
        Element tagEndEl = Element::None;
        while (i != s.size()) {
            std::size_t tagEnd = std::string_view::npos;
            if (c.delim == Delim::None && c.el != Element::None) {
                // Searches again when another element has begun or the end tag found lies behind
                // i. A result of npos stays good for the same element, as there is no later end
                // tag either.
                if (tagEndEl != c.el || (tagEndAt != std::string_view::npos && tagEndAt < i)) {
                    std::size_t r = IndexTagEnd(s.substr(i), SpecialTag(c.el));
                    tagEndAt = r == std::string_view::npos ? r : i + r;
                    tagEndEl = c.el;
                }
                // ContextAfterText sees the text from i on, so the position is made relative to
                // it.
                if (tagEndAt != std::string_view::npos) tagEnd = tagEndAt - i;
            }
            auto [c1, nread] = ContextAfterText(c, s.substr(i), tagEnd);
            std::size_t i1 = i + nread;
            if (c1.state == State::Error) {
                c1.err = fmt::format("{} {}", Where(n->line), c1.err);
                return c1;
            }
            if (c.state == State::Text || c.state == State::RCDATA) {
                std::size_t end = i1;
                // The state changed, so the last "<" before i1 opens the tag or comment and must
                // stay. In "a < b <i" the first "<" is rewritten and the second is left alone.
                if (c1.state != c.state) {
                    for (std::size_t j = end; j > i; --j)
                        if (s[j - 1] == '<') {
                            end = j - 1;
                            break;
                        }
                }
                for (std::size_t j = i; j < end; ++j) {
                    // A doctype is read as text by TText, yet its "<" has to stay.
                    if (s[j] == '<' && Lower(s.substr(j, 9)) != "<!doctype") {
                        b.append(s.substr(written, j - written));
                        b += "&lt;";
                        written = j + 1;
                    }
                }
            } else if (IsComment(c.state) && c.delim == Delim::None) {
                if (c.state == State::JSBlockCmt) {
                    std::string_view part = s.substr(written, i1 - written);
                    b += part.find_first_of("\n\r") != std::string_view::npos ||
                                 part.find("\xE2\x80\xA8") != std::string_view::npos ||
                                 part.find("\xE2\x80\xA9") != std::string_view::npos
                             ? '\n'
                             : ' ';
                } else if (c.state == State::CSSBlockCmt) {
                    b += ' ';
                }
                // Whatever was read inside the comment counts as handled and is not copied.
                written = i1;
            }
            if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
                std::size_t cs = i1 - 2;
                if (c1.state == State::HTMLCmt || c1.state == State::JSHTMLOpenCmt) cs -= 2;
                else if (c1.state == State::JSHTMLCloseCmt) cs -= 1;
                if (cs > written) b.append(s.substr(written, cs - written));
                written = i1;
            }
            // Without progress in position or context the loop would run forever.
            if (i == i1 && c.Eq(c1)) {
                return ErrCtx(fmt::format("{} internal error: no progress in {}", Where(n->line), c.String()));
            }
            c = c1;
            i = i1;
        }
        if (out) {
            // If nothing was rewritten, the text is passed on as it was. Otherwise the tail is
            // still missing from b, unless the text ends inside a comment, whose tail is dropped.
            if (written != 0) {
                if (!IsComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
                *out = std::make_shared<TextNode>(n->line, std::move(b));
            } else {
                *out = std::make_shared<TextNode>(n->line, n->text);
            }
        }
        return c;
    }
};

// ---- The escapers applied at execution ----

void AppendReplaced(std::string& out, std::string_view s, const char* const* table) {
    // The table has 128 entries, indexed by ASCII byte, and null means keep. Bytes from 0x80 up
    // pass unchanged, so UTF-8 sequences stay whole. Stretches without a replacement are appended
    // in one go.
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 && table[c]) {
            out.append(s.data() + written, i - written);
            out += table[c];
            written = i + 1;
        }
    }
    out.append(s.data() + written, s.size() - written);
}

// The first place at or after i of a byte that HTML text or attribute escaping may replace (NUL,
// '"', '&', '\'', '+', '<', '>'), or s.size(). Most text holds none of them: it is scanned sixteen
// bytes at a time.
std::size_t NextHTMLSpecial(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const __m128i specials[] = {_mm_setzero_si128(), _mm_set1_epi8('"'), _mm_set1_epi8('&'), _mm_set1_epi8('\''),
                                _mm_set1_epi8('+'),  _mm_set1_epi8('<'), _mm_set1_epi8('>')};
    // Whole blocks only, so that no byte behind the text is loaded. The loop at the end takes the
    // remaining bytes, or the whole text where SSE2 is not available.
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i hit = _mm_cmpeq_epi8(v, specials[0]);
        for (std::size_t k = 1; k < std::size(specials); ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, specials[k]));
        // The mask has one bit per byte with the first byte lowest, so the count of trailing zeros
        // is the offset of the first hit: a "<" at byte 5 of the block gives i + 5.
        if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
    }
#endif
    for (; i < s.size(); ++i) {
        switch (s[i]) {
            case '\0':
            case '"':
            case '&':
            case '\'':
            case '+':
            case '<':
            case '>': return i;
            default: break;
        }
    }
    return s.size();
}

// AppendReplaced for a table that replaces no byte but those NextHTMLSpecial finds.
void AppendHTMLReplaced(std::string& out, std::string_view s, const char* const* table) {
    std::size_t written = 0;
    for (std::size_t i = NextHTMLSpecial(s, 0); i < s.size(); i = NextHTMLSpecial(s, i + 1)) {
        const char* replacement = table[static_cast<unsigned char>(s[i])];
        // A byte that was found may have no entry in this table. With htmlNorm, "a<b&c" becomes
        // "a&lt;b&c": the "&" is found but kept.
        if (!replacement) continue;
        out.append(s.data() + written, i - written);
        out += replacement;
        written = i + 1;
    }
    out.append(s.data() + written, s.size() - written);
}

// A plain char may be negative, which would index before the table.
constexpr unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Replacement texts by ASCII byte, null for "keep". The Norm variants leave "&" or, in JS, the
// backslash alone, so that text whose kind says it is already escaped is not escaped twice.
struct Tables {
    const char* html[128] = {};
    const char* htmlNorm[128] = {};
    const char* nospace[128] = {};
    const char* nospaceNorm[128] = {};
    const char* jsStr[128] = {};
    const char* jsStrNorm[128] = {};
    const char* jsTmpl[128] = {};
    const char* jsRegexp[128] = {};
    const char* css[128] = {};
    // Owns the texts that jsStr and its copies point to. A copied Tables would still point into
    // the original's strings.
    std::string ctrl[32];
    Tables() {
        html[0] = "\xEF\xBF\xBD";
        html[U('"')] = "&#34;";
        html[U('&')] = "&amp;";
        html[U('\'')] = "&#39;";
        html[U('+')] = "&#43;";
        html[U('<')] = "&lt;";
        html[U('>')] = "&gt;";
        std::copy(std::begin(html), std::end(html), htmlNorm);
        htmlNorm[U('&')] = nullptr;
        // An unquoted value also ends at white space, so this table covers that as well, together
        // with "=" and the backquote.
        nospace[0] = "&#xfffd;";
        nospace[U('\t')] = "&#9;";
        nospace[U('\n')] = "&#10;";
        nospace[U('\v')] = "&#11;";
        nospace[U('\f')] = "&#12;";
        nospace[U('\r')] = "&#13;";
        nospace[U(' ')] = "&#32;";
        nospace[U('"')] = "&#34;";
        nospace[U('&')] = "&amp;";
        nospace[U('\'')] = "&#39;";
        nospace[U('+')] = "&#43;";
        nospace[U('<')] = "&lt;";
        nospace[U('=')] = "&#61;";
        nospace[U('>')] = "&gt;";
        nospace[U('`')] = "&#96;";
        std::copy(std::begin(nospace), std::end(nospace), nospaceNorm);
        nospaceNorm[U('&')] = nullptr;
        for (int i = 0; i < 32; ++i) {
            ctrl[i] = fmt::format("\\u{:04x}", i);
            jsStr[i] = ctrl[i].c_str();
        }
        jsStr[U('\t')] = "\\t";
        jsStr[U('\n')] = "\\n";
        jsStr[U('\f')] = "\\f";
        jsStr[U('\r')] = "\\r";
        jsStr[U('"')] = "\\u0022";
        jsStr[U('`')] = "\\u0060";
        jsStr[U('&')] = "\\u0026";
        jsStr[U('\'')] = "\\u0027";
        jsStr[U('+')] = "\\u002b";
        jsStr[U('/')] = "\\/";
        jsStr[U('<')] = "\\u003c";
        jsStr[U('>')] = "\\u003e";
        jsStr[U('\\')] = "\\\\";
        std::copy(std::begin(jsStr), std::end(jsStr), jsStrNorm);
        jsStrNorm[U('\\')] = nullptr;
        // Copied after jsStr is complete. The three additions keep a value from forming "${" in a
        // template literal, alone or together with the text around it.
        std::copy(std::begin(jsStr), std::end(jsStr), jsTmpl);
        jsTmpl[U('$')] = "\\u0024";
        jsTmpl[U('{')] = "\\u007b";
        jsTmpl[U('}')] = "\\u007d";
        // Adds the characters with a meaning in regular expressions, so that a value matches
        // itself literally.
        std::copy(std::begin(jsStr), std::end(jsStr), jsRegexp);
        jsRegexp[U('$')] = "\\$";
        jsRegexp[U('(')] = "\\(";
        jsRegexp[U(')')] = "\\)";
        jsRegexp[U('*')] = "\\*";
        jsRegexp[U('-')] = "\\-";
        jsRegexp[U('.')] = "\\.";
        jsRegexp[U('?')] = "\\?";
        jsRegexp[U('[')] = "\\[";
        jsRegexp[U(']')] = "\\]";
        jsRegexp[U('^')] = "\\^";
        jsRegexp[U('{')] = "\\{";
        jsRegexp[U('|')] = "\\|";
        jsRegexp[U('}')] = "\\}";
        // These hex escapes have no fixed length; AppendCSS adds a space where the next character
        // could be taken as part of one.
        css[0] = "\\0";
        css[U('\t')] = "\\9";
        css[U('\n')] = "\\a";
        css[U('\f')] = "\\c";
        css[U('\r')] = "\\d";
        css[U('"')] = "\\22";
        css[U('&')] = "\\26";
        css[U('\'')] = "\\27";
        css[U('(')] = "\\28";
        css[U(')')] = "\\29";
        css[U('+')] = "\\2b";
        css[U('/')] = "\\2f";
        css[U(':')] = "\\3a";
        css[U(';')] = "\\3b";
        css[U('<')] = "\\3c";
        css[U('>')] = "\\3e";
        css[U('\\')] = "\\\\";
        css[U('{')] = "\\7b";
        css[U('}')] = "\\7d";
    }
};

// Made before main, so that escaping reads it without a check per call.
const Tables kTables;

const Tables& T() { return kTables; }

// JS escapers also turn U+2028 and U+2029 (line terminators in JS) into escapes.
void AppendJS(std::string& out, std::string_view s, const char* const* table) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* rep = nullptr;
        std::size_t w = 1;
        if (c < 0x80) {
            rep = table[c];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            rep = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // The separator takes three bytes in UTF-8. The loop skips the other two, and
            // `written` moves behind them.
            w = 3;
        }
        if (rep) {
            out.append(s.data() + written, i - written);
            out += rep;
            written = i + w;
            i += w - 1;
        }
    }
    out.append(s.data() + written, s.size() - written);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How AppendURL treats a byte: kept always, kept when normalizing (the reserved characters),
// '%' (kept before two hex digits when normalizing), or written as %XX.
enum class URLByte : unsigned char { Escape, Keep, KeepNorm, Percent };

const std::array<URLByte, 256>& URLBytes() {
    // Built once, on first use. Later lines overrule earlier ones: the first loop sorts letters
    // and digits from the rest, then the listed characters get their own class.
    static const std::array<URLByte, 256> table = [] {
        std::array<URLByte, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<std::size_t>(c)] = AsciiAlnum(static_cast<char>(c)) ? URLByte::Keep : URLByte::Escape;
        for (char c : std::string_view("-._~")) t[U(c)] = URLByte::Keep;
        for (char c : std::string_view("!#$&*+,/:;=?@[]")) t[U(c)] = URLByte::KeepNorm;
        t[U('%')] = URLByte::Percent;
        return t;
    }();
    return table;
}

// The first place at or after i of a byte that normalizing a URL may escape (a control, space,
// non-ASCII or DEL byte, '%', or one of "'()<>\^`{|}), or s.size(): sixteen bytes at a time.
std::size_t NextURLSpecial(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    // Together with the bytes below "!", this has to match what URLBytes marks as neither Keep nor
    // KeepNorm. Otherwise a byte would be treated differently in a full block and in the tail.
    static constexpr char kOthers[] = {'"', '%', '\'', '(', ')', '<', '>', '\\', '^', '`', '{', '|', '}', '\x7F'};
    __m128i others[std::size(kOthers)];
    for (std::size_t k = 0; k < std::size(kOthers); ++k) others[k] = _mm_set1_epi8(kOthers[k]);
    const __m128i firstKept = _mm_set1_epi8('!');
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Compared as signed bytes, non-ASCII bytes are below '!' too.
        __m128i hit = _mm_cmplt_epi8(v, firstKept);
        for (const auto& o : others) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, o));
        if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
    }
#endif
    const auto& bytes = URLBytes();
    while (i < s.size() && (bytes[static_cast<unsigned char>(s[i])] == URLByte::Keep ||
                            bytes[static_cast<unsigned char>(s[i])] == URLByte::KeepNorm))
        ++i;
    return i;
}

// With norm the text is a whole URL whose structure stays: "a b/c" gives "a%20b/c". Without it the
// text is one component, and reserved characters are escaped too: "a%20b%2fc".
void AppendURL(std::string& out, std::string_view s, bool norm) {
    static const char* hex = "0123456789abcdef";
    const auto& bytes = URLBytes();
    // Runs of bytes that stay as they are are appended at once.
    std::size_t run = 0;
    // When normalizing, the scan jumps from one doubtful byte to the next; otherwise each byte is
    // looked up, since reserved characters count as well.
    for (std::size_t i = norm ? NextURLSpecial(s, 0) : 0; i < s.size(); i = norm ? NextURLSpecial(s, i + 1) : i + 1) {
        const char c = s[i];
        switch (bytes[static_cast<unsigned char>(c)]) {
            case URLByte::Keep: continue;
            case URLByte::KeepNorm:
                if (norm) continue;
                break;
            case URLByte::Percent:
                // "%2F" is an escape already and stays, while the "%" in "50%" becomes "%25".
                if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
                break;
            case URLByte::Escape: break;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        const unsigned char u = static_cast<unsigned char>(c);
        const char escaped[3] = {'%', hex[u >> 4], hex[u & 15]};
        out.append(escaped, 3);
    }
    out.append(s.data() + run, s.size() - run);
}

// Accepts a text without ":" or with a "/" before the first one, since then it names no scheme:
// "/a:b" is a path. Otherwise the scheme must be one of the three, in any case, so "javascript:x"
// is refused.
bool IsSafeURL(std::string_view s) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view proto = s.substr(0, colon);
    if (proto.find('/') != std::string_view::npos) return true;
    std::string p = Lower(proto);
    return p == "http" || p == "https" || p == "mailto";
}

void AppendCSS(std::string& out, std::string_view s) {
    const auto& t = T();
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* rep = c < 0x80 ? t.css[c] : nullptr;
        if (!rep) {
            out += static_cast<char>(c);
            continue;
        }
        out += rep;
        // A CSS hex escape runs on over following hex digits and swallows one space. "<a"
        // therefore becomes "\3c a", while "<z" needs no space. At the end of the text one is
        // added because the next character is not known.
        if (std::strcmp(rep, "\\\\") != 0 && (i + 1 == s.size() || IsHex(s[i + 1]) || IsHTMLSpace(s[i + 1])))
            out += ' ';
    }
}

// Lets plain values such as "10px" or "#fff" pass and refuses characters that could end the value,
// open a string, block or function, or start a comment.
bool CSSValueSafe(std::string_view s) {
    std::string id;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\0':
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>': return false;
            case '-':
                // Refuses two dashes in a row; a single one, as in "-1px", is fine.
                if (i != 0 && s[i - 1] == '-') return false;
                break;
            default:
                // Gathers letters and digits across whatever stands between them. "-" is handled
                // in its own case and does not get in, so "-moz-binding" is found as "mozbinding".
                if (AsciiAlnum(c) || c == '_' || c == '-') id += c;
        }
    }
    id = Lower(id);
    return id.find("expression") == std::string::npos && id.find("mozbinding") == std::string::npos;
}

void AppendJSONString(std::string& out, std::string_view s) {
    text::AppendJSONQuoted(out, s, text::JSONControl::Unicode);
}

// Writes the shortest digits that read back, in exponent form below 1e-6 and from 1e21 up.
// AppendJSON has already refused NaN and the infinities.
std::string JSONFloat(double f) {
    double a = f < 0 ? -f : f;
    char buf[64];
    std::to_chars_result r;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // The exponent without leading zeros: 1e-07 becomes 1e-7.
        auto e = s.find('e');
        // Applies to a sign and two digits with a leading zero: "1.5e-09" has four characters from
        // the "e" on and becomes "1.5e-9". "1e+21" stays.
        if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
        return s;
    }
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// On failure it returns false with the reason in err and leaves a partial text in out, so the
// caller has to write into a scratch string.
bool AppendJSON(std::string& out, const Value& v, std::string& err, int depth) {
    // Bounds the recursion into nested lists and maps, and with it the use of the stack.
    if (depth > 200) {
        err = "json: value nested too deeply";
        return false;
    }
    switch (v.kind()) {
        case Kind::Null: out += "null"; return true;
        case Kind::Bool: out += v.AsBool() ? "true" : "false"; return true;
        case Kind::Int: out += fmt::format("{}", v.AsInt()); return true;
        case Kind::Float: {
            double f = v.AsFloat();
            // NaN differs from itself, and an infinity minus itself is NaN, hence not 0. JSON has
            // no form for either.
            if (f != f || f - f != 0) {
                err = fmt::format("json: unsupported value: {}", FormatFloat(f));
                return false;
            }
            out += JSONFloat(f);
            return true;
        }
        case Kind::List: {
            out += '[';
            bool first = true;
            for (auto& e : v.AsList()) {
                if (!first) out += ',';
                first = false;
                if (!AppendJSON(out, e, err, depth + 1)) return false;
            }
            out += ']';
            return true;
        }
        case Kind::Map:
        case Kind::Record: {
            out += '{';
            bool first = true;
            for (auto& [k, e] : v.Fields()) {
                if (!first) out += ',';
                first = false;
                AppendJSONString(out, k);
                out += ':';
                if (!AppendJSON(out, *e, err, depth + 1)) return false;
            }
            out += '}';
            return true;
        }
        case Kind::Func: err = "json: unsupported type: func"; return false;
        // The remaining kinds are read as text and written as a JSON string.
        default: AppendJSONString(out, v.AsString()); return true;
    }
}

// Writes a value as a JS expression. JS kind goes out verbatim and JSStr just gets its quotes,
// since its content is already in escaped form; the rest becomes JSON.
void AppendJSVal(std::string& out, const Value& v) {
    if (v.kind() == Kind::JS) {
        out += v.AsString();
        return;
    }
    if (v.kind() == Kind::JSStr) {
        out += '"';
        out += v.AsString();
        out += '"';
        return;
    }
    std::string b, err;
    bool ok;
    // A record that can print itself appears in the script as that text, not as an object with its
    // fields.
    if (v.kind() == Kind::Record && v.RecordMethods() && v.RecordMethods()->count("String")) {
        ok = AppendJSON(b, Value(v.String()), err, 0);
    } else {
        ok = AppendJSON(b, v, err, 0);
    }
    if (!ok) {
        std::string e;
        // Blanks "*" and "/" so that the message cannot end the comment it is put in. The "null"
        // behind it keeps the script a complete expression.
        for (char c : err) e += (c == '*' || c == '/') ? ' ' : c;
        out += " /* " + e + " */null ";
        return;
    }
    // Keeps a number or word from growing together with the script around it: "return" followed by
    // the value 5 gives "return 5 ". Strings, lists and objects begin and end with punctuation and
    // need no padding.
    bool pad = !b.empty() && (IsJSIdentPart(b.front()) || IsJSIdentPart(b.back()));
    if (pad) out += ' ';
    out += b;
    if (pad) out += ' ';
}

// One image candidate of a srcset: a safe URL, normalised, and a plain descriptor.
void AppendSrcsetElement(std::string& out, std::string_view s) {
    std::size_t start = 0;
    while (start < s.size() && IsHTMLSpace(s[start])) ++start;
    std::size_t end = s.size();
    for (std::size_t i = start; i < s.size(); ++i)
        if (IsHTMLSpace(s[i])) {
            end = i;
            break;
        }
    // The first word is the URL; the rest is the descriptor, such as " 2x".
    std::string_view url = s.substr(start, end - start);
    // The descriptor may hold letters, digits and white space alone. If either part fails, the
    // whole candidate is replaced by the placeholder.
    if (IsSafeURL(url) && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end), s.end(),
                                      [](char c) { return IsHTMLSpace(c) || AsciiAlnum(c); })) {
        out.append(s.substr(0, start));
        AppendURL(out, url, true);
        out.append(s.substr(end));
        return;
    }
    out += "#ZgotmplZ";
}

void AppendSrcset(std::string& out, std::string_view s, Kind k) {
    if (k == Kind::Srcset) {
        out.append(s);
        return;
    }
    // The value is a single URL, and a comma in it would split it into two candidates.
    if (k == Kind::URL) {
        std::string n;
        AppendURL(n, s, true);
        for (char c : n) {
            if (c == ',') out += "%2c";
            else out += c;
        }
        return;
    }
    std::size_t written = 0;
    // Runs one step past the end, so that the last candidate is handled like those before a comma:
    // "a.png 1x, b.png 2x" gives two, and the space after the comma is kept.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            AppendSrcsetElement(out, s.substr(written, i - written));
            if (i < s.size()) out += ',';
            written = i + 1;
        }
    }
}

// One escaper over text s of kind k (the kind matters only for the first of a chain).
void EscapeOne(Esc e, std::string_view s, Kind k, std::string& out) {
    const auto& t = T();
    switch (e) {
        case Esc::HTML:
            if (k == Kind::HTML) out.append(s);
            else AppendHTMLReplaced(out, s, t.html);
            return;
        case Esc::RCDATA: AppendHTMLReplaced(out, s, k == Kind::HTML ? t.htmlNorm : t.html); return;
        case Esc::Attr:
            // Tags mean nothing inside an attribute, so they are removed. The text is then escaped
            // without touching "&", as its references are already written.
            if (k == Kind::HTML) AppendHTMLReplaced(out, StripTags(s), t.htmlNorm);
            else AppendHTMLReplaced(out, s, t.html);
            return;
        case Esc::NoSpace:
            // With no value at all, the browser would take the next attribute as the value of this
            // one; a placeholder fills the gap.
            if (s.empty()) {
                out += "ZgotmplZ";
                return;
            }
            if (k == Kind::HTML) AppendReplaced(out, StripTags(s), t.nospaceNorm);
            else AppendReplaced(out, s, t.nospace);
            return;
        case Esc::NameFilter: {
            if (k == Kind::HTMLAttr) {
                out.append(s);
                return;
            }
            std::string l = Lower(s);
            // The name comes from data, so it must be letters and digits and belong to an
            // attribute of plain content. "title" passes; "onclick" and "href" give the
            // placeholder.
            if (l.empty() || AttrType(l) != AttrContent::Plain ||
                !std::all_of(l.begin(), l.end(), [](char c) { return AsciiAlnum(c); })) {
                out += "ZgotmplZ";
                return;
            }
            out += l;
            return;
        }
        // Output inside a comment is dropped, as EscText drops the comment itself.
        case Esc::Comment: return;
        case Esc::URLFilter:
            if (k == Kind::URL || IsSafeURL(s)) out.append(s);
            else out += "#ZgotmplZ";
            return;
        case Esc::URLNormalizer: AppendURL(out, s, true); return;
        // Even in a query, a value of kind URL keeps its reserved characters and existing %
        // escapes.
        case Esc::URLEscaper: AppendURL(out, s, k == Kind::URL); return;
        case Esc::JSVal: AppendJSVal(out, Value(std::string(s))); return;
        case Esc::JSStr: AppendJS(out, s, k == Kind::JSStr ? t.jsStrNorm : t.jsStr); return;
        case Esc::JSTmplLit: AppendJS(out, s, t.jsTmpl); return;
        case Esc::JSRegexp:
            // An empty value would leave "//", which starts a comment; this group matches the
            // empty text.
            if (s.empty()) out += "(?:)";
            else AppendJS(out, s, t.jsRegexp);
            return;
        case Esc::CSSEscaper: AppendCSS(out, s); return;
        case Esc::CSSValueFilter:
            if (k == Kind::CSS || CSSValueSafe(s)) out.append(s);
            else out += "ZgotmplZ";
            return;
        case Esc::Srcset: AppendSrcset(out, s, k); return;
    }
}

}  // namespace

// Prints v through the chain into out. In href="{{.X}}" the text "/a b&c" passes the filter
// unchanged, the normalizer makes it "/a%20b&c", and the attribute step writes "/a%20b&amp;c". An
// empty chain writes nothing, not even the value.
void ApplyEscapers(const std::vector<Esc>& escs, const Value& v, std::string& out) {
    if (escs.empty()) return;
    // Scratch texts for chains of escapers, kept per thread so that no render allocates them.
    thread_local std::string a, b;
    char num[32];
    std::string_view s;
    Kind k = v.kind();
    std::size_t i = 0;
    // JSVal needs the value itself, not its text, because lists and maps become JS literals. It
    // can only be handled this way as the first of the chain.
    if (escs[0] == Esc::JSVal) {
        if (escs.size() == 1) {
            AppendJSVal(out, v);
            return;
        }
        // Such a nested render on this thread would use the same two scratch strings, so the
        // result is completed in a local before it is moved into one of them.
        std::string js;  // a record's String method may render templates itself
        AppendJSVal(js, v);
        a = std::move(js);
        s = a;
        k = Kind::String;
        i = 1;
    } else if (v.IsText()) {
        s = v.AsString();
    } else if (k == Kind::Int) {
        auto r = std::to_chars(num, num + sizeof num, v.AsInt());
        s = std::string_view(num, static_cast<std::size_t>(r.ptr - num));
        k = Kind::String;
    } else if (k == Kind::Bool) {
        s = v.AsBool() ? "true" : "false";
        k = Kind::String;
    } else if (k == Kind::Null) {
        // Null prints as empty text, which NoSpace for one still turns into a placeholder.
        k = Kind::String;
    } else {
        a = v.String();
        s = a;
        k = Kind::String;
    }
    for (; i < escs.size(); ++i) {
        // The last escaper writes straight to out, so a chain of one needs no scratch text.
        if (i + 1 == escs.size()) {
            EscapeOne(escs[i], s, k, out);
            return;
        }
        // Writes into the string that does not hold the input; clearing the one s points into
        // would destroy the text being read.
        std::string& target = (s.data() == a.data()) ? b : a;
        target.clear();
        EscapeOne(escs[i], s, k, target);
        s = target;
        // The kind vouched for the original text only; after one step the result is ordinary text
        // to the next escaper.
        k = Kind::String;
    }
}

// Returns the escaped entry for a template used as a starting point, analysing it on first use. It
// adds to c.entries on success and to c.failures on error, so a later call gets the same answer
// without a new walk.
std::expected<const CompiledEntry*, Error> EscapeEntry(Compiled& c, std::string_view name) {
    if (auto f = c.failures.find(name); f != c.failures.end()) return std::unexpected(f->second);
    auto it = c.entries.find(name);
    if (it != c.entries.end() && it->second->done) return it->second.get();
    Escaper esc(c);
    Ctx out;
    const CompiledEntry* e = esc.Entry(name, Ctx{}, fmt::format("template: {}:", name), out);
    std::string err;
    if (!e) {
        err = out.err.empty() ? fmt::format("template: {}: escaping failed", name) : out.err;
    } else if (out.state != State::Text || !out.braces.empty()) {
        err = fmt::format("template: {}: ends in a non-text context: {}", name, out.String());
    }
    if (!err.empty()) {
        // Drops what this walk added, since those entries may be unfinished or point to ones that
        // are. Entries from earlier successful calls are not in the list and stay.
        for (auto& k : esc.created_) c.entries.erase(k);
        Error error{err};
        c.failures.emplace(std::string(name), error);
        return std::unexpected(error);
    }
    return e;
}

}  // namespace qrv::platform::tmpl::detail
