#include "domain/test/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::domain::test {

namespace {

constexpr std::array<std::string_view, 5> resultNames{"NotAssessed", "Pass", "PartiallySuccessful", "Fail",
                                                      "NotApplicable"};

}  // namespace

std::string String(Result r) {
    if (IsValidResult(r)) return std::string(resultNames[static_cast<std::size_t>(r)]);
    return std::to_string(static_cast<int>(r));
}

std::expected<Result, errs::Error> GetResultFromString(std::string_view resString) {
    for (std::size_t i = 0; i < resultNames.size(); ++i) {
        if (resultNames[i] == resString) return static_cast<Result>(i);
    }
    return std::unexpected(errs::Error("Invalid string for result"));
}

Result CombineResults(Result current, Result next) {
    if (current == Fail || next == Fail) return Fail;
    if (current == Pass && next == Pass) return Pass;
    if (current == NotAssessed && next == NotAssessed) return NotAssessed;
    return PartiallySuccessful;
}

Result RollUp(const std::vector<Result>& results) {
    if (results.empty()) return NotAssessed;
    Result r = results.front();
    for (std::size_t i = 1; i < results.size(); ++i) r = CombineResults(r, results[i]);
    return r;
}

duration::Duration CaseExecutionProtocol::GetNeededTime() const {
    duration::Duration sum = OtherNeededTime;
    for (const auto& s : StepProtocols) sum = sum.Add(s.NeededTime);
    return sum;
}

bool CaseExecutionProtocol::IsFinished() const {
    return std::all_of(StepProtocols.begin(), StepProtocols.end(),
                       [](const StepExecutionProtocol& s) { return s.Visited; });
}

errs::Status CaseExecutionProtocol::SaveStep(int stepNr, std::string observedBehavior, test::Result result,
                                             std::string comment, duration::Duration neededTime) {
    if (stepNr < 1 || static_cast<std::size_t>(stepNr) > StepProtocols.size()) {
        return std::unexpected(errs::Error(
            fmt::format("step number {} is out of range: the protocol has {} steps", stepNr, StepProtocols.size())));
    }
    StepProtocols[static_cast<std::size_t>(stepNr) - 1] =
        StepExecutionProtocol{neededTime, std::move(observedBehavior), result, std::move(comment), true};
    return {};
}

void CaseExecutionProtocol::Finish(test::Result result, std::string comment, duration::Duration neededTime) {
    Result = result;
    Comment = std::move(comment);
    OtherNeededTime = OtherNeededTime.Add(neededTime);
}

bool CaseExecutionProtocol::Equals(const std::any& in) const {
    const auto* other = std::any_cast<CaseExecutionProtocol>(&in);
    return other && *this == *other;
}

void SequenceExecutionProtocol::AddCaseExecutionProtocol(const CaseExecutionProtocol& caseProtocol) {
    CaseExecutionProtocols.push_back(caseProtocol.ID());
    if (CaseExecutionProtocols.size() == 1) {
        Result = caseProtocol.Result;
    } else {
        Result = CombineResults(Result, caseProtocol.Result);
    }
}

bool SequenceExecutionProtocol::Equals(const std::any& in) const {
    const auto* other = std::any_cast<SequenceExecutionProtocol>(&in);
    return other && *this == *other;
}

errs::Error InvalidSequenceProtocol(std::string_view problem, std::string_view log, std::source_location where) {
    return errs::Error::Answer(400, "Invalid sequence protocol",
                               fmt::format("The protocol of this test sequence sent by your client {} Nothing of it "
                                           "was saved; the protocols of its test cases saved before stay stored.",
                                           problem),
                               std::string(log), where);
}

errs::Error DeletedDuringRun(std::string_view name, bool isCase, bool caseOfSequence, std::source_location where) {
    const std::string_view kind = isCase ? "test case" : "test sequence";
    std::string message =
        fmt::format("The {} &#34;{}&#34; was deleted during this run; ", kind, platform::text::EscapeHTML(name));
    message += caseOfSequence ? "the protocol of the test sequence was not saved. The protocols of its test cases "
                                "saved before stay stored."
                              : "the protocol was not saved.";
    return errs::Error::Answer(
        409, "Deleted during the run", std::move(message),
        fmt::format("Refused to store a run of the {} \"{}\", which was deleted during it.", kind, std::string(name)),
        where);
}

std::expected<int, errs::Error> ProtocolNumbering::Next(ProtocolLister& rl, const id::TestVersionID& testVersion) {
    // Held across the store call, so that two requests numbering the same test at once get
    // distinct numbers and each sees the other's entry.
    std::lock_guard<std::mutex> lock(mu_);

    // The store is asked every time: a test renamed away and back, or a case deleted and made
    // again under its name, has protocols stored under this name that no entry of ours knows.
    auto ids = rl.GetTestVersionProtocols(testVersion);
    if (!ids) return std::unexpected(ids.error());
    int highest = 0;
    for (const auto& p : *ids) highest = std::max(highest, static_cast<int>(p.Protocol));
    // A number handed out but not stored (yet) is never handed out again.
    const id::TestID& test = testVersion;
    if (auto it = last_.find(test); it != last_.end()) highest = std::max(highest, it->second);
    if (highest >= std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(errs::Error(fmt::format("no protocol number left for {:+}", testVersion)));
    }
    last_.insert_or_assign(test, highest + 1);
    return highest + 1;
}

ProtocolNumbering& ProcessProtocolNumbering() {
    // The numbers remembered since the start; never trimmed.
    static ProtocolNumbering numbering;
    return numbering;
}

std::expected<int, errs::Error> GetProtocolNr(ProtocolLister& rl, const id::TestVersionID& testVersion) {
    return ProcessProtocolNumbering().Next(rl, testVersion);
}

}  // namespace qrv::domain::test
