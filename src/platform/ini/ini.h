// INI files: a reader of sections and keys with their raw value texts, and a writer of documents
// built key by key.
#pragma once

#include <deque>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qrv::platform::ini {

struct Key {
    std::string name;
    std::string value;    // the value text as read: trimmed, quotes and inline comment removed
    std::string comment;  // written as "; " lines above the key
};

class Section {
public:
    explicit Section(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }
    // Key names compare case-sensitively.
    bool HasKey(std::string_view name) const;
    const Key* GetKey(std::string_view name) const;
    // The key's value; an error when the section has no such key.
    std::expected<std::string, std::string> Value(std::string_view name) const;
    // Adds a key, or replaces the value and comment of the key of that name.
    Key& NewKey(std::string_view name, std::string_view value, std::string_view comment = {});
    const std::vector<Key>& Keys() const { return keys_; }

private:
    std::string name_;
    std::vector<Key> keys_;
};

// A document: the default section (empty name, the keys before the first section header) and the
// named sections in the order they first appear.
class File {
public:
    File();

    const Section* GetSection(std::string_view name) const;
    // The section of that name, made when it does not exist yet.
    Section& NewSection(std::string_view name);
    const std::deque<Section>& Sections() const { return sections_; }

    // Writes the document in a form Parse reads back; a name or value that cannot be written so
    // (a line break, a delimiter in a key name) is an error and nothing is written.
    std::expected<void, std::string> WriteTo(std::ostream& out) const;

private:
    std::deque<Section> sections_;  // references stay valid as sections are added
};

// Parses a document: "[section]" headers, "key = value" or "key: value" lines, comment lines that
// begin with ";" or "#", and inline comments that begin with ";" or "#" after white space.
std::expected<File, std::string> Parse(std::string_view content);

// Loads the file at path. With loose on, a file that does not exist reads as an empty document;
// any other failure to open, read or parse is still an error.
std::expected<File, std::string> Load(const std::string& path, bool loose);

}  // namespace qrv::platform::ini
