// The sequence start page, the POST that dispatches every later page of a sequence execution to
// the case wizard, the step after each saved case protocol, and the saving of the sequence
// protocol.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"
#include "web/context/requestcontext.h"
#include "web/handler/answers.h"
#include "web/handler/entities.h"
#include "web/handler/execution/execution.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::execution {

namespace test = qrv::domain::test;
namespace json = qrv::platform::json;

namespace {

// The test case a posted case protocol names; none when the request carries no case protocol.
std::optional<std::string> postedCaseName(const http::Request& r) {
    if (r.FormValue("caseProtocol").empty()) return std::nullopt;
    auto posted = getCaseProtocol(r);
    if (!posted || !posted->TestVersion.IsCase() || posted->TestVersion.Test().empty()) return std::nullopt;
    return posted->TestVersion.Test();
}

// The sequence protocol's precondition results matched to the executed version's own, refused
// with 400 "Invalid sequence protocol" when they do not fit.
std::expected<json::List<test::PreconditionResult>, errors::Error> ownSequencePreconditions(
    const SequenceExecutionProtocol& p, const SequenceVersion& tsv) {
    auto own = matchPreconditions(p.PreconditionResults, tsv.Preconditions);
    if (!own) {
        return Fail(test::InvalidSequenceProtocol(
            "does not hold one result for each precondition of the version executed.",
            fmt::format("Client sent for version {} of the sequence {}.", tsv.VersionNr, own.error())));
    }
    return std::move(*own);
}

// The sequence run a request carries (run, as getSequenceRun read it), when it is one of the
// request's sequence: a run that began on another sequence row (the sequence deleted, maybe made
// again under its name) is refused with 409, a form state that names no sequence row with 400.
Status checkRunOfSequence(const http::Request& r, const std::expected<std::optional<sequenceRun>, errors::Error>& run,
                          const test::Sequence& ts, const SequenceVersion& tsv, const domain::user::User& user) {
    if (!run || !*run || (*run)->sequenceRow == 0) {
        return Fail(test::InvalidSequenceProtocol("does not name the test sequence its run began on.",
                                                  "Client sent no sequence protocol with a sequence row."));
    }
    QRV_RETURN_IF_ERROR(checkRunUser((*run)->begunBy, user, r));
    if ((*run)->sequenceRow != ts.Id) return Fail(deletedDuringRun(ts.Name, false));
    QRV_RETURN_IF_ERROR(ownSequencePreconditions((*run)->protocol, tsv));
    return checkRunSize(r);
}

}  // namespace

errors::Error caseBeforeDeleted(const http::Request& r, const SequenceVersion& tsv, std::source_location where) {
    // The case protocols the run saved name their cases as they were named then: one whose case
    // the version no longer lists is the one deleted.
    if (auto run = getSequenceRun(r); run && *run) {
        for (const auto& listed : (*run)->protocol.CaseExecutionProtocols) {
            const bool stands = std::any_of(tsv.Cases.begin(), tsv.Cases.end(),
                                            [&](const auto& c) { return c->Name == listed.Test(); });
            if (!stands) return deletedDuringRun(listed.Test(), true, true, where);
        }
    }
    return errors::Error(
        errors::ConstructStd(409, "Deleted during the run",
                             fmt::format("A test case before this one in the test sequence {} was deleted during this "
                                         "run, so that its test cases moved up; the protocol was not saved. The "
                                         "protocols of its test cases saved before stay stored.",
                                         tmpl::HTMLEscapeString(platform::text::Quote(tsv.Testsequence.Test()))),
                             &r)
            .WithLog("The run found its case at another position of the sequence.")
            .CreatedAt(where));
}

SequencePage sequenceDispatch(int caseNr, int step, int caseCount) {
    if (caseNr >= 1 && caseNr <= caseCount) return SequencePage::CaseWizard;
    if (caseNr == 0 && step == 0) return SequencePage::FirstCaseStart;
    if ((caseNr == 0 && step == 1) || (caseCount < std::numeric_limits<int>::max() && caseNr == caseCount + 1))
        return SequencePage::BackToSequence;
    return SequencePage::NotFound;
}

// ---------------------------------------------------------------------------------------------
// Start page

SequenceStartPageGet::SequenceStartPageGet(std::shared_ptr<test::CaseProtocolGetter> caseGetter)
    : printer_(caseGetter) {
    RequireAll("the sequence start page needs a case protocol getter", caseGetter);
}

Status SequenceStartPageGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));
    QRV_TRY(auto v, GetTestSequenceVersion(r, std::as_const(*e.Sequence)));
    return printer_.printStartPage(w, r, *v);
}

// ---------------------------------------------------------------------------------------------
// The POST of the wizard

SequenceExecutionPost::SequenceExecutionPost(std::shared_ptr<test::ProtocolLister> caseProtocolLister,
                                             std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore,
                                             std::shared_ptr<store::SequenceProtocolAdder> sequenceProtocolAdder,
                                             std::shared_ptr<store::CaseProtocolsByRow> caseProtocols,
                                             std::shared_ptr<store::TestCaseGetter> tcg,
                                             std::shared_ptr<store::CaseOutlineReader> caseVersions)
    : SequenceExecutionPost(SequenceExecutionParts{.caseProtocolLister = std::move(caseProtocolLister),
                                                   .caseProtocolStore = std::move(caseProtocolStore),
                                                   .sequenceProtocolAdder = std::move(sequenceProtocolAdder),
                                                   .caseProtocols = std::move(caseProtocols),
                                                   .tcg = std::move(tcg),
                                                   .caseVersions = std::move(caseVersions)}) {}

SequenceExecutionPost::SequenceExecutionPost(SequenceExecutionParts parts) : parts_(std::move(parts)) {
    RequireAll("the sequence execution needs the protocol store in its parts and a case getter",
               parts_.caseProtocolLister, parts_.caseProtocolStore, parts_.sequenceProtocolAdder, parts_.caseProtocols,
               parts_.tcg);
}

Status SequenceExecutionPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Sequence) return e.Err;
    if (!e.User) return Fail(sessionEnded(r));
    // Who began the run is compared before the permissions, as on a case's own route.
    const auto posted = getSequenceRun(r);
    if (posted && *posted) QRV_RETURN_IF_ERROR(checkRunUser((*posted)->begunBy, *e.User, r));
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));
    // The version stays in the request's sequence for the whole request: no copy is needed.
    QRV_TRY(const SequenceVersion* chosen, GetTestSequenceVersion(r, std::as_const(*e.Sequence)));
    const SequenceVersion& tsv = *chosen;

    const int caseNr = getFormValueInt(r, "case");
    const int step = getFormValueInt(r, "step");
    auto progress = std::make_shared<sequenceProgress>();
    QRV_RETURN_IF_ERROR(progress->Init(r));
    const int c = static_cast<int>(tsv.Cases.size());

    switch (sequenceDispatch(caseNr, step, c)) {
        case SequencePage::CaseWizard: {
            QRV_RETURN_IF_ERROR(checkRunOfSequence(r, posted, *e.Sequence, tsv, *e.User));
            // The case wizard serves the request with the sequence's case as the request's case.
            auto listed = std::make_shared<test::Case>(*tsv.Cases[static_cast<std::size_t>(caseNr) - 1]);
            QRV_RETURN_IF_ERROR(fillRunVersion(r, *listed));
            context::AddToContext(r, "testcase", std::move(listed));
            const ContextEntities sequenceEntities = e;
            CaseExecutionParts parts;
            parts.protocolLister = parts_.caseProtocolLister;
            parts.caseProtocolStore = parts_.caseProtocolStore;
            parts.progress = progress;
            parts.testSequenceVersion = &tsv;
            parts.testCaseGetter = parts_.tcg;
            parts.continueSequence = [&](http::ResponseWriter& cw, http::Request& cr, sequenceRun& run) {
                return afterCase(cw, cr, sequenceEntities, tsv, caseNr, *progress, run);
            };
            CaseExecutionPost wizard(std::move(parts));
            return wizard.Serve(w, r, GetContextEntities(r));
        }
        case SequencePage::FirstCaseStart: {
            QRV_RETURN_IF_ERROR(checkRunOfSequence(r, posted, *e.Sequence, tsv, *e.User));
            if (c == 0 || tsv.Cases.front()->TestCaseVersions.empty()) return Fail(executionPageNotFound(r));
            const test::Case& first = *tsv.Cases.front();
            return casePrinter_.printStartPage(w, r, first, first.TestCaseVersions.front(), 2, totalWorkSteps(tsv),
                                               nullptr);
        }
        case SequencePage::BackToSequence:
            // A case protocol posted for a position past the version's cases: the case it was
            // recorded for was deleted during the run, or one before it was (its case moved up to
            // a position the run has passed); the refusal names the case that is gone. Nothing of
            // it is stored, and the case protocols saved before stay.
            if (caseNr > 0) {
                if (auto name = postedCaseName(r)) {
                    auto posted = getCaseRun(r);
                    const bool stands = posted && std::any_of(tsv.Cases.begin(), tsv.Cases.end(),
                                                              [&](const auto& c) { return c->Id == posted->caseRow; });
                    return Fail(stands ? caseBeforeDeleted(r, tsv) : deletedDuringRun(*name, true, true));
                }
            }
            RedirectFromRequestPath(w, r,
                                    addressNames(r, e.Sequence->Name)
                                        ? ".?fragment=true"
                                        : "../" + http::PathEscape(e.Sequence->Name) + "?fragment=true",
                                    303);
            return {};
        case SequencePage::NotFound: break;
    }
    return Fail(executionPageNotFound(r));
}

Status SequenceExecutionPost::fillRunVersion(const http::Request& r, test::Case& listed) const {
    // The sequence may hold only the newest version of its cases whole, while a run goes on in
    // the version its start page showed, which its protocol names: that one is read here. A
    // protocol that cannot be read is left for the case wizard to refuse.
    if (!parts_.caseVersions || listed.TestCaseVersions.empty()) return {};
    auto run = getCaseRun(r);
    if (!run) return {};
    const int nr = run->protocol.TestVersion.TestVersion();
    if (nr == listed.TestCaseVersions.front().VersionNr) return {};
    return FillVersion(*parts_.caseVersions, listed, nr);
}

Status SequenceExecutionPost::afterCase(http::ResponseWriter& w, http::Request& r, const ContextEntities& e,
                                        const SequenceVersion& tsv, int k, const progressMeter& progress,
                                        sequenceRun& run) {
    const int c = static_cast<int>(tsv.Cases.size());
    if (k < c) {
        const test::Case& next = *tsv.Cases[static_cast<std::size_t>(k)];
        if (next.TestCaseVersions.empty()) return Fail(executionPageNotFound(r));
        return casePrinter_.printStartPage(w, r, next, next.TestCaseVersions.front(), progress.Get(), progress.Max(),
                                           &run);
    }
    QRV_TRY(auto saved, saveSequenceProtocol(r, std::move(run), *e.Sequence, tsv, *e.User, parts_));
    return printer_.printSummaryPage(w, r, tsv, saved.caseProtocols, &saved.protocol);
}

std::expected<savedSequence, errors::Error> saveSequenceProtocol(const http::Request& r, sequenceRun run,
                                                                 const test::Sequence& ts,
                                                                 const SequenceVersion& executed,
                                                                 const domain::user::User& user,
                                                                 const SequenceExecutionParts& parts) {
    SequenceExecutionProtocol& p = run.protocol;
    p.ExecutionDate = platform::timeutil::Now();

    // A run of the sequence's row renamed meanwhile names it by its name before, whether its page
    // posts to the old address or (having followed the rename) to the new one: as for a case, the
    // row decides, and the protocol is stored under the name the row holds now. It must still
    // name a sequence of this project.
    if (run.sequenceRow == ts.Id && !p.TestVersion.IsCase() && p.TestVersion.Owner() == ts.Project.Owner() &&
        p.TestVersion.Project() == ts.Project.Project())
        p.TestVersion = domain::id::NewTestVersionID(ts.ID(), p.TestVersion.TestVersion());

    // Checked before anything is numbered or stored: a forged list must not reach the store. The
    // case protocols are those of the rows the run saved; which case each belongs to, and that
    // none is linked already, the store checks in the transaction that links them.
    const auto& tv = p.TestVersion;
    if (tv.IsCase() || tv.Owner() != ts.Project.Owner() || tv.Project() != ts.Project.Project() ||
        tv.Test() != ts.Name) {
        return Fail(test::InvalidSequenceProtocol(
            "names another test.", fmt::format("Client sent a sequence protocol of {:+} for the test sequence {:+}.",
                                               static_cast<const domain::id::TestID&>(tv), ts.ID())));
    }
    if (tv.TestVersion() != executed.VersionNr) {
        return Fail(test::InvalidSequenceProtocol(
            "names another version than the one that was executed.",
            fmt::format("Client sent a sequence protocol of version {} while executing version {}.", tv.TestVersion(),
                        executed.VersionNr)));
    }
    // The last case's protocol is not stored yet: it is stored with the sequence protocol.
    const std::size_t recorded = run.caseProtocolRows.size() + (run.lastCase ? 1 : 0);
    if (recorded != executed.Cases.size() || p.CaseExecutionProtocols.size() != recorded) {
        return Fail(test::InvalidSequenceProtocol(
            "does not list one protocol for each test case of the sequence.",
            fmt::format("Client sent a sequence protocol listing {} case protocols ({} rows) for version {} of {} "
                        "cases.",
                        p.CaseExecutionProtocols.size(), run.caseProtocolRows.size(), executed.VersionNr,
                        executed.Cases.size())));
    }
    if (p.OtherNeededTime.Nanoseconds() < 0) {
        return Fail(test::InvalidSequenceProtocol("holds a negative needed time.",
                                                  "Client sent a negative needed time for the sequence protocol."));
    }
    QRV_RETURN_IF_ERROR(CheckTexts(r, {{"seqProtocol.SUTVersion", p.SUTVersion, kMaxLineBytes},
                                       {"seqProtocol.SUTVariant", p.SUTVariant, kMaxLineBytes}}));
    for (const auto& pr : p.PreconditionResults)
        QRV_RETURN_IF_ERROR(CheckTexts(r, {{"seqProtocol.PreconditionResults.Result", pr.Result}}));
    QRV_TRY(p.PreconditionResults, ownSequencePreconditions(p, executed));

    // Read once, for the roll-up and for the summary, each naming its case as it is named now.
    QRV_TRY(auto caseProtocols, parts.caseProtocols->GetCaseExecutionProtocolsByRow(run.caseProtocolRows));
    if (run.lastCase) caseProtocols.push_back(*run.lastCase);

    p.UserName = user.DisplayName;
    std::vector<test::Result> results;
    p.CaseExecutionProtocols.clear();
    for (const auto& cp : caseProtocols) {
        results.push_back(cp.Result);
        p.CaseExecutionProtocols.push_back(cp.ID());
    }
    p.Result = test::RollUp(results);

    std::vector<std::int64_t> caseRows;
    caseRows.reserve(executed.Cases.size());
    for (const auto& c : executed.Cases) caseRows.push_back(c->Id);
    // Numbered and stored with the last case's protocol in one transaction; a save sent again
    // stores nothing and is answered with what the first one stored.
    auto st = parts.sequenceProtocolAdder->AddSequenceProtocolOfRun(
        ts.Id, p, caseRows, run.caseProtocolRows, run.runToken, run.lastCase ? &*run.lastCase : nullptr);
    if (!st) {
        // The store's refusals (a case deleted meanwhile, a case protocol linked meanwhile) keep
        // their answers, a busy database its own.
        if (st.error().IsAnswer() || st.error().IsBusy()) return Fail(st.error());
        return std::unexpected(errors::Error(
            errors::ConstructStd(500, "Saving input failed",
                                 "We were unable to save the information for this test case. This is our fault. We "
                                 "don't know how this happened and are terribly sorry :|",
                                 &r)
                .WithLog("Error while trying to save protocol into store.")
                .WithCause(std::optional<std::string_view>(st.error().Text()))
                .WithStackTrace(0)
                .WithRequestDump(r)));
    }
    // What was stored, read back: a save sent again is answered with what the first one stored.
    QRV_TRY(auto stored, parts.caseProtocols->GetCaseExecutionProtocolsByRow(st->caseProtocolRows));
    p.ProtocolNr = st->sequence.number;
    p.Result = st->sequence.result;
    p.CaseExecutionProtocols.clear();
    for (const auto& cp : stored) p.CaseExecutionProtocols.push_back(cp.ID());
    return savedSequence{std::move(p), std::move(stored)};
}

}  // namespace qrv::web::handler::execution
