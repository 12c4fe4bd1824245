// Configuration registry: named, typed settings that an ordered list of sources (command line,
// INI file, …) fills with values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qrv::keyloom {

// Errors of sources and conversions are message texts.
using Error = std::string;

// A setting's current value as a dynamically typed value.
using Dynamic = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t,
                             std::string, double, std::chrono::nanoseconds>;

// Converts a text and stores it in a setting's variable; prints the current value as text.
class Value {
public:
    virtual ~Value() = default;
    virtual std::expected<void, Error> Set(std::string_view text) = 0;
    virtual std::string String() const = 0;
    virtual Dynamic Get() const { return {}; }
    // True for values that a command line may give as a bare option (booleans).
    virtual bool IsBoolFlag() const { return false; }
};

struct Setting {
    std::string Name;
    std::string Usage;
    std::shared_ptr<Value> value;
    std::string DefValue;  // the value's text at registration: the default
};

// The registry's settings by name, shared with the sources (a source may keep it).
using Settings = std::map<std::string, Setting, std::less<>>;

class Source {
public:
    virtual ~Source() = default;
    virtual std::expected<void, Error> Init(const std::shared_ptr<Settings>& settings) = 0;
    virtual std::expected<void, Error> Load(const std::shared_ptr<Settings>& settings) = 0;
};

// What Using knows of a settings record: one entry per field in declaration order, with the
// field's metadata "name" and "usage". A record offers its table through a function
// KeyloomFields(Record&) found by argument-dependent lookup.
using FieldTarget = std::variant<std::monostate, bool*, std::int32_t*, std::uint32_t*, std::int64_t*, std::uint64_t*,
                                 std::string*, double*, std::chrono::nanoseconds*, Value*>;

struct Field {
    std::string_view field;                // the field's own name
    std::optional<std::string_view> name;  // metadata "name"
    std::string_view usage;                // metadata "usage"
    FieldTarget target;                    // empty for a field of a type no setting can hold
    bool exported = true;                  // a field not settable from outside is skipped
};

// The target for a field of exactly one of the eight setting types, or of a Value; anything else
// gives the empty target.
template <class T>
FieldTarget Target(T& field) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_const_v<T>) {
        return {};
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, std::int32_t> ||
                         std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::int64_t> ||
                         std::is_same_v<U, std::uint64_t> || std::is_same_v<U, std::string> ||
                         std::is_same_v<U, double> || std::is_same_v<U, std::chrono::nanoseconds>) {
        return FieldTarget(&field);
    } else if constexpr (std::is_base_of_v<Value, U>) {
        return FieldTarget(static_cast<Value*>(&field));
    } else {
        return {};
    }
}

inline constexpr std::string_view kUsingPanic =
    "Using only supports pointers to structs. If configurationStructPtr isn't a pointer the fields of the struct "
    "can't be linked to their settings.";

// A programming error of registration (a name defined twice, a bad Using argument).
class Panic : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class Keyloom {
public:
    virtual ~Keyloom() = default;

    virtual std::shared_ptr<bool> Bool(std::string_view name, bool value, std::string_view usage) = 0;
    virtual Keyloom& BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) = 0;
    virtual std::shared_ptr<std::chrono::nanoseconds> Duration(std::string_view name, std::chrono::nanoseconds value,
                                                               std::string_view usage) = 0;
    virtual Keyloom& DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds value,
                                 std::string_view usage) = 0;
    virtual std::shared_ptr<double> Float64(std::string_view name, double value, std::string_view usage) = 0;
    virtual Keyloom& Float64Var(double* p, std::string_view name, double value, std::string_view usage) = 0;
    // Hands the settings to every source, from the last to the first; the first error ends the walk.
    virtual std::expected<void, Error> Init() = 0;
    virtual std::shared_ptr<std::int32_t> Int(std::string_view name, std::int32_t value, std::string_view usage) = 0;
    virtual std::shared_ptr<std::int64_t> Int64(std::string_view name, std::int64_t value, std::string_view usage) = 0;
    virtual Keyloom& Int64Var(std::int64_t* p, std::string_view name, std::int64_t value, std::string_view usage) = 0;
    virtual Keyloom& IntVar(std::int32_t* p, std::string_view name, std::int32_t value, std::string_view usage) = 0;
    // Lets every source load its values, from the last to the first, so the first source wins.
    virtual std::expected<void, Error> Load() = 0;
    virtual std::shared_ptr<std::string> String(std::string_view name, std::string_view value,
                                                std::string_view usage) = 0;
    virtual Keyloom& StringVar(std::string* p, std::string_view name, std::string_view value,
                               std::string_view usage) = 0;
    virtual std::shared_ptr<std::uint32_t> Uint(std::string_view name, std::uint32_t value, std::string_view usage) = 0;
    virtual std::shared_ptr<std::uint64_t> Uint64(std::string_view name, std::uint64_t value,
                                                  std::string_view usage) = 0;
    virtual Keyloom& Uint64Var(std::uint64_t* p, std::string_view name, std::uint64_t value,
                               std::string_view usage) = 0;
    virtual Keyloom& UintVar(std::uint32_t* p, std::string_view name, std::uint32_t value, std::string_view usage) = 0;
    // Registers every settable field of a record's table.
    virtual Keyloom& Using(std::span<const Field> fields) = 0;
    // Registers one setting; a name registered twice is a Panic.
    virtual Keyloom& Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) = 0;

    template <class Record>
    Keyloom& Using(Record* record) {
        if constexpr (!std::is_class_v<Record>) {
            throw Panic(std::string(kUsingPanic));
        } else {
            if (record == nullptr) throw Panic(std::string(kUsingPanic));
            std::vector<Field> fields = KeyloomFields(*record);
            return Using(std::span<const Field>(fields));
        }
    }
};

// A registry named name (used in messages) over the sources in this order; messages go to
// standard error.
std::shared_ptr<Keyloom> New(std::string name, std::vector<std::shared_ptr<Source>> sources = {});

// The typed values, for sources and tests: each converts as its setting type does.
std::shared_ptr<Value> NewBoolValue(bool* p);
std::shared_ptr<Value> NewIntValue(std::int32_t* p);
std::shared_ptr<Value> NewStringValue(std::string* p);

// The duration texts: "1h30m0s" out, "1h30m", "1.5s", "-2us" in.
std::string FormatDuration(std::chrono::nanoseconds d);
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace qrv::keyloom
