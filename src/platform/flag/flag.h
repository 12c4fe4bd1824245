// Command-line option parser: named option sets, options over value objects set from text, the
// forms -name, --name, -name=value, --name=value and -name value.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qrv::platform::flag {

// What an option stores into: set from text, printed as text.
class Value {
public:
    virtual ~Value() = default;
    // Converts the text and stores it; the error is a message text.
    virtual std::expected<void, std::string> Set(std::string_view text) = 0;
    virtual std::string String() const = 0;
    // True for options that may stand without a value (booleans); such an option takes a value
    // only when it is attached with "=".
    virtual bool IsBoolFlag() const { return false; }
};

// The built-in values over a variable owned by the caller.
class StringValue : public Value {
public:
    explicit StringValue(std::string* target) : target_(target) {}
    std::expected<void, std::string> Set(std::string_view text) override;
    std::string String() const override;

private:
    std::string* target_;
};

// A signed 32-bit integer; the base follows the prefix as in ParseInt.
class IntValue : public Value {
public:
    explicit IntValue(std::int32_t* target) : target_(target) {}
    std::expected<void, std::string> Set(std::string_view text) override;
    std::string String() const override;

private:
    std::int32_t* target_;
};

// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
class BoolValue : public Value {
public:
    explicit BoolValue(bool* target) : target_(target) {}
    std::expected<void, std::string> Set(std::string_view text) override;
    std::string String() const override;
    bool IsBoolFlag() const override { return true; }

private:
    bool* target_;
};

// A parse failure. A request for help (-h, -help) is reported with Help set.
struct Error {
    std::string message;
    bool help = false;
};

enum class ErrorHandling {
    ContinueOnError,  // Parse returns the error
    ExitOnError,      // the process ends with status 2
};

struct Flag {
    std::string Name;
    std::string Usage;
    std::shared_ptr<Value> value;
    std::string DefValue;  // the value's text when the option was defined
};

class FlagSet {
public:
    FlagSet(std::string name, ErrorHandling handling);
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    const std::string& Name() const { return name_; }

    // Defines an option. A name defined twice is a programming error (an exception, after the
    // message has been written to the output).
    void Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage);
    void StringVar(std::string* target, std::string_view name, std::string_view value, std::string_view usage);
    void IntVar(std::int32_t* target, std::string_view name, std::int32_t value, std::string_view usage);
    void BoolVar(bool* target, std::string_view name, bool value, std::string_view usage);

    // Parses the arguments (without the program name). Stops at the first argument that is no
    // option and after "--"; Args() then holds the rest.
    std::expected<void, Error> Parse(const std::vector<std::string>& arguments);
    bool Parsed() const { return parsed_; }
    const std::vector<std::string>& Args() const { return args_; }

    const Flag* Lookup(std::string_view name) const;

    // Messages go to standard error unless another stream is set; SetOutput(nullptr) restores it.
    void SetOutput(std::ostream* out);
    // Drops every message.
    void Discard();

    // "Usage of NAME:" and the listing of options, sorted by name.
    void PrintUsage();
    void PrintDefaults();

private:
    std::ostream& out();
    Error fail(std::string message);
    // One option: returns true when one was taken, false at the end (with or without an error).
    bool parseOne(std::expected<void, Error>& result);

    std::string name_;
    ErrorHandling handling_;
    std::map<std::string, Flag, std::less<>> formal_;
    std::vector<std::string> args_;
    std::size_t next_ = 0;
    bool parsed_ = false;
    std::ostream* output_ = nullptr;
    bool discard_ = false;
};

// The process-wide option set, named after the program, in exit-on-error mode.
FlagSet& CommandLine();

// The process arguments (program name first). main records them; without that they are read
// from the kernel's record of the process.
void SetProcessArgs(int argc, char** argv);
std::vector<std::string> ProcessArgs();

// Number and boolean parsing shared by the value types (and by other settings libraries): the base
// follows the prefix ("0x" or "0X" hexadecimal, a leading "0" octal, else decimal); any other text,
// "0b" and "0o" forms included, is a syntax error.
enum class NumError { Syntax, Range };
std::expected<std::int64_t, NumError> ParseInt(std::string_view text, int bits);
std::expected<std::uint64_t, NumError> ParseUint(std::string_view text, int bits);
std::expected<bool, NumError> ParseBool(std::string_view text);

}  // namespace qrv::platform::flag
