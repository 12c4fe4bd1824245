// The start page, the POST of every later page with the saving of the protocol, and the upload.
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/json/json.h"
#include "platform/tmpl/tmpl.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"
#include "store/storeuploads/storeuploads.h"
#include "web/encoding/encoding.h"
#include "web/handler/answers.h"
#include "web/handler/execution/execution.h"
#include "web/handler/guard.h"
#include "web/handler/lookups.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::execution {

namespace json = qrv::platform::json;
namespace test = qrv::domain::test;

namespace {

errors::handlerError invalidProtocol(const http::Request& r, std::string_view log, std::source_location where) {
    return errors::ConstructStd(400, "Invalid protocol",
                                "The protocol sent by your client does not belong to this test case or holds values "
                                "that are not allowed. Nothing was saved.",
                                &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithRequestDump(r);
}

errors::handlerError savingFailed(const http::Request& r, const Error& cause, std::source_location where) {
    return StoreFailure(r, cause, "Saving input failed",
                        "We were unable to save the information for this test case. This is our fault. We don't "
                        "know how this happened and are terribly sorry :|",
                        "Error while trying to save protocol into store.", where);
}

// The case page: the request's path without its final "execute", then "?fragment=true".
std::string casePageLocation(const http::Request& r) {
    std::string path = r.EscapedPath();
    constexpr std::string_view suffix = "execute";
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.erase(path.size() - suffix.size());
    if (path.empty() || path.back() != '/') path += '/';
    return path + "?fragment=true";
}

}  // namespace

bool addressNames(const http::Request& r, std::string_view name) {
    const std::string escaped = r.EscapedPath();
    std::string_view path = escaped;
    constexpr std::string_view suffix = "execute";
    if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto cut = path.rfind('/');
    const auto named = http::PathUnescape(cut == std::string_view::npos ? path : path.substr(cut + 1));
    return named && *named == name;
}

// ---------------------------------------------------------------------------------------------
// Start page

Status CaseStartPageGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));
    QRV_TRY(auto v, GetTestCaseVersion(r, std::as_const(*e.Case)));
    return printer_.printStartPage(w, r, *e.Case, *v, 1, static_cast<int>((v)->Steps.size()) + 3, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The POST of the wizard

CaseExecutionPost::CaseExecutionPost(std::shared_ptr<test::ProtocolLister> protocolLister,
                                     std::shared_ptr<store::CaseProtocolAdder> caseProtocolStore,
                                     std::shared_ptr<store::TestCaseGetter> testCaseGetter)
    : CaseExecutionPost(CaseExecutionParts{.protocolLister = std::move(protocolLister),
                                           .caseProtocolStore = std::move(caseProtocolStore),
                                           .testCaseGetter = std::move(testCaseGetter)}) {}

CaseExecutionPost::CaseExecutionPost(CaseExecutionParts parts) : parts_(std::move(parts)) {
    RequireAll("the execution needs a protocol lister, a case protocol store and a case getter", parts_.protocolLister,
               parts_.caseProtocolStore, parts_.testCaseGetter);
}

namespace {

// A run's case is the request's case when it is the row the run began on. Any other row found
// under the name means the case was deleted (and maybe made again) during the run; inside a
// sequence, a row standing at another position means a case before it was deleted, so that the
// positions closed up. The protocol must name the case's project; its name may be an older one
// of the same row (renamed during the run).
Status checkRunCase(const caseRun& run, const test::Case& tc, const SequenceVersion* sequence, const http::Request& r) {
    const auto& id = run.protocol.TestVersion;
    if (run.caseRow == 0)
        return Fail(
            invalidProtocol(r, "Client sent a protocol that names no case row.", std::source_location::current()));
    if (!id.IsCase() || id.Owner() != tc.Project.Owner() || id.Project() != tc.Project.Project()) {
        return Fail(invalidProtocol(r,
                                    fmt::format("Client sent a protocol of {:+} for the test case {:+}.",
                                                static_cast<const domain::id::TestID&>(id), tc.ID()),
                                    std::source_location::current()));
    }
    if (run.caseRow == tc.Id) return {};
    if (sequence) {
        for (const auto& c : sequence->Cases) {
            if (c->Id == run.caseRow) return Fail(caseBeforeDeleted(r, *sequence));
        }
    }
    return Fail(deletedDuringRun(id.Test(), true, sequence != nullptr));
}

// The version the run began in, which the protocol names: every page of the run serves it,
// whatever was saved as newer meanwhile. On the case's own route the page names it too.
std::expected<const CaseVersion*, errors::Error> runVersion(const CaseExecutionProtocol& p, const test::Case& tc,
                                                            bool inSequenceRun, const http::Request& r) {
    const auto count = static_cast<std::int64_t>(tc.TestCaseVersions.size());
    const std::int64_t nr = p.TestVersion.TestVersion();
    if (nr < 1 || nr > count) {
        return Fail(invalidProtocol(
            r, fmt::format("Client sent a protocol of version {} of a test case with {} versions.", nr, count),
            std::source_location::current()));
    }
    if (!inSequenceRun) {
        // The case's loader read the whole of the version the page names (the newest when it
        // names none) and only the headers of the others.
        const int named = getFormValueInt(r, "version");
        if (named == -2 ? nr != count : named != nr) {
            return Fail(invalidProtocol(
                r, fmt::format("Client sent a protocol of version {} on a page of version {}.", nr, named),
                std::source_location::current()));
        }
    }
    return &tc.TestCaseVersions[static_cast<std::size_t>(count - nr)];
}

}  // namespace

Status CaseExecutionPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    if (!e.User) return Fail(sessionEnded(r));
    // Every POST of a run carries its form state: the protocol, which names the version the run
    // began in, and the case row it began on. Each page serves that version of that case, and
    // the texts entered so far are checked with each page, where they were entered. Who began
    // the run is compared first: another account signed in meanwhile, even one that may not
    // execute here, is told whom to sign in as.
    auto decoded = getCaseRun(r);
    if (decoded) QRV_RETURN_IF_ERROR(checkRunUser(decoded->begunBy, *e.User, r));
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));
    QRV_TRY(auto run, std::move(decoded));
    QRV_RETURN_IF_ERROR(checkRunCase(run, *e.Case, parts_.testSequenceVersion, r));
    QRV_TRY(const CaseVersion* v, runVersion(run.protocol, *e.Case, parts_.testSequenceVersion != nullptr, r));
    const CaseVersion& tcv = *v;
    run.protocol.TestVersion = domain::id::NewTestVersionID(e.Case->ID(), tcv.VersionNr);
    QRV_RETURN_IF_ERROR(checkProtocolTexts(run.protocol, r));
    QRV_RETURN_IF_ERROR(checkRunSize(r));
    QRV_TRY(run.protocol.PreconditionResults, ownPreconditions(run.protocol, tcv, r));

    caseProgress own;
    progressMeter& progress = parts_.progress ? *parts_.progress : own;
    QRV_RETURN_IF_ERROR(progress.Init(r));

    const int step = getFormValueInt(r, "step");
    const std::int64_t n = static_cast<std::int64_t>(tcv.Steps.size());
    if (n == 0) return saveProtocol(w, r, *e.Case, tcv, std::move(run.protocol), *e.User, run.runToken);
    if (step >= 0 && step <= n - 1) {
        QRV_TRY(auto d, getCurrentDuration(r));
        return printer_.printStepPage(w, r, tcv, step + 1, progress.Get(), progress.Max(), d);
    }
    if (step == n) {
        QRV_TRY(auto d, getCurrentDuration(r));
        return printer_.printSummaryPage(w, r, tcv, progress.Get(), progress.Max(), d);
    }
    if (step == n + 1) return saveProtocol(w, r, *e.Case, tcv, std::move(run.protocol), *e.User, run.runToken);
    return Fail(executionPageNotFound(r));
}

std::expected<json::List<test::PreconditionResult>, std::string> matchPreconditions(
    const std::vector<test::PreconditionResult>& posted, const std::vector<test::Precondition>& own) {
    if (posted.size() != own.size())
        return std::unexpected(fmt::format("{} precondition results for {} preconditions", posted.size(), own.size()));
    auto out = json::List<test::PreconditionResult>::Make();
    out.reserve(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (posted[i].Precondition.Id != own[i].Id) {
            return std::unexpected(fmt::format("the precondition {} at position {}, where the version has {}",
                                               posted[i].Precondition.Id, i + 1, own[i].Id));
        }
        out.push_back({own[i], posted[i].Result});
    }
    return out;
}

std::expected<json::List<test::PreconditionResult>, errors::Error> ownPreconditions(const CaseExecutionProtocol& p,
                                                                                    const CaseVersion& tcv,
                                                                                    const http::Request& r,
                                                                                    std::source_location where) {
    auto own = matchPreconditions(p.PreconditionResults, tcv.Preconditions);
    if (!own) {
        return Fail(invalidProtocol(r,
                                    fmt::format("Client sent for version {} of {:+} {}.", tcv.VersionNr,
                                                static_cast<const domain::id::TestID&>(p.TestVersion), own.error()),
                                    where));
    }
    return std::move(*own);
}

std::size_t formEncodedSize(std::string_view value) {
    std::size_t n = 0;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
                          c == '-' || c == '.' || c == '_' || c == ' ';
        n += kept ? 1 : 3;
    }
    return n;
}

// The request body limit is the largest upload as Base64 with room for the other fields: a run's
// form state below it by room for a page's other fields can always be sent again.
static_assert(kMaxRunBytes + (std::size_t{1} << 20) <= (store::storeuploads::kMaxUploadBytes + 2) / 3 * 4);

Status checkRunSize(const http::Request& r, std::source_location where) {
    const std::size_t size = formEncodedSize(r.FormValue("caseProtocol")) + formEncodedSize(r.FormValue("seqProtocol"));
    if (size <= kMaxRunBytes) return {};
    return Fail(
        errors::ConstructStd(
            400, "Run too large",
            fmt::format("The entries of this run may take at most {} MiB ({} bytes) together as the page "
                        "sends them; with this text they take {} bytes. Letters beyond ASCII, line breaks and "
                        "most punctuation take three bytes or more each. Shorten the text or attach it as a "
                        "file; nothing of the run was lost.",
                        kMaxRunBytes >> 20, kMaxRunBytes, size),
            &r)
            .WithLogf("The client sent a run of {} bytes as form values, beyond the limit of {}.", size, kMaxRunBytes)
            .CreatedAt(where));
}

Status checkProtocolTexts(const CaseExecutionProtocol& p, const http::Request& r, std::source_location where) {
    QRV_RETURN_IF_ERROR(CheckTexts(r,
                                   {{"caseProtocol.Comment", p.Comment},
                                    {"caseProtocol.SUTVersion", p.SUTVersion, kMaxLineBytes},
                                    {"caseProtocol.SUTVariant", p.SUTVariant, kMaxLineBytes}},
                                   where));
    for (const auto& pr : p.PreconditionResults)
        QRV_RETURN_IF_ERROR(CheckTexts(r, {{"caseProtocol.PreconditionResults.Result", pr.Result}}, where));
    for (const auto& s : p.StepProtocols) {
        QRV_RETURN_IF_ERROR(CheckTexts(r,
                                       {{"caseProtocol.StepProtocols.ObservedBehavior", s.ObservedBehavior},
                                        {"caseProtocol.StepProtocols.Comment", s.Comment}},
                                       where));
    }
    return {};
}

Status checkPostedProtocol(const CaseExecutionProtocol& p, const test::Case& tc, const http::Request& r,
                           std::source_location where) {
    const auto& id = p.TestVersion;
    if (!id.IsCase() || id.Owner() != tc.Project.Owner() || id.Project() != tc.Project.Project() ||
        id.Test() != tc.Name) {
        return Fail(invalidProtocol(r,
                                    fmt::format("Client sent a protocol of {:+} for the test case {:+}.",
                                                static_cast<const domain::id::TestID&>(id), tc.ID()),
                                    where));
    }
    const auto count = static_cast<std::int64_t>(tc.TestCaseVersions.size());
    if (id.TestVersion() < 1 || id.TestVersion() > count) {
        return Fail(invalidProtocol(r,
                                    fmt::format("Client sent a protocol of version {} of a test case with {} versions.",
                                                id.TestVersion(), count),
                                    where));
    }
    if (!test::IsValidResult(p.Result))
        return Fail(invalidProtocol(
            r, fmt::format("Client sent the result {} for the protocol.", test::Integer(p.Result)), where));
    if (p.OtherNeededTime.Nanoseconds() < 0)
        return Fail(invalidProtocol(r, "Client sent a negative needed time for the protocol.", where));
    QRV_RETURN_IF_ERROR(checkProtocolTexts(p, r, where));
    for (std::size_t i = 0; i < p.StepProtocols.size(); ++i) {
        const auto& s = p.StepProtocols[i];
        if (!test::IsValidResult(s.Result))
            return Fail(invalidProtocol(
                r, fmt::format("Client sent the result {} for step {}.", test::Integer(s.Result), i + 1), where));
        if (s.NeededTime.Nanoseconds() < 0)
            return Fail(
                invalidProtocol(r, fmt::format("Client sent a negative needed time for step {}.", i + 1), where));
    }
    return {};
}

Status CaseExecutionPost::saveProtocol(http::ResponseWriter& w, http::Request& r, const test::Case& tc,
                                       const CaseVersion& tcv, CaseExecutionProtocol protocol,
                                       const domain::user::User& user, const std::string& runToken) {
    QRV_RETURN_IF_ERROR(checkPostedProtocol(protocol, tc, r));
    // The protocol holds what was recorded for the version executed: one result per step of it.
    if (protocol.StepProtocols.size() != tcv.Steps.size()) {
        return Fail(invalidProtocol(r,
                                    fmt::format("Client sent {} step protocols for version {} of {} steps.",
                                                protocol.StepProtocols.size(), tcv.VersionNr, tcv.Steps.size()),
                                    std::source_location::current()));
    }
    protocol.ExecutionDate = platform::timeutil::Now();
    protocol.UserName = user.DisplayName;

    // The run the protocol is stored under: a case run's own, or the sequence run's at the
    // position of its case, which follows the case protocols it saved.
    std::optional<sequenceRun> sequence;
    if (inSequence(r) && parts_.testSequenceVersion && parts_.continueSequence) {
        if (auto seq = getSequenceRun(r); seq && *seq) sequence = std::move(**seq);
    }
    store::RunMark mark{.token = runToken, .position = 0};
    if (sequence) {
        mark = {.token = sequence->runToken, .position = getFormValueInt(r, "case")};
        if (mark.position != static_cast<std::int64_t>(sequence->caseProtocolRows.size()) + 1) {
            return Fail(test::InvalidSequenceProtocol(
                "does not list the protocols of the test cases before this one.",
                fmt::format("Client sent the case protocol of position {} after {} saved ones.", mark.position,
                            sequence->caseProtocolRows.size())));
        }
    }
    if (!isRunToken(mark.token)) {
        return Fail(invalidProtocol(r, "Client sent a protocol without the run its start page began.",
                                    std::source_location::current()));
    }
    if (sequence && mark.position == static_cast<std::int64_t>(parts_.testSequenceVersion->Cases.size())) {
        // The last case's protocol is stored with the sequence protocol, in one transaction:
        // a refused sequence protocol leaves nothing of it behind.
        sequence->protocol.AddCaseExecutionProtocol(protocol);
        sequence->lastCase = std::move(protocol);
        return parts_.continueSequence(w, r, *sequence);
    }

    // Into exactly the case row the run began on (the request's case, checked above), numbered
    // in the store's transaction; a deletion committed since is the store's refusal. A save sent
    // again stores nothing and is answered as the first one.
    store::CaseProtocolAdder& adder = *parts_.caseProtocolStore;
    auto saved = adder.AddCaseProtocolOfRun(tc.Id, protocol, mark);
    if (!saved) {
        if (saved.error().IsAnswer() || saved.error().IsBusy()) return Fail(saved.error());
        return Fail(savingFailed(r, saved.error(), std::source_location::current()));
    }
    protocol.ProtocolNr = saved->number;
    protocol.Result = saved->result;

    if (sequence) {
        sequence->protocol.AddCaseExecutionProtocol(protocol);
        sequence->caseProtocolRows.push_back(saved->row);
        return parts_.continueSequence(w, r, *sequence);
    }
    if (inSequence(r)) {
        w.WriteHeader(200);
        return {};
    }
    // To the case's page under the name it holds now, when it was renamed during the run.
    RedirectFromRequestPath(
        w, r, addressNames(r, tc.Name) ? casePageLocation(r) : "../" + http::PathEscape(tc.Name) + "/?fragment=true",
        303);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Upload

std::optional<std::string> uploadFileName(std::string_view uploadName) {
    const auto cut = uploadName.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? uploadName : uploadName.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

Status UploadPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    // Uploads happen during a run: a session that ended meanwhile is said so, as on the run's
    // pages, so that the page signs in again and sends the file once more.
    if (!e.User) return Fail(sessionEnded(r));
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));

    const std::string source = r.FormValue("uploadSrc");
    const std::string uploadName = r.FormValue("uploadName");
    const auto name = uploadFileName(uploadName);
    if (!name) {
        return Fail(errors::ConstructStd(400, "Invalid file name",
                                         "The file you tried to upload has no name that could be stored. Please "
                                         "rename it and try again.",
                                         &r)
                        .WithLogf("Client sent the upload name {}, which leaves no file name.",
                                  platform::text::Quote(uploadName))
                        .WithStackTrace(0)
                        .WithRequestDump(r));
    }
    if (const auto comma = source.find(',');
        comma != std::string::npos && encoding::Base64DecodedSize(std::string_view(source).substr(comma + 1)) >
                                          store::storeuploads::kMaxUploadBytes) {
        return Fail(errors::ConstructStd(413, "File too large",
                                         fmt::format("A file may have at most {} MiB. Nothing was stored.",
                                                     store::storeuploads::kMaxUploadBytes >> 20),
                                         &r)
                        .WithLogf("Client sent an upload of more than {} bytes.", store::storeuploads::kMaxUploadBytes)
                        .WithStackTrace(0));
    }
    QRV_TRY(auto path, storage_.empty()
                           ? store::storeuploads::WriteUploadToFile(*name, source, *e.Project)
                           : store::storeuploads::WriteUploadToFileIn(storage_, *name, source, *e.Project));
    const std::string body = json::Marshal("/" + path);
    w.WriteHeader(200);
    QRV_RETURN_IF_ERROR(w.Write(body));
    return {};
}

std::shared_ptr<UploadPost> Upload() { return std::make_shared<UploadPost>(); }

}  // namespace qrv::web::handler::execution
