#include "platform/sanitize/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace qrv::platform::sanitize {
namespace {

using text::EqualFoldASCII;

// ---------------------------------------------------------------------------------------------
// Small text helpers

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimHTMLSpace(std::string_view s) {
    while (!s.empty() && isHTMLSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHTMLSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool allOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

// Identifiers and names: letters, digits and : - _ .
bool isNameChar(char c) { return isAlnum(c) || c == ':' || c == '-' || c == '_' || c == '.'; }

// A language tag such as en or en-GB.
bool isLanguageTag(std::string_view s) {
    std::size_t part = 0;
    if (s.empty()) return false;
    for (char c : s) {
        if (c == '-') {
            if (part == 0) return false;
            part = 0;
        } else if (isAlnum(c) && part < 8) {
            ++part;
        } else {
            return false;
        }
    }
    return part > 0;
}

bool isSmallNumber(std::string_view s) { return s.size() <= 6 && allOf(s, isDigit); }

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (EqualFoldASCII(value, o)) return true;
    return false;
}

// Replaces invalid UTF-8 and NUL by U+FFFD, as the parser does for the text it keeps.
std::string validUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t size = 1;
        char32_t r = text::DecodeRune(s, i, size);
        if (r == 0) r = 0xFFFD;
        if (r == 0xFFFD || r < 0x80) {
            text::AppendRune(out, r);
        } else {
            out.append(s.substr(i, size));
        }
        i += size;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Guard against input that makes the HTML parser slow or its tree huge.
//
// The tree builder scans its stack of open elements for many tags, so deep nesting costs time
// quadratic in the depth, and formatting elements left open are re-opened in every following
// block, which multiplies the tree. This scan follows the tags with a simpler stack that closes
// an element only on a matching end tag for the innermost one, so it never sees less nesting
// than the parser builds; it also counts the elements the parser may re-open.

constexpr std::size_t kMaxDepth = 512;

bool isVoidName(std::string_view n) {
    return isOneOf(
        n, {"area",  "base",   "br",    "col", "embed",    "hr",      "img",   "input", "keygen",  "link",    "meta",
            "param", "source", "track", "wbr", "basefont", "bgsound", "frame", "image", "isindex", "menuitem"});
}

bool isFormattingName(std::string_view n) {
    return isOneOf(n,
                   {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool isRawTextName(std::string_view n) {
    return isOneOf(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// Whether the start tag of `name` implicitly ends an open element `open` that is the innermost
// one (the parser ends at least these, often more): list items, paragraphs, table parts.
bool endsOpen(std::string_view name, std::string_view open) {
    if (name == open)
        return isOneOf(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rp", "rt", "rb", "rtc",
                              "tbody", "thead", "tfoot"});
    if (isOneOf(name, {"dt", "dd"})) return isOneOf(open, {"dt", "dd"});
    if (isOneOf(name, {"td", "th"})) return isOneOf(open, {"td", "th"});
    if (name == "tr") return isOneOf(open, {"td", "th"});
    if (isOneOf(name, {"tbody", "thead", "tfoot"})) return isOneOf(open, {"td", "th", "tr", "tbody", "thead", "tfoot"});
    return false;
}

std::size_t findFold(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (EqualFoldASCII(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// The lower-cased tag name that starts at `at`, and where it ends.
std::pair<std::string, std::size_t> tagNameAt(std::string_view html, std::size_t at) {
    std::size_t j = at;
    while (j < html.size() && !isHTMLSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    std::string name;
    name.reserve(j - at);
    for (std::size_t k = at; k < j; ++k) name.push_back(lower(html[k]));
    return {std::move(name), j};
}

// Just after the '>' that ends the tag scanned from `j`, quoted attribute values honoured;
// npos when no '>' ends it.
std::size_t tagEndFrom(std::string_view html, std::size_t j) {
    char quote = 0;
    for (; j < html.size(); ++j) {
        char c = html[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

bool tooComplex(std::string_view html) {
    struct Open {
        std::string name;
        bool formatting;
    };
    std::vector<Open> stack;
    std::size_t formatting = 0;
    std::size_t estimate = 0;
    const std::size_t budget = 4 * html.size() + 4096;
    bool inText = false;
    std::size_t i = 0;
    const std::size_t n = html.size();

    auto readName = [&](std::size_t at) { return tagNameAt(html, at); };
    // Skips to just after the '>' that ends a tag (to the end when none does).
    auto skipTag = [&](std::size_t j) { return std::min(tagEndFrom(html, j), n); };
    auto pop = [&] {
        if (stack.back().formatting) --formatting;
        stack.pop_back();
    };

    while (i < n) {
        if (html[i] != '<' || i + 1 >= n) {
            if (!inText) {
                estimate += formatting;
                inText = true;
            }
            ++i;
            continue;
        }
        char next = html[i + 1];
        if (next == '!' && html.substr(i, 4) == "<!--") {
            std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? n : end + 3;
            continue;
        }
        if (next == '!' || next == '?') {
            i = skipTag(i + 2);
            continue;
        }
        if (next == '/' && i + 2 < n && isAlpha(html[i + 2])) {
            auto [name, j] = readName(i + 2);
            if (!stack.empty() && stack.back().name == name) pop();
            i = skipTag(j);
            inText = false;
            continue;
        }
        if (!isAlpha(next)) {
            ++i;
            continue;
        }
        auto [name, j] = readName(i + 1);
        i = skipTag(j);
        inText = false;
        estimate += 1 + formatting;
        if (estimate > budget) return true;
        if (name == "plaintext") break;
        if (isVoidName(name)) continue;
        while (!stack.empty() && endsOpen(name, stack.back().name)) pop();
        if (isRawTextName(name)) {
            std::size_t end = findFold(html, "</" + name, i);
            i = end == std::string_view::npos ? n : end;
            continue;
        }
        bool f = isFormattingName(name);
        stack.push_back({std::move(name), f});
        if (f) ++formatting;
        if (stack.size() > kMaxDepth) return true;
    }
    return estimate > budget;
}

// ---------------------------------------------------------------------------------------------
// Balance

// Start tags that may change how the parser goes on even when closed again (document-level and
// frame elements, foreign content, the tags that end the tokenizer's normal state).
bool breaksBalance(std::string_view n) {
    return isRawTextName(n) ||
           isOneOf(n, {"plaintext", "html",     "head",   "body",   "frameset", "frame",   "svg",
                       "math",      "template", "select", "option", "optgroup", "caption", "colgroup",
                       "col",       "tfoot",    "form",   "image",  "isindex",  "listing", "keygen"});
}

}  // namespace

void Balance::Reset() {
    open_.clear();
    broken_ = false;
}

void Balance::Feed(std::string_view html) {
    const std::size_t n = html.size();
    std::size_t i = 0;
    auto readName = [&](std::size_t at) { return tagNameAt(html, at); };
    auto tagEnd = [&](std::size_t j) { return tagEndFrom(html, j); };
    while (!broken_ && i < n) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n) return;
        char next = html[lt + 1];
        if (next == '!') {
            if (html.substr(lt, 4) != "<!--") {
                broken_ = true;  // doctype, CDATA, bogus comments
                return;
            }
            std::size_t end = html.find("-->", lt + 4);
            if (end == std::string_view::npos || lt + 4 > end) {
                broken_ = true;
                return;
            }
            i = end + 3;
            continue;
        }
        if (next == '/' && lt + 2 < n && isAlpha(html[lt + 2])) {
            auto [name, j] = readName(lt + 2);
            i = tagEnd(j);
            if (i == std::string_view::npos) {
                broken_ = true;
                return;
            }
            if (!open_.empty() && open_.back() == name) {
                open_.pop_back();
            } else if (!open_.empty() || name == "body" || name == "html") {
                broken_ = true;  // the parser closes other elements for it, or leaves the body
            }
            continue;
        }
        if (!isAlpha(next)) {
            if (next == '?') {
                broken_ = true;
                return;
            }
            i = lt + 1;
            continue;
        }
        auto [name, j] = readName(lt + 1);
        i = tagEnd(j);
        if (i == std::string_view::npos || breaksBalance(name)) {
            broken_ = true;
            return;
        }
        if (!isVoidName(name)) open_.push_back(std::move(name));
    }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Policies// ---------------------------------------------------------------------------------------------
// Policies

bool isAllowedElement(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_A:
        case GUMBO_TAG_ABBR:
        case GUMBO_TAG_ACRONYM:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_B:
        case GUMBO_TAG_BDI:
        case GUMBO_TAG_BDO:
        case GUMBO_TAG_BIG:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_CITE:
        case GUMBO_TAG_CODE:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_COLGROUP:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_DFN:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_EM:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_I:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_INS:
        case GUMBO_TAG_KBD:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_MARK:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_P:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_Q:
        case GUMBO_TAG_RP:
        case GUMBO_TAG_RT:
        case GUMBO_TAG_RUBY:
        case GUMBO_TAG_S:
        case GUMBO_TAG_SAMP:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_SMALL:
        case GUMBO_TAG_SPAN:
        case GUMBO_TAG_STRIKE:
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_SUB:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_SUP:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TIME:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TT:
        case GUMBO_TAG_U:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_VAR:
        case GUMBO_TAG_WBR: return true;
        default: return false;
    }
}

// Elements removed together with everything inside them, under both policies: their content
// is code, styling or a fallback that makes no sense as text.
bool dropsContent(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_XMP:
        case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_META:
        case GUMBO_TAG_LINK:
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_PARAM:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH: return true;
        default: return false;
    }
}

bool isVoid(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_BR:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_WBR: return true;
        default: return false;
    }
}

// The value to keep for an attribute of an allowed element, or false to drop the attribute.
bool allowAttribute(GumboTag tag, std::string_view name, std::string_view value, std::string& kept) {
    kept.assign(value);
    // Global attributes.
    if (name == "id") return allOf(value, isNameChar);
    if (name == "title") return true;
    if (name == "lang") return isLanguageTag(value);
    if (name == "dir") return isOneOf(value, {"ltr", "rtl", "auto"});

    switch (tag) {
        case GUMBO_TAG_A:
            if (name == "href") return IsAllowedURL(value);
            if (name == "name") return allOf(value, isNameChar);
            if (name == "hreflang") return isLanguageTag(value);
            return false;
        case GUMBO_TAG_IMG:
            if (name == "src") return IsAllowedURL(value);
            if (name == "alt") return true;
            if (name == "width" || name == "height") return isSmallNumber(value);
            return false;
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_Q: return name == "cite" && IsAllowedURL(value);
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_INS:
            if (name == "cite") return IsAllowedURL(value);
            return name == "datetime";
        case GUMBO_TAG_TIME: return name == "datetime";
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: {
            if (name == "colspan" || name == "rowspan") return isSmallNumber(value);
            if (name == "align") return isOneOf(value, {"left", "right", "center", "justify"});
            if (tag == GUMBO_TAG_TH && name == "scope") return isOneOf(value, {"row", "col", "rowgroup", "colgroup"});
            if (tag == GUMBO_TAG_TH && name == "abbr") return true;
            if (name == "style") {
                // Only the alignment of table cells, in the one form the renderer writes.
                auto v = trimHTMLSpace(value);
                if (!v.empty() && v.back() == ';') v.remove_suffix(1);
                for (std::string_view a : {"left", "center", "right"}) {
                    std::string expected = "text-align: " + std::string(a);
                    std::string compact = "text-align:" + std::string(a);
                    if (EqualFoldASCII(v, expected) || EqualFoldASCII(v, compact)) {
                        kept = expected;
                        return true;
                    }
                }
            }
            return false;
        }
        case GUMBO_TAG_COL:
        case GUMBO_TAG_COLGROUP: return name == "span" && isSmallNumber(value);
        case GUMBO_TAG_OL:
            if (name == "start") {
                auto v = value;
                if (!v.empty() && v.front() == '-') v.remove_prefix(1);
                return isSmallNumber(v);
            }
            if (name == "type") return value == "1" || value == "a" || value == "A" || value == "i" || value == "I";
            if (name == "reversed") return value.empty();
            return false;
        case GUMBO_TAG_LI: return name == "value" && isSmallNumber(value);
        case GUMBO_TAG_CODE:
            // The language of a fenced code block.
            if (name == "class" && value.starts_with("language-") && value.size() > 9) {
                return std::all_of(value.begin() + 9, value.end(), [](char c) {
                    return isAlnum(c) || c == '-' || c == '_' || c == '+' || c == '#' || c == '.';
                });
            }
            return false;
        case GUMBO_TAG_DETAILS: return name == "open" && value.empty();
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Walker

struct Output {
    GumboOutput* out;
    ~Output() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

std::string_view originalTagName(const GumboElement& el) { return gumbo_normalized_tagname(el.tag); }

bool keepsLeadingNewline(GumboTag tag) {
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_TEXTAREA;
}

void writeStartTag(std::string& out, const GumboElement& el, bool& written) {
    written = false;
    std::string attrs;
    std::string kept;
    bool hasHref = false;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        std::string_view name = attr->name;
        if (!allowAttribute(el.tag, name, attr->value, kept)) continue;
        if (name == "href" || name == "src") {
            // Addresses keep their surrounding blanks out.
            kept = std::string(trimHTMLSpace(kept));
        }
        if (name == "href") hasHref = true;
        attrs.push_back(' ');
        attrs.append(name);
        attrs.append("=\"");
        AppendEscaped(attrs, kept);
        attrs.push_back('"');
    }
    if (el.tag == GUMBO_TAG_A) {
        if (hasHref) attrs.append(" rel=\"nofollow\"");
        if (attrs.empty()) return;  // an anchor with nothing left is only its text
    }
    if (el.tag == GUMBO_TAG_IMG && attrs.find(" src=\"") == std::string::npos) return;
    out.push_back('<');
    out.append(originalTagName(el));
    out.append(attrs);
    out.append(isVoid(el.tag) ? " />" : ">");
    written = true;
}

void walk(std::string& out, const GumboNode* root, Policy policy) {
    struct Frame {
        const GumboNode* node;
        unsigned next;
        bool closeTag;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboElement& el = top.node->v.element;
        if (top.next >= el.children.length) {
            if (top.closeTag) {
                out.append("</");
                out.append(originalTagName(el));
                out.push_back('>');
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(el.children.data[top.next]);
        bool first = top.next == 0;
        ++top.next;
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE: {
                std::string_view t = child->v.text.text;
                if (first && top.closeTag && keepsLeadingNewline(el.tag) && t.starts_with('\n')) out.push_back('\n');
                AppendEscaped(out, t);
                break;
            }
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& c = child->v.element;
                // Foreign content (SVG, MathML) goes whole: its rules differ from HTML's.
                if (c.tag_namespace != GUMBO_NAMESPACE_HTML || dropsContent(c.tag)) break;
                bool written = false;
                if (policy == Policy::UserContent && isAllowedElement(c.tag)) writeStartTag(out, c, written);
                if (written && isVoid(c.tag)) break;
                stack.push_back({child, 0, written});
                break;
            }
            default:  // comments, CDATA, templates, the document
                break;
        }
    }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\'': rep = "&#39;"; break;
            case '"': rep = "&#34;"; break;
            default: continue;
        }
        out.append(text.substr(start, i - start));
        out.append(rep);
        start = i + 1;
    }
    out.append(text.substr(start));
}

bool IsAllowedURL(std::string_view url) {
    url = trimHTMLSpace(url);
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // Browsers drop tabs and line breaks inside addresses ("java\tscript:"), so no control
        // character is let through at all.
        if (u < 0x20 || u == 0x7f) return false;
    }
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) return false;
    }
    std::size_t colon = url.find(':');
    std::size_t delimiter = url.find_first_of("/?#");
    if (colon == std::string_view::npos || (delimiter != std::string_view::npos && delimiter < colon))
        return true;  // relative
    std::string_view scheme = url.substr(0, colon);
    // A colon in the first segment is either a scheme or an address that does not parse.
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme)
        if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    return EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https") || EqualFoldASCII(scheme, "mailto");
}

std::string Sanitize(std::string_view html, Policy policy) {
    std::string out;
    if (html.empty()) return out;
    if (tooComplex(html)) {
        AppendEscaped(out, validUTF8(html));
        return out;
    }
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    Output parsed{gumbo_parse_with_options(&options, html.data(), html.size())};
    if (parsed.out == nullptr || parsed.out->root == nullptr) return out;
    out.reserve(html.size() + html.size() / 8);
    walk(out, parsed.out->root, policy);
    return out;
}

}  // namespace qrv::platform::sanitize
