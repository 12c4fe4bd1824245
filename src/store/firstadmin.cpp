/*
 * Gives a database without users its first administrator. EnsureFirstAdministrator asks whether a
 * user exists, takes the password from its caller or draws one with RandomPassword, writes a drawn
 * one to a file and then adds the account. The order matters: the file is on disk before the
 * account is made, and it is removed again when the account cannot be added. A failing step
 * returns its error before the next one runs.
 */
#include "store/firstadmin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <source_location>

#include <fmt/format.h>

#include "domain/user/user.h"
#include "platform/log/log.h"
#include "platform/timeutil/timeutil.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace fs = std::filesystem;
namespace log = qrv::platform::log;

std::expected<std::string, Error> RandomPassword() {
    std::array<unsigned char, 18> bytes{};
    // Only a return of 1 means that the buffer was filled; otherwise it must not become a
    // password.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected(Error(fmt::format("unable to draw random bytes for the administrator's password: {}",
                                                 ERR_error_string(ERR_get_error(), nullptr))));
    }
    // URL-safe Base64 without padding: 18 bytes give 24 characters.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(24);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes. The bytes FF 00
        // 01 give 63, 48, 0 and 1, that is "_wAB". As 18 is a multiple of 3, i + 2 stays inside
        // the array.
        unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    return out;
}

namespace {

// Writes the password readable by the owner alone; an old file of that name is replaced.
std::expected<void, Error> writePasswordFile(const fs::path& path, const std::string& password) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // password is not written through it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
    auto fail = [&](const char* what) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err))));
    };
    // The mode passed to open applies only to a file it creates; an old file keeps its own until
    // this call, which must come before the password is written.
    if (::fchmod(fd, 0600) != 0) return fail("chmod");
    std::string text = password + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from what is done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync");
    // The descriptor must not be closed a second time, so this branch cannot use fail.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(Error(fmt::format("close {}: {}", path.string(), std::strerror(err))));
    }
    return {};
}

}  // namespace

Status EnsureFirstAdministrator(const sql::Engine& e, const fs::path& dataDir,
                                const std::optional<std::string>& password) {
    auto any = e.Run([](sql::Session& s) -> std::expected<bool, sql::Error> {
        auto rows = s.Rows("SELECT EXISTS (SELECT 1 FROM users)");
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return false;
        auto v = rows->front().Get<std::int64_t>(0);
        if (!v) return std::unexpected(v.error());
        return *v != 0;
    });
    if (!any) return std::unexpected(ToError(any.error()));
    if (*any) return {};

    // A variable that is set but empty counts as not set.
    const bool fromVariable = password.has_value() && !password->empty();
    std::string secret;
    fs::path file = dataDir / kAdminPasswordFile;
    if (fromVariable) {
        secret = *password;
    } else {
        auto drawn = RandomPassword();
        if (!drawn) return std::unexpected(drawn.error());
        secret = std::move(*drawn);
        // The file comes first: an account whose password nobody can read would lock the
        // installation out, since a second start sees a user and creates none.
        if (auto w = writePasswordFile(file, secret); !w) return std::unexpected(w.error());
    }

    domain::user::PasswordUser admin;
    admin.DisplayName = "Administrator";
    admin.Name = kAdminName;
    admin.RegistrationDate = platform::timeutil::NowRounded();
    admin.IsAdmin = true;
    admin.Password = secret;
    auto added = usersSQL(e).AddNew(admin);
    // AddNew reports a taken name as false and other failures as an error. Either way no account
    // has the drawn password, so its file goes.
    if (!added || !*added) {
        if (!fromVariable) ::unlink(file.c_str());
        if (!added) return std::unexpected(added.error());
        return std::unexpected(Error(
            fmt::format("unable to create the administrator account: the name {} is taken", QuoteName(kAdminName))));
    }
    if (fromVariable) {
        log::Print(fmt::format("Created the administrator account {} with the password from {}", QuoteName(kAdminName),
                               kAdminPasswordVariable));
    } else {
        log::Print(fmt::format("Created the administrator account {}; its password is in the file {}",
                               QuoteName(kAdminName), file.string()));
    }
    return {};
}

}  // namespace qrv::store
