// Project images and execution uploads: files written from the browser's data URLs below
// "projects" in the storage folder, one folder per owner and project, and the image a loaded
// project shows when its stored file is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/project/project.h"

namespace qrv::store::storeuploads {

using Error = domain::errs::Error;

// The largest file (decoded) that one image or upload may have. Larger sources are refused
// before they are decoded.
inline constexpr std::size_t kMaxUploadBytes = 32 * 1024 * 1024;

// What a project that has no image file shows.
inline constexpr std::string_view kPlaceholderImage = "static/img/placeholder.svg";

// The storage folder: the last element of the configured data folder, relative to the working
// directory (the base path).
std::string StorageFolder();

// Writes the image of a data URL ("data:image/png;base64,…") as "image.<type>" into the project's
// "projectimage" folder, replacing an image of the same type, and gives the path to store as the
// project's Image. A source that does not begin with "data:image" changes nothing and gives the
// project's current Image. Types other than png, jpeg, gif, webp and svg ("svg+xml") are refused.
std::expected<std::string, Error> WriteProjectImageToFile(std::string_view imageSource,
                                                          const domain::project::Project& project);
// The same below another storage folder.
std::expected<std::string, Error> WriteProjectImageToFileIn(std::string_view storage, std::string_view imageSource,
                                                            const domain::project::Project& project);

// The stored path when that file exists (or cannot be examined), else the placeholder; an empty
// path shows the placeholder.
std::string GetProjectImagePath(const std::string& pathInDataBase);

// The longest file name (in bytes) the file systems we write to take.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest extension (with its ".") that a shortened upload name keeps.
inline constexpr std::size_t kMaxKeptExtension = 32;

// Writes the decoded content of a data URL into the project's "uploads" folder as
// "<number>_<filename>", numbered one past the folder's entries and never replacing a file, and
// gives its path. Uploads into one folder at the same time each get a number of their own. A
// name too long for the file system is shortened, keeping its extension (FitUploadName).
std::expected<std::string, Error> WriteUploadToFile(std::string_view filename, std::string_view fileSource,
                                                    const domain::project::Project& project);
std::expected<std::string, Error> WriteUploadToFileIn(std::string_view storage, std::string_view filename,
                                                      std::string_view fileSource,
                                                      const domain::project::Project& project);

// The folder of a project below the storage folder: "projects/<owner>/<project>", the owner
// escaped and the project name with every "." replaced by "-" and then escaped, so that neither
// can leave its folder level.
std::string ProjectFolder(std::string_view storage, const domain::project::Project& project);

// Sets the folder of a deleted project aside: it becomes "<folder>.deleted-<n>" beside itself
// (n the first free number, the folder's name cut when the whole would not fit), a name with a
// "." that no project's folder has, so that no later project of any name serves its files; they
// stay on disk. Gives the new path, or empty when the project had no folder.
std::expected<std::string, Error> SetProjectFolderAside(std::string_view storage,
                                                        const domain::project::Project& project);
// Moves a folder set aside back to the project's folder (when its deletion failed after all).
domain::errs::Status RestoreProjectFolder(std::string_view storage, const domain::project::Project& project,
                                          const std::string& aside);

// A name made safe as one path component: "%", "/", "\", NUL, other control characters and DEL
// become "%XX"; a name that is "." or ".." has its dots escaped; the empty name becomes "%".
// Distinct names give distinct components.
std::string EscapeComponent(std::string_view name);
// An escaped upload name cut to at most limit bytes: the end of the name before its extension
// goes, never splitting an escape or a UTF-8 sequence; an extension longer than
// kMaxKeptExtension is cut like the rest. A name that fits is unchanged.
std::string FitUploadName(std::string_view safeName, std::size_t limit);
// The project folder's name: every "." replaced by "-", then escaped.
std::string escape(std::string_view projectName);

// A data URL split into its type (the header from its twelfth byte, a final ";base64" cut,
// "svg+xml" as "svg") and its base64 content (up to the next ","). Refused: no ",", a header
// shorter than 11 bytes.
struct DataURL {
    std::string_view type;
    std::string_view content;
};
std::expected<DataURL, Error> transformBase64ToFileContentAndExtension(std::string_view source);

// Standard base64 (with "+", "/" and "=" padding; line breaks are skipped), refusing anything
// else and results longer than maxBytes.
std::expected<std::vector<std::uint8_t>, Error> DecodeBase64(std::string_view content,
                                                             std::size_t maxBytes = kMaxUploadBytes);

}  // namespace qrv::store::storeuploads
