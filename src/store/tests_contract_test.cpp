// The contract of the case and sequence stores (TestCaseGetter, TestCaseLister, TestCaseAdder,
// TestCaseUpdater, TestCaseDeleter, the page reads of cases, and their sequence counterparts),
// run against the SQL stores and their fakes.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/cases_sql.h"
#include "store/casefixture_test.h"
#include "store/comments_sql.h"
#include "store/contract_test.h"
#include "store/fakes/fakes.h"
#include "store/sequences_sql.h"

namespace qrv::store::contract {
namespace {

using namespace casetesting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both projects have the same owner, so a case or sequence that differs only in its project tests
// the project rule and not the owner.
const ProjectID kShop(ActorID("alice"), "shop");
const ProjectID kOther(ActorID("alice"), "other");

// The flag is the only difference from sequenceID(): the same project and name with true here and
// false there. Tests pass the other kind on purpose to show that a store ignores it.
TestID caseID(const std::string& name, const ProjectID& project = kShop) {
    return domain::id::NewTestID(project, name, true);
}
TestID sequenceID(const std::string& name, const ProjectID& project = kShop) {
    return domain::id::NewTestID(project, name, false);
}

// Takes whole versions as well as the version headers of an outline, since both have a VersionNr.
// The order is kept, so ElementsAre(2, 1) also checks that the newest version comes first.
std::vector<int> versionNumbers(const auto& versions) {
    std::vector<int> out;
    for (const auto& v : versions) out.push_back(v.VersionNr);
    return out;
}

// ---- test cases

struct SqlCases {
    static constexpr const char* kName = "Sql";
    // Declared before the store, which is built on its engine; the comment store passed in works
    // on the same engine.
    SqlRows db;
    casesSQL store{db.rows.engine(), std::make_shared<commentsSql>(db.rows.engine())};
    void Project(const ProjectID& id) { db.Project(id); }
};

struct FakeCases {
    static constexpr const char* kName = "Fake";
    fakes::Cases store;
    // The fake takes cases for a project it was never told of. The empty method gives it the same
    // shape as SqlCases, so one SetUp serves both.
    void Project(const ProjectID&) {}
};

// B is a backend with a store member and a Project method. GoogleTest builds a new fixture for
// each test, so each one starts with a fresh backend and two projects without cases.
template <class B>
class CaseStoreContract : public ::testing::Test {
protected:
    void SetUp() override {
        b.Project(kShop);
        b.Project(kOther);
    }

    // An empty optional means that the case was not found; ok() deals with an error of the store
    // before the optional is returned.
    std::optional<test::Case> get(const std::string& name, const ProjectID& project = kShop) {
        return ok(b.store.Get(caseID(name, project)));
    }
    // For cases the test has just stored. A missing one is recorded as a failure and replaced by
    // an empty case, so the test goes on; versions are therefore counted with ASSERT_EQ before
    // they are indexed.
    test::Case mustGet(const std::string& name) {
        auto c = get(name);
        if (!c) {
            ADD_FAILURE() << "no case " << name;
            return {};
        }
        return *c;
    }
    std::vector<std::string> listed(const ProjectID& project = kShop) { return nameList(ok(b.store.List(project))); }

    B b;
};

using CaseBackends = ::testing::Types<SqlCases, FakeCases>;
// Each test below is compiled and run once per backend, and BackendName labels the runs. The
// fixture is a template, which is why the tests reach its members through this->.
TYPED_TEST_SUITE(CaseStoreContract, CaseBackends, BackendName);

// Versions are handed over oldest first and read newest first: version 2 with one step is at
// position 0, version 1 with its two steps at position 1.
TYPED_TEST(CaseStoreContract, GetterFindsAStoredCaseWhateverItsCaseFlag) {
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first", 2), caseVersion(2, "second", 1)})));

    test::Case got = this->mustGet("Login");
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.Name, "Login");
    EXPECT_EQ(got.Project, kShop);
    EXPECT_THAT(versionNumbers(got.TestCaseVersions), ElementsAre(2, 1));
    ASSERT_EQ(got.TestCaseVersions.size(), 2u);
    EXPECT_EQ(got.TestCaseVersions[0].Description, "second");
    EXPECT_EQ(got.TestCaseVersions[1].Steps.size(), 2u);
    for (const auto& v : got.TestCaseVersions) EXPECT_EQ(v.Case, caseID("Login"));

    // The same project and name with the case flag off must lead to the same row, so the ids are
    // compared and not just the presence.
    auto asSequenceID = ok(this->b.store.Get(sequenceID("Login")));
    ASSERT_TRUE(asSequenceID.has_value());
    EXPECT_EQ(asSequenceID->Id, got.Id);
    EXPECT_TRUE(ok(this->b.store.Exists(caseID("Login"))));
}

// Not found is an ordinary answer: an empty optional, false or an empty list. ok() would report it
// if a store gave an error instead.
TYPED_TEST(CaseStoreContract, AnUnknownNameIsNotFoundAndNoError) {
    EXPECT_FALSE(this->get("Not there").has_value());
    EXPECT_FALSE(ok(this->b.store.Exists(caseID("Not there"))));
    EXPECT_FALSE(ok(this->b.store.GetCaseOutline(caseID("Not there"))).has_value());
    EXPECT_THAT(this->listed(), IsEmpty());
}

// Exists looks for the case itself, while the reads need at least one version. Code that finds a
// name taken may thus still get nothing from Get. Sequences differ: an empty one is read and
// listed.
TYPED_TEST(CaseStoreContract, ACaseWithoutVersionsExistsButIsNeitherReadNorListed) {
    done(this->b.store.Add(makeCase(kShop, "Empty", {})));
    EXPECT_TRUE(ok(this->b.store.Exists(caseID("Empty"))));
    EXPECT_FALSE(this->get("Empty").has_value());
    EXPECT_FALSE(ok(this->b.store.GetCaseOutline(caseID("Empty"))).has_value());
    EXPECT_THAT(this->listed(), IsEmpty());
}

// Added out of order, so a lister that kept the order of insertion would fail. In byte order 'A'
// (65) comes before 'b' (98) and 'z' (122). The case in the other project must not show up in this
// one's lists.
TYPED_TEST(CaseStoreContract, ListersGiveTheProjectsCasesByNameInByteOrder) {
    for (const char* name : {"zeta", "Alpha", "beta"}) {
        done(this->b.store.Add(makeCase(kShop, name, {caseVersion(1, name)})));
    }
    done(this->b.store.Add(makeCase(kOther, "elsewhere", {caseVersion(1, "x")})));

    EXPECT_THAT(this->listed(), ElementsAre("Alpha", "beta", "zeta"));
    EXPECT_THAT(nameList(ok(this->b.store.ListWholeCases(kShop))), ElementsAre("Alpha", "beta", "zeta"));
    auto summaries = ok(this->b.store.ListCaseSummaries(kShop));
    EXPECT_THAT(nameList(summaries), ElementsAre("Alpha", "beta", "zeta"));
    for (const auto& s : summaries) {
        EXPECT_EQ(s.Kind, test::TestKind::Case);
        EXPECT_EQ(s.VersionCount, 1);
        EXPECT_EQ(s.Newest.VersionNr, 1);
    }
    EXPECT_THAT(this->listed(kOther), ElementsAre("elsewhere"));
}

// The result follows the request and not the store: "b", "missing", "a", "b" gives "b", "a", "b".
// Since unknown names leave no gap, positions in the result need not match those in the request.
TYPED_TEST(CaseStoreContract, CasesByNameFollowTheNamesSkippingUnknownOnesAndRepeatingTwice) {
    for (const char* name : {"a", "b"}) done(this->b.store.Add(makeCase(kShop, name, {caseVersion(1, name)})));
    auto got = ok(this->b.store.GetCasesByName(kShop, {"b", "missing", "a", "b"}));
    EXPECT_THAT(nameList(got), ElementsAre("b", "a", "b"));
}

// An outline carries the header of each version but no full versions, so TestCaseVersions stays
// empty and the number of steps comes as StepCount, 3 for version 2.
TYPED_TEST(CaseStoreContract, OutlineHasEveryVersionHeaderAndOneVersionIsReadApart) {
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first", 2), caseVersion(2, "second", 3)})));
    auto outline = ok(this->b.store.GetCaseOutline(caseID("Login")));
    ASSERT_TRUE(outline.has_value());
    EXPECT_EQ(outline->Case.Name, "Login");
    EXPECT_TRUE(outline->Case.TestCaseVersions.empty());
    EXPECT_THAT(versionNumbers(outline->Versions), ElementsAre(2, 1));
    EXPECT_EQ(outline->Versions[0].StepCount, 3);

    // A single version is read with the case from the outline, so a page can load the headers
    // first and then only the version it shows.
    auto first = ok(this->b.store.GetCaseVersion(outline->Case, 1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Description, "first");
    EXPECT_EQ(first->Steps.size(), 2u);
    EXPECT_EQ(first->Case, caseID("Login"));
    // Only versions 1 and 2 exist; asking for 3 is not an error but finds nothing.
    EXPECT_FALSE(ok(this->b.store.GetCaseVersion(outline->Case, 3)).has_value());
}

// Add on a stored name compares by version number. Version 1 is already there, so its changed text
// is ignored and "first" stays; version 2 is new and appended. The case keeps its row id.
TYPED_TEST(CaseStoreContract, SecondAddAppendsOnlyTheVersionsNotYetStored) {
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first")})));
    const std::int64_t id = this->mustGet("Login").Id;
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first, changed"), caseVersion(2, "second")})));

    test::Case got = this->mustGet("Login");
    EXPECT_EQ(got.Id, id);
    ASSERT_EQ(got.TestCaseVersions.size(), 2u);
    EXPECT_EQ(got.TestCaseVersions[0].Description, "second");
    EXPECT_EQ(got.TestCaseVersions[1].Description, "first");
}

// A save must bring at least as many versions as are stored. One against two is refused, which
// protects the history from a caller holding an outdated copy.
TYPED_TEST(CaseStoreContract, FewerVersionsThanStoredAreRefusedAndChangeNothing) {
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first"), caseVersion(2, "second")})));
    EXPECT_FALSE(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "first")})).has_value());
    EXPECT_THAT(versionNumbers(this->mustGet("Login").TestCaseVersions), ElementsAre(2, 1));
}

// The name decides whether Add makes a new case, not the Id in the object. The copy still carries
// the source's Id; if that were trusted, the save would touch the source instead of creating a
// second case.
TYPED_TEST(CaseStoreContract, ACopyUnderANewNameCarryingTheSourceIdGetsAnIdOfItsOwn) {
    done(this->b.store.Add(makeCase(kShop, "Source", {caseVersion(1, "x", 1)})));
    test::Case copy = this->mustGet("Source");
    copy.Name = "Copy";
    done(this->b.store.Add(copy));
    EXPECT_NE(this->mustGet("Copy").Id, this->mustGet("Source").Id);
    EXPECT_EQ(this->mustGet("Source").TestCaseVersions.size(), 1u);
    EXPECT_THAT(this->listed(), ElementsAre("Copy", "Source"));
}

TYPED_TEST(CaseStoreContract, DeleteFreesTheNameForANewCaseAndASecondDeleteFails) {
    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "old"), caseVersion(2, "old")})));
    test::Case old = this->mustGet("Login");
    done(this->b.store.Delete(old));

    EXPECT_FALSE(this->get("Login").has_value());
    EXPECT_FALSE(ok(this->b.store.Exists(caseID("Login"))));
    EXPECT_THAT(this->listed(), IsEmpty());
    // The object from before the first delete is used again; the store has to notice that the case
    // is gone and say so, not report success.
    auto again = this->b.store.Delete(old);
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Text(), HasSubstr("no test case with name \"Login\""));

    done(this->b.store.Add(makeCase(kShop, "Login", {caseVersion(1, "new")})));
    test::Case fresh = this->mustGet("Login");
    // The new case has the old name but not the old id, so anything that still holds the old id
    // does not find the new case by it. The single version shows that the old versions went with
    // the old case.
    EXPECT_NE(fresh.Id, old.Id);
    ASSERT_EQ(fresh.TestCaseVersions.size(), 1u);
    EXPECT_EQ(fresh.TestCaseVersions[0].Description, "new");
}

TYPED_TEST(CaseStoreContract, UpdaterRenamesWithinTheProjectOnly) {
    done(this->b.store.Add(makeCase(kShop, "Old name", {caseVersion(1, "x", 2)})));
    const std::int64_t id = this->mustGet("Old name").Id;

    // The other project exists and the name is free there, so the refusal can only come from the
    // change of project.
    auto moved = this->b.store.Rename(caseID("Old name"), caseID("Old name", kOther));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Text(), "unsupported operation: test cases currently can not be moved between projects");
    auto missing = this->b.store.Rename(caseID("No such"), caseID("Whatever"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Text(), HasSubstr("no test case with name \"No such\""));

    done(this->b.store.Rename(caseID("Old name"), caseID("New name")));
    EXPECT_FALSE(this->get("Old name").has_value());
    test::Case renamed = this->mustGet("New name");
    // A rename keeps the row, so the id stays, the versions report the new name in their Case
    // field and the steps remain.
    EXPECT_EQ(renamed.Id, id);
    ASSERT_EQ(renamed.TestCaseVersions.size(), 1u);
    EXPECT_EQ(renamed.TestCaseVersions[0].Case, caseID("New name"));
    EXPECT_EQ(renamed.TestCaseVersions[0].Steps.size(), 2u);
}

// ---- test sequences

test::SequenceVersion sequenceVersion(int nr, const std::string& description) {
    test::SequenceVersion v;
    v.VersionNr = nr;
    v.Description = description;
    v.Message = "message " + std::to_string(nr);
    // Each version is dated one second after the one before: version 2 gets 1700000002.
    v.CreationDate = at(1700000000 + nr);
    return v;
}

// Callers list versions in the order they were written, and the loop turns them round, because a
// sequence holds its newest version first: {1, 2} becomes {2, 1}.
test::Sequence makeSequence(const ProjectID& pid, const std::string& name,
                            std::vector<test::SequenceVersion> oldestFirst) {
    test::Sequence s;
    s.Name = name;
    s.Project = pid;
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) s.SequenceVersions.push_back(*it);
    return s;
}

struct SqlSequences {
    static constexpr const char* kName = "Sql";
    SqlRows db;
    // As with the cases, the sequence store and its comment store share the engine of db, which
    // therefore has to be declared first.
    sequencesSQL store{db.rows.engine(), std::make_shared<commentsSql>(db.rows.engine())};
    void Project(const ProjectID& id) { db.Project(id); }
};

struct FakeSequences {
    static constexpr const char* kName = "Fake";
    fakes::Sequences store;
    // Nothing to prepare, as the fake accepts sequences of any project; the method is there for
    // the shared SetUp.
    void Project(const ProjectID&) {}
};

// The counterpart of CaseStoreContract, with the same demands on B. Look-ups go through
// sequenceID(), so the case flag is off unless a test passes caseID() itself.
template <class B>
class SequenceStoreContract : public ::testing::Test {
protected:
    void SetUp() override {
        b.Project(kShop);
        b.Project(kOther);
    }

    std::optional<test::Sequence> get(const std::string& name) { return ok(b.store.Get(sequenceID(name))); }
    // Gives an empty sequence after recording the failure, so callers check the number of versions
    // before they index them.
    test::Sequence mustGet(const std::string& name) {
        auto s = get(name);
        if (!s) {
            ADD_FAILURE() << "no sequence " << name;
            return {};
        }
        return *s;
    }
    std::vector<std::string> listed(const ProjectID& project = kShop) { return nameList(ok(b.store.List(project))); }

    B b;
};

using SequenceBackends = ::testing::Types<SqlSequences, FakeSequences>;
TYPED_TEST_SUITE(SequenceStoreContract, SequenceBackends, BackendName);

TYPED_TEST(SequenceStoreContract, GetterFindsAStoredSequenceAlsoWithoutVersions) {
    done(this->b.store.Add(
        makeSequence(kShop, "Checkout", {sequenceVersion(1, "first"), sequenceVersion(2, "second")})));
    done(this->b.store.Add(makeSequence(kShop, "Empty", {})));

    test::Sequence got = this->mustGet("Checkout");
    EXPECT_GT(got.Id, 0);
    EXPECT_EQ(got.Project, kShop);
    EXPECT_THAT(versionNumbers(got.SequenceVersions), ElementsAre(2, 1));
    EXPECT_EQ(got.SequenceVersions[0].Description, "second");
    for (const auto& v : got.SequenceVersions) EXPECT_EQ(v.Testsequence, sequenceID("Checkout"));

    // Here a sequence without versions is found by Get as well as by Exists, unlike a case in the
    // same state.
    EXPECT_TRUE(this->mustGet("Empty").SequenceVersions.empty());
    EXPECT_TRUE(ok(this->b.store.Exists(sequenceID("Empty"))));
    EXPECT_TRUE(ok(this->b.store.Get(caseID("Checkout"))).has_value());  // the case flag plays no part
    EXPECT_FALSE(this->get("Not there").has_value());
    EXPECT_FALSE(ok(this->b.store.Exists(sequenceID("Not there"))));
}

// "beta" has no versions and must still take its place between the others in all four lists.
TYPED_TEST(SequenceStoreContract, ListersGiveEverySequenceOfTheProjectByNameInByteOrder) {
    for (const char* name : {"zeta", "Alpha"}) {
        done(this->b.store.Add(makeSequence(kShop, name, {sequenceVersion(1, name)})));
    }
    done(this->b.store.Add(makeSequence(kShop, "beta", {})));
    done(this->b.store.Add(makeSequence(kOther, "elsewhere", {sequenceVersion(1, "x")})));

    EXPECT_THAT(this->listed(), ElementsAre("Alpha", "beta", "zeta"));
    EXPECT_THAT(nameList(ok(this->b.store.ListWholeSequences(kShop))), ElementsAre("Alpha", "beta", "zeta"));
    auto summaries = ok(this->b.store.ListSequenceSummaries(kShop));
    EXPECT_THAT(nameList(summaries), ElementsAre("Alpha", "beta", "zeta"));
    std::vector<int> counts;
    for (const auto& s : summaries) counts.push_back(s.VersionCount);
    // In the order of the names: "Alpha" has one version, "beta" none and "zeta" one.
    EXPECT_THAT(counts, ElementsAre(1, 0, 1));
    auto outlines = ok(this->b.store.ListSequenceOutlines(kShop));
    std::vector<std::string> outlined;
    // Joining name and description checks both at once. Each version was described with its
    // sequence's name, giving "Alpha:Alpha", while "beta" has no version to take a description
    // from and ends at the colon.
    for (const auto& o : outlines) outlined.push_back(o.Summary.Name + ":" + o.Description);
    EXPECT_THAT(outlined, ElementsAre("Alpha:Alpha", "beta:", "zeta:zeta"));
}

// The same merge as for cases: version 1 keeps its stored text "first" although the save brings
// another, and only version 2 is added.
TYPED_TEST(SequenceStoreContract, SecondAddAppendsOnlyTheVersionsNotYetStored) {
    done(this->b.store.Add(makeSequence(kShop, "Checkout", {sequenceVersion(1, "first")})));
    const std::int64_t id = this->mustGet("Checkout").Id;
    done(this->b.store.Add(
        makeSequence(kShop, "Checkout", {sequenceVersion(1, "first, changed"), sequenceVersion(2, "second")})));

    test::Sequence got = this->mustGet("Checkout");
    EXPECT_EQ(got.Id, id);
    ASSERT_EQ(got.SequenceVersions.size(), 2u);
    EXPECT_EQ(got.SequenceVersions[0].Description, "second");
    EXPECT_EQ(got.SequenceVersions[1].Description, "first");
}

// The Id carried in the object counts only while no other row uses it. The copy is added while
// "Original" still holds that id and so gets a new one; after the delete the id is free, and
// adding the old object again restores it.
TYPED_TEST(SequenceStoreContract, ACopyUnderANewNameGetsAnIdOfItsOwnAndADeletedOneComesBackUnderItsId) {
    done(this->b.store.Add(makeSequence(kShop, "Original", {sequenceVersion(1, "x")})));
    test::Sequence original = this->mustGet("Original");

    test::Sequence copy = original;
    copy.Name = "Copy";
    done(this->b.store.Add(copy));
    EXPECT_NE(this->mustGet("Copy").Id, original.Id);
    EXPECT_EQ(this->mustGet("Original").Id, original.Id);

    done(this->b.store.Delete(original));
    done(this->b.store.Add(original));
    EXPECT_EQ(this->mustGet("Original").Id, original.Id);
}

// After the delete the name is gone from Get, Exists and List alike, so no reader still shows a
// sequence that another one denies.
TYPED_TEST(SequenceStoreContract, DeleteRemovesTheSequenceAndASecondDeleteFails) {
    done(this->b.store.Add(makeSequence(kShop, "Doomed", {sequenceVersion(1, "x")})));
    test::Sequence doomed = this->mustGet("Doomed");
    done(this->b.store.Delete(doomed));
    EXPECT_FALSE(this->get("Doomed").has_value());
    EXPECT_FALSE(ok(this->b.store.Exists(sequenceID("Doomed"))));
    EXPECT_THAT(this->listed(), IsEmpty());
    // The second call gets the object read before the first delete and must fail by name, just as
    // for cases.
    auto again = this->b.store.Delete(doomed);
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Text(), HasSubstr("no test sequence with name \"Doomed\""));
}

TYPED_TEST(SequenceStoreContract, UpdaterRenamesWithinTheProjectOnly) {
    done(this->b.store.Add(makeSequence(kShop, "Old name", {sequenceVersion(1, "x")})));
    const std::int64_t id = this->mustGet("Old name").Id;

    // "Old name" exists and so does the target project, which leaves the move between projects as
    // the only reason to refuse.
    auto moved = this->b.store.Rename(sequenceID("Old name"), sequenceID("Old name", kOther));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Text(),
              "unsupported operation: test sequences currently can not be moved between projects");
    auto missing = this->b.store.Rename(sequenceID("No such"), sequenceID("Whatever"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Text(), HasSubstr("no test sequence with name \"No such\""));

    done(this->b.store.Rename(sequenceID("Old name"), sequenceID("New name")));
    EXPECT_FALSE(this->get("Old name").has_value());
    test::Sequence renamed = this->mustGet("New name");
    // The row is renamed in place: same id, same single version, and the version's back reference
    // is built from the new name.
    EXPECT_EQ(renamed.Id, id);
    ASSERT_EQ(renamed.SequenceVersions.size(), 1u);
    EXPECT_EQ(renamed.SequenceVersions[0].Testsequence, sequenceID("New name"));
}

}  // namespace
}  // namespace qrv::store::contract
