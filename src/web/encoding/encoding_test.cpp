/*
 * Checks that encoding and decoding undo each other, that text no encoder here would produce is
 * refused, and that the size count ignores padding and line breaks.
 */
#include "web/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace qrv::web::encoding {
namespace {

TEST(Base64URL, RoundTripsAndRefusesOtherForms) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= 5; ++n) {
        // Lengths 0 to 5 reach each remainder of three twice. The bytes are all high ones: for n =
        // 1 it is 249, which encodes to "-Q", so the URL alphabet is really used.
        auto bytes = all.substr(250 - n, n);
        auto text = Base64URLEncode(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(Base64URLDecode(text), bytes);
    }
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)), all);
    // The three refusals have different causes: a character of the standard alphabet, padding, and
    // an impossible length.
    EXPECT_FALSE(Base64URLDecode("ab+c"));
    EXPECT_FALSE(Base64URLDecode("abc="));
    EXPECT_FALSE(Base64URLDecode("a"));
    EXPECT_FALSE(Base64URLDecode("QR"));  // trailing bits not zero: not an encoding
    EXPECT_EQ(Base64URLDecode("QQ"), "A");
}

TEST(Base64DecodedSize, CountsTheDataCharactersOnly) {
    struct {
        std::string_view text;
        std::size_t want;
    } cases[] = {
        {"", 0},    {"YQ==", 1},     {"YWI=", 2},         {"YWJj", 3},      {"YQ", 1},
        {"YWI", 2}, {"aGVsbG8=", 5}, {"aGVs\r\nbG8=", 5}, {"aGVs\nbG8", 5}, {"aGVsbG8gd29ybGQ=", 11},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64DecodedSize(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qrv::web::encoding
