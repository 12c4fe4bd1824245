/*
 * Runs the SQL sequence store against the fixture's database and its two projects, saving
 * sequences through Add and checking what Get, List, Exists, Rename and Delete make of them. SetUp
 * stores two cases, and the tests list them in sequences built by the two free helpers. Reads
 * through mustGet show the assembled value, while row counts on the tables show what a save, a
 * refusal or a delete left behind. The cases have to be stored before a sequence lists them,
 * because a save looks each one up by project and name.
 */
#include "store/sequences_sql.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/casefixture_test.h"
#include "store/cases_sql.h"
#include "store/caseversions.h"
#include "store/comments_sql.h"

namespace qrv::store {
namespace {

using namespace casetesting;
using ::testing::ElementsAre;

using store::testing::oneError;

// Derives the remaining fields from the number so that versions can be told apart after a read:
// number 1 gives "sequence message 1", a minor version and the date at(1710000001), while number 2
// gives a version that is not minor.
test::SequenceVersion sequenceVersion(int nr, const std::string& description, std::vector<test::Case> cases) {
    test::SequenceVersion v;
    v.VersionNr = nr;
    v.Description = description;
    v.Message = "sequence message " + std::to_string(nr);
    v.IsMinor = nr % 2 == 1;
    v.CreationDate = at(1710000000 + nr);
    v.Cases = test::ListCases(std::move(cases));
    return v;
}

// Takes the versions in the order they came about and stores them reversed, since the store counts
// on the newest at the front: {v1, v2} becomes SequenceVersions [v2, v1]. Labels carry just a
// name, so a description or colour seen after a read must come from the project's stored label.
test::Sequence makeSequence(const ProjectID& pid, const std::string& name,
                            std::vector<test::SequenceVersion> oldestFirst,
                            const std::vector<std::string>& labels = {}) {
    test::Sequence s;
    s.Name = name;
    s.Project = pid;
    for (const auto& l : labels) s.Labels.push_back(project::Label{.Name = l});
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) s.SequenceVersions.push_back(*it);
    return s;
}

// Both stores run on the fixture's one engine, so a case changed through one is seen by the next
// read of the other.
class SequenceStoreTest : public TwoProjectsFixture {
protected:
    casesSQL cases{e, std::make_shared<commentsSql>(e)};
    sequencesSQL sequences{e, std::make_shared<commentsSql>(e)};
    // Copies read back from the store in SetUp, so they carry their row ids, unlike what makeCase
    // builds.
    test::Case login, pay;

    // The two cases differ on purpose in variants and duration: Login lists linux and mac, Pay
    // linux alone, so a sequence of both can be checked for the variants they share and for the
    // sum of their times.
    void SetUp() override {
        addSUTVersion(shop, "1.0", {"linux", "mac"});
        addLabel(shop, "smoke", "quick", "123456");
        addLabel(shop, "nightly");
        auto lv = caseVersion(1, "log in", 2);
        lv.Versions["1.0"] = sut("1.0", {"linux", "mac"});
        // Ninety minutes in nanoseconds, 90 * 60,000,000,000; Pay below gets forty-five.
        lv.Duration = domain::duration::Duration(std::int64_t{90} * 60'000'000'000);
        auto pv = caseVersion(1, "pay", 1);
        pv.Versions["1.0"] = sut("1.0", {"linux"});
        pv.Duration = domain::duration::Duration(std::int64_t{45} * 60'000'000'000);
        // An ASSERT that fails in SetUp makes GoogleTest skip the test body, so no test runs
        // without its cases.
        ASSERT_TRUE(cases.Add(makeCase(pid, "Login", {lv})).has_value());
        ASSERT_TRUE(cases.Add(makeCase(pid, "Pay", {pv})).has_value());
        login = mustGetCase("Login");
        pay = mustGetCase("Pay");
    }

    // Returns a value, so it can't use ASSERT, which needs a void function. It records the failure
    // and gives back an empty case, and the calling test runs on.
    test::Case mustGetCase(const std::string& name) {
        auto got = cases.Get(domain::id::NewTestID(pid, name, true));
        if (!got || !*got) {
            ADD_FAILURE() << "case " << name << " not found";
            return {};
        }
        return **got;
    }
    // Keeps two kinds of failure apart: a store error is reported with its text, while a nullopt
    // gives only the "not found" message. The false flag marks the id as a sequence's, where
    // mustGetCase passes true.
    test::Sequence mustGet(const std::string& name) {
        auto got = sequences.Get(domain::id::NewTestID(pid, name, false));
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
        if (!got || !*got) {
            ADD_FAILURE() << "sequence " << name << " not found";
            return {};
        }
        return **got;
    }
};

TEST_F(SequenceStoreTest, RoundTripOfSeveralVersions) {
    auto v1 = sequenceVersion(1, "first", {login});
    v1.Preconditions = {test::Precondition{.Content = "logged out"}, test::Precondition{.Content = "cart empty"}};
    // Version 1 names two testers, but only bob is expected back below. An unknown tester, like
    // the label "missing", is left out without failing the save.
    v1.Tester["bob"] = tester("bob");
    v1.Tester["ghost"] = tester("ghost");
    // Pay stands at positions 0 and 2, which checks that a repeated case keeps both places and
    // counts twice in the duration.
    auto v2 = sequenceVersion(2, "second", {pay, login, pay});
    v2.Tester["alice"] = tester("alice");
    v2.Tester["bob"] = tester("bob");
    test::Sequence s = makeSequence(pid, "Buy things", {v1, v2}, {"smoke", "missing"});
    // With no id of its own the sequence gets a generated one, hence the check for an id above 0.
    s.Id = 0;
    ASSERT_TRUE(sequences.Add(s).has_value());

    test::Sequence got = mustGet("Buy things");
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.ProjectId, shop);
    EXPECT_EQ(got.Project, pid);
    ASSERT_EQ(got.Labels.size(), 1u);
    EXPECT_EQ(got.Labels[0], (project::Label{.Name = "smoke", .Description = "quick", .Color = "123456"}));
    ASSERT_EQ(got.SequenceVersions.size(), 2u);
    const auto& n2 = got.SequenceVersions[0];
    const auto& n1 = got.SequenceVersions[1];
    EXPECT_EQ(n2.VersionNr, 2);
    EXPECT_EQ(n1.VersionNr, 1);
    // buildSequenceVersions does not fill Testsequence, so this covers the later step of the read
    // that names the owner.
    for (const auto& v : got.SequenceVersions)
        EXPECT_EQ(v.Testsequence, domain::id::NewTestID(pid, "Buy things", false));
    EXPECT_EQ(n1.Description, "first");
    EXPECT_EQ(n1.Message, "sequence message 1");
    EXPECT_TRUE(n1.IsMinor);
    EXPECT_FALSE(n2.IsMinor);
    EXPECT_EQ(n1.CreationDate, at(1710000001));
    ASSERT_EQ(n1.Preconditions.size(), 2u);
    EXPECT_EQ(n1.Preconditions[0].Content, "logged out");
    EXPECT_EQ(n1.Preconditions[1].Content, "cart empty");
    // Version 2 was saved without preconditions and must not pick up those of version 1, which are
    // read in the same statement.
    EXPECT_TRUE(n2.Preconditions.empty());

    // Whole cases in position order; a case may stand at several positions.
    EXPECT_THAT(nameList(n2.Cases), ElementsAre("Pay", "Login", "Pay"));
    ASSERT_EQ(n2.Cases[1]->TestCaseVersions.size(), 1u);
    EXPECT_EQ(n2.Cases[1]->TestCaseVersions[0].Steps.size(), 2u);
    EXPECT_EQ(n2.Cases[1]->Id, login.Id);
    EXPECT_THAT(nameList(n1.Cases), ElementsAre("Login"));

    ASSERT_EQ(n1.Tester.size(), 1u);
    EXPECT_TRUE(n1.Tester.contains("bob"));
    EXPECT_EQ(n2.Tester.size(), 2u);

    // Computed from the cases: the variants all of them list and the summed duration.
    ASSERT_TRUE(n2.SequenceInfo.Versions.contains("1.0"));
    EXPECT_THAT(nameList(n2.SequenceInfo.Versions.at("1.0")->Variants), ElementsAre("linux"));
    // 45 + 90 + 45 = 180 minutes, so 3 hours and 0 minutes; version 1 lists Login alone, and its
    // 90 minutes give 1 and 30.
    EXPECT_EQ(n2.SequenceInfo.DurationHours, 3);
    EXPECT_EQ(n2.SequenceInfo.DurationMin, 0);
    EXPECT_EQ(n1.SequenceInfo.DurationHours, 1);
    EXPECT_EQ(n1.SequenceInfo.DurationMin, 30);

    // A precondition of a sequence version by its row id.
    auto pre = e.Read([&](sql::Session& s) { return getPreconditionSequenceById(s, n1.Preconditions[0].Id); });
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(*pre, n1.Preconditions[0]);
}

TEST_F(SequenceStoreTest, VersionOfMoreCasesThanOneStatementTakes) {
    // Three parameters a position: 700 positions need three statements.
    std::vector<test::Case> many;
    // Positions 0, 3, 6 and so on hold Pay, the others Login. The uneven pattern lets a lost or
    // swapped position show up in the check at the end.
    for (int i = 0; i < 700; ++i) many.push_back(i % 3 == 0 ? pay : login);
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Marathon", {sequenceVersion(1, "long", many)})).has_value());
    EXPECT_EQ(rows("test_sequence_version_test_cases"), 700);
    test::Sequence got = mustGet("Marathon");
    ASSERT_EQ(got.SequenceVersions.size(), 1u);
    const auto& listed = got.SequenceVersions[0].Cases;
    ASSERT_EQ(listed.size(), 700u);
    // Checks the order across the borders between the insert statements. ASSERT stops at the first
    // wrong position instead of reporting hundreds.
    for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i]->Name, i % 3 == 0 ? "Pay" : "Login") << i;
}

TEST_F(SequenceStoreTest, CaseListedAtManyPositionsIsReadOnce) {
    // A long sequence of one large case must not hold that case once per position or version.
    std::vector<test::Case> many(40, login);
    // Pay lands at index 40, after the forty Logins, as a second case that must not share Login's
    // object.
    many.push_back(pay);
    // Version 2 is passed first here, so the saved value holds version 1 at the front. The read
    // sorts by version number, which is why the long version is still expected at index 0.
    ASSERT_TRUE(
        sequences
            .Add(makeSequence(pid, "Loop", {sequenceVersion(2, "long", many), sequenceVersion(1, "short", {login})}))
            .has_value());
    auto list = sequences.List(pid);
    ASSERT_TRUE(list.has_value() && list->size() == 1u);
    // Get and List both have to share the copies. The pointer to compare with is taken anew in
    // each pass, so nothing is expected to be shared between the two reads.
    for (const test::Sequence& got : {mustGet("Loop"), list->front()}) {
        ASSERT_EQ(got.SequenceVersions.size(), 2u);
        const auto& listed = got.SequenceVersions[0].Cases;
        ASSERT_EQ(listed.size(), 41u);
        const test::Case* one = listed[0].Shared().get();
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(listed[i].Shared().get(), one) << i;
        EXPECT_NE(listed[40].Shared().get(), one);
        EXPECT_EQ(got.SequenceVersions[1].Cases.at(0).Shared().get(), one) << "the older version shares it too";
    }
}

TEST_F(SequenceStoreTest, AppendsOnlyNewVersionsAndReplacesLabels) {
    test::Sequence s = makeSequence(pid, "Flow", {sequenceVersion(1, "one", {login})}, {"smoke"});
    ASSERT_TRUE(sequences.Add(s).has_value());
    s.Labels = {project::Label{.Name = "nightly"}};
    // One version passed and one stored leaves no version to write, while the label links are
    // replaced all the same.
    ASSERT_TRUE(sequences.Add(s).has_value());
    EXPECT_EQ(rows("test_sequence_versions"), 1);
    EXPECT_THAT(nameList(mustGet("Flow").Labels), ElementsAre("nightly"));

    // New versions go to the front. With two passed and one stored, only the first element is
    // inserted.
    s.SequenceVersions.insert(s.SequenceVersions.begin(), sequenceVersion(2, "two", {pay}));
    ASSERT_TRUE(sequences.Add(s).has_value());
    EXPECT_EQ(rows("test_sequence_versions"), 2);
    EXPECT_EQ(rows("test_sequences"), 1);

    // Fewer versions than stored: refused, nothing written (the labels neither).
    test::Sequence shorter = makeSequence(pid, "Flow", {sequenceVersion(1, "one", {login})}, {"smoke"});
    auto st = sequences.Add(shorter);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("1 error occurred:\n\t* "));
    EXPECT_EQ(rows("test_sequence_versions"), 2);
    // The refused save carried "smoke", so finding "nightly" shows that its labels were not kept.
    EXPECT_THAT(nameList(mustGet("Flow").Labels), ElementsAre("nightly"));
}

TEST_F(SequenceStoreTest, UnknownCaseRollsTheWholeSaveBack) {
    test::Case ghost = makeCase(pid, "Ghost case", {caseVersion(1, "x")});
    // Login comes first, so the look-up fails at the second position. By then the sequence row,
    // the version row and the precondition have been inserted, and the empty tables below can only
    // come from a rollback.
    auto v1 = sequenceVersion(1, "one", {login, ghost});
    v1.Preconditions = {test::Precondition{.Content = "p"}};
    auto st = sequences.Add(makeSequence(pid, "Haunted", {v1}, {"smoke"}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), oneError("no test case with name \"Ghost case\""));
    for (const char* table : {"test_sequences", "test_sequence_labels", "test_sequence_versions",
                              "test_sequence_preconditions", "test_sequence_version_test_cases"}) {
        EXPECT_EQ(rows(table), 0) << table;
    }
}

TEST_F(SequenceStoreTest, ListedCasesAreReadInTheirCurrentState) {
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Flow", {sequenceVersion(1, "one", {login, pay, login})})).has_value());

    // A new version of a listed case shows at once; a rename too.
    test::Case changed = login;
    // The second version has five steps against two in the first, which shows which one the
    // sequence read returns at the front.
    changed.TestCaseVersions.insert(changed.TestCaseVersions.begin(), caseVersion(2, "log in again", 5));
    ASSERT_TRUE(cases.Add(changed).has_value());
    // A position stores the case's row id and not its name, so a rename needs no change to the
    // sequence.
    ASSERT_TRUE(cases.Rename(domain::id::NewTestID(pid, "Login", true), domain::id::NewTestID(pid, "Sign in", true))
                    .has_value());
    test::Sequence got = mustGet("Flow");
    const auto& listed = got.SequenceVersions[0].Cases;
    EXPECT_THAT(nameList(listed), ElementsAre("Sign in", "Pay", "Sign in"));
    EXPECT_EQ(listed[0]->TestCaseVersions.size(), 2u);
    EXPECT_EQ(listed[0]->TestCaseVersions[0].Steps.size(), 5u);

    // A deleted case drops out and the positions close up.
    ASSERT_TRUE(cases.Delete(mustGetCase("Sign in")).has_value());
    got = mustGet("Flow");
    EXPECT_THAT(nameList(got.SequenceVersions[0].Cases), ElementsAre("Pay"));
    EXPECT_EQ(got.SequenceVersions[0].SequenceInfo.DurationMin, 45);
}

TEST_F(SequenceStoreTest, WithoutVersionsStillFoundAndListed) {
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "bare", {})).has_value());
    // "Busy" is stored second and would also sort second if case were ignored. Only byte order
    // puts it first, as 'B' is 66 and 'b' is 98.
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Busy", {sequenceVersion(1, "x", {pay})})).has_value());
    // A sequence in the other project, which must stay out of this project's list.
    ASSERT_TRUE(sequences.Add(makeSequence(otherPid, "elsewhere", {})).has_value());
    test::Sequence bare = mustGet("bare");
    EXPECT_TRUE(bare.SequenceVersions.empty());
    auto exists = sequences.Exists(domain::id::NewTestID(pid, "bare", false));
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists);
    auto list = sequences.List(pid);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(nameList(*list), ElementsAre("Busy", "bare"));  // byte order: capitals first
}

// A missing project is an error in all three reads, while a missing sequence is a normal answer:
// nullopt from Get, false from Exists.
TEST_F(SequenceStoreTest, MissingProjectOrSequence) {
    ProjectID nope(ActorID("alice"), "nope");
    const std::string err = oneError("no project with name \"nope\"");
    auto got = sequences.Get(domain::id::NewTestID(nope, "x", false));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), err);
    auto list = sequences.List(nope);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), err);
    // Exists runs without a transaction: the error comes as it is.
    auto exists = sequences.Exists(domain::id::NewTestID(nope, "x", false));
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error().Text(), "no project with name \"nope\"");

    auto none = sequences.Get(domain::id::NewTestID(pid, "not there", false));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto absent = sequences.Exists(domain::id::NewTestID(pid, "not there", false));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(*absent);
}

TEST_F(SequenceStoreTest, RenameWithinTheProjectOnly) {
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Old", {sequenceVersion(1, "x", {login})}, {"smoke"})).has_value());
    // Kept to show after the rename that the row is still the same one, with its labels and
    // versions attached.
    const std::int64_t id = mustGet("Old").Id;
    auto moved =
        sequences.Rename(domain::id::NewTestID(pid, "Old", false), domain::id::NewTestID(otherPid, "Old", false));
    ASSERT_FALSE(moved.has_value());
    // This text lacks the "1 error occurred" wrapping, unlike the failed look-up below, whose
    // error comes out of the transaction.
    EXPECT_EQ(moved.error().Text(),
              "unsupported operation: test sequences currently can not be moved between projects");
    auto missing =
        sequences.Rename(domain::id::NewTestID(pid, "Nothing", false), domain::id::NewTestID(pid, "X", false));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), oneError("no test sequence with name \"Nothing\""));

    ASSERT_TRUE(sequences.Rename(domain::id::NewTestID(pid, "Old", false), domain::id::NewTestID(pid, "New", false))
                    .has_value());
    test::Sequence renamed = mustGet("New");
    EXPECT_EQ(renamed.Id, id);
    EXPECT_THAT(nameList(renamed.Labels), ElementsAre("smoke"));
    EXPECT_EQ(renamed.SequenceVersions.size(), 1u);
    auto old = sequences.Exists(domain::id::NewTestID(pid, "Old", false));
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(*old);
}

TEST_F(SequenceStoreTest, DeleteRemovesRowLinksVersionsAndComments) {
    auto v1 = sequenceVersion(1, "x", {login, pay});
    v1.Preconditions = {test::Precondition{.Content = "p"}};
    v1.Tester["bob"] = tester("bob");
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Doomed", {v1}, {"smoke"})).has_value());
    test::Sequence doomed = mustGet("Doomed");
    commentsSql comments(e);
    domain::comment::Comment c{.Text = "bye"};
    ASSERT_TRUE(comments.InsertComment(c, doomed, domain::user::User{.Name = "alice"}).has_value());
    domain::comment::Comment onCase{.Text = "same id, a case"};
    test::Case sameId = login;
    // Gives a copy of the case the sequence's row id, so that two comments carry the same target
    // id and differ only in is_case. A delete that matched on the id alone would remove both.
    sameId.Id = doomed.Id;
    ASSERT_TRUE(comments.InsertComment(onCase, sameId, domain::user::User{.Name = "alice"}).has_value());

    ASSERT_TRUE(sequences.Delete(doomed).has_value());
    for (const char* table :
         {"test_sequences", "test_sequence_labels", "test_sequence_versions", "test_sequence_preconditions",
          "test_sequence_version_test_cases", "test_sequence_version_testers"}) {
        EXPECT_EQ(rows(table), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE is_case = 0"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE is_case = 1"), 1);
    EXPECT_EQ(rows("test_cases"), 2);  // the listed cases stay

    // The second delete finds no row and must fail without touching comments, so the case's
    // comment is counted once more afterwards.
    auto again = sequences.Delete(doomed);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), oneError("no test sequence with name \"Doomed\""));
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE is_case = 1"), 1);
}

TEST_F(SequenceStoreTest, AddKeepsTheCallersValueAndReusesItsOwnIdOnlyWhenFree) {
    ASSERT_TRUE(sequences.Add(makeSequence(pid, "Original", {sequenceVersion(1, "x", {login})})).has_value());
    test::Sequence original = mustGet("Original");

    // Read earlier, its row gone since: it comes back under its own id.
    ASSERT_TRUE(sequences.Delete(original).has_value());
    test::Sequence passed = original;
    ASSERT_TRUE(sequences.Add(passed).has_value());
    // Add takes its argument as const, so an id chosen by the store never shows in the caller's
    // value; it has to be read back.
    EXPECT_EQ(passed.Id, original.Id);
    EXPECT_EQ(mustGet("Original").Id, original.Id);

    // A copy under a new name carrying the source's id gets a row of its own.
    test::Sequence copy = original;
    copy.Name = "Copy";
    // The id carried by the copy belongs to the stored "Original". Using it would collide with
    // that row or overwrite it, so the copy must get a generated id.
    ASSERT_TRUE(sequences.Add(copy).has_value());
    EXPECT_EQ(copy.Id, original.Id);
    EXPECT_NE(mustGet("Copy").Id, original.Id);
    EXPECT_EQ(mustGet("Original").SequenceVersions.size(), 1u);
    EXPECT_EQ(mustGet("Copy").SequenceVersions.size(), 1u);
}

}  // namespace
}  // namespace qrv::store
