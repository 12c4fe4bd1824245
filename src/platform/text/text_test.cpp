/*
 * Checks the text helpers against fixed inputs, mostly with literal expected results. The samples
 * sit at the edges of the rules: range ends, broken UTF-8, empty texts and out-parameters after a
 * failure.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace qrv::platform::text {
namespace {

TEST(Quote, GoForms) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tnl\nret\r", R"("tab\tnl\nret\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"Grüße ✓", "\"Grüße ✓\""},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(Hex(""), "");
    // The explicit length is needed because the first byte is zero and would otherwise make the
    // string empty.
    EXPECT_EQ(Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// The refused samples reach different checks of DecodeRune: the lead-byte ranges, the surrogate
// and upper limits after decoding, and the length test.
TEST(ValidUTF8, AcceptsAndRefuses) {
    EXPECT_TRUE(ValidUTF8("abc äöü 😀"));
    EXPECT_FALSE(ValidUTF8("\xc0\x80"));          // overlong
    EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(ValidUTF8("abc\xe2\x82"));       // truncated
}

TEST(Runes, ControlAndFormatCharacters) {
    struct Case {
        char32_t r;
        bool control, format;
    };
    // Many entries are neighbours across a range end, such as 0x200A and 0x200B, 0x200F and
    // 0x2010, or 0x9F and 0xA0, so a table limit that is off by one shows up.
    const Case cases[] = {
        {U'a', false, false},      {0x00, true, false},    {0x1F, true, false},     {0x20, false, false},
        {0x7F, true, false},       {0x85, true, false},    {0x9F, true, false},     {0xA0, false, false},
        {0xAD, false, true},       {0x061C, false, true},  {0x200A, false, false},  {0x200B, false, true},
        {0x200D, false, true},     {0x200F, false, true},  {0x2010, false, false},  {0x202A, false, true},
        {0x202E, false, true},     {0x2066, false, true},  {0x2069, false, true},   {0xFEFF, false, true},
        {0xFFFD, false, false},    {0xE0041, false, true}, {0xE0080, false, false}, {0x10FFFF, false, false},
        {U'\u00e9', false, false},
    };
    for (const auto& c : cases) {
        // Adds the rune's number to a failure message, as the expectations alone would not tell
        // which case failed.
        SCOPED_TRACE(static_cast<unsigned>(c.r));
        EXPECT_EQ(IsControl(c.r), c.control);
        EXPECT_EQ(IsFormat(c.r), c.format);
    }
}

TEST(TrimSpace, Unicode) {
    EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
    EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(TrimSpace(""), "");
    EXPECT_EQ(TrimSpace(" \t "), "");
    // The invalid byte is not white space and must survive, while the space after it is still
    // removed.
    EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
    EXPECT_TRUE(EqualFoldASCII("Chunked", "cHUNKED"));
    EXPECT_TRUE(EqualFoldASCII("", ""));
    EXPECT_TRUE(EqualFoldASCII("100-Continue", "100-continue"));
    EXPECT_FALSE(EqualFoldASCII("inf", "infinity"));
    EXPECT_FALSE(EqualFoldASCII("[", "{"));                // '[' is 'A' + 26, no letter
    EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // é and É differ beyond ASCII
}

TEST(EscapeHTML, TheFiveSpecialCharactersOnly) {
    EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & Jerry's</a>)"),
              "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    EXPECT_EQ(EscapeHTML("Größe 1/2"), "Größe 1/2");
    EXPECT_EQ(EscapeHTML(""), "");
}

TEST(ToLowerASCII, OnlyCapitalLetters) {
    EXPECT_EQ(ToLowerASCII("Content-Type: TEXT/Html"), "content-type: text/html");
    EXPECT_EQ(ToLowerASCII("@[`{"), "@[`{");
    EXPECT_EQ(ToLowerASCII("\xc3\x89"), "\xc3\x89");  // É stays
    EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(ParseDigits, FixedWidth) {
    int v = -1;
    EXPECT_TRUE(ParseDigits("2018-11", 0, 4, v));
    EXPECT_EQ(v, 2018);
    EXPECT_TRUE(ParseDigits("2018-11", 5, 2, v));
    EXPECT_EQ(v, 11);
    // A width of zero at the very end of the text is allowed and sets the result to 0.
    EXPECT_TRUE(ParseDigits("x", 1, 0, v));
    EXPECT_EQ(v, 0);
    // Reset so that the last check proves that none of the four failing calls wrote to v.
    v = -1;
    EXPECT_FALSE(ParseDigits("2018-11", 5, 3, v));  // runs past the end
    EXPECT_FALSE(ParseDigits("2018-11", 9, 1, v));  // starts past the end
    EXPECT_FALSE(ParseDigits("20a8", 0, 4, v));
    EXPECT_FALSE(ParseDigits("1234567890", 0, 10, v));  // too wide for an int
    EXPECT_EQ(v, -1);
}

TEST(AppendJSONQuoted, ControlFormsByMode) {
    const std::string in = std::string("a\"\\\n\r\t\b\f\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
    // Starts with "x" to show that the function appends and does not clear what is already there.
    std::string shortForm = "x";
    AppendJSONQuoted(shortForm, in, JSONControl::Short);
    EXPECT_EQ(shortForm, "x\"a\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd\xc3\xa9\"");
    // Only backspace and form feed may differ from the short form; newline, return and tab keep
    // their short escapes in both modes.
    std::string unicodeForm;
    AppendJSONQuoted(unicodeForm, in, JSONControl::Unicode);
    EXPECT_EQ(unicodeForm,
              "\"a\\\"\\\\\\n\\r\\t\\u0008\\u000c\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd\xc3\xa9\"");
}

}  // namespace
}  // namespace qrv::platform::text
