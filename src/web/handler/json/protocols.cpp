#include "web/handler/json/protocols.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "web/handler/guard.h"

namespace qrv::web::handler::json {

namespace json = qrv::platform::json;
using domain::test::CaseExecutionProtocol;

namespace {

// Newest execution first; protocols of one date keep the order the store gave.
template <class P>
Status writeNewestFirst(http::ResponseWriter& w, std::vector<P> protocols) {
    std::stable_sort(protocols.begin(), protocols.end(),
                     [](const P& a, const P& b) { return a.ExecutionDate.After(b.ExecutionDate); });
    // The store reports no protocols as a list it never filled.
    json::List<P> out;
    if (!protocols.empty()) out = std::move(protocols);
    QRV_RETURN_IF_ERROR(w.Write(json::Marshal(out)));
    return {};
}

}  // namespace

CaseProtocolList::CaseProtocolList(std::shared_ptr<store::CaseProtocolLister> lister)
    : lister_(std::move(lister)), scope_(ProtocolScope::Test) {
    RequireAll("the protocol list needs a case protocol lister", lister_);
}

CaseProtocolList::CaseProtocolList(std::shared_ptr<store::ProjectCaseProtocolLister> projectLister)
    : projectLister_(std::move(projectLister)), scope_(ProtocolScope::Project) {
    RequireAll("the protocol list needs a project case protocol lister", projectLister_);
}

Status CaseProtocolList::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (scope_ == ProtocolScope::Test ? !e.Case : !e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    if (scope_ == ProtocolScope::Test) {
        QRV_TRY(auto list, lister_->GetCaseExecutionProtocols(e.Case->ID()));
        return writeNewestFirst(w, std::move(list));
    }
    QRV_TRY(auto list, projectLister_->ListProjectCaseProtocols(e.Project->ID()));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.Protocol.ExecutionDate.After(b.Protocol.ExecutionDate);
    });
    // The store reports no protocols as a list it never filled.
    if (list.empty()) {
        QRV_RETURN_IF_ERROR(w.Write(json::Marshal(json::List<CaseExecutionProtocol>())));
        return {};
    }
    std::string body = "[";
    for (const auto& p : list) {
        if (body.size() > 1) body += ',';
        std::string one = json::Marshal(p.Protocol);
        if (p.CaseDeleted && !one.empty() && one.back() == '}') one.insert(one.size() - 1, R"(,"TestDeleted":true)");
        body += one;
    }
    body += ']';
    QRV_RETURN_IF_ERROR(w.Write(body));
    return {};
}

SequenceProtocolList::SequenceProtocolList(std::shared_ptr<store::SequenceProtocolLister> lister, ProtocolScope scope)
    : lister_(std::move(lister)), scope_(scope) {
    RequireAll("the protocol list needs a sequence protocol lister", lister_);
}

Status SequenceProtocolList::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (scope_ == ProtocolScope::Test ? !e.Sequence : !e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto list, scope_ == ProtocolScope::Test
                           ? lister_->GetSequenceExecutionProtocols(e.Sequence->ID())
                           : lister_->GetSequenceExecutionProtocolsForProject(e.Project->ID()));
    return writeNewestFirst(w, std::move(list));
}

}  // namespace qrv::web::handler::json
