/*
 * Answers requests for a project's cases, sequences, roles and SUT versions with JSON, and stores
 * a replaced set of SUT versions. Each Serve first returns the load error if an entity it needs is
 * missing, then checks the permission, and only then reads a store or the body. The readers write
 * either what the context already holds or what their store port returns. The one writer checks
 * all limits before it hands a change to ChangeProject, so a refused request leaves the project as
 * it was.
 */
#include "web/handler/json/tests.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "domain/duration/duration.h"
#include "domain/project/project.h"
#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/shared/testforms.h"
#include "web/handler/json/write.h"
#include "web/handler/body.h"
#include "web/handler/resave.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::json {

namespace json = qrv::platform::json;
namespace test = domain::test;

namespace {

// The names in "newTestcases": each one is followed by "/"; what follows the last "/" counts
// for nothing.
std::vector<std::string> caseNames(std::string_view value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // "Login/Logout/" gives both names, "Login/Logout" just Login, and a text without a slash
    // none. Two slashes in a row give an empty name.
    for (std::size_t slash = value.find('/'); slash != std::string_view::npos; slash = value.find('/', start)) {
        names.emplace_back(value.substr(start, slash - start));
        start = slash + 1;
    }
    return names;
}

// The first JSON value of the body as a set of SUT versions; anything else is the 400 answer.
std::expected<test::SUTVersions, errors::Error> decodeVersions(
    const http::Request& r, std::source_location where = std::source_location::current()) {
    // The default argument is evaluated where decodeVersions is called, so the refusal carries the
    // handler's place in the code and not this helper's.
    return DecodeBody<test::SUTVersions>(r, [&](const json::Error& cause) {
        return BodyRefusal(r, cause.Text(), "Couldn't save variants.",
                           "We were unable to decode the change to variants send in your request. This ist "
                           "most likely a bug. If you want ",
                           "Couldn't read variants from request.", where);
    });
}

}  // namespace

CasesGet::CasesGet(std::shared_ptr<store::WholeCaseLister> lister) : lister_(std::move(lister)) {
    RequireAll("CasesGet needs a case lister", lister_);
}

Status CasesGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // This test must come first, as the lines below dereference e.Project.
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto cases, lister_->ListWholeCases(e.Project->ID()));
    return WriteList(w, std::move(cases));
}

CaseGet::CaseGet(std::shared_ptr<store::CaseJSONReader> cases) : cases_(std::move(cases)) {
    RequireAll("CaseGet needs a case JSON reader", cases_);
}

Status CaseGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto body, cases_->GetCaseJSON(e.Case->ID()));
    // A null text without an error means that the case was deleted after the request's entities
    // were loaded; the answer is 404.
    if (!body) return Fail(TestCaseGone(r, e.Case->ID().String()));
    // Every reader's answer holds the one text, which the store keeps until something is written.
    if (auto written = w.WriteShared(std::move(body)); !written) return Fail(errors::Error(written.error()));
    return {};
}

SequencesGet::SequencesGet(std::shared_ptr<store::WholeSequenceLister> lister) : lister_(std::move(lister)) {
    RequireAll("SequencesGet needs a sequence lister", lister_);
}

Status SequencesGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto sequences, lister_->ListWholeSequences(e.Project->ID()));
    return WriteList(w, std::move(sequences));
}

Status SequenceGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // The sequence in the context is written as it is; unlike for a case, no store is asked.
    return WriteJSON(w, *e.Sequence);
}

std::expected<test::SequenceInfo, errors::Error> getSequenceInfo(const std::vector<test::Case>& cases) {
    QRV_TRY(auto versions, test::CalculateSUTVariants(cases));
    const auto sum = test::CalculateDuration(cases);
    test::SequenceInfo info;
    info.Versions = std::move(versions);
    // The cast drops the part of an hour, which the minutes then carry: 100 and 30 minutes sum to
    // 130, so 2 hours and 10 minutes.
    info.DurationHours = static_cast<int>(sum.Nanoseconds() / domain::duration::Hour);
    info.DurationMin = static_cast<int>(sum.GetMinuteInHour());
    return info;
}

SequenceInfoGet::SequenceInfoGet(std::shared_ptr<store::CasesByNameReader> cases) : cases_(std::move(cases)) {
    RequireAll("SequenceInfoGet needs a case reader", cases_);
}

Status SequenceInfoGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    // Without the parameter there are no names, and the answer is an empty set of versions with 0
    // hours and 0 minutes.
    QRV_TRY(const auto cases, cases_->GetCasesByName(e.Project->ID(), caseNames(r.FormValue("newTestcases"))));
    QRV_TRY(const auto info, getSequenceInfo(cases));
    return WriteJSON(w, info);
}

Status ProjectRolesGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    return WriteJSON(w, e.Project->Roles);
}

Status ProjectVariantsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    return WriteJSON(w, e.Project->Versions);
}

ProjectVariantsPost::ProjectVariantsPost(std::shared_ptr<store::ProjectAdder> ps,
                                         std::shared_ptr<store::ProjectStore> projects)
    : ps_(std::move(ps)), projects_(std::move(projects)) {
    RequireAll("ProjectVariantsPost needs a project store", ps_, projects_);
}

Status ProjectVariantsPost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    // Checked before the body is decoded, so a user without EditCase gets 403 even for a body that
    // can't be read.
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditCase));
    QRV_TRY(auto versions, decodeVersions(r));
    QRV_RETURN_IF_ERROR(CheckCount(r, "SUT versions", versions.size(), kMaxSUTVersions));
    // Counted across all versions, since the limit holds for the whole set: two versions with 600
    // variants each make 1200 and are refused.
    std::size_t variants = 0;
    for (const auto& [name, version] : versions) {
        QRV_RETURN_IF_ERROR(CheckTexts(r, {{"Name", name, kMaxLineBytes}}));
        // A version sent as null has no variants to check; its name is the map's key and has been
        // checked above.
        if (!version) continue;
        variants += version->Variants.size();
        for (const auto& v : version->Variants)
            QRV_RETURN_IF_ERROR(CheckTexts(r, {{"Variants.Name", v.Name, kMaxLineBytes}}));
    }
    QRV_RETURN_IF_ERROR(CheckCount(r, "SUT variants", variants, kMaxSUTVariants));

    QRV_RETURN_IF_ERROR(ChangeProject(
        r, e.Project->ID(), *projects_, *ps_,
        [&versions](domain::project::Project& fresh) -> Status {
            // Only this field of the freshly read project is assigned, so members or roles saved
            // since the request was loaded are kept. SUTVersionsOf also turns a null entry into a
            // version named after its key.
            fresh.Versions = shared::SUTVersionsOf(versions);
            return {};
        },
        "its SUT versions"));
    // Reached only once the change is stored, because the macro above returns on failure.
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::json
