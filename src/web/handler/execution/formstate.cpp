// The form state of a running execution, the progress meters and the template sets of the
// execution pages.
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <cstdint>
#include <limits>
#include <utility>

#include <openssl/rand.h>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "web/handler/body.h"
#include "web/handler/entities.h"
#include "web/handler/execution/execution.h"
#include "web/handler/lookups.h"
#include "web/handler/numbers.h"
#include "web/handler/page.h"

namespace qrv::web::handler::execution {

namespace json = qrv::platform::json;

namespace {

// Positions come from the client: sums are made in 64 bits and brought back into range, so
// that no forged value overflows.
int clampInt(std::int64_t v) {
    // Clamping comes before the narrowing cast, so the cast always gets a value that fits an int.
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// Only the exact text "true" counts; a missing field or any other spelling means the case runs on
// its own.
bool inSequence(const http::Request& r) { return r.FormValue("isInSequenceExecution") == "true"; }

// An absent or empty field gives -2, not 0, so callers can tell it from a posted 0. The progress
// meters add 2 to the step, which turns an absent step into 0.
int getFormValueInt(const http::Request& r, std::string_view key) {
    const std::string v = r.FormValue(key);
    if (v.empty()) return -2;
    return StringToInt(v);
}

std::expected<Duration, errors::Error> getCurrentDuration(const http::Request& r) {
    return DecodeFormValue<Duration>(r, "duration");
}

// Three outcomes: an error for text that does not decode, a null pointer for an empty field, else
// the protocol. Success alone therefore does not mean there is a protocol to dereference.
std::expected<std::shared_ptr<SequenceExecutionProtocol>, errors::Error> GetCurrentSequenceProtocol(
    const http::Request& r) {
    const std::string text = r.FormValue("seqProtocol");
    if (text.empty()) return nullptr;
    auto p = std::make_shared<SequenceExecutionProtocol>();
    QRV_RETURN_IF_ERROR(json::Unmarshal(text, *p));
    return p;
}

// Reads the protocol alone; getCaseRun reads the same field together with the row, user and token
// stored beside it.
std::expected<CaseExecutionProtocol, errors::Error> getCaseProtocol(const http::Request& r) {
    return DecodeFormValue<CaseExecutionProtocol>(r, "caseProtocol");
}

namespace {

// A row id of the form state: a positive integer, else 0 (names none).
std::int64_t rowOf(const json::Value* v) {
    if (!v || !v->IsNumber()) return 0;
    std::int64_t row = 0;
    const std::string& t = v->Text();
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), row);
    // The whole text must be consumed, so "12.5" stops at the dot and gives 0 instead of 12. A
    // number too large for 64 bits and a negative one give 0 as well.
    if (ec != std::errc() || end != t.data() + t.size() || row < 0) return 0;
    return row;
}

// A user name of the form state; empty when it names none.
std::string nameOf(const json::Value* v) { return v && v->IsString() ? v->Text() : std::string(); }

// A run token of the form state; empty when it names none.
std::string tokenOf(const json::Value* v) {
    // A string of the wrong shape is treated like a missing token, so what leaves here is either
    // empty or 32 lower-case hex digits.
    std::string token = nameOf(v);
    return isRunToken(token) ? token : std::string();
}

// ,"RunToken":"<token>" for a run that has one, else nothing.
std::string runTokenKey(const std::string& token) {
    if (token.empty()) return "";
    // The token goes in unescaped, which relies on it having the shape isRunToken accepts.
    return fmt::format(",\"RunToken\":\"{}\"", token);
}

// ,"BegunBy":"<name>" for a run begun by a signed-in user, else nothing.
std::string begunByKey(const std::string& name) {
    if (name.empty()) return "";
    std::string out = ",\"BegunBy\":";
    // Unlike the token, a name may hold quotes or backslashes, so it has to be written as a quoted
    // JSON string.
    platform::text::AppendJSONQuoted(out, name, platform::text::JSONControl::Short);
    return out;
}

// The record's JSON object with the run's keys put in front of its own.
std::string withKeys(const std::string& object, const std::string& keys) {
    // The keys are spliced in as text, so the input must be a serialized object. For example
    // {"A":1} with the key "CaseRow":7 becomes {"CaseRow":7,"A":1}. The keys must not be empty or
    // start with a comma; both callers put a row key first, which is written even when the row is
    // 0.
    if (object.size() < 2 || object.front() != '{') throw std::logic_error("a protocol's JSON is an object");
    // An empty object has no member to follow the keys, so the comma added below would make
    // invalid JSON.
    if (object == "{}") return "{" + keys + "}";
    return "{" + keys + "," + object.substr(1);
}

// Counted in raw bytes; the text form is twice as long, 32 characters.
constexpr std::size_t kRunTokenBytes = 16;

}  // namespace

std::expected<std::string, errors::Error> newRunToken(const http::Request& r) {
    unsigned char bytes[kRunTokenBytes];
    // RAND_bytes reports success only with 1. On any other result the buffer must not be used, so
    // no run begins without a random token.
    if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        return Fail(errors::ConstructStd(500, "Could not begin the run",
                                         errors::ContactUs("The server could not draw the identity of this run. "), &r)
                        .WithLog("RAND_bytes failed for a run token.")
                        .WithStackTrace(0));
    }
    return platform::text::Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Checks the shape only: length and lower-case hex digits. It does not tell whether the server
// ever handed out the token. It has to agree with what newRunToken produces, or tokenOf would drop
// fresh tokens.
bool isRunToken(std::string_view token) {
    return token.size() == 2 * kRunTokenBytes && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The text is parsed once and read twice: first the protocol's own members, then the keys
// caseRunJSON put in front of them. An unusable extra key becomes 0 or empty, while a protocol
// that cannot be read is an error.
std::expected<caseRun, errors::Error> getCaseRun(const http::Request& r) {
    const std::string text = r.FormValue("caseProtocol");
    QRV_TRY(auto parsed, json::Parse(text));
    caseRun run;
    QRV_RETURN_IF_ERROR(json::Read(parsed, run.protocol));
    if (parsed.IsObject()) {
        run.caseRow = rowOf(parsed.Find("CaseRow"));
        run.begunBy = nameOf(parsed.Find("BegunBy"));
        run.runToken = tokenOf(parsed.Find("RunToken"));
    }
    return run;
}

// Counterpart of getCaseRun. Empty names and tokens are left out, and reading them back gives
// empty strings again, so the round trip is stable.
std::string caseRunJSON(const CaseExecutionProtocol& p, std::int64_t caseRow, const std::string& begunBy,
                        const std::string& runToken) {
    return withKeys(json::Marshal(p),
                    fmt::format("\"CaseRow\":{}", caseRow) + begunByKey(begunBy) + runTokenKey(runToken));
}

// An empty field is a success holding no run, unlike in getCaseRun, where the empty text goes to
// the parser. Callers have to test both the result and the optional inside it.
std::expected<std::optional<sequenceRun>, errors::Error> getSequenceRun(const http::Request& r) {
    const std::string text = r.FormValue("seqProtocol");
    if (text.empty()) return std::optional<sequenceRun>{};
    QRV_TRY(auto parsed, json::Parse(text));
    sequenceRun run;
    QRV_RETURN_IF_ERROR(json::Read(parsed, run.protocol));
    if (parsed.IsObject()) {
        run.sequenceRow = rowOf(parsed.Find("SequenceRow"));
        run.begunBy = nameOf(parsed.Find("BegunBy"));
        run.runToken = tokenOf(parsed.Find("RunToken"));
        if (const json::Value* rows = parsed.Find("CaseProtocolRows"); rows && rows->IsArray()) {
            // An unreadable entry is kept as 0 instead of being skipped, so later rows keep their
            // positions: [12,"x",15] is read as 12, 0, 15.
            for (const auto& item : rows->Items()) run.caseProtocolRows.push_back(rowOf(&item));
        }
    }
    return std::optional<sequenceRun>(std::move(run));
}

std::string sequenceRunJSON(const sequenceRun& run) {
    std::string rows = "[";
    for (std::size_t i = 0; i < run.caseProtocolRows.size(); ++i) {
        if (i) rows += ',';
        rows += std::to_string(run.caseProtocolRows[i]);
    }
    rows += ']';
    // The row list is already JSON text, so it is inserted without quotes; with no rows it is [].
    return withKeys(json::Marshal(run.protocol),
                    fmt::format("\"SequenceRow\":{},\"CaseProtocolRows\":{}", run.sequenceRow, rows) +
                        begunByKey(run.begunBy) + runTokenKey(run.runToken));
}

// A run that carries no name passes for any user; otherwise the names must match exactly. The name
// is escaped for the HTML message and quoted for the log, since it can come from the posted form
// state.
Status checkRunUser(const std::string& begunBy, const domain::user::User& user, const http::Request& r,
                    std::source_location where) {
    if (begunBy.empty() || begunBy == user.Name) return {};
    return Fail(
        errors::Error(errors::ConstructStd(409, "Begun by another user",
                                           fmt::format("This run was begun by another user; sign in as {} to continue.",
                                                       platform::text::EscapeHTML(begunBy)),
                                           &r)
                          .WithLogf("The run begun by {} was posted by {}.", platform::text::Quote(begunBy),
                                    platform::text::Quote(user.Name))
                          .CreatedAt(where)));
}

// Only builds the error; finding out that nobody is signed in is left to the caller.
errors::Error sessionEnded(const http::Request& r, std::source_location where) {
    return errors::Error(errors::ConstructStd(401, "Your session has ended",
                                              "You are no longer signed in (you were signed out elsewhere, your "
                                              "session ran out, or the server was restarted), so this page was not "
                                              "sent on. Sign in again and the run continues where it stood; nothing "
                                              "you entered is lost.",
                                              &r)
                             .WithLog("An execution page was posted without a signed-in user.")
                             .CreatedAt(where));
}

errors::Error deletedDuringRun(std::string_view name, bool isCase, bool caseOfSequence, std::source_location where) {
    return Bridge(domain::test::DeletedDuringRun(name, isCase, caseOfSequence, where));
}

ShownTime showTime(Duration d) {
    ShownTime t;
    // The cast drops any part of an hour, which the other two fields carry: 90 minutes show as 1
    // hour and 30 minutes.
    t.hours = static_cast<std::int64_t>(d.Hours());
    t.minutes = d.GetMinuteInHour();
    t.seconds = d.GetSecondInMinute();
    return t;
}

// Rounds toward zero, so 3 of 8 gives 37. A total of 0 or less gives 0 and avoids the division.
int progressPercent(int current, int total) {
    if (total <= 0) return 0;
    return static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
}

// With 5 steps the maximum is 8, and a posted step 3 puts the meter at 5. Both fields stay
// untouched when the case or its version cannot be found.
Status caseProgress::Init(const http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Case) return e.Err;
    QRV_TRY(auto v, GetTestCaseVersion(r, std::as_const(*e.Case)));
    cur = clampInt(std::int64_t{getFormValueInt(r, "step")} + 2);
    max = clampInt(static_cast<std::int64_t>((v)->Steps.size()) + 3);
    return {};
}

namespace {

// The steps of the case's version of that number; of its newest for 0 or a number it lacks.
std::int64_t stepsOf(const domain::test::Case& c, int versionNr) {
    for (const auto& v : c.TestCaseVersions) {
        if (versionNr != 0 && v.VersionNr == versionNr) return static_cast<std::int64_t>(v.Steps.size());
    }
    // Reached for 0 and for an unknown number; a case without any version counts as 0 steps.
    const CaseVersion* newest = c.Newest();
    return newest ? static_cast<std::int64_t>(newest->Steps.size()) : 0;
}

// The included steps of the cases at positions 0 to upTo − 1, each in its pinned version.
std::int64_t pinnedSteps(const SequenceVersion& tsv, std::size_t upTo, const std::vector<int>& pinned) {
    std::int64_t n = 0;
    // Bounded by the real number of cases too, so a large upTo cannot read past the end. Cases
    // beyond the pinned list pass 0 and so count in their newest version.
    for (std::size_t i = 0; i < tsv.Cases.size() && i < upTo; ++i)
        n += stepsOf(*tsv.Cases[i], i < pinned.size() ? pinned[i] : 0);
    return n;
}

}  // namespace

// Entry i is the version that the case at position i is run in; pinnedSteps looks it up by that
// position, so the order matters.
std::vector<int> pinnedVersions(const http::Request& r) {
    std::vector<int> out;
    // The meter only shows where the run stands: a form state it cannot read counts as newest
    // versions, and the run's own checks refuse it where it matters.
    if (auto run = getSequenceRun(r); run && *run) {
        for (const auto& id : (*run)->protocol.CaseExecutionProtocols) out.push_back(clampInt(id.TestVersion()));
    }
    const std::int64_t caseNr = getFormValueInt(r, "case");
    // The case being run has no entry in the sequence protocol yet. Its version is added only if
    // it is the next one: after two recorded cases, case must be 3. Any other number would put the
    // version at the wrong position.
    if (caseNr >= 1 && static_cast<std::size_t>(caseNr) == out.size() + 1 && !r.FormValue("caseProtocol").empty()) {
        if (auto posted = getCaseProtocol(r)) out.push_back(clampInt(posted->TestVersion.TestVersion()));
    }
    return out;
}

// For callers that already hold the case protocols; they must be in the order of the sequence's
// cases.
std::vector<int> pinnedVersions(const std::vector<CaseExecutionProtocol>& caseProtocols) {
    std::vector<int> out;
    out.reserve(caseProtocols.size());
    for (const auto& p : caseProtocols) out.push_back(clampInt(p.TestVersion.TestVersion()));
    return out;
}

Status sequenceProgress::Init(const http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Sequence) return e.Err;
    QRV_TRY(auto v, GetTestSequenceVersion(r, std::as_const(*e.Sequence)));
    const std::int64_t caseNr = getFormValueInt(r, "case");
    const std::vector<int> pinned = pinnedVersions(r);
    // Work before the current case plus the step within it. With cases of 4 and 6 steps, case 2 at
    // step 3 gives 3 + 7 + 2 = 12 of 17. An absent case number becomes -3 here, which adds
    // nothing.
    cur = clampInt(std::int64_t{getFormValueInt(r, "step")} + totalWorkStepsUpTo(*v, clampInt(caseNr - 1), pinned) + 2);
    max = totalWorkSteps(*v, pinned);
    return {};
}

int totalWorkSteps(const SequenceVersion& tsv, const std::vector<int>& pinned) {
    // Each case adds 2 to its steps, and the sequence adds 3 once: cases of 4 and 6 steps make 10
    // + 4 + 3 = 17.
    return clampInt(pinnedSteps(tsv, tsv.Cases.size(), pinned) + 2 * static_cast<std::int64_t>(tsv.Cases.size()) + 3);
}

int totalWorkStepsUpTo(const SequenceVersion& tsv, int maxCaseNr, const std::vector<int>& pinned) {
    // Negative counts must leave before the cast to size_t below, which would turn them into huge
    // ones.
    if (maxCaseNr < 0) return 0;
    if (maxCaseNr == 0) return 1;
    // For one finished case of 4 steps this is 4 + 2 + 1 = 7. A count beyond the sequence adds no
    // steps but still adds 2 per case, hence the clamp.
    return clampInt(pinnedSteps(tsv, static_cast<std::size_t>(maxCaseNr), pinned) + 2 * std::int64_t{maxCaseNr} + 1);
}

tmpl::Template getProjectTabPageByName(const http::Request& r, std::string_view templateName) {
    // The abort and wrong-file dialogs are loaded with every template requested here, so the page
    // can include them.
    return PageTemplate(r, PageKind::ProjectTab,
                        {std::string(templateName), "modal/execution-abort", "modal/wrong-file"});
}

// Attaches a dump of the request to the error, besides the caller's location.
errors::handlerError executionPageNotFound(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(404, "Couldn't get requested page!",
                                errors::ContactUs("It seems your client requested a page that doesn't exist. If you "
                                                  "believe this is a bug "),
                                &r)
        .WithLog("Client requested invalid page number!")
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace qrv::web::handler::execution
