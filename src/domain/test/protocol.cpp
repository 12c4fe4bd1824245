/*
 * Converts results to names and back, rolls several results up into one, updates protocols in
 * memory, judges posted sequence protocols and numbers new ones. The checks stop at the first rule
 * that is broken and hand back an error made by InvalidSequenceProtocol, with one text for the
 * page and another for the log. Later steps of a check index into lists whose sizes the earlier
 * steps have compared, so their order matters. Numbering keeps state between calls: a table of the
 * last number per test, guarded by a mutex that is also held while the store is read.
 */
#include "domain/test/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace qrv::domain::test {

namespace {

// The position of a name is the number of its Result: index 3 holds "Fail", and Fail is 3. String
// and GetResultFromString both index by it, so a new value has to be added here and to the enum at
// the same place.
constexpr std::array<std::string_view, 5> resultNames{"NotAssessed", "Pass", "PartiallySuccessful", "Fail",
                                                      "NotApplicable"};

}  // namespace

std::string String(Result r) {
    // The range check comes before the index, as a value such as 7 or -1 would read outside the
    // array. Those values come out as "7" and "-1" instead.
    if (IsValidResult(r)) return std::string(resultNames[static_cast<std::size_t>(r)]);
    return std::to_string(static_cast<int>(r));
}

std::expected<Result, errs::Error> GetResultFromString(std::string_view resString) {
    // The loop index is itself the result's number. Digits match no name, so the text String gives
    // for an out-of-scale value does not convert back.
    for (std::size_t i = 0; i < resultNames.size(); ++i) {
        if (resultNames[i] == resString) return static_cast<Result>(i);
    }
    return std::unexpected(errs::Error("Invalid string for result"));
}

// Fail is tested first so that it wins over everything. NotApplicable has no rule of its own, so
// two of them end in PartiallySuccessful, and a PartiallySuccessful can later turn into Fail but
// not back into Pass.
Result CombineResults(Result current, Result next) {
    if (current == Fail || next == Fail) return Fail;
    if (current == Pass && next == Pass) return Pass;
    if (current == NotAssessed && next == NotAssessed) return NotAssessed;
    return PartiallySuccessful;
}

Result RollUp(const std::vector<Result>& results) {
    if (results.empty()) return NotAssessed;
    // The fold starts from the first result and not from NotAssessed. Starting from NotAssessed,
    // {Pass, Pass} would become PartiallySuccessful at the first step and stay so.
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

// The whole record of the step is replaced, so saving a step again overwrites its earlier time,
// whereas Finish adds to the time already there.
errs::Status CaseExecutionProtocol::SaveStep(int stepNr, std::string observedBehavior, test::Result result,
                                             std::string comment, duration::Duration neededTime) {
    // The test for less than 1 runs first, so the conversion to an unsigned type sees positive
    // numbers only; -1 would turn into a huge value. With two steps, 1 and 2 pass, while 0 and 3
    // are refused.
    if (stepNr < 1 || static_cast<std::size_t>(stepNr) > StepProtocols.size()) {
        return std::unexpected(errs::Error(
            fmt::format("step number {} is out of range: the protocol has {} steps", stepNr, StepProtocols.size())));
    }
    StepProtocols[static_cast<std::size_t>(stepNr) - 1] =
        StepExecutionProtocol{neededTime, std::move(observedBehavior), result, std::move(comment), true};
    return {};
}

// A second call overwrites the result and comment but adds its time: calls with 2 and 3 minutes
// leave 5 minutes in OtherNeededTime.
void CaseExecutionProtocol::Finish(test::Result result, std::string comment, duration::Duration neededTime) {
    Result = result;
    Comment = std::move(comment);
    OtherNeededTime = OtherNeededTime.Add(neededTime);
}

bool CaseExecutionProtocol::Equals(const std::any& in) const {
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // a mismatch simply compares as unequal.
    const auto* other = std::any_cast<CaseExecutionProtocol>(&in);
    return other && *this == *other;
}

void SequenceExecutionProtocol::AddCaseExecutionProtocol(const CaseExecutionProtocol& caseProtocol) {
    // The id is built from TestVersion and ProtocolNr at this moment, so the case protocol needs
    // its number before it is added. Because the id goes in first, a size of 1 below means that
    // this is the first protocol and its result is taken over without combining.
    CaseExecutionProtocols.push_back(caseProtocol.ID());
    if (CaseExecutionProtocols.size() == 1) {
        Result = caseProtocol.Result;
    } else {
        Result = CombineResults(Result, caseProtocol.Result);
    }
}

errs::Status SequenceExecutionProtocol::UpdateResult(CaseProtocolGetter& getter) {
    if (CaseExecutionProtocols.empty()) {
        Result = NotAssessed;
        return {};
    }
    for (std::size_t i = 0; i < CaseExecutionProtocols.size(); ++i) {
        auto p = getter.GetCaseExecutionProtocol(CaseExecutionProtocols[i]);
        if (!p) return std::unexpected(p.error());
        Result = i == 0 ? p->Result : CombineResults(Result, p->Result);
    }
    return {};
}

bool SequenceExecutionProtocol::Equals(const std::any& in) const {
    const auto* other = std::any_cast<SequenceExecutionProtocol>(&in);
    return other && *this == *other;
}

// The problem text lands between "sent by your client" and "Nothing of it", so it has to be a verb
// phrase with its own full stop, such as "names another test."
errs::Error InvalidSequenceProtocol(std::string_view problem, std::string_view log, std::source_location where) {
    return errs::Error::Answer(400, "Invalid sequence protocol",
                               fmt::format("The protocol of this test sequence sent by your client {} Nothing of it "
                                           "was saved; the protocols of its test cases saved before stay stored.",
                                           problem),
                               std::string(log), where);
}

errs::Status CheckSequenceProtocol(const SequenceExecutionProtocol& p, const Sequence& ts, std::source_location where) {
    const id::TestVersionID& tv = p.TestVersion;
    const id::TestID own = ts.ID();
    // IsCase is checked next to the names because a test case and a test sequence of one project
    // may share a name.
    if (tv.IsCase() || tv.Owner() != own.Owner() || tv.Project() != own.Project() || tv.Test() != own.Test()) {
        return std::unexpected(
            InvalidSequenceProtocol("names another test.",
                                    fmt::format("Client sent a sequence protocol of {:+} for the test sequence {:+}.",
                                                static_cast<const id::TestID&>(tv), own),
                                    where));
    }
    // The count is made signed so that it can be compared with and subtracted from the version
    // number. A sequence without versions gives 0, which refuses every version number.
    const auto count = static_cast<std::int64_t>(ts.SequenceVersions.size());
    if (tv.TestVersion() < 1 || tv.TestVersion() > count) {
        return std::unexpected(InvalidSequenceProtocol(
            "names a version the test sequence does not have.",
            fmt::format("Client sent a sequence protocol of version {} of a test sequence with {} versions.",
                        tv.TestVersion(), count),
            where));
    }
    // Versions are looked up newest first: with 3 versions, version 3 is at index 0 and version 1
    // at index 2. The range check above keeps the index within the list.
    const SequenceVersion& version = ts.SequenceVersions[static_cast<std::size_t>(count - tv.TestVersion())];
    const auto& listed = p.CaseExecutionProtocols;
    // Equal lengths let the loop below use one index for both lists. An empty list passes for a
    // version without cases.
    if (listed.size() != version.Cases.size()) {
        return std::unexpected(InvalidSequenceProtocol(
            "does not list one protocol for each test case of the sequence.",
            fmt::format("Client sent a sequence protocol listing {} case protocols for version {} of {} cases.",
                        listed.size(), tv.TestVersion(), version.Cases.size()),
            where));
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const id::TestID want = version.Cases[i]->ID();
        const id::TestVersionID& got = listed[i];
        // Owner, project and test name must match the case at the same position, so the right
        // protocols in another order are refused too. The version of the case is not compared.
        if (!got.IsCase() || got.Owner() != want.Owner() || got.Project() != want.Project() ||
            got.Test() != want.Test()) {
            return std::unexpected(InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that is not one of the test case at that position.",
                            i + 1),
                fmt::format("Client sent a sequence protocol listing {:+} at position {}, where {:+} stands.",
                            static_cast<const id::TestID&>(got), i + 1, want),
                where));
        }
        // A sequence can hold the same case at two positions, and then one protocol fits both by
        // name. For cases A, A and one protocol of A listed twice, the position check passes both
        // times and this loop stops at i = 1, j = 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (listed[j] == listed[i]) {
                return std::unexpected(InvalidSequenceProtocol(
                    fmt::format("lists the protocol at position {} twice.", i + 1),
                    fmt::format("Client sent a sequence protocol listing {:+} at positions {} and {}.", listed[i],
                                j + 1, i + 1),
                    where));
            }
        }
    }
    if (p.OtherNeededTime.Nanoseconds() < 0) {
        return std::unexpected(InvalidSequenceProtocol(
            "holds a negative needed time.", "Client sent a negative needed time for the sequence protocol.", where));
    }
    return {};
}

errs::Status CheckCaseProtocolLinks(const std::vector<id::ProtocolID>& listed,
                                    const std::vector<std::optional<CaseProtocolLink>>& links,
                                    std::source_location where) {
    // A length mismatch is a mistake of the calling code and not of the client, so it is thrown
    // instead of returned. The loop relies on links[i] belonging to listed[i].
    if (links.size() != listed.size()) {
        throw std::logic_error("CheckCaseProtocolLinks: one link per listed case protocol");
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // An empty link stands for a listed protocol that is not stored.
        if (!links[i]) {
            return std::unexpected(InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that is not stored.", i + 1),
                fmt::format("Client sent a sequence protocol listing {:+}, which is not stored.", listed[i]), where));
        }
        if (links[i]->Linked) {
            return std::unexpected(InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that belongs to another sequence protocol.", i + 1),
                fmt::format("Client sent a sequence protocol listing {:+}, which is linked to another one.", listed[i]),
                where));
        }
        // Comparing neighbours is enough to prove the whole list strictly ascending. Save orders
        // 4, 7, 9 pass, while 4, 9, 7 fail at the third entry; equal orders fail as well.
        if (i > 0 && links[i - 1] && links[i]->SaveOrder <= links[i - 1]->SaveOrder) {
            return std::unexpected(InvalidSequenceProtocol(
                "lists its protocols in another order than they were saved.",
                fmt::format("Client sent a sequence protocol listing {:+} after {:+}, which was saved later.",
                            listed[i], listed[i - 1]),
                where));
        }
    }
    return {};
}

namespace {

// The page's message is HTML: a name goes into it escaped.
std::string escapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The input is read once and the output is not scanned again, so the ampersands of the
    // inserted entities are not escaped a second time: "<b>" becomes "&lt;b&gt;".
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

errs::Error DeletedDuringRun(std::string_view name, bool isCase, bool caseOfSequence, std::source_location where) {
    const std::string_view kind = isCase ? "test case" : "test sequence";
    std::string message = fmt::format("The {} &#34;{}&#34; was deleted during this run; ", kind, escapeHTML(name));
    message += caseOfSequence ? "the protocol of the test sequence was not saved. The protocols of its test cases "
                                "saved before stay stored."
                              : "the protocol was not saved.";
    // The page message carries the escaped name, while the log text takes the name as it is.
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
    // Returning before the table is touched means that a failed call uses up no number.
    if (!ids) return std::unexpected(ids.error());
    // Starting from 0 makes 1 the first number of a test with nothing stored and nothing
    // remembered.
    int highest = 0;
    for (const auto& p : *ids) highest = std::max(highest, static_cast<int>(p.Protocol));
    // A number handed out but not stored (yet) is never handed out again.
    const id::TestID& test = testVersion;
    // The larger of both sources counts: stored 1, 2, 7 with 5 remembered gives 8, and so does
    // stored 1, 2 with 7 remembered.
    if (auto it = last_.find(test); it != last_.end()) highest = std::max(highest, it->second);
    // Checked before adding, as highest + 1 would overflow. The largest value itself can still be
    // handed out, once.
    if (highest >= std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(errs::Error(fmt::format("no protocol number left for {:+}", testVersion)));
    }
    last_.insert_or_assign(test, highest + 1);
    return highest + 1;
}

// The static is constructed on the first call, and the language makes that happen once even when
// several threads arrive together.
ProtocolNumbering& ProcessProtocolNumbering() {
    // The numbers remembered since the start; never trimmed.
    static ProtocolNumbering numbering;
    return numbering;
}

std::expected<int, errs::Error> GetProtocolNr(ProtocolLister& rl, const id::TestVersionID& testVersion) {
    return ProcessProtocolNumbering().Next(rl, testVersion);
}

}  // namespace qrv::domain::test
