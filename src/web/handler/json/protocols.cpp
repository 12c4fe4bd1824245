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

SequenceProtocolList::SequenceProtocolList(std::shared_ptr<store::LinkedCaseProtocolReader> lister, ProtocolScope scope)
    : lister_(std::move(lister)), scope_(scope) {
    RequireAll("the protocol list needs a sequence protocol lister", lister_);
}

namespace {

// The sequence protocol in the system's form, with "TestDeleted" added to the identifier of
// each listed case protocol whose case was deleted. The protocol is written with an empty list
// in place of its case protocols, whose key stands once outside every text (a quote inside a
// text is escaped), and the list is written in its place.
std::string markedSequenceProtocol(const store::MarkedSequenceProtocol& m) {
    const auto& p = m.Protocol;
    if (std::find(m.CaseDeleted.begin(), m.CaseDeleted.end(), true) == m.CaseDeleted.end()) return json::Marshal(p);
    domain::test::SequenceExecutionProtocol shell = p;
    shell.CaseExecutionProtocols = json::List<domain::id::ProtocolID>::Make();
    std::string out = json::Marshal(shell);
    static constexpr std::string_view kEmpty = R"("CaseExecutionProtocols":[])";
    const std::size_t at = out.find(kEmpty);
    if (at == std::string::npos) throw std::logic_error("a sequence protocol written without its case protocols");
    std::string list = "[";
    for (std::size_t i = 0; i < p.CaseExecutionProtocols.size(); ++i) {
        if (i) list += ',';
        std::string one = json::Marshal(p.CaseExecutionProtocols[i]);
        if (i < m.CaseDeleted.size() && m.CaseDeleted[i] && !one.empty() && one.back() == '}')
            one.insert(one.size() - 1, R"(,"TestDeleted":true)");
        list += one;
    }
    list += ']';
    out.replace(at, kEmpty.size(), std::string(R"("CaseExecutionProtocols":)") + list);
    return out;
}

}  // namespace

Status SequenceProtocolList::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (scope_ == ProtocolScope::Test ? !e.Sequence : !e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DisplayProject));
    QRV_TRY(auto list, scope_ == ProtocolScope::Test ? lister_->ListMarkedSequenceProtocols(e.Sequence->ID())
                                                     : lister_->ListMarkedProjectSequenceProtocols(e.Project->ID()));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.Protocol.ExecutionDate.After(b.Protocol.ExecutionDate);
    });
    // The store reports no protocols as a list it never filled.
    if (list.empty()) {
        QRV_RETURN_IF_ERROR(w.Write(json::Marshal(json::List<domain::test::SequenceExecutionProtocol>())));
        return {};
    }
    std::string body = "[";
    for (const auto& m : list) {
        if (body.size() > 1) body += ',';
        body += markedSequenceProtocol(m);
    }
    body += ']';
    QRV_RETURN_IF_ERROR(w.Write(body));
    return {};
}

}  // namespace qrv::web::handler::json
