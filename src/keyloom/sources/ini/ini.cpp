/*
 * Fills settings from one section of an INI file and can write their defaults back out as a
 * document. Load parses the file afresh on each call and passes the text of matching keys to the
 * settings' own Set. Init only keeps the shared map, which WriteDefaults reads later. Section
 * derives a source for another section by copying this one, map included.
 */
#include "keyloom/sources/ini/ini.h"

#include <fmt/format.h>

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace qrv::keyloom::sources::ini {
namespace {

class iniSource final : public Source {
public:
    iniSource(std::string source, std::string section, bool looseLoad)
        : source_(std::move(source)), section_(std::move(section)), looseLoad_(looseLoad) {}

    std::expected<void, Error> Init(const std::shared_ptr<Settings>& settings) override {
        defaults_ = settings;
        return {};
    }

    std::expected<void, Error> Load(const std::shared_ptr<Settings>& settings) override {
        auto file = platform::ini::Load(source_, looseLoad_);
        if (!file)
            return std::unexpected(fmt::format("ini-source: couldn't load the ini-file because: {}", file.error()));
        const platform::ini::Section* section = file->GetSection(section_);
        // A missing section is no error; the settings keep what they had.
        if (section == nullptr || !settings) return {};
        for (const auto& [name, setting] : *settings) {
            if (!section->HasKey(name)) continue;
            auto raw = section->Value(name);
            if (!raw) return std::unexpected(raw.error());
            // The first bad value ends the loop. Settings earlier in the map have been written by
            // then and stay changed.
            if (auto r = setting.value->Set(*raw); !r) {
                return std::unexpected(fmt::format("ini-source: couldn't read setting {} in section {}: {}",
                                                   platform::text::Quote(name), platform::text::Quote(section_),
                                                   r.error()));
            }
        }
        return {};
    }

    std::shared_ptr<Source> Section(std::string_view name) const override {
        // The copy shares defaults_, so one made after Init can write defaults without an Init of
        // its own.
        auto copy = std::make_shared<iniSource>(*this);
        copy->section_ = std::string(name);
        return copy;
    }

    Source& SetLooseLoad(bool loose) override {
        looseLoad_ = loose;
        return *this;
    }

    std::expected<void, Error> WriteDefaults(std::ostream& out) const override {
        platform::ini::File doc;
        platform::ini::Section& section = doc.NewSection(section_);
        // Null before Init, in which case no keys are written.
        if (defaults_) {
            for (const auto& [name, setting] : *defaults_) section.NewKey(name, setting.DefValue, setting.Usage);
        }
        return doc.WriteTo(out);
    }

private:
    std::string source_;
    std::string section_;
    bool looseLoad_;
    std::shared_ptr<Settings> defaults_;
};

std::shared_ptr<Source> createSource(std::string path) {
    return std::make_shared<iniSource>(std::move(path), "", true);
}

}  // namespace

std::shared_ptr<Source> FromFile(std::string path) { return createSource(std::move(path)); }

}  // namespace qrv::keyloom::sources::ini
