/*
 * Checks how New cleans its texts and stamps the date, and that a User survives a trip through
 * JSON unchanged. The second test also pins the exact JSON text, so a change in field order or
 * escaping shows up there.
 */
#include "domain/user/user.h"

#include <gtest/gtest.h>

namespace qrv::domain::user {
namespace {

TEST(User, NewTrimsTextsAndStampsWholeSeconds) {
    timeutil::Time before = timeutil::Now();
    User u = New("  Jane Doe\t", "\n jdoe  ", "\xe2\x80\x83jane@example.org\xc2\xa0", true);
    EXPECT_EQ(u.DisplayName, "Jane Doe");  // spaces inside stay
    EXPECT_EQ(u.Name, "jdoe");
    EXPECT_EQ(u.Email, "jane@example.org");  // Unicode spaces count as white space
    EXPECT_TRUE(u.IsAdmin);
    EXPECT_EQ(u.RegistrationDate.Nanosecond(), 0);
    EXPECT_TRUE(u.RegistrationDate.IsUTC());
    // Rounding can move the stamp by up to half a second either way, so the two seconds leave room
    // for the call itself.
    EXPECT_LE(std::abs(u.RegistrationDate.Sub(before).count()), 2'000'000'000);
    EXPECT_EQ(u.ID(), id::ActorID("jdoe"));
    // no name rules at account creation
    EXPECT_EQ(New("", "a/", "", false).Name, "a/");
}

TEST(User, JSONFormAndRoundTrip) {
    User u{"D <x>", "n", "e@x", timeutil::Time::FromCivil({2020, 2, 3, 4, 5, 6}), false};
    std::string text = json::Marshal(u);
    EXPECT_EQ(
        text,
        R"({"DisplayName":"D \u003cx\u003e","Name":"n","Email":"e@x","RegistrationDate":"2020-02-03T04:05:06Z","IsAdmin":false})");
    User back;
    ASSERT_TRUE(json::Unmarshal(text, back));
    EXPECT_EQ(back, u);
    // the password of a PasswordUser is never written
    PasswordUser p;
    // Assigning through the base reference fills just the User part and leaves Password alone.
    static_cast<User&>(p) = u;
    p.Password = "secret";
    EXPECT_EQ(json::Marshal(p), text);
    EXPECT_EQ(p.ID(), id::ActorID("n"));
}

}  // namespace
}  // namespace qrv::domain::user
