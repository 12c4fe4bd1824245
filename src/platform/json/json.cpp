/*
 * Writes JSON text piece by piece and parses JSON text into a tree of Values. Writer keeps a stack
 * of open objects and arrays, from which it decides where commas and line breaks go. Parsing first
 * mends and checks the text, then lets the library's event parser drive Builder, which collects
 * the children of each open container in a frame and hands the finished value to the frame below.
 * Numbers stay literals in the tree until ReadInt, ReadUint or ReadDouble converts them for a
 * given target. Failures come back as Error values, and exceptions derived from std::exception
 * that the library throws are turned into them.
 */
#include "platform/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.h"

namespace qrv::platform::json {

// ---- writing ----

void AppendQuoted(std::string& out, std::string_view s) { text::AppendJSONQuoted(out, s, text::JSONControl::Short); }

// Using this constructor is what turns line breaks on; even an empty indent gives one member or
// element per line.
Writer::Writer(std::string indent, std::string prefix)
    : indent_(std::move(indent)), prefix_(std::move(prefix)), indented_(true) {}

// The prefix follows a line break, so the first line of the output never gets it; a caller that
// wants it there must write it.
void Writer::newline(std::size_t depth) {
    if (!indented_) return;
    out_ += '\n';
    out_ += prefix_;
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

// Runs before every value. After a key it just clears the flag, because Key has already written
// the comma and line break. In an array the count decides: the first element gets no comma, later
// ones do. At the top level nothing is written.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!levels_.empty()) {
        Level& l = levels_.back();
        if (l.count++ > 0) out_ += ',';
        newline(levels_.size());
    }
}

void Writer::Null() {
    beforeValue();
    out_ += "null";
}

void Writer::Bool(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t n) {
    beforeValue();
    out_ += fmt::format("{}", n);
}

void Writer::Uint(std::uint64_t n) {
    beforeValue();
    out_ += fmt::format("{}", n);
}

void Writer::Double(double d) {
    // Tested before beforeValue, because Null calls that itself; calling it twice would count one
    // array element as two and write a stray comma.
    if (!std::isfinite(d)) {
        Null();
        return;
    }
    beforeValue();
    char buf[64];
    double a = std::fabs(d);
    // Fixed notation is kept for 0 and for magnitudes from 1e-6 up to, but not including, 1e21.
    // This also bounds its length, so the shortest form fits the buffer.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string num(buf, res.ptr);
    if (sci) {
        // the exponent without leading zeros: e-07 becomes e-7
        std::size_t n = num.size();
        // to_chars writes at least two exponent digits. For "1e-07" n is 5, so the test looks at
        // 'e', '-', '0' and erases index 3, giving "1e-7"; "1e-10" has a '1' there and stays.
        // Positive exponents start at 21 and have no leading zero.
        if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') num.erase(n - 2, 1);
    }
    out_ += num;
}

void Writer::String(std::string_view s) {
    beforeValue();
    AppendQuoted(out_, s);
}

void Writer::Time(const timeutil::Time& t) {
    beforeValue();
    AppendQuoted(out_, timeutil::FormatRFC3339(t));
}

// The text is copied unchecked and is not indented again, so it must be one complete JSON value.
void Writer::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
}

void Writer::BeginObject() {
    beforeValue();
    out_ += '{';
    // Pushed after beforeValue, since the comma and indentation before the brace belong to the
    // enclosing level.
    levels_.push_back({true, 0});
}

// Does the separating for the whole member, then sets afterKey_ so that the value that follows
// adds no comma or line break of its own. Every key must therefore be followed by exactly one
// value.
void Writer::Key(std::string_view key) {
    if (!levels_.empty()) {
        Level& l = levels_.back();
        if (l.count++ > 0) out_ += ',';
        newline(levels_.size());
    }
    AppendQuoted(out_, key);
    out_ += ':';
    if (indented_) out_ += ' ';
    afterKey_ = true;
}

void Writer::EndObject() {
    // Without an open level there is nothing to pop, and back() on an empty vector would be
    // undefined.
    if (levels_.empty()) {
        out_ += '}';
        return;
    }
    Level l = levels_.back();
    levels_.pop_back();
    // The level is popped first, so the brace lines up with the line that opened the object. A
    // count of 0 skips the break and keeps "{}" together.
    if (l.count > 0) newline(levels_.size());
    out_ += '}';
}

void Writer::BeginArray() {
    beforeValue();
    out_ += '[';
    levels_.push_back({false, 0});
}

void Writer::EndArray() {
    if (levels_.empty()) {
        out_ += ']';
        return;
    }
    Level l = levels_.back();
    levels_.pop_back();
    if (l.count > 0) newline(levels_.size());
    out_ += ']';
}

namespace detail {

// Sorting by text differs from the map's own order for integer keys: 2 and 10 come out as "10",
// "2". The untyped pointers let one compiled function serve all map types; writeValue must cast
// them back to the right type, and the values must stay alive until this returns.
void WriteSortedMembers(Writer& w, std::vector<std::pair<std::string, const void*>>& members,
                        void (*writeValue)(Writer&, const void*)) {
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, p] : members) {
        w.Key(k);
        writeValue(w, p);
    }
    w.EndObject();
}

// Turns "json: cannot read string as type int32" into "json: cannot read string into field
// Label.Color of type int32". The new text no longer has " as type ", so enclosing records pass it
// on unchanged and the innermost field stays named. Errors of another form, such as those for
// times, also pass through as they are.
Error FieldError(const Error& inner, std::string_view record, std::string_view field) {
    static constexpr std::string_view valueForm = " as type ";
    auto pos = inner.text.find(valueForm);
    if (inner.text.starts_with("json: cannot read ") && pos != std::string::npos) {
        std::string t = inner.text.substr(0, pos);
        t += " into field ";
        t += record;
        t += '.';
        t += field;
        t += " of type ";
        t += inner.text.substr(pos + valueForm.size());
        return Error{t};
    }
    return inner;
}

}  // namespace detail

// ---- values ----

Value Value::MakeBool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

// The literal is not checked here, and Dump writes it as it stands.
Value Value::MakeNumber(std::string literal) {
    Value v;
    v.kind_ = Kind::Number;
    v.text_ = std::move(literal);
    return v;
}

Value Value::MakeString(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

Value Value::MakeArray(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::MakeObject(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

// Searches from the back so that the last duplicate wins: in {"a":1,"a":2} the key a gives 2. A
// value that is no object has no members and gives nullptr. The pointer refers into this value and
// must not outlive it.
const Value* Value::Find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

std::string_view Value::KindName() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

namespace {
// Recurses once per nesting level; for parsed trees kMaxDepth bounds that.
void dump(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
        case Value::Kind::Number: out += v.Text(); break;
        case Value::Kind::String: AppendQuoted(out, v.Text()); break;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.Items()) {
                if (!first) out += ',';
                first = false;
                dump(e, out);
            }
            out += ']';
            break;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.Members()) {
                if (!first) out += ',';
                first = false;
                AppendQuoted(out, m.key);
                out += ':';
                dump(m.value, out);
            }
            out += '}';
            break;
        }
    }
}
}  // namespace

std::string Value::Dump() const {
    std::string out;
    dump(*this, out);
    return out;
}

// ---- parsing ----

namespace {

// Limits the open frames in Builder, and with them the recursion of code that later walks the
// tree. The 10000th level still opens, the next one fails.
constexpr std::size_t kMaxDepth = 10000;

// Builds our value tree from the library's event parser, which neither recurses nor throws.
class Builder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // The input must be the same text that the parser reads, because parse_error uses the parser's
    // positions as indexes into it.
    explicit Builder(std::string_view input) : input_(input) {}

    // The event handlers return true to go on; false makes the parser stop.
    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value::MakeBool(b)); }
    bool number_integer(number_integer_t n) { return put(Value::MakeNumber(fmt::format("{}", n))); }
    bool number_unsigned(number_unsigned_t n) { return put(Value::MakeNumber(fmt::format("{}", n))); }
    // Keeps the literal and ignores the converted double, so no digits are lost. Integers too
    // large for 64 bits also arrive here, and are refused later if an integer field reads them.
    bool number_float(number_float_t, const string_t& literal) { return put(Value::MakeNumber(literal)); }
    bool string(string_t& s) { return put(Value::MakeString(std::move(s))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(true); }
    // The key waits in the frame until put receives its value, which may be a whole nested
    // container.
    bool key(string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (position >= input_.size() || onlySpaceFrom(position)) {
            return fail("unexpected end of JSON input");
        }
        // The position counts the characters read, so the offending one is one before it: "[1,x]"
        // stops at position 4 and reports 'x' at offset 3.
        std::size_t at = position == 0 ? 0 : position - 1;
        unsigned char c = static_cast<unsigned char>(input_[at]);
        std::string shown =
            c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
        return fail(fmt::format("invalid character {} at offset {}", shown, at));
    }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    Value take() { return std::move(root_); }

private:
    struct Frame {
        bool object;
        std::vector<Value> items;
        std::vector<Value::Member> members;
        std::string key;
    };

    bool onlySpaceFrom(std::size_t pos) const {
        for (std::size_t i = pos == 0 ? 0 : pos - 1; i < input_.size(); ++i) {
            char c = input_[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
        }
        return true;
    }

    // Keeps the first message, and returns false so that a handler can pass the result straight to
    // the parser. An empty error_ means success, so messages must not be empty.
    bool fail(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    // Puts a finished value where it belongs: the root when no container is open, else the open
    // object under its waiting key, or the open array. Containers are counted as they close, so
    // [1,2] counts 3 and an array of 99999 plain elements is the longest that passes.
    bool put(Value v) {
        if (++values_ > kMaxValues) return fail(std::string(kTooManyValues));
        if (frames_.empty()) {
            root_ = std::move(v);
        } else if (frames_.back().object) {
            frames_.back().members.push_back(Value::Member{std::move(frames_.back().key), std::move(v)});
        } else {
            frames_.back().items.push_back(std::move(v));
        }
        return true;
    }

    bool open(bool object) {
        if (frames_.size() >= kMaxDepth) return fail("exceeded max depth");
        frames_.push_back(Frame{object, {}, {}, {}});
        return true;
    }

    bool close() {
        // The frame is taken off before put runs, so that the container lands in its parent and
        // not in itself.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        return put(f.object ? Value::MakeObject(std::move(f.members)) : Value::MakeArray(std::move(f.items)));
    }

    std::string_view input_;
    std::vector<Frame> frames_;
    Value root_;
    std::string error_;
    std::size_t values_ = 0;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at i, or -1.
long escapeAt(std::string_view s, std::size_t i) {
    // The length test comes first, so an index at or past the end gives -1 without a read;
    // withoutLoneSurrogates relies on this when it looks for the second half of a pair.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int d = hexDigit(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The text with every lone surrogate escape replaced by "\ufffd" (the same length), or nullopt
// when it has none. Escapes occur only inside strings, and an escaped backslash is skipped
// whole, so "\\ud800" stays text.
std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
    std::optional<std::string> out;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
        long unit = escapeAt(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 2;
            continue;
        }
        if (unit <= 0xDBFF) {
            long low = escapeAt(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

std::expected<Value, Error> parse(std::string_view input, bool strict) {
    // The library would reject a lone surrogate as a syntax error, so these are replaced first.
    // mended owns the characters that text may point to and has to live until parsing ends.
    const std::optional<std::string> mended = withoutLoneSurrogates(input);
    const std::string_view text = mended ? std::string_view(*mended) : input;
    // An empty input counts as blank too, since all_of holds for an empty range.
    bool blank =
        std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    if (blank) return std::unexpected(Error{"unexpected end of JSON input"});
    // Covers the whole text, so under ParseFirst invalid bytes after the first value are an error
    // as well.
    if (!text::ValidUTF8(text)) return std::unexpected(Error{"invalid UTF-8 in JSON input"});
    // the library skips a byte order mark; JSON texts must not start with one
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(Error{"invalid character at offset 0 (byte order mark)"});
    Builder b(text);
    bool ok = false;
    try {
        // With strict off the parser stops after the first value: "{} x" then gives {}, where
        // strict parsing fails. The final false makes comments a syntax error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, strict,
                                       false);
    } catch (const std::exception& e) {
        // the event parser reports through parse_error; anything else is still an input error
        return std::unexpected(Error{std::string("invalid JSON input: ") + e.what()});
    }
    if (!ok || b.failed()) {
        return std::unexpected(Error{b.failed() ? b.error() : std::string("invalid JSON input")});
    }
    return b.take();
}

}  // namespace

// The count starts at 1 for the top value. [1,2] gives 1 + 1 + 1 = 3, which is exact; [] gives 2
// for a single value, so the result can be too high.
std::size_t CountValues(std::string_view text) {
    std::size_t n = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Steps over the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++n;
        }
    }
    return n;
}

std::expected<Value, Error> Parse(std::string_view text) { return parse(text, true); }
std::expected<Value, Error> ParseFirst(std::string_view text) { return parse(text, false); }

// ---- reading scalars ----

Error TypeError(const Value& v, std::string_view typeName) {
    std::string what(v.KindName());
    if (v.IsNumber()) what += " " + v.Text();
    // FieldError searches for the phrases "json: cannot read " and " as type ", so a change of
    // wording here must be made there too.
    return Error{"json: cannot read " + what + " as type " + std::string(typeName)};
}

namespace {
// Judges the spelling, not the value: 1.0 and 1e3 are whole numbers but do not count as integers.
bool integerLiteral(const std::string& lit) { return lit.find_first_of(".eE") == std::string::npos; }
}  // namespace

std::expected<std::int64_t, Error> ReadInt(const Value& v, std::int64_t min, std::int64_t max,
                                           std::string_view typeName) {
    if (!v.IsNumber() || !integerLiteral(v.Text())) return std::unexpected(TypeError(v, typeName));
    const std::string& lit = v.Text();
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    // A literal outside 64 bits sets ec. The range test then serves narrower targets: 200 with a
    // max of 127 is refused instead of being cut down by the caller's cast.
    if (ec != std::errc() || p != lit.data() + lit.size() || n < min || n > max) {
        return std::unexpected(TypeError(v, typeName));
    }
    return n;
}

std::expected<std::uint64_t, Error> ReadUint(const Value& v, std::uint64_t max, std::string_view typeName) {
    if (!v.IsNumber() || !integerLiteral(v.Text()) || v.Text().starts_with('-')) {
        return std::unexpected(TypeError(v, typeName));
    }
    const std::string& lit = v.Text();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    if (ec != std::errc() || p != lit.data() + lit.size() || n > max) return std::unexpected(TypeError(v, typeName));
    return n;
}

std::expected<double, Error> ReadDouble(const Value& v, std::string_view typeName) {
    if (!v.IsNumber()) return std::unexpected(TypeError(v, typeName));
    const std::string& lit = v.Text();
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // A literal beyond the range of double sets ec and is reported as a type error, not read as
    // infinity.
    if (ec != std::errc() || p != lit.data() + lit.size()) return std::unexpected(TypeError(v, typeName));
    return d;
}

}  // namespace qrv::platform::json
