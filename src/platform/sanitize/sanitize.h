// Allow-list HTML sanitiser: parses text as the content of a page body and writes back only
// what a policy allows, so that user-written HTML can be shown without running anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qrv::platform::sanitize {

enum class Policy {
    // Formatting, headings, lists, tables, quotations, code, images and links with harmless
    // attributes. Link and image addresses must parse and be relative or use http, https or
    // mailto; every link gets rel="nofollow". Scripts, styles, forms, frames, embedded
    // objects, SVG and MathML and every event or style attribute are removed.
    UserContent,
    // Every element and attribute removed; only the text remains, escaped.
    Strict,
};

// The sanitised form of html. Text and attribute values are written with &amp; &lt; &gt;
// &#39; &#34; for the five special characters; empty elements are closed with " />".
// Input nested too deeply (or built to make the parser amplify it) is not parsed at all: it is
// returned escaped as plain text, which keeps every character visible and inert.
std::string Sanitize(std::string_view html, Policy policy);

inline std::string UserContent(std::string_view html) { return Sanitize(html, Policy::UserContent); }
inline std::string Strict(std::string_view html) { return Sanitize(html, Policy::Strict); }

// Follows HTML written in parts (each ending outside any tag) and tells whether all of it so far
// is balanced: every element but the empty ones closed by its own end tag, in order, and no
// comment, raw text or tag left open. The parser ends balanced HTML where it began, so balanced
// runs give the same result sanitised one by one as sanitised together; a long text is thus
// sanitised in runs of bounded size, whose parse trees are small. It errs only towards
// "not balanced" (an element the parser would close by itself, foreign content).
class Balance {
public:
    void Feed(std::string_view html);
    bool Balanced() const { return !broken_ && open_.empty(); }
    void Reset();

private:
    std::vector<std::string> open_;
    bool broken_ = false;
};

// The text with & < > ' " written as character references.
void AppendEscaped(std::string& out, std::string_view text);

// Whether an address may stand in a link or image of user content: it parses, contains no
// control characters, and is relative or uses http, https or mailto.
bool IsAllowedURL(std::string_view url);

}  // namespace qrv::platform::sanitize
