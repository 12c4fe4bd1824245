/*
 * Keeps named settings in one map and lets a list of sources fill them from text. Conv<T> turns
 * text into a T and back, TypedValue<T> puts that behind the Value interface, and Registry hands
 * the map of values to its sources. The typed registration methods go through var or make and end
 * in Var, which records the default text and refuses a name already taken. Settings belong in the
 * map before Load runs, since the map is what the registry gives a source to work on. The duration
 * functions at the end are the conversion for nanosecond settings.
 */
#include "keyloom/keyloom.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "platform/flag/flag.h"
#include "platform/text/text.h"

namespace qrv::keyloom {
namespace {

using platform::flag::NumError;
using Nanos = std::chrono::nanoseconds;

// The conversion error of a setting's text: what it was read as, the text, and whether it has the
// wrong form or is too large for the setting.
Error numError(std::string_view what, std::string_view text, NumError e) {
    // Any code other than Syntax is worded as out of range, so a further NumError code would need
    // its own case here.
    return fmt::format("cannot read {} as {}: {}", platform::text::Quote(text), what,
                       e == NumError::Syntax ? "invalid syntax" : "value out of range");
}

// Conversion and printing per setting type.
template <class T>
struct Conv;

template <>
struct Conv<bool> {
    static std::expected<bool, Error> parse(std::string_view s) {
        auto v = platform::flag::ParseBool(s);
        if (!v) return std::unexpected(numError("a boolean", s, v.error()));
        return *v;
    }
    static std::string format(bool v) { return v ? "true" : "false"; }
};

template <class I, int Bits, bool Signed>
struct IntConv {
    static std::expected<I, Error> parse(std::string_view s) {
        if constexpr (Signed) {
            auto v = platform::flag::ParseInt(s, Bits);
            if (!v) return std::unexpected(numError("an integer", s, v.error()));
            return static_cast<I>(*v);
        } else {
            auto v = platform::flag::ParseUint(s, Bits);
            if (!v) return std::unexpected(numError("a non-negative integer", s, v.error()));
            return static_cast<I>(*v);
        }
    }
    static std::string format(I v) { return std::to_string(v); }
};
template <>
struct Conv<std::int32_t> : IntConv<std::int32_t, 32, true> {};
template <>
struct Conv<std::int64_t> : IntConv<std::int64_t, 64, true> {};
template <>
struct Conv<std::uint32_t> : IntConv<std::uint32_t, 32, false> {};
template <>
struct Conv<std::uint64_t> : IntConv<std::uint64_t, 64, false> {};

template <>
struct Conv<std::string> {
    // The text is taken as it stands, blanks included, so this conversion cannot fail and an empty
    // text is a valid value.
    static std::expected<std::string, Error> parse(std::string_view s) { return std::string(s); }
    static std::string format(const std::string& v) { return v; }
};

template <>
struct Conv<double> {
    static std::expected<double, Error> parse(std::string_view s) {
        // The sign is split off for the word and character tests alone; strtod later reads the
        // whole text, sign included. "+-1" therefore passes the character test as "-1", but strtod
        // reads nothing from it and the end check rejects it.
        std::string_view body = s;
        bool neg = false;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            neg = body[0] == '-';
            body.remove_prefix(1);
        }
        using platform::text::EqualFoldASCII;
        if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
        if (EqualFoldASCII(body, "nan")) return std::nan("");
        // strtod would also take leading blanks, "nan(…)" and the like: only digits, point,
        // exponent and hexadecimal forms get this far.
        if (body.empty() || body.find_first_not_of("0123456789abcdefABCDEFxXpP.+-") != std::string_view::npos) {
            return std::unexpected(numError("a number", s, NumError::Syntax));
        }
        // strtod needs a terminating null, which a string_view does not promise.
        std::string copy(s);
        // strtod sets errno on a range error but does not clear it on success, so an old ERANGE
        // would otherwise be taken for this call's.
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(copy.c_str(), &end);
        // The whole text must have been used: "1.5.2" passes the character test, but strtod stops
        // before ".2".
        if (end != copy.c_str() + copy.size()) return std::unexpected(numError("a number", s, NumError::Syntax));
        // ERANGE can also mean a result too close to zero. Only an infinite result is refused, so
        // "1e999" is an error while "1e-999" is accepted.
        if (errno == ERANGE && std::isinf(v)) return std::unexpected(numError("a number", s, NumError::Range));
        return v;
    }

    // The shortest text that reads back, exponent form outside 1e-4 ≤ |v| < 1e6.
    static std::string format(double v) {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
        if (v == 0) return std::signbit(v) ? "-0" : "0";
        char buf[64];
        // Without a precision, to_chars gives the fewest digits that read back to the same double.
        // It writes no terminating null, so the string is built up to res.ptr.
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);  // "-1.2345e+06"
        std::string e(buf, res.ptr);
        bool neg = e[0] == '-';
        std::string_view sv(e);
        if (neg) sv.remove_prefix(1);
        auto epos = sv.find('e');
        std::string digits;
        for (char c : sv.substr(0, epos)) {
            if (c != '.') digits += c;
        }
        int exp = std::atoi(std::string(sv.substr(epos + 1)).c_str());
        int nd = static_cast<int>(digits.size());
        // The number of digits before the decimal point; zero or less means the number starts with
        // "0.".
        int dp = exp + 1;
        std::string out = neg ? "-" : "";
        // 1234500 has the digits 12345 and exp 6, which gives "1.2345e+06". The exponent is padded
        // to two digits, so 1e-7 becomes "1e-07".
        if (exp < -4 || exp >= 6) {
            out += digits[0];
            if (nd > 1) out += "." + digits.substr(1);
            out += exp < 0 ? "e-" : "e+";
            int a = exp < 0 ? -exp : exp;
            if (a < 10) out += '0';
            out += std::to_string(a);
            return out;
        }
        // 0.00025 has the digits 25 and dp -3, so three zeros go between the point and the digits.
        // 1500 has the digits 15 and dp 4, so two zeros are appended. 1234.5 has five digits and
        // dp 4, so the point goes before the last one.
        if (dp <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
        } else if (dp >= nd) {
            out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
        } else {
            out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
        }
        return out;
    }
};

template <>
struct Conv<Nanos> {
    static std::expected<Nanos, Error> parse(std::string_view s) { return ParseDuration(s); }
    static std::string format(Nanos v) { return FormatDuration(v); }
};

// Ties a variable to its text conversion. The value lives in the variable itself, so a Set is seen
// at once by whoever else holds the variable, and a direct change to it shows in String and Get.
template <class T>
class TypedValue : public Value {
public:
    explicit TypedValue(std::shared_ptr<T> target) : target_(std::move(target)) {}

    std::expected<void, Error> Set(std::string_view text) override {
        auto v = Conv<T>::parse(text);
        if (!v) {
            // A text that does not convert turns a boolean off, whereas a setting of another type
            // keeps its previous value.
            if constexpr (std::is_same_v<T, bool>) *target_ = false;
            return std::unexpected(v.error());
        }
        *target_ = *v;
        return {};
    }
    std::string String() const override { return Conv<T>::format(*target_); }
    // Returns a copy under the alternative of type T, so a later Set does not change a Dynamic
    // already handed out.
    Dynamic Get() const override { return Dynamic(*target_); }
    bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

private:
    std::shared_ptr<T> target_;
};

// A reference to a variable the registry does not own.
template <class T>
std::shared_ptr<T> borrow(T* p) {
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // deletes nothing. The variable must outlive every value built on it.
    return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// Holds the settings behind a shared pointer, so a source that keeps the map from Init also sees
// settings registered afterwards.
class Registry final : public Keyloom {
public:
    Registry(std::string name, std::vector<std::shared_ptr<Source>> sources)
        : sources_(std::move(sources)), settings_(std::make_shared<Settings>()), name_(std::move(name)) {}

    // Methods ending in Var bind a variable of the caller through var and return the registry for
    // chaining; the plain ones create the variable through make and return it.
    std::shared_ptr<bool> Bool(std::string_view n, bool v, std::string_view u) override { return make(n, v, u); }
    Keyloom& BoolVar(bool* p, std::string_view n, bool v, std::string_view u) override { return var(p, n, v, u); }
    std::shared_ptr<Nanos> Duration(std::string_view n, Nanos v, std::string_view u) override { return make(n, v, u); }
    Keyloom& DurationVar(Nanos* p, std::string_view n, Nanos v, std::string_view u) override { return var(p, n, v, u); }
    std::shared_ptr<double> Float64(std::string_view n, double v, std::string_view u) override { return make(n, v, u); }
    Keyloom& Float64Var(double* p, std::string_view n, double v, std::string_view u) override {
        return var(p, n, v, u);
    }
    std::expected<void, Error> Init() override {
        for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
            // After an error the sources nearer the front of the list are not called.
            if (auto r = (*it)->Init(settings_); !r) return r;
        }
        return {};
    }
    std::shared_ptr<std::int32_t> Int(std::string_view n, std::int32_t v, std::string_view u) override {
        return make(n, v, u);
    }
    std::shared_ptr<std::int64_t> Int64(std::string_view n, std::int64_t v, std::string_view u) override {
        return make(n, v, u);
    }
    Keyloom& Int64Var(std::int64_t* p, std::string_view n, std::int64_t v, std::string_view u) override {
        return var(p, n, v, u);
    }
    Keyloom& IntVar(std::int32_t* p, std::string_view n, std::int32_t v, std::string_view u) override {
        return var(p, n, v, u);
    }
    std::expected<void, Error> Load() override {
        // With sources A and B, B stores first and A then overwrites the settings it also has. If
        // A fails, what B stored stays; nothing is rolled back here.
        for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
            if (auto r = (*it)->Load(settings_); !r) return r;
        }
        return {};
    }
    std::shared_ptr<std::string> String(std::string_view n, std::string_view v, std::string_view u) override {
        return make(n, std::string(v), u);
    }
    Keyloom& StringVar(std::string* p, std::string_view n, std::string_view v, std::string_view u) override {
        // The copy to std::string is needed for deduction: var takes T from both the pointer and
        // the value, and the two must agree.
        return var(p, n, std::string(v), u);
    }
    std::shared_ptr<std::uint32_t> Uint(std::string_view n, std::uint32_t v, std::string_view u) override {
        return make(n, v, u);
    }
    std::shared_ptr<std::uint64_t> Uint64(std::string_view n, std::uint64_t v, std::string_view u) override {
        return make(n, v, u);
    }
    Keyloom& Uint64Var(std::uint64_t* p, std::string_view n, std::uint64_t v, std::string_view u) override {
        return var(p, n, v, u);
    }
    Keyloom& UintVar(std::uint32_t* p, std::string_view n, std::uint32_t v, std::string_view u) override {
        return var(p, n, v, u);
    }

    // Fields are registered one by one, so when a name turns out to be taken, the fields before it
    // are already in the map.
    Keyloom& Using(std::span<const Field> fields) override {
        for (const Field& f : fields) {
            if (!f.exported) continue;
            // The field's own name is used only when the metadata is absent; a name that is
            // present but empty is taken as it is.
            std::string_view name = f.name ? *f.name : f.field;
            std::visit(
                [&](auto p) {
                    using P = decltype(p);
                    if constexpr (std::is_same_v<P, std::monostate>) {
                        // a type no setting holds: skipped without a message
                    } else if constexpr (std::is_same_v<P, Value*>) {
                        // The Value object stays in the caller's record, which must therefore live
                        // as long as the registry and any source that keeps the map. Its text at
                        // this moment becomes the default.
                        Var(borrow(p), name, f.usage);
                    } else {
                        auto current = *p;  // the field keeps its value: it is its own default
                        var(p, name, current, f.usage);
                    }
                },
                f.target);
        }
        return *this;
    }

    Keyloom& Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) override {
        // The default text is read from the value right here, so the variable must already hold
        // its default when Var is called.
        Setting s{std::string(name), std::string(usage), value, value->String()};
        // The check comes first because emplace would silently keep the old entry for a name that
        // exists.
        if (settings_->find(name) != settings_->end()) {
            std::string msg = name_.empty() ? fmt::format("setting redefined: {}", name)
                                            : fmt::format("{} setting redefined: {}", name_, name);
            // Printed before the throw, so the message appears even if a caller swallows the
            // exception.
            std::cerr << msg << std::endl;
            throw Panic(msg);
        }
        settings_->emplace(s.Name, std::move(s));
        return *this;
    }

private:
    // Stores the default in the caller's variable before Var prints it as DefValue; the other way
    // round, the text would show whatever the variable held before. If Var throws, the variable
    // has already been changed.
    template <class T>
    Keyloom& var(T* p, std::string_view name, T value, std::string_view usage) {
        *p = std::move(value);
        return Var(std::make_shared<TypedValue<T>>(borrow(p)), name, usage);
    }
    // The setting and the caller share ownership of the new variable, so the returned pointer
    // stays valid after the registry is gone, and the setting works even if the caller drops it.
    template <class T>
    std::shared_ptr<T> make(std::string_view name, T value, std::string_view usage) {
        auto p = std::make_shared<T>();
        *p = std::move(value);
        Var(std::make_shared<TypedValue<T>>(p), name, usage);
        return p;
    }

    // In order of precedence, highest first; Init and Load walk it backwards.
    std::vector<std::shared_ptr<Source>> sources_;
    std::shared_ptr<Settings> settings_;
    std::string name_;
};

}  // namespace

std::shared_ptr<Keyloom> New(std::string name, std::vector<std::shared_ptr<Source>> sources) {
    return std::make_shared<Registry>(std::move(name), std::move(sources));
}

// These values borrow the pointer as well, so the caller's variable must outlive them.
std::shared_ptr<Value> NewBoolValue(bool* p) { return std::make_shared<TypedValue<bool>>(borrow(p)); }
std::shared_ptr<Value> NewIntValue(std::int32_t* p) { return std::make_shared<TypedValue<std::int32_t>>(borrow(p)); }
std::shared_ptr<Value> NewStringValue(std::string* p) { return std::make_shared<TypedValue<std::string>>(borrow(p)); }

std::string FormatDuration(Nanos d) {
    std::int64_t n = d.count();
    bool neg = n < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // 2^63 does not fit in a signed one.
    std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
    // The fraction of v / 10^prec without trailing zeros (and without the point when it is 0).
    auto frac = [](std::uint64_t& v, int prec) {
        std::string digits;
        bool print = false;
        // Digits come off the low end, and v is left as the whole part. For v = 1050000 and prec
        // 6, four zeros are dropped, then 5 and 0 are kept: the result is ".05" and v is 1.
        for (int i = 0; i < prec; ++i) {
            int digit = static_cast<int>(v % 10);
            print = print || digit != 0;
            if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
            v /= 10;
        }
        return print ? "." + digits : std::string();
    };
    std::string out;
    if (u < 1'000'000'000) {
        if (u == 0) return "0s";
        std::string unit;
        int prec;
        if (u < 1'000) {
            prec = 0;
            unit = "ns";
        } else if (u < 1'000'000) {
            prec = 3;
            unit = "\xC2\xB5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        // Must run before u is printed, because frac cuts u down to its whole part: 1500 becomes
        // ".5" and 1, printed as 1.5 with the microsecond unit.
        std::string f = frac(u, prec);
        out = std::to_string(u) + f + unit;
    } else {
        std::string f = frac(u, 9);
        out = std::to_string(u % 60) + f + "s";
        u /= 60;
        // Larger units are put in front, and once one appears the smaller ones stay even when
        // zero: 3600 seconds give "1h0m0s", 90 seconds "1m30s".
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::expected<Nanos, Error> ParseDuration(std::string_view text) {
    const std::string quoted = platform::text::Quote(text);
    auto invalid = [&] { return std::unexpected(Error("time: invalid duration " + quoted)); };
    // 2^63 is the magnitude of the smallest duration and one more than that of the largest, so it
    // is let through until the sign is applied at the end.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number that needs no unit, and "-0" and "+0" get here too.
    if (s == "0") return Nanos(0);
    if (s.empty()) return invalid();
    std::uint64_t total = 0;
    // Each round takes one number with its unit and adds it to total. Units may come in any order
    // and repeat: "30m1h" equals "1h30m".
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Tested before multiplying, so that v * 10 cannot wrap around in 64 bits.
            if (v > kLimit / 10) return invalid();
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > kLimit) return invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        std::uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            std::size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
                // Surplus digits are still consumed, but f and scale both stop, which keeps f /
                // scale the right fraction.
                if (overflow) continue;
                if (f > (kLimit - 1) / 10) {
                    overflow = true;  // further digits cannot matter
                    continue;
                }
                std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does
        // not.
        if (!pre && !post) return invalid();
        // The unit runs to the next digit or point, so a sign inside the text becomes part of it:
        // "1h-30m" fails on the unknown unit "h-".
        std::size_t k = 0;
        while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
        if (k == 0) return std::unexpected(Error("time: missing unit in duration " + quoted));
        std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        std::uint64_t unit;
        if (u == "ns") {
            unit = 1;
        } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
            // Both spellings of the prefix are accepted, the micro sign U+00B5, which
            // FormatDuration prints, and the Greek letter mu U+03BC.
            unit = 1'000;
        } else if (u == "ms") {
            unit = 1'000'000;
        } else if (u == "s") {
            unit = 1'000'000'000;
        } else if (u == "m") {
            unit = 60'000'000'000;
        } else if (u == "h") {
            unit = 3'600'000'000'000;
        } else {
            return std::unexpected(Error("time: unknown unit " + platform::text::Quote(u) + " in duration " + quoted));
        }
        // Dividing the limit instead of multiplying v finds the overflow before it happens.
        if (v > kLimit / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // For "1.5h", v is already 3600000000000, f is 5 and scale 10, so 5 * 360000000000 is
            // added, giving 5400000000000 ns. The cast drops any part below a nanosecond.
            v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return invalid();
        }
        total += v;
        if (total > kLimit) return invalid();
    }
    // A total of 2^63 is valid only with a minus sign and is returned directly, since it cannot be
    // cast to a positive signed value and then negated.
    if (neg) return Nanos(total == kLimit ? INT64_MIN : -static_cast<std::int64_t>(total));
    if (total > kLimit - 1) return invalid();
    return Nanos(static_cast<std::int64_t>(total));
}

}  // namespace qrv::keyloom
