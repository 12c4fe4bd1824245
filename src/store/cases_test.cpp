/*
 * Drives the SQL case store against a database holding two projects, writing cases through its
 * public calls and reading them back through the same object. SetUp puts the SUT versions and
 * labels into the project shop, the tests build cases on top of them, and the outcome is checked
 * both through the store and by counting table rows. A comment store on the same engine lets the
 * deletion tests follow what happens to comments. What one step leaves in the database is the
 * input of the next, so the order of saves, deletions and renames within a test matters.
 */
#include "store/cases_sql.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/casefixture_test.h"
#include "store/caseversions.h"
#include "store/comments_sql.h"

namespace qrv::store {
namespace {

using namespace casetesting;
using ::testing::ElementsAre;
using ::testing::Pair;

using store::testing::oneError;

// Both stores are built on the one engine e, so the comments a test writes through another
// commentsSql over e are the very rows that a case deletion has to remove.
class CaseStoreTest : public TwoProjectsFixture {
protected:
    casesSQL cases{e, std::make_shared<commentsSql>(e)};

    // The tests rely on the order of these calls. In 1.0, linux is named before mac, which the
    // round trip expects back in row id order, and beta is added before Alpha, so a label list
    // sorted by name differs from one in insertion order.
    void SetUp() override {
        addSUTVersion(shop, "1.0", {"linux", "windows", "mac"});
        addSUTVersion(shop, "2.0", {"linux"});
        addLabel(shop, "beta", "second", "00ff00");
        addLabel(shop, "Alpha", "first", "0000ff");
    }

    // Get can come back without a case in two ways: an error, which fails the EXPECT with its
    // text, or success with an empty optional. Both end in a recorded failure and a default case,
    // not in an abort of the test, so callers assert the number of versions before they index into
    // them.
    test::Case mustGet(const std::string& name) {
        auto got = cases.Get(domain::id::NewTestID(pid, name, true));
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
        if (!got || !*got) {
            ADD_FAILURE() << "case " << name << " not found";
            return {};
        }
        return **got;
    }
};

// Saves two versions that differ in each kind of part, among them names the database does not
// know, and checks field by field what survives. Unknown variants, testers and labels are dropped
// without an error, unlike an unknown SUT version, which fails the save.
TEST_F(CaseStoreTest, RoundTripOfSeveralVersionsWithAllTheirParts) {
    auto v1 = caseVersion(1, "first", 3);
    v1.Preconditions = {test::Precondition{.Content = "A"}, test::Precondition{.Content = "B"}};
    v1.Versions["1.0"] = sut("1.0", {"mac", "linux", "solaris"});  // solaris is not a variant of 1.0
    v1.Versions["2.0"] = sut("2.0", {});                           // no variants: does not come back
    v1.Tester["alice"] = tester("alice");
    // No user ghost is in the database, so no link is stored for this tester and version 1 reads
    // back with alice alone.
    v1.Tester["ghost"] = tester("ghost");
    auto v2 = caseVersion(2, "second", 1);
    v2.Tester["bob"] = tester("bob");
    // The project has no label called missing. The save succeeds all the same, and the two known
    // labels come back sorted, Alpha before beta.
    test::Case c = makeCase(pid, "Login works", {v1, v2}, {"beta", "Alpha", "missing"});
    ASSERT_TRUE(cases.Add(c).has_value());

    test::Case got = mustGet("Login works");
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.ProjectID, shop);
    EXPECT_EQ(got.Project, pid);
    EXPECT_EQ(got.Name, "Login works");
    ASSERT_EQ(got.Labels.size(), 2u);
    EXPECT_EQ(got.Labels[0], (project::Label{.Name = "Alpha", .Description = "first", .Color = "0000ff"}));
    EXPECT_EQ(got.Labels[1].Name, "beta");

    ASSERT_EQ(got.TestCaseVersions.size(), 2u);
    // Versions are read by descending number, so index 0 holds version 2 and index 1 holds version
    // 1.
    const auto& n2 = got.TestCaseVersions[0];
    const auto& n1 = got.TestCaseVersions[1];
    EXPECT_EQ(n2.VersionNr, 2);
    EXPECT_EQ(n1.VersionNr, 1);
    for (const auto& v : got.TestCaseVersions) EXPECT_EQ(v.Case, domain::id::NewTestID(pid, "Login works", true));

    EXPECT_EQ(n1.Description, "first");
    EXPECT_EQ(n1.Message, "message 1");
    EXPECT_FALSE(n1.IsMinor);
    EXPECT_TRUE(n2.IsMinor);
    EXPECT_EQ(n1.Duration.Nanoseconds(), 60'000'000'000);
    EXPECT_EQ(n1.CreationDate, at(1700000001));
    EXPECT_EQ(n1.Steps, v1.Steps);
    EXPECT_EQ(n2.Steps, v2.Steps);

    ASSERT_EQ(n1.Preconditions.size(), 2u);
    EXPECT_EQ(n1.Preconditions[0].Content, "A");
    EXPECT_EQ(n1.Preconditions[1].Content, "B");
    // Reads order preconditions by row id, so rising ids in list order are what keeps A before B.
    EXPECT_LT(n1.Preconditions[0].Id, n1.Preconditions[1].Id);
    EXPECT_GT(n1.Preconditions[0].TestVersion, 0);
    // TestVersion is the row id of the version that owns the precondition, not its number; the two
    // share it because they belong to the same version.
    EXPECT_EQ(n1.Preconditions[0].TestVersion, n1.Preconditions[1].TestVersion);
    EXPECT_TRUE(n2.Preconditions.empty());

    // Variants in the order of their row ids, whatever order the version named them in.
    ASSERT_EQ(n1.Versions.size(), 1u);
    // Links are stored for variants, not for SUT versions. The entry 2.0 came with no variants, so
    // it left no row to be rebuilt from, and 1.0 is the one entry left.
    ASSERT_TRUE(n1.Versions.contains("1.0"));
    // Compares the records behind the pointers, since the read makes a new Version object.
    EXPECT_EQ(*n1.Versions.at("1.0"),
              (project::Version{.Name = "1.0", .Variants = {project::Variant{"linux"}, project::Variant{"mac"}}}));
    EXPECT_TRUE(n2.Versions.empty());

    ASSERT_EQ(n1.Tester.size(), 1u);
    ASSERT_TRUE(n1.Tester.contains("alice"));
    EXPECT_EQ(n1.Tester.at("alice")->Email, "alice@example.org");
    EXPECT_EQ(n1.Tester.at("alice")->DisplayName, "Display alice");
    ASSERT_EQ(n2.Tester.size(), 1u);
    EXPECT_TRUE(n2.Tester.contains("bob"));

    // A precondition by its row id, and an id no precondition has.
    auto pre = e.Read([&](sql::Session& s) { return getPreconditionCaseById(s, n1.Preconditions[1].Id); });
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(*pre, n1.Preconditions[1]);
    auto none = e.Read([&](sql::Session& s) { return getPreconditionCaseById(s, 999999); });
    ASSERT_TRUE(none.has_value());
    // An id without a row is reported as a default precondition and not as an error, so a caller
    // has to look at the value to notice it.
    EXPECT_EQ(*none, test::Precondition{});
}

// A version with nothing but its number must survive the trip with empty parts and a zero creation
// date. The labels differ from the other lists here: with no link they stay nil rather than empty,
// and Get and List have to agree on that.
TEST_F(CaseStoreTest, EmptyVersionReadsBackEmpty) {
    test::CaseVersion v;
    v.VersionNr = 1;
    ASSERT_TRUE(cases.Add(makeCase(pid, "Empty case", {v})).has_value());
    test::Case got = mustGet("Empty case");
    ASSERT_EQ(got.TestCaseVersions.size(), 1u);
    const auto& r = got.TestCaseVersions[0];
    EXPECT_EQ(r.Description, "");
    EXPECT_EQ(r.Message, "");
    EXPECT_TRUE(r.Steps.empty());
    EXPECT_TRUE(r.Preconditions.empty());
    EXPECT_TRUE(r.Tester.empty());
    EXPECT_TRUE(r.CreationDate.IsZero());
    EXPECT_TRUE(got.Labels.IsNil()) << "no linked label: a list never filled, written as null";
    // Read in bulk too.
    auto listed = cases.List(pid);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().Labels.IsNil());
}

// Saving compares the number of versions carried with the number stored and inserts the difference
// from the front of the list. Three saves in a row show a first save, one with a version added,
// and one with nothing new.
TEST_F(CaseStoreTest, AppendsOnlyTheVersionsNotYetStored) {
    test::Case c = makeCase(pid, "Checkout", {caseVersion(1, "one"), caseVersion(2, "two")}, {"beta"});
    ASSERT_TRUE(cases.Add(c).has_value());
    EXPECT_EQ(rows("test_case_versions"), 2);

    // The stored entries are not compared: a changed old version is not rewritten.
    c.TestCaseVersions.back().Description = "changed";
    // A new version has to go to the front. With two stored and three carried, the first 3 - 2 = 1
    // entry is inserted; put at the back, version 3 would be taken for one already stored.
    c.TestCaseVersions.insert(c.TestCaseVersions.begin(), caseVersion(3, "three", 2));
    c.Labels = {project::Label{.Name = "Alpha"}};
    ASSERT_TRUE(cases.Add(c).has_value());
    EXPECT_EQ(rows("test_case_versions"), 3);
    EXPECT_EQ(rows("test_cases"), 1);

    // Three stored and three carried leave a difference of 0, so saving the same case again adds
    // no version row.
    ASSERT_TRUE(cases.Add(c).has_value());
    EXPECT_EQ(rows("test_case_versions"), 3);

    test::Case got = mustGet("Checkout");
    ASSERT_EQ(got.TestCaseVersions.size(), 3u);
    EXPECT_EQ(got.TestCaseVersions[0].VersionNr, 3);
    EXPECT_EQ(got.TestCaseVersions[0].Steps.size(), 2u);
    // Descending numbers put version 1 last, still with the text of the first save.
    EXPECT_EQ(got.TestCaseVersions[2].Description, "one");
    EXPECT_THAT(nameList(got.Labels), ElementsAre("Alpha"));  // the second save's links
}

// One version is dropped and the labels are changed in the same save. The refusal has to cover
// both, so the old label must still be linked afterwards.
TEST_F(CaseStoreTest, FewerVersionsThanStoredIsRefusedAndChangesNothing) {
    test::Case c = makeCase(pid, "Checkout", {caseVersion(1, "one"), caseVersion(2, "two")}, {"beta"});
    ASSERT_TRUE(cases.Add(c).has_value());
    c.TestCaseVersions.erase(c.TestCaseVersions.begin());
    c.Labels = {project::Label{.Name = "Alpha"}};
    auto st = cases.Add(c);
    ASSERT_FALSE(st.has_value());
    // The check asks for the frame of a single error and the quoted case name, leaving the rest of
    // the wording free.
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("1 error occurred:\n\t* "));
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("\"Checkout\""));
    EXPECT_EQ(rows("test_case_versions"), 2);
    EXPECT_THAT(nameList(mustGet("Checkout").Labels), ElementsAre("beta"));
}

// The SUT version is looked up after the version row, its steps and its preconditions have been
// inserted, so the failure comes in the middle of a save. Empty tables afterwards show that the
// rows written before it were undone.
TEST_F(CaseStoreTest, UnknownSUTVersionRollsTheWholeSaveBack) {
    auto v1 = caseVersion(1, "one", 2);
    v1.Versions["9.9"] = sut("9.9", {"linux"});
    v1.Tester["alice"] = tester("alice");
    v1.Preconditions = {test::Precondition{.Content = "A"}};
    auto st = cases.Add(makeCase(pid, "Broken", {v1}, {"beta"}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), oneError("no version with name \"9.9\""));
    for (const char* table : {"test_cases", "test_case_labels", "test_case_versions", "test_steps",
                              "test_case_preconditions", "test_case_version_testers"}) {
        EXPECT_EQ(rows(table), 0) << table;
    }
}

TEST_F(CaseStoreTest, VersionWithMoreStepsThanOneStatementTakes) {
    // Four parameters a step: 600 steps need three statements.
    auto v1 = caseVersion(1, "long", 600);
    ASSERT_TRUE(cases.Add(makeCase(pid, "Long case", {v1})).has_value());
    // At 999 parameters a statement holds at most 249 steps, as 249 * 4 = 996, so two statements
    // reach 498 of the 600 and a third is needed. The full comparison below also shows that order
    // holds across the statements.
    EXPECT_EQ(rows("test_steps"), 600);
    test::Case got = mustGet("Long case");
    ASSERT_EQ(got.TestCaseVersions.size(), 1u);
    EXPECT_EQ(got.TestCaseVersions[0].Steps, v1.Steps);
}

TEST_F(CaseStoreTest, ListSortsByNameInByteOrder) {
    // zeta goes in first, so the expected order cannot come from the order of insertion.
    for (const char* name : {"zeta", "Alpha", "beta"}) {
        ASSERT_TRUE(cases.Add(makeCase(pid, name, {caseVersion(1, name)})).has_value());
    }
    // A case in the second project must not show up in the list of the first.
    ASSERT_TRUE(cases.Add(makeCase(otherPid, "elsewhere", {caseVersion(1, "x")})).has_value());
    auto list = cases.List(pid);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(nameList(*list), ElementsAre("Alpha", "beta", "zeta"));
    for (const auto& c : *list) EXPECT_EQ(c.Project, pid);

    // A project that does not exist is an error, while one without cases is an empty list. The
    // same id is asked for again after the project has been added, so the earlier failure must not
    // stick.
    auto empty = cases.List(ProjectID(ActorID("bob"), "nothing"));
    ASSERT_FALSE(empty.has_value());
    addProject(bob, "nothing");
    empty = cases.List(ProjectID(ActorID("bob"), "nothing"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// Get, Exists and Add have to resolve owner and project first and report a missing one with the
// same text. Answering that there is no such case would hide a wrong project behind a normal
// result.
TEST_F(CaseStoreTest, MissingOwnerOrProjectIsAnErrorNotAMissingCase) {
    struct Row {
        ProjectID project;
        std::string error;
    };
    const std::vector<Row> table = {
        {ProjectID(ActorID("alice"), "nope"), oneError("no project with name \"nope\"")},
        {ProjectID(ActorID("nobody"), "shop"), oneError("no owner with name \"nobody\"")},
    };
    for (const auto& row : table) {
        TestID id = domain::id::NewTestID(row.project, "Any case", true);
        auto got = cases.Get(id);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), row.error);
        auto exists = cases.Exists(id);
        ASSERT_FALSE(exists.has_value());
        EXPECT_EQ(exists.error().Text(), row.error);
        auto added = cases.Add(makeCase(row.project, "Any case", {caseVersion(1, "x")}));
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().Text(), row.error);
    }
    // The counterpart: the project exists and the name does not, which is a success with an empty
    // optional.
    auto got = cases.Get(domain::id::NewTestID(pid, "Not there", true));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

// A rename changes the name of the existing row, so id, labels, versions and steps stay with the
// case. A move to another project is refused even when the name stays the same.
TEST_F(CaseStoreTest, RenameWithinTheProjectOnly) {
    ASSERT_TRUE(cases.Add(makeCase(pid, "Old name", {caseVersion(1, "x", 2)}, {"beta"})).has_value());
    const std::int64_t id = mustGet("Old name").Id;

    auto moved =
        cases.Rename(domain::id::NewTestID(pid, "Old name", true), domain::id::NewTestID(otherPid, "Old name", true));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Text(), "unsupported operation: test cases currently can not be moved between projects");
    EXPECT_EQ(mustGet("Old name").Id, id);

    // Quotes inside the name appear escaped in the message, so the name stays readable as one
    // quoted string.
    auto missing =
        cases.Rename(domain::id::NewTestID(pid, "No \"such\"", true), domain::id::NewTestID(pid, "Whatever", true));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), oneError("no test case with name \"No \\\"such\\\"\""));

    ASSERT_TRUE(cases.Rename(domain::id::NewTestID(pid, "Old name", true), domain::id::NewTestID(pid, "New name", true))
                    .has_value());
    auto old = cases.Get(domain::id::NewTestID(pid, "Old name", true));
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(old->has_value());
    test::Case renamed = mustGet("New name");
    EXPECT_EQ(renamed.Id, id);
    EXPECT_THAT(nameList(renamed.Labels), ElementsAre("beta"));
    ASSERT_EQ(renamed.TestCaseVersions.size(), 1u);
    // The version's Case carries the name at the time of reading, so it follows the rename.
    EXPECT_EQ(renamed.TestCaseVersions[0].Case.Test(), "New name");
    EXPECT_EQ(renamed.TestCaseVersions[0].Steps.size(), 2u);
}

// Add finds the row to write by project and name and ignores the Id it is handed. Were the Id
// used, saving the copy would hit the source's row.
TEST_F(CaseStoreTest, CopyUnderANewNameCarryingTheSourceIdIsANewRow) {
    ASSERT_TRUE(cases.Add(makeCase(pid, "Source", {caseVersion(1, "x", 1)})).has_value());
    test::Case copy = mustGet("Source");
    copy.Name = "Copy";
    ASSERT_TRUE(cases.Add(copy).has_value());
    test::Case source = mustGet("Source");
    test::Case stored = mustGet("Copy");
    EXPECT_NE(stored.Id, source.Id);
    EXPECT_EQ(source.TestCaseVersions.size(), 1u);
    EXPECT_EQ(stored.TestCaseVersions.size(), 1u);
    // One version row for each of the two cases: the new row had none stored, so the copied
    // version was inserted for it.
    EXPECT_EQ(rows("test_case_versions"), 2);
}

// Follows a deletion through the tables: the case row is marked deleted and keeps its label link,
// while versions, steps and comments go. Kept has a version and a comment of its own to show that
// a neighbour is left alone.
TEST_F(CaseStoreTest, DeleteRemovesVersionsAndCommentsAndFreesTheNameButTheRowStays) {
    ASSERT_TRUE(
        cases.Add(makeCase(pid, "Doomed", {caseVersion(1, "x", 3), caseVersion(2, "y", 1)}, {"beta"})).has_value());
    ASSERT_TRUE(cases.Add(makeCase(pid, "Kept", {caseVersion(1, "x")})).has_value());
    test::Case doomed = mustGet("Doomed");
    test::Case kept = mustGet("Kept");
    commentsSql comments(e);
    domain::user::User author{.Name = "alice"};
    domain::comment::Comment a{.Text = "on doomed"}, b{.Text = "again"}, k{.Text = "on kept"};
    ASSERT_TRUE(comments.InsertComment(a, doomed, author).has_value());
    ASSERT_TRUE(comments.InsertComment(b, doomed, author).has_value());
    ASSERT_TRUE(comments.InsertComment(k, kept, author).has_value());

    ASSERT_TRUE(cases.Delete(doomed).has_value());
    TestID id = domain::id::NewTestID(pid, "Doomed", true);
    auto got = cases.Get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    auto list = cases.List(pid);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(nameList(*list), ElementsAre("Kept"));
    auto exists = cases.Exists(id);
    ASSERT_TRUE(exists.has_value());
    EXPECT_FALSE(*exists) << "the name is free for a new case";

    // Doomed's row still counts here, which is why there are two rows although List shows one
    // case.
    EXPECT_EQ(rows("test_cases"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM test_cases WHERE id = ? AND deleted = 1", doomed.Id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM test_case_labels WHERE test_case = ?", doomed.Id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM test_case_versions WHERE test_case_id = ?", doomed.Id), 0);
    EXPECT_EQ(rows("test_steps"), 0);  // kept's version has no steps; doomed's went with their versions
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE test_id = ? AND is_case = 1", doomed.Id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment WHERE test_id = ? AND is_case = 1", kept.Id), 1);

    // There is no case of that name any more.
    auto again = cases.Delete(doomed);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), oneError("no test case with name \"Doomed\""));
    // Three versions were stored, two of Doomed and one of Kept. The failed second deletion must
    // leave that last one in place.
    EXPECT_EQ(rows("test_case_versions"), 1);

    auto missing = cases.Delete(makeCase(pid, "Never stored", {}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), oneError("no test case with name \"Never stored\""));
}

// Guards against removing comments by the Id the caller passes in. Deletion finds the row by name,
// and the comments to remove are those of the row found.
TEST_F(CaseStoreTest, DeleteRemovesTheCommentsOfTheDeletedRowOnly) {
    ASSERT_TRUE(cases.Add(makeCase(pid, "Source", {caseVersion(1, "x")})).has_value());
    test::Case source = mustGet("Source");
    test::Case copy = source;
    copy.Name = "Copy";
    ASSERT_TRUE(cases.Add(copy).has_value());
    commentsSql comments(e);
    domain::comment::Comment onSource{.Text = "keep me"}, onCopy{.Text = "drop me"};
    ASSERT_TRUE(comments.InsertComment(onSource, source, domain::user::User{.Name = "alice"}).has_value());
    // The copy is read back for this call because the object in hand still has the source's Id,
    // which would attach the comment to the source.
    ASSERT_TRUE(comments.InsertComment(onCopy, mustGet("Copy"), domain::user::User{.Name = "alice"}).has_value());

    // The copy still carries the source's Id; its deletion must not touch the source's comments.
    ASSERT_TRUE(cases.Delete(copy).has_value());
    auto left = comments.GetCommentsForTest(source, nullptr);
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].Text, "keep me");
    EXPECT_EQ(rows("comment"), 1);
}

// The name of a deleted case is free for every way a case gets a name: a new case of that name
// has a row of its own, so nothing that hangs on the deleted row (its protocols) becomes its.
TEST_F(CaseStoreTest, TheNameOfADeletedCaseIsFreeForANewRow) {
    enum class Way { Create, Rename };
    // Each way uses a name of its own, so the rows of the first pass do not count towards the
    // second.
    for (Way way : {Way::Create, Way::Rename}) {
        const std::string name = way == Way::Create ? "Again" : "Again by rename";
        SCOPED_TRACE(name);
        const TestID id = domain::id::NewTestID(pid, name, true);
        // Two versions here against one in the new case make leftovers visible: the later count of
        // 1 would not hold if the old ones came along.
        ASSERT_TRUE(cases.Add(makeCase(pid, name, {caseVersion(1, "x"), caseVersion(2, "y")})).has_value());
        test::Case stored = mustGet(name);
        ASSERT_TRUE(cases.Delete(stored).has_value());
        EXPECT_FALSE(cases.Exists(id).value());
        if (way == Way::Create) {
            ASSERT_TRUE(cases.Add(makeCase(pid, name, {caseVersion(1, "new one")})).has_value());
        } else {
            ASSERT_TRUE(cases.Add(makeCase(pid, "Elsewhere", {caseVersion(1, "new one")})).has_value());
            ASSERT_TRUE(cases.Rename(domain::id::NewTestID(pid, "Elsewhere", true), id).has_value());
        }
        test::Case back = mustGet(name);
        // A different row id shows that the deleted row was not revived.
        EXPECT_NE(back.Id, stored.Id);
        ASSERT_EQ(back.TestCaseVersions.size(), 1u);
        EXPECT_EQ(back.TestCaseVersions[0].Description, "new one");
        EXPECT_TRUE(cases.Exists(id).value());
        // Deleted once more, the name is free again beside both deleted rows.
        ASSERT_TRUE(cases.Delete(back).has_value());
        ASSERT_TRUE(cases.Add(makeCase(pid, name, {caseVersion(1, "third")})).has_value());
        // Two deleted rows and the live one share the name: the first case, the one that replaced
        // it, and the third just added.
        EXPECT_EQ(count("SELECT COUNT(*) FROM test_cases WHERE name = ?", name), 3);
        // Only one case of a name is not deleted.
        auto twice = cases.Add(makeCase(pid, "Other", {caseVersion(1, "x")}));
        // In the second pass Other is still there from the first, because its rename was refused.
        // Saving it again with the same number of versions adds none and succeeds.
        ASSERT_TRUE(twice.has_value());
        auto clash = cases.Rename(domain::id::NewTestID(pid, "Other", true), id);
        EXPECT_FALSE(clash.has_value()) << "the database refuses a second live case of the name";
    }
}

// A case's protocols are known by its name and number. A deleted case keeps its protocols under
// its name, and a case made under the name numbers on after them; a rename that brought a
// protocol of a number they hold onto the name would make two protocols answer to one address,
// so it is refused, and nothing is renamed. A case whose numbers do not meet theirs (one renamed
// away and back, say) takes the name.
TEST_F(CaseStoreTest, ARenameNeverBringsAProtocolNumberThatADeletedCaseOfTheNameKeeps) {
    struct Row {
        std::string name;
        std::vector<int> deletedNumbers, renamedNumbers;
        bool refused;
    };
    // In the first row both cases have a protocol numbered 2, so the rename is refused. With 1 and
    // 2 against 3 nothing is shared, and with one side empty nothing can be.
    const std::vector<Row> table = {
        {"Both <have> runs", {1, 2}, {2, 3}, true},
        {"Numbers that follow", {1, 2}, {3}, false},
        {"Only the deleted case has runs", {1}, {}, false},
        {"Only the renamed case has runs", {}, {1}, false},
    };
    // Writes protocol rows straight into the table. The row id comes from mustGet, which finds
    // live cases, so the protocols have to be added before the case is deleted.
    auto addProtocols = [&](const std::string& name, const std::vector<int>& numbers) {
        for (int nr : numbers)
            exec(
                "INSERT INTO test_case_protocols (protocol_nr, test_case, test_version, project_row_id, result) "
                "VALUES (?, ?, 1, ?, 'Pass')",
                nr, mustGet(name).Id, shop);
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::string mover = "Mover of " + row.name;
        ASSERT_TRUE(cases.Add(makeCase(pid, row.name, {caseVersion(1, "old")})).has_value());
        addProtocols(row.name, row.deletedNumbers);
        ASSERT_TRUE(cases.Delete(mustGet(row.name)).has_value());
        ASSERT_TRUE(cases.Add(makeCase(pid, mover, {caseVersion(1, "new")})).has_value());
        addProtocols(mover, row.renamedNumbers);
        // Kept to tell afterwards which row answers to a name: this one under the new name on
        // success, or still under its old name after a refusal.
        const std::int64_t moverRow = mustGet(mover).Id;

        auto renamed =
            cases.Rename(domain::id::NewTestID(pid, mover, true), domain::id::NewTestID(pid, row.name, true));
        if (!row.refused) {
            ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
            EXPECT_EQ(mustGet(row.name).Id, moverRow);
            continue;
        }
        ASSERT_FALSE(renamed.has_value());
        EXPECT_EQ(renamed.error().Status(), 400);
        EXPECT_EQ(renamed.error().Title(), "Invalid name");
        // The name is HTML-escaped in the message, turning <have> into &lt;have&gt;, while the
        // quotes around it stay plain.
        EXPECT_EQ(renamed.error().Message(),
                  "A deleted test case's protocols hold the name \"Both &lt;have&gt; runs\"; choose another name.");
        EXPECT_EQ(mustGet(mover).Id, moverRow);
        EXPECT_FALSE(cases.Exists(domain::id::NewTestID(pid, row.name, true)).value());
    }
}

// The changes are made by SQL that bypasses the store. A case is linked to labels by id and their
// texts are looked up on reading, so an edited description shows and a removed label drops out
// without the case being saved again.
TEST_F(CaseStoreTest, LabelChangesOfTheProjectShowAtOnce) {
    std::int64_t gamma = addLabel(shop, "gamma", "old", "111111");
    ASSERT_TRUE(cases.Add(makeCase(pid, "Labelled", {caseVersion(1, "x")}, {"gamma", "beta"})).has_value());
    exec("UPDATE project_labels SET description = 'new' WHERE id = ?", gamma);
    exec("DELETE FROM project_labels WHERE name = 'beta'");
    test::Case got = mustGet("Labelled");
    ASSERT_EQ(got.Labels.size(), 1u);
    EXPECT_EQ(got.Labels[0], (project::Label{.Name = "gamma", .Description = "new", .Color = "111111"}));
}

}  // namespace
}  // namespace qrv::store
