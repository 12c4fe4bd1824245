// Pieces of the settings start-up that tests drive one by one.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace qrv::platform::flag {
class FlagSet;
}

namespace qrv::config::internal {

// The folders a base folder must hold, in this order.
extern const std::vector<std::string> neededFolders;

// An entry of a folder as listed: a symbolic link is no folder.
struct DirEntry {
    std::string name;
    bool isDir = false;
};

// The base folder lacks a required folder.
struct requiredFolderError {
    std::vector<DirEntry> RequiredFolders;  // the entries as they were listed
    std::string wrapped;                    // "basepath doesn't contain required folders [templates static]"
    const std::string& Error() const { return wrapped; }
};

// Any other failure of the check: the message text.
using BasePathError = std::variant<requiredFolderError, std::string>;

// "[templates static]".
std::string folderList(const std::vector<std::string>& names);

bool containsRequiredFolders(const std::vector<DirEntry>& entries);
std::expected<void, BasePathError> checkBasePath(const std::string& path);

// The fatal line for a failed check.
std::string explainBasePathError(const std::string& path, const BasePathError& err);

// The pre-parse of "config-path": defines the option on both sets (same default, usage and
// target), parses args with a discarded-messages set of its own and returns the chosen path.
// Logs when a path other than the default names no file.
std::string preParseConfigPath(platform::flag::FlagSet& full, std::string* target, const std::vector<std::string>& args,
                               const std::string& defaultPath);

std::string configPathUsage(const std::string& defaultPath);

}  // namespace qrv::config::internal
