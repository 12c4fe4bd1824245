// The start page, the POST of every later page with the saving of the protocol, and the upload.
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/json/json.h"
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

Status CaseExecutionPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.User || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::Execute));
    // Inside a sequence "version" names the sequence's version; each of its cases runs in its
    // newest version, the one its start page showed and the progress counts.
    const CaseVersion* v = nullptr;
    if (parts_.testSequenceVersion) {
        v = e.Case->Newest();
        if (!v) return Fail(executionPageNotFound(r));
    } else {
        QRV_TRY(v, GetTestCaseVersion(r, std::as_const(*e.Case)));
    }
    const CaseVersion& tcv = *v;

    caseProgress own;
    progressMeter& progress = parts_.progress ? *parts_.progress : own;
    QRV_RETURN_IF_ERROR(progress.Init(r));

    const int step = getFormValueInt(r, "step");
    const std::int64_t n = static_cast<std::int64_t>(tcv.Steps.size());
    if (n == 0) return saveProtocol(w, r, *e.Case, *e.User);
    if (step >= 0 && step <= n - 1) {
        QRV_TRY(auto d, getCurrentDuration(r));
        return printer_.printStepPage(w, r, tcv, step + 1, progress.Get(), progress.Max(), d);
    }
    if (step == n) {
        QRV_TRY(auto d, getCurrentDuration(r));
        return printer_.printSummaryPage(w, r, tcv, progress.Get(), progress.Max(), d);
    }
    if (step == n + 1) return saveProtocol(w, r, *e.Case, *e.User);
    return Fail(executionPageNotFound(r));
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
    QRV_RETURN_IF_ERROR(CheckTexts(r,
                                   {{"caseProtocol.Comment", p.Comment},
                                    {"caseProtocol.SUTVersion", p.SUTVersion, kMaxLineBytes},
                                    {"caseProtocol.SUTVariant", p.SUTVariant, kMaxLineBytes}},
                                   where));
    for (const auto& pr : p.PreconditionResults)
        QRV_RETURN_IF_ERROR(CheckTexts(r, {{"caseProtocol.PreconditionResults.Result", pr.Result}}, where));
    for (std::size_t i = 0; i < p.StepProtocols.size(); ++i) {
        const auto& s = p.StepProtocols[i];
        QRV_RETURN_IF_ERROR(CheckTexts(r,
                                       {{"caseProtocol.StepProtocols.ObservedBehavior", s.ObservedBehavior},
                                        {"caseProtocol.StepProtocols.Comment", s.Comment}},
                                       where));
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
                                       const domain::user::User& user) {
    QRV_TRY(auto decoded, getCaseProtocol(r));
    CaseExecutionProtocol protocol = std::move(decoded);
    QRV_RETURN_IF_ERROR(checkPostedProtocol(protocol, tc, r));

    QRV_TRY(protocol.ProtocolNr, parts_.numbering ? parts_.numbering->Next(*parts_.protocolLister, protocol.TestVersion)
                                                  : test::GetProtocolNr(*parts_.protocolLister, protocol.TestVersion));
    protocol.ExecutionDate = platform::timeutil::Now();
    protocol.UserName = user.DisplayName;

    // The store does not use the version; it goes along when it can be found.
    CaseVersion version;
    if (auto found = parts_.testCaseGetter->Get(protocol.TestVersion); found && *found) {
        const auto& versions = (*found)->TestCaseVersions;
        const std::int64_t idx = static_cast<std::int64_t>(versions.size()) - protocol.TestVersion.TestVersion();
        if (idx >= 0 && idx < static_cast<std::int64_t>(versions.size()))
            version = versions[static_cast<std::size_t>(idx)];
    }

    store::CaseProtocolAdder& adder = *parts_.caseProtocolStore;
    if (auto st = adder.AddCaseProtocol(protocol, version); !st)
        return Fail(savingFailed(r, st.error(), std::source_location::current()));

    if (inSequence(r)) {
        auto seq = GetCurrentSequenceProtocol(r);
        if (seq && *seq && parts_.testSequenceVersion && parts_.continueSequence) {
            (*seq)->AddCaseExecutionProtocol(protocol);
            return parts_.continueSequence(w, r, **seq);
        }
        w.WriteHeader(200);
        return {};
    }
    RedirectFromRequestPath(w, r, casePageLocation(r), 303);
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
