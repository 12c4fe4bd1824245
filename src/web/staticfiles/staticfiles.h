// The file routes: the files of the static folder, the favicon, and the project images and
// execution uploads, each kept inside its folder, the project files only for those who may see
// the project.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/sessions/sessions.h"

namespace qrv::web::staticfiles {

namespace http = platform::http;

// What answers a request that gets no file (a refusal looks the same as a missing file).
// Unset: a plain 404.
using NotFoundHandler = std::function<void(http::ResponseWriter&, http::Request&)>;

// The signed-in user of a request comes from the session store: a session that fails (a cookie
// that does not verify, a vanished user) counts as anonymous here. The projects of an owner come
// from the project store.
using CurrentUser = sessions::SessionHandler;
using store::ProjectsByOwner;

// Serves the file of folder named by the decoded request path after prefix ("/static/"), for
// GET and HEAD. Refused (notFound): a path outside prefix, a name that holds NUL or a ".."
// segment at any step of decoding it again, one that leads outside the folder through a
// symbolic link, a folder (no listings), anything but a regular file. Every file is answered
// with its content type by extension (sniffed when the extension is unknown) and
// "X-Content-Type-Options: nosniff". Files up to 1 MiB are kept in memory for a second after
// they were read, so a change on disk shows within that time.
std::shared_ptr<http::Handler> Files(std::string folder, std::string prefix, NotFoundHandler notFound = {});

// The policy of every answer (no page may frame it), and of a stored project file.
inline constexpr std::string_view kNoFraming = "frame-ancestors 'none'";
inline constexpr std::string_view kSandbox = "sandbox; frame-ancestors 'none'";

// Serves the project images and execution uploads of folder ("data/projects") below prefix
// ("/data/projects/"), laid out as <owner>/<project>/...: the folder names are mapped back to
// the owner and to each of the owner's projects whose folder it is. The file is served only when
// at least one such project exists and the request's user may see every one of them; then also
// with "Content-Security-Policy: sandbox; frame-ancestors 'none'", so that an uploaded page or
// image runs no script and no other page frames it.
// Every refusal and every failure to find out is answered by notFound.
std::shared_ptr<http::Handler> ProjectFiles(std::string folder, std::string prefix, std::shared_ptr<CurrentUser> users,
                                            std::shared_ptr<ProjectsByOwner> projects, NotFoundHandler notFound = {});

// The content type of a file name by its extension (case ignored); "" when it is unknown.
std::string ContentTypeByExtension(std::string_view name);

// Whether a decoded file name stays inside its folder: no NUL and no ".." segment in it. What a
// further percent-decoding would give plays no part, since nothing decodes the name again: a
// stored name such as "1_a%00b.txt" is served by the link that encodes it once.
bool Confined(std::string_view name);

}  // namespace qrv::web::staticfiles
