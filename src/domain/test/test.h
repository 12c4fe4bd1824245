// Test cases and test sequences with their versions, steps and preconditions, their
// constructors, and the computations over the cases of a sequence (common SUT versions and
// variants, summed durations, step counts). Protocols and their numbering are in protocol.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/duration/duration.h"
#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/user/user.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::test {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

// SUT versions by name, each with the variants a test applies to. The versions are shared
// objects, as in the project.
using SUTVersions = json::Map<std::string, std::shared_ptr<project::Version>>;
// Assigned testers by user name.
using Testers = json::Map<std::string, std::shared_ptr<user::User>>;

struct Step {
    std::string Action;
    std::string ExpectedResult;
    int Index = 0;  // the step's number within its version; set by the page that builds the steps

    friend bool operator==(const Step&, const Step&) = default;
};

// Both texts unchanged, Index 0.
Step NewTestStep(std::string action, std::string expect);

struct Precondition {
    std::int64_t Id = 0;           // row key, 0 until stored
    std::int64_t TestVersion = 0;  // row key of the owning case or sequence version
    std::string Content;

    friend bool operator==(const Precondition&, const Precondition&) = default;
};

struct CaseVersion {
    int VersionNr = 0;  // 1 for the first version
    std::string Message;
    bool IsMinor = false;
    std::string Description;
    json::List<test::Precondition> Preconditions;
    SUTVersions Versions;
    duration::Duration Duration;
    json::List<Step> Steps;
    timeutil::Time CreationDate;
    id::TestID Case;  // the case this version belongs to
    Testers Tester;

    id::TestVersionID ID() const { return id::NewTestVersionID(Case, VersionNr); }
};

struct Case {
    std::int64_t Id = 0;         // row key given by the case store, 0 until stored
    std::int64_t ProjectID = 0;  // row key of the owning project, 0 until stored
    std::string Name;
    id::ProjectID Project;
    json::List<project::Label> Labels;
    json::List<CaseVersion> TestCaseVersions;  // newest first: index i has number (count - i)

    id::TestID ID() const { return id::NewTestID(Project, Name, true); }
    const std::string& ItemName() const { return Name; }
    // Sets Name unchanged; the versions keep naming the old test.
    void Rename(std::string n) { Name = std::move(n); }

    // The newest version, or nullptr for a case without versions.
    const CaseVersion* Newest() const { return TestCaseVersions.empty() ? nullptr : &TestCaseVersions.front(); }
    CaseVersion* Newest() { return TestCaseVersions.empty() ? nullptr : &TestCaseVersions.front(); }

    // Replaces the tester map of the newest version (a later user of the same name wins; null
    // entries are skipped). A case without versions is left as it is.
    void SetTestersOfTestCase(const std::vector<std::shared_ptr<user::User>>& tester);
};

// A case as a sequence version lists it: one unchanging copy that every position and version
// listing the case shares, so that a long sequence of one large case holds that case once.
class ListedCase {
public:
    ListedCase();  // an empty case
    ListedCase(Case c);
    // A null pointer gives an empty case.
    ListedCase(std::shared_ptr<const Case> c);

    const Case& operator*() const { return *c_; }
    const Case* operator->() const { return c_.get(); }
    operator const Case&() const { return *c_; }
    const std::shared_ptr<const Case>& Shared() const { return c_; }

private:
    std::shared_ptr<const Case> c_;
};

// The cases as a sequence version lists them, in their order: cases of one stored row (a
// non-zero Id) share one copy. A list never filled stays so.
json::List<ListedCase> ListCases(json::List<Case> cases);

// Computed from the cases of a sequence version: the SUT versions (with variants) that every
// case lists, and the summed estimated duration in whole hours and the minutes beyond them.
struct SequenceInfo {
    SUTVersions Versions;
    int DurationHours = 0;
    int DurationMin = 0;
};

struct SequenceVersion {
    int VersionNr = 0;
    std::string Message;
    bool IsMinor = false;
    std::string Description;
    json::List<test::Precondition> Preconditions;
    timeutil::Time CreationDate;
    // Whole case records in execution order, positions of one case sharing its copy; every
    // computation reads each case's newest version.
    json::List<ListedCase> Cases;
    test::SequenceInfo SequenceInfo;
    Testers Tester;
    id::TestID Testsequence;

    id::TestVersionID ID() const { return id::NewTestVersionID(Testsequence, VersionNr); }

    // The estimated duration of one execution, minutes first: the whole hours of the summed
    // durations and the whole minutes beyond them (the same pair as DurationMin, DurationHours).
    std::pair<int, int> ItemEstimatedDuration() const;
    // The steps of the newest versions of all cases.
    int CountIncludedSteps() const;
    // The same over the cases at positions 0 to maxCaseNr inclusive; positions beyond the list
    // are ignored, a negative maxCaseNr gives 0.
    int CountIncludedStepsUpTo(int maxCaseNr) const;
};

struct Sequence {
    std::int64_t Id = 0;
    std::int64_t ProjectId = 0;
    std::string Name;
    id::ProjectID Project;
    json::List<project::Label> Labels;
    json::List<SequenceVersion> SequenceVersions;  // newest first

    id::TestID ID() const { return id::NewTestID(Project, Name, false); }
    const std::string& ItemName() const { return Name; }
    void Rename(std::string n) { Name = std::move(n); }

    const SequenceVersion* Newest() const { return SequenceVersions.empty() ? nullptr : &SequenceVersions.front(); }
    SequenceVersion* Newest() { return SequenceVersions.empty() ? nullptr : &SequenceVersions.front(); }

    void SetTestersOfTestSequence(const std::vector<std::shared_ptr<user::User>>& tester);
};

// A case with the trimmed name, the project and labels, row keys 0, and version 1 made by
// NewTestCaseVersion(1, false, "Initial test case created", …).
Case NewTestCase(std::string_view name, std::string_view description, json::List<Precondition> preconditions,
                 json::List<project::Label> labels, SUTVersions versions, duration::Duration dur,
                 id::ProjectID project);

// Message and description trimmed, the rest unchanged, creation date now (UTC, whole seconds),
// an empty tester map and no steps. The caller numbers the version and puts it in front.
CaseVersion NewTestCaseVersion(int version, bool isMinor, std::string_view message, std::string_view description,
                               json::List<Precondition> preconditions, SUTVersions versions, duration::Duration dur,
                               id::TestID testcase);

// As NewTestCase, with version 1 "Initial test sequence created" of the given cases. The error
// exists for a failure of the SUT computation, which does not fail.
std::expected<Sequence, errs::Error> NewTestSequence(std::string_view name, std::string_view description,
                                                     json::List<Precondition> preconditions,
                                                     json::List<project::Label> labels, json::List<Case> cases,
                                                     id::ProjectID project);

std::expected<SequenceVersion, errs::Error> NewTestSequenceVersion(int version, bool isMinor, std::string_view message,
                                                                   std::string_view description,
                                                                   json::List<Precondition> preconditions,
                                                                   json::List<Case> cases, id::TestID testsequence);

// The SUT versions that the newest version of every case lists, each a fresh record with the
// variants of the first case's list that every other case also lists, in that order. Empty for
// no cases or when any case lists none (a case without versions lists none). Never fails.
std::expected<SUTVersions, errs::Error> CalculateSUTVariants(const std::vector<Case>& cases);
std::expected<SUTVersions, errs::Error> CalculateSUTVariants(const std::vector<ListedCase>& cases);

// Whether any variant is named exactly so.
bool ContainsVariant(const std::vector<project::Variant>& variantList, std::string_view variant);

// The sum of the durations of the cases' newest versions (saturating); 0 for no cases.
duration::Duration CalculateDuration(const std::vector<Case>& cases);
duration::Duration CalculateDuration(const std::vector<ListedCase>& cases);

// Recomputes ts's SequenceInfo from its cases and returns ts. It cannot fail (the SUT
// computation does not), so it has no error result.
SequenceVersion& UpdateInfo(SequenceVersion& ts);

// JSON forms: objects of the fields in declaration order.
void WriteJSON(json::Writer& w, const Step& v);
json::Status ReadJSON(const json::Value& j, Step& v);
void WriteJSON(json::Writer& w, const Precondition& v);
json::Status ReadJSON(const json::Value& j, Precondition& v);
void WriteJSON(json::Writer& w, const CaseVersion& v);
json::Status ReadJSON(const json::Value& j, CaseVersion& v);
void WriteJSON(json::Writer& w, const Case& v);
// The case's JSON text, exactly as json::Marshal writes it, letting go of each version once it
// is written, so that a large case and its text are not held whole side by side.
std::string MarshalCase(Case c);
json::Status ReadJSON(const json::Value& j, Case& v);
void WriteJSON(json::Writer& w, const ListedCase& v);
json::Status ReadJSON(const json::Value& j, ListedCase& v);
void WriteJSON(json::Writer& w, const SequenceInfo& v);
json::Status ReadJSON(const json::Value& j, SequenceInfo& v);
void WriteJSON(json::Writer& w, const SequenceVersion& v);
json::Status ReadJSON(const json::Value& j, SequenceVersion& v);
void WriteJSON(json::Writer& w, const Sequence& v);
json::Status ReadJSON(const json::Value& j, Sequence& v);

}  // namespace qrv::domain::test
