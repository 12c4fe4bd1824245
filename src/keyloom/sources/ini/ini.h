// INI-file source of the configuration registry: reads the settings from one section of a file.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "keyloom/keyloom.h"

namespace qrv::keyloom::sources::ini {

class Source : public keyloom::Source {
public:
    // Keeps the settings as the defaults that WriteDefaults writes.
    std::expected<void, Error> Init(const std::shared_ptr<Settings>& settings) override = 0;
    // Reads the file and sets every setting whose name is a key of the section.
    std::expected<void, Error> Load(const std::shared_ptr<Settings>& settings) override = 0;
    // A copy of this source that reads the named section ("" is the default section).
    virtual std::shared_ptr<Source> Section(std::string_view name) const = 0;
    // With loose loading a missing file counts as an empty one.
    virtual Source& SetLooseLoad(bool loose) = 0;
    // Writes an INI document of the defaults: every setting with its usage as comment.
    virtual std::expected<void, Error> WriteDefaults(std::ostream& out) const = 0;
};

// A source for the file at path: the default section, loose loading on.
std::shared_ptr<Source> FromFile(std::string path);

}  // namespace qrv::keyloom::sources::ini
