/*
 * Maps a visibility word to its enum value by exact comparison, without trimming or folding case,
 * and rejects other texts.
 */
#include "domain/visibility/visibility.h"

namespace qrv::domain::visibility {

std::expected<Visibility, errs::Error> StringToVis(std::string_view vis) {
    if (vis == "public") return Public;
    if (vis == "internal") return Internal;
    if (vis == "private") return Private;
    return std::unexpected(errs::Error("invalid string, only public, internal or private are supported"));
}

}  // namespace qrv::domain::visibility
