// The contract of the project store (ProjectAdder, ProjectDeleter, ProjectStore, ProjectsByOwner,
// ProjectLister, ProjectExistenceChecker) and of the settings store (SystemSettingsEditor), run
// against the SQL stores and their fakes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/contextdomain/contextdomain.h"
#include "store/contract_test.h"
#include "store/fakes/fakes.h"
#include "store/projects_sql.h"
#include "store/settings_sql.h"
#include "store/storeuploads/storeuploads.h"

namespace qrv::store::contract {
namespace {

namespace project = domain::project;
namespace vis = domain::visibility;
using domain::id::ActorID;
using domain::id::ProjectID;
using platform::timeutil::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

ProjectID pid(const std::string& owner, const std::string& name) { return ProjectID(ActorID(owner), name); }

// The creation date is fixed rather than taken from the clock, so a result does not depend on when
// the test runs. The description follows from the name: "Shop" gives "about Shop", which the
// look-up test expects back.
project::Project makeProject(const std::string& owner, const std::string& name, vis::Visibility v = vis::Public) {
    auto p = project::NewProject(name, ActorID(owner), "about " + name, v);
    p.CreationDate = Time::FromUnix(1700000000);
    return p;
}

// Works on its own copy of the project, so the caller's stays without the member. The role is not
// checked against the project's roles here; the test of the refused membership relies on that to
// pass "Nobody".
project::Project withMember(project::Project p, const std::string& user, const std::string& role = "Tester") {
    p.UserMembers[ActorID(user)] = project::NewUserMembership(ActorID(user), project::RoleName(role));
    return p;
}

// Puts the owner before the name because two owners may each have a project of one name. The order
// is kept, so ElementsAre on the result checks the store's sorting too.
std::vector<std::string> names(const std::vector<project::Project>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Owner.Actor() + "/" + p.Name);
    return out;
}

// ---- projects

struct SqlProjects {
    static constexpr const char* kName = "Sql";
    // Declared before store, since members are built in the order of their declaration and store
    // takes its engine from db.
    SqlRows db;
    projectsSQL store{db.rows.engine()};
    void User(const std::string& name) { db.User(name); }
};

struct FakeProjects {
    static constexpr const char* kName = "Fake";
    fakes::Projects store;
    // The fake is given no users; the empty body is there so that the fixture can call User on
    // either backend.
    void User(const std::string&) {}
};

template <class B>
class ProjectStoreContract : public ::testing::Test {
protected:
    // Runs before each test on a fresh backend. The SQL store fails for an owner it does not know,
    // so the names used as owners, members and actors must be there first.
    void SetUp() override {
        for (const char* name : {"alice", "bob", "carol", "dave"}) b.User(name);
    }
    std::optional<project::Project> get(const std::string& owner, const std::string& name) {
        return ok(b.store.Get(pid(owner, name)));
    }
    B b;
};

using ProjectBackends = ::testing::Types<SqlProjects, FakeProjects>;
TYPED_TEST_SUITE(ProjectStoreContract, ProjectBackends, BackendName);

TYPED_TEST(ProjectStoreContract, StoreAndCheckerFindTheProjectOfThatOwnerAndName) {
    auto p = makeProject("alice", "Shop", vis::Internal);
    p.Labels = {project::Label{"bug", "a fault", "ff0000"}};
    done(this->b.store.Add(withMember(p, "bob")));

    auto got = this->get("alice", "Shop");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Description, "about Shop");
    EXPECT_EQ(got->Visibility, vis::Internal);
    EXPECT_EQ(got->Owner, ActorID("alice"));
    EXPECT_EQ(got->Image, storeuploads::kPlaceholderImage) << "a project without an image of its own";
    EXPECT_EQ(got->Roles.size(), 4u);
    EXPECT_THAT(got->Labels, ElementsAre(project::Label{"bug", "a fault", "ff0000"}));
    EXPECT_TRUE(got->UserMembers.contains(ActorID("bob")));
    EXPECT_TRUE(ok(this->b.store.Exists(pid("alice", "Shop"))));

    // Another owner's project of that name is not this one's; an empty name is no wildcard.
    for (const auto& id : {pid("alice", "Nope"), pid("bob", "Shop"), pid("alice", "")}) {
        // Both owners exist, so the look-up succeeds with nothing found instead of failing, and
        // Exists must agree with Get.
        EXPECT_FALSE(ok(this->b.store.Get(id)).has_value()) << id.String();
        EXPECT_FALSE(ok(this->b.store.Exists(id))) << id.String();
    }
}

TYPED_TEST(ProjectStoreContract, SecondAddUpdatesTheProjectAndAnotherNameIsAnotherProject) {
    auto p = makeProject("alice", "Shop");
    done(this->b.store.Add(p));
    p.Description = "changed";
    p.Visibility = vis::Private;
    done(this->b.store.Add(p));
    auto got = this->get("alice", "Shop");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Description, "changed");
    EXPECT_EQ(got->Visibility, vis::Private);

    // Owner and name together are the key: with a new name the same record is stored beside the
    // first. ListAll shows both although they are private by now, and "Shop" comes first as a
    // prefix of "Shop 2".
    p.Name = "Shop 2";
    done(this->b.store.Add(p));
    EXPECT_THAT(names(ok(this->b.store.ListAll())), ElementsAre("alice/Shop", "alice/Shop 2"));
}

TYPED_TEST(ProjectStoreContract, AMembershipWhoseRoleTheProjectLacksIsRefusedAndStoresNothing) {
    // The membership names the role "Nobody", which is not among the roles the project brings
    // along. Exists afterwards shows that the project itself was not stored either: the save is
    // all or nothing.
    auto st = this->b.store.Add(withMember(makeProject("alice", "Fresh"), "bob", "Nobody"));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr("no role with the name Nobody"));
    EXPECT_FALSE(ok(this->b.store.Exists(pid("alice", "Fresh"))));
}

TYPED_TEST(ProjectStoreContract, DeleterRemovesTheProjectAndRefusesAnUnknownOne) {
    // bob is a member so that the last check has a membership to lose: after the deletion his list
    // must be empty, not fail on a project that is gone.
    done(this->b.store.Add(withMember(makeProject("alice", "Shop", vis::Private), "bob")));
    done(this->b.store.Add(makeProject("alice", "Other")));

    auto missing = this->b.store.Delete(pid("alice", "Nope"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Text(), HasSubstr("no project with name \"Nope\""));

    done(this->b.store.Delete(pid("alice", "Shop")));
    EXPECT_FALSE(this->get("alice", "Shop").has_value());
    EXPECT_FALSE(ok(this->b.store.Exists(pid("alice", "Shop"))));
    EXPECT_THAT(names(ok(this->b.store.ListAll())), ElementsAre("alice/Other"));
    EXPECT_THAT(ok(this->b.store.ListForMember(ActorID("bob"))), IsEmpty());
}

TYPED_TEST(ProjectStoreContract, ListersSelectByVisibilityOwnerAndMembershipByName) {
    done(this->b.store.Add(makeProject("alice", "pub", vis::Public)));
    done(this->b.store.Add(withMember(makeProject("alice", "pub-member", vis::Public), "carol")));
    done(this->b.store.Add(makeProject("bob", "int", vis::Internal)));
    done(this->b.store.Add(makeProject("bob", "priv", vis::Private)));
    done(this->b.store.Add(withMember(makeProject("bob", "priv-member", vis::Private), "carol")));
    done(this->b.store.Add(makeProject("carol", "own-priv", vis::Private)));  // carol owns it, but is no member
    done(this->b.store.Add(withMember(makeProject("carol", "own-priv-member", vis::Private), "carol")));

    auto& s = this->b.store;
    EXPECT_EQ(ok(s.ListAll()).size(), 7u);
    EXPECT_THAT(names(ok(s.ListPublic())), ElementsAre("alice/pub", "alice/pub-member"));
    EXPECT_THAT(names(ok(s.ListInternal())), ElementsAre("bob/int"));
    EXPECT_THAT(names(ok(s.ListForOwner(ActorID("bob")))), ElementsAre("bob/int", "bob/priv", "bob/priv-member"));
    // Called through the base interface to show that it reaches the same listing. carol gets both
    // her projects here, member or not, since ownership decides.
    EXPECT_THAT(names(ok(static_cast<ProjectsByOwner&>(s).ListForOwner(ActorID("carol")))),
                ElementsAre("carol/own-priv", "carol/own-priv-member"));
    EXPECT_THAT(names(ok(s.ListPrivate(ActorID("bob")))), ElementsAre("bob/priv", "bob/priv-member"));
    EXPECT_THAT(names(ok(s.ListForMember(ActorID("carol")))),
                UnorderedElementsAre("alice/pub-member", "bob/priv-member", "carol/own-priv-member"));
    // own-priv is absent: carol owns it, but a private project gets in by membership alone.
    // pub-member matches twice, as public and by membership, and still comes once. The name
    // decides the order, not the owner.
    EXPECT_THAT(names(ok(s.ListForActor(ActorID("carol")))),
                ElementsAre("bob/int", "carol/own-priv-member", "bob/priv-member", "alice/pub", "alice/pub-member"));
    EXPECT_THAT(names(ok(s.ListForActor(ActorID("dave")))), ElementsAre("bob/int", "alice/pub", "alice/pub-member"));
    EXPECT_THAT(ok(s.ListForOwner(ActorID("dave"))), IsEmpty());
    EXPECT_THAT(ok(s.ListPrivate(ActorID("alice"))), IsEmpty());
}

TYPED_TEST(ProjectStoreContract, ListsAreSortedByBytes) {
    // By byte value digits (0x31) come before capitals (0x41 on), then the underscore (0x5f),
    // small letters (0x61 on) and last the two-byte letter that starts with 0xc3. Bytes must
    // compare as unsigned: as a signed char 0xc3 would be negative and come first.
    for (const char* n : {"beta", "Zeta", "alpha", "Alpha", "\xc3\xa4rger", "_under", "1st"}) {
        done(this->b.store.Add(makeProject("alice", n)));
    }
    done(this->b.store.Add(makeProject("bob", "alpha")));
    std::vector<std::string> got;
    for (const auto& p : ok(this->b.store.ListAll())) got.push_back(p.Name);
    EXPECT_THAT(got, ElementsAre("1st", "Alpha", "Zeta", "_under", "alpha", "alpha", "beta", "\xc3\xa4rger"));
}

// ---- the system settings

domain::system::SystemSettings filled() {
    // The Id is left at its default, so a test can see the insert set it. The flags are true and
    // the texts filled, so that an update that clears them shows a difference.
    domain::system::SystemSettings s;
    s.IsDisplayGlobalMessage = true;
    s.IsAccessAllowed = true;
    s.IsRegistrationAllowed = true;
    s.IsEmailVerification = true;
    s.IsGlobalMessageExpirationDate = true;
    s.GlobalMessage = "Maintenance tonight";
    s.GlobalMessageType = "system-message-notification";
    s.GlobalMessageTimeStamp = "1552000000000";
    s.GlobalMessageExpirationDate = Time::FromUnix(1551916800);
    s.GlobalMessageExpirationDateUnix = "1551916800";
    return s;
}

struct SqlSettings {
    static constexpr const char* kName = "Sql";
    SqlSettings() { domain::contextdomain::InitializeContextDomain(); }
    SqlRows db;
    systemSettingsSQL store{db.rows.engine()};
};

struct FakeSettings {
    static constexpr const char* kName = "Fake";
    fakes::SystemSettings store;
};

template <class B>
class SettingsStoreContract : public ::testing::Test {
protected:
    B b;
};

using SettingsBackends = ::testing::Types<SqlSettings, FakeSettings>;
TYPED_TEST_SUITE(SettingsStoreContract, SettingsBackends, BackendName);

TYPED_TEST(SettingsStoreContract, NoneStoredIsTheEmptyRecordAndTheInsertGetsId1) {
    // An empty store is no failure: the read gives a record with default values.
    EXPECT_EQ(ok(this->b.store.GetSystemSettings()), domain::system::SystemSettings{});
    auto s = filled();
    done(this->b.store.InsertSystemSettings(s));
    // The insert writes the new id back into its argument, so the comparison after it covers the
    // id too.
    EXPECT_EQ(s.Id, 1);
    EXPECT_EQ(ok(this->b.store.GetSystemSettings()), s);
}

TYPED_TEST(SettingsStoreContract, UpdateWritesEveryFlagAndKeepsEmptiedTexts) {
    auto s = filled();
    done(this->b.store.InsertSystemSettings(s));
    // The flags are false and the texts empty by default. A false flag has to overwrite a stored
    // true, whereas an empty text leaves the stored one; the same goes for the unset expiration
    // date.
    domain::system::SystemSettings off;
    off.Id = 7;  // the one record is written whatever the id
    off.GlobalMessageType = "other";
    done(this->b.store.UpdateSystemSettings(off));

    auto read = ok(this->b.store.GetSystemSettings());
    // The 7 passed in neither picks nor renumbers the record.
    EXPECT_EQ(read.Id, 1);
    EXPECT_FALSE(read.IsDisplayGlobalMessage);
    EXPECT_FALSE(read.IsAccessAllowed);
    EXPECT_FALSE(read.IsRegistrationAllowed);
    EXPECT_FALSE(read.IsEmailVerification);
    EXPECT_FALSE(read.IsGlobalMessageExpirationDate);
    EXPECT_EQ(read.GlobalMessageType, "other");
    EXPECT_EQ(read.GlobalMessage, "Maintenance tonight");
    EXPECT_EQ(read.GlobalMessageTimeStamp, "1552000000000");
    EXPECT_TRUE(read.GlobalMessageExpirationDate.Equal(s.GlobalMessageExpirationDate));
    EXPECT_EQ(read.GlobalMessageExpirationDateUnix, "1551916800");
}

TYPED_TEST(SettingsStoreContract, UpdateWithoutAStoredRecordStoresNothing) {
    // The update reports success although there is no record to change, and it must not insert
    // one: the read gives the default record again.
    done(this->b.store.UpdateSystemSettings(filled()));
    EXPECT_EQ(ok(this->b.store.GetSystemSettings()), domain::system::SystemSettings{});
}

}  // namespace
}  // namespace qrv::store::contract
