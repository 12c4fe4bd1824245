/*
 * Saves whole projects through the fixture's add, reads them back with get, and checks what became
 * of the label, role and membership rows beneath. Row ids taken before a save and compared after
 * it tell a row updated in place from one deleted and inserted anew, which the record read back
 * could not show. Saves that are expected to fail call projects.Add directly and then look at what
 * was left behind. Two tests compare statement counts of a small and a large project, so that the
 * cost of a save with one change stays constant. The three suite names stand for one fixture.
 */
#include "store/labels_roles.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/projectfixture_test.h"

namespace qrv::store {
namespace {

namespace project = domain::project;
using domain::id::ActorID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using store::testing::oneError;

using Labels = testing::ProjectStoreTest;
using Roles = testing::ProjectStoreTest;
using Members = testing::ProjectStoreTest;

TEST_F(Labels, SavedByDifferenceMatchedByName) {
    auto p = makeProject("alice", "Shop");
    p.Labels = {project::Label{"bug", "a fault", "ff0000"}, project::Label{"ui", "screens", "00ff00"}};
    add(p);
    // Both id lists are taken before the second save; the checks after it compare against them.
    auto bug = idsNamed("project_labels", "bug");
    auto ui = idsNamed("project_labels", "ui");

    // A new colour keeps the row; a renamed label gets a new one; an emptied description keeps
    // its stored text.
    p.Labels = {project::Label{"bug", "", "0000ff"}, project::Label{"frontend", "screens", "00ff00"}};
    add(p);
    EXPECT_EQ(idsNamed("project_labels", "bug"), bug);
    EXPECT_THAT(idsNamed("project_labels", "ui"), IsEmpty());
    ASSERT_EQ(idsNamed("project_labels", "frontend").size(), 1u);
    // A rename is seen as one name gone and another new, so whatever refers to a label by its row
    // id does not follow the rename.
    EXPECT_NE(idsNamed("project_labels", "frontend"), ui);
    // The text "a fault" comes from the first save, since the second gave an empty description,
    // while the colour is the new one. The order is by name, so bug stands before frontend.
    EXPECT_THAT(get("alice", "Shop").Labels, ElementsAre(project::Label{"bug", "a fault", "0000ff"},
                                                         project::Label{"frontend", "screens", "00ff00"}));

    // An empty list means that the project has no labels, not that they are unchanged, so the save
    // deletes both rows.
    p.Labels = {};
    add(p);
    EXPECT_THAT(get("alice", "Shop").Labels, IsEmpty());
    EXPECT_EQ(count("project_labels"), 0);
}

// A save that changes one label, or one membership, of a project runs as many statements with
// 1,000 labels as with 10: labels that stay as they are are not written again.
TEST_F(Labels, ASaveOfOneChangeDoesNotGrowWithTheLabels) {
    // The statements run by a save with one changed label, and by one with one added member.
    struct Counts {
        std::int64_t label, member;
    };
    // Builds and saves a project of the given size uncounted, then counts two further saves that
    // differ from the stored state in one place each.
    auto measure = [&](const std::string& name, int labels) {
        auto p = makeProject("alice", name);
        for (int i = 0; i < labels; ++i)
            p.Labels.push_back(project::Label{"label " + std::to_string(i), "text", "ff0000"});
        add(p);
        Counts n{};
        // Changes one label in the middle: "label 5" of 10, "label 500" of 1,000.
        p.Labels[static_cast<std::size_t>(labels / 2)].Description = "changed";
        {
            // The counter lives in a block of its own around the one save, so neither the first
            // save nor the reads below enter the number.
            sql::StatementCounter c;
            add(p);
            n.label = c.Statements();
        }
        p.UserMembers[ActorID("bob")] = project::UserMembership{.User = ActorID("bob"), .Role = "Tester"};
        {
            sql::StatementCounter c;
            add(p);
            n.member = c.Statements();
        }
        // Guards against a low count won by not doing the work: the labels must still be there in
        // full, and exactly one must carry the new text.
        const auto stored = get("alice", name).Labels;
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(labels));
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                                [](const project::Label& l) { return l.Description == "changed"; }),
                  1);
        return n;
    };
    // The two counts are compared with each other, not with a fixed number, so a save may gain a
    // statement as long as the number does not depend on the size.
    const Counts small = measure("Small", 10), large = measure("Large", 1000);
    EXPECT_EQ(small.label, large.label);
    EXPECT_EQ(small.member, large.member);
}

TEST_F(Labels, SeveralLabelsOfOneName) {
    auto p = makeProject("alice", "Shop");
    p.Labels = {project::Label{"dup", "one", "111111"}, project::Label{"dup", "two", "222222"}};
    add(p);
    // Names need not be unique within a project: two new labels of one name become two rows.
    EXPECT_EQ(idsNamed("project_labels", "dup").size(), 2u);
    // Later saves write every new row of the name over every stored one: the last one wins.
    p.Labels = {project::Label{"dup", "three", "333333"}};
    add(p);
    auto labels = get("alice", "Shop").Labels;
    // One label was given but two rows remain: the name is still in use, so neither row is
    // deleted, and both are updated to "three".
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], (project::Label{"dup", "three", "333333"}));
    EXPECT_EQ(labels[1], (project::Label{"dup", "three", "333333"}));
}

// Both projects have a label "bug", so a lookup that forgot the project would give two ids instead
// of one.
TEST_F(Labels, LookupGivesOnlyThisProjectsLabels) {
    auto shop = makeProject("alice", "Shop");
    shop.Labels = {project::Label{"bug", "", ""}, project::Label{"ui", "", ""}};
    add(shop);
    auto other = makeProject("bob", "Other");
    other.Labels = {project::Label{"bug", "", ""}, project::Label{"perf", "", ""}};
    add(other);
    auto pr = projectRowID("alice", "Shop");
    auto ids = e.Read([&](sql::Session& s) {
        // Of these names "perf" belongs to the other project, "nothing" to none, and "bug" is
        // asked for twice; one id is expected in all.
        return lookupProjectLabelRowIDs(s, pr, {"bug", "perf", "nothing", "bug"});
    });
    ASSERT_TRUE(ids);
    auto bugs = idsNamed("project_labels", "bug");
    ASSERT_EQ(bugs.size(), 2u);
    // idsNamed looks across projects, hence two ids; the first is taken as Shop's because Shop was
    // saved first.
    EXPECT_THAT(*ids, ElementsAre(bugs[0]));
    // No names must give an empty result, not an error and not the whole list of labels.
    auto none = e.Read([&](sql::Session& s) { return lookupProjectLabelRowIDs(s, pr, {}); });
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
}

TEST_F(Roles, FlagsAreWrittenWholeAndIdsKept) {
    auto p = makeProject("alice", "Shop");
    add(p);
    auto owner = idsNamed("project_roles", "Owner");
    ASSERT_EQ(owner.size(), 1u);
    // The flag has to start out set, or finding it cleared after the next save would prove
    // nothing.
    ASSERT_TRUE(get("alice", "Shop").Roles[project::RoleName("Owner")]->Permissions.DeleteProject);

    // Changing the role in place changes the project: a cleared flag is stored.
    p.Roles[project::RoleName("Owner")]->Permissions.DeleteProject = false;
    p.Roles[project::RoleName("Owner")]->Permissions.EditPermissions = false;
    p.Roles.erase(project::RoleName("Supervisor"));
    auto reviewer = std::make_shared<project::Role>();
    reviewer->Name = "Reviewer";
    reviewer->Permissions.DisplayProject = true;
    p.Roles[project::RoleName("Reviewer")] = reviewer;
    add(p);
    EXPECT_EQ(idsNamed("project_roles", "Owner"), owner);
    EXPECT_THAT(idsNamed("project_roles", "Supervisor"), IsEmpty());
    auto got = get("alice", "Shop");
    // Four roles before, less Supervisor, plus Reviewer, makes four again.
    ASSERT_EQ(got.Roles.size(), 4u);
    EXPECT_FALSE(got.Roles[project::RoleName("Owner")]->Permissions.DeleteProject);
    EXPECT_FALSE(got.Roles[project::RoleName("Owner")]->Permissions.EditPermissions);
    // EditProject was not touched; it must survive, since the update writes the flags of the row
    // together.
    EXPECT_TRUE(got.Roles[project::RoleName("Owner")]->Permissions.EditProject);
    EXPECT_EQ(*got.Roles[project::RoleName("Reviewer")], *reviewer);

    // This save can succeed because the project has no members; a member left without its role
    // would fail it.
    p.Roles.clear();
    add(p);
    EXPECT_TRUE(get("alice", "Shop").Roles.empty());
    EXPECT_EQ(count("project_roles"), 0);
}

// A save that changes, adds or removes one member of a project runs as many statements with 200
// members as with 10, and the memberships that stay keep their rows.
TEST_F(Members, ASaveOfOneChangeDoesNotGrowWithTheMembers) {
    // Returns the statement counts of three saves in turn: a changed role, an added member, a
    // removed member.
    auto measure = [&](const std::string& name, int size) {
        auto p = makeProject("alice", name);
        for (int i = 0; i < size; ++i) {
            // The user names carry the project's name, so the two runs, which share one database,
            // do not add the same user twice.
            const std::string user = name + " member " + std::to_string(i);
            // The user must exist before the project is saved, because a membership of an unknown
            // user fails the save.
            addUser(user);
            p.UserMembers[ActorID(user)] = project::NewUserMembership(ActorID(user), "Tester");
        }
        add(p);
        // Reads the membership ids of the whole table. In the run for Large they include those of
        // Small, which does no harm as Small is not saved again in between.
        auto memberRows = [&] {
            std::vector<std::int64_t> ids;
            auto rows =
                e.Run([](sql::Session& s) { return s.Rows("SELECT id FROM project_membership_user ORDER BY id"); });
            // EXPECT is used here since the ASSERT macros need a function that returns void.
            EXPECT_TRUE(rows);
            if (rows) {
                for (const auto& r : *rows) ids.push_back(r.Get<std::int64_t>(0).value_or(-1));
            }
            return ids;
        };
        const auto rowsBefore = memberRows();
        std::vector<std::int64_t> n;
        auto saved = [&] {
            sql::StatementCounter c;
            add(p);
            n.push_back(c.Statements());
        };
        const ActorID first(name + " member 0");
        // UpdateRole gives back the changed membership, so it has to be assigned to the map to
        // take effect.
        p.UserMembers[first] = p.UserMembers[first].UpdateRole("Manager");
        saved();
        p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
        saved();
        // Taking bob out again restores the set of members, which lets the row ids be compared
        // with those from before.
        p.UserMembers.erase(ActorID("bob"));
        saved();
        auto got = get("alice", name);
        EXPECT_EQ(got.UserMembers.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(got.UserMembers[first].Role, project::RoleName("Manager"));
        // Equal ids show that the member with the new role was updated in place and that the
        // others were left alone.
        EXPECT_EQ(memberRows(), rowsBefore);
        return n;
    };
    // Compares the three counts pairwise, so growth in any one kind of save fails the test.
    EXPECT_EQ(measure("Small", 10), measure("Large", 200));
}

TEST_F(Members, ReplacedWholeWithTheirDatesKept) {
    auto p = makeProject("alice", "Shop");
    // A fixed moment in the past (September 2020): a save that stamped the current time instead
    // would be noticed.
    auto since = platform::timeutil::Time::FromUnix(1600000000);
    p.UserMembers[ActorID("bob")] =
        project::UserMembership{.User = ActorID("bob"), .Role = "Tester", .MemberSince = since};
    p.UserMembers[ActorID("carol")] = project::NewUserMembership(ActorID("carol"), "Manager");
    add(p);
    auto first = get("alice", "Shop");
    EXPECT_EQ(first.UserMembers[ActorID("bob")].MemberSince, since);
    // Taken from the stored record, so the later check compares one stored value with another.
    auto carolSince = first.UserMembers[ActorID("carol")].MemberSince;
    EXPECT_FALSE(carolSince.IsZero());

    // Saved again (also with a changed role), every member keeps the date of joining.
    auto again = first;
    // The record read back is the one changed and saved, so it carries the dates of joining with
    // it.
    again.UserMembers[ActorID("bob")] = again.UserMembers[ActorID("bob")].UpdateRole("Supervisor");
    add(again);
    add(again);
    auto second = get("alice", "Shop");
    // The whole membership is compared: the role has changed, the date has not.
    EXPECT_EQ(second.UserMembers[ActorID("bob")],
              (project::UserMembership{.User = ActorID("bob"), .Role = "Supervisor", .MemberSince = since}));
    EXPECT_EQ(second.UserMembers[ActorID("carol")].MemberSince, carolSince);
    EXPECT_EQ(count("project_membership_user"), 2);

    // A user missing from the map loses the membership; the map is the full list, not a set of
    // changes.
    again.UserMembers.erase(ActorID("carol"));
    add(again);
    EXPECT_EQ(get("alice", "Shop").UserMembers.size(), 1u);
    again.UserMembers.clear();
    add(again);
    EXPECT_TRUE(get("alice", "Shop").UserMembers.empty());
    EXPECT_EQ(count("project_membership_user"), 0);
}

TEST_F(Members, RolesOfTheSameSave) {
    auto p = makeProject("alice", "Shop");
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    add(p);

    // A member moved to a role created in the same save is stored.
    auto lead = std::make_shared<project::Role>();
    lead->Name = "Lead";
    p.Roles[project::RoleName("Lead")] = lead;
    p.UserMembers[ActorID("bob")] = p.UserMembers[ActorID("bob")].UpdateRole("Lead");
    // This works only if the roles are written before the members' role names are looked up.
    add(p);
    EXPECT_EQ(get("alice", "Shop").UserMembers[ActorID("bob")].Role, project::RoleName("Lead"));

    // A member whose role is removed in the same save fails it; nothing of it stays.
    p.Roles.erase(project::RoleName("Lead"));
    // In p bob still has the role Lead, which the line above has just taken away.
    auto st = projects.Add(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no role with the name Lead"));
    // The role's row is still there although the save was to delete it: the failure undid the
    // whole transaction.
    EXPECT_EQ(idsNamed("project_roles", "Lead").size(), 1u);
    EXPECT_EQ(get("alice", "Shop").UserMembers[ActorID("bob")].Role, project::RoleName("Lead"));

    // No roles at all: any member fails the save.
    p.Roles.clear();
    // bob is still in the map as Lead, so the error names that role again, now with no role left
    // to match.
    st = projects.Add(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no role with the name Lead"));
}

TEST_F(Members, EmptyRoleNameNamesNoRole) {
    auto p = makeProject("alice", "Shop");
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "");
    auto st = projects.Add(p);
    ASSERT_FALSE(st);
    // The empty name is looked up like any other and not taken as "no role wanted", so the message
    // ends right after "name ".
    EXPECT_EQ(st.error().Text(), oneError("no role with the name "));
    // The project itself was new in this save, and its row must not remain either.
    EXPECT_FALSE(projects.Exists(domain::id::ProjectID(ActorID("alice"), "Shop")).value());
}

TEST_F(Members, MemberThatIsNoUserFailsTheSave) {
    auto p = makeProject("alice", "Shop");
    p.UserMembers[ActorID("team")] = project::NewUserMembership(ActorID("team"), "Tester");  // a group
    EXPECT_FALSE(projects.Add(p));
    EXPECT_FALSE(projects.Exists(domain::id::ProjectID(ActorID("alice"), "Shop")).value());
}

TEST_F(Members, RowsWhoseUserOrRoleIsGoneAreLeftOut) {
    auto p = makeProject("alice", "Shop");
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    add(p);
    auto pr = projectRowID("alice", "Shop");
    auto tester = idsNamed("project_roles", "Tester").at(0);
    // Rows that the schema's keys would refuse, written with the keys off on this connection.
    auto w = e.Run([&](sql::Session& s) -> std::expected<void, sql::Error> {
        if (auto r = s.Exec("PRAGMA foreign_keys = OFF"); !r) return std::unexpected(r.error());
        // The results of both inserts are kept and looked at later, so that the keys are switched
        // on again even if an insert fails.
        auto a = s.Exec(
            "INSERT INTO project_membership_user (project_id, user_id, role_id, member_since) VALUES (?, ?, ?, NULL)",
            pr, std::int64_t{9999}, tester);
        // The first row names a user that does not exist, this one a role that does not exist.
        auto b = s.Exec(
            "INSERT INTO project_membership_user (project_id, user_id, role_id, member_since) VALUES (?, ?, ?, NULL)",
            pr, std::int64_t{3}, std::int64_t{9999});
        if (auto r = s.Exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        return {};
    });
    ASSERT_TRUE(w) << w.error().Text();
    // bob's row and the two broken ones are in the table, so a single member read below means that
    // the read left two out.
    EXPECT_EQ(count("project_membership_user"), 3);
    auto got = get("alice", "Shop");
    EXPECT_EQ(got.UserMembers.size(), 1u);
    EXPECT_TRUE(got.UserMembers.contains(ActorID("bob")));
    EXPECT_EQ(got.Roles.size(), 4u);
}

TEST_F(Members, MembershipsOfAUserAcrossProjects) {
    auto a = makeProject("alice", "A");
    a.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    add(a);
    auto b = makeProject("carol", "B");
    b.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Manager");
    // dave shares project B with bob; his row must not turn up among bob's.
    b.UserMembers[ActorID("dave")] = project::NewUserMembership(ActorID("dave"), "Manager");
    add(b);
    auto bob = idsNamed("users", "bob").at(0);
    auto rows = e.Read([&](sql::Session& s) { return listUserMemberShipsForMember(s, bob); });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // A was saved before B, so in row-id order its membership comes first.
    EXPECT_EQ((*rows)[0].ProjectID, projectRowID("alice", "A"));
    EXPECT_EQ((*rows)[1].ProjectID, projectRowID("carol", "B"));
}

}  // namespace
}  // namespace qrv::store
