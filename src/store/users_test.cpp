/*
 * Runs the user, group and owner stores against a real SQLite database, a fresh copy for each
 * test. The tests write through the stores and then check both what the stores answer and what the
 * tables hold, using hashOf and count for what the stores do not show. Several set up a collision
 * or a broken database on purpose and check that the refused or failed call left the stored rows
 * alone. Ids are predictable, since each test starts with no owners and the first one gets id 1.
 */
#include "store/users_sql.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "store/password.h"
#include "store/testutil_test.h"

namespace qrv::store {
namespace {

namespace user = domain::user;
namespace group = domain::group;
namespace timeutil = platform::timeutil;
using domain::id::ActorID;

user::PasswordUser MakeUser(std::string name, std::string email, std::string password, bool admin = false) {
    user::PasswordUser u;
    // Built before name is moved from; after the next line name can no longer be relied on.
    u.DisplayName = "Display " + name;
    u.Name = std::move(name);
    u.Email = std::move(email);
    u.RegistrationDate = timeutil::Time::FromUnix(1700000000);
    u.IsAdmin = admin;
    u.Password = std::move(password);
    return u;
}

group::Group MakeGroup(std::string name) {
    group::Group g;
    g.Name = std::move(name);
    // Reads g.Name and not name, which has been moved from by now.
    g.Description = "about " + g.Name;
    g.Visibility = domain::visibility::Internal;
    // One member is put in so that ReadsAndLookups can show that a stored group comes back without
    // any.
    g.Members = std::make_shared<group::Members>();
    (*g.Members)["someone"] = user::User{};
    g.CreationDate = timeutil::Time::FromUnix(1600000000);
    return g;
}

// The leading colons matter: inside qrv::store a plain testing is the helpers' namespace, not
// GoogleTest's. Members are built in the order they are declared, so the folder comes first, then
// the database in it, then the three stores, which share that one engine. Destruction runs the
// other way round and removes the folder last.
class UserStoreTest : public ::testing::Test {
protected:
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    usersSQL users{e};
    groupsSQL groups{e};
    ownersSQL owners{e};

    // Reads the column directly, because the user that the store returns carries no hash. An
    // unknown name gives an empty string, which IsBcryptHash and the comparisons in the tests then
    // judge.
    std::string hashOf(const std::string& name) {
        auto rows =
            e.Run([&](sql::Session& s) { return s.Rows("SELECT password_hash FROM users WHERE name = ?", name); });
        EXPECT_TRUE(rows.has_value());
        if (!rows || rows->empty()) return {};
        return rows->front().Get<std::string>(0).value_or("");
    }
    // The table name is joined into the text, since SQL cannot bind a table name as a parameter. A
    // failure gives -1, which equals no expected count.
    std::int64_t count(const std::string& table) {
        auto rows = e.Run([&](sql::Session& s) { return s.Rows("SELECT COUNT(*) FROM " + table); });
        EXPECT_TRUE(rows.has_value());
        return rows ? rows->front().Get<std::int64_t>(0).value_or(-1) : -1;
    }
};

// Adds a user, a group and a user in turn, so that ids taken from separate sequences would show:
// the group would then not get 2 and bob not 3.
TEST_F(UserStoreTest, UsersAndGroupsShareOneOwnerIdSpace) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "pw1")).has_value());
    ASSERT_TRUE(groups.Add(MakeGroup("team-one")).has_value());
    ASSERT_TRUE(users.Add(MakeUser("bob", "bob@example.org", "pw2")).has_value());

    auto rows = e.Run([](sql::Session& s) {
        // The left joins keep each owner and give NULL where the id has no row in users or groups,
        // so each line shows which kind the owner is.
        return s.Rows(
            "SELECT o.id, o.name, u.id, g.id FROM owners o LEFT JOIN users u ON u.id = o.id "
            "LEFT JOIN groups g ON g.id = o.id ORDER BY o.id");
    });
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    struct Want {
        std::int64_t id;
        const char* name;
        bool isUser;
    } want[] = {{1, "alice", true}, {2, "team-one", false}, {3, "bob", true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = (*rows)[i];
        EXPECT_EQ(r.Get<std::int64_t>(0).value(), want[i].id);
        EXPECT_EQ(r.Get<std::string>(1).value(), want[i].name);
        // Column 2 is the user's id and column 3 the group's; for team-one the first must be NULL
        // and the second not.
        EXPECT_EQ(std::holds_alternative<sql::Null>(r.At(2)), !want[i].isUser) << want[i].name;
        EXPECT_EQ(std::holds_alternative<sql::Null>(r.At(3)), want[i].isUser) << want[i].name;
    }

    // Comparing the whole expected with true also fails on an error, so no separate check for a
    // value is needed.
    for (const char* name : {"alice", "team-one", "bob"}) EXPECT_EQ(owners.Exists(ActorID(name)), true) << name;
    EXPECT_EQ(owners.Exists(ActorID("carol")), false);
    EXPECT_EQ(owners.Exists(ActorID("")), false);

    // A group never shows as a user and the other way round.
    EXPECT_EQ(users.Get(ActorID("team-one")).value(), std::nullopt);
    EXPECT_EQ(groups.Get(ActorID("alice")).value(), std::nullopt);
}

TEST_F(UserStoreTest, AddOfAnExistingNameUpdatesButKeepsTheAdminFlagAndEmptiedTexts) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "first", true)).has_value());
    std::string firstHash = hashOf("alice");
    ASSERT_TRUE(IsBcryptHash(firstHash)) << firstHash;

    // The second save carries an empty address, a zero date and no administrator flag, the values
    // that an update leaves alone, next to a new display name and password, which it must write.
    auto again = MakeUser("alice", "", "second", false);
    again.DisplayName = "Alice Liddell";
    again.RegistrationDate = timeutil::Time{};
    ASSERT_TRUE(users.Add(again).has_value());

    // Both counts stay at 1: the second save changed the rows of alice and added none.
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(count("owners"), 1);
    EXPECT_NE(hashOf("alice"), firstHash);
    auto got = users.Get(ActorID("alice"));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->DisplayName, "Alice Liddell");
    EXPECT_EQ((*got)->Email, "alice@example.org") << "an emptied text keeps its stored value";
    EXPECT_TRUE((*got)->RegistrationDate.Equal(timeutil::Time::FromUnix(1700000000)));
    EXPECT_TRUE((*got)->IsAdmin) << "the administrator flag keeps its stored value";
    EXPECT_EQ(users.Validate("alice", "second").value().has_value(), true);
    // The old password must stop working, which shows that the hash was replaced and not merely
    // added to.
    EXPECT_EQ(users.Validate("alice", "first").value().has_value(), false);
}

TEST_F(UserStoreTest, AddNewNeverTouchesAnExistingOwner) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "original")).has_value());
    ASSERT_TRUE(groups.Add(MakeGroup("team-one")).has_value());
    std::string hash = hashOf("alice");

    EXPECT_EQ(users.AddNew(MakeUser("alice", "evil@example.org", "takeover", true)), false);
    // team-one is only a group, yet the name is refused, because the check looks in owners and not
    // in users.
    EXPECT_EQ(users.AddNew(MakeUser("team-one", "t@example.org", "pw")), false);
    EXPECT_EQ(hashOf("alice"), hash);
    EXPECT_EQ(users.Get(ActorID("alice")).value()->Email, "alice@example.org");
    EXPECT_EQ(users.Get(ActorID("team-one")).value(), std::nullopt);

    // With a free name the flag is stored as given, since an insert writes each field, unlike the
    // update in Add.
    EXPECT_EQ(users.AddNew(MakeUser("root", "root@example.org", "pw", true)), true);
    auto root = users.Get(ActorID("root")).value();
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->IsAdmin);
    EXPECT_EQ(owners.Exists(ActorID("root")), true);
    // The owners are alice, team-one and root; the two refused calls added none.
    EXPECT_EQ(count("owners"), 3);
}

TEST_F(UserStoreTest, ValidateByNameAndByMail) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "alice-pw")).has_value());
    // bob's e-mail address is alice's name: the name wins.
    ASSERT_TRUE(users.Add(MakeUser("bob", "alice", "bob-pw")).has_value());

    // The pair alice and bob-pw is the telling one: the identifier matches alice's name and bob's
    // address, the name is taken, and bob's password fails against alice's hash. Names are
    // compared with case, a trailing blank in a password counts, and an empty identifier finds
    // nobody.
    struct Case {
        const char* identifier;
        const char* password;
        const char* want;  // nullptr: not valid
    } cases[] = {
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
    for (const auto& c : cases) {
        auto r = users.Validate(c.identifier, c.password);
        // A refusal is a value without a user, so even the rows that expect no sign-in must not
        // give an error.
        ASSERT_TRUE(r.has_value()) << c.identifier << ": " << r.error().Text();
        if (c.want == nullptr) {
            EXPECT_FALSE(r->has_value()) << c.identifier << " / " << c.password;
        } else {
            ASSERT_TRUE(r->has_value()) << c.identifier << " / " << c.password;
            EXPECT_EQ((*r)->Name, c.want);
            // The std::string makes this a comparison of text; two char pointers would be compared
            // by address. The expected address of bob is the text alice.
            EXPECT_EQ((*r)->Email, c.want == std::string("alice") ? "alice@example.org" : "alice");
        }
    }
}

// Every check compares one hash, of a known account or not (an unknown one's with a hash of
// nobody's at the store's cost), so that its time does not tell which accounts exist; Resolve
// finds the account the check compares with.
TEST_F(UserStoreTest, UnknownIdentifiersCostAHashComparisonToo) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "alice-pw")).has_value());
    ASSERT_TRUE(users.Add(MakeUser("bob", "alice", "bob-pw")).has_value());
    std::vector<std::string> compared;
    // This store works on the same database but records each hash it is asked to compare before it
    // passes the call on. It holds a reference to compared, which is declared first and so
    // outlives it.
    usersSQL counted(e, [&](std::string_view hash, std::string_view password) {
        compared.emplace_back(hash);
        return ComparePassword(hash, password);
    });
    struct Case {
        const char* identifier;
        // Upper-case forms of stored names and addresses count as unknown, as the look-up is
        // exact.
        const char* account;  // nullptr: none
        bool unknownHash;     // compared with the hash of nobody's
    } cases[] = {
        {"alice", "alice", false}, {"alice@example.org", "alice", false},
        {"alice", "alice", false}, {"bob", "bob", false},
        {"ALICE", nullptr, true},  {"nobody@example.org", nullptr, true},
        {"", nullptr, true},       {"Alice@example.org", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto account = counted.Resolve(c.identifier);
        ASSERT_TRUE(account.has_value()) << account.error().Text();
        EXPECT_EQ(account->value_or("<none>"), c.account ? c.account : "<none>");
        // Drops what earlier cases recorded, so that the size below counts the comparisons of this
        // one Validate call.
        compared.clear();
        auto r = counted.Validate(c.identifier, "wrong");
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_FALSE(r->has_value());
        // Exactly one: none would make an unknown account answer faster, and two would make it
        // slower than a known one.
        ASSERT_EQ(compared.size(), 1u);
        EXPECT_EQ(compared.front() == kUnknownAccountHash, c.unknownHash);
        // For a known account it must be that account's own hash, which ties Validate to the name
        // that Resolve gave.
        if (c.account) EXPECT_EQ(compared.front(), hashOf(c.account));
    }
    // A hash crypt takes, of the cost of stored ones, that no password matches.
    EXPECT_TRUE(IsBcryptHash(kUnknownAccountHash));
    // The first seven characters of a bcrypt hash hold its version and cost, so equal ones mean
    // that both comparisons take the same amount of work.
    EXPECT_EQ(kUnknownAccountHash.substr(0, 7), hashOf("alice").substr(0, 7));
    for (const char* password : {"", "wrong", "alice-pw"})
        EXPECT_EQ(ComparePassword(kUnknownAccountHash, password), false);
}

TEST_F(UserStoreTest, MalformedStoredHashIsAnErrorWhileAWrongPasswordIsNot) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "pw")).has_value());
    ASSERT_TRUE(users.Add(MakeUser("mallory", "m@example.org", "pw")).has_value());
    // A DES-style setting that crypt would happily accept as a weak hash.
    auto set = e.Run([](sql::Session& s) {
        // Written past the store, since Add would hash whatever password it is given.
        return s.Exec("UPDATE users SET password_hash = 'abJnggxhB/yWI' WHERE name = 'mallory'");
    });
    ASSERT_TRUE(set.has_value());

    // The contrast to the loop below: an intact hash and a wrong password give a value with no
    // user in it.
    auto wrong = users.Validate("alice", "nope");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(wrong->has_value());

    // The name and the address lead to the same row, so both ways of signing in must report the
    // bad hash.
    for (const char* identifier : {"mallory", "m@example.org"}) {
        auto bad = users.Validate(identifier, "pw");
        ASSERT_FALSE(bad.has_value()) << identifier;
        EXPECT_EQ(bad.error().Text(), "1 error occurred:\n\t* the stored password hash is not a bcrypt hash\n\n");
        // Neither password is compared at all, so a right one and a wrong one must end the same
        // way.
        bad = users.Validate(identifier, "anything");
        EXPECT_FALSE(bad.has_value()) << "a malformed hash is never a plain mismatch";
    }
}

TEST_F(UserStoreTest, AFailedLookupIsAnErrorNotAnUnknownUser) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "pw")).has_value());
    // The table is out of reach for the look-up (a broken or locked database looks the same).
    ASSERT_TRUE(e.Run([](sql::Session& s) { return s.ExecScript("ALTER TABLE users RENAME TO users_away;"); }));
    // nobody is in the list because a failed look-up must not pass for an unknown account, even
    // where no such account exists.
    for (const char* identifier : {"alice", "alice@example.org", "nobody"}) {
        auto got = users.Validate(identifier, "pw");
        ASSERT_FALSE(got.has_value()) << identifier;
        EXPECT_TRUE(got.error().Text().find("no such table: users") != std::string::npos) << got.error().Text();
    }
    // With the table back the same store signs alice in again, so the failure left nothing behind
    // in it.
    ASSERT_TRUE(e.Run([](sql::Session& s) { return s.ExecScript("ALTER TABLE users_away RENAME TO users;"); }));
    auto back = users.Validate("alice", "pw");
    ASSERT_TRUE(back.has_value() && back->has_value());
}

TEST_F(UserStoreTest, ReadsAndLookups) {
    // The order of these calls fixes the ids used further down: zed 1, Bob 2, alice 3, zz-group 4
    // and aa-group 5.
    ASSERT_TRUE(users.Add(MakeUser("zed", "zed@example.org", "pw")).has_value());
    ASSERT_TRUE(users.Add(MakeUser("Bob", "bob@example.org", "pw")).has_value());
    ASSERT_TRUE(users.Add(MakeUser("alice", "", "pw")).has_value());
    ASSERT_TRUE(groups.Add(MakeGroup("zz-group")).has_value());
    ASSERT_TRUE(groups.Add(MakeGroup("aa-group")).has_value());

    auto list = users.List();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& u : *list) names.push_back(u.Name);
    // Sorted by bytes, where capital letters come before small ones, so Bob precedes alice.
    EXPECT_EQ(names, (std::vector<std::string>{"Bob", "alice", "zed"}));

    auto byMail = users.GetByMail("bob@example.org");
    ASSERT_TRUE(byMail.has_value() && byMail->has_value());
    EXPECT_EQ((*byMail)->Name, "Bob");
    EXPECT_EQ((*byMail)->DisplayName, "Display Bob");
    EXPECT_TRUE((*byMail)->RegistrationDate.Equal(timeutil::Time::FromUnix(1700000000)));
    EXPECT_EQ(users.GetByMail("").value(), std::nullopt) << "alice's empty address is no key";
    EXPECT_EQ(users.Get(ActorID("")).value(), std::nullopt);
    // The stored name is Bob; a look-up by bob finds nothing.
    EXPECT_EQ(users.Get(ActorID("bob")).value(), std::nullopt);

    auto glist = groups.List();
    ASSERT_TRUE(glist.has_value());
    ASSERT_EQ(glist->size(), 2u);
    EXPECT_EQ((*glist)[0].Name, "aa-group");
    EXPECT_EQ((*glist)[1].Name, "zz-group");
    auto g = groups.Get(ActorID("zz-group"));
    ASSERT_TRUE(g.has_value() && g->has_value());
    EXPECT_EQ((*g)->Description, "about zz-group");
    EXPECT_EQ((*g)->Visibility, domain::visibility::Internal);
    EXPECT_TRUE((*g)->CreationDate.Equal(timeutil::Time::FromUnix(1600000000)));
    ASSERT_NE((*g)->Members, nullptr);
    // MakeGroup put one member in, so an empty collection here shows that Add did not write it.
    EXPECT_TRUE((*g)->Members->empty()) << "members are not stored";

    // Runs the look-ups on one session, as another store would, and joins their answers into one
    // text with semicolons between them. The single comparison at the end then shows at a glance
    // which part differs.
    auto r = e.Read([](sql::Session& s) -> std::expected<std::string, sql::Error> {
        std::string out;
        auto id = lookupOwnerRowID(s, "zz-group");
        if (!id) return std::unexpected(id.error());
        out += std::to_string(*id) + ";";
        // The quotes in the name check that the message escapes them.
        auto missing = lookupOwnerRowID(s, "no \"one\"");
        out += missing ? "found" : missing.error().Text();
        out += ";";
        auto name = getOwnerRowByID(s, *id);
        out += name ? *name : name.error().Text();
        out += ";";
        auto none = getOwnerRowByID(s, 99);
        out += none ? *none : none.error().Text();
        out += ";";
        // zed and alice give 1 and 3. The second zed adds nothing, nobody is unknown, and zz-group
        // is an owner but not a user.
        auto ids = lookupUserRowIDs(s, {"zed", "nobody", "alice", "zed", "zz-group"});
        if (!ids) return std::unexpected(ids.error());
        // The look-up sets no order, so the ids are sorted to make the text predictable.
        std::sort(ids->begin(), ids->end());
        for (auto i : *ids) out += std::to_string(i) + ",";
        auto empty = lookupUserRowIDs(s, {});
        out += empty && empty->empty() ? ";empty" : ";?";
        // The -1 marks a failure and so stays apart from 0, the answer for an unknown user.
        out += ";" + std::to_string(lookupUserRowIDForUser(s, "Bob").value_or(-1));
        out += ";" + std::to_string(lookupUserRowIDForUser(s, "nobody").value_or(-1));
        auto owners = listOwnerRows(s);
        if (!owners) return std::unexpected(owners.error());
        out += ";";
        for (const auto& o : *owners) out += o.Name + ",";
        // Bob was added second and so has id 2.
        auto byID = getUserByID(s, 2);
        out += ";" + (byID && *byID ? (*byID)->Name : std::string("-"));
        auto zero = getUserByID(s, 0);
        out += ";" + std::string(zero && !*zero ? "none" : "?");
        return out;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // In order: the id of zz-group, the two missing-owner messages around its name, the user ids,
    // the empty list, Bob's id and 0 for nobody, the owners sorted by bytes, and the users found
    // for ids 2 and 0.
    EXPECT_EQ(*r,
              "4;no owner with name \"no \\\"one\\\"\";zz-group;no owner with the id 99;1,3,;empty;2;0;"
              "Bob,aa-group,alice,zed,zz-group,;Bob;none");
}

TEST_F(UserStoreTest, AFailedStepLeavesNothingStored) {
    // The owner row is written first; a failing user insert must take it back.
    auto trigger = e.Run([](sql::Session& s) {
        // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. The
        // owner row inserted just before goes away only because the store rolls the whole
        // transaction back.
        return s.ExecScript(
            "CREATE TRIGGER refuse_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    ASSERT_TRUE(trigger.has_value());
    auto r = users.Add(MakeUser("alice", "a@example.org", "pw"));
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start of the text, so this checks the prefix.
    EXPECT_EQ(r.error().Text().rfind("1 error occurred:\n\t* ", 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find("refused"), std::string::npos);
    EXPECT_EQ(count("owners"), 0);
    // AddNew must give an error here, not the value false, which would mean that the name is
    // taken.
    EXPECT_EQ(users.AddNew(MakeUser("alice", "a@example.org", "pw")).has_value(), false);
    EXPECT_EQ(count("owners"), 0);
}

// A registration judges the name among every owner and the users' addresses first, then the
// address among the users' addresses and names (a sign-in takes either); a refused one stores
// nothing and leaves the account it collided with as it was.
TEST_F(UserStoreTest, RegisterRefusesTakenNamesAndAddresses) {
    ASSERT_TRUE(users.Add(MakeUser("alice", "alice@example.org", "original", true)).has_value());
    ASSERT_TRUE(groups.Add(MakeGroup("team-one")).has_value());
    const std::string hash = hashOf("alice");

    struct Case {
        std::string name, email;
        Registration want;
    };
    // The cases run in order on one database, so each added account is there for those after it.
    // carol and dave both come without an address, and the second must not collide with the first.
    const Case cases[] = {
        {"alice", "new@example.org", Registration::NameTaken},
        {"alice", "alice@example.org", Registration::NameTaken},  // both taken: the name decides
        {"team-one", "t@example.org", Registration::NameTaken},   // a group's name
        {"bob", "alice@example.org", Registration::EmailTaken},
        {"alice@example.org", "x@example.org", Registration::NameTaken},  // a user's address as name
        {"frank", "alice", Registration::EmailTaken},                     // a user's name as address
        {"Alice", "ALICE@example.org", Registration::Added},              // byte for byte
        {"gina", "team-one", Registration::Added},                        // groups do not sign in
        {"carol", "", Registration::Added},
        {"dave", "", Registration::Added},  // no address is no shared one
    };
    for (const auto& c : cases) {
        auto r = users.Register(MakeUser(c.name, c.email, "pw-" + c.name));
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
        EXPECT_EQ(*r, c.want) << c.name << " / " << c.email;
    }
    // The first two cases tried alice's name with another password; her hash must still be the one
    // from before.
    EXPECT_EQ(hashOf("alice"), hash);
    auto alice = users.Get(ActorID("alice")).value();
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->DisplayName, "Display alice");
    EXPECT_TRUE(alice->IsAdmin);
    EXPECT_EQ(users.Get(ActorID("bob")).value(), std::nullopt);
    EXPECT_EQ(users.Get(ActorID("team-one")).value(), std::nullopt);
    EXPECT_EQ(users.Get(ActorID("frank")).value(), std::nullopt);
    // The users are alice, Alice, gina, carol and dave. The owners are these five and the group
    // team-one.
    EXPECT_EQ(count("users"), 5);
    EXPECT_EQ(count("owners"), 6);

    // The new account has every field and signs in with its own password.
    auto made = users.Register(MakeUser("erin", "erin@example.org", "secret", true));
    // An insert stores the flag and the date as given, so each field can be compared with what
    // MakeUser set.
    ASSERT_EQ(made, Registration::Added);
    auto erin = users.Get(ActorID("erin")).value();
    ASSERT_TRUE(erin.has_value());
    EXPECT_TRUE(erin->IsAdmin);
    EXPECT_EQ(erin->Email, "erin@example.org");
    EXPECT_TRUE(erin->RegistrationDate.Equal(timeutil::Time::FromUnix(1700000000)));
    EXPECT_TRUE(users.Validate("erin", "secret").value().has_value());
}

TEST_F(UserStoreTest, GroupAddUpdatesByName) {
    ASSERT_TRUE(groups.Add(MakeGroup("team")).has_value());
    auto g = MakeGroup("team");
    // The two changes show both sides of the update: the emptied description must keep about team,
    // while the new visibility must be written.
    g.Description = "";
    g.Visibility = domain::visibility::Private;
    ASSERT_TRUE(groups.Add(g).has_value());
    EXPECT_EQ(count("groups"), 1);
    // The update reuses the stored id, so neither table gains a row.
    EXPECT_EQ(count("owners"), 1);
    auto got = groups.Get(ActorID("team")).value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Description, "about team");
    EXPECT_EQ(got->Visibility, domain::visibility::Private);
}

}  // namespace
}  // namespace qrv::store
