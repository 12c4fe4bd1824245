#include "web/util/util.h"

// lowdown.h uses the queue macros without including them.
#include <sys/queue.h>

#include <lowdown.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sanitize/sanitize.h"
#include "platform/text/text.h"

namespace qrv::web::util {
namespace {

namespace sanitize = qrv::platform::sanitize;

// Deeper Markdown nesting (quotes in quotes, lists in lists) is not rendered; the text is
// shown as it was written instead.
constexpr std::size_t kMaxDepth = 128;

lowdown_opts options() {
    lowdown_opts o;
    std::memset(&o, 0, sizeof o);
    o.type = LOWDOWN_HTML;
    o.maxdepth = kMaxDepth;
    o.feat = LOWDOWN_TABLES | LOWDOWN_FENCED | LOWDOWN_AUTOLINK | LOWDOWN_STRIKE | LOWDOWN_NOINTEM | LOWDOWN_DEFLIST |
             LOWDOWN_ATTRS | LOWDOWN_COMMONMARK;
    // Raw HTML passes through to the sanitiser, which decides what stays.
    o.oflags = LOWDOWN_SMARTY;
    return o;
}

// The renderer's time grows with the square of the text it is given for several constructs
// (quotes, brackets, unclosed tags and addresses), across blank lines too. So a long text is
// rendered in pieces, cut only between top-level blocks that rendering the whole would also end
// there, which gives the same HTML; a piece that is still too costly is cut at such places into
// small pieces. A single block that cannot be cut is rendered whole unless its own rendering
// would be quadratic (a hostile text): only then is it cut where it does not end.
constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kSmall = 1024;
// Risky characters times the length of the piece they stand in.
constexpr std::size_t kRiskBudget = 10'000'000;
// The same across the inline runs of one block (list items, quoted paragraphs), whose mutual cost
// is far lower than that of characters within one run.
constexpr std::size_t kBlockRiskBudget = 100 * kRiskBudget;
// Link reference definitions are repeated into every piece up to this size in total.
constexpr std::size_t kMaxReferences = 4 * 1024;
// The longest piece given to the renderer at once. Beyond about this size its time per byte
// grows many times over for any text (its buffers grow in small steps, and each step of a large
// buffer costs about its size), so a longer block that no cut point divides is cut where it
// does not end; no block of a real text comes near it.
constexpr std::size_t kMaxPiece = 32 * 1024;
// A block found to render in about linear time (bounded risky characters) may be twice as long.
constexpr std::size_t kMaxFastBlock = 2 * kMaxPiece;

bool isRisky(char c) {
    return c == '"' || c == '\'' || c == '[' || c == '<' || c == '@' || c == '`' || c == '_' || c == '*' || c == '(';
}

std::size_t riskyCount(std::string_view piece) {
    std::size_t n = 0;
    for (char c : piece) n += isRisky(c);
    return n;
}

std::size_t risk(std::string_view piece) { return riskyCount(piece) * piece.size(); }

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view indentUpTo3(std::string_view line) {
    std::size_t i = 0;
    while (i < 3 && i < line.size() && line[i] == ' ') ++i;
    return line.substr(i);
}

// The fence character and length of a fence line ("```go", "~~~~"), or 0.
std::pair<char, std::size_t> fenceOf(std::string_view line) {
    std::string_view l = indentUpTo3(line);
    if (l.empty() || (l[0] != '`' && l[0] != '~')) return {0, 0};
    std::size_t n = 0;
    while (n < l.size() && l[n] == l[0]) ++n;
    // "```code```" is code within a line: the words after a backtick fence hold no backtick.
    if (n < 3 || (l[0] == '`' && l.find('`', n) != std::string_view::npos)) return {0, 0};
    return {l[0], n};
}

bool isReferenceDefinition(std::string_view line) {
    std::string_view l = indentUpTo3(line);
    if (!l.starts_with('[')) return false;
    std::size_t close = l.find("]:");
    return close != std::string_view::npos && close > 1 && close < 1000;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpaceOrEnd(std::string_view l, std::size_t i) {
    return i >= l.size() || l[i] == ' ' || l[i] == '\t' || l[i] == '\r' || l[i] == '\n';
}

// Whether the line (without its indentation) starts a list item: "-", "*" or "+", or up to nine
// digits and "." or ")", followed by white space or the line end.
bool isListMarker(std::string_view l) {
    if (l.empty()) return false;
    if (l[0] == '-' || l[0] == '*' || l[0] == '+') return isSpaceOrEnd(l, 1);
    std::size_t n = 0;
    while (n < l.size() && n < 10 && isDigit(l[n])) ++n;
    return n > 0 && n <= 9 && n < l.size() && (l[n] == '.' || l[n] == ')') && isSpaceOrEnd(l, n + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tags whose HTML block the renderer keeps open, across blank lines, until the closing tag.
bool isBlockTag(std::string_view tag) {
    static constexpr std::string_view kTags[] = {
        "address",  "article", "aside",    "blockquote", "body",       "center",  "del",    "details", "dialog",
        "dir",      "div",     "dl",       "fieldset",   "figcaption", "figure",  "footer", "form",    "frame",
        "frameset", "h1",      "h2",       "h3",         "h4",         "h5",      "h6",     "head",    "header",
        "html",     "iframe",  "ins",      "legend",     "li",         "main",    "math",   "menu",    "nav",
        "noscript", "ol",      "p",        "pre",        "script",     "section", "style",  "summary", "table",
        "tbody",    "td",      "textarea", "tfoot",      "th",         "thead",   "title",  "tr",      "ul",
    };
    for (std::string_view t : kTags)
        if (t == tag) return true;
    return false;
}

// Finds where the HTML blocks of a text close: the first closing text ("</div", "-->") at or
// after a position, without regard to case; each closing text is searched through the text
// about once.
class HTMLClosings {
public:
    explicit HTMLClosings(std::string_view text) : text_(text) {}

    // The end of the line that holds the first closing text at or after `from`; npos when none.
    std::size_t After(const std::string& closing, std::size_t from) {
        if (lowered_.size() != text_.size()) {
            lowered_.resize(text_.size());
            std::transform(text_.begin(), text_.end(), lowered_.begin(), lower);
        }
        Search& s = searches_[closing];
        // A search from an earlier position is still right when it found nothing, or found a
        // place at or after this one.
        if (!s.done || s.from > from || (s.found != std::string::npos && s.found < from)) {
            s = {true, from, lowered_.find(closing, from)};
        }
        if (s.found == std::string::npos) return std::string::npos;
        std::size_t nl = lowered_.find('\n', s.found);
        return nl == std::string::npos ? lowered_.size() : nl + 1;
    }

private:
    struct Search {
        bool done = false;
        std::size_t from = 0;
        std::size_t found = std::string::npos;
    };
    std::string_view text_;
    std::string lowered_;
    std::map<std::string, Search, std::less<>> searches_;
};

// The closing text of an HTML block the line opens ("</div", "-->"), or empty.
std::string htmlBlockClosing(std::string_view line) {
    std::string_view l = indentUpTo3(line);
    if (l.starts_with("<!--")) return "-->";
    if (l.size() < 2 || l[0] != '<') return {};
    std::size_t n = 1;
    std::string tag;
    while (n < l.size() && n < 12 && (std::isalnum(static_cast<unsigned char>(l[n])) != 0))
        tag.push_back(lower(l[n++]));
    if (tag.empty() || !isBlockTag(tag)) return {};
    if (n < l.size() && l[n] != '>' && l[n] != '/' && !isSpaceOrEnd(l, n)) return {};
    return "</" + tag;
}

// The offsets of the lines before which the text may be cut: a line that starts, at the left
// margin, a top-level block after a blank line, and that continues none of the blocks before
// it (a list, a block quote, a table, a definition list, indented code or continuation text,
// fenced code, an HTML block). Link reference definitions outside fences are collected into
// references, when given.
std::vector<std::size_t> cutPoints(std::string_view text, std::string* references, bool& referencesFit) {
    std::vector<std::size_t> cuts;
    const std::vector<std::string_view> all = lines(text);
    HTMLClosings closings(text);
    char fence = 0;
    std::size_t fenceLength = 0;
    std::size_t htmlEnd = 0;  // no cut before this offset: an HTML block is open
    bool previousBlank = false;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < all.size(); offset += all[i].size(), ++i) {
        std::string_view line = all[i];
        const bool blank = isBlank(line);
        if (fence != 0) {
            auto [c, n] = fenceOf(line);
            if (c == fence && n >= fenceLength && isBlank(indentUpTo3(line).substr(n))) fence = 0;
            previousBlank = false;
            continue;
        }
        if (!blank && previousBlank && offset >= htmlEnd && offset > 0) {
            const char first = line[0];
            bool starts = first != ' ' && first != '\t' && first != '>' && first != '|' && first != ':' &&
                          !isListMarker(line) && line.find('|') == std::string_view::npos;
            // A term line, whose definition follows, may continue the definition list before it.
            if (starts && i + 1 < all.size() && indentUpTo3(all[i + 1]).starts_with(':')) starts = false;
            if (starts) cuts.push_back(offset);
        }
        if (!blank && offset >= htmlEnd) {
            std::string closing = htmlBlockClosing(line);
            if (!closing.empty()) {
                std::size_t end = closings.After(closing, offset + 1);
                if (end != std::string::npos) htmlEnd = end;
            }
        }
        auto [c, n] = fenceOf(line);
        if (c != 0 && offset >= htmlEnd) {
            fence = c;
            fenceLength = n;
        } else if (references != nullptr && offset >= htmlEnd && isReferenceDefinition(line)) {
            if (references->size() + line.size() + 1 <= kMaxReferences) {
                references->append(line);
                if (!line.ends_with('\n')) references->push_back('\n');
            } else {
                referencesFit = false;
            }
        }
        previousBlank = blank;
    }
    return cuts;
}

// Splits text at its cut points into pieces of at least limit bytes where it can.
void splitAtBlocks(std::string_view text, std::size_t limit, std::vector<std::string>& out, std::string* references,
                   bool& referencesFit) {
    std::size_t start = 0;
    for (std::size_t cut : cutPoints(text, references, referencesFit)) {
        if (cut - start < limit) continue;
        out.emplace_back(text.substr(start, cut - start));
        start = cut;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
}

// Whether a line is the separator under a table's header ("|---|:--:|", "--|--").
bool isTableSeparator(std::string_view line) {
    std::string_view l = indentUpTo3(line);
    bool dash = false, pipe = false;
    for (char c : l) {
        if (c == '-') dash = true;
        else if (c == '|') pipe = true;
        else if (c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return dash && (pipe || l.find(':') != std::string_view::npos);
}

// Whether one block renders in about linear time: no inline run (the lines of a paragraph, a
// list item, a quoted paragraph, a table row) is risky beyond the budget, nor the block as a
// whole beyond the block budget.
bool blockRendersFast(std::string_view block) {
    if (riskyCount(block) * block.size() > kBlockRiskBudget) return false;
    const std::vector<std::string_view> all = lines(block);
    std::size_t runSize = 0, runRisky = 0;
    bool table = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string_view content = all[i];
        while (!content.empty() && (content[0] == ' ' || content[0] == '\t' || content[0] == '>'))
            content.remove_prefix(1);
        const bool blank = isBlank(content);
        if (blank) table = false;
        if (!table && !blank && i + 1 < all.size() && all[i].find('|') != std::string_view::npos &&
            isTableSeparator(all[i + 1]))
            table = true;
        if (blank || table || isListMarker(content)) {
            if (runSize * runRisky > kRiskBudget) return false;
            runSize = runRisky = 0;
        }
        runSize += all[i].size();
        runRisky += riskyCount(all[i]);
    }
    return runSize * runRisky <= kRiskBudget;
}

// A line longer than limit as parts of at most limit bytes, cut at a blank where there is one
// and never inside a UTF-8 sequence; each part ends with a line break.
void cutLine(std::string_view line, std::size_t limit, std::vector<std::string>& parts) {
    while (line.size() > limit) {
        std::size_t cut = line.rfind(' ', limit);
        if (cut == std::string_view::npos || cut < limit / 2) {
            cut = limit;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0) cut = limit;
        }
        parts.emplace_back(line.substr(0, cut));
        parts.back().push_back('\n');
        line.remove_prefix(cut);
    }
    parts.emplace_back(line);
}

// The last resort for a block whose own rendering is quadratic: cut at a blank line outside
// fenced code once a piece holds limit bytes, and at a line end once it holds twice as much
// (closing an open fence and opening it again in the next piece), overlong lines cut too.
void cutAnywhere(std::string_view text, std::size_t limit, std::vector<std::string>& out) {
    std::string current;
    char fence = 0;
    std::size_t fenceLength = 0;
    std::string fenceLine;
    std::vector<std::string> parts;
    for (std::string_view whole : lines(text)) {
        parts.clear();
        cutLine(whole, 2 * limit, parts);
        for (const std::string& line : parts) {
            auto [c, n] = fenceOf(line);
            if (fence == 0 && c != 0) {
                fence = c;
                fenceLength = n;
                fenceLine = line;
                if (!fenceLine.ends_with('\n')) fenceLine.push_back('\n');
            } else if (fence != 0 && c == fence && n >= fenceLength && isBlank(indentUpTo3(line).substr(n))) {
                fence = 0;
            }
            current.append(line);
            if (fence == 0 && isBlank(line) && current.size() >= limit) {
                out.push_back(std::move(current));
                current.clear();
            } else if (current.size() >= 2 * limit) {
                if (fence != 0) {
                    if (!current.ends_with('\n')) current.push_back('\n');
                    current.append(fenceLength, fence);
                    current.push_back('\n');
                }
                out.push_back(std::move(current));
                current.clear();
                if (fence != 0) current = fenceLine;
            }
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
}

std::vector<std::string> pieces(std::string_view markdown) {
    std::vector<std::string> chunks;
    std::string references;
    bool referencesFit = true;
    splitAtBlocks(markdown, kChunk, chunks, &references, referencesFit);
    std::vector<std::string> out;
    std::vector<std::string> small;
    auto keep = [&out](std::string& piece, std::size_t limit) {
        if (piece.size() <= limit) out.push_back(std::move(piece));
        else cutAnywhere(piece, limit / 2, out);
    };
    for (auto& chunk : chunks) {
        if (risk(chunk) <= kRiskBudget) {
            keep(chunk, kMaxPiece);
            continue;
        }
        small.clear();
        splitAtBlocks(chunk, kSmall / 2, small, nullptr, referencesFit);
        for (auto& piece : small) {
            if (risk(piece) <= kRiskBudget) keep(piece, kMaxPiece);
            else if (blockRendersFast(piece)) keep(piece, kMaxFastBlock);
            else cutAnywhere(piece, kSmall / 2, out);
        }
    }
    if (out.size() > 1 && referencesFit && !references.empty()) {
        for (auto& piece : out) {
            if (piece.find('[') != std::string::npos) {
                piece.append("\n\n");
                piece.append(references);
            }
        }
    }
    return out;
}

// The rendered HTML is sanitised in runs of about this size that end balanced (which gives what
// sanitising it whole gives), so that the parser's tree of a long text stays small.
constexpr std::size_t kSanitizeRun = 64 * 1024;

std::string render(std::string_view markdown, sanitize::Policy policy) {
    std::string trimmed = platform::text::TrimSpace(markdown);
    if (trimmed.empty()) return {};
    std::string out;
    std::string html;  // rendered, not yet sanitised
    std::string part;
    sanitize::Balance balance;
    bool first = true;
    for (const auto& piece : pieces(trimmed)) {
        // The renderer separates blocks by an empty line and ends its output with a line break.
        if (!first) (html.empty() ? out : html) += '\n';
        first = false;
        const std::size_t start = html.size();
        if (RenderMarkdown(piece, part)) {
            html += part;
        } else {
            // Nested beyond the renderer's limit: shown as the text it is.
            html += "<p>";
            sanitize::AppendEscaped(html, piece);
            html += "</p>\n";
        }
        balance.Feed(std::string_view(html).substr(start));
        if (html.size() >= kSanitizeRun && balance.Balanced()) {
            out += sanitize::Sanitize(html, policy);
            html.clear();
            balance.Reset();
        }
    }
    if (!html.empty()) out += sanitize::Sanitize(html, policy);
    return platform::text::TrimSpace(out);
}

}  // namespace

bool RenderMarkdown(std::string_view markdown, std::string& html) {
    html.clear();
    if (markdown.empty()) return true;
    lowdown_opts o = options();
    char* out = nullptr;
    std::size_t size = 0;
    int ok = lowdown_buf(&o, markdown.data(), markdown.size(), &out, &size, nullptr);
    if (ok && out != nullptr) html.assign(out, size);
    std::free(out);
    return ok != 0;
}

std::string ParseMarkdown(std::string_view markdown) { return render(markdown, sanitize::Policy::UserContent); }

std::string Sanitize(std::string_view html) { return sanitize::Sanitize(html, sanitize::Policy::UserContent); }

std::string CutMarkdown(std::string_view markdown) { return render(markdown, sanitize::Policy::Strict); }

namespace {

std::size_t entryBytes(std::string_view markdown, const std::string& html) {
    // The bookkeeping of an entry (list node, index slot, shared result) counted roughly.
    return markdown.size() + html.size() + 128;
}

}  // namespace

MarkdownCache::MarkdownCache(std::size_t maxBytes) : shardBytes_(maxBytes / 2 / kShards), longBytes_(maxBytes / 2) {}

std::string MarkdownCache::Parse(std::string_view markdown) {
    const bool isLong = markdown.size() > shardBytes_ / 4;
    if (isLong && markdown.size() > longBytes_) return ParseMarkdown(markdown);
    Shard& s = isLong ? long_ : shards_[std::hash<std::string_view>{}(markdown) % kShards];
    const std::size_t bound = isLong ? longBytes_ : shardBytes_;
    std::shared_ptr<const std::string> found;
    {
        std::lock_guard guard(s.mu);
        if (auto it = s.index.find(markdown); it != s.index.end()) {
            s.order.splice(s.order.begin(), s.order, it->second);
            found = it->second->html;
        }
    }
    if (found) return *found;  // copied outside the lock
    auto html = std::make_shared<const std::string>(ParseMarkdown(markdown));
    std::size_t size = entryBytes(markdown, *html);
    if (size > bound) return *html;
    std::lock_guard guard(s.mu);
    if (!s.index.contains(markdown)) {
        s.order.push_front(Entry{std::string(markdown), html});
        s.index.emplace(s.order.front().markdown, s.order.begin());
        s.bytes += size;
        while (s.bytes > bound) {
            const Entry& last = s.order.back();
            s.bytes -= entryBytes(last.markdown, *last.html);
            s.index.erase(last.markdown);
            s.order.pop_back();
        }
    }
    return *html;
}

std::size_t MarkdownCache::Bytes() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
        std::lock_guard guard(s.mu);
        total += s.bytes;
    }
    std::lock_guard guard(long_.mu);
    total += long_.bytes;
    return total;
}

}  // namespace qrv::web::util
