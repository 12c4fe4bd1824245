/*
 * Runs the SQL comment store on a fixture database whose rows the tests can also change and count
 * directly. CommentStoreTest stores users, a project and its cases and sequences, then opens the
 * store on the same engine; comments go in through its insert helper and are read back by test or
 * by id. Direct statements mark rows deleted, set back times or rename a user, and the next read
 * must reflect that. StatementCounter shows how many statements a read took, which is how the kept
 * lists are told from fresh ones.
 */
#include "store/comments_sql.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/casefixture_test.h"

namespace qrv::store {
namespace {

using namespace casetesting;
namespace comment = domain::comment;

// Comments refer to their test by row id and kind; the fixture stores the rows 1 to 9 of both.
test::Case caseWith(std::int64_t id, int versions) {
    test::Case c;
    c.Id = id;
    c.Name = "case";
    // Newest version first: caseWith(7, 3) holds 3, 2, 1, and a comment on it is expected to carry
    // 3. Zero versions leave the list empty, for the tests of refused inserts.
    for (int nr = versions; nr >= 1; --nr) c.TestCaseVersions.push_back(caseVersion(nr, "v"));
    return c;
}

test::Sequence sequenceWith(std::int64_t id, int versions) {
    test::Sequence s;
    s.Id = id;
    s.Name = "sequence";
    // Counts down as in caseWith, so the first entry is the newest version.
    for (int nr = versions; nr >= 1; --nr) {
        test::SequenceVersion v;
        v.VersionNr = nr;
        s.SequenceVersions.push_back(v);
    }
    return s;
}

// Lets a test compare the content and the order of a list in one expectation.
std::vector<std::string> texts(const std::vector<comment::Comment>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Text);
    return out;
}

// The member initialisers do the set-up and depend on their order: users first, then the project
// that needs alice's id, then the tests that need the project's row, and last the store. Moving
// one above what it uses would read a member not yet initialised.
class CommentStoreTest : public CaseStoreFixture {
protected:
    std::int64_t aliceID = addUser("alice");
    std::int64_t bobID = addUser("bob");
    std::int64_t carolID = addUser("carol");
    std::int64_t shopRow = addProject(aliceID, "shop");
    // Holds a value just so that the inserts run at this point of the initialisation. Explicit ids
    // make the rows match the ids the tests pass to caseWith and sequenceWith.
    bool testsStored = [this] {
        for (std::int64_t id = 1; id <= 9; ++id) {
            exec("INSERT INTO test_cases (id, project_id, name) VALUES (?, ?, ?)", id, shopRow,
                 "case " + std::to_string(id));
            exec("INSERT INTO test_sequences (id, project_id, name) VALUES (?, ?, ?)", id, shopRow,
                 "sequence " + std::to_string(id));
        }
        return true;
    }();
    commentsSql comments{e};
    // The display name equals the one the stored row is expected to give back, as the test of kept
    // lists compares it; bob and carol carry their names alone.
    domain::user::User alice{.DisplayName = "Display alice", .Name = "alice"};
    domain::user::User bob{.Name = "bob"};
    domain::user::User carol{.Name = "carol"};

    comment::Comment insert(const std::string& text, TestObject test, const domain::user::User& by) {
        comment::Comment c{.Text = text};
        auto st = comments.InsertComment(c, test, by);
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and do not compile
        // in a function that returns one. On failure the comment is still returned, without a
        // usable id.
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
        return c;
    }

    // alice is a Manager, bob holds a role the project no longer has, carol is no member.
    std::shared_ptr<project::Project> projectWithMembers() {
        // Readers are given the plain pointer from get(), so a test has to keep this shared
        // pointer for as long as it reads.
        auto p = std::make_shared<project::Project>();
        p->Owner = ActorID("alice");
        p->Name = "shop";
        p->Roles[project::RoleName("Manager")] =
            std::make_shared<project::Role>(project::Role{.Name = project::RoleName("Manager")});
        p->UserMembers[ActorID("alice")] = project::UserMembership{.User = ActorID("alice"), .Role = "Manager"};
        // "Gone" has no entry in Roles; bob thus stands for a member whose role cannot be found,
        // unlike carol, who has no membership at all.
        p->UserMembers[ActorID("bob")] = project::UserMembership{.User = ActorID("bob"), .Role = "Gone"};
        return p;
    }
};

TEST_F(CommentStoreTest, InsertWritesTheTestAuthorIdAndTimesBack) {
    test::Case c = caseWith(7, 3);
    comment::Comment got = insert("first!", c, alice);
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.TestId, 7);
    EXPECT_TRUE(got.IsCase);
    EXPECT_EQ(got.TestVersionNr, 3);
    EXPECT_EQ(got.AuthorId, "alice");
    EXPECT_FALSE(got.CreatedAt.IsZero());
    EXPECT_EQ(got.CreatedAt, got.UpdatedAt);
    // A zero deletion time is what marks a comment as live.
    EXPECT_TRUE(got.DeletedAt.IsZero());

    auto read = comments.GetCommentsForTest(c, nullptr);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].Id, got.Id);
    // The time in the record and the one read from the table must agree exactly, so InsertComment
    // may not hand back a finer time than the column keeps.
    EXPECT_EQ((*read)[0].CreatedAt, got.CreatedAt);
    EXPECT_EQ((*read)[0].Author, nullptr);  // without entities no author is read
}

TEST_F(CommentStoreTest, CasesAndSequencesOfEqualRowIdsStayApart) {
    // Equal row ids in two tables: the kind stored with the comment is all that separates them.
    test::Case c = caseWith(1, 1);
    test::Sequence s = sequenceWith(1, 2);
    insert("on the case", c, alice);
    insert("on the sequence", s, bob);
    insert("case again", c, bob);

    auto onCase = comments.GetCommentsForTest(c, nullptr);
    ASSERT_TRUE(onCase.has_value());
    EXPECT_THAT(texts(*onCase), ::testing::ElementsAre("on the case", "case again"));
    auto onSequence = comments.GetCommentsForTest(s, nullptr);
    ASSERT_TRUE(onSequence.has_value());
    ASSERT_EQ(onSequence->size(), 1u);
    EXPECT_FALSE((*onSequence)[0].IsCase);
    EXPECT_EQ((*onSequence)[0].TestVersionNr, 2);

    // Case 2 is stored but has no comments, which gives an empty list and no error.
    auto none = comments.GetCommentsForTest(caseWith(2, 1), nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(CommentStoreTest, VersionNumberIsTheNewestWhenTheCommentWasMade) {
    test::Case c = caseWith(4, 1);
    insert("early", c, alice);
    // Stands for the same row 4 after two more versions. The first comment must still read 1
    // afterwards, so the number is fixed when the comment is made and not looked up on reading.
    c = caseWith(4, 3);
    insert("late", c, alice);
    auto read = comments.GetCommentsForTest(c, nullptr);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].TestVersionNr, 1);
    EXPECT_EQ((*read)[1].TestVersionNr, 3);
}

TEST_F(CommentStoreTest, ReadWithEntitiesFillsAuthorsRolesAndRequester) {
    test::Case c = caseWith(9, 1);
    insert("by alice", c, alice);
    insert("by bob", c, bob);
    insert("by carol", c, carol);
    // No user row exists for this name. The insert takes it all the same, and the read below has
    // to cope with an author it cannot find.
    insert("by a stranger", c, domain::user::User{.Name = "stranger"});

    auto project = projectWithMembers();
    CommentReader reader{.User = std::make_shared<domain::user::User>(carol), .Project = project.get()};
    auto read = comments.GetCommentsForTest(c, &reader);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 4u);
    const auto& a = (*read)[0];
    ASSERT_NE(a.Author, nullptr);
    EXPECT_EQ(a.Author->Name, "alice");
    EXPECT_EQ(a.Author->Email, "alice@example.org");
    ASSERT_NE(a.AuthorRole, nullptr);
    EXPECT_EQ(a.AuthorRole->Name, project::RoleName("Manager"));
    // A role the project lacks counts as none; so does no membership.
    EXPECT_NE((*read)[1].Author, nullptr);
    EXPECT_EQ((*read)[1].AuthorRole, nullptr);
    EXPECT_EQ((*read)[2].AuthorRole, nullptr);
    // An author who is not stored still gets an (empty) user.
    ASSERT_NE((*read)[3].Author, nullptr);
    // The author pointer is set but points to a default user, so code that shows comments need not
    // test it for null after a read with a reader.
    EXPECT_EQ(*(*read)[3].Author, domain::user::User{});
    for (const auto& cm : *read) {
        ASSERT_NE(cm.Requester, nullptr);
        EXPECT_EQ(cm.Requester->Name, "carol");
    }

    // Neither user nor project: authors are still filled in, requester and role stay null.
    CommentReader anonymous{.User = nullptr, .Project = nullptr};
    auto anon = comments.GetCommentsForTest(c, &anonymous);
    ASSERT_TRUE(anon.has_value());
    for (const auto& cm : *anon) {
        EXPECT_EQ(cm.Requester, nullptr);
        EXPECT_NE(cm.Author, nullptr);
        EXPECT_EQ(cm.AuthorRole, nullptr);
    }
}

TEST_F(CommentStoreTest, AuthorsOfAListAreReadInOneStatement) {
    test::Case c = caseWith(9, 1);
    auto project = projectWithMembers();
    CommentReader reader{.User = std::make_shared<domain::user::User>(carol), .Project = project.get()};
    // The counter lives for one call of the lambda, so each result covers a single read of the
    // list and none of the inserts between.
    auto statements = [&] {
        platform::sql::StatementCounter counter;
        auto read = comments.GetCommentsForTest(c, &reader);
        EXPECT_TRUE(read.has_value());
        return counter.Statements();
    };
    insert("first", c, alice);
    // Baseline with one comment and one author. The inserts that follow are writes, so the second
    // measurement is again a real read and not a kept list.
    const auto few = statements();
    // Five rounds add 15 comments and seven further authors: bob, carol and "someone 0" to
    // "someone 4". With alice that is 16 comments by eight authors, enough for a query per author
    // to show up in the count.
    for (int i = 0; i < 5; ++i) {
        insert("by bob " + std::to_string(i), c, bob);
        insert("by carol " + std::to_string(i), c, carol);
        insert("by someone " + std::to_string(i), c, domain::user::User{.Name = "someone " + std::to_string(i)});
    }
    EXPECT_EQ(statements(), few);
    // Two statements fit one for the comments and one for all their authors together; the equality
    // above alone would also hold if both reads were served without any.
    EXPECT_EQ(few, 2);
}

// A list read again between writes needs no statement and is a copy of its own: each comment
// with an author object of its own, the role and requester of the reader asking; any write is
// seen by the next read.
TEST_F(CommentStoreTest, KeptListsAreCopiesForEachReaderUntilAWrite) {
    test::Case c = caseWith(9, 1);
    insert("first", c, alice);
    // Both comments are by alice on purpose: a list that shared one author object among them would
    // fail the pointer comparison below.
    insert("second", c, alice);
    auto project = projectWithMembers();
    CommentReader reader{.User = std::make_shared<domain::user::User>(carol), .Project = project.get()};
    auto first = comments.GetCommentsForTest(c, &reader);
    ASSERT_TRUE(first && first->size() == 2u);
    EXPECT_NE((*first)[0].Author, (*first)[1].Author);
    (*first)[0].Author->DisplayName = "changed in the copy";
    (*first)[0].Text = "changed in the copy";
    {
        platform::sql::StatementCounter counter;
        // Another user and no project, so a role or requester left over from the first reader
        // would be noticed.
        CommentReader other{.User = std::make_shared<domain::user::User>(bob), .Project = nullptr};
        auto again = comments.GetCommentsForTest(c, &other);
        ASSERT_TRUE(again && again->size() == 2u);
        // No write lies between the two reads, so this one is answered from the kept list. The
        // changes made to the first result must not appear in it.
        EXPECT_EQ(counter.Statements(), 0);
        EXPECT_EQ((*again)[0].Text, "first");
        EXPECT_EQ((*again)[0].Author->DisplayName, "Display alice");
        EXPECT_EQ((*again)[0].AuthorRole, nullptr);
        EXPECT_EQ((*again)[0].Requester->Name, "bob");
    }
    // Asks with the first reader again: the role is back, so it is worked out for the reader at
    // hand and not kept with the list.
    auto withRole = comments.GetCommentsForTest(c, &reader);
    ASSERT_TRUE(withRole && !withRole->empty());
    ASSERT_NE((*withRole)[0].AuthorRole, nullptr);
    EXPECT_EQ((*withRole)[0].AuthorRole->Name, project::RoleName("Manager"));

    insert("third", c, bob);
    // This write does not pass through the comment store, just through the same engine. The kept
    // authors must still be dropped, or the next read would show the old display name.
    ASSERT_TRUE(e.Run([](platform::sql::Session& s) -> platform::sql::Status {
        auto n = s.Exec("UPDATE users SET display_name = 'renamed' WHERE name = 'alice'");
        if (!n) return std::unexpected(n.error());
        return {};
    }));
    auto written = comments.GetCommentsForTest(c, &reader);
    ASSERT_TRUE(written);
    EXPECT_EQ(texts(*written), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ((*written)[0].Author->DisplayName, "renamed");
}

TEST_F(CommentStoreTest, GetCommentByIdWithAuthorAndRole) {
    test::Case c = caseWith(9, 1);
    comment::Comment made = insert("hello", c, alice);
    auto project = projectWithMembers();
    auto got = comments.GetComment(made.Id, project.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text, "hello");
    ASSERT_NE(got->Author, nullptr);
    EXPECT_EQ(got->Author->Name, "alice");
    ASSERT_NE(got->AuthorRole, nullptr);

    // A member whose role the project lacks: the author, without a role.
    project->UserMembers[ActorID("alice")].Role = "Gone";
    // Asks for the same comment after the member's role was changed in the project object. The
    // role has to come from the project passed in, so it is now missing while the author remains.
    auto without = comments.GetComment(made.Id, project.get());
    ASSERT_TRUE(without.has_value());
    EXPECT_NE(without->Author, nullptr);
    EXPECT_EQ(without->AuthorRole, nullptr);

    // An id that no comment has is not an error: the result carries this id and defaults for the
    // rest.
    auto missing = comments.GetComment(made.Id + 100, project.get());
    ASSERT_TRUE(missing.has_value());
    comment::Comment only;
    only.Id = made.Id + 100;
    EXPECT_EQ(missing->Id, only.Id);
    EXPECT_EQ(missing->AuthorId, "");
    EXPECT_EQ(missing->Text, "");
    EXPECT_EQ(missing->TestId, 0);
    EXPECT_EQ(missing->Author, nullptr);
}

// A comment of a case that was deleted is none, though its row is kept; so is one of a project
// no longer stored, and one marked deleted.
TEST_F(CommentStoreTest, GetCommentFindsNoCommentOfADeletedTestOrProject) {
    const auto project = projectWithMembers();
    const comment::Comment onCase = insert("on a case", caseWith(3, 1), alice);
    const comment::Comment onSequence = insert("on a sequence", sequenceWith(4, 1), alice);
    const comment::Comment marked = insert("marked", caseWith(5, 1), alice);
    // Sets the deletion mark directly and keeps the row, so the look-up has to heed the mark and
    // cannot rely on the row being gone.
    exec("UPDATE comment SET deleted_at = '2020-01-01 00:00:00' WHERE id = ?", marked.Id);
    // Shows that the comment can be found first; otherwise the check after the case is marked
    // deleted would prove nothing.
    ASSERT_EQ(comments.GetComment(onCase.Id, project.get())->Text, "on a case");
    exec("UPDATE test_cases SET deleted = 1 WHERE id = 3");
    // The stored tests have ids from 1 up, so a test id of 0 means that no comment was found.
    EXPECT_EQ(comments.GetComment(onCase.Id, project.get())->TestId, 0);
    EXPECT_EQ(comments.GetComment(onSequence.Id, project.get())->Text, "on a sequence");
    EXPECT_EQ(comments.GetComment(marked.Id, project.get())->TestId, 0);

    // A copy of the project itself, not of the pointer, so the new name leaves the original alone.
    // The sequence's comment is still live, and the unknown project name is the sole reason it is
    // not found.
    auto gone = *project;
    gone.Name = "gone";
    auto none = comments.GetComment(onSequence.Id, &gone);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->TestId, 0);
}

TEST_F(CommentStoreTest, UpdateWritesNonEmptyFieldsAndBothFlags) {
    test::Case c = caseWith(9, 1);
    comment::Comment made = insert("original", c, alice);
    // Sets both times far back, so a renewed change time is plainly later and the test need not
    // wait for the clock to move.
    exec("UPDATE comment SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00' WHERE id = ?",
         made.Id);

    comment::Comment edited = made;
    edited.Text = "edited";
    edited.IsEdit = true;
    edited.CreatedAt = at(1);  // never written by an update
    ASSERT_TRUE(comments.UpdateComment(edited).has_value());
    const auto project = projectWithMembers();
    auto got = comments.GetComment(made.Id, project.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text, "edited");
    EXPECT_TRUE(got->IsEdit);
    // 1577836800 is 2020-01-01 00:00:00 UTC in Unix seconds, the time set directly above. Neither
    // the record's at(1) nor the time of the update may have replaced it.
    EXPECT_EQ(got->CreatedAt, at(1577836800));
    EXPECT_GT(got->UpdatedAt.Unix(), 1577836800);

    // An emptied text keeps the stored one while the flags are written, false ones too.
    comment::Comment emptied = made;
    // The record came from the insert, so its text was "original"; the stored "edited" must
    // survive the empty value.
    emptied.Text = "";
    emptied.IsEdit = false;
    ASSERT_TRUE(comments.UpdateComment(emptied).has_value());
    got = comments.GetComment(made.Id, project.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text, "edited");
    EXPECT_FALSE(got->IsEdit);
}

TEST_F(CommentStoreTest, DeleteCommentsForTestLeavesNoneOfThemInTheTable) {
    test::Case c = caseWith(5, 1);
    test::Sequence s = sequenceWith(5, 1);
    insert("one", c, alice);
    insert("two", c, bob);
    insert("stays", s, alice);
    ASSERT_TRUE(comments.DeleteCommentsForTest(c).has_value());
    // Counts in the table itself, because a list would look just as empty if the rows were merely
    // marked deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE test_id = 5 AND is_case = 1"), 0);
    // The sequence has the same row id 5, so its comment stays only if the deletion also matches
    // on the kind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE test_id = 5 AND is_case = 0"), 1);
    auto read = comments.GetCommentsForTest(c, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->empty());
    // Nothing to delete is no error.
    EXPECT_TRUE(comments.DeleteCommentsForTest(c).has_value());
}

// A test deleted before the comment's write (a case's row marked, a sequence's row gone) is
// refused with the store's "no test … with name" error, which the pages answer 409.
TEST_F(CommentStoreTest, ATestDeletedMeanwhileTakesNoComment) {
    // The two kinds are taken away differently: the case keeps its row with a mark, the sequence
    // loses its row. An insert has to notice both.
    exec("UPDATE test_cases SET deleted = 1 WHERE id = 2");
    exec("DELETE FROM test_sequences WHERE id = 2");
    comment::Comment c{.Text = "x"};
    auto onCase = comments.InsertComment(c, caseWith(2, 1), alice);
    ASSERT_FALSE(onCase.has_value());
    // Looks for a part of the message, leaving the text around it free. The name is that of the
    // object passed in, "case", and not the stored row's "case 2".
    EXPECT_NE(onCase.error().Text().find("no test case with name \"case\""), std::string::npos)
        << onCase.error().Text();
    auto onSequence = comments.InsertComment(c, sequenceWith(2, 1), alice);
    ASSERT_FALSE(onSequence.has_value());
    EXPECT_NE(onSequence.error().Text().find("no test sequence with name \"sequence\""), std::string::npos)
        << onSequence.error().Text();
    EXPECT_EQ(rows("comment"), 0);
    // Counter-check: the same store does accept a comment on a test that stands, so the refusals
    // above come from the deleted tests.
    insert("on a standing case", caseWith(1, 1), alice);
    EXPECT_EQ(rows("comment"), 1);
}

TEST_F(CommentStoreTest, RefusedTestsStoreNothing) {
    comment::Comment c{.Text = "x"};
    // Row 3 is stored and live, so the refusal comes from the lack of a version and not from a
    // missing test.
    auto noVersions = comments.InsertComment(c, caseWith(3, 0), alice);
    ASSERT_FALSE(noVersions.has_value());
    auto noSequenceVersions = comments.InsertComment(c, sequenceWith(3, 0), alice);
    ASSERT_FALSE(noSequenceVersions.has_value());

    auto notATest = comments.InsertComment(c, TestObject{}, alice);
    ASSERT_FALSE(notATest.has_value());
    EXPECT_EQ(notATest.error().Text(), "Error while casting test to case or sequence for Id generation");
    const std::string castError = "Error while casting test to case or sequence or testId for Id generation";
    auto list = comments.GetCommentsForTest(TestObject{}, nullptr);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), castError);
    auto del = comments.DeleteCommentsForTest(TestObject{});
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().Text(), castError);
    // Counts the whole table, so a comment stored under any test id or kind by one of the refused
    // calls would show.
    EXPECT_EQ(rows("comment"), 0);
}

}  // namespace
}  // namespace qrv::store
