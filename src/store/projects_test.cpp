/*
 * Runs the SQL project store over a real database and checks what saves, look-ups, listings and
 * deletions give back or leave behind. The fixture supplies the engine e, the store projects and
 * helpers such as add, get and count; its database already knows the owners the tests save under,
 * while ghost and nobody stay unknown. Where the store's own answers would hide a detail, such as
 * a kept row id or a stored image path, the tests read the tables directly. Failures of the store
 * carry the text built by oneError, except a busy database, whose text comes through unchanged.
 */
#include "store/projects_sql.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/projectfixture_test.h"

namespace qrv::store {
namespace {

namespace project = domain::project;
namespace vis = domain::visibility;
namespace fs = std::filesystem;
using domain::id::ActorID;
using domain::id::ProjectID;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using ProjectStore = testing::ProjectStoreTest;

ProjectID pid(const std::string& owner, const std::string& name) { return ProjectID(ActorID(owner), name); }

std::vector<std::string> names(const std::vector<project::Project>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Owner.Actor() + "/" + p.Name);
    return out;
}

using store::testing::oneError;

TEST_F(ProjectStore, RoundTripOfAWholeProject) {
    auto p = makeProject("alice", "Web Shop", vis::Internal);
    // One version with variants and one without, so an empty list of variants is covered as well
    // as a filled one.
    p.Versions["1.0"] = version("1.0", {"Linux", "Windows"});
    p.Versions["2.0"] = version("2.0", {});
    p.Labels = {project::Label{"bug", "a fault", "ff0000"}, project::Label{"ui", "", "00ff00"}};
    p.UserMembers[ActorID("alice")] = project::UserMembership{
        .User = ActorID("alice"), .Role = "Owner", .MemberSince = platform::timeutil::Time::FromUnix(1700000100)};
    p.UserMembers[ActorID("bob")] = project::UserMembership{
        .User = ActorID("bob"), .Role = "Tester", .MemberSince = platform::timeutil::Time::FromUnix(1700000200)};
    p.Roles["Tester"]->Permissions.EditCase = true;  // differs from the default
    add(p);

    auto got = get("alice", "Web Shop");
    EXPECT_EQ(got.Name, "Web Shop");
    EXPECT_EQ(got.Description, "about Web Shop");
    EXPECT_EQ(got.Visibility, vis::Internal);
    EXPECT_EQ(got.CreationDate, p.CreationDate);
    EXPECT_EQ(got.Owner, ActorID("alice"));
    EXPECT_EQ(got.Image, "static/img/placeholder.svg");  // never had one
    ASSERT_EQ(got.Versions.size(), 2u);
    // Versions are held by pointer; the dereference compares their content, since the read project
    // has objects of its own.
    EXPECT_EQ(*got.Versions["1.0"], *p.Versions["1.0"]);
    EXPECT_EQ(*got.Versions["2.0"], *p.Versions["2.0"]);
    // Labels come back by name.
    EXPECT_THAT(got.Labels, ElementsAre(p.Labels[0], p.Labels[1]));
    EXPECT_EQ(got.UserMembers.size(), 2u);
    EXPECT_EQ(got.UserMembers[ActorID("alice")], p.UserMembers[ActorID("alice")]);
    EXPECT_EQ(got.UserMembers[ActorID("bob")], p.UserMembers[ActorID("bob")]);
    ASSERT_EQ(got.Roles.size(), 4u);
    for (const auto& [name, role] : p.Roles) {
        ASSERT_TRUE(got.Roles[name]) << name.String();
        EXPECT_EQ(*got.Roles[name], *role) << name.String();
    }
    // The record passed in is unchanged and the permission decision works on the read project.
    domain::user::User bob;
    bob.Name = "bob";
    // bob is a Tester, so this yes comes from the permission changed above and stored with the
    // role; DeleteProject was left alone and stays refused.
    EXPECT_TRUE(got.GetPermissions(&bob).EditCase);
    EXPECT_FALSE(got.GetPermissions(&bob).DeleteProject);
}

// Reads of a project are kept between writes: a kept read is a copy that shares nothing with
// what is kept, and any write through the engine (by this store, another store or a bare
// statement) is seen by the next read.
TEST_F(ProjectStore, AReadKeptBetweenWritesIsACopyAndEveryWriteIsSeen) {
    auto p = makeProject("alice", "Kept");
    p.Versions["1.0"] = version("1.0", {"Linux"});
    add(p);
    const auto id = pid("alice", "Kept");

    auto first = projects.Get(id);
    ASSERT_TRUE(first && *first);
    (*first)->Roles["Tester"]->Permissions.DeleteProject = true;
    (*first)->Versions["1.0"]->Variants.push_back(domain::project::Variant{"changed in the copy"});
    (*first)->Labels.push_back(project::Label{.Name = "changed in the copy"});
    // Had the first result shared its roles, versions or labels with what the store keeps, the
    // three changes above would show up in this read.
    auto second = projects.Get(id);
    ASSERT_TRUE(second && *second);
    EXPECT_FALSE((*second)->Roles["Tester"]->Permissions.DeleteProject);
    EXPECT_EQ((*second)->Versions["1.0"]->Variants.size(), 1u);
    EXPECT_TRUE((*second)->Labels.empty());

    // Saved through another store over the same database.
    projectsSQL other{e};
    auto changed = **second;
    changed.Description = "saved by the other store";
    // other has a read cache of its own, so projects has to learn of this save through the
    // database side and not through its own Add.
    ASSERT_TRUE(other.Add(changed));
    auto third = projects.Get(id);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->Description, "saved by the other store");

    // A bare statement, and a deletion.
    ASSERT_TRUE(e.Run([](sql::Session& s) -> sql::Status {
        // Goes past the stores, so a cache cleared just by Add and Delete would still give the old
        // description.
        auto n = s.Exec("UPDATE projects SET description = 'by hand' WHERE name = 'Kept'");
        if (!n) return std::unexpected(n.error());
        return {};
    }));
    auto fourth = projects.Get(id);
    ASSERT_TRUE(fourth && *fourth);
    EXPECT_EQ((*fourth)->Description, "by hand");
    ASSERT_TRUE(projects.Delete(id));
    auto gone = projects.Get(id);
    // The read succeeds and finds nothing: a deletion must also end the kept copy.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// A save that waits longer than its busy time-out behind a writer of another engine on the same
// file (as another process would be) fails as busy, the text as the database gave it, and
// stores nothing.
TEST_F(ProjectStore, ASaveBehindALongWriteFailsAsBusy) {
    // A second engine on the same file, with a wait of 100 ms so that the test does not have to
    // sit out a long time-out.
    auto impatient = sql::Engine::Open(e.Path(), sql::EngineOptions{.busyTimeoutMs = 100});
    ASSERT_TRUE(impatient) << impatient.error().Text();
    projectsSQL waiting{*impatient};
    auto held = e.Transact([&](sql::Session& s) -> sql::Status {
        // Changes no value, but as a write it takes the lock that the transaction then holds until
        // the function returns.
        auto n = s.Exec("UPDATE owners SET name = name");
        if (!n) return std::unexpected(n.error());
        // Runs inside the open transaction on the same thread, so the lock cannot be released
        // while Add waits: it has to give up after its 100 ms. The checks are EXPECT because a
        // failing ASSERT returns without a value, which a function with a result does not allow.
        auto st = waiting.Add(makeProject("alice", "Shop"));
        EXPECT_FALSE(st);
        if (!st) {
            EXPECT_TRUE(st.error().IsBusy());
            EXPECT_EQ(st.error().Text(), "database is locked");
        }
        return {};
    });
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(count("projects"), 0);
    // Other failures stay plain.
    auto other = projects.Add(makeProject("nobody", "Shop"));
    ASSERT_FALSE(other);
    // IsBusy has to tell a locked database from a missing owner, where waiting would not help.
    EXPECT_FALSE(other.error().IsBusy());
}

// A project without labels reads back with a list never filled (written as null), as a new
// project has; the maps that every project has filled stay filled, empty or not.
TEST_F(ProjectStore, NoLabelsReadBackAsAListNeverFilled) {
    add(makeProject("alice", "Bare"));
    auto got = get("alice", "Bare");
    EXPECT_TRUE(got.Labels.IsNil());
    EXPECT_FALSE(got.Versions.IsNil());
    EXPECT_FALSE(got.UserMembers.IsNil());
    auto all = projects.ListAll();
    ASSERT_TRUE(all && all->size() == 1u);
    EXPECT_TRUE(all->front().Labels.IsNil());
}

TEST_F(ProjectStore, SecondAddUpdatesTheRowAndRenameStoresASecondProject) {
    auto p = makeProject("alice", "Shop");
    add(p);
    // Kept to show that the second save updates the row in place; a new id would cut off whatever
    // refers to the project by its row.
    auto id = projectRowID("alice", "Shop");
    p.Description = "changed";
    p.Visibility = vis::Private;
    add(p);
    EXPECT_EQ(projectRowID("alice", "Shop"), id);
    auto got = get("alice", "Shop");
    EXPECT_EQ(got.Description, "changed");
    EXPECT_EQ(got.Visibility, vis::Private);

    // An emptied description is saved; an emptied image keeps its stored value.
    p.Image = "data/projects/alice/Shop/projectimage/image.png";
    add(p);
    p.Description = "";
    p.Image = "";
    add(p);
    EXPECT_EQ(get("alice", "Shop").Description, "");
    // Read from the table, because get shows the placeholder for a path without a file.
    auto image = e.Run([&](sql::Session& s) { return s.Rows("SELECT image FROM projects WHERE id = ?", id); });
    ASSERT_TRUE(image && image->size() == 1u);
    EXPECT_EQ(image->front().Get<std::string>(0).value_or(""), "data/projects/alice/Shop/projectimage/image.png");

    p.Description = "changed";
    p.Name = "Shop 2";
    add(p);
    EXPECT_EQ(count("projects"), 2);
    EXPECT_NE(projectRowID("alice", "Shop 2"), id);
    // Saving under the new name left the first project alone: its description is still the empty
    // one, not "changed".
    EXPECT_EQ(get("alice", "Shop").Description, "");
}

TEST_F(ProjectStore, GetAndExistsOfMissingProjectsAndOwners) {
    add(makeProject("alice", "Shop"));
    // The result has two levels: the call succeeds, and the optional inside it is empty. An owner
    // who does not exist is a failure instead, as ghost shows below.
    auto missing = projects.Get(pid("alice", "Nope"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto exists = projects.Exists(pid("alice", "Shop"));
    ASSERT_TRUE(exists);
    EXPECT_TRUE(*exists);
    exists = projects.Exists(pid("alice", "Nope"));
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
    // Another owner's project of that name is not this one's; an empty name is no wildcard.
    EXPECT_FALSE(projects.Exists(pid("bob", "Shop")).value());
    EXPECT_FALSE(projects.Exists(pid("alice", "")).value());
    EXPECT_FALSE(projects.Get(pid("alice", "")).value().has_value());

    auto ghost = projects.Get(pid("ghost", "Shop"));
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().Text(), oneError("no owner with name \"ghost\""));
    // The name is quoted as by %#v, so a quote inside it is escaped: gh"ost appears in the text as
    // "gh\"ost".
    auto ghostExists = projects.Exists(pid("gh\"ost", "Shop"));
    ASSERT_FALSE(ghostExists);
    EXPECT_EQ(ghostExists.error().Text(), oneError("no owner with name \"gh\\\"ost\""));
    auto ghostAdd = projects.Add(makeProject("ghost", "Shop"));
    ASSERT_FALSE(ghostAdd);
    EXPECT_EQ(ghostAdd.error().Text(), oneError("no owner with name \"ghost\""));
}

TEST_F(ProjectStore, ProjectsOfAGroupOwner) {
    // team is a group, so the look-up of the owner has to cover groups as well as users, both when
    // saving and when listing.
    add(makeProject("team", "Shared", vis::Private));
    auto got = get("team", "Shared");
    EXPECT_EQ(got.Owner, ActorID("team"));
    EXPECT_THAT(names(projects.ListForOwner(ActorID("team")).value()), ElementsAre("team/Shared"));
}

TEST_F(ProjectStore, DeleteRemovesTheProjectAndWhatHangsOnIt) {
    auto p = makeProject("alice", "Shop", vis::Private);
    p.Versions["1.0"] = version("1.0", {"a"});
    p.Labels = {project::Label{"bug", "", ""}};
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    add(p);
    // Has no versions, labels or members of its own, so a row left in those tables at the end must
    // be one of Shop's.
    add(makeProject("alice", "Other"));

    auto missing = projects.Delete(pid("alice", "Nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), oneError("no project with name \"Nope\""));
    auto ghost = projects.Delete(pid("ghost", "Shop"));
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().Text(), oneError("no owner with name \"ghost\""));

    ASSERT_TRUE(projects.Delete(pid("alice", "Shop")));
    EXPECT_FALSE(projects.Get(pid("alice", "Shop")).value().has_value());
    EXPECT_FALSE(projects.Exists(pid("alice", "Shop")).value());
    EXPECT_THAT(names(projects.ListAll().value()), ElementsAre("alice/Other"));
    // The former member's lists still work: the membership went with the project.
    auto member = projects.ListForMember(ActorID("bob"));
    ASSERT_TRUE(member) << member.error().Text();
    EXPECT_TRUE(member->empty());
    EXPECT_TRUE(projects.ListForActor(ActorID("bob")));
    for (const char* table : {"project_versions", "project_variants", "project_labels", "project_membership_user"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    EXPECT_EQ(count("project_roles"), 4);  // Other's roles
}

TEST_F(ProjectStore, ListsByVisibilityOwnerAndMembership) {
    auto withMember = [](project::Project p, const std::string& user) {
        p.UserMembers[ActorID(user)] = project::NewUserMembership(ActorID(user), "Tester");
        return p;
    };
    add(makeProject("alice", "pub", vis::Public));
    add(withMember(makeProject("alice", "pub-member", vis::Public), "carol"));
    add(makeProject("bob", "int", vis::Internal));
    add(makeProject("bob", "priv", vis::Private));
    add(withMember(makeProject("bob", "priv-member", vis::Private), "carol"));
    add(makeProject("carol", "own-priv", vis::Private));  // carol owns it, but is no member
    add(withMember(makeProject("carol", "own-priv-member", vis::Private), "carol"));

    auto all = projects.ListAll();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 7u);
    EXPECT_THAT(names(projects.ListPublic().value()), ElementsAre("alice/pub", "alice/pub-member"));
    EXPECT_THAT(names(projects.ListInternal().value()), ElementsAre("bob/int"));
    EXPECT_THAT(names(projects.ListForOwner(ActorID("bob")).value()),
                ElementsAre("bob/int", "bob/priv", "bob/priv-member"));
    EXPECT_THAT(names(projects.ListPrivate(ActorID("bob")).value()), ElementsAre("bob/priv", "bob/priv-member"));
    EXPECT_THAT(names(projects.ListForMember(ActorID("carol")).value()),
                UnorderedElementsAre("alice/pub-member", "bob/priv-member", "carol/own-priv-member"));
    // Public and internal ones, and the private ones by membership only, each once, by name.
    EXPECT_THAT(names(projects.ListForActor(ActorID("carol")).value()),
                ElementsAre("bob/int", "carol/own-priv-member", "bob/priv-member", "alice/pub", "alice/pub-member"));
    EXPECT_THAT(names(projects.ListForActor(ActorID("dave")).value()),
                ElementsAre("bob/int", "alice/pub", "alice/pub-member"));
    // Every listed project is whole.
    auto carols = projects.ListForActor(ActorID("carol")).value();
    for (const auto& p : carols) {
        EXPECT_EQ(p.Roles.size(), 4u) << p.Name;
        EXPECT_EQ(p.Description, "about " + p.Name);
    }
    // Owners with nothing to list give empty lists; unknown actors fail.
    EXPECT_TRUE(projects.ListForOwner(ActorID("dave")).value().empty());
    EXPECT_TRUE(projects.ListPrivate(ActorID("alice")).value().empty());
    EXPECT_TRUE(projects.ListForMember(ActorID("dave")).value().empty());
    // An empty list would look like an actor with nothing to show, so the four listings that take
    // an actor report the missing owner. ListForActor does so too, although it also gives public
    // projects.
    for (auto r : {projects.ListForOwner(ActorID("ghost")), projects.ListForMember(ActorID("ghost")),
                   projects.ListForActor(ActorID("ghost")), projects.ListPrivate(ActorID("ghost"))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), oneError("no owner with name \"ghost\""));
    }
}

TEST_F(ProjectStore, ListsOfAnEmptyDatabaseAreEmpty) {
    for (auto r : {projects.ListAll(), projects.ListPublic(), projects.ListInternal()}) {
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    // A stored project that neither listing may show, so an empty result now means filtered and
    // not just an empty table.
    add(makeProject("alice", "priv", vis::Private));
    EXPECT_TRUE(projects.ListPublic().value().empty());
    EXPECT_TRUE(projects.ListInternal().value().empty());
}

TEST_F(ProjectStore, ListsAreSortedByBytes) {
    // Added out of order, so the sorted result cannot come from the order of insertion. Unsigned
    // byte values decide: "1" is 0x31, "Z" 0x5a, "_" 0x5f and "a" 0x61, so Zeta comes before
    // alpha, and the name that starts with 0xc3 comes last.
    for (const char* n : {"beta", "Zeta", "alpha", "Alpha", "\xc3\xa4rger", "_under", "1st"}) {
        add(makeProject("alice", n));
    }
    add(makeProject("bob", "alpha"));
    auto all = projects.ListAll().value();
    std::vector<std::string> got;
    for (const auto& p : all) got.push_back(p.Name);
    EXPECT_THAT(got, ElementsAre("1st", "Alpha", "Zeta", "_under", "alpha", "alpha", "beta", "\xc3\xa4rger"));
}

// Every listing reads its projects in as many statements for 1,000 projects as for 10 (of users
// and a group, with and without versions, labels and members), and gives each whole, as Get
// gives it.
TEST_F(ProjectStore, ListsReadAsManyStatementsForAThousandProjectsAsForTen) {
    const char* const owners[] = {"alice", "bob", "team"};
    const vis::Visibility kinds[] = {vis::Public, vis::Internal, vis::Private};
    auto addNumbered = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            // The number decides the shape. Owner and visibility repeat every nine numbers, so the
            // first ten projects already hold all nine pairs. P0004, for one, is bob's (4 % 3 = 1)
            // and internal (4 / 3 = 1); it has version 2.0 without variants and both labels, but
            // neither version 1.0 nor a member. Four digits make the byte order of the names equal
            // to the order of the numbers.
            auto p = makeProject(owners[i % 3], fmt::format("P{:04}", i), kinds[(i / 3) % 3]);
            if (i % 2) p.Versions["1.0"] = version("1.0", {"linux", "mac"});
            if (i % 4 == 0) p.Versions["2.0"] = version("2.0", {});
            if (i % 5) p.Labels = {project::Label{"bug", "a fault", "ff0000"}, project::Label{"ui", "", ""}};
            if (i % 3 != 1) {
                p.UserMembers[ActorID("carol")] =
                    project::UserMembership{.User = ActorID("carol"), .Role = "Tester", .MemberSince = p.CreationDate};
            }
            // Among the first ten this changes P0000 and P0007, which shows whether a listing
            // gives each project its own roles.
            if (i % 7 == 0) p.Roles["Tester"]->Permissions.EditCase = true;
            add(p);
        }
    };
    struct Listing {
        const char* name;
        std::function<Projects::List()> list;
    };
    const std::vector<Listing> listings{
        {"all", [&] { return projects.ListAll(); }},
        {"public", [&] { return projects.ListPublic(); }},
        {"internal", [&] { return projects.ListInternal(); }},
        {"of a user", [&] { return projects.ListForOwner(ActorID("bob")); }},
        {"of a group", [&] { return projects.ListForOwner(ActorID("team")); }},
        {"private", [&] { return projects.ListPrivate(ActorID("alice")); }},
        {"of a member", [&] { return projects.ListForMember(ActorID("carol")); }},
        {"for a member", [&] { return projects.ListForActor(ActorID("carol")); }},
        {"for a user", [&] { return projects.ListForActor(ActorID("dave")); }},
    };
    // Runs each listing once and returns how many statements each took, in the order of listings,
    // so two rounds can be compared position by position. With compare set, each listed project is
    // also held against what Get gives, by their JSON text.
    auto measure = [&](bool compare) {
        std::vector<std::int64_t> counts;
        for (const auto& l : listings) {
            SCOPED_TRACE(l.name);
            std::vector<project::Project> got;
            {
                // The counter has a block of its own so that it is gone before the Gets of the
                // comparison run; their number grows with the list and says nothing about the
                // listing.
                sql::StatementCounter c;
                auto listed = l.list();
                counts.push_back(c.Statements());
                EXPECT_TRUE(listed) << listed.error().Text();
                if (listed) got = std::move(*listed);
            }
            // An empty listing could need fewer statements and would prove nothing about the
            // counts.
            EXPECT_FALSE(got.empty());
            for (const auto& p : got) {
                if (!compare) break;
                EXPECT_EQ(json::Marshal(p), json::Marshal(get(p.Owner.Actor(), p.Name))) << p.Name;
            }
        }
        return counts;
    };
    addNumbered(0, 10);
    const auto few = measure(true);
    addNumbered(10, 1000);
    // Goes without the comparison, since a Get for each project of nine listings would mean
    // thousands of reads.
    const auto many = measure(false);
    // Equal counts rule out a statement per project: one such step would add 990 to the count of
    // ListAll.
    EXPECT_EQ(few, many);
    // Whole in the large listing too, the first and the last of each kind.
    auto all = projects.ListAll().value();
    // Stops here on a wrong size, because the indexes up to 999 below could otherwise run past the
    // end.
    ASSERT_EQ(all.size(), 1000u);
    for (const auto* p : {&all[0], &all[1], &all[2], &all[997], &all[998], &all[999]})
        EXPECT_EQ(json::Marshal(*p), json::Marshal(get(p->Owner.Actor(), p->Name))) << p->Name;
}

TEST_F(ProjectStore, ImageFileThatIsGoneShowsThePlaceholder) {
    fs::path image = install.root() / "image.png";
    std::ofstream(image) << "png";
    auto p = makeProject("alice", "Shop");
    p.Image = image.string();
    add(p);
    EXPECT_EQ(get("alice", "Shop").Image, image.string());
    fs::remove(image);
    // Nothing was written to the database since the last get, so a read kept from then must not
    // come back with the old path: whether the file exists has to be looked up again.
    auto got = get("alice", "Shop");
    EXPECT_EQ(got.Image, "static/img/placeholder.svg");
    // A later save stores the path it was read with.
    add(got);
    // The placeholder is a text like any other, so it replaces the stored path, where an empty
    // image would have kept it.
    auto rows = e.Run([&](sql::Session& s) { return s.Rows("SELECT image FROM projects"); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().Get<std::string>(0).value(), "static/img/placeholder.svg");
}

TEST_F(ProjectStore, FailedSaveLeavesTheStoredProjectAsItWas) {
    auto p = makeProject("alice", "Shop");
    p.Versions["1.0"] = version("1.0", {"a"});
    p.Labels = {project::Label{"bug", "a fault", "ff0000"}};
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    add(p);
    auto before = get("alice", "Shop");
    // The row ids of the label tell a save that was undone from one that wrote the same label
    // again under a new id.
    auto labelIDs = idsNamed("project_labels", "bug");

    auto changed = p;
    changed.Description = "new text";
    changed.Versions.clear();
    changed.Versions["2.0"] = version("2.0", {"b"});
    changed.Labels = {project::Label{"feature", "", ""}};
    // bob is still a member with the role Tester, so taking this role away makes the save fail.
    // The description, the versions and the labels were changed as well, to show that none of it
    // stays.
    changed.Roles.erase(project::RoleName("Tester"));
    auto st = projects.Add(changed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no role with the name Tester"));

    auto after = get("alice", "Shop");
    EXPECT_EQ(after.Description, before.Description);
    EXPECT_EQ(after.Versions.size(), 1u);
    EXPECT_TRUE(after.Versions.contains("1.0"));
    EXPECT_THAT(after.Labels, ElementsAre(project::Label{"bug", "a fault", "ff0000"}));
    EXPECT_EQ(idsNamed("project_labels", "bug"), labelIDs);
    EXPECT_EQ(after.Roles.size(), 4u);
    EXPECT_EQ(after.UserMembers, before.UserMembers);

    // A new project whose save fails leaves no row at all.
    auto fresh = makeProject("alice", "Fresh");
    fresh.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Nobody");
    // Here the row of the project itself would be new, so undoing the save means that Exists finds
    // nothing.
    EXPECT_FALSE(projects.Add(fresh));
    EXPECT_FALSE(projects.Exists(pid("alice", "Fresh")).value());
}

TEST_F(ProjectStore, ConcurrentSavesOfOneNewProjectStoreOneRow) {
    auto p = makeProject("alice", "Shop");
    p.Versions["1.0"] = version("1.0", {"a", "b"});
    p.Labels = {project::Label{"bug", "", ""}};
    p.UserMembers[ActorID("bob")] = project::NewUserMembership(ActorID("bob"), "Tester");
    constexpr int kWriters = 6;
    // One slot for each thread, made before the first starts: the threads write to separate
    // elements and the vector does not grow under them.
    std::vector<domain::errs::Status> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // i is captured by value, as the loop goes on changing it while the threads run. Each
        // thread has a store of its own on the shared engine and just reads p.
        threads.emplace_back([&, i] { results[i] = projectsSQL(e).Add(p); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
    // One save inserts the project and the other five have to find it and update it. The counts
    // are those of a single save, two variants, four roles and one of each other part, not six
    // times as many.
    EXPECT_EQ(count("projects"), 1);
    EXPECT_EQ(count("project_versions"), 1);
    EXPECT_EQ(count("project_variants"), 2);
    EXPECT_EQ(count("project_labels"), 1);
    EXPECT_EQ(count("project_roles"), 4);
    EXPECT_EQ(count("project_membership_user"), 1);
}

TEST_F(ProjectStore, LookupsForOtherStores) {
    add(makeProject("alice", "Shop"));
    auto id = projectRowID("alice", "Shop");
    EXPECT_GT(id, 0);
    auto r = e.Read([&](sql::Session& s) -> std::expected<void, sql::Error> {
        // The look-ups differ on a missing project: lookupProjectRowID fails, while
        // getProjectRowID and getProjectRowByID succeed with nullopt.
        auto missing = lookupProjectRowID(s, pid("alice", "Nope"));
        EXPECT_FALSE(missing);
        if (!missing) {
            // The text is plain, without oneError: the look-ups give an sql::Error, and the
            // aggregated form belongs to the operations of Projects.
            EXPECT_EQ(missing.error().Text(), "no project with name \"Nope\"");
        }
        // Owner and project are both missing here, and the error names the owner.
        auto ghost = lookupProjectRowID(s, pid("ghost", "Nope"));
        EXPECT_FALSE(ghost);
        if (!ghost) {
            EXPECT_EQ(ghost.error().Text(), "no owner with name \"ghost\"");
        }
        auto byID = getProjectRowByID(s, id);
        EXPECT_TRUE(byID && *byID);
        if (byID && *byID) {
            EXPECT_EQ((*byID)->Name, "Shop");
        }
        auto none = getProjectRowByID(s, id + 100);
        EXPECT_TRUE(none && !*none);
        // Zero, the ID of a projectRow that was never filled, is an ordinary miss and no failure.
        auto zero = getProjectRowByID(s, 0);
        EXPECT_TRUE(zero && !*zero);
        auto rowID = getProjectRowID(s, pid("alice", "Nope"));
        EXPECT_TRUE(rowID && !*rowID);
        return {};
    });
    EXPECT_TRUE(r);
}

}  // namespace
}  // namespace qrv::store
