/*
 * Turns data URLs into files below a storage folder, and moves project folders aside and back.
 * Both writers split the URL, decode its base64 and only then create folders, so a refused source
 * leaves nothing on disk. Images are written to a temporary file and renamed over the old one;
 * uploads are created exclusively, numbered from the folder's entry count while that folder's lock
 * is held. ProjectFolder alone derives a project's folder, so writing, setting aside and restoring
 * agree on it.
 */
#include "store/storeuploads/storeuploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/text/text.h"

namespace qrv::store::storeuploads {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

Error systemError(std::string_view what, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return Error(fmt::format("{} {}: {}", what, path, reason));
}

// "a/./b//c/" as "a/b/c"; ".." is never produced by our own components, so only "." and empty
// elements are dropped (a leading "/" stays).
std::string cleanPath(const std::string& p) {
    std::string out;
    if (!p.empty() && p[0] == '/') out = "/";
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string_view elem(p.data() + i, j - i);
        if (!elem.empty() && elem != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += elem;
        }
        i = j + 1;
    }
    if (out.empty()) return ".";
    return out;
}

// Adds the "/" whatever a ends in: "./data/" and "projects" give "./data//projects". The writers
// run cleanPath over the path they return.
std::string join(std::string_view a, std::string_view b) {
    std::string s(a);
    s += '/';
    s += b;
    return s;
}

// Makes the folder and its missing parents (0755 before the umask).
std::expected<void, Error> makeFolders(const std::string& dir) {
    std::vector<std::string> missing;
    std::string p = dir;
    // Walks up until a folder exists, noting the missing ones deepest first; the loop below
    // creates them in reverse, since mkdir makes only one level.
    while (!p.empty() && p != "." && p != "/") {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(systemError("mkdir", p, ENOTDIR));
            break;
        }
        if (errno != ENOENT) return std::unexpected(systemError("mkdir", p, errno));
        missing.push_back(p);
        auto slash = p.find_last_of('/');
        if (slash == std::string::npos) break;
        p.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another upload may create the same folder meanwhile, and
        // because a doubled slash lists one folder twice: "./data//projects" gives "./data" and
        // then "./data/".
        if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST) {
            return std::unexpected(systemError("mkdir", *it, errno));
        }
    }
    return {};
}

std::expected<void, Error> writeAll(int fd, const std::vector<std::uint8_t>& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so done moves on by what was taken. An empty
        // vector skips the loop and leaves an empty file.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("write", path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Creates the file, which must not exist yet, with its bytes. A file that cannot be written
// whole is removed again.
std::expected<bool, Error> createNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // O_EXCL makes the test for an existing name and the creation one step, so no file or symbolic
    // link already there is opened or overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(systemError("open", path, errno));
    }
    auto w = writeAll(fd, bytes, path);
    // Closed whatever the write gave, so the descriptor is not leaked. Close can report a delayed
    // write error, which counts as a failed write unless an earlier error is already held.
    int closed = ::close(fd);
    if (w && closed != 0) w = std::unexpected(systemError("close", path, errno));
    if (!w) {
        ::unlink(path.c_str());
        return std::unexpected(w.error());
    }
    return true;
}

// Writes the image beside its final name and renames it into place, so that a failed write
// leaves the previous image whole.
std::expected<void, Error> replaceFile(const std::string& dir, const std::string& name,
                                       const std::vector<std::uint8_t>& bytes) {
    std::string path = join(dir, name);
    // The temporary file lies in the same folder because rename cannot cross file systems. mkstemp
    // fills in the X's in place, so tmp then holds the real name for rename and unlink.
    std::string tmp = join(dir, "." + name + ".XXXXXX");
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::unexpected(systemError("open", path, errno));
    auto w = writeAll(fd, bytes, path);
    // mkstemp creates the file readable by its owner only. fchmod sets 0644 exactly, without the
    // umask that applies to the mode given to open in createNewFile.
    if (w && ::fchmod(fd, kFileMode) != 0) w = std::unexpected(systemError("chmod", path, errno));
    int closed = ::close(fd);
    if (w && closed != 0) w = std::unexpected(systemError("close", path, errno));
    if (w && ::rename(tmp.c_str(), path.c_str()) != 0) w = std::unexpected(systemError("rename", path, errno));
    if (!w) {
        ::unlink(tmp.c_str());
        return std::unexpected(w.error());
    }
    return {};
}

// The type becomes the file's extension, so this exact, case-sensitive list also keeps a "/" or
// ".." out of the image's name. "svg+xml" arrives here already as "svg".
bool allowedImageType(std::string_view type) {
    return type == "png" || type == "jpeg" || type == "gif" || type == "webp" || type == "svg";
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Counting an uploads folder's entries and creating the new file happen under the lock of that
// folder, so that two uploads never take the same number. The locks are striped by the folder's
// path: a bounded set, at the price of serialising some unrelated folders.
std::mutex& folderLock(const std::string& folder) {
    // One set for the whole process, created on first use. The path's text is hashed, so callers
    // must spell a folder the same way to share its lock.
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(folder) % locks.size()];
}

// The number of entries of the folder; a folder that cannot be read counts 0.
std::size_t countEntries(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++n;
    }
    return n;
}

// The last element of a slash-separated path, trailing slashes dropped: "." for an empty path,
// "/" for a path of slashes only.
std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

}  // namespace

std::string FitUploadName(std::string_view safeName, std::size_t limit) {
    if (safeName.size() <= limit) return std::string(safeName);
    // The extension stays when it is short enough to leave room for some of the name.
    std::string_view ext;
    // A dot at the start begins no extension, so ".hhh" is cut like a plain name. The last
    // condition leaves at least one byte for the name before the extension.
    if (auto dot = safeName.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                        safeName.size() - dot <= kMaxKeptExtension && safeName.size() - dot < limit) {
        ext = safeName.substr(dot);
    }
    // "abcdef.txt" with limit 7 keeps ".txt" and cuts at 3: "abc.txt". safeName[cut] can be read
    // below, since cut is at most limit and the name is longer.
    std::size_t cut = limit - ext.size();
    // Never inside an escape ("%XX": a "%" in the escaped name only ever starts one) ...
    for (std::size_t back = 1; back <= 2 && back <= cut; ++back) {
        // For "ab%01%02.txt" and limit 8, cut is 4, between the digits of "%01"; the "%" two bytes
        // back moves it to 2, giving "ab.txt".
        if (safeName[cut - back] == '%') {
            cut -= back;
            break;
        }
    }
    // ... nor inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(safeName[cut]) & 0xC0) == 0x80) --cut;
    std::string out(safeName.substr(0, cut));
    out += ext;
    return out;
}

std::string StorageFolder() { return baseName(config::GetConfiguration().DataDir); }

std::string EscapeComponent(std::string_view name) {
    // Unique to the empty name: a "%" in a name becomes "%25", so a lone "%" cannot arise
    // otherwise.
    if (name.empty()) return "%";
    if (name == ".") return "%2E";
    if (name == "..") return "%2E%2E";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        // c is unsigned, so the bytes of UTF-8 characters, 0x80 and up, are not taken for control
        // characters and pass unchanged. A newline becomes "%0A".
        if (c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The result holds no ".", which SetProjectFolderAside relies on for names that no project can
// have.
std::string escape(std::string_view projectName) {
    std::string dashed(projectName);
    for (char& c : dashed) {
        if (c == '.') c = '-';
    }
    return EscapeComponent(dashed);
}

std::string ProjectFolder(std::string_view storage, const domain::project::Project& project) {
    return join(join(join(storage, "projects"), EscapeComponent(project.Owner.Actor())), escape(project.Name));
}

std::expected<std::string, Error> SetProjectFolderAside(std::string_view storage,
                                                        const domain::project::Project& project) {
    const std::string folder = ProjectFolder(storage, project);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::string();
        return std::unexpected(systemError("cannot examine", folder, errno));
    }
    const std::size_t slash = folder.rfind('/');
    const std::string parent = folder.substr(0, slash);
    const std::string name = folder.substr(slash + 1);
    for (int n = 1; n <= 10000; ++n) {
        const std::string suffix = fmt::format(".deleted-{}", n);
        // Shortens the name, never the suffix: ".deleted-1" takes 10 bytes, so at most 245 of the
        // name's bytes remain.
        std::string aside = name.substr(0, std::min(name.size(), kMaxFileNameBytes - suffix.size())) + suffix;
        aside = join(parent, aside);
        // A free name only: renaming onto an existing (empty) folder would replace it.
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return std::unexpected(systemError("cannot examine", aside, errno));
        if (::rename(folder.c_str(), aside.c_str()) == 0) return aside;
        if (errno != EEXIST && errno != ENOTEMPTY)
            return std::unexpected(systemError("cannot set aside", folder, errno));
    }
    return std::unexpected(Error(fmt::format("no free name to set {} aside", folder)));
}

domain::errs::Status RestoreProjectFolder(std::string_view storage, const domain::project::Project& project,
                                          const std::string& aside) {
    if (aside.empty()) return {};
    const std::string folder = ProjectFolder(storage, project);
    if (::rename(aside.c_str(), folder.c_str()) != 0)
        return std::unexpected(systemError("cannot restore", folder, errno));
    return {};
}

// Both views in the result point into source, which must outlive them.
std::expected<DataURL, Error> transformBase64ToFileContentAndExtension(std::string_view source) {
    auto comma = source.find(',');
    if (comma == std::string_view::npos) return std::unexpected(Error("invalid data URL: no \",\" in the source"));
    std::string_view header = source.substr(0, comma);
    std::string_view content = source.substr(comma + 1);
    if (auto next = content.find(','); next != std::string_view::npos) content = content.substr(0, next);
    if (header.size() < 11) return std::unexpected(Error("invalid data URL: the header is too short"));
    // The first 11 bytes, the length of "data:image/", are skipped without being compared, so
    // "data:text/plain" gives "lain". The image writer checks prefix and type itself; uploads use
    // the content only.
    std::string_view type = header.substr(11);
    constexpr std::string_view suffix = ";base64";
    if (type.ends_with(suffix)) type.remove_suffix(suffix.size());
    if (type == "svg+xml") type = "svg";
    return DataURL{type, content};
}

std::expected<std::vector<std::uint8_t>, Error> DecodeBase64(std::string_view content, std::size_t maxBytes) {
    // Line breaks aside, four characters give at most three bytes: refuse an oversized source
    // before anything is allocated.
    if (content.size() / 4 > maxBytes / 3 + 1) {
        return std::unexpected(Error(fmt::format("the file is larger than {} bytes", maxBytes)));
    }
    std::vector<std::uint8_t> out;
    out.reserve(content.size() / 4 * 3);
    std::uint32_t acc = 0;
    int have = 0;     // characters in the current quantum
    int padding = 0;  // "=" seen in the current quantum
    bool ended = false;
    std::size_t pos = 0;
    for (unsigned char c : content) {
        ++pos;
        if (c == '\r' || c == '\n') continue;
        if (ended) return std::unexpected(Error(fmt::format("illegal base64 data at input byte {}", pos - 1)));
        if (c == '=') {
            // One character carries 6 bits, too few for a byte, so padding may start only at the
            // third place. This also keeps padding at two or less.
            if (have < 2) return std::unexpected(Error(fmt::format("illegal base64 data at input byte {}", pos - 1)));
            ++padding;
            ++have;
            if (have == 4) ended = true;
            continue;
        }
        int v = base64Value(c);
        if (v < 0 || padding > 0) {
            return std::unexpected(Error(fmt::format("illegal base64 data at input byte {}", pos - 1)));
        }
        // Four characters of 6 bits make 24, three bytes: "aGVs" is 26, 6, 21, 44 and gives "hel".
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        ++have;
        if (have == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            have = 0;
        }
    }
    if (ended) {
        // "xx==" gives one byte, "xxx=" two.
        if (padding == 2) {
            // Two characters hold 12 bits; shifting by 12 puts them at the top of the 24, where a
            // full quantum's first byte stands. A final "bA==" gives 0x6C, "l".
            acc <<= 12;
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
        } else {
            acc <<= 6;
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
        }
    } else if (have != 0) {
        return std::unexpected(Error(fmt::format("illegal base64 data at input byte {}", content.size())));
    }
    // The check at the top is coarse: 4000 characters against 2999 bytes compare 1000 with 2999 /
    // 3 + 1 = 1000 and pass, so the exact size decides here.
    if (out.size() > maxBytes) return std::unexpected(Error(fmt::format("the file is larger than {} bytes", maxBytes)));
    return out;
}

std::expected<std::string, Error> WriteProjectImageToFile(std::string_view imageSource,
                                                          const domain::project::Project& project) {
    return WriteProjectImageToFileIn(StorageFolder(), imageSource, project);
}

std::expected<std::string, Error> WriteProjectImageToFileIn(std::string_view storage, std::string_view imageSource,
                                                            const domain::project::Project& project) {
    if (!imageSource.starts_with("data:image")) return project.Image;
    auto url = transformBase64ToFileContentAndExtension(imageSource);
    if (!url) return std::unexpected(url.error());
    if (!allowedImageType(url->type)) {
        return std::unexpected(Error("unsupported image type " + platform::text::Quote(url->type)));
    }
    auto bytes = DecodeBase64(url->content);
    if (!bytes) return std::unexpected(bytes.error());
    std::string dir = join(ProjectFolder(storage, project), "projectimage");
    if (auto made = makeFolders(dir); !made) return std::unexpected(made.error());
    std::string name = "image." + std::string(url->type);
    if (auto w = replaceFile(dir, name, *bytes); !w) return std::unexpected(w.error());
    return cleanPath(join(dir, name));
}

std::string GetProjectImagePath(const std::string& pathInDataBase) {
    if (pathInDataBase.empty()) return std::string(kPlaceholderImage);
    struct stat st {};
    // Only ENOENT means gone, a missing parent folder included. Other failures, such as a path
    // that is too long, keep the stored path.
    if (::stat(pathInDataBase.c_str(), &st) != 0 && errno == ENOENT) return std::string(kPlaceholderImage);
    return pathInDataBase;
}

std::expected<std::string, Error> WriteUploadToFile(std::string_view filename, std::string_view fileSource,
                                                    const domain::project::Project& project) {
    return WriteUploadToFileIn(StorageFolder(), filename, fileSource, project);
}

std::expected<std::string, Error> WriteUploadToFileIn(std::string_view storage, std::string_view filename,
                                                      std::string_view fileSource,
                                                      const domain::project::Project& project) {
    // Tested before escaping, which would turn these into the usable names "%", "%2E" and
    // "%2E%2E".
    if (filename.empty() || filename == "." || filename == "..") {
        return std::unexpected(Error("invalid upload name " + platform::text::Quote(filename)));
    }
    // Escaped before it is fitted, since the limit counts escaped bytes and one byte can become
    // three.
    std::string safeName = EscapeComponent(filename);
    auto url = transformBase64ToFileContentAndExtension(fileSource);
    if (!url) return std::unexpected(url.error());
    auto bytes = DecodeBase64(url->content);
    if (!bytes) return std::unexpected(bytes.error());
    std::string dir = join(ProjectFolder(storage, project), "uploads");
    if (auto made = makeFolders(dir); !made) return std::unexpected(made.error());

    // Taken after decoding and folder creation, so it covers only the count and the write. Uploads
    // with different names would not collide on a path, so it is this lock that keeps "1_a" and
    // "1_b" from both being made.
    std::lock_guard lock(folderLock(dir));
    // Entries that appeared behind our back (or a gap left by a removed file) may already hold
    // the counted number: take the next free one, never replacing a file.
    std::size_t number = countEntries(dir) + 1;
    for (int attempt = 0; attempt < 1000; ++attempt, ++number) {
        // The prefix grows with the number, so the room is worked out anew: 253 bytes after "9_",
        // 252 after "10_".
        std::string prefix = fmt::format("{}_", number);
        std::string path = join(dir, prefix + FitUploadName(safeName, kMaxFileNameBytes - prefix.size()));
        auto created = createNewFile(path, *bytes);
        if (!created) return std::unexpected(created.error());
        if (*created) return cleanPath(path);
    }
    return std::unexpected(Error(fmt::format("no free upload number in {}", dir)));
}

}  // namespace qrv::store::storeuploads
