/*
 * Settles the process settings once at start and keeps them in a single lazily made State. Load
 * first finds the INI file's path by a small parse of its own, then lets a keyloom registry fill
 * the Configuration from the command line and that file, and last checks the base folder and
 * changes into it. The getters read the same State without a lock, so Load must finish before
 * other threads use them. A source that fails is reported to the caller, while an unusable base
 * folder ends the process through log::Fatal.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/internal.h"
#include "keyloom/keyloom.h"
#include "keyloom/sources/flag/flag.h"
#include "keyloom/sources/ini/ini.h"
#include "platform/flag/flag.h"
#include "platform/log/log.h"

namespace qrv::config {

namespace log = platform::log;

// The settings record's fields for the configuration registry, in declaration order.
std::vector<keyloom::Field> KeyloomFields(Configuration& c) {
    // The second text of an entry is the option's name. explainBasePathError tells the user to
    // pass --basepath, so renaming that option means changing that message as well.
    return {
        {"BasePath", "basepath",
         "Defines the folder where QRV searches its resources. \nIf this is not explicitly given QRV will try the "
         "directory it's executed in.",
         keyloom::Target(c.BasePath)},
        {"Port", "port", "Defines the port number QRV will listen to.", keyloom::Target(c.Port)},
        {"Host", "host",
         "Defines the host QRV will use.\nDefault is the empty string which means QRV will listen to all "
         "interfaces.",
         keyloom::Target(c.Host)},
        {"DataDir", "data-dir",
         "Where transient data should be stored. This is were QRV will store projects, testcases, users, ... and "
         "so on.",
         keyloom::Target(c.DataDir)},
        {"Debug", "debug", "Enable this to get more detailed log output. Default is false.", keyloom::Target(c.Debug)},
        {"TrustedProxies", "trusted-proxies",
         "Addresses or prefixes of reverse proxies, separated by commas (e.g. 127.0.0.1,10.0.0.0/8). For requests "
         "from them the client's address is taken from X-Forwarded-For.\nDefault is none: the header is ignored.",
         keyloom::Target(c.TrustedProxies)},
    };
}

namespace {

// The system's reason, worded as in the other messages of this system ("no such file or directory").
std::string errnoText(int err) {
    // The text is copied at once because strerror may reuse its buffer on a later call.
    std::string s = std::strerror(err);
    // Only a capital followed by something other than a capital is lowered: "No such file or
    // directory" becomes "no such file or directory", while a text that opens with an acronym
    // keeps it.
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

}  // namespace

namespace internal {

// The order shows up in the messages through folderList. A folder added here becomes required for
// every base path.
const std::vector<std::string> neededFolders = {"templates", "static"};

std::string folderList(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The space goes before every name but the first, so {"a", "b"} gives "[a b]" and an empty
        // list gives "[]".
        if (i > 0) out += " ";
        out += names[i];
    }
    return out + "]";
}

// Names must match exactly, including case, and the entry must be a folder itself. Further entries
// are ignored.
bool containsRequiredFolders(const std::vector<DirEntry>& entries) {
    for (const auto& needed : neededFolders) {
        bool found = false;
        for (const auto& e : entries) {
            if (e.isDir && e.name == needed) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Runs from the cheapest test to the listing: the path must exist, be a folder, be readable to the
// end and hold the needed folders. The first failure decides the error. A relative path is taken
// from the current working directory.
std::expected<void, BasePathError> checkBasePath(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so the base path itself may be a link to a folder. The entries
    // below it are judged without following links.
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(BasePathError(fmt::format("stat {}: {}", path, errnoText(errno))));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(BasePathError(fmt::format("basepath '{}' isn't a folder", path)));

    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(BasePathError(fmt::format("open {}: {}", path, errnoText(errno))));
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
    // must be zero before each call.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = d->d_type == DT_DIR;
        // Some file systems don't report the type of an entry, so it is looked up relative to the
        // open folder. A lookup that fails counts as no folder.
        if (d->d_type == DT_UNKNOWN) {
            struct stat lst {};
            isDir = ::fstatat(dirfd(dir), d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode);
        }
        entries.push_back(DirEntry{std::move(name), isDir});
        // The fstatat above or the allocation in push_back may have set errno, which would make a
        // normal end look like a failed listing.
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(BasePathError(fmt::format("readdirent {}: {}", path, errnoText(err))));

    if (!containsRequiredFolders(entries)) {
        // Only this failure uses the requiredFolderError alternative, and that is how
        // explainBasePathError knows to advise about the missing folders. The listed entries move
        // into the error.
        return std::unexpected(BasePathError(requiredFolderError{
            std::move(entries), "basepath doesn't contain required folders " + folderList(neededFolders)}));
    }
    return {};
}

// Every failure other than missing folders carries its text in the string alternative, so the
// std::get at the end can't throw for a variant that holds a value.
std::string explainBasePathError(const std::string& path, const BasePathError& err) {
    if (std::holds_alternative<requiredFolderError>(err)) {
        return fmt::format(
            "The given basepath ({}) doesn't contain the required folders ({}).\nPlease make sure to place the "
            "required folders you got when downloading qrv into the basepath or change it to a different folder "
            "using the --basepath=<basepath> arguement.",
            path, folderList(neededFolders));
    }
    return fmt::format("Unable to access given basePath '{}': {}\n", path, std::get<std::string>(err));
}

std::string configPathUsage(const std::string& defaultPath) {
    return "Can be used to set the source were QRV loads it's configuration from.\n Default is os depended. On "
           "windows it's the working directory (.\\config.ini). On all other platforms it's " +
           defaultPath + ".";
}

// The INI file must be known before the settings can be loaded, hence this early parse of one
// option on a throwaway set. The full set gets the same option so that its own later parse knows
// it. With "-port 1 -config-path x" the early parse stops at -port and the default path is
// returned.
std::string preParseConfigPath(platform::flag::FlagSet& full, std::string* target, const std::vector<std::string>& args,
                               const std::string& defaultPath) {
    platform::flag::FlagSet pre("pre-flags", platform::flag::ErrorHandling::ContinueOnError);
    pre.Discard();
    std::string usage = configPathUsage(defaultPath);
    pre.StringVar(target, "config-path", defaultPath, usage);
    full.StringVar(target, "config-path", defaultPath, usage);
    // Stops at the first other option: config-path counts only before every other option.
    (void)pre.Parse(args);
    // Copied now, since a later parse of the full set can write to the same target.
    std::string path = *target;
    struct stat st {};
    // A missing default file is normal and stays quiet. Only ENOENT is reported here, and the path
    // is returned unchanged in every case.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && path != defaultPath) {
        log::Printf(std::source_location::current(),
                    "The configuration file specified by the {} argument doesn't exist. QRV will use the defaults "
                    "instead.",
                    "config-path");
    }
    return path;
}

}  // namespace internal

namespace {

std::string workingDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

// Also resolves dots by text alone: "/srv/qrv" and "../res" give "/srv/res". An absolute name
// replaces dir, and an empty dir leaves the name as it is.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The module state, made on first use (before Load, the first thing main does).
struct State {
    // The folder against which a relative base path is resolved, fixed before Load changes the
    // working directory.
    std::string startDir;
    std::string basePath;
    std::string defaultPath;
    std::string defaultDataDir;
    // Target of config-path on the process-wide option set, so it lives here rather than in a
    // local of getIniSource.
    std::string configPath;
    Configuration configuration;
    bool loaded = false;

    State() {
        startDir = workingDir();
        basePath = startDir;
        defaultPath = (std::filesystem::path("/") / "etc" / "qrv" / "config.ini").string();
        defaultDataDir = join(startDir, "data");
        configuration.BasePath = startDir;
        configuration.Port = 8080;
        configuration.Host = "";
        configuration.DataDir = defaultDataDir;
        configuration.Debug = false;
        // A development run from elsewhere finds the resources of the workspace it names.
        if (!internal::checkBasePath(basePath)) {
            // An unset and an empty variable count alike, and basePath then stays the start
            // folder.
            if (const char* ws = std::getenv("QRV_WORKSPACE"); ws != nullptr && *ws != '\0') {
                basePath = join(ws, "resources");
            }
        }
    }
};

// The first call runs the constructor, which takes the current working directory as the start
// folder. It must therefore come before any change of directory.
State& state() {
    static State s;
    return s;
}

// The DefaultsBeforeLoad test compares this text, so change both together.
const std::string version = "1.6.0-1";

std::shared_ptr<keyloom::Source> getIniSource(State& st) {
    auto args = keyloom::sources::flag::standardLoader();
    std::string path =
        internal::preParseConfigPath(platform::flag::CommandLine(), &st.configPath, args, st.defaultPath);
    return keyloom::sources::ini::FromFile(path);
}

// Ends the process unless path passes the check and can be entered. With start folder "/srv" and
// path "res", basePath becomes "/srv/res", while the check and chdir still use "res" from the
// unchanged working directory. An empty path fails the check.
void initBasePath(State& st, const std::string& path) {
    // A relative base path is taken from the working directory at start, so that the template
    // loader and the migrations, which join it after the change of directory, still find it.
    st.basePath = path.empty() || path[0] == '/' ? path : join(st.startDir, path);
    if (auto r = internal::checkBasePath(path); !r) {
        log::Fatal(internal::explainBasePathError(path, r.error()));
    }
    if (::chdir(path.c_str()) != 0) {
        // Saved before formatting and logging can overwrite errno.
        int err = errno;
        log::Fatal(fmt::format("Unable to change working directory to basepath '{}': chdir {}: {}", path, path,
                               errnoText(err)));
    }
    log::Printf(std::source_location::current(), "Using '{}' as base path.\n", path);
}

}  // namespace

std::expected<void, std::string> Load() {
    State& st = state();
    if (st.loaded) throw std::logic_error("config: Load runs once, at start");
    // Set before any work, so a Load that returned an error can't be repeated either.
    st.loaded = true;
    auto ini = getIniSource(st);
    auto cmd = keyloom::sources::flag::New();
    auto registry = keyloom::New("main", {cmd, ini});
    registry->Using(&st.configuration);
    if (auto r = registry->Init(); !r) return r;
    if (auto r = registry->Load(); !r) return r;
    // Comes last because BasePath is only settled once all sources are read, and because a
    // relative INI path has to be read from the start folder before the directory changes.
    initBasePath(st, st.configuration.BasePath);
    return {};
}

Configuration GetConfiguration() { return state().configuration; }

std::string GetBasePath() { return state().basePath; }

std::string GetBuildVersion() { return version; }

}  // namespace qrv::config
