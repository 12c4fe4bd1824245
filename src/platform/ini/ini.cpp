/*
 * Reads and writes INI text. Load reads a whole file into memory and passes it to Parse, which
 * goes through it line by line and fills a File with sections and their keys; WriteTo turns a File
 * back into text. The small helpers hold the syntax rules for both directions, so a change to how
 * values are read in valueText needs a matching change in writableValue. Parsing drops comments,
 * while WriteTo emits those stored on keys. Failures come back as text in std::expected.
 */
#include "platform/ini/ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include <sys/stat.h>

#include "platform/text/text.h"

namespace qrv::platform::ini {
namespace {

// Lowers the first letter so the text reads well after a prefix such as "open path: ". A second
// capital marks an acronym, which is left as it stands.
std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

// Counts '\r' as blank, so trimming a line also removes the CR of a CRLF ending.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Position of an inline comment: ";" or "#" at the start or after white space.
std::size_t inlineComment(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == ';' || s[i] == '#') && (i == 0 || isBlank(s[i - 1]))) return i;
    }
    return std::string_view::npos;
}

// Trims the raw value, then takes off quotes or an inline comment. `"a ; b" ; note` gives `a ; b`,
// `a;b` stays whole, and `a ;b` gives `a`.
std::string valueText(std::string_view raw) {
    std::string_view v = trim(raw);
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
        auto close = v.find(v[0], 1);
        if (close != std::string_view::npos) {
            std::string_view rest = trim(v.substr(close + 1));
            // Quotes count only when nothing but a comment follows the closing one. `"a" b` falls
            // through and keeps its quotes.
            if (rest.empty() || rest[0] == ';' || rest[0] == '#') return std::string(v.substr(1, close - 1));
        }
    }
    if (auto c = inlineComment(v); c != std::string_view::npos) v = trim(v.substr(0, c));
    return std::string(v);
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Inverse of valueText: quotes a value only if reading it bare would change it, through trimming,
// quote removal or an inline comment. There is no escape syntax, so a value that needs quotes but
// contains both kinds is an error.
std::expected<std::string, std::string> writableValue(const Key& k) {
    const std::string& v = k.value;
    if (hasLineBreak(v)) return std::unexpected("value of key " + text::Quote(k.name) + " contains a line break");
    bool quote = !v.empty() && (isBlank(v.front()) || isBlank(v.back()) || v[0] == '"' || v[0] == '\'' ||
                                inlineComment(v) != std::string::npos);
    if (!quote) return v;
    if (v.find('"') == std::string::npos) return "\"" + v + "\"";
    if (v.find('\'') == std::string::npos) return "'" + v + "'";
    return std::unexpected("value of key " + text::Quote(k.name) + " cannot be quoted");
}

// Rejects names that Parse would read back differently: `a=b` would become key `a`, and a leading
// `[`, `;` or `#` would turn the line into a header or comment.
std::expected<void, std::string> checkKeyName(std::string_view name) {
    // A name beginning with the byte order mark would lose it at the start of a document.
    if (name.empty() || trim(name) != name || hasLineBreak(name) || name.starts_with("\xEF\xBB\xBF") ||
        name.find_first_of("=:") != std::string_view::npos || name[0] == '[' || name[0] == ';' || name[0] == '#') {
        return std::unexpected("key name " + text::Quote(name) + " cannot be written");
    }
    return {};
}

}  // namespace

bool Section::HasKey(std::string_view name) const { return GetKey(name) != nullptr; }

const Key* Section::GetKey(std::string_view name) const {
    for (const auto& k : keys_) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

std::expected<std::string, std::string> Section::Value(std::string_view name) const {
    if (const Key* k = GetKey(name)) return k->value;
    return std::unexpected("key " + text::Quote(name) + " does not exist in section " + text::Quote(name_));
}

// Overwrites value and comment if the name exists, so a repeated key keeps its first position but
// takes the last value.
Key& Section::NewKey(std::string_view name, std::string_view value, std::string_view comment) {
    for (auto& k : keys_) {
        if (k.name == name) {
            k.value = std::string(value);
            k.comment = std::string(comment);
            return k;
        }
    }
    keys_.push_back(Key{std::string(name), std::string(value), std::string(comment)});
    return keys_.back();
}

// The unnamed section is created first, so WriteTo puts its keys ahead of any header, where Parse
// assigns them to it again.
File::File() { sections_.emplace_back(""); }

const Section* File::GetSection(std::string_view name) const {
    for (const auto& s : sections_) {
        if (s.Name() == name) return &s;
    }
    return nullptr;
}

// Returns the existing section on a repeated name, so split sections with the same header merge
// into one.
Section& File::NewSection(std::string_view name) {
    for (auto& s : sections_) {
        if (s.Name() == name) return s;
    }
    return sections_.emplace_back(std::string(name));
}

std::expected<void, std::string> File::WriteTo(std::ostream& out) const {
    // The text is built in full before output, so a name or value that cannot be written leaves
    // the stream untouched.
    std::string doc;
    bool first = true;
    for (const auto& s : sections_) {
        if (s.Name().empty() && s.Keys().empty()) continue;
        if (!first) doc += "\n";
        first = false;
        if (!s.Name().empty()) {
            // Parse ends a header at the first `]` and trims the name, so such names would not
            // survive a round trip.
            if (hasLineBreak(s.Name()) || s.Name().find(']') != std::string::npos || trim(s.Name()) != s.Name()) {
                return std::unexpected("section name " + text::Quote(s.Name()) + " cannot be written");
            }
            doc += "[" + s.Name() + "]\n";
        }
        for (const auto& k : s.Keys()) {
            if (auto r = checkKeyName(k.name); !r) return r;
            auto v = writableValue(k);
            if (!v) return std::unexpected(v.error());
            if (!k.comment.empty()) {
                std::size_t pos = 0;
                // `<=` lets a comment ending in a newline produce a last empty `;` line: for
                // "a\n", pos reaches 2, equal to the size.
                while (pos <= k.comment.size()) {
                    auto end = k.comment.find('\n', pos);
                    if (end == std::string::npos) end = k.comment.size();
                    std::string_view line(k.comment.data() + pos, end - pos);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    doc += line.empty() ? ";\n" : "; " + std::string(line) + "\n";
                    pos = end + 1;
                }
            }
            doc += k.name + " = " + *v + "\n";
        }
    }
    out << doc;
    // Flushing first lets errors from buffered output show in the stream state tested next.
    out.flush();
    if (!out) return std::unexpected(std::string("write failed"));
    return {};
}

std::expected<File, std::string> Parse(std::string_view content) {
    File file;
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    // Keys before the first header go to the unnamed section; a `[]` header switches back to it.
    Section* current = &file.NewSection("");
    std::size_t pos = 0;
    int lineNo = 0;
    while (pos < content.size()) {
        auto end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = trim(content.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        auto where = [&] { return "line " + std::to_string(lineNo) + ": "; };
        if (line[0] == '[') {
            auto close = line.find(']');
            if (close == std::string_view::npos) {
                return std::unexpected(where() + "unclosed section: " + std::string(line));
            }
            std::string_view rest = trim(line.substr(close + 1));
            if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
                return std::unexpected(where() + "text after section header: " + std::string(line));
            }
            current = &file.NewSection(trim(line.substr(1, close - 1)));
            continue;
        }
        // Whichever delimiter comes first splits the line, so `url: a=b` gives name `url` and
        // value `a=b`.
        auto delim = line.find_first_of("=:");
        if (delim == std::string_view::npos) {
            return std::unexpected(where() + "key-value delimiter not found: " + std::string(line));
        }
        std::string_view name = trim(line.substr(0, delim));
        if (name.empty()) return std::unexpected(where() + "empty key name: " + std::string(line));
        current->NewKey(name, valueText(line.substr(delim + 1)));
    }
    return file;
}

// With loose set, a file that does not exist yields an empty File; other open errors, such as
// denied permission, are still reported.
std::expected<File, std::string> Load(const std::string& path, bool loose) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // Saved at once, since later library calls may change errno.
        int err = errno;
        if (loose && err == ENOENT) return File{};
        return std::unexpected("open " + path + ": " + errnoText(err));
    }
    struct stat st {};
    // On some systems fopen opens a directory for reading without error, so it is detected here
    // and reported as EISDIR.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return std::unexpected("read " + path + ": " + errnoText(EISDIR));
    }
    std::string content;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    bool failed = std::ferror(f) != 0;
    // Taken before fclose, which may overwrite errno; it is used only if ferror reported a
    // failure.
    int err = errno;
    std::fclose(f);
    if (failed) return std::unexpected("read " + path + ": " + errnoText(err));
    return Parse(content);
}

}  // namespace qrv::platform::ini
