#include "web/util/util.h"

// lowdown.h uses the queue macros without including them.
#include <sys/queue.h>

#include <lowdown.h>

#include <cstdlib>
#include <cstring>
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
    o.feat = LOWDOWN_TABLES | LOWDOWN_FENCED | LOWDOWN_AUTOLINK | LOWDOWN_STRIKE | LOWDOWN_NOINTEM |
             LOWDOWN_DEFLIST | LOWDOWN_ATTRS | LOWDOWN_COMMONMARK;
    // Raw HTML passes through to the sanitiser, which decides what stays.
    o.oflags = LOWDOWN_SMARTY;
    return o;
}

// The renderer's time grows with the square of the text it is given for several constructs
// (quotes, brackets, unclosed tags and addresses), across blank lines too. So a long text is
// rendered in pieces of whole blocks, split at blank lines outside fenced code, which gives the
// same HTML for ordinary texts; a piece that is still too costly is cut into small pieces.
constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kSmall = 1024;
// Risky characters times the length of the piece they stand in.
constexpr std::size_t kRiskBudget = 10'000'000;
// Link reference definitions are repeated into every piece up to this size in total.
constexpr std::size_t kMaxReferences = 4 * 1024;

bool isRisky(char c) {
    return c == '"' || c == '\'' || c == '[' || c == '<' || c == '@' || c == '`' || c == '_' || c == '*' || c == '(';
}

std::size_t risk(std::string_view piece) {
    std::size_t n = 0;
    for (char c : piece) n += isRisky(c);
    return n * piece.size();
}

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
    return n >= 3 ? std::pair{l[0], n} : std::pair{char(0), std::size_t(0)};
}

bool isReferenceDefinition(std::string_view line) {
    std::string_view l = indentUpTo3(line);
    if (!l.starts_with('[')) return false;
    std::size_t close = l.find("]:");
    return close != std::string_view::npos && close > 1 && close < 1000;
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

// Splits text into pieces of whole blocks: at a blank line outside fenced code once a piece
// holds limit bytes, and at a line end once it holds twice as much (closing an open fence and
// opening it again in the next piece). Link reference definitions outside fences are
// collected into references, when given.
void split(std::string_view text, std::size_t limit, std::vector<std::string>& out, std::string* references,
           bool& referencesFit) {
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
            } else if (fence == 0 && references != nullptr && isReferenceDefinition(line)) {
                if (references->size() + line.size() + 1 <= kMaxReferences) {
                    references->append(line);
                    if (!line.ends_with('\n')) references->push_back('\n');
                } else {
                    referencesFit = false;
                }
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
    split(markdown, kChunk, chunks, &references, referencesFit);
    std::vector<std::string> out;
    for (auto& chunk : chunks) {
        if (risk(chunk) > kRiskBudget)
            split(chunk, kSmall / 2, out, nullptr, referencesFit);
        else
            out.push_back(std::move(chunk));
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

std::string render(std::string_view markdown, sanitize::Policy policy) {
    std::string trimmed = platform::text::TrimSpace(markdown);
    if (trimmed.empty()) return {};
    std::string html;
    std::string part;
    for (const auto& piece : pieces(trimmed)) {
        // The renderer separates blocks by an empty line and ends its output with a line break.
        if (!html.empty()) html += '\n';
        if (RenderMarkdown(piece, part)) {
            html += part;
        } else {
            // Nested beyond the renderer's limit: shown as the text it is.
            html += "<p>";
            sanitize::AppendEscaped(html, piece);
            html += "</p>\n";
        }
    }
    return platform::text::TrimSpace(sanitize::Sanitize(html, policy));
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

}  // namespace qrv::web::util
