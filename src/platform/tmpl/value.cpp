// The value tree and the escapers of the built-in functions html, js and urlquery.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/ast.h"

namespace qrv::platform::tmpl {
namespace {

// AsString, AsList and AsMap return references, so when the kind does not match they need
// something with static lifetime to refer to. These empty objects serve for that; a temporary
// would dangle.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;

// Taken with an atomic fetch_add, so shapes built on different threads still get distinct ids.
std::atomic<std::uint32_t> nextShapeId{1};

}  // namespace

// names_ keeps the order given, which is also the slot order of a shaped record's value array.
// byName_ holds the same positions sorted by name, so Fields can walk the slots in name order:
// fields {"Name", "Age"} give byName_ {1, 0}.
Shape::Shape(std::string typeName, std::initializer_list<std::string_view> fields,
             std::shared_ptr<const Methods> methods)
    : type_(std::move(typeName)), methods_(std::move(methods)), id_(nextShapeId.fetch_add(1)) {
    names_.reserve(fields.size());
    for (auto f : fields) {
        // Index returns the first match, so the slot of a repeated name could never be reached.
        // The message reads type_ because typeName has already been moved from.
        if (std::find(names_.begin(), names_.end(), f) != names_.end())
            throw std::logic_error("record " + type_ + " names field " + std::string(f) + " twice");
        names_.emplace_back(f);
    }
    byName_.resize(names_.size());
    for (std::uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
    // Only positions are sorted. Sorting names_ itself would break the link between a name and its
    // slot.
    std::sort(byName_.begin(), byName_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
}

std::size_t Shape::Index(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string& n = names_[i];
        if (n.size() == name.size() && std::memcmp(n.data(), name.data(), name.size()) == 0) return i;
    }
    return npos;
}

// A null pointer becomes the empty string, since building a std::string from null is undefined.
Value::Value(const char* s) : Value(std::string(s ? s : "")) {}
Value::Value(std::string s) : kind_(Kind::String), i_(0), p_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(std::string_view s) : Value(std::string(s)) {}
Value::Value(List list) : kind_(Kind::List), i_(0), p_(std::make_shared<const List>(std::move(list))) {}
Value::Value(Map map) : kind_(Kind::Map), i_(0), p_(std::make_shared<const Map>(std::move(map))) {}
// A null map sets neither kind_ nor p_; marking it Kind::Map would make AsMap dereference a null
// pointer.
Value::Value(std::shared_ptr<const Map> map) noexcept : i_(0) {
    if (!map) return;
    kind_ = Kind::Map;
    p_ = std::move(map);
}
// An empty function is handled like a null map above, so AsFunc does not hand out a function that
// throws when called.
Value::Value(Func f) : i_(0) {
    if (f) {
        kind_ = Kind::Func;
        p_ = std::make_shared<const Func>(std::move(f));
    }
}

// The text constructors differ only in the Kind they pass on, and the string is not escaped here.
// Equality compares kinds first, so the same characters as HTML and as URL are different values.
Value Value::HTML(std::string s) { return ValueAccess::Text(Kind::HTML, std::move(s)); }
Value Value::HTMLAttr(std::string s) { return ValueAccess::Text(Kind::HTMLAttr, std::move(s)); }
Value Value::URL(std::string s) { return ValueAccess::Text(Kind::URL, std::move(s)); }
Value Value::JS(std::string s) { return ValueAccess::Text(Kind::JS, std::move(s)); }
Value Value::JSStr(std::string s) { return ValueAccess::Text(Kind::JSStr, std::move(s)); }
Value Value::CSS(std::string s) { return ValueAccess::Text(Kind::CSS, std::move(s)); }
Value Value::Srcset(std::string s) { return ValueAccess::Text(Kind::Srcset, std::move(s)); }

// A null shape_ marks the free-form layout, where p_ points to a RecordData. With a shape set, p_
// points to an array of Values instead, so code must look at shape_ before casting p_.
Value Value::Record(std::string typeName, Map fields, std::shared_ptr<const Methods> methods) {
    Value v;
    v.kind_ = Kind::Record;
    v.shape_ = nullptr;
    v.p_ = std::make_shared<const RecordData>(RecordData{std::move(typeName), std::move(fields), std::move(methods)});
    return v;
}

Value Value::Record(std::string typeName, Map fields, Methods methods) {
    return Record(std::move(typeName), std::move(fields), std::make_shared<const Methods>(std::move(methods)));
}

// Builds a record whose field names live in the shape. Only the shape's address is kept, so the
// shape must outlive the record and its copies. Fields may come in any order, an unknown name
// throws, the last value wins for a repeated one, and an omitted field keeps a default Value.
Value Value::Record(const Shape& shape, std::initializer_list<std::pair<std::string_view, Value>> fields) {
    auto values = std::make_shared<Value[]>(shape.Size());
    std::size_t at = 0;
    for (const auto& [name, value] : fields) {
        // Views list the fields in the shape's order, so the next place is nearly always right.
        std::size_t i = at < shape.Size() && shape.FieldName(at) == name ? at : shape.Index(name);
        if (i == Shape::npos)
            throw std::logic_error("record " + shape.TypeName() + " has no field " + std::string(name));
        values[i] = value;
        // After a gap the guess resumes behind the field just found. With shape A, B, C and input
        // A, C: A takes slot 0, C misses at slot 1, Index finds 2, and at becomes 3, which the
        // size check keeps out of FieldName.
        at = i + 1;
    }
    Value v;
    v.kind_ = Kind::Record;
    v.shape_ = &shape;
    // The aliasing constructor stores a pointer to the first element while sharing ownership of
    // the whole array, so the Values are still destroyed properly when the last copy goes.
    v.p_ = std::shared_ptr<const void>(values, values.get());
    return v;
}

// Floats are cut toward zero, so -2.9 gives -2. NaN and kinds that are not numbers give 0.
std::int64_t Value::AsInt() const noexcept {
    if (kind_ == Kind::Int) return i_;
    if (kind_ == Kind::Float) {
        if (std::isnan(f_)) return 0;
        // The constant is 2^63 as a double. INT64_MAX is one less and has no exact double, hence
        // >= here: casting 2^63 or more to int64 is undefined, so such values are clamped first.
        if (f_ >= 9.2233720368547758e18) return INT64_MAX;
        if (f_ <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(f_);
    }
    return 0;
}

// Integers beyond 2^53 may be rounded, as a double cannot hold them all.
double Value::AsFloat() const noexcept {
    if (kind_ == Kind::Float) return f_;
    if (kind_ == Kind::Int) return static_cast<double>(i_);
    return 0;
}

const std::string& Value::AsString() const noexcept {
    return IsText() ? *static_cast<const std::string*>(p_.get()) : kEmptyString;
}

const List& Value::AsList() const noexcept {
    return kind_ == Kind::List ? *static_cast<const List*>(p_.get()) : kEmptyList;
}

// A shaped record yields the empty map here although it has fields, because its values are not
// stored in a Map. Use Fields or Find to read either layout.
const Map& Value::AsMap() const noexcept {
    if (kind_ == Kind::Map) return *static_cast<const Map*>(p_.get());
    if (kind_ == Kind::Record && !shape_) return static_cast<const RecordData*>(p_.get())->fields;
    return kEmptyMap;
}

// Returns views and pointers into the shared data and the shape, not copies, so the result must
// not outlive them. Shaped records come out in name order through ByName, not in slot order.
std::vector<std::pair<std::string_view, const Value*>> Value::Fields() const {
    std::vector<std::pair<std::string_view, const Value*>> out;
    if (kind_ == Kind::Record && shape_) {
        const Value* values = ValueAccess::ShapedFields(*this);
        out.reserve(shape_->Size());
        for (std::uint32_t i : shape_->ByName()) out.emplace_back(shape_->FieldName(i), &values[i]);
        return out;
    }
    const Map& m = AsMap();
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_back(k, &v);
    return out;
}

std::size_t Value::FieldCount() const noexcept {
    if (kind_ == Kind::Record && shape_) return shape_->Size();
    return AsMap().size();
}

const Shape* Value::RecordShape() const noexcept { return kind_ == Kind::Record ? shape_ : nullptr; }

const Func* Value::AsFunc() const noexcept {
    return kind_ == Kind::Func ? static_cast<const Func*>(p_.get()) : nullptr;
}

std::string_view Value::RecordType() const noexcept {
    if (kind_ != Kind::Record) return {};
    if (shape_) return shape_->TypeName();
    return static_cast<const RecordData*>(p_.get())->type;
}

// The pointer is borrowed from the shape or the record data. It is null for other kinds and may be
// null for a record built without methods.
const Methods* Value::RecordMethods() const noexcept {
    if (kind_ != Kind::Record) return nullptr;
    if (shape_) return shape_->RecordMethods();
    return static_cast<const RecordData*>(p_.get())->methods.get();
}

// Null means the key is absent or the value has no fields. Otherwise the pointer leads into
// storage shared by copies of this Value and is good only while one of them holds it.
const Value* Value::Find(std::string_view key) const noexcept {
    if (kind_ != Kind::Map && kind_ != Kind::Record) return nullptr;
    if (kind_ == Kind::Record && shape_) {
        std::size_t i = shape_->Index(key);
        return i == Shape::npos ? nullptr : &ValueAccess::ShapedFields(*this)[i];
    }
    const Map& m = AsMap();
    // Records and page maps are small: a scan comparing lengths first beats the tree search.
    if (m.size() <= 12) {
        for (auto& [k, v] : m)
            if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &v;
        return nullptr;
    }
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// A missing key gives a default Value, so a caller that must tell an absent key from a stored
// default needs Find.
Value Value::Get(std::string_view key) const {
    const Value* v = Find(key);
    return v ? *v : Value();
}

// Emptiness decides for lists, maps and texts, so the string "false" is true. A record is true
// even without fields, and so is NaN, because it compares unequal to 0.
bool Value::Truth() const noexcept {
    switch (kind_) {
        case Kind::Null: return false;
        case Kind::Bool: return b_;
        case Kind::Int: return i_ != 0;
        case Kind::Float: return f_ != 0;
        case Kind::List: return !AsList().empty();
        case Kind::Map: return !AsMap().empty();
        case Kind::Record:
        case Kind::Func: return true;
        default: return !AsString().empty();
    }
}

// Elements are joined by spaces without quotes, as in [1 2] or map[a:1 b:2], so the text cannot be
// parsed back reliably: a list of "a b" and "c" prints as [a b c].
std::string Value::String() const {
    switch (kind_) {
        case Kind::Null: return "<nil>";
        case Kind::Bool: return b_ ? "true" : "false";
        case Kind::Int: return fmt::format("{}", i_);
        case Kind::Float: return detail::FormatFloat(f_);
        case Kind::List: {
            std::string s = "[";
            bool first = true;
            for (auto& v : AsList()) {
                if (!first) s += ' ';
                first = false;
                s += v.String();
            }
            return s + "]";
        }
        case Kind::Map: {
            std::string s = "map[";
            bool first = true;
            for (auto& [k, v] : AsMap()) {
                if (!first) s += ' ';
                first = false;
                s += k;
                s += ':';
                s += v.String();
            }
            return s + "]";
        }
        case Kind::Record: {
            if (auto ms = RecordMethods()) {
                auto it = ms->find("String");
                if (it != ms->end() && it->second) {
                    // A String method that throws or returns no value is not an error for the
                    // caller; control falls through to the plain field listing below.
                    try {
                        auto r = it->second(*this, {});
                        if (r) return r->IsText() ? r->AsString() : r->String();
                    } catch (...) {}
                }
            }
            std::string s = "{";
            bool first = true;
            // Only the values are printed, in the order of Fields. A shape {"Name", "Age"} holding
            // "Bo" and 7 prints as {7 Bo}, because Age sorts first.
            for (auto& [k, v] : Fields()) {
                if (!first) s += ' ';
                first = false;
                s += v->String();
            }
            return s + "}";
        }
        case Kind::Func: return "<func>";
        default: return AsString();
    }
}

// Kinds must match before contents are compared, so Int 1 and Float 1.0 differ. Shared storage
// counts as equal at once, even for a list that contains NaN, which is unequal to itself.
bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return a.b_ == b.b_;
        case Kind::Int: return a.i_ == b.i_;
        case Kind::Float: return a.f_ == b.f_;
        case Kind::List: return a.p_ == b.p_ || a.AsList() == b.AsList();
        case Kind::Map: return a.p_ == b.p_ || a.AsMap() == b.AsMap();
        case Kind::Record: {
            if (a.p_ == b.p_) return true;
            // Method tables are compared by address. Two records built separately through the
            // overload taking Methods by value each own a new table and so are unequal, even with
            // the same fields.
            if (a.RecordType() != b.RecordType() || a.RecordMethods() != b.RecordMethods()) return false;
            if (!a.shape_ && !b.shape_) return a.AsMap() == b.AsMap();
            // Reached when at least one side has a shape. Comparing through Fields lets a shaped
            // and a free-form record be equal, and std::equal with both ends given returns false
            // when the counts differ.
            auto fa = a.Fields(), fb = b.Fields();
            return std::equal(fa.begin(), fa.end(), fb.begin(), fb.end(), [](const auto& x, const auto& y) {
                return x.first == y.first && *x.second == *y.second;
            });
        }
        // Callables cannot be compared by content, so only copies sharing one stored function are
        // equal.
        case Kind::Func: return a.p_ == b.p_;
        default: return a.AsString() == b.AsString();
    }
}

// Works byte by byte and copies everything else unchanged, so UTF-8 sequences survive. Input that
// is already escaped is escaped again: &lt; becomes &amp;lt;.
std::string HTMLEscapeString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        switch (c) {
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // NUL is replaced by the UTF-8 bytes of U+FFFD, the replacement character.
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
    return out;
}

std::string JSEscapeString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass for ASCII.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\'': out += "\\'"; break;
                case '"': out += "\\\""; break;
                case '<': out += "\\u003C"; break;
                case '>': out += "\\u003E"; break;
                case '&': out += "\\u0026"; break;
                case '=': out += "\\u003D"; break;
                default:
                    if (c < ' ' || c == 0x7f) out += fmt::format("\\u{:04X}", c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t size = 0;
        char32_t r = text::DecodeRune(s, i, size);
        // U+2028 and U+2029 count as line terminators in JavaScript. U+FFFD of size 1 marks a byte
        // that did not decode, while a real U+FFFD takes three bytes and is copied as it stands.
        if (r == 0x2028 || r == 0x2029 || (r == 0xFFFD && size == 1))
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
        else out.append(s.substr(i, size));
        // The loop relies on DecodeRune setting size to at least 1; with 0 it would never end.
        i += size;
    }
    return out;
}

// A space becomes + and a literal + becomes %2B, so the two stay distinct. Other characters are
// encoded per byte: the two UTF-8 bytes of é give %C3%A9.
std::string URLQueryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 8);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace detail {

// Takes the shortest digits that read back as the same double, then lays them out again. Decimal
// exponents from -4 to 5 are written plainly and others in scientific form: 123456 stays as it is,
// 1000000 becomes 1e+06. Negative zero keeps its sign and gives -0.
std::string FormatFloat(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    // NaN and infinity have returned already, so an 'e' is present. from_chars rejects a leading
    // plus sign, so it is skipped; a minus sign is parsed.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 21 || (exp >= 6 && true)) {
        if (exp < -4 || exp >= 6) {
            out += digits[0];
            if (digits.size() > 1) {
                out += '.';
                out += digits.substr(1);
            }
            out += exp < 0 ? "e-" : "e+";
            int ax = exp < 0 ? -exp : exp;
            // The exponent gets at least two digits, as in 1e-05.
            if (ax < 10) out += '0';
            out += std::to_string(ax);
            return out;
        }
    }
    if (exp < 0) {
        out += "0.";
        // For 0.00025 the digits are 25 and exp is -4, so three zeros go between the point and the
        // digits.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    // The number of digits before the point. For 1200 the digits are 12 and exp is 3, so two zeros
    // are appended; for 12.5 they are 125 with exp 1, so the point goes after the second digit.
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
    } else {
        out += digits.substr(0, intLen);
        out += '.';
        out += digits.substr(intLen);
    }
    return out;
}

}  // namespace detail
}  // namespace qrv::platform::tmpl
