// The protocols tab of a project.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/shared/protocolselection.h"
#include "store/ports.h"

namespace qrv::web::handler::list {

namespace http = qrv::platform::http;

// The protocol selection of the browser's two cookies (shared with the print views).
using shared::GetSelection;
using shared::Selection;

// Prints the protocols tab of project p with its cases, its sequences (their summaries) and the
// selection.
Status showTabProtocolList(http::ResponseWriter& w, http::Request& r, const domain::project::Project& p,
                           const std::vector<store::CaseSummary>& tcs, const std::vector<store::SequenceSummary>& tss,
                           const Selection& sel);

// GET ".../protocols/": the protocols tab, over the summaries of the project's tests.
class ProtocolsGet final : public Handler {
public:
    ProtocolsGet(std::shared_ptr<store::CaseSummaryLister> tcl, std::shared_ptr<store::SequenceSummaryLister> tsl);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseSummaryLister> tcl_;
    std::shared_ptr<store::SequenceSummaryLister> tsl_;
};

}  // namespace qrv::web::handler::list
