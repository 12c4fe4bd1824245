// The start page and the summary of a test sequence execution.
#include <cstdint>
#include <optional>

#include "platform/json/json.h"
#include "web/context/context.h"
#include "web/handler/entities.h"
#include "web/handler/execution/execution.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::execution {

namespace test = qrv::domain::test;
namespace json = qrv::platform::json;

namespace {

// The caller passes its own location as where, so the error is marked as created at the check that
// failed and not in this helper.
errors::handlerError summaryFailure(const http::Request& r, std::string_view log, std::optional<std::string_view> cause,
                                    std::source_location where) {
    auto answer = errors::ConstructStd(500, "Saving input failed",
                                       "We were unable to load the information for the summary of this test case. "
                                       "This is our fault. We don't know how this happened and are terribly sorry :|",
                                       &r)
                      .WithLog(log)
                      .CreatedAt(where);
    if (cause) answer = answer.WithCause(cause);
    return answer.WithRequestDump(r);
}

}  // namespace

// Gives each precondition of tsv an empty result, in the version's order; ownSequencePreconditions
// later refuses a list that does not fit that version. Without a user UserName stays unset, which
// does no lasting harm: saveSequenceProtocol sets the name, date, result and case protocols
// itself.
SequenceExecutionProtocol prepareSequenceProtocol(const domain::user::User* user, const SequenceVersion& tsv) {
    SequenceExecutionProtocol p;
    p.TestVersion = tsv.ID();
    p.PreconditionResults = json::List<test::PreconditionResult>::Make();
    for (const auto& pre : tsv.Preconditions) p.PreconditionResults.push_back({pre, ""});
    if (user) p.UserName = user->DisplayName;
    return p;
}

Status sequenceExecutionPrinter::printStartPage(http::ResponseWriter& w, http::Request& r,
                                                const SequenceVersion& tsv) const {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Sequence) return e.Err;
    // UpdateInfo gets a copy because tsv is const; the duration, the step total and the form below
    // are all read from that copy.
    SequenceVersion shown = tsv;
    test::UpdateInfo(shown);
    const tmpl::Template page = getProjectTabPageByName(r, kStartPage);
    // The pair holds minutes first, then hours.
    const auto [minutes, hours] = shown.ItemEstimatedDuration();
    const int total = totalWorkSteps(shown);

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("isSequence", tmpl::Value(true));
    ctx.With("isInSequenceExecution", tmpl::Value(true));
    ctx.With("case", tmpl::Value(0));
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("TestObject", views::Sequence(*e.Sequence));
    ctx.With("TestObjectVersion", views::SequenceVersion(shown));
    // This page is position 1 of the one meter that runs over all cases, and the first case's
    // start page follows as 2. With cases of two and one steps the total is 10, so it shows 1 of
    // 10.
    withProgress(ctx, 1, total);
    ctx.With("EstimatedMin", tmpl::Value(minutes));
    ctx.With("EstimatedHours", tmpl::Value(hours));
    withTime(ctx, Duration{});
    // The run begins here: its form state names the sequence row and carries the run's identity.
    QRV_TRY(auto token, newRunToken(r));
    // A later page is refused with 400 when sequenceRow is 0 and with 409 when it is not the row
    // of the request's sequence. The row list starts empty; at the final save its size plus the
    // last case must equal the number of cases.
    sequenceRun run{.protocol = prepareSequenceProtocol(e.User.get(), shown),
                    .sequenceRow = e.Sequence->Id,
                    .caseProtocolRows = {},
                    .begunBy = e.User ? e.User->Name : "",
                    .runToken = std::move(token),
                    .lastCase = std::nullopt};
    ctx.With("seqProtocol", views::SequenceProtocolForm(run.protocol, sequenceRunJSON(run)));
    PrintTmpl(ctx, page, w, r);
    return {};
}

// afterCase calls this once the protocol is saved, so an error returned here leaves it stored.
// caseProtocols must follow the order of the version's cases, since the two are paired by
// position.
Status sequenceExecutionPrinter::printSummaryPage(http::ResponseWriter& w, http::Request& r, const SequenceVersion& tsv,
                                                  const std::vector<CaseExecutionProtocol>& caseProtocols,
                                                  const SequenceExecutionProtocol* seqPrt) const {
    auto e = GetContextEntities(r);
    if (!e.Project || !e.Sequence) return e.Err;
    const tmpl::Template page = getProjectTabPageByName(r, kSummaryPage);
    if (!seqPrt)
        return Fail(summaryFailure(r, "Error while trying to get current protocol.", std::nullopt,
                                   std::source_location::current()));
    QRV_TRY(auto soFar, getCurrentDuration(r));
    // Guards the indexing below: two cases with one protocol would read past the end. Surplus
    // protocols are ignored.
    if (caseProtocols.size() < tsv.Cases.size()) {
        return Fail(summaryFailure(r, "Error while trying to get protocol.",
                                   "the sequence protocol lists fewer case protocols than its version has cases",
                                   std::source_location::current()));
    }

    tmpl::List rows;
    rows.reserve(tsv.Cases.size());
    for (std::size_t i = 0; i < tsv.Cases.size(); ++i)
        rows.push_back(views::CaseSummary(tsv.Cases[i]->Name, caseProtocols[i]));
    // Counts the steps of the versions the run executed. If a case of two steps was edited to
    // three meanwhile, the total stays 10 and does not become 11.
    const int total = totalWorkSteps(tsv, pinnedVersions(caseProtocols));

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("isSequence", tmpl::Value(true));
    ctx.With("isInSequenceExecution", tmpl::Value(true));
    ctx.With("Project", views::Project(*e.Project));
    ctx.With("TestObjectVersion", views::SequenceVersion(tsv));
    ctx.With("TestObject", views::Sequence(*e.Sequence));
    ctx.With("SubObjects", tmpl::Value(std::move(rows)));
    // Case 0 with step 1 is the pair sequenceDispatch maps to BackToSequence, so posting the
    // summary redirects to the sequence's page.
    ctx.With("case", tmpl::Value(0));
    ctx.With("step", tmpl::Value(1));
    withProgress(ctx, total - 1, total);
    withTime(ctx, soFar);
    // Beyond the keys of the summary: the saved protocol, for its number, result and page.
    ctx.With("SequenceProtocol", views::SequenceProtocolEntry(*seqPrt));
    PrintTmpl(ctx, page, w, r);
    return {};
}

}  // namespace qrv::web::handler::execution
