// The contract of the user, group and owner stores (UserLister, UserRetriever, Auth,
// UserRegistrar, GroupAdder, GroupLister, GroupRetriever, ActorExistenceChecker), run against
// the SQL stores and their fakes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/contract_test.h"
#include "store/fakes/fakes.h"
#include "store/users_sql.h"

namespace qrv::store::contract {
namespace {

namespace user = domain::user;
namespace group = domain::group;
using domain::id::ActorID;
using platform::timeutil::Time;
using ::testing::ElementsAre;

user::PasswordUser makeUser(std::string name, std::string email, std::string password, bool admin = false) {
    user::PasswordUser u;
    // Must come before the next line, which moves name away.
    u.DisplayName = "Display " + name;
    u.Name = std::move(name);
    u.Email = std::move(email);
    u.RegistrationDate = Time::FromUnix(1700000000);
    u.IsAdmin = admin;
    u.Password = std::move(password);
    return u;
}

// Sets each field to something recognisable, with a fixed creation date, so a test can tell a
// stored value from a default one.
group::Group makeGroup(std::string name) {
    group::Group g;
    g.Name = std::move(name);
    // Reads g.Name because name has been moved from by now.
    g.Description = "about " + g.Name;
    g.Visibility = domain::visibility::Internal;
    // One member is put in on purpose, so that an empty member list read back shows that Add
    // dropped it.
    g.Members = std::make_shared<group::Members>();
    (*g.Members)["someone"] = user::User{};
    g.CreationDate = Time::FromUnix(1600000000);
    return g;
}

// Keeps the order of the listing, which lets ElementsAre check sorting as well as content.
template <class Items>
std::vector<std::string> names(const Items& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    return out;
}

// ---- users

struct SqlUsers {
    static constexpr const char* kName = "Sql";
    SqlRows db;
    // The store is built on the engine of db, so db must be declared first: members are
    // constructed in this order and destroyed in reverse.
    usersSQL store{db.rows.engine()};
    // A name another owner (a group) holds.
    void OtherOwner(const std::string& name) { db.Group(name); }
};

// Offers the same store member and OtherOwner call as SqlUsers, which is all the typed tests rely
// on. The foreign name is put straight into the fake, with no group behind it.
struct FakeUsers {
    static constexpr const char* kName = "Fake";
    fakes::Users store;
    void OtherOwner(const std::string& name) { store.PutOtherOwner(name); }
};

// GoogleTest constructs a new fixture for each test, so no test sees the backend object of
// another.
template <class B>
class UserStoreContract : public ::testing::Test {
protected:
    // An unknown name is an ordinary result, an empty optional, not a failure.
    std::optional<user::User> get(const std::string& name) { return ok(b.store.Get(ActorID(name))); }
    B b;
};

using UserBackends = ::testing::Types<SqlUsers, FakeUsers>;
// Runs each test of the suite once per backend. The fixture is a template, so test bodies must
// reach b and get through this->.
TYPED_TEST_SUITE(UserStoreContract, UserBackends, BackendName);

TYPED_TEST(UserStoreContract, RetrieverAndListerReadWhatWasAddedByNameInByteOrder) {
    for (const char* name : {"zed", "Bob"}) {
        done(this->b.store.Add(makeUser(name, std::string(name) + "@example.org", "pw")));
    }
    // Stored without an address, so the lookup by an empty address further down has a row it could
    // wrongly match.
    done(this->b.store.Add(makeUser("alice", "", "pw", true)));

    // Byte order puts capitals before small letters, so Bob precedes alice; an order that ignores
    // case would put alice first.
    EXPECT_THAT(names(ok(this->b.store.List())), ElementsAre("Bob", "alice", "zed"));
    auto alice = this->get("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->DisplayName, "Display alice");
    EXPECT_TRUE(alice->IsAdmin);
    EXPECT_TRUE(alice->RegistrationDate.Equal(Time::FromUnix(1700000000)));
    // Names are matched exactly, so bob does not find Bob.
    EXPECT_FALSE(this->get("bob").has_value());
    EXPECT_FALSE(this->get("").has_value());

    auto byMail = ok(this->b.store.GetByMail("Bob@example.org"));
    ASSERT_TRUE(byMail.has_value());
    EXPECT_EQ(byMail->Name, "Bob");
    EXPECT_FALSE(ok(this->b.store.GetByMail("")).has_value()) << "an empty address is no key";
    EXPECT_FALSE(ok(this->b.store.GetByMail("nobody@example.org")).has_value());
}

// A second Add with the same name updates the row. A new display name and password replace the old
// ones, an empty address and a zero date leave the stored values alone, and the admin flag stays
// as first set.
TYPED_TEST(UserStoreContract, SecondAddUpdatesButKeepsTheAdminFlagAndEmptiedTexts) {
    done(this->b.store.Add(makeUser("alice", "alice@example.org", "first", true)));
    auto again = makeUser("alice", "", "second", false);
    again.DisplayName = "Alice Liddell";
    again.RegistrationDate = Time{};
    done(this->b.store.Add(again));

    EXPECT_EQ(ok(this->b.store.List()).size(), 1u);
    auto got = this->get("alice");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->DisplayName, "Alice Liddell");
    EXPECT_EQ(got->Email, "alice@example.org");
    EXPECT_TRUE(got->RegistrationDate.Equal(Time::FromUnix(1700000000)));
    EXPECT_TRUE(got->IsAdmin);
    // The new password must work and the old one must stop working, which shows it was replaced
    // and not added beside the first.
    EXPECT_TRUE(ok(this->b.store.Validate("alice", "second")).has_value());
    EXPECT_FALSE(ok(this->b.store.Validate("alice", "first")).has_value());
}

// Unlike Add, AddNew answers false when the name is held by a user or by another owner, and it
// writes nothing in that case.
TYPED_TEST(UserStoreContract, AddNewNeverTouchesAnExistingOwner) {
    done(this->b.store.Add(makeUser("alice", "alice@example.org", "original")));
    this->b.OtherOwner("team-one");

    // Differs from the stored user in address, password and admin flag, so a partial overwrite
    // would show in one of the checks below.
    EXPECT_FALSE(ok(this->b.store.AddNew(makeUser("alice", "evil@example.org", "takeover", true))));
    EXPECT_FALSE(ok(this->b.store.AddNew(makeUser("team-one", "t@example.org", "pw"))));
    auto alice = this->get("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->Email, "alice@example.org");
    EXPECT_FALSE(alice->IsAdmin);
    EXPECT_TRUE(ok(this->b.store.Validate("alice", "original")).has_value());
    EXPECT_FALSE(this->get("team-one").has_value());

    // The counterpart: a free name is accepted and, here, the admin flag is taken over from the
    // argument.
    EXPECT_TRUE(ok(this->b.store.AddNew(makeUser("root", "root@example.org", "pw", true))));
    auto root = this->get("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->IsAdmin);
}

TYPED_TEST(UserStoreContract, AuthValidatesByNameOrElseByAddress) {
    done(this->b.store.Add(makeUser("alice", "alice@example.org", "alice-pw")));
    done(this->b.store.Add(makeUser("bob", "alice", "bob-pw")));  // bob's address is alice's name: the name wins
    // The row of alice with bob-pw is the telling one. The identifier is both a name and bob's
    // address, and since the name wins, bob's password must not be tried. Other rows show that
    // passwords are not trimmed and names are case-sensitive.
    struct Row {
        const char* identifier;
        const char* password;
        const char* want;  // nullptr: not valid
    } table[] = {
        {"alice", "alice-pw", "alice"},
        {"alice@example.org", "alice-pw", "alice"},
        {"bob", "bob-pw", "bob"},
        {"alice", "bob-pw", nullptr},
        {"alice", "alice-pw ", nullptr},
        {"Alice", "alice-pw", nullptr},
        {"carol", "alice-pw", nullptr},
        {"", "alice-pw", nullptr},
        {"", "", nullptr},
    };
    for (const auto& row : table) {
        auto got = ok(this->b.store.Validate(row.identifier, row.password));
        if (row.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << row.identifier << " / " << row.password;
        } else {
            // ASSERT leaves the test here, so the next line does not dereference an empty
            // optional.
            ASSERT_TRUE(got.has_value()) << row.identifier << " / " << row.password;
            EXPECT_EQ(got->Name, row.want);
        }
    }
    // Resolve names the account Validate checks, whatever the password.
    struct Resolved {
        const char* identifier;
        const char* account;  // nullptr: none
    } accounts[] = {{"alice", "alice"}, {"alice@example.org", "alice"},
                    {"bob", "bob"},     {"Alice", nullptr},
                    {"carol", nullptr}, {"", nullptr}};
    for (const auto& row : accounts) {
        auto got = ok(this->b.store.Resolve(row.identifier));
        // Both sides map a missing account to the same marker, so one comparison covers found and
        // not found.
        EXPECT_EQ(got.value_or("<none>"), row.account ? row.account : "<none>") << row.identifier;
    }
}

// Names and addresses are checked against each other, since either can be used to sign in. A new
// name may not equal a stored address, nor a new address a stored user name.
TYPED_TEST(UserStoreContract, RegistrarRefusesTakenNamesAndAddresses) {
    done(this->b.store.Add(makeUser("alice", "alice@example.org", "original", true)));
    this->b.OtherOwner("team-one");
    // A taken name is reported before a taken address, as the second row shows. A group's name
    // blocks a user name but not an address, so gina is added. Matching is case-sensitive, and
    // carol and dave may both have no address.
    struct Row {
        std::string name, email;
        Registration want;
    } table[] = {
        {"alice", "new@example.org", Registration::NameTaken},
        {"alice", "alice@example.org", Registration::NameTaken},
        {"team-one", "t@example.org", Registration::NameTaken},
        {"bob", "alice@example.org", Registration::EmailTaken},
        {"alice@example.org", "x@example.org", Registration::NameTaken},
        {"frank", "alice", Registration::EmailTaken},
        {"Alice", "ALICE@example.org", Registration::Added},
        {"gina", "team-one", Registration::Added},
        {"carol", "", Registration::Added},
        {"dave", "", Registration::Added},
    };
    // The rows run in order on one store, so each accepted user is present for the rows after it.
    for (const auto& row : table) {
        EXPECT_EQ(ok(this->b.store.Register(makeUser(row.name, row.email, "pw-" + row.name))), row.want)
            << row.name << " / " << row.email;
    }
    // Holds alice and the four accepted users; bob, frank and the name that equals alice's address
    // left nothing behind.
    EXPECT_THAT(names(ok(this->b.store.List())), ElementsAre("Alice", "alice", "carol", "dave", "gina"));
    auto alice = this->get("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_TRUE(alice->IsAdmin);
    // The refused attempts to register alice carried another password, so this shows they did not
    // replace hers.
    EXPECT_TRUE(ok(this->b.store.Validate("alice", "original")).has_value());
    EXPECT_TRUE(ok(this->b.store.Validate("gina", "pw-gina")).has_value());
}

// ---- groups

struct SqlGroups {
    static constexpr const char* kName = "Sql";
    SqlRows db;
    // As with SqlUsers, db has to be declared before the store that uses its engine.
    groupsSQL store{db.rows.engine()};
};

struct FakeGroups {
    static constexpr const char* kName = "Fake";
    fakes::Groups store;
};

template <class B>
class GroupStoreContract : public ::testing::Test {
protected:
    B b;
};

using GroupBackends = ::testing::Types<SqlGroups, FakeGroups>;
TYPED_TEST_SUITE(GroupStoreContract, GroupBackends, BackendName);

// Covers reading back, listing in byte order and exact name matching. Members are the exception to
// the round trip: they go in with makeGroup but do not come out.
TYPED_TEST(GroupStoreContract, RetrieverAndListerReadWhatWasAddedWithoutMembers) {
    for (const char* name : {"zz-group", "Team", "aa-group"}) done(this->b.store.Add(makeGroup(name)));
    EXPECT_THAT(names(ok(this->b.store.List())), ElementsAre("Team", "aa-group", "zz-group"));

    auto got = ok(this->b.store.Get(ActorID("zz-group")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Description, "about zz-group");
    EXPECT_EQ(got->Visibility, domain::visibility::Internal);
    EXPECT_TRUE(got->CreationDate.Equal(Time::FromUnix(1600000000)));
    // Members must be an empty map and not null, so callers can use it without a check; the
    // assertion also guards the dereference below.
    ASSERT_NE(got->Members, nullptr);
    EXPECT_TRUE(got->Members->empty()) << "members are not stored";
    EXPECT_FALSE(ok(this->b.store.Get(ActorID("team"))).has_value());
}

// An empty description means no change and keeps the old text, while a visibility that is set
// replaces the stored one.
TYPED_TEST(GroupStoreContract, SecondAddUpdatesTheNonEmptyFields) {
    done(this->b.store.Add(makeGroup("team")));
    auto g = makeGroup("team");
    g.Description = "";
    g.Visibility = domain::visibility::Private;
    done(this->b.store.Add(g));

    // The second Add must update the row, not create another with the same name.
    EXPECT_EQ(ok(this->b.store.List()).size(), 1u);
    auto got = ok(this->b.store.Get(ActorID("team")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Description, "about team");
    EXPECT_EQ(got->Visibility, domain::visibility::Private);
}

// ---- owners

struct SqlOwners {
    static constexpr const char* kName = "Sql";
    SqlRows db;
    ownersSQL store{db.rows.engine()};
    // User and Group add different kinds of rows here, so the test shows that the SQL store finds
    // both.
    void User(const std::string& name) { db.User(name); }
    void Group(const std::string& name) { db.Group(name); }
};

// The fake does not distinguish the two kinds: both calls put a name into the same store.
struct FakeOwners {
    static constexpr const char* kName = "Fake";
    fakes::Owners store;
    void User(const std::string& name) { store.Put(name); }
    void Group(const std::string& name) { store.Put(name); }
};

template <class B>
class OwnerStoreContract : public ::testing::Test {
protected:
    B b;
};

using OwnerBackends = ::testing::Types<SqlOwners, FakeOwners>;
TYPED_TEST_SUITE(OwnerStoreContract, OwnerBackends, BackendName);

// Existence covers users and groups alike and needs the exact name: Alice is not alice, and the
// empty name belongs to nobody.
TYPED_TEST(OwnerStoreContract, UsersAndGroupsAreOwnersByTheirExactName) {
    this->b.User("alice");
    this->b.Group("team");
    for (const char* name : {"alice", "team"}) EXPECT_TRUE(ok(this->b.store.Exists(ActorID(name)))) << name;
    for (const char* name : {"Alice", "carol", ""}) EXPECT_FALSE(ok(this->b.store.Exists(ActorID(name)))) << name;
}

}  // namespace
}  // namespace qrv::store::contract
