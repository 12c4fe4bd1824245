/*
 * Serves one project and its test cases as a downloadable, tab-indented JSON document. A request
 * passes the project and permission checks, then the cases are listed, the whole document is built
 * in memory, and only then are headers and body written.
 */
#include "web/handler/export/export.h"

#include <stdexcept>
#include <utility>

#include "web/handler/guard.h"
#include "web/httputil/headers.h"

namespace qrv::web::handler::export_ {

namespace http = platform::http;

namespace {

// These strings become the JSON keys, so renaming one changes the exported format even if the
// struct member keeps its name.
constexpr json::Record documentFields{"export.ExportJsonProject", json::Field{"Project", &ExportJsonProject::Project},
                                      json::Field{"Cases", &ExportJsonProject::Cases}};

}  // namespace

void WriteJSON(json::Writer& w, const ExportJsonProject& v) { json::WriteRecord(w, v, documentFields); }

std::expected<json::List<domain::test::Case>, errors::Error> GetCases(store::WholeCaseLister& caseLister,
                                                                      const domain::project::Project& pj) {
    QRV_TRY(auto listed, caseLister.ListWholeCases(pj.ID()));
    json::List<domain::test::Case> cases;
    // No cases stays null in the file, as a list that was never filled.
    if (!listed.empty()) cases = std::move(listed);
    return cases;
}

std::string buildJsonForProject(const domain::project::Project& project, json::List<domain::test::Case> cases) {
    return json::MarshalIndent(ExportJsonProject{project, std::move(cases)}, "\t");
}

ProjectJson::ProjectJson(std::shared_ptr<store::WholeCaseLister> cl) : cl_(std::move(cl)) {
    // Checks the member because the parameter has already been moved from.
    RequireAll("ProjectJson needs a test case lister", cl_);
}

Status ProjectJson::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // Must come first: the code below dereferences the project without testing it again.
    if (!entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::DisplayProject));

    QRV_TRY(auto cases, GetCases(*cl_, *entities.Project));
    const std::string document = buildJsonForProject(*entities.Project, std::move(cases));

    // A project part of "demo" gives the file name "demo-QRV_Project.json".
    w.Header().Set("Content-Disposition",
                   httputil::AttachmentDisposition(entities.Project->ID().Project() + "-QRV_Project.json"));
    w.Header().Set("Content-Type", r.Header().Get("Content-Type"));
    QRV_RETURN_IF_ERROR(w.Write(document));
    return {};
}

}  // namespace qrv::web::handler::export_
