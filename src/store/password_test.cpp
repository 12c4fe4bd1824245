/*
 * Exercises the password functions against the real libxcrypt, with no fakes. Salts are random, so
 * no test expects a fixed hash: each makes one with HashPassword, then compares it or cuts it up
 * to build variants. Comparisons with true or false also fail when ComparePassword returns an
 * error, which keeps a mismatch apart from a failure.
 */
#include "store/password.h"

#include <string>

#include <gtest/gtest.h>

namespace qrv::store {
namespace {

TEST(PasswordTest, HashHasBcryptFormAndCost10AndMatchesOnlyItsPassword) {
    auto hash = HashPassword("s3cret pass");
    ASSERT_TRUE(hash.has_value()) << hash.error();
    EXPECT_TRUE(IsBcryptHash(*hash));
    EXPECT_EQ(hash->substr(0, 7), "$2b$10$");

    auto again = HashPassword("s3cret pass");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*hash, *again) << "every hash has its own salt";

    EXPECT_EQ(ComparePassword(*hash, "s3cret pass"), true);
    EXPECT_EQ(ComparePassword(*again, "s3cret pass"), true);
    EXPECT_EQ(ComparePassword(*hash, "s3cret pas"), false);
    EXPECT_EQ(ComparePassword(*hash, ""), false);
}

TEST(PasswordTest, OnlyTheFirst72BytesCount) {
    std::string base(72, 'x');
    auto hash = HashPassword(base + "tail one");
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(ComparePassword(*hash, base + "another tail"), true);
    EXPECT_EQ(ComparePassword(*hash, base), true);
    // One byte fewer than the limit changes what bcrypt reads, so this must not match.
    EXPECT_EQ(ComparePassword(*hash, std::string(71, 'x')), false);
}

TEST(PasswordTest, NulBytesAreRefusedRatherThanCutOff) {
    using namespace std::string_literals;
    // The s suffix keeps all three bytes; a plain literal would convert to a view that ends at the
    // NUL.
    EXPECT_FALSE(HashPassword("a\0b"s).has_value());
    auto hash = HashPassword("a");
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(ComparePassword(*hash, "a\0b"s), false);
}

TEST(PasswordTest, MalformedStoredHashIsAnErrorNotAMismatch) {
    auto good = HashPassword("pw");
    ASSERT_TRUE(good.has_value());
    // good->substr(7) is the 53 characters after the cost, so a new 7-character prefix keeps the
    // length at 60 and only the altered variant or cost can cause the refusal.
    const std::string malformed[] = {
        "",
        "pw",
        "abJnggxhB/yWI",                       // a DES setting: crypt would accept it
        "$1$saltsalt$abcdefghijklmnopqrstuv",  // MD5 crypt
        "$2x$10$" + good->substr(7),           // unsupported variant letter
        "$2b$03$" + good->substr(7),           // cost below 4
        "$2b$32$" + good->substr(7),           // cost above 31
        "$2b$1a$" + good->substr(7),
        good->substr(0, 59),        // one short
        *good + "x",                // one long
        good->substr(0, 59) + "!",  // outside the alphabet
    };
    for (const auto& hash : malformed) {
        EXPECT_FALSE(IsBcryptHash(hash)) << hash;
        auto result = ComparePassword(hash, "pw");
        EXPECT_FALSE(result.has_value()) << hash;
    }
    // Only the variant letter changes; cost, salt and digest stay. The match shows that crypt
    // computes the same digest for "pw" under all three and repeats the letter it was given.
    for (const char* variant : {"$2a$", "$2y$", "$2b$"}) {
        std::string hash = std::string(variant) + good->substr(4);
        EXPECT_TRUE(IsBcryptHash(hash)) << hash;
        EXPECT_EQ(ComparePassword(hash, "pw"), true) << hash;
    }
}

}  // namespace
}  // namespace qrv::store
