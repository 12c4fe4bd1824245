/*
 * Builds cases and sequences with their first versions, and computes what a sequence version
 * derives from its cases: common SUT versions, summed duration and step counts. A new sequence
 * passes from NewTestSequence to NewTestSequenceVersion, which turns the cases into shared copies
 * with ListCases and then calls UpdateInfo to fill SequenceInfo. SequenceInfo is a snapshot, so
 * UpdateInfo has to run again after a change to Cases, while ItemEstimatedDuration and the step
 * counts read the cases afresh on each call. The template helpers serve lists of Case and of
 * ListedCase alike by going through caseOf.
 */
#include "domain/test/test.h"

#include <cmath>
#include <map>

#include "platform/text/text.h"

namespace qrv::domain::test {

namespace text = qrv::platform::text;

namespace {

Testers testersOf(const std::vector<std::shared_ptr<user::User>>& tester) {
    // Starting from Make() leaves an empty or all-null input with a map that is empty but not nil.
    Testers m = Testers::Make();
    for (const auto& u : tester) {
        if (u) m.insert_or_assign(u->Name, u);
    }
    return m;
}

// Whole hours and the whole minutes beyond them, as the sequence information shows them.
std::pair<int, int> hoursAndMinutes(duration::Duration d) {
    // Hours() covers the whole span, so days do not wrap: 26 h 0 min 1 s gives {26, 0}, and the
    // odd second is dropped.
    return {static_cast<int>(std::trunc(d.Hours())), d.GetMinuteInHour()};
}

int countSteps(const Case& c) {
    const CaseVersion* v = c.Newest();
    return v ? static_cast<int>(v->Steps.size()) : 0;
}

}  // namespace

Step NewTestStep(std::string action, std::string expect) { return Step{std::move(action), std::move(expect), 0}; }

void Case::SetTestersOfTestCase(const std::vector<std::shared_ptr<user::User>>& tester) {
    // The map is replaced, not merged: a tester missing from the list loses the assignment on the
    // newest version, and older versions keep theirs.
    if (CaseVersion* v = Newest()) v->Tester = testersOf(tester);
}

void Sequence::SetTestersOfTestSequence(const std::vector<std::shared_ptr<user::User>>& tester) {
    if (SequenceVersion* v = Newest()) v->Tester = testersOf(tester);
}

std::pair<int, int> SequenceVersion::ItemEstimatedDuration() const {
    // Works from Cases rather than from SequenceInfo, then swaps the pair: cases of 100 and 40
    // minutes give {20, 2}.
    auto [hours, minutes] = hoursAndMinutes(CalculateDuration(Cases));
    return {minutes, hours};
}

int SequenceVersion::CountIncludedSteps() const {
    int n = 0;
    for (const auto& c : Cases) n += countSteps(c);
    return n;
}

int SequenceVersion::CountIncludedStepsUpTo(int maxCaseNr) const {
    int n = 0;
    // The sign test has to come before the cast, since -1 as std::size_t is the largest value and
    // would count the whole list. With 2, 3 and 4 steps, maxCaseNr 1 gives 5.
    for (std::size_t i = 0; i < Cases.size() && maxCaseNr >= 0 && i <= static_cast<std::size_t>(maxCaseNr); ++i) {
        n += countSteps(Cases[i]);
    }
    return n;
}

CaseVersion NewTestCaseVersion(int version, bool isMinor, std::string_view message, std::string_view description,
                               json::List<Precondition> preconditions, SUTVersions versions, duration::Duration dur,
                               id::TestID testcase) {
    CaseVersion v;
    v.VersionNr = version;
    v.IsMinor = isMinor;
    v.Message = text::TrimSpace(message);
    v.Description = text::TrimSpace(description);
    v.Preconditions = std::move(preconditions);
    v.Versions = std::move(versions);
    v.Duration = dur;
    // No steps: the page that builds the steps fills them in.
    v.CreationDate = timeutil::NowRounded();
    v.Case = std::move(testcase);
    v.Tester = Testers::Make();
    return v;
}

Case NewTestCase(std::string_view name, std::string_view description, json::List<Precondition> preconditions,
                 json::List<project::Label> labels, SUTVersions versions, duration::Duration dur,
                 id::ProjectID project) {
    Case c;
    c.Name = text::TrimSpace(name);
    c.Project = std::move(project);
    c.Labels = std::move(labels);
    // ID() is made from Project and Name, so both must be set before this point; the version
    // stores that identifier as its owner.
    c.TestCaseVersions =
        json::List<CaseVersion>{NewTestCaseVersion(1, false, "Initial test case created", description,
                                                   std::move(preconditions), std::move(versions), dur, c.ID())};
    return c;
}

std::expected<SequenceVersion, errs::Error> NewTestSequenceVersion(int version, bool isMinor, std::string_view message,
                                                                   std::string_view description,
                                                                   json::List<Precondition> preconditions,
                                                                   json::List<Case> cases, id::TestID testsequence) {
    SequenceVersion v;
    v.VersionNr = version;
    v.IsMinor = isMinor;
    v.Message = text::TrimSpace(message);
    v.Description = text::TrimSpace(description);
    v.Preconditions = std::move(preconditions);
    v.CreationDate = timeutil::NowRounded();
    v.Cases = ListCases(std::move(cases));
    v.Tester = Testers::Make();
    v.Testsequence = std::move(testsequence);
    // Reads v.Cases, so it must follow the ListCases step; run earlier, it would describe an empty
    // sequence.
    UpdateInfo(v);
    return v;
}

std::expected<Sequence, errs::Error> NewTestSequence(std::string_view name, std::string_view description,
                                                     json::List<Precondition> preconditions,
                                                     json::List<project::Label> labels, json::List<Case> cases,
                                                     id::ProjectID project) {
    Sequence s;
    s.Name = text::TrimSpace(name);
    s.Project = std::move(project);
    s.Labels = std::move(labels);
    // s.ID() depends on the trimmed Name and the Project set above.
    auto v = NewTestSequenceVersion(1, false, "Initial test sequence created", description, std::move(preconditions),
                                    std::move(cases), s.ID());
    if (!v) return std::unexpected(v.error());
    s.SequenceVersions = json::List<SequenceVersion>{std::move(*v)};
    return s;
}

bool ContainsVariant(const std::vector<project::Variant>& variantList, std::string_view variant) {
    for (const auto& v : variantList) {
        if (v.Name == variant) return true;
    }
    return false;
}

ListedCase::ListedCase() : c_(std::make_shared<const Case>()) {}
ListedCase::ListedCase(Case c) : c_(std::make_shared<const Case>(std::move(c))) {}
// Each of the three constructors leaves c_ pointing at a case, which lets the accessors
// dereference it without a check.
ListedCase::ListedCase(std::shared_ptr<const Case> c) : c_(c ? std::move(c) : std::make_shared<const Case>()) {}

json::List<ListedCase> ListCases(json::List<Case> cases) {
    json::List<ListedCase> out;
    if (cases.IsNil()) return out;
    // An input that is filled but has no cases must stay distinct from a nil one, so the mark is
    // set even if nothing is added.
    out.MarkFilled();
    out.reserve(cases.size());
    std::map<std::int64_t, ListedCase> byRow;
    for (auto& c : cases) {
        // Id 0 says only that the case is not stored, so two such cases cannot be taken for the
        // same one and each gets its own copy.
        if (c.Id == 0) {
            out.emplace_back(std::move(c));
            continue;
        }
        auto it = byRow.find(c.Id);
        // The first case of a row supplies the copy; a later one with the same Id is dropped even
        // if its content differs. Ids 7, 0, 7 give three entries, the first and last sharing one
        // case.
        if (it == byRow.end()) it = byRow.emplace(c.Id, ListedCase(std::move(c))).first;
        out.push_back(it->second);
    }
    return out;
}

namespace {

const Case& caseOf(const Case& c) { return c; }
const Case& caseOf(const ListedCase& c) { return *c; }

// Takes the first case's versions as candidates and narrows each by the other cases. For "1.0"
// with variants A, B, C in the first case and only C in the second, the result is "1.0" with C.
template <class Cases>
std::expected<SUTVersions, errs::Error> commonSUTVariants(const Cases& cases) {
    SUTVersions result = SUTVersions::Make();
    if (cases.empty()) return result;
    // Every case must list at least one SUT version, else nothing is common.
    for (const auto& c : cases) {
        const CaseVersion* v = caseOf(c).Newest();
        if (!v || v->Versions.empty()) return result;
    }
    // The loop above has returned if any case lacks a newest version, so this dereference and the
    // one for the later cases need no null test.
    const CaseVersion& first = *caseOf(cases.front()).Newest();
    for (const auto& [name, version] : first.Versions) {
        bool everyCase = true;
        auto common = std::make_shared<project::Version>();
        // A null record still counts as listing the version: the map key supplies the name and the
        // variants stay empty.
        common->Name = version ? version->Name : name;
        common->Variants = json::List<project::Variant>::Make();
        // Records of the same version name from the cases after the first. With a single case this
        // stays empty and every variant of that case is kept.
        std::vector<const project::Version*> others;
        for (std::size_t i = 1; i < cases.size() && everyCase; ++i) {
            const auto& listed = caseOf(cases[i]).Newest()->Versions;
            auto it = listed.find(name);
            if (it == listed.end()) {
                everyCase = false;
            } else {
                others.push_back(it->second.get());
            }
        }
        if (!everyCase) continue;
        if (version) {
            for (const auto& variant : version->Variants) {
                bool inAll = true;
                for (const project::Version* o : others) {
                    // A null record in another case lists no variants, so it rules out each
                    // variant but not the version itself.
                    if (!o || !ContainsVariant(o->Variants, variant.Name)) {
                        inAll = false;
                        break;
                    }
                }
                if (inAll) common->Variants.push_back(variant);
            }
        }
        // The version is kept even when no variant is common: A against B leaves "1.0" with an
        // empty list that is not nil.
        result.insert_or_assign(name, std::move(common));
    }
    return result;
}

template <class Cases>
duration::Duration summedDuration(const Cases& cases) {
    duration::Duration sum;
    for (const auto& c : cases) {
        // A case without versions adds nothing to the sum.
        if (const CaseVersion* v = caseOf(c).Newest()) sum = sum.Add(v->Duration);
    }
    return sum;
}

}  // namespace

std::expected<SUTVersions, errs::Error> CalculateSUTVariants(const std::vector<Case>& cases) {
    return commonSUTVariants(cases);
}
std::expected<SUTVersions, errs::Error> CalculateSUTVariants(const std::vector<ListedCase>& cases) {
    return commonSUTVariants(cases);
}

duration::Duration CalculateDuration(const std::vector<Case>& cases) { return summedDuration(cases); }
duration::Duration CalculateDuration(const std::vector<ListedCase>& cases) { return summedDuration(cases); }

SequenceVersion& UpdateInfo(SequenceVersion& ts) {
    auto versions = CalculateSUTVariants(ts.Cases);
    auto [hours, minutes] = hoursAndMinutes(CalculateDuration(ts.Cases));
    // All three fields are overwritten, so nothing of an earlier computation remains; an error
    // result would leave an empty map.
    ts.SequenceInfo.Versions = versions ? std::move(*versions) : SUTVersions::Make();
    ts.SequenceInfo.DurationHours = hours;
    ts.SequenceInfo.DurationMin = minutes;
    return ts;
}

}  // namespace qrv::domain::test
