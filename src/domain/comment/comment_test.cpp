/*
 * Writes a comment with an author and a role but no requester, checks the exact text of the plain
 * fields and samples of the nested records, then reads it back.
 */
#include "domain/comment/comment.h"

#include <gtest/gtest.h>

namespace qrv::domain::comment {
namespace {

TEST(Comment, JSONWithAuthorAndRole) {
    Comment c;
    c.Id = 4;
    c.TestId = 9;
    c.AuthorId = "alice";
    c.Text = "looks **fine**";
    c.TestVersionNr = 2;
    c.IsCase = true;
    c.Author = std::make_shared<user::User>(user::User{"Alice", "alice", "a@x", timeutil::Time{}, false});
    auto role = std::make_shared<project::Role>();
    role->Name = "Tester";
    c.AuthorRole = role;
    std::string s = json::Marshal(c);
    // Cuts the text before the nested records. The closing quote in the search text keeps
    // "AuthorId" from matching. Times left unset appear as year 1.
    EXPECT_EQ(s.substr(0, s.find(",\"Author\"")),
              R"({"Id":4,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
              R"("DeletedAt":"0001-01-01T00:00:00Z","TestId":9,"AuthorId":"alice","Text":"looks **fine**",)"
              R"("TestVersionNr":2,"IsCase":true,"IsEdit":false)");
    EXPECT_NE(s.find(R"("Author":{"DisplayName":"Alice","Name":"alice")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("AuthorRole":{"Name":"Tester","Permissions":{"DisplayProject":false)"), std::string::npos) << s;
    // The expected ending is 17 characters long, brace included.
    EXPECT_EQ(s.substr(s.size() - 17), R"("Requester":null})");

    Comment back;
    ASSERT_TRUE(json::Unmarshal(s, back));
    EXPECT_EQ(back.Text, c.Text);
    ASSERT_TRUE(back.Author);
    // Compares the users themselves, since reading creates a new object and the pointers differ.
    EXPECT_EQ(*back.Author, *c.Author);
    EXPECT_FALSE(back.Requester);
}

}  // namespace
}  // namespace qrv::domain::comment
