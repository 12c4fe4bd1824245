// The export of a project: the project and every version of its test cases as one indented
// JSON file for the browser to download.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::export_ {

namespace json = qrv::platform::json;

// The document: the project, then its test cases as the case store lists them (by name); a
// project without cases has null as its cases.
struct ExportJsonProject {
    domain::project::Project Project;
    json::List<domain::test::Case> Cases;
};
void WriteJSON(json::Writer& w, const ExportJsonProject& v);

// The test cases of the project; a failed read is returned, never taken for a project without
// cases.
std::expected<json::List<domain::test::Case>, errors::Error> GetCases(store::WholeCaseLister& caseLister,
                                                                      const domain::project::Project& pj);

// The document with one tab of indentation per level.
std::string buildJsonForProject(const domain::project::Project& project, json::List<domain::test::Case> cases);

// POST …/settings/project/export: the file "<project>-QRV_Project.json" as an attachment, with
// the request's own content type. Needs DisplayProject; a failed read of the cases is answered
// 500 and no file is sent.
class ProjectJson final : public Handler {
public:
    explicit ProjectJson(std::shared_ptr<store::WholeCaseLister> cl);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::WholeCaseLister> cl_;
};

}  // namespace qrv::web::handler::export_
