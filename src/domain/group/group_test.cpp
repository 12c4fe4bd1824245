/*
 * Checks how a new group takes over its arguments and how a group looks as JSON, including a round
 * trip.
 */
#include "domain/group/group.h"

#include <gtest/gtest.h>

namespace qrv::domain::group {
namespace {

TEST(Group, NewGroupTrimsAndKeepsTheMembersMap) {
    auto members = std::make_shared<group::Members>(group::Members::Make());
    Group g = NewGroup("  Team A ", "\tdesc ", visibility::Internal, members);
    EXPECT_EQ(g.Name, "Team A");
    EXPECT_EQ(g.Description, "desc");
    EXPECT_EQ(g.Visibility, visibility::Internal);
    // The time itself is not known here, but rounding to whole seconds must leave no nanoseconds.
    EXPECT_EQ(g.CreationDate.Nanosecond(), 0);
    EXPECT_EQ(g.ID(), id::ActorID("Team A"));
    EXPECT_EQ(g.ItemName(), "Team A");
    EXPECT_EQ(g.ItemVisibility(), visibility::Internal);
    // the map given is the group's map, not a copy
    (*members)["bob"] = user::New("Bob", "bob", "b@x", false);
    // Bob was added through the caller's pointer after construction, so he shows up here only if
    // the map is shared.
    ASSERT_EQ(g.Members->size(), 1u);
    EXPECT_EQ(g.Members->at("bob").DisplayName, "Bob");
    // no map given: an empty one of its own
    Group other = NewGroup("abcd", "", visibility::Public, nullptr);
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(other.Members, nullptr);
    EXPECT_EQ(json::Marshal(*other.Members), "{}");
}

TEST(Group, JSONForm) {
    Group g;
    g.Name = "g";
    g.Visibility = visibility::Private;
    EXPECT_EQ(json::Marshal(g),
              R"({"Name":"g","Description":"","Visibility":3,"Members":null,"CreationDate":"0001-01-01T00:00:00Z"})");
    g.Members = std::make_shared<group::Members>(group::Members::Make());
    (*g.Members)["b"] = user::User{"B", "b", "", {}, true};
    (*g.Members)["a"] = user::User{"A", "a", "", {}, false};
    // "b" was inserted first, yet "a" is expected right after the opening brace: members are
    // written by key order.
    std::string text = json::Marshal(g);
    EXPECT_NE(text.find(R"("Members":{"a":{"DisplayName":"A")"), std::string::npos) << text;
    Group back;
    ASSERT_TRUE(json::Unmarshal(text, back));
    // Group has no operator==, and the texts also compare the map's contents.
    EXPECT_EQ(json::Marshal(back), text);
}

}  // namespace
}  // namespace qrv::domain::group
