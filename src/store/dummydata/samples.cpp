/*
 * Builds one set of linked records step by step. The order of the steps matters: the membership
 * and the roles come before the projects that take them in, the test case before the sequence
 * version that lists it, and the finished sequence before its JSON text. The small helpers return
 * new values on each call, so the three projects share their role objects but not their version
 * records. Samples() runs the build once and hands out that result from then on.
 */
#include "store/dummydata/samples.h"

#include "domain/duration/duration.h"
#include "domain/visibility/visibility.h"
#include "store/dummydata/dummydata.h"

namespace qrv::store::dummydata {

namespace {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;
using domain::project::Permissions;
using domain::project::Role;

// The browsers of the sample projects with their variants, as fresh records.
domain::test::SUTVersions browsers() {
    // Called once per use rather than kept in a variable, because the version records are held by
    // pointer: a shared result would let a change in one project show up in the others.
    return FreshVersions({{"Chrome", {"1.0.1", "2.0.1", "3.0.5"}},
                          {"Firefox", {"1.0.1", "2.0.1", "3.0.5"}},
                          {"Microsoft Edge", {"1.0.2", "2.0.2", "3.0.1"}}});
}

// The last value of a step is its place in the list, counted from 1.
json::List<domain::test::Step> sampleSteps() {
    return {{"Open the application", "The main screen should show", 1},
            {"Open the login page", "The login page should show", 2},
            {"Login with the test login", "The login should succeed", 3}};
}

// Reads DummyMembership and DummyRoles from the half-built record, so both must be filled before
// the first call; an unset membership would be dereferenced as a null pointer.
std::shared_ptr<domain::project::Project> sampleProject(const SampleRecords& s, domain::visibility::Visibility v) {
    auto p = std::make_shared<domain::project::Project>();
    p->Name = std::string(kSearchEngine);
    // Uses the name set on the line before, so the two lines cannot change places.
    p->Description = "Test the online search engine " + p->Name;
    p->Visibility = v;
    p->Owner = domain::id::ActorID("default");
    p->CreationDate = timeutil::NowRounded();
    p->Versions = browsers();
    p->UserMembers = decltype(p->UserMembers)::Make();
    p->UserMembers.emplace(domain::id::ActorID("acc_name"), *s.DummyMembership);
    // Copies the map but not the roles behind its pointers: a change to a role through one project
    // is seen by the other two.
    p->Roles = s.DummyRoles;
    return p;
}

domain::test::StepExecutionProtocol stepResult(std::string observed, domain::test::Result r) {
    domain::test::StepExecutionProtocol p;
    p.NeededTime = domain::duration::NewDuration(0, 5, 0);
    p.ObservedBehavior = std::move(observed);
    p.Result = r;
    return p;
}

}  // namespace

// Searches from the front, so the first entry wins when a key occurs twice. The pointer leads into
// values and is no longer valid once that vector grows or the context is gone.
const std::any* testContext::Value(const http::ContextKey& key) const {
    for (const auto& [k, v] : values)
        if (k == key) return &v;
    return nullptr;
}

SampleRecords BuildSampleRecords() {
    SampleRecords s;

    // The values are given by position: the display name comes before the name that identifies the
    // user. Reordering the fields of User would silently swap these texts.
    s.DummyUser = std::make_shared<domain::user::User>(
        domain::user::User{"DisplayName", "acc_name", "acc_name@quorvane.example", timeutil::Time{}, false});
    s.DummyMembership = std::make_shared<domain::project::UserMembership>(
        domain::project::UserMembership{domain::id::ActorID("acc_name"), "Owner", timeutil::NowRounded()});

    // The manager starts with the full set and loses four flags, while the tester starts with none
    // and gains two. A permission added to AllFlags later therefore reaches the manager by itself
    // but not the tester.
    Permissions manager = AllFlags();
    manager.EditMembers = manager.EditProject = manager.DeleteProject = manager.EditPermissions = false;
    Permissions tester;
    tester.DisplayProject = tester.Execute = true;
    s.DummyRoles = decltype(s.DummyRoles)::Make();
    s.DummyRoles.emplace("Owner", std::make_shared<Role>(Role{"Owner", AllFlags()}));
    s.DummyRoles.emplace("Supervisor", std::make_shared<Role>(Role{"Supervisor", AllFlags()}));
    s.DummyRoles.emplace("Manager", std::make_shared<Role>(Role{"Manager", manager}));
    s.DummyRoles.emplace("Tester", std::make_shared<Role>(Role{"Tester", tester}));

    // The three calls differ in the visibility alone. They have to follow the membership and the
    // roles above.
    s.DummyProject = sampleProject(s, domain::visibility::Public);
    s.internalProject = sampleProject(s, domain::visibility::Internal);
    s.privateProject = sampleProject(s, domain::visibility::Private);

    // The version's own reference to its case is left unset. Its id therefore names an empty test,
    // which the case protocol further down takes over.
    domain::test::CaseVersion first;
    first.VersionNr = 1;
    first.Description = "First Test Case";
    first.Preconditions = {domain::test::Precondition{1, 1, "Test"}};
    first.Versions = domain::test::SUTVersions::Make();
    first.Steps = sampleSteps();
    s.DummyTestCase = std::make_shared<domain::test::Case>();
    s.DummyTestCase->Name = "Test Case 1";
    s.DummyTestCase->Project = s.DummyProject->ID();
    s.DummyTestCase->TestCaseVersions = {first};

    domain::test::CaseVersion unnumbered;
    unnumbered.VersionNr = 0;
    unnumbered.Description = "First Test Case";
    unnumbered.Versions = browsers();
    unnumbered.Steps = sampleSteps();
    s.secondTestCase.Name = "Test Case 1";
    s.secondTestCase.Project = s.DummyProject->ID();
    s.secondTestCase.TestCaseVersions = {unnumbered};

    auto& sv = s.dummyTestSequenceVersion;
    sv.VersionNr = 1;
    sv.Message = "-";
    sv.Description = "-";
    sv.Preconditions = json::List<domain::test::Precondition>::Make();
    sv.CreationDate = timeutil::InLocal(timeutil::NowRounded());
    // The same case is listed twice, so the JSON text contains it twice as well.
    sv.Cases = {*s.DummyTestCase, *s.DummyTestCase};
    sv.SequenceInfo.Versions = domain::test::SUTVersions::Make();

    s.DummyTestSequence = std::make_shared<domain::test::Sequence>();
    s.DummyTestSequence->Name = "test-sequence-1";
    s.DummyTestSequence->Labels = json::List<domain::project::Label>::Make();
    // Takes a copy of the finished version. A field set on sv after this line would not reach the
    // sequence or its JSON text.
    s.DummyTestSequence->SequenceVersions = {sv};

    auto& cp = s.caseProtocol;
    cp.TestVersion = domain::id::NewTestVersionID(s.DummyTestCase->TestCaseVersions[0].ID(), 1);
    cp.ProtocolNr = 1;
    cp.SUTVersion = "Desktop";
    cp.SUTVariant = "v1018";
    cp.ExecutionDate = timeutil::NowRounded();
    cp.StepProtocols = {
        stepResult("The search engine listed results for the keyword.", domain::test::Pass),
        stepResult("The side menu opened on the right of the result page.", domain::test::Pass),
        stepResult("The side menu offered no settings.", domain::test::Fail),
    };
    // Set by hand and not worked out from the steps, of which two passed and one failed.
    cp.Result = domain::test::Fail;
    cp.OtherNeededTime = domain::duration::NewDuration(0, 5, 0);

    auto& sp = s.sequenceProtocol;
    sp.TestVersion = domain::id::NewTestVersionID(s.DummyTestSequence->SequenceVersions[0].ID(), 1);
    sp.ProtocolNr = 1;
    sp.Result = domain::test::NotAssessed;
    sp.SUTVersion = "Desktop";
    sp.SUTVariant = "v1018";
    sp.ExecutionDate = timeutil::NowRounded();
    // Two empty ids, one for each of the two cases the sequence lists; neither leads to a
    // protocol.
    sp.CaseExecutionProtocols = {domain::id::ProtocolID{}, domain::id::ProtocolID{}};

    s.ErrTest = domain::errs::Error("error was injected by a test to check reaction");
    // The records hold nothing without a JSON form, so the encoding cannot fail.
    s.DummyTestSequenceJSON = json::Marshal(*s.DummyTestSequence) + "\n";
    return s;
}

// A function-local static is initialised once, by the first caller, even when several threads call
// at the same time. Later calls just return the reference.
const SampleRecords& Samples() {
    static const SampleRecords built = BuildSampleRecords();
    return built;
}

}  // namespace qrv::store::dummydata
