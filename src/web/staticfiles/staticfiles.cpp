#include "web/staticfiles/staticfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <stdexcept>
#include <utility>

#include "store/storeuploads/storeuploads.h"

namespace qrv::web::staticfiles {

namespace {

bool hasDotDotOrNul(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return true;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t end = s.find('/', i);
        if (end == std::string_view::npos) end = s.size();
        if (s.substr(i, end - i) == "..") return true;
        i = end + 1;
    }
    return false;
}

void plainNotFound(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }

std::optional<std::string> realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads up to n bytes from the start of the file (fewer at its end).
std::optional<std::string> readUpTo(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
        if (k < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
}

// Files read lately, kept for a short time: the files of the installation's static folder are
// asked for with every page, and opening, examining, reading and closing each costs four system
// calls. Only files that exist are kept, and only within fixed bounds.
class FileCache {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
    static constexpr std::size_t kMaxEntries = 4096;
    // How long a file read is served without looking at the disk again.
    static constexpr auto kFresh = std::chrono::seconds(1);

    struct Entry {
        std::string content;
        std::string type;
        std::chrono::steady_clock::time_point loaded;
    };

    std::shared_ptr<const Entry> Get(std::string_view name, std::chrono::steady_clock::time_point now) const {
        std::shared_lock lock(mu_);
        auto it = entries_.find(name);
        if (it == entries_.end() || now - it->second->loaded >= kFresh) return nullptr;
        return it->second;
    }

    void Put(std::string_view name, std::shared_ptr<const Entry> entry) {
        std::unique_lock lock(mu_);
        if (auto it = entries_.find(name); it != entries_.end()) {
            bytes_ -= it->second->content.size();
            entries_.erase(it);
        }
        if (bytes_ + entry->content.size() > kMaxBytes || entries_.size() >= kMaxEntries) {
            entries_.clear();
            bytes_ = 0;
        }
        bytes_ += entry->content.size();
        entries_.emplace(std::string(name), std::move(entry));
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>, Hash, std::equal_to<>> entries_;
    std::size_t bytes_ = 0;
};

// One folder whose files are served; the checks every file route shares.
class Folder {
public:
    Folder(std::string folder, std::string prefix, NotFoundHandler notFound, bool cache)
        : folder_(std::move(folder)),
          prefix_(std::move(prefix)),
          notFound_(std::move(notFound)),
          cache_(cache ? std::make_unique<FileCache>() : nullptr) {
        if (!notFound_) notFound_ = plainNotFound;
        // Opened once when the folder is there already; else at each request.
        rootFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder() {
        if (rootFd_ >= 0) ::close(rootFd_);
    }
    Folder(Folder&& o) noexcept
        : folder_(std::move(o.folder_)),
          prefix_(std::move(o.prefix_)),
          notFound_(std::move(o.notFound_)),
          cache_(std::move(o.cache_)),
          rootFd_(std::exchange(o.rootFd_, -1)) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder& operator=(Folder&&) = delete;

    // The file name of the request below the folder, or nullopt when it is refused.
    std::optional<std::string_view> Name(const http::Request& r) const {
        std::string_view path = r.Path();
        if (!path.starts_with(prefix_)) return std::nullopt;
        std::string_view name = path.substr(prefix_.size());
        while (name.starts_with('/')) name.remove_prefix(1);
        if (name.empty() || !Confined(name)) return std::nullopt;
        return name;
    }

    // Answers the file, or notFound when it is not a regular file inside the folder.
    void Serve(http::ResponseWriter& w, http::Request& r, std::string_view name, bool sandbox) const {
        const bool head = r.Method() == "HEAD";
        auto now = std::chrono::steady_clock::now();
        if (cache_) {
            if (auto hit = cache_->Get(name, now)) return answer(w, std::move(hit), head, sandbox);
        }
        FileDescriptor fd(openInside(name));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
            return NotFound(w, r);
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        std::string type = ContentTypeByExtension(name);
        const bool keep = cache_ && size <= FileCache::kMaxFileBytes;
        if (keep) {
            std::optional<std::string> content = readUpTo(fd.get(), static_cast<std::size_t>(size));
            if (!content) return NotFound(w, r);
            if (type.empty()) type = http::DetectContentType(std::string_view(*content).substr(0, 512));
            auto entry =
                std::make_shared<const FileCache::Entry>(FileCache::Entry{std::move(*content), std::move(type), now});
            cache_->Put(name, entry);
            return answer(w, std::move(entry), head, sandbox);
        }
        if (type.empty()) {
            std::optional<std::string> start =
                readUpTo(fd.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, 512)));
            if (!start) return NotFound(w, r);
            type = http::DetectContentType(*start);
        }
        // Any other file is sent from the file itself, a piece at a time: a download holds no
        // copy of it, whatever its size.
        setFields(w, type, size, sandbox);
        w.WriteHeader(200);
        if (head || size == 0) return;
        (void)w.WriteFile(std::make_shared<const http::FileBody>(fd.release(), 0, size));
    }

    void NotFound(http::ResponseWriter& w, http::Request& r) const { notFound_(w, r); }

private:
    // A kept file: the answer holds the entry while its body goes out, whatever the cache does
    // meanwhile.
    static void answer(http::ResponseWriter& w, std::shared_ptr<const FileCache::Entry> entry, bool head,
                       bool sandbox) {
        const FileCache::Entry& e = *entry;
        answer(w, e.type, e.content.size(), std::shared_ptr<const std::string>(std::move(entry), &e.content), head,
               sandbox);
    }

    static void setFields(http::ResponseWriter& w, const std::string& type, std::uint64_t size, bool sandbox) {
        auto& h = w.Header();
        h.Set("Content-Type", type);
        h.Set("X-Content-Type-Options", "nosniff");
        if (sandbox) h.Set("Content-Security-Policy", std::string(kSandbox));
        h.Set("Content-Length", std::to_string(size));
    }

    static void answer(http::ResponseWriter& w, const std::string& type, std::size_t size,
                       std::shared_ptr<const std::string> content, bool head, bool sandbox) {
        setFields(w, type, size, sandbox);
        w.WriteHeader(200);
        if (!head && content != nullptr && !content->empty()) (void)w.WriteShared(std::move(content));
    }

    // Opens the file below the folder. Symbolic links are followed only while they stay inside
    // it: the kernel resolves the name beneath the folder in one step, so nothing can swap a link
    // in between a check and the open. Without that call, the resolved path is checked instead.
    int openInside(std::string_view name) const {
        std::string file(name);
        int dir = rootFd_;
        int ownDir = -1;
        if (dir < 0) {
            ownDir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (ownDir < 0) return -1;
            dir = ownDir;
        }
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dir, file.c_str(), &how, sizeof how);
        // A kernel without the call, or a sandbox that forbids it.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = openByRealPath(file);
        if (ownDir >= 0) ::close(ownDir);
        return static_cast<int>(fd);
    }

    int openByRealPath(const std::string& file) const {
        auto root = realPath(folder_);
        if (!root) return -1;
        auto real = realPath(*root + "/" + file);
        if (!real || !real->starts_with(*root) || real->size() <= root->size() || (*real)[root->size()] != '/') {
            return -1;
        }
        return ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }

    std::string folder_;
    std::string prefix_;
    NotFoundHandler notFound_;
    std::unique_ptr<FileCache> cache_;
    int rootFd_ = -1;
};

class FilesHandler final : public http::Handler {
public:
    explicit FilesHandler(Folder folder) : folder_(std::move(folder)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        auto name = folder_.Name(r);
        if (!name) return folder_.NotFound(w, r);
        folder_.Serve(w, r, *name, false);
    }

private:
    Folder folder_;
};

class ProjectFilesHandler final : public http::Handler {
public:
    ProjectFilesHandler(Folder folder, std::shared_ptr<CurrentUser> users, std::shared_ptr<ProjectsByOwner> projects)
        : folder_(std::move(folder)), users_(std::move(users)), projects_(std::move(projects)) {
        if (!users_ || !projects_)
            throw std::invalid_argument("staticfiles: ProjectFiles needs its user and project sources");
    }

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        auto name = folder_.Name(r);
        if (!name || !mayRead(r, *name)) return folder_.NotFound(w, r);
        folder_.Serve(w, r, *name, true);
    }

private:
    // "<owner>/<project>/<file…>": the owner and every project stored in that folder.
    bool mayRead(http::Request& r, std::string_view name) {
        std::size_t first = name.find('/');
        if (first == std::string_view::npos || first == 0) return false;
        std::size_t second = name.find('/', first + 1);
        if (second == std::string_view::npos || second == first + 1 || second + 1 >= name.size()) return false;
        std::string_view ownerFolder = name.substr(0, first);
        std::string_view projectFolder = name.substr(first + 1, second - first - 1);

        // The owner folder holds the escaped owner name: only its one canonical spelling counts.
        std::optional<std::string> owner =
            ownerFolder == "%" ? std::optional<std::string>("") : http::PathUnescape(ownerFolder);
        if (!owner || store::storeuploads::EscapeComponent(*owner) != ownerFolder) return false;

        auto projects = projects_->ListForOwner(domain::id::ActorID(*owner));
        if (!projects) return false;

        auto current = users_->GetCurrent(r);
        const domain::user::User* user = current && current->has_value() ? &**current : nullptr;

        // Several project names can share one folder ("." becomes "-"): each must be visible.
        bool any = false;
        for (const auto& p : *projects) {
            if (store::storeuploads::escape(p.Name) != projectFolder) continue;
            if (!p.GetPermissions(user).DisplayProject) return false;
            any = true;
        }
        return any;
    }

    Folder folder_;
    std::shared_ptr<CurrentUser> users_;
    std::shared_ptr<ProjectsByOwner> projects_;
};

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array kTypes{
    TypeEntry{".avif", "image/avif"},
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".csv", "text/csv; charset=utf-8"},
    TypeEntry{".gif", "image/gif"},
    TypeEntry{".htm", "text/html; charset=utf-8"},
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".ico", "image/vnd.microsoft.icon"},
    TypeEntry{".jpeg", "image/jpeg"},
    TypeEntry{".jpg", "image/jpeg"},
    TypeEntry{".js", "text/javascript; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".mjs", "text/javascript; charset=utf-8"},
    TypeEntry{".otf", "font/otf"},
    TypeEntry{".pdf", "application/pdf"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
    TypeEntry{".wasm", "application/wasm"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".xml", "text/xml; charset=utf-8"},
    TypeEntry{".zip", "application/zip"},
};

}  // namespace

bool Confined(std::string_view name) {
    // The name is opened as it stands, and the file system decodes nothing: "%2E%2E" or "%00" in
    // it are plain characters, which the stored names of uploads hold (escaped for the disk).
    return !hasDotDotOrNul(name);
}

std::string ContentTypeByExtension(std::string_view name) {
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& e : kTypes) {
        if (e.ext == ext) return std::string(e.type);
    }
    return "";
}

std::shared_ptr<http::Handler> Files(std::string folder, std::string prefix, NotFoundHandler notFound) {
    return std::make_shared<FilesHandler>(Folder(std::move(folder), std::move(prefix), std::move(notFound), true));
}

std::shared_ptr<http::Handler> ProjectFiles(std::string folder, std::string prefix, std::shared_ptr<CurrentUser> users,
                                            std::shared_ptr<ProjectsByOwner> projects, NotFoundHandler notFound) {
    return std::make_shared<ProjectFilesHandler>(
        Folder(std::move(folder), std::move(prefix), std::move(notFound), false), std::move(users),
        std::move(projects));
}

}  // namespace qrv::web::staticfiles
