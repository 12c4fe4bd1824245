// The system's JSON conventions in one place: a writer and a parsed value tree of our own (the
// JSON library stays inside the .cpp), records described once by a field list and written and
// read through it, lists and maps that know "never filled" (null) from empty, RFC 3339 times,
// "<", ">", "&" escaped, compact and tab-indented output, and the lenient reading rules (keys
// matched without regard to case, unknown keys ignored, absent keys leave the field alone).
//
// A record gets both directions from one field list, usually in its own .cpp file:
//
//     constexpr json::Record labelFields{"Label",
//         json::Field{"Name", &Label::Name}, json::Field{"Color", &Label::Color}};
//     void WriteJSON(json::Writer& w, const Label& l) { json::WriteRecord(w, l, labelFields); }
//     json::Status ReadJSON(const json::Value& v, Label& l) { return json::ReadRecord(v, l, labelFields); }
//
// with the two hooks declared in the record's header (found by argument-dependent lookup).
// Members of a base class (an embedded record) are listed by their member pointers, so the JSON
// object lists them directly. Records with a strict form of their own write their hooks by hand
// against Writer and Value.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::platform::json {

// A reading failure: a syntax error of the input or a value that does not fit its field.
struct Error {
    std::string text;
    const std::string& Text() const { return text; }
};
using Status = std::expected<void, Error>;

// A list that tells "never filled" (written as null) from empty (written as []). A default list
// is nil; any list made from elements, a vector or Make() is filled. A list that holds elements
// is never nil; SetNil empties it and makes it nil again.
template <class T>
class List : public std::vector<T> {
public:
    List() = default;
    List(std::initializer_list<T> items) : std::vector<T>(items), nil_(false) {}
    List(const std::vector<T>& v) : std::vector<T>(v), nil_(false) {}
    List(std::vector<T>&& v) : std::vector<T>(std::move(v)), nil_(false) {}
    template <class It>
    List(It first, It last) : std::vector<T>(first, last), nil_(false) {}

    List& operator=(const std::vector<T>& v) {
        std::vector<T>::operator=(v);
        nil_ = false;
        return *this;
    }
    List& operator=(std::vector<T>&& v) {
        std::vector<T>::operator=(std::move(v));
        nil_ = false;
        return *this;
    }
    List& operator=(std::initializer_list<T> items) {
        std::vector<T>::operator=(items);
        nil_ = false;
        return *this;
    }

    static List Make() {
        List l;
        l.nil_ = false;
        return l;
    }
    bool IsNil() const { return nil_ && this->empty(); }
    void SetNil() {
        this->clear();
        nil_ = true;
    }
    void MarkFilled() { nil_ = false; }

private:
    bool nil_ = true;
};

// A map with keys in ascending order that tells "never filled" (null) from empty ({}), like List.
template <class K, class V, class Compare = std::less<K>>
class Map : public std::map<K, V, Compare> {
    using Base = std::map<K, V, Compare>;

public:
    Map() = default;
    Map(std::initializer_list<typename Base::value_type> items) : Base(items), nil_(false) {}
    Map(const Base& m) : Base(m), nil_(false) {}
    Map(Base&& m) : Base(std::move(m)), nil_(false) {}

    Map& operator=(const Base& m) {
        Base::operator=(m);
        nil_ = false;
        return *this;
    }
    Map& operator=(Base&& m) {
        Base::operator=(std::move(m));
        nil_ = false;
        return *this;
    }
    Map& operator=(std::initializer_list<typename Base::value_type> items) {
        Base::operator=(items);
        nil_ = false;
        return *this;
    }

    static Map Make() {
        Map m;
        m.nil_ = false;
        return m;
    }
    bool IsNil() const { return nil_ && this->empty(); }
    void SetNil() {
        this->clear();
        nil_ = true;
    }
    void MarkFilled() { nil_ = false; }

private:
    bool nil_ = true;
};

// Writes JSON text. Compact by default; with an indent every member and element stands on a
// line of its own, indented by the indent once per level, with a blank after each colon and
// empty objects and arrays kept as {} and []. No line break is written at the end.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::string indent, std::string prefix = "");

    void Null();
    void Bool(bool b);
    void Int(std::int64_t n);
    void Uint(std::uint64_t n);
    // Shortest form that reads back the same number; NaN and infinities have no JSON form and
    // are written as null.
    void Double(double d);
    void String(std::string_view s);
    void Time(const timeutil::Time& t);
    // A value that is already JSON text (compact); written as it is.
    void Raw(std::string_view json);

    void BeginObject();
    void Key(std::string_view key);
    void EndObject();
    void BeginArray();
    void EndArray();

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }
    // Room for a text of about n bytes, so that a large one is not copied as it grows.
    void Reserve(std::size_t n) { out_.reserve(n); }

private:
    void beforeValue();
    void newline(std::size_t depth);

    struct Level {
        bool object;
        std::size_t count;
    };
    std::string out_;
    std::string indent_;
    std::string prefix_;
    std::vector<Level> levels_;
    bool indented_ = false;
    bool afterKey_ = false;
};

// Appends s as a JSON string: "<", ">", "&", U+2028 and U+2029 as \u escapes, control
// characters as \n, \r, \t, \b, \f or \u00XX, each invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// A parsed JSON value. Numbers keep their literal text, so that each field decides what it
// accepts; object members keep their input order, duplicates included.
class Value {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    struct Member;

    Value() = default;
    static Value MakeBool(bool b);
    static Value MakeNumber(std::string literal);
    static Value MakeString(std::string s);
    static Value MakeArray(std::vector<Value> items);
    static Value MakeObject(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    bool IsBool() const { return kind_ == Kind::Bool; }
    bool IsNumber() const { return kind_ == Kind::Number; }
    bool IsString() const { return kind_ == Kind::String; }
    bool IsArray() const { return kind_ == Kind::Array; }
    bool IsObject() const { return kind_ == Kind::Object; }

    bool AsBool() const { return bool_; }
    // The decoded text of a string, or the literal of a number.
    const std::string& Text() const { return text_; }
    const std::vector<Value>& Items() const { return items_; }
    const std::vector<Member>& Members() const { return members_; }
    // The value of the last member whose key equals key exactly, or nullptr.
    const Value* Find(std::string_view key) const;

    // The kind as our reading errors name it: "null", "bool", "number", "string", "array",
    // "object".
    std::string_view KindName() const;

    // Compact JSON text of the value (numbers as their literals).
    std::string Dump() const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Value::Member {
    std::string key;
    Value value;
};

// The most values (array elements, member values and the top one) a text may hold: far more
// than any page sends (a protocol of 10,000 steps holds some 100,000). A text with more is
// refused before its tree grows further, with kTooManyValues.
inline constexpr std::size_t kMaxValues = 100000;
inline constexpr std::string_view kTooManyValues = "json: too many values (more than 100000)";
// What a parsed value costs at most beyond its bytes (the tree's nodes and their vectors).
inline constexpr std::size_t kValueBytes = 160;

// An upper bound of the values of a JSON text (it need not be valid), found without building
// anything: one plus the commas and opening brackets outside strings.
std::size_t CountValues(std::string_view text);

// Parses one JSON text; white space around it is allowed, anything else after it is an error.
// Empty input, invalid UTF-8, syntax errors, nesting deeper than 10000 levels and more than
// kMaxValues values are errors. A lone surrogate escape ("\ud800" without its pair, as a cut
// emoji comes from a browser) reads as U+FFFD; a pair reads as its character.
std::expected<Value, Error> Parse(std::string_view text);
// Parses the first JSON value of the text and ignores what follows (as a stream decoder reads
// one value from a request body).
std::expected<Value, Error> ParseFirst(std::string_view text);

// The error of a value that does not fit its target: "json: cannot read <kind> as type <type>"
// (a number also names its literal); inside a record, "json: cannot read <kind> into field
// <record>.<field> of type <type>".
Error TypeError(const Value& v, std::string_view typeName);

// The name of a field's type as error texts give it.
template <class T>
std::string_view TypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_unsigned_v<T>) return "uint64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_floating_point_v<T>) return "float64";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, timeutil::Time>) return "time";
    else return "object";
}

// Reads an integer literal (no fraction, no exponent) within [min, max].
std::expected<std::int64_t, Error> ReadInt(const Value& v, std::int64_t min, std::int64_t max,
                                           std::string_view typeName);
std::expected<std::uint64_t, Error> ReadUint(const Value& v, std::uint64_t max, std::string_view typeName);
std::expected<double, Error> ReadDouble(const Value& v, std::string_view typeName);

// ---- the generic dispatch ----

template <class T>
concept HasWriteHook = requires(Writer& w, const T& v) { WriteJSON(w, v); };
template <class T>
concept HasReadHook = requires(const Value& j, T& v) {
    { ReadJSON(j, v) } -> std::same_as<Status>;
};
// Map keys: std::string and integers natively; other key types provide
// `std::string JSONKey(const K&)` and `Status ReadJSONKey(std::string_view, K&)`.
template <class K>
concept HasKeyHook = requires(const K& k) {
    { JSONKey(k) } -> std::convertible_to<std::string>;
};

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsGoMap : std::false_type {};
template <class K, class V, class C>
struct IsGoMap<Map<K, V, C>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsStdMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class K>
std::string KeyText(const K& k) {
    if constexpr (HasKeyHook<K>) {
        return std::string(JSONKey(k));
    } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        return std::string(std::string_view(k));
    } else if constexpr (std::is_integral_v<K>) {
        return std::to_string(k);
    } else {
        static_assert(sizeof(K) == 0, "map key type without JSONKey");
    }
}

template <class K>
Status ReadKey(std::string_view text, K& k) {
    if constexpr (requires {
                      { ReadJSONKey(text, k) } -> std::same_as<Status>;
                  }) {
        return ReadJSONKey(text, k);
    } else if constexpr (std::is_same_v<K, std::string>) {
        k = std::string(text);
        return {};
    } else if constexpr (std::is_integral_v<K>) {
        K n{};
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || p != text.data() + text.size()) {
            return std::unexpected(
                Error{"json: cannot read number " + std::string(text) + " as type " + std::string(TypeName<K>())});
        }
        k = n;
        return {};
    } else {
        static_assert(sizeof(K) == 0, "map key type without ReadJSONKey");
    }
}

// Writes the members of a map in ascending byte order of their key texts.
void WriteSortedMembers(Writer& w, std::vector<std::pair<std::string, const void*>>& members,
                        void (*writeValue)(Writer&, const void*));
}  // namespace detail

template <class T>
void Write(Writer& w, const T& v);

template <class T>
Status Read(const Value& j, T& out);

template <class T>
void Write(Writer& w, const T& v) {
    if constexpr (HasWriteHook<T>) {
        WriteJSON(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_enum_v<T>) {
        Write(w, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) w.Int(v);
        else w.Uint(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Double(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, timeutil::Time>) {
        w.Time(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.String(std::string_view(v));
    } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
        if constexpr (detail::IsList<T>::value) {
            if (v.IsNil()) {
                w.Null();
                return;
            }
        }
        w.BeginArray();
        for (const auto& e : v) Write(w, e);
        w.EndArray();
    } else if constexpr (detail::IsGoMap<T>::value || detail::IsStdMap<T>::value) {
        if constexpr (detail::IsGoMap<T>::value) {
            if (v.IsNil()) {
                w.Null();
                return;
            }
        }
        using V = typename T::mapped_type;
        std::vector<std::pair<std::string, const void*>> members;
        members.reserve(v.size());
        for (const auto& [k, val] : v) members.emplace_back(detail::KeyText(k), &val);
        detail::WriteSortedMembers(w, members, [](Writer& ww, const void* p) { Write(ww, *static_cast<const V*>(p)); });
    } else if constexpr (detail::IsSharedPtr<T>::value || detail::IsUniquePtr<T>::value ||
                         detail::IsOptional<T>::value) {
        if (!v) {
            w.Null();
            return;
        }
        Write(w, *v);
    } else {
        static_assert(sizeof(T) == 0, "type without a JSON form: declare WriteJSON(Writer&, const T&)");
    }
}

template <class T>
Status Read(const Value& j, T& out) {
    if constexpr (HasReadHook<T>) {
        return ReadJSON(j, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.IsNull()) return {};
        if (!j.IsBool()) return std::unexpected(TypeError(j, "bool"));
        out = j.AsBool();
        return {};
    } else if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        U u = static_cast<U>(out);
        auto r = Read(j, u);
        if (r) out = static_cast<T>(u);
        return r;
    } else if constexpr (std::is_integral_v<T>) {
        if (j.IsNull()) return {};
        if constexpr (std::is_signed_v<T>) {
            auto n = ReadInt(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), TypeName<T>());
            if (!n) return std::unexpected(n.error());
            out = static_cast<T>(*n);
        } else {
            auto n = ReadUint(j, std::numeric_limits<T>::max(), TypeName<T>());
            if (!n) return std::unexpected(n.error());
            out = static_cast<T>(*n);
        }
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        if (j.IsNull()) return {};
        auto d = ReadDouble(j, TypeName<T>());
        if (!d) return std::unexpected(d.error());
        out = static_cast<T>(*d);
        return {};
    } else if constexpr (std::is_same_v<T, timeutil::Time>) {
        if (j.IsNull()) return {};
        if (!j.IsString()) return std::unexpected(TypeError(j, "time"));
        auto t = timeutil::ParseRFC3339(j.Text());
        if (!t) return std::unexpected(Error{"cannot read " + j.Dump() + " as a time: " + t.error()});
        out = *t;
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (j.IsNull()) return {};
        if (!j.IsString()) return std::unexpected(TypeError(j, "string"));
        out = j.Text();
        return {};
    } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
        if (j.IsNull()) {
            if constexpr (detail::IsList<T>::value) out.SetNil();
            else out.clear();
            return {};
        }
        if (!j.IsArray()) return std::unexpected(TypeError(j, "array"));
        T fresh;
        if constexpr (detail::IsList<T>::value) fresh.MarkFilled();
        fresh.reserve(j.Items().size());
        Status first;
        for (const auto& item : j.Items()) {
            typename T::value_type e{};
            auto r = Read(item, e);
            if (!r && first) first = r;
            fresh.push_back(std::move(e));
        }
        out = std::move(fresh);
        return first;
    } else if constexpr (detail::IsGoMap<T>::value || detail::IsStdMap<T>::value) {
        if (j.IsNull()) {
            if constexpr (detail::IsGoMap<T>::value) out.SetNil();
            else out.clear();
            return {};
        }
        if (!j.IsObject()) return std::unexpected(TypeError(j, "object"));
        if constexpr (detail::IsGoMap<T>::value) out.MarkFilled();
        Status first;
        for (const auto& m : j.Members()) {
            typename T::key_type k{};
            auto rk = detail::ReadKey(m.key, k);
            if (!rk) return rk;
            typename T::mapped_type val{};
            auto r = Read(m.value, val);
            if (!r && first) first = r;
            out.insert_or_assign(std::move(k), std::move(val));
        }
        return first;
    } else if constexpr (detail::IsSharedPtr<T>::value || detail::IsUniquePtr<T>::value) {
        if (j.IsNull()) {
            out.reset();
            return {};
        }
        using E = typename T::element_type;
        if (!out) {
            if constexpr (detail::IsSharedPtr<T>::value) out = std::make_shared<E>();
            else out = std::make_unique<E>();
        }
        return Read(j, *out);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (j.IsNull()) {
            out.reset();
            return {};
        }
        if (!out) out.emplace();
        return Read(j, *out);
    } else {
        static_assert(sizeof(T) == 0, "type without a JSON form: declare Status ReadJSON(const Value&, T&)");
    }
}

// ---- records ----

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
};
template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;
template <class C, class M>
Field(std::string_view, M C::*) -> Field<C, M>;

template <class... Fs>
struct Record {
    std::string_view name;
    std::tuple<Fs...> fields;
    constexpr Record(std::string_view n, Fs... fs) : name(n), fields(fs...) {}
};

namespace detail {
Error FieldError(const Error& inner, std::string_view record, std::string_view field);

template <class T, class F>
bool TryField(const Value::Member& m, T& obj, const F& f, std::string_view record, Status& first, bool fold) {
    if (fold ? !text::EqualFoldASCII(f.name, m.key) : f.name != m.key) return false;
    auto r = Read(m.value, obj.*(f.member));
    if (!r && first) first = std::unexpected(FieldError(r.error(), record, f.name));
    return true;
}
}  // namespace detail

// Writes obj as an object of its fields in the order of the list.
template <class T, class... Fs>
void WriteRecord(Writer& w, const T& obj, const Record<Fs...>& rec) {
    w.BeginObject();
    std::apply([&](const auto&... f) { ((w.Key(f.name), Write(w, obj.*(f.member))), ...); }, rec.fields);
    w.EndObject();
}

// Reads obj from an object: each member goes to the field of the same name (an exact match
// first, else one that differs only in case); unknown members are ignored, absent fields keep
// their values, null leaves a field (and a null object the whole record) as it is. A value that
// does not fit its field fails the reading with the first such error, but only after the other
// members have been read into their fields.
template <class T, class... Fs>
Status ReadRecord(const Value& j, T& obj, const Record<Fs...>& rec) {
    if (j.IsNull()) return {};
    if (!j.IsObject()) return std::unexpected(TypeError(j, rec.name));
    Status first;
    for (const auto& m : j.Members()) {
        bool done = std::apply(
            [&](const auto&... f) { return (detail::TryField(m, obj, f, rec.name, first, false) || ...); }, rec.fields);
        if (!done) {
            std::apply([&](const auto&... f) { return (detail::TryField(m, obj, f, rec.name, first, true) || ...); },
                       rec.fields);
        }
    }
    return first;
}

// ---- whole texts ----

template <class T>
std::string Marshal(const T& v) {
    Writer w;
    Write(w, v);
    return w.Take();
}

// The indented form (one tab per level by default), without a line break at the end.
template <class T>
std::string MarshalIndent(const T& v, std::string indent = "\t", std::string prefix = "") {
    Writer w(std::move(indent), std::move(prefix));
    Write(w, v);
    return w.Take();
}

// Parses the whole text and reads it into out.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
    auto v = Parse(text);
    if (!v) return std::unexpected(v.error());
    return Read(*v, out);
}

// Reads the first JSON value of the text into out and ignores the rest.
template <class T>
Status DecodeFirst(std::string_view text, T& out) {
    auto v = ParseFirst(text);
    if (!v) return std::unexpected(v.error());
    return Read(*v, out);
}

}  // namespace qrv::platform::json
