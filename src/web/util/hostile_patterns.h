// Markdown inputs that make a careless renderer slow when repeated, shared by the growth test of
// the renderer and the markdown benchmark: runs of brackets, quotes, tags, breaks, rules,
// headings, list items and blocks without blank lines.
#pragma once

namespace qrv::web::util {

inline constexpr const char* kHostileMarkdownPatterns[] = {
    "[",     "\"",    "'",     "<!--", "a@",    "*[",     "<p>",   "`a",           "**a", "[a]: b\n[a]\n",
    "a  \n", "a\\\n", "---\n", "=\n",  "- a\n", "1. a\n", "x\n\n", "- - - - - a\n"};

}  // namespace qrv::web::util
