/*
 * Checks a proposed owner name against one rule after another and returns the first problem found.
 * The rune tests share one scanning loop, which takes the character class as a function; the
 * format character test stands apart and is not part of CheckOwnerName.
 */
#include "web/handler/creation/ownernames.h"

#include "platform/text/text.h"
#include "store/storeuploads/storeuploads.h"
#include "web/sessions/sessions.h"

namespace qrv::web::handler::creation {

namespace text = qrv::platform::text;

namespace {

bool holdsRune(std::string_view s, bool (*is)(char32_t)) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        if (is(text::DecodeRune(s, i, n))) return true;
        i += n;
    }
    return false;
}

}  // namespace

OwnerNameProblem CheckOwnerName(std::string_view name, const RootSegments& root) {
    // Comes first, so the rune scan below decodes only valid text.
    if (!text::ValidUTF8(name)) return OwnerNameProblem::InvalidUTF8;
    if (holdsRune(name, text::IsControl)) return OwnerNameProblem::ControlCharacter;
    if (name.find('/') != std::string_view::npos) return OwnerNameProblem::Slash;
    if (root.contains(name)) return OwnerNameProblem::RootSegment;
    if (!sessions::CarriesUserName(name)) return OwnerNameProblem::TooLongForSession;
    // The escaped form is measured, because escaping can make a short enough name too long.
    if (store::storeuploads::EscapeComponent(name).size() > store::storeuploads::kMaxFileNameBytes) {
        return OwnerNameProblem::TooLongForFolder;
    }
    return OwnerNameProblem::None;
}

bool HoldsFormatCharacter(std::string_view s) { return holdsRune(s, text::IsFormat); }

}  // namespace qrv::web::handler::creation
