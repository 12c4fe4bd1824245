// Executing a test case in the browser: the form values in which a running execution keeps its
// whole state, the progress meter of the wizard pages, the start, step and summary pages, the
// POST that serves every page after the start and saves the finished protocol, and the upload
// of files while a step is open. Nothing is stored before a protocol is finished.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/duration/duration.h"
#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "platform/tmpl/tmpl.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::context {
class Context;
}

namespace qrv::web::handler::execution {

namespace http = qrv::platform::http;
namespace tmpl = qrv::platform::tmpl;
using domain::duration::Duration;
using domain::test::CaseExecutionProtocol;
using domain::test::CaseVersion;
using domain::test::SequenceExecutionProtocol;
using domain::test::SequenceVersion;

// ---------------------------------------------------------------------------------------------
// Form state

// Whether "isInSequenceExecution" is exactly "true".
bool inSequence(const http::Request& r);
// An integer form value: -2 when absent or empty, else StringToInt (-1 for no number).
int getFormValueInt(const http::Request& r, std::string_view key);
// "duration" in its input form ({"hours", "minutes", "seconds"}); the decoder's error (a plain
// error, answered 500) for anything that is no such JSON, the empty value included.
std::expected<Duration, errors::Error> getCurrentDuration(const http::Request& r);
// "seqProtocol": nullptr for an empty value, else the decoded record or the decoder's error.
std::expected<std::shared_ptr<SequenceExecutionProtocol>, errors::Error> GetCurrentSequenceProtocol(
    const http::Request& r);
// "caseProtocol" decoded, or the decoder's error.
std::expected<CaseExecutionProtocol, errors::Error> getCaseProtocol(const http::Request& r);

// What the form state of a running case pins besides the protocol being recorded (which names
// the version the run began in): the row of the case it began on, as the key "CaseRow" of
// "caseProtocol". A request of the run that finds another case under the name (deleted and
// made again meanwhile) is refused; so the run never shows or stores into another case.
struct caseRun {
    CaseExecutionProtocol protocol;
    std::int64_t caseRow = 0;  // 0: the form state names none
    std::string begunBy;       // "BegunBy": the user who began it; empty: begun signed out
    std::string runToken;      // "RunToken" of a case run on its own; empty: names none
};
// "caseProtocol" with its case row; the decoder's error as getCaseProtocol gives it.
std::expected<caseRun, errors::Error> getCaseRun(const http::Request& r);
// The JSON of "caseProtocol" for a page: the protocol's keys, "CaseRow" and, for a run begun
// signed in, "BegunBy"; a run's token as "RunToken".
std::string caseRunJSON(const CaseExecutionProtocol& p, std::int64_t caseRow, const std::string& begunBy = "",
                        const std::string& runToken = "");

// A run's identity is the server's: its start page draws a random token, which the form state
// carries back and every protocol the run stores is kept under, with its position in the run.
// A save sent again finds what the first one stored; a sequence run links only the case
// protocols of its own token. Being random and never shown elsewhere, a token cannot be named
// by another run. A failing random source is a 500.
std::expected<std::string, errors::Error> newRunToken(const http::Request& r);
// Whether the text is a token as newRunToken draws it.
bool isRunToken(std::string_view token);

// The same for a running sequence, in "seqProtocol": the row of the sequence it began on
// ("SequenceRow") and the rows of the case protocols it saved so far, in order
// ("CaseProtocolRows"), by which they are checked and linked when the run ends, whatever
// happened to their cases' names meanwhile.
struct sequenceRun {
    SequenceExecutionProtocol protocol;
    std::int64_t sequenceRow = 0;
    std::vector<std::int64_t> caseProtocolRows;
    std::string begunBy;   // "BegunBy", as for a case
    std::string runToken;  // "RunToken", drawn by the sequence's start page
    // The last case's protocol, recorded but not stored: it is stored with the sequence protocol
    // in one transaction (never part of the form state).
    std::optional<CaseExecutionProtocol> lastCase;
};
// nullopt for an empty "seqProtocol"; else the decoded run or the decoder's error.
std::expected<std::optional<sequenceRun>, errors::Error> getSequenceRun(const http::Request& r);
std::string sequenceRunJSON(const sequenceRun& run);

// 401 for a page of a run posted without a signed-in user: the session ended during the run
// (signed out elsewhere, its age passed, or the server started again with a new key). The page
// keeps the run's values, signs in again in place and sends them once more.
errors::Error sessionEnded(const http::Request& r, std::source_location where = std::source_location::current());

// 409 "Begun by another user" for a page of a run that another account began: after a session
// ended, the run goes on only as the user who began it, so that its protocol names who did it.
Status checkRunUser(const std::string& begunBy, const domain::user::User& user, const http::Request& r,
                    std::source_location where = std::source_location::current());

// The 409 of a run whose case or sequence row is not the one the request found.
errors::Error deletedDuringRun(std::string_view name, bool isCase, bool caseOfSequence = false,
                               std::source_location where = std::source_location::current());
// The 409 of a sequence run whose case stands at an earlier position than the run's: a case
// before it was deleted. It names that case when the case protocols the run saved name one the
// version no longer lists, else it says that one before this one was deleted.
errors::Error caseBeforeDeleted(const http::Request& r, const SequenceVersion& tsv,
                                std::source_location where = std::source_location::current());

// Whether the request's address (".../<name>/execute") names its test as name: else the test
// was renamed during the run, and the way back leads to its page under its name now.
bool addressNames(const http::Request& r, std::string_view name);

// A duration as the pages show it: whole hours (not wrapped at 24), minutes in the hour and
// seconds in the minute.
struct ShownTime {
    std::int64_t hours = 0;
    int minutes = 0;
    int seconds = 0;
};
ShownTime showTime(Duration d);

// current ÷ total × 100, cut towards zero; 0 for a total that is not positive.
int progressPercent(int current, int total);

// The keys every execution page carries: the time so far ("hours", "minutes", "seconds") and the
// progress meter ("ProgressBarCurrent", "ProgressBarTotal", "ProgressBarPercent").
void withTime(context::Context& ctx, Duration d);
void withProgress(context::Context& ctx, int progress, int progressTotal);
// Inside a sequence run a case page names the sequence as it is named now, so that the page
// follows a rename made during the run.
void withRunSequence(context::Context& ctx, const ContextEntities& e, bool inSequenceRun);

// ---------------------------------------------------------------------------------------------
// Progress meters: made, initialised from the request, read and dropped within one request.

class progressMeter {
public:
    virtual ~progressMeter() = default;
    virtual void Add(int progress) = 0;
    virtual int Get() const = 0;
    virtual Status Init(const http::Request& r) = 0;
    virtual int Max() const = 0;
};

// One test case on its own: position "step" + 2 of (number of steps + 3).
class caseProgress : public progressMeter {
public:
    void Add(int progress) override { cur += progress; }
    int Get() const override { return cur; }
    Status Init(const http::Request& r) override;
    int Max() const override { return max; }

protected:
    int cur = 0;
    int max = 0;
};

// A case inside a sequence: "step" + the work steps before case "case" + 2 of the sequence's
// total, counted in the versions the run is pinned to.
class sequenceProgress final : public caseProgress {
public:
    Status Init(const http::Request& r) override;
};

// The versions a sequence run is pinned to, position by position: those of the case protocols it
// saved, then that of the case protocol being recorded at "case". The cases after it have not
// begun and count in their newest versions.
std::vector<int> pinnedVersions(const http::Request& r);
std::vector<int> pinnedVersions(const std::vector<CaseExecutionProtocol>& caseProtocols);

// The work steps of a sequence version: its included steps + 2 × cases + 3, each case's steps
// those of the version pinned at its position (the newest beyond the list or for a number the
// case lacks), so that an edit during the run does not move the meter.
int totalWorkSteps(const SequenceVersion& tsv, const std::vector<int>& pinned = {});
// The work steps before the case at index maxCaseNr (from 0): 0 below 0, 1 at 0, else the
// included steps of cases 0..maxCaseNr−1 + 2 × maxCaseNr + 1.
int totalWorkStepsUpTo(const SequenceVersion& tsv, int maxCaseNr, const std::vector<int>& pinned = {});

// ---------------------------------------------------------------------------------------------
// Pages

inline constexpr std::string_view kStartPage = "tab-project/execution/startpage";
inline constexpr std::string_view kStepPage = "tab-project/execution/step";
inline constexpr std::string_view kSummaryPage = "tab-project/execution/summary";

// The template to execute for an execution page: the tab content ("tab-content") of the base
// tree for a fragment request, else the full page inside the project's tabs ("header"); both
// with the two execution dialogs.
tmpl::Template getProjectTabPageByName(const http::Request& r, std::string_view templateName);

// 404 "Couldn't get requested page!" for a wizard position that does not exist.
errors::handlerError executionPageNotFound(const http::Request& r,
                                           std::source_location where = std::source_location::current());

// One row of the summary table.
struct stepSummary {
    std::string Action;
    domain::test::Result Result = domain::test::NotAssessed;
    std::string ObservedBehavior;
    std::string Comment;
    Duration NeededTime;
};

// The protocol a start page hands to the browser: the version's id, one empty result per
// precondition, no step protocols, the user's display name.
CaseExecutionProtocol prepareCaseProtocol(const domain::user::User* user, const CaseVersion& tcv);

// Renders the three pages of a case execution (the sequence wizard uses them too). Each writes
// the page, or returns the answer for the caller to give.
class caseExecutionPrinter {
public:
    // Without a sequence run given, the one the request carries (if any) is shown and handed on.
    Status printStartPage(http::ResponseWriter& w, http::Request& r, const domain::test::Case& tc,
                          const CaseVersion& tcv, int progress, int progressTotal, const sequenceRun* sequence) const;
    Status printStepPage(http::ResponseWriter& w, http::Request& r, const CaseVersion& tcv, int stepNr, int progress,
                         int progressTotal, Duration time) const;
    Status printSummaryPage(http::ResponseWriter& w, http::Request& r, const CaseVersion& tcv, int progress,
                            int progressTotal, Duration time) const;
};

// ---------------------------------------------------------------------------------------------
// Handlers

// GET ".../testcases/:testcase/execute": the start page.
class CaseStartPageGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    caseExecutionPrinter printer_;
};

// What a sequence wizard does after one of its case protocols was recorded: it receives the
// sequence run with the saved case protocol (and its row) appended, or for its last case with the
// protocol appended and kept as lastCase (stored with the sequence protocol), and answers.
using SequenceContinuation = std::function<Status(http::ResponseWriter& w, http::Request& r, sequenceRun& run)>;

// What the POST handler is made with. The route of a test case gives the protocol store (as
// lister and as case protocol store) and the case store; the sequence wizard adds its own
// parts. The store numbers what it stores.
struct CaseExecutionParts {
    std::shared_ptr<domain::test::ProtocolLister> protocolLister;
    std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore;
    std::shared_ptr<progressMeter> progress;               // none: a caseProgress per request
    const SequenceVersion* testSequenceVersion = nullptr;  // none on the case route
    std::shared_ptr<store::TestCaseGetter> testCaseGetter;
    SequenceContinuation continueSequence;  // with a sequence version
};

// POST ".../testcases/:testcase/execute": every page after the start page, and the saving.
// The route gives the three stores; the sequence wizard makes one per request of its parts.
class CaseExecutionPost final : public Handler {
public:
    CaseExecutionPost(std::shared_ptr<domain::test::ProtocolLister> protocolLister,
                      std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore,
                      std::shared_ptr<store::TestCaseGetter> testCaseGetter);
    explicit CaseExecutionPost(CaseExecutionParts parts);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    Status saveProtocol(http::ResponseWriter& w, http::Request& r, const domain::test::Case& tc, const CaseVersion& tcv,
                        CaseExecutionProtocol protocol, const domain::user::User& user, const std::string& runToken);

    CaseExecutionParts parts_;
    caseExecutionPrinter printer_;
};

// POST ".../testcases/:testcase/execute/upload": "uploadSrc" (a data URL) and "uploadName";
// answers the written file's path, beginning with "/", as a JSON string.
class UploadPost final : public Handler {
public:
    // The storage folder below which files are written; empty: the configured one.
    explicit UploadPost(std::string storage = "") : storage_(std::move(storage)) {}
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::string storage_;
};
std::shared_ptr<UploadPost> Upload();

// The file name an upload is written under: the text after the last "/" or "\"; nullopt when
// that leaves no name ("", ".", "..").
std::optional<std::string> uploadFileName(std::string_view uploadName);

// The checks a posted protocol must pass before it is numbered and stored: it names the
// request's test case and one of its versions, and holds only defined results, no negative
// times and texts within their limits. The answer is 400.
Status checkPostedProtocol(const CaseExecutionProtocol& p, const domain::test::Case& tc, const http::Request& r,
                           std::source_location where = std::source_location::current());
// The texts of a posted protocol within their limits, each refusal naming the field as the page
// labels it (checked with every page of the run, so that a text is refused where it is entered).
Status checkProtocolTexts(const CaseExecutionProtocol& p, const http::Request& r,
                          std::source_location where = std::source_location::current());

// The precondition results of a run matched to the preconditions of the version executed: the
// list is built from the version, position by position, and only each result's note comes from
// the client. A list of another length, or one naming another precondition at a position, gives
// the log text of its refusal.
std::expected<platform::json::List<domain::test::PreconditionResult>, std::string> matchPreconditions(
    const std::vector<domain::test::PreconditionResult>& posted, const std::vector<domain::test::Precondition>& own);
// The same for a posted case protocol, refused with 400 "Invalid protocol".
std::expected<platform::json::List<domain::test::PreconditionResult>, errors::Error> ownPreconditions(
    const CaseExecutionProtocol& p, const CaseVersion& tcv, const http::Request& r,
    std::source_location where = std::source_location::current());

// The bytes a value takes as the page posts it (application/x-www-form-urlencoded: letters,
// digits, "*-._" and the blank one byte each, every other byte three).
std::size_t formEncodedSize(std::string_view value);
// Each page posts the whole run again: its form state ("caseProtocol" and "seqProtocol", as
// posted) may take at most kMaxRunBytes, so that the next page can still be sent. Beyond that,
// 400 "Run too large", which the page shows where the text was entered.
Status checkRunSize(const http::Request& r, std::source_location where = std::source_location::current());

// ---------------------------------------------------------------------------------------------
// Test sequences

// What a POST of a sequence execution asks for by its "case" and "step", for a sequence version
// of caseCount cases.
enum class SequencePage {
    CaseWizard,      // 1 ≤ "case" ≤ caseCount: the case wizard of that case
    FirstCaseStart,  // "case" 0, "step" 0: the sequence start page was submitted
    BackToSequence,  // "case" 0, "step" 1 (the summary was submitted), or "case" caseCount + 1
    NotFound,        // any other position
};
SequencePage sequenceDispatch(int caseNr, int step, int caseCount);

// The protocol the sequence start page hands to the browser: the version's id, one empty
// result per precondition of the sequence version, no case protocols, the user's display name.
SequenceExecutionProtocol prepareSequenceProtocol(const domain::user::User* user, const SequenceVersion& tsv);

// Renders the start page and the summary of a sequence execution. The getter it keeps is the
// one the route hands over; neither page reads through it.
class sequenceExecutionPrinter {
public:
    explicit sequenceExecutionPrinter(std::shared_ptr<domain::test::CaseProtocolGetter> getter = nullptr)
        : getter_(std::move(getter)) {}
    Status printStartPage(http::ResponseWriter& w, http::Request& r, const SequenceVersion& tsv) const;
    // The summary of the saved sequence protocol seqPrt, whose case protocols caseProtocols holds
    // in its order; a protocol holding fewer than the version has cases cannot be summarised.
    Status printSummaryPage(http::ResponseWriter& w, http::Request& r, const SequenceVersion& tsv,
                            const std::vector<CaseExecutionProtocol>& caseProtocols,
                            const SequenceExecutionProtocol* seqPrt) const;

private:
    std::shared_ptr<domain::test::CaseProtocolGetter> getter_;
};

// GET ".../testsequences/:testsequence/execute": the sequence start page (needs Execute).
class SequenceStartPageGet final : public Handler {
public:
    explicit SequenceStartPageGet(std::shared_ptr<domain::test::CaseProtocolGetter> caseGetter);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    sequenceExecutionPrinter printer_;
};

// What the POST of a sequence execution is made with: the protocol store in its parts (the
// numbering's lister, the case protocol adder, the sequence protocol adder and the case
// protocols of a run's rows) and the case store. The store numbers what it stores.
struct SequenceExecutionParts {
    std::shared_ptr<domain::test::ProtocolLister> caseProtocolLister;
    std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore;
    std::shared_ptr<store::SequenceProtocolAdder> sequenceProtocolAdder;
    std::shared_ptr<store::CaseProtocolsByRow> caseProtocols;
    std::shared_ptr<store::TestCaseGetter> tcg;
    // Reads the version a case's run began in when the sequence holds only the newest version of
    // its cases whole; none leaves the cases as the sequence holds them.
    std::shared_ptr<store::CaseOutlineReader> caseVersions = nullptr;
};

// POST ".../testsequences/:testsequence/execute": the dispatch of every page after the sequence
// start page. Each case goes through the case wizard with the request's test case replaced by
// it; after the last case the sequence protocol is checked, rolled up and stored with the last
// case's protocol and its case protocols linked (one transaction that numbers both), and the
// summary shown. Unlike the case wizard,
// inside a sequence every case runs in its newest version. The route gives the protocol store
// in its parts and the case store twice (for the cases and for their versions).
class SequenceExecutionPost final : public Handler {
public:
    SequenceExecutionPost(std::shared_ptr<domain::test::ProtocolLister> caseProtocolLister,
                          std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore,
                          std::shared_ptr<store::SequenceProtocolAdder> sequenceProtocolAdder,
                          std::shared_ptr<store::CaseProtocolsByRow> caseProtocols,
                          std::shared_ptr<store::TestCaseGetter> tcg,
                          std::shared_ptr<store::CaseOutlineReader> caseVersions);
    explicit SequenceExecutionPost(SequenceExecutionParts parts);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    // Fills in the whole of the version the posted case protocol names in the request's copy of
    // a listed case.
    Status fillRunVersion(const http::Request& r, domain::test::Case& listed) const;
    // After the case protocol of the case at "case" = k was saved and appended.
    Status afterCase(http::ResponseWriter& w, http::Request& r, const ContextEntities& e, const SequenceVersion& tsv,
                     int k, const progressMeter& progress, sequenceRun& run);

    SequenceExecutionParts parts_;
    caseExecutionPrinter casePrinter_;
    sequenceExecutionPrinter printer_;
};

// The saving of a finished sequence protocol, after its last case: checked against the
// request's sequence and the store (400 "Invalid sequence protocol", nothing numbered or
// stored), its tester set, its result rolled up from its case protocols, and stored with the
// run's last case protocol and them linked, numbered by the store. A save sent again stores
// nothing more. Gives the stored protocol and its case protocols in its order, as stored.
struct savedSequence {
    SequenceExecutionProtocol protocol;
    std::vector<CaseExecutionProtocol> caseProtocols;
};
std::expected<savedSequence, errors::Error> saveSequenceProtocol(const http::Request& r, sequenceRun run,
                                                                 const domain::test::Sequence& ts,
                                                                 const SequenceVersion& executed,
                                                                 const domain::user::User& user,
                                                                 const SequenceExecutionParts& parts);

}  // namespace qrv::web::handler::execution
