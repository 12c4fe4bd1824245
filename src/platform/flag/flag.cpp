/*
 * Turns a list of argument strings into values stored in variables the caller owns. Var and its
 * typed shortcuts fill a map of options by name; Parse copies the arguments and calls parseOne
 * until it reports the end, with next_ moving over what was consumed, and then keeps the
 * unconsumed tail in args_. The option's Value object converts the text, and failures other than a
 * help request go through fail, which prints the message and the listing before handing back the
 * error. Options must be defined before Parse, since an unknown name stops it. The process
 * arguments are separate state, loaded once and guarded by a mutex.
 */
#include "platform/flag/flag.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "platform/text/text.h"

namespace qrv::platform::flag {
namespace {

// 99 is above both letters' values and every base used here, so the caller's single test d >= base
// rejects foreign characters and too large digits alike.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Digits after the sign: the base from the prefix, the magnitude checked against limit before
// every step so that nothing overflows.
std::expected<std::uint64_t, NumError> parseMagnitude(std::string_view s, std::uint64_t limit) {
    if (s.empty()) return std::unexpected(NumError::Syntax);
    int base = 10;
    // A lone "0" is too short for a prefix and stays decimal. In "08" the zero is taken as the
    // octal prefix, and the 8 then fails as a digit.
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // "0b" and "0o" are no prefixes here: their letter is a syntax error below.
            base = 8;
            s.remove_prefix(1);
        }
        // A prefix needs at least one digit after it, so "0x" alone is a syntax error and not
        // zero.
        if (s.empty()) return std::unexpected(NumError::Syntax);
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        int d = digitValue(c);
        if (d >= base) return std::unexpected(NumError::Syntax);
        if (overflow) continue;  // keep checking the syntax of the rest
        // The division tests v * base + d > limit without computing the product. With limit
        // 2147483647 and v 214748364, a next digit 7 gives 2147483640 / 10 = 214748364 and passes;
        // a digit 8 gives 214748363 and counts as overflow.
        if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
            overflow = true;
            continue;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (overflow) return std::unexpected(NumError::Range);
    return v;
}

std::string numErrorText(NumError e) { return e == NumError::Syntax ? "parse error" : "value out of range"; }

// Guards the two variables below. The flag is separate from the vector because an empty list can
// also be a loaded one.
std::mutex argsLock;
std::vector<std::string> processArgs;
bool processArgsSet = false;

// Judges the text alone, whatever the option's type, so a default of "0" is left out of the
// listing for a string option as well as for a number.
bool isZeroText(const std::string& s) { return s.empty() || s == "0" || s == "false" || s == "0s"; }

// A name in back quotes inside the usage text names the option's argument; otherwise the type
// of a built-in value does, and any other value is a "value".
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
    const std::string& usage = f.Usage;
    // Only the first pair of back quotes counts, and it wins over the type, even for a boolean.
    // "the `file` to read" yields the name "file" and the usage "the file to read".
    auto i = usage.find('`');
    if (i != std::string::npos) {
        auto j = usage.find('`', i + 1);
        if (j != std::string::npos) {
            std::string name = usage.substr(i + 1, j - i - 1);
            return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
        }
    }
    std::string name = "value";
    Value* v = f.value.get();
    if (v->IsBoolFlag()) {
        name = "";
    } else if (dynamic_cast<StringValue*>(v) != nullptr) {
        name = "string";
    } else if (dynamic_cast<IntValue*>(v) != nullptr) {
        name = "int";
    }
    return {name, usage};
}

// from must not be empty: the search resumes behind each match, and an empty one would never
// advance. Inserted text is not searched again, so to may itself contain from, as it does in
// PrintDefaults.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto i = s.find(from, pos);
        if (i == std::string_view::npos) break;
        out.append(s.substr(pos, i - pos));
        out.append(to);
        pos = i + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace

// bits must lie in 1 to 64, as it sets the shift below. One sign is accepted here; a second one
// reaches parseMagnitude and fails there as a bad digit.
std::expected<std::int64_t, NumError> ParseInt(std::string_view text, int bits) {
    bool negative = false;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);  // |min|; max is one less
    auto m = parseMagnitude(s, negative ? cutoff : cutoff - 1);
    if (!m) return std::unexpected(m.error());
    // The smallest value has no positive counterpart in the signed type, so it is built as
    // -(cutoff - 1) - 1. For 64 bits, negating cutoff after a cast could not give it without
    // overflow.
    if (negative) return *m == cutoff ? -static_cast<std::int64_t>(cutoff - 1) - 1 : -static_cast<std::int64_t>(*m);
    return static_cast<std::int64_t>(*m);
}

std::expected<std::uint64_t, NumError> ParseUint(std::string_view text, int bits) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for the full width. No
    // sign is accepted, not even "+".
    std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    return parseMagnitude(text, max);
}

std::expected<bool, NumError> ParseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::unexpected(NumError::Syntax);
}

std::expected<void, std::string> StringValue::Set(std::string_view text) {
    *target_ = std::string(text);
    return {};
}
std::string StringValue::String() const { return *target_; }

// Parsing with 32 bits bounds the result, so the narrowing cast below loses nothing. On an error
// the target keeps its old value.
std::expected<void, std::string> IntValue::Set(std::string_view text) {
    auto v = ParseInt(text, 32);
    if (!v) return std::unexpected(numErrorText(v.error()));
    *target_ = static_cast<std::int32_t>(*v);
    return {};
}
std::string IntValue::String() const { return std::to_string(*target_); }

std::expected<void, std::string> BoolValue::Set(std::string_view text) {
    auto v = ParseBool(text);
    if (!v) return std::unexpected(numErrorText(v.error()));
    *target_ = *v;
    return {};
}
std::string BoolValue::String() const { return *target_ ? "true" : "false"; }

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

// Discard takes precedence over a stream that was set; without either, messages go to standard
// error.
std::ostream& FlagSet::out() {
    if (discard_) {
        static std::ostream null(nullptr);  // a stream without buffer drops everything
        return null;
    }
    return output_ != nullptr ? *output_ : std::cerr;
}

// Also ends an earlier Discard, even when o is null. The stream is not owned and must live as long
// as the set may write to it.
void FlagSet::SetOutput(std::ostream* o) {
    output_ = o;
    discard_ = false;
}

void FlagSet::Discard() { discard_ = true; }

// Names are given without dashes, and "=" is barred because parseOne splits name from value there.
// These two errors throw without printing; a redefinition prints first.
void FlagSet::Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) {
    if (!name.empty() && name[0] == '-') throw std::logic_error("flag " + text::Quote(name) + " begins with -");
    if (name.find('=') != std::string_view::npos) throw std::logic_error("flag " + text::Quote(name) + " contains =");
    if (formal_.find(name) != formal_.end()) {
        std::string msg =
            name_.empty() ? "flag redefined: " + std::string(name) : name_ + " flag redefined: " + std::string(name);
        out() << msg << '\n';
        throw std::logic_error(msg);
    }
    // The default is captured as text now, so later calls of Set do not change what the listing
    // shows.
    Flag f{std::string(name), std::string(usage), value, value->String()};
    formal_.emplace(f.Name, std::move(f));
}

// The default must be in the target before Var runs, because Var reads it back through String() to
// fill DefValue. The target is therefore overwritten even when Var throws. The caller keeps
// ownership, and the variable must outlive its use through the set.
void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view value, std::string_view usage) {
    *target = std::string(value);
    Var(std::make_shared<StringValue>(target), name, usage);
}

void FlagSet::IntVar(std::int32_t* target, std::string_view name, std::int32_t value, std::string_view usage) {
    *target = value;
    Var(std::make_shared<IntValue>(target), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
    *target = value;
    Var(std::make_shared<BoolValue>(target), name, usage);
}

// The pointer stays valid while the set lives: map nodes do not move and options are not removed.
const Flag* FlagSet::Lookup(std::string_view name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::PrintDefaults() {
    std::ostream& o = out();
    for (const auto& [name, f] : formal_) {
        std::string b = "  -" + name;
        auto [argName, usage] = unquoteUsage(f);
        if (!argName.empty()) b += " " + argName;
        // Two blanks, a dash and a one-letter name make 4 characters, which leaves room for the
        // usage on the same line after a tab. Longer heads put it on an indented line of its own.
        if (b.size() <= 4) {
            b += "\t";
        } else {
            b += "\n    \t";
        }
        b += replaceAll(usage, "\n", "\n    \t");
        if (!isZeroText(f.DefValue)) {
            if (dynamic_cast<StringValue*>(f.value.get()) != nullptr) {
                b += " (default " + text::Quote(f.DefValue) + ")";
            } else {
                b += " (default " + f.DefValue + ")";
            }
        }
        o << b << '\n';
    }
}

void FlagSet::PrintUsage() {
    if (name_.empty()) {
        out() << "Usage:\n";
    } else {
        out() << "Usage of " << name_ << ":\n";
    }
    PrintDefaults();
}

// The message is printed before it is moved into the returned error; moving it earlier would print
// an empty line.
Error FlagSet::fail(std::string message) {
    out() << message << '\n';
    PrintUsage();
    return Error{std::move(message), false};
}

bool FlagSet::parseOne(std::expected<void, Error>& result) {
    if (next_ >= args_.size()) return false;
    const std::string& s = args_[next_];
    // A lone "-", an empty string and a plain word are not options. next_ stays put, so the
    // argument remains in Args().
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t minuses = 1;
    if (s[1] == '-') {
        minuses = 2;
        // The terminator itself is consumed and does not show up in Args().
        if (s.size() == 2) {  // "--" ends the options
            ++next_;
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        result = std::unexpected(fail("bad flag syntax: " + s));
        return false;
    }
    // From here on the option counts as consumed even if it fails below; after the syntax error
    // above it is still in Args().
    ++next_;
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "host=a=b" gives the value "a=b", and "host=" gives an empty value
    // that still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        // Checked only after the lookup failed, so a defined option named "help" or "h" works like
        // any other.
        if (name == "help" || name == "h") {
            PrintUsage();
            result = std::unexpected(Error{"flag: help requested", true});
            return false;
        }
        result = std::unexpected(fail("flag provided but not defined: -" + name));
        return false;
    }
    Value& v = *it->second.value;
    // A boolean never takes the next argument: in "-debug false" the word "false" becomes the
    // first non-option and ends the parsing.
    if (v.IsBoolFlag()) {
        if (hasValue) {
            if (auto r = v.Set(value); !r) {
                result = std::unexpected(
                    fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": " + r.error()));
                return false;
            }
        } else if (auto r = v.Set("true"); !r) {
            result = std::unexpected(fail("invalid boolean flag " + name + ": " + r.error()));
            return false;
        }
    } else {
        // The next argument is taken as it stands, even with a leading dash: "-host -port" stores
        // "-port" in host.
        if (!hasValue && next_ < args_.size()) {
            hasValue = true;
            value = args_[next_++];
        }
        if (!hasValue) {
            result = std::unexpected(fail("flag needs an argument: -" + name));
            return false;
        }
        if (auto r = v.Set(value); !r) {
            result =
                std::unexpected(fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " + r.error()));
            return false;
        }
    }
    return true;
}

// Values set before an error stay set, and parsed_ is true even after a failure. A second call
// starts over with the new arguments but does not restore defaults.
std::expected<void, Error> FlagSet::Parse(const std::vector<std::string>& arguments) {
    parsed_ = true;
    args_ = arguments;
    next_ = 0;
    std::expected<void, Error> result;
    while (parseOne(result)) {}
    args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    // A help request is an error too and also ends with status 2. std::exit does not destroy local
    // objects, so a stream in some caller's frame would lose its buffered text without the flush.
    if (!result && handling_ == ErrorHandling::ExitOnError) {
        out().flush();
        std::cerr.flush();
        std::exit(2);
    }
    return result;
}

// The set is built on the first call and takes its name then, so SetProcessArgs must come earlier
// to have a say in it.
FlagSet& CommandLine() {
    static FlagSet set(
        [] {
            auto args = ProcessArgs();
            return args.empty() ? std::string(program_invocation_name) : args[0];
        }(),
        ErrorHandling::ExitOnError);
    return set;
}

void SetProcessArgs(int argc, char** argv) {
    std::lock_guard lock(argsLock);
    processArgs.assign(argv, argv + argc);
    processArgsSet = true;
}

std::vector<std::string> ProcessArgs() {
    std::lock_guard lock(argsLock);
    if (!processArgsSet) {
        // The kernel ends each argument with a NUL byte, so empty arguments survive the split. If
        // the file cannot be read the list stays empty, and the flag set below prevents another
        // try.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t pos = 0;
        while (pos < all.size()) {
            auto end = all.find('\0', pos);
            if (end == std::string::npos) end = all.size();
            processArgs.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        processArgsSet = true;
    }
    // The copy is made under the lock, so a caller's list is not affected by a later
    // SetProcessArgs.
    return processArgs;
}

}  // namespace qrv::platform::flag
