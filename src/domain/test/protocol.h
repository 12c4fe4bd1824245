// Execution protocols of test cases and test sequences, the result scale with its names, the
// roll-up of a sequence's result from its case protocols, and the process-wide protocol
// numbering.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "domain/duration/duration.h"
#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::test {

// The result scale; stored as its name, written in JSON as its number. Values outside 0..4 can
// arrive from the execution pages and are kept as they are.
enum Result : int {
    NotAssessed = 0,
    Pass = 1,
    PartiallySuccessful = 2,
    Fail = 3,
    NotApplicable = 4,
};

// The name of the value; a value outside 0..4 gives its decimal digits.
std::string String(Result r);
inline int Integer(Result r) { return static_cast<int>(r); }
// The inverse of String for the five names, compared exactly; anything else fails with
// "Invalid string for result".
std::expected<Result, errs::Error> GetResultFromString(std::string_view resString);
// Whether the value is one of the five names.
inline bool IsValidResult(Result r) { return r >= NotAssessed && r <= NotApplicable; }

// The roll-up step: Fail if either is Fail, else Pass if both are Pass, else NotAssessed if both
// are NotAssessed, else PartiallySuccessful.
Result CombineResults(Result current, Result next);
// The roll-up of a list: NotAssessed for none, the single result unchanged, else the first
// combined in order with each further one.
Result RollUp(const std::vector<Result>& results);

struct StepExecutionProtocol {
    duration::Duration NeededTime;
    std::string ObservedBehavior;
    test::Result Result = NotAssessed;
    std::string Comment;
    bool Visited = false;

    StepExecutionProtocol DeepCopy() const { return *this; }

    friend bool operator==(const StepExecutionProtocol&, const StepExecutionProtocol&) = default;
};

struct PreconditionResult {
    test::Precondition Precondition;
    std::string Result;  // free text noted for the precondition

    friend bool operator==(const PreconditionResult&, const PreconditionResult&) = default;
};

struct CaseExecutionProtocol {
    id::TestVersionID TestVersion;
    int ProtocolNr = 0;
    std::string SUTVersion;
    std::string SUTVariant;
    timeutil::Time ExecutionDate;
    std::string UserName;
    bool IsAnonymous = false;
    json::List<PreconditionResult> PreconditionResults;
    json::List<StepExecutionProtocol> StepProtocols;
    test::Result Result = NotAssessed;
    std::string Comment;
    duration::Duration OtherNeededTime;

    id::ProtocolID ID() const { return id::ProtocolID(TestVersion, ProtocolNr); }
    // OtherNeededTime plus the NeededTime of every step protocol (saturating).
    duration::Duration GetNeededTime() const;
    // Every step protocol visited (true for none).
    bool IsFinished() const;
    // Replaces the step protocol at stepNr (counted from 1) by one of the given values with
    // Visited set. A number outside 1..(number of step protocols) changes nothing and fails.
    errs::Status SaveStep(int stepNr, std::string observedBehavior, test::Result result, std::string comment,
                          duration::Duration neededTime);
    // Sets Result and Comment and adds neededTime to OtherNeededTime.
    void Finish(test::Result result, std::string comment, duration::Duration neededTime);
    // A copy that shares nothing with this record (the records hold no shared parts, so a copy
    // is deep).
    CaseExecutionProtocol DeepCopy() const { return *this; }
    // True when in holds a CaseExecutionProtocol value (not a pointer) equal in every field;
    // times are equal when instant and zone offset are.
    bool Equals(const std::any& in) const;
    bool Equals(const CaseExecutionProtocol& other) const { return *this == other; }

    friend bool operator==(const CaseExecutionProtocol&, const CaseExecutionProtocol&) = default;
};

// What CaseProtocolGetter and ProtocolLister fetch; met by the protocol store.
class CaseProtocolGetter {
public:
    virtual ~CaseProtocolGetter() = default;
    virtual std::expected<CaseExecutionProtocol, errs::Error> GetCaseExecutionProtocol(const id::ProtocolID& id) = 0;
};

class ProtocolLister : public CaseProtocolGetter {
public:
    // The ids of the stored protocols against whose numbers a new protocol of that test version
    // is numbered: all stored protocols of the test, of every version. Empty for none.
    virtual std::expected<std::vector<id::ProtocolID>, errs::Error> GetTestVersionProtocols(
        const id::TestVersionID& testVersion) = 0;
};

struct SequenceExecutionProtocol {
    id::TestVersionID TestVersion;
    int ProtocolNr = 0;
    test::Result Result = NotAssessed;
    std::string SUTVersion;
    std::string SUTVariant;
    timeutil::Time ExecutionDate;
    std::string UserName;
    bool IsAnonymous = false;
    json::List<PreconditionResult> PreconditionResults;
    json::List<id::ProtocolID> CaseExecutionProtocols;  // in the order they were made
    duration::Duration OtherNeededTime;

    id::ProtocolID ID() const { return id::ProtocolID(TestVersion, ProtocolNr); }
    // Appends the case protocol's id and rolls its result in: the first one's result is taken
    // unchanged, later ones are combined with the result so far.
    void AddCaseExecutionProtocol(const CaseExecutionProtocol& caseProtocol);
    bool Equals(const std::any& in) const;
    bool Equals(const SequenceExecutionProtocol& other) const { return *this == other; }

    friend bool operator==(const SequenceExecutionProtocol&, const SequenceExecutionProtocol&) = default;
};

// 400 "Invalid sequence protocol": the posted record of a sequence execution is refused, nothing
// of it stored. problem completes the page's sentence "The protocol ... " (it must not hold
// names, which are shown elsewhere and would need escaping here); log names what was sent.
errs::Error InvalidSequenceProtocol(std::string_view problem, std::string_view log,
                                    std::source_location where = std::source_location::current());

// 409 "Deleted during the run": a run whose test case or test sequence was deleted (or made
// again under its name) while it ran cannot be stored as it was executed, so nothing of it is
// stored. name is the test as the run knew it; caseOfSequence says the refused save is that of a
// sequence protocol, whose case protocols saved before stay stored.
errs::Error DeletedDuringRun(std::string_view name, bool isCase, bool caseOfSequence = false,
                             std::source_location where = std::source_location::current());

// Hands out the numbers of new protocols, remembering per test the last one given: all versions
// of a test count on from one entry, so a number names one protocol of the test.
// The process has one (ProcessProtocolNumbering); tests make their own to number afresh.
class ProtocolNumbering {
public:
    ProtocolNumbering() = default;
    ProtocolNumbering(const ProtocolNumbering&) = delete;
    ProtocolNumbering& operator=(const ProtocolNumbering&) = delete;

    // The number for a new protocol of testVersion. Under this numbering's lock, held across the
    // store call: one more than the highest of the Protocol numbers among
    // rl.GetTestVersionProtocols(testVersion) (every stored protocol under the test's name, of
    // every version) and the last number this numbering handed out for the test. The store is
    // read on every call, so renames and re-created names never lead to a number twice. The
    // number is remembered and never given back. A store failure is returned (the -1 of the
    // callers) and nothing is remembered; so is a number that would pass the largest one.
    std::expected<int, errs::Error> Next(ProtocolLister& rl, const id::TestVersionID& testVersion);

private:
    std::mutex mu_;
    std::map<id::TestID, int> last_;  // keyed by the test, not the version
};

// The one numbering of the process, which GetProtocolNr uses.
ProtocolNumbering& ProcessProtocolNumbering();

// ProcessProtocolNumbering().Next(rl, testVersion).
std::expected<int, errs::Error> GetProtocolNr(ProtocolLister& rl, const id::TestVersionID& testVersion);

// JSON forms: objects of the fields in declaration order; a Result as its number.
void WriteJSON(json::Writer& w, const StepExecutionProtocol& v);
json::Status ReadJSON(const json::Value& j, StepExecutionProtocol& v);
void WriteJSON(json::Writer& w, const PreconditionResult& v);
json::Status ReadJSON(const json::Value& j, PreconditionResult& v);
void WriteJSON(json::Writer& w, const CaseExecutionProtocol& v);
json::Status ReadJSON(const json::Value& j, CaseExecutionProtocol& v);
void WriteJSON(json::Writer& w, const SequenceExecutionProtocol& v);
json::Status ReadJSON(const json::Value& j, SequenceExecutionProtocol& v);

}  // namespace qrv::domain::test

// "{}" of a Result is its name.
template <>
struct fmt::formatter<qrv::domain::test::Result> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(qrv::domain::test::Result r, fmt::format_context& ctx) const {
        std::string s = qrv::domain::test::String(r);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
