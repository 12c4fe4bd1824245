// The contract of the protocol store (CaseProtocolAdder, SequenceProtocolAdder, CaseProtocolLister,
// SequenceProtocolLister, CaseProtocolsByRow, CaseProtocolByNumber and the
// numbering's ProtocolLister), run against the SQL store and its fake.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/contract_test.h"
#include "store/fakes/fakes.h"
#include "store/protocols_sql.h"

namespace qrv::store::contract {
namespace {

namespace test = domain::test;
using domain::duration::Duration;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;
using platform::timeutil::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two projects of one owner. Each has a case named "Login" in the SQL setup, so a store that
// looked a case up by its name alone, without the project, would mix their protocols and fail the
// tests that save under both.
const ProjectID kShop(ActorID("anna"), "Shop");
const ProjectID kOther(ActorID("anna"), "Other");

// The flag true makes the TestID that of a case; sequenceVersion passes false. The version need
// not exist: some tests ask for names or versions that were not set up, to see how the store
// answers.
TestVersionID caseVersion(const std::string& name, int version, const ProjectID& project = kShop) {
    return TestVersionID(TestID(project, name, true), version);
}
// Bound to kShop, because no sequence is set up in kOther.
TestVersionID sequenceVersion(const std::string& name, int version) {
    return TestVersionID(TestID(kShop, name, false), version);
}

// Date and comment are derived from nr, so protocols of different numbers differ in more than the
// number: nr 3 gives the date 1700000003 and the comment "protocol 3". Tests also pass a
// ProtocolID as tv; just its test version is taken over, so nr has to repeat the number of that id
// for later lookups by it to succeed.
test::CaseExecutionProtocol caseProtocol(const TestVersionID& tv, int nr, test::Result result = test::Pass) {
    test::CaseExecutionProtocol p;
    p.TestVersion = tv;
    p.ProtocolNr = nr;
    p.SUTVersion = "1.0";
    p.SUTVariant = "linux";
    p.ExecutionDate = Time::FromUnix(1700000000 + nr);
    p.UserName = "anna";
    p.Result = result;
    p.Comment = "protocol " + std::to_string(nr);
    p.OtherNeededTime = Duration(5 * domain::duration::Second);
    return p;
}

// Fixed to version 1 of "Checkout". Unlike caseProtocol, the date is the same for every nr, so a
// test about dates has to set its own. The cases are kept in the order given, which need not be
// the order they were saved in.
test::SequenceExecutionProtocol sequenceProtocol(int nr, std::vector<ProtocolID> cases) {
    test::SequenceExecutionProtocol p;
    p.TestVersion = sequenceVersion("Checkout", 1);
    p.ProtocolNr = nr;
    p.Result = test::PartiallySuccessful;
    p.SUTVersion = "2.0";
    p.SUTVariant = "windows";
    p.ExecutionDate = Time::FromUnix(1700000100);
    p.UserName = "bob";
    p.IsAnonymous = true;
    p.CaseExecutionProtocols = cases;
    p.OtherNeededTime = Duration(7 * domain::duration::Minute);
    return p;
}

// The tests of the cases: the project "anna/Shop" with the cases "Login" (versions 1 and 2) and
// "Logout" (version 1) and the sequence "Checkout" (version 1); "anna/Other" with the case
// "Login" (version 1).
struct SqlProtocols {
    static constexpr const char* kName = "Sql";
    // The rows have to exist before the first save, since a protocol is refused when its test case
    // or sequence is missing. The row of kOther's "Login" is deliberately not put into cases: the
    // map is keyed by name alone, and it would replace the row of kShop's "Login".
    SqlProtocols() {
        const auto shop = db.Project(kShop);
        const auto login = cases["Login"] = db.rows.Case(shop, "Login");
        db.rows.CaseVersion(login, 1);
        db.rows.CaseVersion(login, 2);
        const auto logout = cases["Logout"] = db.rows.Case(shop, "Logout");
        db.rows.CaseVersion(logout, 1);
        sequenceRow = db.rows.Sequence(shop, "Checkout");
        db.rows.SequenceVersion(sequenceRow, 1);
        db.rows.CaseVersion(db.rows.Case(db.Project(kOther), "Login"), 1);
    }
    // The row of the case of anna/Shop, and of the sequence.
    std::int64_t Row(const std::string& name) { return cases[name]; }
    // Set by the constructor, so valid as soon as the object exists.
    std::int64_t SequenceRow() const { return sequenceRow; }
    // The case of anna/Shop as an outline gives it.
    test::Case Outlined(const std::string& name) {
        // Ask for "Login" or "Logout" only: operator[] adds an unknown name to the map with 0, and
        // the case would carry the row 0 instead of failing here.
        return test::Case{.Id = cases[name], .ProjectID = db.Project(kShop), .Name = name, .Project = kShop};
    }

    SqlRows db;
    std::map<std::string, std::int64_t> cases;
    std::int64_t sequenceRow = 0;
    // Has to stay declared after db: it is initialised from db's engine, and members are built in
    // the order of their declaration. They are destroyed in reverse, so the store also goes before
    // the engine it works on.
    protocolsSQL store{db.rows.engine()};
};

// Offers the same members as SqlProtocols, as the typed tests are compiled against both; a member
// added to one for a test is needed in the other too. There are no rows to set up here, so the row
// numbers are constants that merely have to be used consistently.
struct FakeProtocols {
    static constexpr const char* kName = "Fake";
    test::Case Outlined(const std::string& name) { return test::Case{.Id = 1, .Name = name, .Project = kShop}; }
    // Every name but "Login" gets 2, which is enough for the two cases of kShop; a third case
    // would need a row of its own. The 1 agrees with the Id that Outlined gives, which the tests
    // ask for "Login".
    std::int64_t Row(const std::string& name) { return name == "Login" ? 1 : 2; }
    std::int64_t SequenceRow() const { return 7; }
    fakes::Protocols store;
};

// googletest builds a new fixture for each test, and with it a new B, so tests do not share what
// they saved through b. The backend B decides which store is tested; the bodies below go through
// b.store and must not assume anything that only one of the two keeps.
template <class B>
class ProtocolStoreContract : public ::testing::Test {
protected:
    // The empty CaseVersion is enough because the store does not use that argument; the version
    // saved is the one in p.TestVersion.
    void addCase(const test::CaseExecutionProtocol& p) { done(b.store.AddCaseProtocol(p, test::CaseVersion{})); }
    void addSequence(const test::SequenceExecutionProtocol& p) {
        done(b.store.AddSequenceProtocol(p, test::SequenceVersion{}));
    }
    // Writes each protocol as, say, "Login v2 #3", for case and sequence protocols alike. The
    // project is not part of the text, so a protocol leaked from kOther shows up as an extra entry
    // and not by its name.
    template <class List>
    static std::vector<std::string> ids(const List& list) {
        std::vector<std::string> out;
        for (const auto& p : list) {
            out.push_back(p.TestVersion.Test() + " v" + std::to_string(p.TestVersion.TestVersion()) + " #" +
                          std::to_string(p.ProtocolNr));
        }
        return out;
    }
    // Public data of the backend is reached through this member; in the typed tests it needs
    // this->, as the base class depends on the type parameter.
    B b;
};

using ProtocolBackends = ::testing::Types<SqlProtocols, FakeProtocols>;
// Runs every TYPED_TEST of this suite once per type in ProtocolBackends. A further backend joins
// the contract by being added to that list.
TYPED_TEST_SUITE(ProtocolStoreContract, ProtocolBackends, BackendName);

// Compares the whole protocol, with a result other than the helper's default, so that a field lost
// or replaced by a default on the way through the store is noticed.
TYPED_TEST(ProtocolStoreContract, ACaseProtocolReadsBackAsSavedAndAMissingOneIsAnError) {
    test::CaseExecutionProtocol p = caseProtocol(caseVersion("Login", 1), 1, test::Fail);
    this->addCase(p);
    EXPECT_EQ(ok(this->b.store.GetCaseExecutionProtocol(p.ID())), p);

    // Each id differs from the saved one (version 1, number 1) in a single part: first the number,
    // then the version. A lookup that ignored either part would find the saved protocol.
    for (const auto& id : {ProtocolID(caseVersion("Login", 1), 2), ProtocolID(caseVersion("Login", 2), 1)}) {
        auto missing = this->b.store.GetCaseExecutionProtocol(id);
        ASSERT_FALSE(missing.has_value()) << id.String();
        EXPECT_THAT(missing.error().Text(), HasSubstr("no case protocol")) << id.String();
    }
    auto sequence = this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1));
    ASSERT_FALSE(sequence.has_value());
    EXPECT_THAT(sequence.error().Text(), HasSubstr("no sequence protocol"));
}

// The saves are shuffled on purpose: "Login" is saved as version 2 number 3, then version 1
// numbers 1 and 2. As dates grow with the number, sorting by version, number or date would put #3
// last, while the order saved puts it first.
TYPED_TEST(ProtocolStoreContract, ListsPerTestAndPerProjectAreInTheOrderSaved) {
    this->addCase(caseProtocol(caseVersion("Login", 2), 3));
    this->addCase(caseProtocol(caseVersion("Logout", 1), 1));
    this->addCase(caseProtocol(caseVersion("Login", 1), 1));
    this->addCase(caseProtocol(caseVersion("Login", 1), 2));
    this->addCase(caseProtocol(caseVersion("Login", 1, kOther), 9));  // another project's stays out
    this->addSequence(sequenceProtocol(2, {}));
    this->addSequence(sequenceProtocol(1, {}));

    auto& s = this->b.store;
    EXPECT_THAT(this->ids(ok(s.GetCaseExecutionProtocols(TestID(kShop, "Login", true)))),
                ElementsAre("Login v2 #3", "Login v1 #1", "Login v1 #2"));
    // "Logout" stays between the protocols of "Login": the project list is not grouped by case.
    EXPECT_THAT(this->ids(ok(s.GetCaseExecutionProtocolsForProject(kShop))),
                ElementsAre("Login v2 #3", "Logout v1 #1", "Login v1 #1", "Login v1 #2"));
    EXPECT_THAT(this->ids(ok(s.GetSequenceExecutionProtocols(TestID(kShop, "Checkout", false)))),
                ElementsAre("Checkout v1 #2", "Checkout v1 #1"));
    EXPECT_THAT(this->ids(ok(s.GetSequenceExecutionProtocolsForProject(kShop))),
                ElementsAre("Checkout v1 #2", "Checkout v1 #1"));

    // A test or project without protocols gives an empty list.
    EXPECT_THAT(ok(s.GetCaseExecutionProtocols(TestID(kShop, "Nope", true))), IsEmpty());
    EXPECT_THAT(ok(s.GetSequenceExecutionProtocols(TestID(kShop, "Nope", false))), IsEmpty());
    // The owner is the existing "anna", as only a missing project gives an empty list; a missing
    // owner is an error.
    EXPECT_THAT(ok(s.GetCaseExecutionProtocolsForProject(ProjectID(ActorID("anna"), "Nowhere"))), IsEmpty());
}

// A run's protocols by their rows: each case protocol is read back by the row its save gave, and
// the sequence protocol links exactly the listed rows, each of the case at its position, in the
// order of saving, once, and only those its own run saved there. The store numbers what it
// stores, whatever number the protocol carries.
TYPED_TEST(ProtocolStoreContract, ARunsProtocolsAreStoredAndLinkedByTheirRows) {
    auto& s = this->b.store;
    // The tokens name two separate runs. The number beside a token in the saves is the position of
    // the case in its run, counted from 1.
    const std::string run(32, 'a'), other(32, 'b');
    const std::int64_t login = this->b.Row("Login"), logout = this->b.Row("Logout");
    const RunSaved a = ok(s.AddCaseProtocolOfRun(login, caseProtocol(caseVersion("Login", 1), 7), {run, 1}));
    const RunSaved b = ok(s.AddCaseProtocolOfRun(logout, caseProtocol(caseVersion("Logout", 1), 7), {run, 2}));
    const RunSaved foreign = ok(s.AddCaseProtocolOfRun(logout, caseProtocol(caseVersion("Logout", 1), 7), {other, 2}));
    // The 7 carried by the protocols is ignored and numbers are given per case, across runs: a is
    // the first of "Login" and gets 1, b the first of "Logout" and gets 1, foreign the second of
    // "Logout" and gets 2.
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(foreign.number, 2);
    EXPECT_FALSE(a.again || b.again || foreign.again);
    // Asked as b, a and answered as b, a, although a was saved first: reading by rows follows the
    // order of the request, unlike the lists.
    EXPECT_THAT(this->ids(ok(s.GetCaseExecutionProtocolsByRow({b.row, a.row}))),
                ElementsAre("Logout v1 #1", "Login v1 #1"));

    const auto listed =
        sequenceProtocol(1, {ProtocolID(caseVersion("Login", 1), 1), ProtocolID(caseVersion("Logout", 1), 1)});
    // The listed ids stay the same for all entries; case rows, protocol rows and token vary. In
    // "turned around" each protocol still stands beside its own case, but b was saved at position
    // 2 and is given at position 1. In "another run's protocol" case and position fit, and only
    // the run behind foreign differs.
    const struct {
        const char* name;
        std::vector<std::int64_t> caseRows, protocolRows;
        std::string token;
    } refused[] = {
        {"another case's protocol at a position", {login, logout}, {b.row, b.row}, run},
        {"turned around", {logout, login}, {b.row, a.row}, run},
        {"another run's protocol", {login, logout}, {a.row, foreign.row}, run},
        {"the protocols of another run", {login, logout}, {a.row, b.row}, other},
        {"no run", {login, logout}, {a.row, b.row}, ""},
    };
    for (const auto& row : refused) {
        auto st = s.AddSequenceProtocolOfRun(this->b.SequenceRow(), listed, row.caseRows, row.protocolRows, row.token,
                                             nullptr);
        ASSERT_FALSE(st) << row.name;
        EXPECT_EQ(st.error().Status(), 400) << row.name;
    }
    EXPECT_THAT(ok(s.GetSequenceExecutionProtocols(TestID(kShop, "Checkout", false))), IsEmpty());

    const SequenceRunSaved saved =
        ok(s.AddSequenceProtocolOfRun(this->b.SequenceRow(), listed, {login, logout}, {a.row, b.row}, run, nullptr));
    // The number 1 also shows that the five refusals before it used up no number.
    EXPECT_EQ(saved.sequence.number, 1);
    EXPECT_THAT(saved.caseProtocolRows, ElementsAre(a.row, b.row));
    const auto stored = ok(s.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1)));
    EXPECT_THAT(stored.CaseExecutionProtocols,
                ElementsAre(ProtocolID(caseVersion("Login", 1), 1), ProtocolID(caseVersion("Logout", 1), 1)));
    // foreign fits the token other at position 2, but a was saved under run and belongs to a
    // sequence protocol by now.
    auto linkedAgain = s.AddSequenceProtocolOfRun(this->b.SequenceRow(), listed, {login, logout}, {a.row, foreign.row},
                                                  other, nullptr);
    ASSERT_FALSE(linkedAgain);
    EXPECT_EQ(linkedAgain.error().Status(), 400) << "a linked protocol is never linked again";
}

// A save sent again (its answer lost) stores nothing more and gives what the first one stored:
// a case run's protocol, a sequence run's middle case and its end with its last case.
TYPED_TEST(ProtocolStoreContract, ASaveSentAgainStoresOnce) {
    auto& s = this->b.store;
    // A case run on its own is saved at position 0, the cases of a sequence run from 1 on, so this
    // test uses one token for each kind.
    const std::string alone(32, 'c'), run(32, 'd');
    const std::int64_t login = this->b.Row("Login"), logout = this->b.Row("Logout");
    // Reads the store anew at each call, so it shows whether the save just made added a row.
    auto count = [&] { return ok(s.GetCaseExecutionProtocolsForProject(kShop)).size(); };

    const RunSaved first = ok(s.AddCaseProtocolOfRun(login, caseProtocol(caseVersion("Login", 1), 0), {alone, 0}));
    auto changed = caseProtocol(caseVersion("Login", 1), 0);
    // The content differs while token and position stay the same, which shows that a repeated save
    // is recognised by those two and that the first content is kept.
    changed.Comment = "sent again";
    const RunSaved again = ok(s.AddCaseProtocolOfRun(login, changed, {alone, 0}));
    EXPECT_TRUE(again.again);
    EXPECT_EQ(again.row, first.row);
    EXPECT_EQ(again.number, first.number);
    EXPECT_EQ(count(), 1u);
    EXPECT_NE(ok(s.GetCaseExecutionProtocolsByRow({first.row})).front().Comment, "sent again");
    // The same run and position for another case is no save sent again.
    auto elsewhere = s.AddCaseProtocolOfRun(logout, caseProtocol(caseVersion("Logout", 1), 0), {alone, 0});
    ASSERT_FALSE(elsewhere);
    // 409 and not the 400 of a bad link: token and position are taken already, by a protocol of
    // another case.
    EXPECT_EQ(elsewhere.error().Status(), 409);
    EXPECT_EQ(count(), 1u);

    const RunSaved middle = ok(s.AddCaseProtocolOfRun(login, caseProtocol(caseVersion("Login", 1), 0), {run, 1}));
    EXPECT_EQ(ok(s.AddCaseProtocolOfRun(login, caseProtocol(caseVersion("Login", 1), 0), {run, 1})).row, middle.row);
    EXPECT_EQ(count(), 2u);

    const auto last = caseProtocol(caseVersion("Logout", 1), 0);
    // The last case is saved together with the sequence protocol, so it has no number yet and is
    // listed with 0. For the same reason there are two case rows but one protocol row; the second
    // comes back in caseProtocolRows, and the count goes from 2 to 3.
    const auto listed = sequenceProtocol(
        0, {ProtocolID(caseVersion("Login", 1), middle.number), ProtocolID(caseVersion("Logout", 1), 0)});
    const SequenceRunSaved done =
        ok(s.AddSequenceProtocolOfRun(this->b.SequenceRow(), listed, {login, logout}, {middle.row}, run, &last));
    EXPECT_FALSE(done.sequence.again);
    ASSERT_EQ(done.caseProtocolRows.size(), 2u);
    EXPECT_EQ(done.caseProtocolRows.front(), middle.row);
    EXPECT_EQ(count(), 3u);
    // middle.row is linked by now, and a linked protocol is otherwise refused. The store therefore
    // has to recognise the repeated save before it checks the links, or a client whose answer was
    // lost would get an error for a run that is stored.
    const SequenceRunSaved doneAgain =
        ok(s.AddSequenceProtocolOfRun(this->b.SequenceRow(), listed, {login, logout}, {middle.row}, run, &last));
    EXPECT_TRUE(doneAgain.sequence.again);
    EXPECT_EQ(doneAgain.sequence.number, done.sequence.number);
    EXPECT_EQ(doneAgain.caseProtocolRows, done.caseProtocolRows);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(ok(s.GetSequenceExecutionProtocols(TestID(kShop, "Checkout", false))).size(), 1u);
}

TYPED_TEST(ProtocolStoreContract, TheNumberingListerCoversEveryVersionOfTheTestOfItsKind) {
    this->addCase(caseProtocol(caseVersion("Login", 1), 1));
    this->addCase(caseProtocol(caseVersion("Login", 1), 2));
    this->addCase(caseProtocol(caseVersion("Login", 2), 3));
    this->addCase(caseProtocol(caseVersion("Logout", 1), 8));
    this->addSequence(sequenceProtocol(5, {}));

    // Version 2 is asked, but numbers 1 and 2 were saved under version 1. They come back with
    // version 2 in their ids, since numbers run on across versions: counting version 2 alone would
    // hide 1 and 2. The 8 of "Logout" stays out.
    EXPECT_THAT(ok(this->b.store.GetTestVersionProtocols(caseVersion("Login", 2))),
                ElementsAre(ProtocolID(caseVersion("Login", 2), 1), ProtocolID(caseVersion("Login", 2), 2),
                            ProtocolID(caseVersion("Login", 2), 3)));
    // Version 4 was never set up; only the name and the kind are looked up.
    EXPECT_THAT(ok(this->b.store.GetTestVersionProtocols(sequenceVersion("Checkout", 4))),
                ElementsAre(ProtocolID(sequenceVersion("Checkout", 4), 5)));
    EXPECT_THAT(ok(this->b.store.GetTestVersionProtocols(caseVersion("Nope", 1))), IsEmpty());
}

// The lookup takes no version, which works only because a number is used once per case across its
// versions. Version and number are equal in both protocols here, so each result shows which
// version was found.
TYPED_TEST(ProtocolStoreContract, ACaseProtocolIsFoundByItsNumberAmongAllVersions) {
    this->addCase(caseProtocol(caseVersion("Login", 1), 1));
    this->addCase(caseProtocol(caseVersion("Login", 2), 2));
    const test::Case login = this->b.Outlined("Login");
    EXPECT_EQ(ok(this->b.store.GetCaseProtocolByNumber(login, 2)), caseProtocol(caseVersion("Login", 2), 2));
    EXPECT_EQ(ok(this->b.store.GetCaseProtocolByNumber(login, 1)), caseProtocol(caseVersion("Login", 1), 1));
    EXPECT_FALSE(this->b.store.GetCaseProtocolByNumber(login, 99).has_value());
}

// Listed as login2, logout1 but read back as logout1, login2, because logout1 was saved first: the
// order of the list given to the save is not kept.
TYPED_TEST(ProtocolStoreContract, ASequenceProtocolLinksItsCaseProtocolsAndListsThemInTheOrderSaved) {
    const ProtocolID login1(caseVersion("Login", 1), 1), logout1(caseVersion("Logout", 1), 1),
        login2(caseVersion("Login", 1), 2);
    this->addCase(caseProtocol(login1, 1));
    this->addCase(caseProtocol(logout1, 1));
    this->addCase(caseProtocol(login2, 2));
    // Read before the linking so that the same protocol can be compared after it.
    const auto before = ok(this->b.store.GetCaseExecutionProtocol(logout1));

    this->addSequence(sequenceProtocol(1, {login2, logout1}));
    auto got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1)));
    EXPECT_THAT(got.CaseExecutionProtocols, ElementsAre(logout1, login2));
    EXPECT_EQ(ok(this->b.store.GetCaseExecutionProtocol(logout1)), before) << "linking changes nothing else";

    // The one left out was not linked: another sequence protocol takes it.
    this->addSequence(sequenceProtocol(2, {login1}));
    got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 2)));
    EXPECT_THAT(got.CaseExecutionProtocols, ElementsAre(login1));
}

TYPED_TEST(ProtocolStoreContract, TheLinkedCaseProtocolsOfASequenceProtocolAreThoseItRecorded) {
    const ProtocolID login1(caseVersion("Login", 1), 1), logout1(caseVersion("Logout", 1), 1),
        login2(caseVersion("Login", 1), 2);
    this->addCase(caseProtocol(login1, 1));
    this->addCase(caseProtocol(logout1, 1));
    this->addCase(caseProtocol(login2, 2));
    this->addSequence(sequenceProtocol(1, {login2, logout1}));
    this->addSequence(sequenceProtocol(2, {}));

    const ProtocolID first(sequenceVersion("Checkout", 1), 1);
    auto linked = ok(this->b.store.GetLinkedCaseProtocols(first));
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[0].Protocol, ok(this->b.store.GetCaseExecutionProtocol(logout1))) << "in the order saved";
    EXPECT_EQ(linked[1].Protocol, ok(this->b.store.GetCaseExecutionProtocol(login2)));
    for (const auto& l : linked) {
        EXPECT_FALSE(l.CaseDeleted);
        EXPECT_FALSE(l.Case) << "cases only when asked for";
    }
    // A sequence protocol without cases gives an empty list, while number 3, which was never
    // saved, is an error; callers can tell the two apart.
    EXPECT_THAT(ok(this->b.store.GetLinkedCaseProtocols(ProtocolID(sequenceVersion("Checkout", 1), 2))), IsEmpty());
    EXPECT_FALSE(this->b.store.GetLinkedCaseProtocols(ProtocolID(sequenceVersion("Checkout", 1), 3)).has_value());

    auto marked = ok(this->b.store.ListMarkedSequenceProtocols(TestID(kShop, "Checkout", false)));
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0].Protocol, ok(this->b.store.GetSequenceExecutionProtocol(first)));
    // One flag per linked case protocol, so the second sequence protocol, which recorded none, has
    // no flags at all.
    EXPECT_EQ(marked[0].CaseDeleted, (std::vector<bool>{false, false}));
    EXPECT_THAT(marked[1].CaseDeleted, IsEmpty());
    EXPECT_EQ(ok(this->b.store.ListMarkedProjectSequenceProtocols(kShop)).size(), 2u);
}

// elsewhere has the name, version and number of login1 and differs only in its project, so it
// catches linking that leaves the project out.
TYPED_TEST(ProtocolStoreContract, LinkingStopsAtTheFirstCaseProtocolNotFoundAndTakesNoneOfAnotherProject) {
    const ProtocolID login1(caseVersion("Login", 1), 1), logout1(caseVersion("Logout", 1), 1),
        elsewhere(caseVersion("Login", 1, kOther), 1);
    this->addCase(caseProtocol(login1, 1));
    this->addCase(caseProtocol(logout1, 1));
    this->addCase(caseProtocol(elsewhere, 1));

    // login1 is linked, "Gone" is not found and ends the linking, and logout1 behind it is not
    // reached. The save itself still succeeds, so the sequence protocol simply has fewer cases
    // than were listed.
    this->addSequence(sequenceProtocol(1, {login1, ProtocolID(caseVersion("Gone", 1), 1), logout1}));
    auto got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 1)));
    EXPECT_THAT(got.CaseExecutionProtocols, ElementsAre(login1));

    this->addSequence(sequenceProtocol(2, {elsewhere}));
    got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 2)));
    EXPECT_THAT(got.CaseExecutionProtocols, IsEmpty());
    // Neither the one after the case not found nor the other project's was linked.
    this->addSequence(sequenceProtocol(3, {logout1}));
    got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 3)));
    EXPECT_THAT(got.CaseExecutionProtocols, ElementsAre(logout1));
}

TYPED_TEST(ProtocolStoreContract, ACaseProtocolLinkedOrListedTwiceIsRefusedAndNothingStored) {
    const ProtocolID login1(caseVersion("Login", 1), 1), logout1(caseVersion("Logout", 1), 1);
    this->addCase(caseProtocol(login1, 1));
    this->addCase(caseProtocol(logout1, 1));
    this->addSequence(sequenceProtocol(1, {login1}));

    struct Row {
        const char* name;
        std::vector<ProtocolID> listed;
        std::string problem;
    };
    // Positions in the message count from 1. In both entries position 1 is logout1, which could be
    // linked by itself; the fault at position 2 has to undo that link as well, which the save
    // after the loop depends on.
    for (const Row& row : {Row{"linked before", {logout1, login1}, "position 2 a protocol that belongs to another"},
                           Row{"listed twice", {logout1, logout1}, "position 2 a protocol that it lists before"}}) {
        // Called on the store directly to get at the error, where addSequence hands the outcome to
        // done().
        auto st = this->b.store.AddSequenceProtocol(sequenceProtocol(2, row.listed), test::SequenceVersion{});
        ASSERT_FALSE(st.has_value()) << row.name;
        EXPECT_EQ(st.error().Status(), 400) << row.name;
        EXPECT_EQ(st.error().Title(), "Invalid sequence protocol") << row.name;
        EXPECT_THAT(st.error().Message(), HasSubstr(row.problem)) << row.name;
        EXPECT_EQ(ok(this->b.store.GetSequenceExecutionProtocols(TestID(kShop, "Checkout", false))).size(), 1u);
    }
    // Nothing of the refused saves linked Logout's protocol: a sequence protocol takes it now.
    this->addSequence(sequenceProtocol(2, {logout1}));
    auto got = ok(this->b.store.GetSequenceExecutionProtocol(ProtocolID(sequenceVersion("Checkout", 1), 2)));
    EXPECT_THAT(got.CaseExecutionProtocols, ElementsAre(logout1));
}

// A cell is a case with a SUT version and variant; the version of the case does not split it. For
// "Login" on 1.0 and linux the dates end in 1, 3 and 2, so #2 wins over #3 of the newer case
// version. Both of "Logout" end in 5, so #1, saved first, wins.
TYPED_TEST(ProtocolStoreContract, TheLatestProtocolOfEachCellCountsOnlyDatedOnesAndTheFirstSavedOfEqualDates) {
    auto dated = [](test::CaseExecutionProtocol p, std::int64_t unix, const std::string& sut,
                    const std::string& variant) {
        // 0 stands for an unset date, not for the start of the Unix epoch.
        p.ExecutionDate = unix == 0 ? Time{} : Time::FromUnix(unix);
        p.SUTVersion = sut;
        p.SUTVariant = variant;
        return p;
    };
    this->addCase(dated(caseProtocol(caseVersion("Login", 1), 1), 1700000001, "1.0", "linux"));
    this->addCase(dated(caseProtocol(caseVersion("Login", 1), 2), 1700000003, "1.0", "linux"));
    this->addCase(dated(caseProtocol(caseVersion("Login", 2), 3), 1700000002, "1.0", "linux"));
    this->addCase(dated(caseProtocol(caseVersion("Login", 2), 4), 0, "1.0", "mac"));  // no date: never counts
    this->addCase(dated(caseProtocol(caseVersion("Logout", 1), 1), 1700000005, "2.0", "linux"));
    this->addCase(dated(caseProtocol(caseVersion("Logout", 1), 2), 1700000005, "2.0", "linux"));
    this->addCase(dated(caseProtocol(caseVersion("Login", 1, kOther), 1), 1700000009, "1.0", "linux"));

    // Compared without order, as only the choice per cell is tested here. The "mac" cell is absent
    // because its single protocol has no date, and kOther's later date displaces nothing.
    EXPECT_THAT(this->ids(ok(this->b.store.LatestCaseProtocols(kShop))),
                ::testing::UnorderedElementsAre("Login v1 #2", "Logout v1 #1"));
    EXPECT_THAT(ok(this->b.store.LatestCaseProtocols(ProjectID(ActorID("anna"), "Nowhere"))), IsEmpty());

    std::vector<std::string> all;
    // The full list leaves nothing out: it also has the undated #4 and those beaten within their
    // cell.
    for (const auto& p : ok(this->b.store.ListProjectCaseProtocols(kShop))) {
        EXPECT_FALSE(p.CaseDeleted);
        all.push_back(this->ids(std::vector{p.Protocol}).front());
    }
    EXPECT_THAT(
        all, ElementsAre("Login v1 #1", "Login v1 #2", "Login v2 #3", "Login v2 #4", "Logout v1 #1", "Logout v1 #2"));
}

// The SUT version is the same in all three, so the variants make two cells. In "windows" the date
// of #1 ends in 3 and that of #2 in 1: #1 wins by its date, though #2 has the higher number and
// was saved later.
TYPED_TEST(ProtocolStoreContract, TheLatestSequenceProtocolOfEachCell) {
    auto at = [](int nr, std::int64_t unix, const std::string& variant) {
        auto p = sequenceProtocol(nr, {});
        p.ExecutionDate = Time::FromUnix(unix);
        p.SUTVariant = variant;
        return p;
    };
    this->addSequence(at(1, 1700000003, "windows"));
    this->addSequence(at(2, 1700000001, "windows"));
    this->addSequence(at(3, 1700000002, "linux"));
    EXPECT_THAT(this->ids(ok(this->b.store.LatestSequenceProtocols(kShop))),
                ::testing::UnorderedElementsAre("Checkout v1 #1", "Checkout v1 #3"));
}

}  // namespace
}  // namespace qrv::store::contract
