// Page templates: our template language ({{…}} actions, pipelines, variables, named templates,
// function maps, sets that clone and combine) with contextual HTML auto-escaping, over a value
// tree as data.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qrv::platform::tmpl {

// A failure of parsing, escaping or executing. The text names the template and, where known,
// its line, for example "template: page.tmpl:3: unexpected EOF".
struct Error {
    std::string message;
    const std::string& Message() const { return message; }
};

class Value;
using List = std::vector<Value>;

// The order of map keys: std::string's own (byte by byte, then the shorter first), with the first
// bytes compared in place, which tells most keys of a page apart without a call to memcmp.
struct KeyLess {
    using is_transparent = void;
    static bool Less(std::string_view a, std::string_view b) noexcept {
        if (!a.empty() && !b.empty() && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        return a < b;
    }
    bool operator()(std::string_view a, std::string_view b) const noexcept { return Less(a, b); }
};
using Map = std::map<std::string, Value, KeyLess>;

// A callable of the function map (and a Func value): the arguments as evaluated, a value or an
// error back. Errors reach the caller of Execute as "error calling NAME: MESSAGE".
using Func = std::function<std::expected<Value, Error>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// A named operation of a record, such as a duration's GetMinuteInHour: `self` is the record
// itself, `args` what the template passes ({{.Method a b}}).
using Method = std::function<std::expected<Value, Error>(const Value& self, std::span<const Value> args)>;
using Methods = std::map<std::string, Method, std::less<>>;

class Shape;

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Float,
    String,
    // Trusted texts: written unescaped where their kind fits (HTML in HTML text, URL in URL
    // attributes, ...), escaped like a plain text elsewhere.
    HTML,
    HTMLAttr,
    URL,
    JS,
    JSStr,
    CSS,
    Srcset,
    List,
    Map,
    Record,
    Func,
};

// The data of a template: an immutable tree whose copies share their storage (copying is a
// reference count). A Map (or Record) key that is absent reads as Null, which is empty and false.
class Value {
public:
    Value() noexcept : i_(0) {}
    Value(std::nullptr_t) noexcept : i_(0) {}
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Value(T i) noexcept {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (i > static_cast<T>(INT64_MAX)) {
                kind_ = Kind::Float;
                f_ = static_cast<double>(i);
                return;
            }
        }
        kind_ = Kind::Int;
        i_ = static_cast<std::int64_t>(i);
    }
    // A pointer would otherwise silently become a Bool.
    template <class T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char>)
    Value(T*) = delete;
    Value(double f) noexcept : kind_(Kind::Float), f_(f) {}
    Value(float f) noexcept : kind_(Kind::Float), f_(f) {}
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);
    Value(List list);
    Value(Map map);
    // A map held elsewhere too, which nobody may change while this value or a copy of it lives
    // (a null pointer gives Null).
    explicit Value(std::shared_ptr<const Map> map) noexcept;
    Value(Func f);  // a lambda needs the explicit form Value(Func(lambda))

    // Trusted texts (content the page inserts as it is in the matching context).
    static Value HTML(std::string s);
    static Value HTMLAttr(std::string s);
    static Value URL(std::string s);
    static Value JS(std::string s);
    static Value JSStr(std::string s);
    static Value CSS(std::string s);
    static Value Srcset(std::string s);

    // A record: named fields plus named operations, both reachable as .Name from a template.
    // Fields win over methods of the same name. A record printed as a whole uses its "String"
    // method when it has one. Share one Methods table between records of one type.
    static Value Record(std::string typeName, Map fields, std::shared_ptr<const Methods> methods = nullptr);
    static Value Record(std::string typeName, Map fields, Methods methods);
    // A record of a fixed shape: its fields stored in one block in the shape's order, each name
    // found once per place in a template that reads it. A field of the shape left out is Null;
    // a name outside the shape is a programming error (std::logic_error).
    static Value Record(const Shape& shape, std::initializer_list<std::pair<std::string_view, Value>> fields);

    // Builders for literals in C++: MakeList({1, "a"}), MakeMap({{"A", 1}, {"B", "x"}}).
    static Value MakeList(std::initializer_list<Value> items) { return Value(List(items)); }
    static Value MakeMap(std::initializer_list<std::pair<const std::string, Value>> items) { return Value(Map(items)); }

    Kind kind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == Kind::Null; }
    // Whether both are the very same list, map, record or text (not merely equal ones).
    bool SharesWith(const Value& o) const noexcept { return p_ != nullptr && p_ == o.p_; }
    bool IsString() const noexcept { return kind_ == Kind::String; }
    // String or one of the trusted text kinds.
    bool IsText() const noexcept { return kind_ >= Kind::String && kind_ <= Kind::Srcset; }
    bool IsNumber() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Float; }

    // Accessors; a value of another kind gives the empty/zero result.
    bool AsBool() const noexcept { return kind_ == Kind::Bool && b_; }
    std::int64_t AsInt() const noexcept;           // a Float is truncated
    double AsFloat() const noexcept;               // an Int is converted
    const std::string& AsString() const noexcept;  // String and trusted kinds
    const List& AsList() const noexcept;
    const Map& AsMap() const noexcept;  // a Map or the fields of a Record without a shape
    // Each field of a Map or Record as (name, value), in the order of the names.
    std::vector<std::pair<std::string_view, const Value*>> Fields() const;
    std::size_t FieldCount() const noexcept;
    const Shape* RecordShape() const noexcept;
    const Func* AsFunc() const noexcept;
    std::string_view RecordType() const noexcept;
    const Methods* RecordMethods() const noexcept;

    // A map entry or record field; nullptr when absent or not a map/record.
    const Value* Find(std::string_view key) const noexcept;
    // The same, as a value (Null when absent).
    Value Get(std::string_view key) const;

    // The truth of {{if}}, {{with}} and the logic functions: false, 0, "", Null, an empty list or
    // map are false; records and funcs are true.
    bool Truth() const noexcept;

    // The printed form of {{.}} and "%v": [a b] for lists, map[k:v] for maps (keys sorted),
    // <nil> for Null.
    std::string String() const;

    // Deep equality (same kind and content; functions and methods compare by identity).
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    Kind kind_ = Kind::Null;
    union {
        bool b_;
        std::int64_t i_;
        double f_;
        const Shape* shape_;  // of a Record: its shape, or nullptr when its fields are a Map
    };
    std::shared_ptr<const void> p_;

    friend struct ValueAccess;
};

// The fields of a record type, named once for all its records (a function-local static of the
// view that builds them). Records of one shape share its type name and methods.
class Shape {
public:
    Shape(std::string typeName, std::initializer_list<std::string_view> fields,
          std::shared_ptr<const Methods> methods = nullptr);
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    const std::string& TypeName() const noexcept { return type_; }
    const Methods* RecordMethods() const noexcept { return methods_.get(); }
    std::size_t Size() const noexcept { return names_.size(); }
    const std::string& FieldName(std::size_t i) const noexcept { return names_[i]; }
    // The place of a field, or npos.
    std::size_t Index(std::string_view name) const noexcept;
    // The places of the fields in the order of their names.
    const std::vector<std::uint32_t>& ByName() const noexcept { return byName_; }
    // Unique per shape and never 0, so a template can remember where it found a field.
    std::uint32_t Id() const noexcept { return id_; }

private:
    std::string type_;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> byName_;
    std::shared_ptr<const Methods> methods_;
    std::uint32_t id_;
};

// Escapers of the built-in functions html, js and urlquery (also usable from C++).
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string URLQueryEscape(std::string_view s);

struct Set;

// Bounds on one execution, so that no template text can hang or exhaust the process.
struct Limits {
    std::size_t maxOutput = 0;   // bytes of output; 0: unbounded
    std::uint64_t maxSteps = 0;  // actions, iterations and calls; 0: unbounded
    int maxDepth = 256;          // nested {{template}} calls
};

// A template of a template set, a handle: copies of a Template share its set, so New,
// Parse, Funcs and AddParseTree on one are seen through all templates of that set. Clone makes
// an independent set. The set is escaped contextually on its first execution (or at Freeze); a
// change to the set afterwards makes the next execution escape it afresh.
// Executing and changing are thread-safe; an execution that has begun uses the set as it was.
class Template {
public:
    // A new template of this one's set under that name; a template of that name
    // that the set already holds is kept.
    Template New(std::string name) const;

    const std::string& Name() const;

    // Adds functions to the set (later entries of the same name replace earlier ones). They must
    // be added before parsing a text that calls them.
    Template& Funcs(const FuncMap& funcs);

    // Bounds for executing any template of the set.
    Template& SetLimits(const Limits& limits);

    // Parses text: its top-level text becomes the body of this template, each {{define}} or
    // {{block}} a template of the set (later definitions of a name replace earlier ones). A body
    // of nothing but white space and definitions leaves an existing body as it was.
    std::expected<Template, Error> Parse(std::string_view text);

    // Adds (or replaces) the template `name` of this set with the parsed body of `source`
    // (which may belong to another set). Returns the template added.
    std::expected<Template, Error> AddParseTree(std::string_view name, const Template& source);

    // An independent copy of the whole set (templates and functions), this template's name.
    std::expected<Template, Error> Clone() const;

    // The template of that name in the set, if any.
    std::optional<Template> Lookup(std::string_view name) const;
    // Every template of the set, by name.
    std::vector<Template> Templates() const;
    // Whether this template has a parsed body with content (not empty nor only white space).
    bool HasContent() const;
    // "; defined templates are: "a", "b"" or "" (for none): the tail that error texts of a missing
    // template append.
    std::string DefinedTemplates() const;

    // Escapes the set now (every template from the HTML text context), reporting the first error.
    std::expected<void, Error> Freeze() const;

    // Executes this template / the named template of the set with data. The output is appended
    // to `out`; on error `out` holds what was written before the failure.
    std::expected<void, Error> Execute(std::string& out, const Value& data) const;
    std::expected<void, Error> ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;
    std::expected<std::string, Error> Execute(const Value& data) const;
    std::expected<std::string, Error> ExecuteTemplate(std::string_view name, const Value& data) const;

private:
    Template(std::shared_ptr<Set> set, std::string name);
    std::shared_ptr<Set> set_;
    std::string name_;
    friend Template New(std::string name);
};

// A new set holding one (empty) template of that name, with the built-in functions.
Template New(std::string name);

// Convenience for function maps: an error value for a function.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace qrv::platform::tmpl
