// Text helpers for the system's message formats: the quoted forms that error texts use
// ("%#v" and "%q" of a text), UTF-8 checks and small string utilities.
#pragma once

#include <string>
#include <string_view>

namespace qrv::platform::text {

// A text in double quotes with backslash escapes, the form of "%q" in our log and error texts:
// \" \\ \a \b \f \n \r \t \v, other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, and every
// byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Whether s is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Whether r is a control character: U+0000 to U+001F and U+007F to U+009F.
bool IsControl(char32_t r);
// Whether r is an invisible format character (the Unicode category Cf): the zero-width
// characters, the marks, embeddings and isolates of text direction, the soft hyphen, the
// byte-order mark, tags and the like.
bool IsFormat(char32_t r);

// Removes leading and trailing white space: ASCII white space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string TrimSpace(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune (0xFFFD for an invalid sequence) and sets
// size to the bytes taken (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size);

// Appends the UTF-8 form of rune r.
void AppendRune(std::string& out, char32_t r);

// Whether a and b are equal when ASCII letters are compared without regard to case; every
// other byte (those of multi-byte characters included) must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s with its ASCII capital letters made small; every other byte stays.
std::string ToLowerASCII(std::string_view s);

// s for the text of an HTML page: & < > " ' as &amp; &lt; &gt; &#34; &#39;; every other byte stays.
std::string EscapeHTML(std::string_view s);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string Hex(std::string_view bytes);

// Reads exactly n decimal digits at s[pos] into out. False, with out untouched, where s ends
// first, a byte is not a digit or n is more than 9 (which could overflow an int).
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out);

// How AppendJSONQuoted writes backspace and form feed: as \b and \f (the JSON module's records) or
// as \u0008 and \u000c (the template escaper's values inside scripts).
enum class JSONControl { Short, Unicode };

// Appends s as a JSON string: "<", ">", "&", U+2028 and U+2029 as \u escapes, control
// characters as \n, \r, \t, \u00XX (and \b, \f as control says), each invalid UTF-8 byte as
// \ufffd.
void AppendJSONQuoted(std::string& out, std::string_view s, JSONControl control);

}  // namespace qrv::platform::text
