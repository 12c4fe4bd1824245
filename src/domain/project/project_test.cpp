/*
 * Checks who holds which flags on a project, what the default roles contain, how memberships
 * change, how editor rows become flags and what the JSON text looks like. The tests of access,
 * members, roles and labels build a fresh project with NewProject, change it, and read the result
 * back through GetPermissions, GetRole or the maps themselves. Roles sit behind shared pointers,
 * so several tests ask whether a change reaches another project or a copy. The JSON tests start
 * from goldenProject, whose fixed dates allow literal comparison.
 */
#include "domain/project/project.h"

#include <gtest/gtest.h>

#include "domain/color/color.h"
#include "domain/modal/modal.h"

namespace qrv::domain::project {
namespace {

using visibility::Visibility;

// Memberships and ownership are matched by name, so makeUser("bob") is found under
// id::ActorID("bob") without any stored account.
user::User makeUser(std::string name) { return user::User{name, name, name + "@x", {}, false}; }

// Spelled out by hand instead of taken from defaultRoles, so that comparing it with the Tester
// role is an independent check.
Permissions testerFlags() {
    Permissions p;
    p.DisplayProject = true;
    p.Execute = true;
    return p;
}

// Visibility 1 lets everyone display the project, 2 asks for a present user, and 3 asks for a
// membership whose role exists. Such a membership gives exactly the role's flags in all three. A
// value outside 1 to 3 gives nothing, even to a Tester; 0 matters most, because a
// default-constructed Project carries it.
TEST(Permissions, DecisionTable) {
    const Permissions none{};
    const Permissions display = displayPermissions();
    const Permissions tester = testerFlags();
    enum Who { Anonymous, NonMember, Member, MemberWithoutRole };
    struct Case {
        int vis;
        Who who;
        Permissions want;
    } cases[] = {
        {1, Anonymous, display}, {1, NonMember, display}, {1, Member, tester},  {1, MemberWithoutRole, display},
        {2, Anonymous, none},    {2, NonMember, display}, {2, Member, tester},  {2, MemberWithoutRole, display},
        {3, Anonymous, none},    {3, NonMember, none},    {3, Member, tester},  {3, MemberWithoutRole, none},
        {0, Member, none},       {4, Member, none},       {0, NonMember, none}, {-1, Anonymous, none},
    };
    for (const auto& c : cases) {
        // The cast lets the table pass numbers such as 4 and -1 that are not valid visibilities.
        Project p = NewProject("Shop", id::ActorID("team"), "", static_cast<Visibility>(c.vis));
        p.AddMember(id::ActorID("member"), "Tester");
        p.AddMember(id::ActorID("ghost"), "Auditor");  // a role the project does not define
        user::User member = makeUser("member"), ghost = makeUser("ghost"), other = makeUser("other");
        const user::User* u = nullptr;
        switch (c.who) {
            case Anonymous: u = nullptr; break;
            case NonMember: u = &other; break;
            case Member: u = &member; break;
            case MemberWithoutRole: u = &ghost; break;
        }
        // EXPECT lets the loop go on after a mismatch, so the message has to name the row.
        EXPECT_EQ(p.GetPermissions(u), c.want) << "visibility " << c.vis << " who " << c.who;
    }
    // no project: no flags
    user::User m = makeUser("member");
    // The free functions take the null project that a member function could not be called on. The
    // user is present here, so the empty result comes from the missing project alone.
    EXPECT_EQ(GetPermissions(nullptr, &m), none);
    EXPECT_EQ(GetRole(nullptr, &m), nullptr);
    EXPECT_FALSE(IsOwner(nullptr, &m));
}

// The Owner field and the role "Owner" are separate: alice gets flags only once she is added as a
// member. NewProject adds no member, so whoever creates a project has to add its owner too.
TEST(Permissions, OwnershipAloneGivesNothing) {
    Project p = NewProject("Shop", id::ActorID("alice"), "", visibility::Private);
    user::User alice = makeUser("alice");
    EXPECT_TRUE(p.IsOwner(&alice));
    // The project is private for this check; on a public one alice would hold DisplayProject like
    // anybody else.
    EXPECT_EQ(p.GetPermissions(&alice), Permissions{});
    p.AddMember(alice.ID(), "Owner");
    EXPECT_TRUE(p.GetPermissions(&alice).EditPermissions);
    EXPECT_FALSE(p.IsOwner(nullptr));
    user::User bob = makeUser("bob");
    EXPECT_FALSE(p.IsOwner(&bob));
}

TEST(DefaultRoles, FlagsOfTheFourRoles) {
    const auto& roles = defaultRoles();
    ASSERT_EQ(roles.size(), 4u);
    // The name is kept twice, as the map key and inside the role, and the two must agree.
    for (const auto& [name, role] : roles) EXPECT_EQ(role.Name, name);
    const Permissions& owner = roles.at("Owner").Permissions;
    const Permissions& manager = roles.at("Manager").Permissions;
    EXPECT_EQ(owner, roles.at("Supervisor").Permissions);
    // Comparing the JSON text fixes the value of each of the sixteen flags and also their order.
    EXPECT_EQ(json::Marshal(owner),
              R"({"DisplayProject":true,"Execute":true,"CreateCase":true,"EditCase":true,"DeleteCase":true,)"
              R"("DuplicateCase":true,"AssignCase":true,"CreateSequence":true,"EditSequence":true,)"
              R"("DeleteSequence":true,"DuplicateSequence":true,"AssignSequence":true,"EditMembers":true,)"
              R"("EditProject":true,"DeleteProject":true,"EditPermissions":true})");
    // A Manager holds twelve flags. It lacks the three settings flags and DuplicateSequence,
    // although it has DuplicateCase.
    EXPECT_EQ(json::Marshal(manager),
              R"({"DisplayProject":true,"Execute":true,"CreateCase":true,"EditCase":true,"DeleteCase":true,)"
              R"("DuplicateCase":true,"AssignCase":true,"CreateSequence":true,"EditSequence":true,)"
              R"("DeleteSequence":true,"DuplicateSequence":false,"AssignSequence":true,"EditMembers":true,)"
              R"("EditProject":false,"DeleteProject":false,"EditPermissions":false})");
    EXPECT_EQ(roles.at("Tester").Permissions, testerFlags());
    // Position 0 is the opening brace, so finding the text at 1 means DisplayProject comes first
    // and Execute, right after it, is false.
    EXPECT_EQ(json::Marshal(displayPermissions()).find("\"DisplayProject\":true,\"Execute\":false"), 1u);
}

// NewProject must create new Role objects for each project. If it shared those of another project
// or of the defaults, editing one project's roles would change access elsewhere.
TEST(DefaultRoles, EachProjectGetsItsOwnCopies) {
    Project a = NewProject("A", id::ActorID("o"), "", visibility::Public);
    Project b = NewProject("B", id::ActorID("o"), "", visibility::Public);
    a.Roles.at("Tester")->Permissions.DeleteProject = true;
    EXPECT_FALSE(b.Roles.at("Tester")->Permissions.DeleteProject);
    EXPECT_FALSE(defaultRoles().at("Tester").Permissions.DeleteProject);
    // within one project the role is shared: a change through GetRole is the project's
    a.AddMember(id::ActorID("t"), "Tester");
    user::User t = makeUser("t");
    // GetRole hands out the project's own object, while GetPermissions returns a copy. Writing
    // through the role therefore changes what the next GetPermissions reports.
    a.GetRole(&t)->Permissions.EditMembers = true;
    EXPECT_TRUE(a.GetPermissions(&t).EditMembers);
    // DeleteProject was set through the Roles map at the start; seeing it here shows that both
    // ways lead to the same role.
    EXPECT_TRUE(a.GetPermissions(&t).DeleteProject);
}

TEST(Project, NewProject) {
    Project p = NewProject("  Shop  ", id::ActorID("team"), "\tAll things\n", visibility::Internal);
    EXPECT_EQ(p.Name, "Shop");
    EXPECT_EQ(p.Description, "All things");
    EXPECT_EQ(p.Owner, id::ActorID("team"));
    EXPECT_EQ(p.ID(), id::ProjectID(id::ActorID("team"), "Shop"));
    EXPECT_EQ(p.ItemName(), "Shop");
    EXPECT_EQ(p.ItemVisibility(), visibility::Internal);
    EXPECT_EQ(p.Image, "");
    EXPECT_EQ(p.CreationDate.Nanosecond(), 0);
    EXPECT_TRUE(p.UserMembers.empty());
    // Nil and empty are different states: nil labels are written to JSON as null, an empty list as
    // []. A new project has made but empty maps and nil labels.
    EXPECT_FALSE(p.UserMembers.IsNil());
    EXPECT_FALSE(p.Versions.IsNil());
    EXPECT_TRUE(p.Labels.IsNil());
    EXPECT_EQ(p.Roles.size(), 4u);
}

TEST(Members, AddUpdateRemove) {
    Project p = NewProject("Shop", id::ActorID("team"), "", visibility::Public);
    user::User bob = makeUser("bob");
    p.AddMember(bob.ID(), "Tester");
    // Dates have whole seconds, so two taken during one test could be equal. A date from 2001
    // cannot be mistaken for the present one, which makes "kept" and "renewed" distinguishable.
    timeutil::Time old = timeutil::Time::FromCivil({2001, 1, 1, 0, 0, 0});
    p.UserMembers.at(bob.ID()).MemberSince = old;

    // UpdateMember keeps the date
    p.UpdateMember(bob, "Manager");
    ASSERT_EQ(p.UserMembers.size(), 1u);
    EXPECT_EQ(p.UserMembers.at(bob.ID()).Role, RoleName("Manager"));
    EXPECT_EQ(p.UserMembers.at(bob.ID()).MemberSince, old);
    EXPECT_EQ(p.UserMembers.at(bob.ID()).User, bob.ID());

    // AddMember over an existing membership starts anew
    p.AddMember(bob.ID(), "Tester");
    ASSERT_EQ(p.UserMembers.size(), 1u);
    EXPECT_EQ(p.UserMembers.at(bob.ID()).Role, RoleName("Tester"));
    EXPECT_NE(p.UserMembers.at(bob.ID()).MemberSince, old);
    EXPECT_EQ(p.UserMembers.at(bob.ID()).MemberSince.Nanosecond(), 0);

    // UpdateMember of a non-member: a new member since the time of the change
    user::User carol = makeUser("carol");
    // Rounded like the stored date. An unrounded time could lie a fraction of a second after the
    // member's date and make the check below fail.
    const auto before = timeutil::NowRounded();
    p.UpdateMember(carol, "Tester");
    ASSERT_EQ(p.UserMembers.count(carol.ID()), 1u);
    EXPECT_EQ(p.UserMembers.at(carol.ID()).User, carol.ID());
    // Not before, instead of equal, because the clock may reach the next second between the two
    // calls.
    EXPECT_FALSE(p.UserMembers.at(carol.ID()).MemberSince.Before(before));
    EXPECT_EQ(p.GetRole(&carol)->Name, RoleName("Tester"));

    p.RemoveMember(bob);
    // Removing somebody without a membership is allowed and changes nothing; the one member left
    // is carol.
    p.RemoveMember(makeUser("nobody"));
    EXPECT_EQ(p.UserMembers.count(bob.ID()), 0u);
    EXPECT_EQ(p.UserMembers.size(), 1u);

    UserMembership m = NewUserMembership(id::ActorID("x"), "Owner");
    // UpdateRole leaves its object alone and returns the changed copy, so a caller that drops the
    // result changes nothing.
    UserMembership u = m.UpdateRole("Tester");
    EXPECT_EQ(u.User, m.User);
    EXPECT_EQ(u.MemberSince, m.MemberSince);
    EXPECT_EQ(u.Role, RoleName("Tester"));
    EXPECT_EQ(m.Role, RoleName("Owner"));
}

// One flag set at each position in turn: which flag it is, for a role the project has and for
// a new one.
TEST(RoleRows, EachPositionNamesOneFlag) {
    // Pointers to members let one loop set any flag by its position. The flags are declared in the
    // base structs, and a pointer to a base's member converts to one of Permissions.
    struct Position {
        bool Permissions::*existing;
        bool Permissions::*fresh;
    };
    // The index is the position in the row. The columns differ only at 4 and 5 and at 9 and 10,
    // where a new role has assign before duplicate.
    const Position positions[kRoleRowFlags] = {
        {&Permissions::Execute, &Permissions::Execute},
        {&Permissions::CreateCase, &Permissions::CreateCase},
        {&Permissions::EditCase, &Permissions::EditCase},
        {&Permissions::DeleteCase, &Permissions::DeleteCase},
        {&Permissions::DuplicateCase, &Permissions::AssignCase},
        {&Permissions::AssignCase, &Permissions::DuplicateCase},
        {&Permissions::CreateSequence, &Permissions::CreateSequence},
        {&Permissions::EditSequence, &Permissions::EditSequence},
        {&Permissions::DeleteSequence, &Permissions::DeleteSequence},
        {&Permissions::DuplicateSequence, &Permissions::AssignSequence},
        {&Permissions::AssignSequence, &Permissions::DuplicateSequence},
        {&Permissions::EditMembers, &Permissions::EditMembers},
        {&Permissions::EditProject, &Permissions::EditProject},
        {&Permissions::DeleteProject, &Permissions::DeleteProject},
        {&Permissions::EditPermissions, &Permissions::EditPermissions},
        {&Permissions::DisplayProject, &Permissions::DisplayProject},
    };
    for (std::size_t i = 0; i < kRoleRowFlags; ++i) {
        std::vector<bool> row(kRoleRowFlags, false);
        // A single true flag exposes swapped positions, which a row of equal values would hide.
        // Both directions are checked, so PermissionsFromRow and RoleRowOf must stay inverse to
        // each other in each layout.
        row[i] = true;
        Permissions want;
        want.*positions[i].existing = true;
        EXPECT_EQ(PermissionsFromRow(row, RoleRow::Existing), want) << "existing role, position " << i;
        EXPECT_EQ(RoleRowOf(want, RoleRow::Existing), row) << i;
        Permissions wantNew;
        wantNew.*positions[i].fresh = true;
        EXPECT_EQ(PermissionsFromRow(row, RoleRow::New), wantNew) << "new role, position " << i;
        EXPECT_EQ(RoleRowOf(wantNew, RoleRow::New), row) << i;
    }
    std::vector<bool> seventeen(kRoleRowFlags + 1, true);
    // The extra flag differs from the others, so it would show if it were read in place of one of
    // the first sixteen.
    seventeen.back() = false;
    Permissions all = PermissionsFromRow(seventeen, RoleRow::Existing);
    EXPECT_EQ(RoleRowOf(all, RoleRow::Existing), std::vector<bool>(kRoleRowFlags, true));
}

TEST(RoleRows, ApplyToAProject) {
    // Builds a row with the listed positions set. The size can be lowered to get a row that is too
    // short; each position must be below it.
    auto rowWith = [](std::initializer_list<std::size_t> set, std::size_t size = kRoleRowFlags) {
        std::vector<bool> row(size, false);
        for (auto i : set) row[i] = true;
        return row;
    };
    Project p = NewProject("Shop", id::ActorID("team"), "", visibility::Public);
    // Copies the role itself, not the pointer, since a pointer would follow any change and the
    // later comparison would prove nothing.
    const Role managerBefore = *p.Roles.at("Manager");
    Project copy = p;  // shares the role records

    // Tester exists, Auditor is new: position 4 is DuplicateCase for the one, AssignCase for the other.
    ASSERT_TRUE(ApplyRoleRows(p, {"Tester", "Auditor"}, {rowWith({4}), rowWith({4})}));
    Permissions dup, assign;
    dup.DuplicateCase = true;
    assign.AssignCase = true;
    EXPECT_EQ(p.Roles.at("Tester")->Permissions, dup);
    EXPECT_EQ(p.Roles.at("Auditor")->Permissions, assign);
    EXPECT_EQ(p.Roles.at("Auditor")->Name, RoleName("Auditor"));
    EXPECT_EQ(*p.Roles.at("Manager"), managerBefore) << "roles not named stay";
    // The copy held the same pointers as p, so this passes only if ApplyRoleRows puts a new Role
    // object under the name instead of writing through the old pointer.
    EXPECT_EQ(copy.Roles.at("Tester")->Permissions, defaultRoles().at("Tester").Permissions)
        << "another copy of the project keeps its role records";

    // A name given twice: the later row wins; a new name the second time reads as the role it became.
    ASSERT_TRUE(ApplyRoleRows(p, {"Tester", "Tester", "Guest", "Guest"},
                              {rowWith({0}), rowWith({15}), rowWith({9}), rowWith({9})}));
    // Guest is new for its first row, where position 9 means AssignSequence. By the second row the
    // role exists, and 9 means DuplicateSequence. Each row replaces all flags, so AssignSequence
    // is gone at the end, just as Tester loses Execute to its second row.
    Permissions display, dupSequence;
    display.DisplayProject = true;
    dupSequence.DuplicateSequence = true;
    EXPECT_EQ(p.Roles.at("Tester")->Permissions, display);
    EXPECT_EQ(p.Roles.at("Guest")->Permissions, dupSequence);

    // No names: nothing changes.
    const auto before = p.Roles.size();
    ASSERT_TRUE(ApplyRoleRows(p, {}, {}));
    EXPECT_EQ(p.Roles.size(), before);

    // Short bodies change nothing at all, not even the rows before the short one.
    struct Bad {
        std::vector<std::string> names;
        std::vector<std::vector<bool>> rows;
    };
    // The cases are a second name without a row, a second row of fifteen flags, and an empty row.
    for (const Bad& bad : {Bad{{"Tester", "Other"}, {rowWith({1})}},
                           Bad{{"Tester", "Other"}, {rowWith({1}), rowWith({1}, 15)}}, Bad{{"Tester"}, {{}}}}) {
        auto r = ApplyRoleRows(p, bad.names, bad.rows);
        EXPECT_FALSE(r.has_value());
        // Had the first row been applied before the failure, Tester would now hold CreateCase,
        // which is position 1.
        EXPECT_EQ(p.Roles.at("Tester")->Permissions, display);
        EXPECT_FALSE(p.Roles.contains("Other"));
    }
}

TEST(Labels, GetLabelByName) {
    Project p = NewProject("Shop", id::ActorID("team"), "", visibility::Public);
    auto none = p.GetLabelByName("bug");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "openpgp: invalid argument: Project contains no labels");
    // Names may repeat within a project; the lookup returns the earliest entry.
    p.Labels = {Label{"bug", "first", "ff0000"}, Label{"bug", "second", "00ef00"}, Label{"Docs", "", ""}};
    EXPECT_EQ(p.GetLabelByName("bug")->Description, "first");
    // The match is exact: neither a trailing space nor a difference in case is forgiven, and an
    // empty name finds nothing.
    for (std::string_view miss : {"bug ", "Bug", "docs", ""}) {
        auto r = p.GetLabelByName(miss);
        ASSERT_FALSE(r) << miss;
        EXPECT_EQ(r.error().Text(), "openpgp: invalid argument: Label doesn't exist in project");
    }
}

// Fills the fields directly because NewProject would stamp the current time, which no fixed text
// could match.
Project goldenProject() {
    Project p;
    p.Name = "Shop";
    p.Description = "A <b>shop</b> & more";
    p.Visibility = visibility::Public;
    p.CreationDate = timeutil::Time::FromCivil({2024, 3, 4, 5, 6, 7});
    p.Owner = id::ActorID("team");
    p.Versions = decltype(p.Versions)::Make();
    // Inserted before v10 on purpose of order: the expected JSON lists v10 first, since keys are
    // sorted as text and "1" comes before "2".
    p.Versions["v2"] = std::make_shared<Version>(Version{"v2", {Variant{"linux"}, Variant{"mac"}}});
    // The variants are left nil, so the expected JSON shows null for v10.
    p.Versions["v10"] = std::make_shared<Version>(Version{"v10", {}});
    p.UserMembers = {{id::ActorID("bob"),
                      UserMembership{id::ActorID("bob"), "Tester", timeutil::Time::FromCivil({2024, 3, 4, 5, 6, 8})}}};
    p.Roles = {{"Tester", std::make_shared<Role>(defaultRoles().at("Tester"))}};
    return p;
}

TEST(ProjectJSON, Golden) {
    Project p = goldenProject();
    // The text is compared byte by byte, including the escapes for the angle brackets and the
    // ampersand. Renaming or moving a field breaks this test, and would change what readers of the
    // JSON see.
    EXPECT_EQ(json::Marshal(p),
              R"({"Name":"Shop","Description":"A \u003cb\u003eshop\u003c/b\u003e \u0026 more","Image":"",)"
              R"("Visibility":1,"CreationDate":"2024-03-04T05:06:07Z","Owner":"team",)"
              R"("Versions":{"v10":{"Name":"v10","Variants":null},)"
              R"("v2":{"Name":"v2","Variants":[{"Name":"linux"},{"Name":"mac"}]}},)"
              R"("Labels":null,)"
              R"("UserMembers":{"bob":{"User":"bob","Role":"Tester","MemberSince":"2024-03-04T05:06:08Z"}},)"
              R"("Roles":{"Tester":{"Name":"Tester","Permissions":{"DisplayProject":true,"Execute":true,)"
              R"("CreateCase":false,"EditCase":false,"DeleteCase":false,"DuplicateCase":false,"AssignCase":false,)"
              R"("CreateSequence":false,"EditSequence":false,"DeleteSequence":false,"DuplicateSequence":false,)"
              R"("AssignSequence":false,"EditMembers":false,"EditProject":false,"DeleteProject":false,)"
              R"("EditPermissions":false}}}})");
    // Make gives an empty list that is not nil, hence [] here where v10 has null above.
    std::string indented = json::MarshalIndent(Version{"v", json::List<Variant>::Make()});
    EXPECT_EQ(indented, "{\n\t\"Name\": \"v\",\n\t\"Variants\": []\n}");
}

TEST(ProjectJSON, RoundTrip) {
    Project p = goldenProject();
    p.Labels = {Label{"bug", "d", "ff0000"}};
    std::string text = json::Marshal(p);
    Project back;
    ASSERT_TRUE(json::Unmarshal(text, back));
    // Project has no equality operator, so the second text stands in for comparing the objects.
    // Roles and versions are then compared through their pointers, because the pointers themselves
    // differ after reading.
    EXPECT_EQ(json::Marshal(back), text);
    ASSERT_NE(back.Roles.at("Tester"), nullptr);
    EXPECT_EQ(*back.Roles.at("Tester"), *p.Roles.at("Tester"));
    EXPECT_EQ(*back.Versions.at("v2"), *p.Versions.at("v2"));
    // flattened flags read back case-insensitively, as the browser sends them
    Permissions perms;
    // A key that names no flag is skipped without an error, and flags that are not sent stay
    // false.
    ASSERT_TRUE(json::Unmarshal(R"({"displayproject":true,"EDITMEMBERS":true,"Unknown":true})", perms));
    EXPECT_TRUE(perms.DisplayProject);
    EXPECT_TRUE(perms.EditMembers);
    EXPECT_FALSE(perms.Execute);
    // labels as the label endpoints send them
    json::List<Label> labels;
    ASSERT_TRUE(json::Unmarshal(R"([{"name":"a","color":"ff0000"}])", labels));
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].Color, "ff0000");
    // The list still holds a label at this point, so null must also clear what was there.
    ASSERT_TRUE(json::Unmarshal("null", labels));
    EXPECT_TRUE(labels.IsNil());
    ASSERT_TRUE(json::Unmarshal("[]", labels));
    EXPECT_FALSE(labels.IsNil());
    // A number where a text belongs makes the whole read fail.
    EXPECT_FALSE(json::Unmarshal(R"([{"Name":1}])", labels));
}

TEST(Fixed, DeleteMessagesAndColors) {
    EXPECT_EQ(modal::TestCaseDeleteMessage.Header, " Delete Test Case");
    EXPECT_EQ(modal::TestSequenceDeleteMessage.Message,
              "Do you really want to delete the test sequence? This is irreversible!");
    EXPECT_EQ(modal::LabelDeleteMessage.ModalID, "deleteLabels");
    EXPECT_EQ(modal::ProjectDeleteMessage.DeleteButtonID, "buttonDeleteProject");
    // ASSERT ends the test on a wrong size, because front and back of an empty container are
    // undefined.
    ASSERT_EQ(color::labelColors.size(), 10u);
    EXPECT_EQ(color::labelColors.front(), "ff0000");
    EXPECT_EQ(color::labelColors.back(), "e500e5");
}

}  // namespace
}  // namespace qrv::domain::project
