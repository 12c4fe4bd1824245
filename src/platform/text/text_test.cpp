#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace qrv::platform::text {
namespace {

TEST(Quote, GoForms) {
    struct Case { std::string in, want; };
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

TEST(ValidUTF8, AcceptsAndRefuses) {
    EXPECT_TRUE(ValidUTF8("abc äöü 😀"));
    EXPECT_FALSE(ValidUTF8("\xc0\x80"));  // overlong
    EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(ValidUTF8("abc\xe2\x82"));  // truncated
}

TEST(TrimSpace, Unicode) {
    EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
    EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(TrimSpace(""), "");
    EXPECT_EQ(TrimSpace(" \t "), "");
    EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace qrv::platform::text
