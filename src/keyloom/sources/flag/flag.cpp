/*
 * Feeds command-line arguments into the settings by way of a flag set. Init registers an option
 * for each setting, wrapped so that the parser's Set lands directly in the setting's own value.
 * Load then only has to run the parser, with nothing to copy back. Init must come first, because
 * the parser rejects options it has not been told about.
 */
#include "keyloom/sources/flag/flag.h"

#include "platform/flag/flag.h"

namespace qrv::keyloom::sources::flag {
namespace {

// Lets a setting's value serve as an option's value.
class optionValue final : public platform::flag::Value {
public:
    explicit optionValue(std::shared_ptr<keyloom::Value> v) : v_(std::move(v)) {}
    std::expected<void, std::string> Set(std::string_view text) override { return v_->Set(text); }
    std::string String() const override { return v_->String(); }
    bool IsBoolFlag() const override { return v_->IsBoolFlag(); }

private:
    std::shared_ptr<keyloom::Value> v_;
};

class source final : public Source {
public:
    source(platform::flag::FlagSet& set, ArgLoader loader) : set_(set), ArgLoader_(std::move(loader)) {}

    std::expected<void, Error> Init(const std::shared_ptr<Settings>& settings) override {
        for (const auto& [name, s] : *settings) {
            set_.Var(std::make_shared<optionValue>(s.value), name, s.Usage);
        }
        return {};
    }

    std::expected<void, Error> Load(const std::shared_ptr<Settings>&) override {
        // The loader is called anew on each Load, so the arguments are those current at that
        // moment, not at construction.
        auto r = set_.Parse(ArgLoader_());
        if (!r) return std::unexpected(r.error().message);
        return {};
    }

private:
    platform::flag::FlagSet& set_;
    ArgLoader ArgLoader_;
};

}  // namespace

std::vector<std::string> standardLoader() {
    auto args = platform::flag::ProcessArgs();
    // Erasing from an empty vector is undefined, hence the check.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::shared_ptr<Source> New() { return FromFlagSet(platform::flag::CommandLine()); }

std::shared_ptr<Source> FromFlagSet(platform::flag::FlagSet& set, ArgLoader loader) {
    return std::make_shared<source>(set, std::move(loader));
}

}  // namespace qrv::keyloom::sources::flag
