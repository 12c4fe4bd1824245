// The three pages of a test case execution: start, step and summary.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/json/json.h"
#include "web/context/context.h"
#include "web/handler/entities.h"
#include "web/handler/execution/execution.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::execution {

namespace json = qrv::platform::json;

// Fills the template contexts of the three pages of a case execution and renders them. Each page
// method first takes the entities from the request and returns their error when the project, or on
// the later pages the case, is missing; it then gathers its values, puts them under the keys the
// template reads and prints. No state is kept between requests: what the run knows arrives as form
// values, and the start page creates the first form state. The small helpers add the keys that
// several pages share.
void withTime(context::Context& ctx, Duration d) {
    const ShownTime t = showTime(d);
    ctx.With("hours", tmpl::Value(t.hours));
    ctx.With("minutes", tmpl::Value(t.minutes));
    ctx.With("seconds", tmpl::Value(t.seconds));
}

void withProgress(context::Context& ctx, int progress, int progressTotal) {
    ctx.With("ProgressBarCurrent", tmpl::Value(progress));
    ctx.With("ProgressBarTotal", tmpl::Value(progressTotal));
    ctx.With("ProgressBarPercent", tmpl::Value(progressPercent(progress, progressTotal)));
}

// Outside a sequence run, or when the request resolved no sequence, the key is left unset rather
// than set to an empty value.
void withRunSequence(context::Context& ctx, const ContextEntities& e, bool inSequenceRun) {
    if (inSequenceRun && e.Sequence) ctx.With("Sequence", views::RunSequence(*e.Sequence));
}

namespace {

// The answer when "duration" holds the JSON text null. The place of failure is passed in, so the
// log names the caller and not this helper.
errors::handlerError neededTimeFailure(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(500, "Saving input failed",
                                "We were unable to load the needed time so far from your cookie. This is our fault. "
                                "We don't know how this happened and are terribly sorry :| (Maybe the cookie monster "
                                "ate them)",
                                &r)
        .WithLog("Error while trying to get needed time.")
        .CreatedAt(where)
        .WithRequestDump(r);
}

// The default for where is evaluated at the call, so the log points to the page method that
// refused the protocol.
errors::handlerError incompleteProtocol(const http::Request& r, std::size_t have, std::size_t want,
                                        std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(400, "Incomplete protocol",
                                "The protocol sent by your client does not hold a result for every step of the test "
                                "case, so it cannot be summarised. Please start the execution again.",
                                &r)
        .WithLogf("Client sent a protocol of {} step protocols for a test case version of {} steps.", have, want)
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

// Keeps the precondition results in the order of the version, each with an empty note, because a
// posted list is later matched to the version position by position. A null user, meaning nobody is
// signed in, leaves UserName unset.
CaseExecutionProtocol prepareCaseProtocol(const domain::user::User* user, const CaseVersion& tcv) {
    CaseExecutionProtocol p;
    p.TestVersion = tcv.ID();
    p.PreconditionResults = json::List<domain::test::PreconditionResult>::Make();
    for (const auto& pre : tcv.Preconditions) p.PreconditionResults.push_back({pre, ""});
    p.StepProtocols = json::List<domain::test::StepExecutionProtocol>::Make();
    if (user) p.UserName = user->DisplayName;
    return p;
}

Status caseExecutionPrinter::printStartPage(http::ResponseWriter& w, http::Request& r, const domain::test::Case& tc,
                                            const CaseVersion& tcv, int progress, int progressTotal,
                                            const sequenceRun* sequence) const {
    auto e = GetContextEntities(r);
    if (!e.Project) return e.Err;
    const tmpl::Template page = getProjectTabPageByName(r, kStartPage);

    // Declared outside the block because sequence may be pointed at its content and is used until
    // the page is printed.
    std::optional<sequenceRun> read;
    if (!sequence) {
        if (auto got = getSequenceRun(r); got && *got) {
            read = std::move(**got);
            sequence = &*read;
        }
    }
    const SequenceExecutionProtocol* sequenceProtocol = sequence ? &sequence->protocol : nullptr;

    // Only a sequence run brings earlier time and system details with it. A case run on its own
    // shows the defaults set here and does not read "duration" at all.
    Duration soFar;
    std::string sutVersion, sutVariant;
    bool anonymous = false;
    if (sequenceProtocol) {
        sutVersion = sequenceProtocol->SUTVersion;
        sutVariant = sequenceProtocol->SUTVariant;
        anonymous = sequenceProtocol->IsAnonymous;
        const std::string text = r.FormValue("duration");
        QRV_TRY(auto parsed, json::Parse(text));
        // The text null parses without an error, so the macro above lets it through and it has to
        // be refused before it is read as a duration.
        if (parsed.IsNull()) return Fail(neededTimeFailure(r, std::source_location::current()));
        QRV_RETURN_IF_ERROR(json::Read(parsed, soFar));
    }

    const std::int64_t caseNr = getFormValueInt(r, "case");
    const auto dur = tcv.Duration;
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("isSequence", tmpl::Value(false));
    ctx.With("isInSequenceExecution", tmpl::Value(sequenceProtocol != nullptr));
    // The start page moves on to the next case: a posted "case" of 2 gives 3. The sum is made in
    // 64 bits and then capped, so 2147483647 stays 2147483647 instead of overflowing an int. A
    // case run on its own is marked with -1.
    ctx.With("case", tmpl::Value(sequenceProtocol ? std::min<std::int64_t>(caseNr + 1, std::numeric_limits<int>::max())
                                                  : std::int64_t{-1}));
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("TestObject", views::Case(tc));
    withRunSequence(ctx, e, sequenceProtocol != nullptr);
    ctx.With("TestObjectVersion", views::CaseVersion(tcv));
    // The estimate is split into two fields, so 90 minutes become 1 hour and 30 minutes.
    ctx.With("EstimatedMin", tmpl::Value(dur.GetMinuteInHour()));
    ctx.With("EstimatedHours", tmpl::Value(static_cast<std::int64_t>(dur.Hours())));
    withProgress(ctx, progress, progressTotal);
    ctx.With("inputSUTVersion", tmpl::Value(sutVersion));
    ctx.With("inputSUTVariant", tmpl::Value(sutVariant));
    withTime(ctx, soFar);
    ctx.With("isAnonymous", tmpl::Value(anonymous));
    // The run begins here: its form state names the case row and (in the protocol) the version,
    // and a case run on its own gets its identity (inside a sequence, the sequence's is the run's).
    const CaseExecutionProtocol fresh = prepareCaseProtocol(e.User.get(), tcv);
    // Stays empty inside a sequence. When drawing a token fails, the method returns here, before
    // anything of the page is written.
    std::string token;
    if (!sequence) {
        QRV_TRY(token, newRunToken(r));
    }
    // The same fresh protocol goes into the form fields and into the JSON, which also pins the row
    // of the case and the name of the user who began the run, empty when signed out.
    ctx.With("caseProtocol",
             views::CaseProtocolForm(fresh, caseRunJSON(fresh, tc.Id, e.User ? e.User->Name : "", token)));
    ctx.With("seqProtocol",
             sequence ? views::SequenceProtocolForm(*sequenceProtocol, sequenceRunJSON(*sequence)) : tmpl::Value());
    PrintTmpl(ctx, page, w, r);
    return {};
}

// stepNr counts from 1. Unlike the start page, this page takes the case from the request's
// entities, so a missing case ends it as a missing project does.
Status caseExecutionPrinter::printStepPage(http::ResponseWriter& w, http::Request& r, const CaseVersion& tcv,
                                           int stepNr, int progress, int progressTotal, Duration time) const {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Case) return e.Err;
    // For a version of three steps, 1 to 3 pass and 0 and 4 are answered with 404; a version
    // without steps refuses every number. The test for less than 1 must stay: 0 would pass the
    // size comparison, and the subtraction below would wrap to a huge index.
    if (stepNr < 1 || static_cast<std::size_t>(stepNr) > tcv.Steps.size()) return Fail(executionPageNotFound(r));
    const tmpl::Template page = getProjectTabPageByName(r, kStepPage);
    const auto& step = tcv.Steps[static_cast<std::size_t>(stepNr) - 1];

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("isSequence", tmpl::Value(false));
    ctx.With("isInSequenceExecution", tmpl::Value(inSequence(r)));
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("TestObject", views::Case(*e.Case));
    withRunSequence(ctx, e, inSequence(r));
    ctx.With("TestObjectVersion", views::CaseVersion(tcv));
    ctx.With("step", tmpl::Value(stepNr));
    ctx.With("case", tmpl::Value(getFormValueInt(r, "case")));
    withProgress(ctx, progress, progressTotal);
    ctx.With("Action", tmpl::Value(step.Action));
    ctx.With("ExpectedResult", tmpl::Value(step.ExpectedResult));
    withTime(ctx, time);
    // The step is always shown with an empty record; nothing is read back from the posted case
    // protocol here.
    ctx.With("stepProtocol", views::StepProtocol(domain::test::StepExecutionProtocol{}));
    PrintTmpl(ctx, page, w, r);
    return {};
}

Status caseExecutionPrinter::printSummaryPage(http::ResponseWriter& w, http::Request& r, const CaseVersion& tcv,
                                              int progress, int progressTotal, Duration time) const {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Case) return e.Err;
    const tmpl::Template page = getProjectTabPageByName(r, kSummaryPage);
    QRV_TRY(auto protocol, getCaseProtocol(r));
    // The loop below reads one step protocol for each step of the version, so a shorter list would
    // be read past its end. A longer one passes, and its surplus is not shown: with three steps,
    // two protocols are refused and four give three rows.
    if (protocol.StepProtocols.size() < tcv.Steps.size())
        return Fail(incompleteProtocol(r, protocol.StepProtocols.size(), tcv.Steps.size()));

    tmpl::List rows;
    rows.reserve(tcv.Steps.size());
    // Action and result are paired by position alone, so the step protocols must be in the order
    // of the version's steps.
    for (std::size_t i = 0; i < tcv.Steps.size(); ++i)
        rows.push_back(views::StepSummary(tcv.Steps[i].Action, protocol.StepProtocols[i]));

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("isInSequenceExecution", tmpl::Value(inSequence(r)));
    ctx.With("isSequence", tmpl::Value(false));
    ctx.With("TestObjectVersion", views::CaseVersion(tcv));
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("TestObject", views::Case(*e.Case));
    withRunSequence(ctx, e, inSequence(r));
    ctx.With("SubObjects", tmpl::Value(std::move(rows)));
    ctx.With("case", tmpl::Value(getFormValueInt(r, "case")));
    // The summary stands one position after the last step: 4 for a version of three steps.
    ctx.With("step", tmpl::Value(static_cast<std::int64_t>(tcv.Steps.size()) + 1));
    withProgress(ctx, progress, progressTotal);
    withTime(ctx, time);
    PrintTmpl(ctx, page, w, r);
    return {};
}

}  // namespace qrv::web::handler::execution
