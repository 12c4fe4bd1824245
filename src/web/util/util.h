// Markdown rendering with HTML sanitising for user-written text.
#pragma once

#include <string>
#include <string_view>

namespace qrv::web::util {

// The text trimmed, rendered from Markdown to HTML (tables, fenced code, automatic links,
// strike-through, definition lists, heading ids, no emphasis inside words, typographic
// quotes, dashes and fractions), sanitised with the user-content policy and trimmed again.
std::string ParseMarkdown(std::string_view markdown);

// The HTML sanitised with the user-content policy; not trimmed.
std::string Sanitize(std::string_view html);

// As ParseMarkdown, but only the text of the rendered Markdown remains.
std::string CutMarkdown(std::string_view markdown);

// The Markdown rendered to HTML alone, before any sanitising; false when the renderer gives
// up (nesting beyond its limit, no memory).
bool RenderMarkdown(std::string_view markdown, std::string& html);

}  // namespace qrv::web::util
