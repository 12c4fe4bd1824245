/*
 * Exercises the fake stores through their public calls: each test fills stores of its own, reads
 * them back and checks the answers for missing, repeated or deleted records. Most tests end by
 * planning a failure and expecting the planned operation to return an error. Results have two
 * layers, which the checks keep apart: the outer one tells whether the call itself failed, the
 * inner one whether a record was found. So a false `Get(x)` means an error, while a false
 * `Get(x).value()` means that nothing is stored under that key. The tests share only the constant
 * project id and two small builders.
 */
#include "store/fakes/fakes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

namespace qrv::store::fakes {
namespace {

namespace test = domain::test;
namespace task = domain::task;
namespace visibility = domain::visibility;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;
using platform::timeutil::Time;

// A project is identified by owner and name together: the projects test stores this one and then
// finds nothing under bob's "Shop".
const ProjectID kShop(ActorID("anna"), "Shop");

domain::project::Project project(const std::string& owner, const std::string& name, visibility::Visibility v) {
    domain::project::Project p;
    p.Owner = ActorID(owner);
    p.Name = name;
    p.Visibility = v;
    return p;
}

// Versions go in from the highest number down, so versions = 3 gives 3, 2, 1. No row id is set; a
// test that needs a certain one sets it itself.
test::Case caseNamed(const std::string& name, int versions = 1) {
    test::Case c;
    c.Name = name;
    c.Project = kShop;
    for (int nr = versions; nr >= 1; --nr) {
        test::CaseVersion v;
        v.VersionNr = nr;
        c.TestCaseVersions.push_back(v);
    }
    return c;
}

TEST(Failures, NextFailsOnceAlwaysUntilClearedAndCallsAreCounted) {
    Groups groups;
    // Put seeds the store without counting as an Add, which the last check of this test relies on.
    groups.Put(domain::group::Group{.Name = "team"});
    groups.FailNext(Groups::Op::Get, Error("locked"));
    auto first = groups.Get(ActorID("team"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), "locked");
    EXPECT_TRUE(groups.Get(ActorID("team")).value().has_value());
    EXPECT_TRUE(groups.List()) << "a failure planned for one operation leaves the others alone";

    // Op::Any covers every operation tried here, and unlike FailNext the plan survives the calls
    // it fails: two Gets and a List in a row return the error.
    groups.FailAlways(Groups::Op::Any, Error("gone"));
    EXPECT_FALSE(groups.Get(ActorID("team")));
    EXPECT_FALSE(groups.Get(ActorID("bob")));
    EXPECT_FALSE(groups.List());
    groups.Clear();
    // After Clear an unknown group is again an empty value and no longer an error.
    EXPECT_FALSE(groups.Get(ActorID("bob")).value().has_value());
    // Failed calls count as well: one Get under FailNext, one after it, two under FailAlways and
    // one after Clear make 5. Clear drops the planned failures but not the counts.
    EXPECT_EQ(groups.Calls(Groups::Op::Get), 5);
    EXPECT_EQ(groups.Calls(Groups::Op::List), 2);
    EXPECT_EQ(groups.Calls(Groups::Op::Add), 0);
}

TEST(UsersFake, FoundByNameOrMailValidatedByPlainPassword) {
    Users users;
    users.Put(domain::user::User{.DisplayName = "Anna", .Name = "anna", .Email = "anna@example.org"}, "secret");

    EXPECT_EQ(users.Get(ActorID("anna")).value()->DisplayName, "Anna");
    EXPECT_FALSE(users.Get(ActorID("bob")).value());
    EXPECT_EQ(users.GetByMail("anna@example.org").value()->Name, "anna");
    EXPECT_FALSE(users.GetByMail("bob@example.org").value());

    // The identifier may be the name or the mail address, and the password is compared with regard
    // to case.
    struct Case {
        const char* identifier;
        const char* password;
        bool valid;
    } cases[] = {{"anna", "secret", true},
                 {"anna@example.org", "secret", true},
                 {"anna", "Secret", false},
                 {"bob", "secret", false},
                 {"", "", false}};
    // Stored before the table runs, so its last row, with empty name and empty password, is tried
    // while a user without a password exists.
    users.Put(domain::user::User{.Name = "nopass"});
    EXPECT_FALSE(users.Validate("nopass", "").value()) << "no password, no sign-in";
    for (const auto& c : cases) {
        auto got = users.Validate(c.identifier, c.password);
        ASSERT_TRUE(got) << c.identifier;
        EXPECT_EQ(got->has_value(), c.valid) << c.identifier << " / " << c.password;
    }

    // Added only after the loop, because the table's row for bob expects an unknown user.
    domain::user::PasswordUser bob;
    bob.Name = "bob";
    bob.Password = "pw";
    EXPECT_TRUE(users.AddNew(bob).value());
    EXPECT_FALSE(users.AddNew(bob).value()) << "a taken name is refused";
    domain::user::PasswordUser admin;
    admin.Name = "anna";
    admin.IsAdmin = true;
    admin.Password = "new";
    // Add on a name already stored updates that user: the new password takes effect, while the
    // flag and the empty texts given here do not replace what is stored.
    ASSERT_TRUE(users.Add(admin));
    auto anna = users.Validate("anna", "new").value();
    ASSERT_TRUE(anna);
    EXPECT_FALSE(anna->IsAdmin) << "Add keeps the stored administrator flag";
    EXPECT_EQ(anna->Email, "anna@example.org") << "and the texts left empty";
    // The three are anna, nopass and bob; the refused AddNew and the Add over anna made no further
    // entry.
    ASSERT_EQ(users.List().value().size(), 3u);

    // The credentials are the valid ones from above, so the missing result comes from the planned
    // failure alone.
    users.FailNext(Users::Op::Validate, Error("db down"));
    EXPECT_FALSE(users.Validate("anna", "new"));
}

TEST(UsersFake, RegisterRefusesTakenNamesAndAddresses) {
    Users users;
    users.Put(domain::user::User{.DisplayName = "Anna", .Name = "anna", .Email = "anna@example.org"}, "secret");
    // Takes the name for an owner that is not a user, so a registration must be refused although
    // no user is called "team".
    users.PutOtherOwner("team");
    domain::user::PasswordUser fresh;
    fresh.Password = "pw";
    // The rows run in order against one store. The first "carl" is refused for his address and
    // leaves nothing behind, so the same name succeeds in the next row. "carl" and "dora" both
    // come without an address, which shows that two empty ones do not collide.
    for (auto [name, mail, want] :
         {std::tuple{"team", "t@example.org", Registration::NameTaken},
          std::tuple{"anna", "b@example.org", Registration::NameTaken},
          std::tuple{"carl", "anna@example.org", Registration::EmailTaken}, std::tuple{"carl", "", Registration::Added},
          std::tuple{"dora", "", Registration::Added}}) {
        fresh.Name = name;
        fresh.Email = mail;
        EXPECT_EQ(users.Register(fresh).value(), want) << name;
    }
    // anna, carl and dora; the name held by the other owner is not listed as a user.
    EXPECT_EQ(users.List().value().size(), 3u);
    // The record still holds "dora" from the last round of the loop.
    EXPECT_FALSE(users.AddNew(fresh).value()) << "AddNew refuses the names Register made";
    fresh.Name = "team";
    EXPECT_FALSE(users.AddNew(fresh).value()) << "and a group's";
}

TEST(GroupsAndSettingsFakes, ReadBackWhatWasStored) {
    Groups groups;
    domain::group::Group team;
    team.Name = "team";
    ASSERT_TRUE(groups.Add(team));
    EXPECT_TRUE(groups.Get(ActorID("team")).value());
    EXPECT_FALSE(groups.Get(ActorID("other")).value());
    // The plan is used up by the first List, so the second one already sees the stored group.
    groups.FailNext(Groups::Op::List, Error("x"));
    EXPECT_FALSE(groups.List());
    EXPECT_EQ(groups.List().value().size(), 1u);

    SystemSettings settings;
    EXPECT_EQ(settings.GetSystemSettings().value().Id, 0) << "an empty record before any is stored";
    domain::system::SystemSettings s;
    ASSERT_TRUE(settings.InsertSystemSettings(s));
    EXPECT_EQ(s.Id, 1) << "the id is written into the record";
    // The id the caller passes to an update is not taken over: 7 goes in and the stored record
    // still reads 1.
    s.Id = 7;
    ASSERT_TRUE(settings.UpdateSystemSettings(s));
    EXPECT_EQ(settings.GetSystemSettings().value().Id, 1);
    settings.FailNext(SystemSettings::Op::GetSystemSettings, Error("x"));
    EXPECT_FALSE(settings.GetSystemSettings());
}

TEST(ProjectsFake, GetDeleteAndTheListsByVisibilityOwnerAndMembership) {
    Projects projects;
    projects.Put(project("anna", "Shop", visibility::Public));
    projects.Put(project("anna", "Secret", visibility::Private));
    projects.Put(project("bob", "Inner", visibility::Internal));
    // Owned by bob with anna as a member, so the private project can reach anna's lists through
    // the membership alone.
    auto hidden = project("bob", "Hidden", visibility::Private);
    hidden.AddMember(ActorID("anna"), domain::project::RoleName("Tester"));
    projects.Put(hidden);

    EXPECT_TRUE(projects.Exists(kShop).value());
    EXPECT_TRUE(projects.Get(kShop).value());
    EXPECT_FALSE(projects.Get(ProjectID(ActorID("bob"), "Shop")).value());

    auto names = [](const Projects::List& l) {
        std::vector<std::string> out;
        for (const auto& p : l.value()) out.push_back(p.Name);
        return out;
    };
    using V = std::vector<std::string>;
    // The lists come sorted by name; the projects were stored in the order Shop, Secret, Inner,
    // Hidden.
    EXPECT_EQ(names(projects.ListAll()), (V{"Hidden", "Inner", "Secret", "Shop"}));
    EXPECT_EQ(names(projects.ListPublic()), (V{"Shop"}));
    EXPECT_EQ(names(projects.ListInternal()), (V{"Inner"}));
    // Only private projects that anna owns: "Hidden" is private too, but it is bob's.
    EXPECT_EQ(names(projects.ListPrivate(ActorID("anna"))), (V{"Secret"}));
    EXPECT_EQ(names(projects.ListForOwner(ActorID("bob"))), (V{"Hidden", "Inner"}));
    EXPECT_EQ(names(projects.ListForMember(ActorID("anna"))), (V{"Hidden"}));
    // Three reasons meet here: "Hidden" by membership, "Inner" as internal and "Shop" as public.
    // Anna's own private "Secret" is not among them; ListPrivate gives that one.
    EXPECT_EQ(names(projects.ListForActor(ActorID("anna"))), (V{"Hidden", "Inner", "Shop"}));

    ASSERT_TRUE(projects.Delete(kShop));
    EXPECT_FALSE(projects.Delete(kShop)) << "a missing project cannot be deleted";
    projects.FailNext(Projects::Op::ListAll, Error("x"));
    EXPECT_FALSE(projects.ListAll());
}

TEST(CasesFake, ADeletedCaseIsGoneAndFreesItsName) {
    Cases cases;
    ASSERT_TRUE(cases.Add(caseNamed("Login")));
    cases.Put(caseNamed("Logout"));
    const TestID login(kShop, "Login", true);

    auto got = cases.Get(TestID(kShop, "Login", false));  // the case flag plays no part
    // The first test is for a call that worked, the second for a case that was found; both must
    // hold before the double dereference below.
    ASSERT_TRUE(got && *got);
    EXPECT_NE((*got)->Id, 0) << "a stored case carries a row id";
    EXPECT_FALSE(cases.Get(TestID(kShop, "Nope", true)).value());
    EXPECT_EQ(cases.List(kShop).value().size(), 2u);

    // The case passed in is freshly built and no row id was set on it, so it is found by its
    // project and name.
    ASSERT_TRUE(cases.Delete(caseNamed("Login")));
    EXPECT_FALSE(cases.Exists(login).value());
    EXPECT_FALSE(cases.Get(login).value());
    EXPECT_EQ(cases.List(kShop).value().size(), 1u);
    EXPECT_FALSE(cases.Delete(caseNamed("Nope")));

    // After a rename the case answers to the new name only.
    ASSERT_TRUE(cases.Rename(TestID(kShop, "Logout", true), TestID(kShop, "Sign out", true)));
    EXPECT_TRUE(cases.Get(TestID(kShop, "Sign out", true)).value());
    EXPECT_FALSE(cases.Exists(TestID(kShop, "Logout", true)).value());
    // A rename stays within its project: the target here lies in another one and is refused.
    EXPECT_FALSE(cases.Rename(TestID(kShop, "Sign out", true), TestID(ProjectID(ActorID("bob"), "X"), "Y", true)));

    // "Login" was deleted above, so without the plan this Get would succeed with an empty value.
    cases.FailNext(Cases::Op::Get, Error("locked"));
    EXPECT_FALSE(cases.Get(login));
}

TEST(SequencesFake, ADeletedSequenceIsGone) {
    Sequences sequences;
    test::Sequence s;
    s.Name = "Checkout";
    s.Project = kShop;
    ASSERT_TRUE(sequences.Add(s));
    const TestID checkout(kShop, "Checkout", false);
    EXPECT_TRUE(sequences.Get(checkout).value());
    EXPECT_FALSE(sequences.Get(TestID(kShop, "Nope", false)).value());
    // The first delete succeeds and the second, of the same sequence, is an error; Exists in
    // between answers false without failing.
    ASSERT_TRUE(sequences.Delete(s));
    EXPECT_FALSE(sequences.Exists(checkout).value());
    EXPECT_FALSE(sequences.Delete(s));
    sequences.FailAlways(Sequences::Op::List, Error("x"));
    EXPECT_FALSE(sequences.List(kShop));
}

TEST(CommentsFake, ReadForAReaderWithAuthorsRolesAndRequester) {
    auto users = std::make_shared<Users>();
    users->Put(domain::user::User{.DisplayName = "Anna", .Name = "anna"});
    // The comments fake shares the user store and looks authors up in it when comments are read,
    // so the display name "Anna" need not be given to InsertComment.
    Comments comments(users);
    test::Case c = caseNamed("Login", 3);
    // The row id is set by hand because the case is never put into a case store; comments hang on
    // this id together with the kind of test.
    c.Id = 5;
    domain::comment::Comment first{.Text = "first"};
    ASSERT_TRUE(comments.InsertComment(first, c, domain::user::User{.Name = "anna"}));
    EXPECT_GT(first.Id, 0);
    // Of the versions 3, 2 and 1 the comment is tied to the newest.
    EXPECT_EQ(first.TestVersionNr, 3);
    EXPECT_TRUE(first.IsCase);
    domain::comment::Comment second{.Text = "second"};
    // Inserting does not require a stored author; the gap shows only when the comment is read.
    ASSERT_TRUE(comments.InsertComment(second, c, domain::user::User{.Name = "ghost"}));

    test::Sequence sameID;
    sameID.Id = 5;
    EXPECT_TRUE(comments.GetCommentsForTest(sameID, nullptr).value().empty()) << "cases and sequences apart";

    auto plain = comments.GetCommentsForTest(c, nullptr).value();
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].Author, nullptr) << "without a reader no author is read";

    auto p = project("anna", "Shop", visibility::Public);
    // The role is defined in the project and also named by anna's membership, so her role can be
    // filled in on reading.
    p.Roles[domain::project::RoleName("Manager")] =
        std::make_shared<domain::project::Role>(domain::project::Role{.Name = domain::project::RoleName("Manager")});
    p.AddMember(ActorID("anna"), domain::project::RoleName("Manager"));
    // The reader keeps a plain pointer to the project, so p has to outlive it.
    CommentReader reader{.User = std::make_shared<domain::user::User>(domain::user::User{.Name = "carol"}),
                         .Project = &p};
    auto read = comments.GetCommentsForTest(c, &reader).value();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Text, "first");
    EXPECT_EQ(read[0].Author->DisplayName, "Anna");
    ASSERT_NE(read[0].AuthorRole, nullptr);
    EXPECT_EQ(read[1].Author->Name, "") << "an author not stored gets an empty user";
    // The second author is no member of the project, hence no role, although the Author pointer
    // itself is set.
    EXPECT_EQ(read[1].AuthorRole, nullptr);
    EXPECT_EQ(read[1].Requester->Name, "carol");

    EXPECT_EQ(comments.GetComment(999, nullptr).value().Id, 999) << "a missing comment carries only its id";
    EXPECT_FALSE(comments.GetCommentsForTest(TestObject{}, nullptr)) << "no test is refused";
    ASSERT_TRUE(comments.DeleteCommentsForTest(c));
    EXPECT_TRUE(comments.GetCommentsForTest(c, nullptr).value().empty());
    comments.FailNext(Comments::Op::InsertComment, Error("x"));
    EXPECT_FALSE(comments.InsertComment(first, c, domain::user::User{.Name = "anna"}));
}

TEST(ProtocolsFake, ReadByIdTestAndProjectAndNumberedThroughTheLister) {
    Protocols protocols;
    const TestVersionID v1(TestID(kShop, "Login", true), 1);
    const TestVersionID v2(TestID(kShop, "Login", true), 2);
    // Numbers run on across the versions of one test: version 1 holds protocol 1 and version 2
    // holds protocol 2.
    for (auto [version, nr] : {std::pair{v1, 1}, std::pair{v2, 2}}) {
        test::CaseExecutionProtocol p;
        p.TestVersion = version;
        p.ProtocolNr = nr;
        ASSERT_TRUE(protocols.AddCaseProtocol(p, test::CaseVersion{}));
    }
    EXPECT_TRUE(protocols.GetCaseExecutionProtocol(ProtocolID(v2, 2)));
    EXPECT_FALSE(protocols.GetCaseExecutionProtocol(ProtocolID(v1, 2))) << "a missing protocol is an error";
    EXPECT_EQ(protocols.GetCaseExecutionProtocols(TestID(kShop, "Login", true)).value().size(), 2u);
    EXPECT_EQ(protocols.GetCaseExecutionProtocolsForProject(kShop).value().size(), 2u);
    // Same project and name, but the flag now says sequence: unlike in the case store, it
    // separates the results here.
    EXPECT_TRUE(protocols.GetSequenceExecutionProtocols(TestID(kShop, "Login", false)).value().empty());

    // The lister gives every version's protocols under the asked version, so numbering goes on.
    auto ids = protocols.GetTestVersionProtocols(v1).value();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ProtocolID(v1, 2));
    test::ProtocolNumbering numbering;
    // Numbers 1 and 2 are taken, so the next is 3, although version 1 itself holds a single
    // protocol.
    EXPECT_EQ(numbering.Next(protocols, v1).value(), 3);

    protocols.FailNext(Protocols::Op::GetTestVersionProtocols, Error("x"));
    // A new object, so that nothing the first one has read can answer in place of the failing
    // lister.
    test::ProtocolNumbering fresh;
    EXPECT_FALSE(fresh.Next(protocols, v1));
}

TEST(TasksFake, SavesFromOneReadDoNotOverwriteEachOther) {
    Tasks tasks;
    EXPECT_FALSE(tasks.Get("tess").value()) << "an unknown user has no list";
    tasks.KnownUser("tess");
    EXPECT_TRUE(tasks.Get("tess").value()->Tasks.empty());

    // The list is copied out of the store, so changes to the copies below reach the store only
    // through Add.
    task::List read = *tasks.Get("tess").value();
    task::List first = read;
    first.AddItem(ActorID("anna"), kShop, task::AssignedTester, task::TestCaseReference, "Login", Time{});
    // Built from the same read as the first list, so it knows nothing of "Login". Once the first
    // is saved this one is out of date, and Add refuses it instead of dropping that item.
    task::List second = read;
    second.AddItem(ActorID("anna"), kShop, task::AssignedTester, task::TestCaseReference, "Logout", Time{});
    ASSERT_TRUE(tasks.Add(first));
    EXPECT_FALSE(tasks.Add(second));

    // Reading again gives the current state, and a change made on top of it is accepted.
    task::List done = *tasks.Get("tess").value();
    done.Tasks[0].Done = true;
    ASSERT_TRUE(tasks.Add(done));
    auto got = *tasks.Get("tess").value();
    ASSERT_EQ(got.Tasks.size(), 1u);
    EXPECT_EQ(got.Tasks[0].Reference.ID, "Login");
    EXPECT_TRUE(got.Tasks[0].Done);

    task::List stranger = task::NewList("ghost");
    EXPECT_FALSE(tasks.Add(stranger));
    tasks.FailNext(Tasks::Op::Get, Error("x"));
    EXPECT_FALSE(tasks.Get("tess"));
}

}  // namespace
}  // namespace qrv::store::fakes
