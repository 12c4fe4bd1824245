// The protocols tab of a project and the protocol selection the browser keeps in two cookies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::list {

namespace http = qrv::platform::http;

// The protocol selection: the chosen test's name (one cookie, "selected", for both kinds) and
// the kind, "testcases" or "testsequences" (cookie "type").
struct Selection {
    std::string SelectedCase;
    std::string SelectedSequence;
    std::string SelectedType;

    friend bool operator==(const Selection&, const Selection&) = default;
};

// The selection of the request's cookies, taken as they come; without both cookies, or with a
// type other than the two kinds, nothing is selected and the type is "testcases".
Selection GetSelection(const http::Request& r);

// Prints the protocols tab of project p with its cases, its sequences (their summaries) and the
// selection.
Status showTabProtocolList(http::ResponseWriter& w, http::Request& r, const domain::project::Project& p,
                           const std::vector<store::CaseSummary>& tcs, const std::vector<store::SequenceSummary>& tss,
                           const Selection& sel);

// GET ".../protocols/": the protocols tab, over the summaries of the project's tests.
class ProtocolsTab final : public Handler {
public:
    ProtocolsTab(std::shared_ptr<store::CaseSummaryLister> tcl, std::shared_ptr<store::SequenceSummaryLister> tsl);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseSummaryLister> tcl_;
    std::shared_ptr<store::SequenceSummaryLister> tsl_;
};

std::shared_ptr<Handler> ProtocolsGet(std::shared_ptr<store::CaseSummaryLister> tcl,
                                      std::shared_ptr<store::SequenceSummaryLister> tsl);

}  // namespace qrv::web::handler::list
