// The contract of the comment store (CommentAdder, CommentChanger, TestCommentLister and the
// removal with a test), run against the SQL store and its fake.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/comments_sql.h"
#include "store/contract_test.h"
#include "store/fakes/fakes.h"

namespace qrv::store::contract {
namespace {

namespace comment = domain::comment;
namespace project = domain::project;
namespace test = domain::test;
using domain::id::ActorID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owner and name here are the ones projectWithMembers carries. GetComment looks a comment up
// through the project, so the two must stay equal or the reads by id find nothing.
const domain::id::ProjectID kShop(ActorID("alice"), "shop");
// Another project of the same owner, whose tests are the rows 11 of both kinds.
const domain::id::ProjectID kOther(ActorID("alice"), "other");
// Lies outside the ids 1 to 9 that the shop's tests take, so the rows of the other project can be
// inserted with fixed ids and never clash.
constexpr std::int64_t kOtherTest = 11;

// Comments refer to their test by row id and kind; the SQL backend stores the rows 1 to 9 of
// both in the shop, since a comment is only taken for a test that stands.
test::Case caseWith(std::int64_t id, int versions, const domain::id::ProjectID& of = kShop) {
    test::Case c;
    c.Id = id;
    c.Name = "case";
    c.Project = of;
    // Counts down so the newest version comes first: versions = 3 gives 3, 2, 1. With versions = 0
    // the loop never runs and the case has no version, which the refusal test relies on.
    for (int nr = versions; nr >= 1; --nr) c.TestCaseVersions.push_back(test::CaseVersion{.VersionNr = nr});
    return c;
}

test::Sequence sequenceWith(std::int64_t id, int versions, const domain::id::ProjectID& of = kShop) {
    test::Sequence s;
    s.Id = id;
    s.Name = "sequence";
    s.Project = of;
    // Same newest-first order as in caseWith; a sequence made with 2 versions lists 2, then 1, and
    // a comment on it is expected to carry 2.
    for (int nr = versions; nr >= 1; --nr) {
        test::SequenceVersion v;
        v.VersionNr = nr;
        s.SequenceVersions.push_back(v);
    }
    return s;
}

// Reduces comments to their texts, so one matcher checks both which comments came back and in
// which order.
std::vector<std::string> texts(const std::vector<comment::Comment>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Text);
    return out;
}

// Carries the name alone. An e-mail seen on an author read back must therefore come from the
// stored user, not from the argument given to InsertComment.
domain::user::User named(const std::string& name) { return domain::user::User{.Name = name}; }

// The stored users are those the SQL rows hold: the display name is the name.
struct SqlComments {
    static constexpr const char* kName = "Sql";
    SqlRows db;
    // The bool is there to have the inserts run while the members are initialised: after db, which
    // they need, and before store. The ids are set by hand so that they match those caseWith and
    // sequenceWith are given.
    bool testsStored = [this] {
        const std::int64_t project = db.Project(kShop);
        for (std::int64_t id = 1; id <= 9; ++id) {
            db.rows.Exec("INSERT INTO test_cases (id, project_id, name) VALUES (?, ?, ?)",
                         {id, project, "case " + std::to_string(id)});
            db.rows.Exec("INSERT INTO test_sequences (id, project_id, name) VALUES (?, ?, ?)",
                         {id, project, "sequence " + std::to_string(id)});
        }
        // One id, 11, is used in both tables, so a case and a sequence of the other project also
        // differ by kind alone.
        const std::int64_t other = db.Project(kOther);
        db.rows.Exec("INSERT INTO test_cases (id, project_id, name) VALUES (?, ?, 'case')", {kOtherTest, other});
        db.rows.Exec("INSERT INTO test_sequences (id, project_id, name) VALUES (?, ?, 'sequence')",
                     {kOtherTest, other});
        return true;
    }();
    // Declared after db because it is built on db's engine; members are destroyed in reverse
    // order, so the store also goes before the engine's owner.
    commentsSql store{db.rows.engine()};
    void User(const std::string& name) { db.User(name); }
};

struct FakeComments {
    static constexpr const char* kName = "Fake";
    // Must stand before store, which receives this pointer on construction. Users put in later
    // through User() go into the same object.
    std::shared_ptr<fakes::Users> users = std::make_shared<fakes::Users>();
    fakes::Comments store{users};
    void User(const std::string& name) {
        users->Put(domain::user::User{.DisplayName = name, .Name = name, .Email = name + "@example.org"});
    }
};

// Fixture over a backend B, which has to offer a member store and a User(name) call. A new fixture
// object is made for each test, so each starts with a backend of its own and no comments left by
// another.
template <class B>
class CommentStoreContract : public ::testing::Test {
protected:
    void SetUp() override {
        // The user "stranger" is left out on purpose: the reader test comments under that name to
        // see what an author who is not stored turns into.
        for (const char* name : {"alice", "bob", "carol"}) b.User(name);
    }
    // InsertComment fills in the record it is handed, so the returned comment holds the new id,
    // the test's id and kind, the version and the times, ready to compare with a later read.
    comment::Comment insert(const std::string& text, TestObject test, const std::string& by) {
        comment::Comment c{.Text = text};
        done(b.store.InsertComment(c, test, named(by)));
        return c;
    }
    // Without a reader the list comes back bare, with no authors, roles or requester; tests that
    // need those pass one.
    std::vector<comment::Comment> read(TestObject test, const CommentReader* reader = nullptr) {
        return ok(b.store.GetCommentsForTest(test, reader));
    }
    // alice is a Manager, bob holds a role the project no longer has, carol is no member.
    static project::Project projectWithMembers() {
        project::Project p;
        p.Owner = ActorID("alice");
        p.Name = "shop";
        p.Roles[project::RoleName("Manager")] =
            std::make_shared<project::Role>(project::Role{.Name = project::RoleName("Manager")});
        p.UserMembers[ActorID("alice")] = project::UserMembership{.User = ActorID("alice"), .Role = "Manager"};
        // The membership names its role by text, and "Gone" is no key in Roles, so looking the
        // role up finds nothing although bob is a member.
        p.UserMembers[ActorID("bob")] = project::UserMembership{.User = ActorID("bob"), .Role = "Gone"};
        return p;
    }
    B b;
};

using CommentBackends = ::testing::Types<SqlComments, FakeComments>;
// Runs the tests below once for SqlComments and once for FakeComments. A behaviour added to one
// backend alone fails for the other, which keeps the fake usable in place of the SQL store.
TYPED_TEST_SUITE(CommentStoreContract, CommentBackends, BackendName);

TYPED_TEST(CommentStoreContract, AdderWritesTheTestTheNewestVersionTheAuthorAndTheTimesBack) {
    test::Case c = caseWith(7, 3);
    comment::Comment got = this->insert("first!", c, "alice");
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.TestId, 7);
    EXPECT_TRUE(got.IsCase);
    EXPECT_EQ(got.TestVersionNr, 3);
    EXPECT_EQ(got.AuthorId, "alice");
    EXPECT_FALSE(got.CreatedAt.IsZero());
    EXPECT_EQ(got.CreatedAt, got.UpdatedAt);

    // The checks above look at the record InsertComment filled in; this read shows that the same
    // values were stored.
    auto read = this->read(c);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Id, got.Id);
    EXPECT_EQ(read[0].Text, "first!");
    EXPECT_EQ(read[0].TestVersionNr, 3);
    EXPECT_EQ(read[0].Author, nullptr) << "without a reader no author is read";
}

TYPED_TEST(CommentStoreContract, ListerGivesTheCommentsOfOneTestInTheOrderMadeCasesAndSequencesApart) {
    // Case and sequence share row id 1, so a store that matched on the id without the kind would
    // mix the three comments.
    test::Case c = caseWith(1, 1);
    test::Sequence s = sequenceWith(1, 2);
    this->insert("on the case", c, "alice");
    this->insert("on the sequence", s, "bob");
    this->insert("case again", c, "bob");

    EXPECT_THAT(texts(this->read(c)), ElementsAre("on the case", "case again"));
    auto onSequence = this->read(s);
    ASSERT_EQ(onSequence.size(), 1u);
    EXPECT_FALSE(onSequence[0].IsCase);
    EXPECT_EQ(onSequence[0].TestVersionNr, 2);
    // A test without comments gives an empty list, not an error.
    EXPECT_THAT(this->read(caseWith(2, 1)), IsEmpty());
}

TYPED_TEST(CommentStoreContract, AReaderGetsAuthorsRolesAndItselfAsRequester) {
    test::Case c = caseWith(9, 1);
    // The insertion order fixes the indexes used below: 0 alice, 1 bob, 2 carol, 3 stranger.
    for (const char* by : {"alice", "bob", "carol", "stranger"}) this->insert(std::string("by ") + by, c, by);

    auto project = this->projectWithMembers();
    // The reader holds a plain pointer to the local project, which therefore has to outlive the
    // read.
    CommentReader reader{.User = std::make_shared<domain::user::User>(named("carol")), .Project = &project};
    auto read = this->read(c, &reader);
    ASSERT_EQ(read.size(), 4u);
    ASSERT_NE(read[0].Author, nullptr);
    EXPECT_EQ(read[0].Author->Name, "alice");
    EXPECT_EQ(read[0].Author->Email, "alice@example.org");
    ASSERT_NE(read[0].AuthorRole, nullptr);
    EXPECT_EQ(read[0].AuthorRole->Name, project::RoleName("Manager"));
    EXPECT_EQ(read[1].AuthorRole, nullptr) << "a role the project lacks counts as none";
    EXPECT_EQ(read[2].AuthorRole, nullptr) << "no membership, no role";
    ASSERT_NE(read[3].Author, nullptr);
    EXPECT_EQ(*read[3].Author, domain::user::User{}) << "an author not stored is an empty user";
    for (const auto& cm : read) {
        ASSERT_NE(cm.Requester, nullptr);
        EXPECT_EQ(cm.Requester->Name, "carol");
    }

    // A reader with both fields null is not the same as no reader: authors are still read, while
    // role and requester stay null.
    CommentReader anonymous{.User = nullptr, .Project = nullptr};
    for (const auto& cm : this->read(c, &anonymous)) {
        EXPECT_EQ(cm.Requester, nullptr);
        EXPECT_NE(cm.Author, nullptr);
        EXPECT_EQ(cm.AuthorRole, nullptr);
    }
}

TYPED_TEST(CommentStoreContract, ChangerReadsByIdAndAnUnknownIdGivesOnlyThatId) {
    comment::Comment made = this->insert("hello", caseWith(9, 1), "alice");
    auto project = this->projectWithMembers();
    auto got = ok(this->b.store.GetComment(made.Id, &project));
    EXPECT_EQ(got.Text, "hello");
    ASSERT_NE(got.Author, nullptr);
    EXPECT_EQ(got.Author->Name, "alice");
    EXPECT_NE(got.AuthorRole, nullptr);

    // One comment is stored in this test, so an id 100 higher belongs to none. The call succeeds
    // and hands the asked id back with everything else at its default.
    auto missing = ok(this->b.store.GetComment(made.Id + 100, &project));
    EXPECT_EQ(missing.Id, made.Id + 100);
    EXPECT_EQ(missing.AuthorId, "");
    EXPECT_EQ(missing.Text, "");
    EXPECT_EQ(missing.TestId, 0);
    EXPECT_EQ(missing.Author, nullptr);
}

// The id comes from a client: a comment is found only through the project of its test, and a
// comment of another project reads as no comment at all.
TYPED_TEST(CommentStoreContract, ChangerFindsACommentOnlyThroughItsOwnProject) {
    auto shop = this->projectWithMembers();
    // The copy keeps owner, roles and members and differs in name alone, so a comment that is not
    // found below is held back by the project and not by a lacking membership.
    project::Project other = shop;
    other.Name = "other";
    const comment::Comment onShopCase = this->insert("shop case", caseWith(9, 1), "alice");
    const comment::Comment onShopSequence = this->insert("shop sequence", sequenceWith(9, 1), "alice");
    const comment::Comment onOtherCase = this->insert("other case", caseWith(kOtherTest, 1, kOther), "alice");
    const comment::Comment onOtherSequence =
        this->insert("other sequence", sequenceWith(kOtherTest, 1, kOther), "alice");
    struct Row {
        const char* what;
        std::int64_t id;
        const project::Project* project;
        std::string text;  // empty: none found
    };
    const Row rows[] = {
        {"a case's comment in its project", onShopCase.Id, &shop, "shop case"},
        {"a sequence's comment in its project", onShopSequence.Id, &shop, "shop sequence"},
        {"another project's case comment", onOtherCase.Id, &shop, ""},
        {"another project's sequence comment", onOtherSequence.Id, &shop, ""},
        {"the other project reads its own", onOtherCase.Id, &other, "other case"},
        {"the other project reads no shop comment", onShopSequence.Id, &other, ""},
        {"no project", onShopCase.Id, nullptr, ""},
    };
    // The asked id comes back whether or not a comment is found, so it says nothing about success.
    // The texts stored above are all non-empty, which lets an empty text stand for "none found".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = ok(this->b.store.GetComment(row.id, row.project));
        EXPECT_EQ(got.Id, row.id);
        EXPECT_EQ(got.Text, row.text);
        // For a comment that is not found, author and test must be blank too, so that nothing of
        // the other project's row shows.
        if (row.text.empty()) {
            EXPECT_EQ(got.AuthorId, "");
            EXPECT_EQ(got.TestId, 0);
        }
    }
}

TYPED_TEST(CommentStoreContract, ChangerWritesTheNonEmptyTextAndTheEditFlag) {
    comment::Comment made = this->insert("original", caseWith(9, 1), "alice");
    // Copying the stored record keeps its id, by which the update finds the row.
    comment::Comment edited = made;
    edited.Text = "edited";
    edited.IsEdit = true;
    done(this->b.store.UpdateComment(edited));
    const auto project = this->projectWithMembers();
    auto got = ok(this->b.store.GetComment(made.Id, &project));
    EXPECT_EQ(got.Text, "edited");
    EXPECT_TRUE(got.IsEdit);
    EXPECT_EQ(got.CreatedAt, made.CreatedAt);

    // Starts from the first record again, whose text was "original". Reading "edited" afterwards
    // shows that the empty text left the column alone, while the false flag was written over the
    // true one.
    comment::Comment emptied = made;
    emptied.Text = "";
    emptied.IsEdit = false;
    done(this->b.store.UpdateComment(emptied));
    got = ok(this->b.store.GetComment(made.Id, &project));
    EXPECT_EQ(got.Text, "edited");
    EXPECT_FALSE(got.IsEdit);
}

TYPED_TEST(CommentStoreContract, DeletingTheCommentsOfATestLeavesTheOthers) {
    // Both tests have row id 5, so the deletion has to respect the kind as well as the id to leave
    // the sequence's comment standing.
    test::Case c = caseWith(5, 1);
    test::Sequence s = sequenceWith(5, 1);
    this->insert("one", c, "alice");
    this->insert("two", c, "bob");
    this->insert("stays", s, "alice");
    done(this->b.store.DeleteCommentsForTest(c));
    EXPECT_THAT(this->read(c), IsEmpty());
    EXPECT_THAT(texts(this->read(s)), ElementsAre("stays"));
    done(this->b.store.DeleteCommentsForTest(c));  // nothing to delete is no error
}

TYPED_TEST(CommentStoreContract, TestsWithoutVersionsOrNoTestAreRefused) {
    comment::Comment c{.Text = "x"};
    // With no version there is no number to store with the comment, so the insert fails for either
    // kind even though row 3 exists in both tables.
    EXPECT_FALSE(this->b.store.InsertComment(c, caseWith(3, 0), named("alice")).has_value());
    EXPECT_FALSE(this->b.store.InsertComment(c, sequenceWith(3, 0), named("alice")).has_value());
    // An empty TestObject holds neither case nor sequence. Its message here lacks the "or testId"
    // that listing and deleting report, so the two texts are checked apart.
    auto notATest = this->b.store.InsertComment(c, TestObject{}, named("alice"));
    ASSERT_FALSE(notATest.has_value());
    EXPECT_EQ(notATest.error().Text(), "Error while casting test to case or sequence for Id generation");
    const std::string castError = "Error while casting test to case or sequence or testId for Id generation";
    auto list = this->b.store.GetCommentsForTest(TestObject{}, nullptr);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), castError);
    auto del = this->b.store.DeleteCommentsForTest(TestObject{});
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().Text(), castError);
    // The refused inserts must have left no comment behind on case 3.
    EXPECT_THAT(this->read(caseWith(3, 1)), IsEmpty());
}

}  // namespace
}  // namespace qrv::store::contract
