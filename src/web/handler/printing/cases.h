// The print views of test cases: the list of a project's test cases, and one version of a test
// case, each in the frame of print views (or its content alone for a fragment request).
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::printing {

namespace http = qrv::platform::http;

// GET ".../testcases/print": every test case of the project (no filter), each in its newest
// version. Needs DisplayProject.
class CasesListGet final : public Handler {
public:
    explicit CasesListGet(std::shared_ptr<store::WholeCaseLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::WholeCaseLister> lister_;
};

// GET ".../testcases/:testcase/print": the version "version" names (the newest when absent).
// Needs DisplayProject.
class CaseGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::printing
