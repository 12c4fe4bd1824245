// The route table.
#include "web/routing/routing.h"

#include <stdexcept>
#include <utility>

#include "platform/router/router.h"
#include "web/errors/errors.h"
#include "web/handler/creation/cases.h"
#include "web/handler/creation/comment.h"
#include "web/handler/creation/groups.h"
#include "web/handler/creation/members.h"
#include "web/handler/creation/projects.h"
#include "web/handler/display/cases.h"
#include "web/handler/display/dashboard.h"
#include "web/handler/display/display.h"
#include "web/handler/display/newpages.h"
#include "web/handler/display/protocols.h"
#include "web/handler/execution/execution.h"
#include "web/handler/handler.h"
#include "web/handler/json/labels.h"
#include "web/handler/json/protocols.h"
#include "web/handler/list/lists.h"
#include "web/handler/list/protocols.h"
#include "web/handler/samples.h"
#include "web/handler/storeviews.h"
#include "web/handler/task/task.h"
#include "web/handler/update/cases.h"
#include "web/handler/usersession/usersession.h"
#include "web/middleware/middleware.h"
#include "web/reqctx/reqctx.h"
#include "web/staticfiles/staticfiles.h"

namespace qrv::web::routing {

namespace router = qrv::platform::router;
using handler::Middleware;

namespace {

// The loaders read the route parameters from the request's record; the router keeps its own.
std::shared_ptr<http::Handler> routed(std::shared_ptr<http::Handler> next) {
    return http::MakeHandler([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        reqctx::RouteParams params;
        for (const auto& [name, value] : router::ParamsOf(r)) params.emplace(name, value);
        reqctx::SetRouteParams(r, std::move(params));
        next->ServeHTTP(w, r);
    });
}

std::shared_ptr<http::Handler> chain(std::vector<Middleware> stages, std::shared_ptr<http::Handler> last) {
    return routed(handler::Chain(std::move(stages), std::move(last)));
}

void setHandlers(router::Router& r) {
    r.SetNotFound(notFound);
    r.SetMethodNotAllowed(methodNotAllowed);
    r.SetPanicHandler(panic);
}

// GET, DELETE, POST, PUT and PATCH of one path.
void allMethods(router::Router& r, std::string_view path, const std::shared_ptr<http::Handler>& h) {
    for (const char* method : {"GET", "DELETE", "POST", "PUT", "PATCH"}) r.Handle(method, path, h);
}

// The session store as the file routes read it: a cookie that fails counts as no user.
class sessionUser final : public staticfiles::CurrentUser {
public:
    explicit sessionUser(std::shared_ptr<sessions::Store> s) : s_(std::move(s)) {}
    std::expected<std::optional<domain::user::User>, domain::errs::Error> Current(http::Request& r) override {
        return s_->GetCurrent(r);
    }

private:
    std::shared_ptr<sessions::Store> s_;
};

class ownerProjects final : public staticfiles::ProjectsByOwner {
public:
    explicit ownerProjects(std::shared_ptr<store::Projects> p) : p_(std::move(p)) {}
    std::expected<std::vector<domain::project::Project>, domain::errs::Error> ListForOwner(
        const domain::id::ActorID& owner) override {
        return p_->ListForOwner(owner);
    }

private:
    std::shared_ptr<store::Projects> p_;
};

// The routes of the inner router's root that belong to no project.
void registerAboutGet(router::Router& r) { r.GET("/about", routed(http::MakeHandler(handler::display::AboutGet))); }

void registerAccountHandler(router::Router& r, const Stores& s) {
    auto session = handler::usersession::SessionHandler(s.Sessions);
    r.POST("/signin",
           routed(handler::usersession::NewSigninHandler(handler::usersession::UserStoreAuth(s.Users), session)));
    r.POST("/signout", routed(handler::usersession::NewSignoutHandler(session)));
}

void registerExploreHandler(router::Router& r, const Stores& s) {
    auto explore = r.Group("/explore");
    explore.GET("/", routed(redirect("projects", 303)));
    explore.GET("/projects", routed(handler::Serve(std::make_shared<handler::list::ProjectsGet>(
                                 std::make_shared<handler::ProjectStoreView<store::Projects>>(s.Projects)))));
    explore.GET("/users", routed(handler::Serve(std::make_shared<handler::list::UsersGet>(
                              std::make_shared<handler::UserStoreView<store::Users>>(s.Users)))));
    explore.GET("/groups", routed(handler::Serve(std::make_shared<handler::list::GroupsGet>(
                               std::make_shared<handler::GroupStoreView<store::Groups>>(s.Groups)))));
    explore.GET("/*", routed(defaultRedirect("/explore/projects")));
}

// A route group of the inner router whose routes all run one chain of loaders first.
class contextGroup {
public:
    contextGroup(router::Group group, std::vector<Middleware> chain) : group_(std::move(group)), chain_(std::move(chain)) {}

    // The group at prefix below this one, its chain extended by the loaders (a new chain).
    contextGroup Sub(std::string_view prefix, std::vector<Middleware> more = {}) const {
        std::vector<Middleware> extended = chain_;
        extended.insert(extended.end(), more.begin(), more.end());
        return contextGroup(group_.SubGroup(prefix), std::move(extended));
    }

    void HandlerGet(std::string_view path, std::shared_ptr<http::Handler> h) { handle("GET", path, std::move(h)); }
    void HandlerPost(std::string_view path, std::shared_ptr<http::Handler> h) { handle("POST", path, std::move(h)); }
    void HandlerPut(std::string_view path, std::shared_ptr<http::Handler> h) { handle("PUT", path, std::move(h)); }
    void HandlerDelete(std::string_view path, std::shared_ptr<http::Handler> h) { handle("DELETE", path, std::move(h)); }
    void HandlerPatch(std::string_view path, std::shared_ptr<http::Handler> h) { handle("PATCH", path, std::move(h)); }

private:
    void handle(std::string_view method, std::string_view path, std::shared_ptr<http::Handler> h) {
        group_.Handle(method, path, chain(chain_, std::move(h)));
    }

    router::Group group_;
    std::vector<Middleware> chain_;
};

// The loaders of the routes below "/:container/:project", each over its store.
struct loaders {
    explicit loaders(const Stores& s)
        : s_(s),
          cases_(std::make_shared<middleware::TestCaseStoreView<store::Cases>>(s.Cases)),
          sequences_(std::make_shared<middleware::TestSequenceStoreView<store::Sequences>>(s.Sequences)),
          protocols_(std::make_shared<middleware::ProtocolStoreView<store::Protocols>>(s.Protocols)) {}

    std::vector<Middleware> Project() const {
        return {middleware::Container(std::make_shared<middleware::UserRetrieverView<store::Users>>(s_.Users),
                                      std::make_shared<middleware::GroupRetrieverView<store::Groups>>(s_.Groups)),
                middleware::Project(std::make_shared<middleware::ProjectStoreView<store::Projects>>(s_.Projects))};
    }
    Middleware Testcase() const { return middleware::Testcase(cases_); }
    Middleware TestSequence() const { return middleware::TestSequence(sequences_); }
    Middleware CaseProtocol() const { return middleware::CaseProtocol(protocols_); }
    Middleware SequenceProtocol() const { return middleware::SequenceProtocol(protocols_); }

private:
    Stores s_;  // a copy: the loaders may outlive the record they were built from
    std::shared_ptr<middleware::TestCaseStoreView<store::Cases>> cases_;
    std::shared_ptr<middleware::TestSequenceStoreView<store::Sequences>> sequences_;
    std::shared_ptr<middleware::ProtocolStoreView<store::Protocols>> protocols_;
};

void registerCasesHandler(contextGroup& project, const loaders& load, const Stores& s) {
    auto caseStore = std::make_shared<handler::CaseStoreView<store::Cases>>(s.Cases);
    auto cases = project.Sub("/testcases");
    cases.HandlerGet("/", handler::Serve(std::make_shared<handler::list::CasesGet>(caseStore)));
    cases.HandlerGet("/new", handler::Serve(handler::display::CreateCaseGet));
    cases.HandlerGet("/save", redirect("../", 303));
    cases.HandlerPost("/save", handler::Serve(std::make_shared<handler::creation::CasePost>(caseStore, s.Cases)));

    auto one = cases.Sub("/:testcase", {load.Testcase()});
    one.HandlerGet("/", handler::Serve(std::make_shared<handler::display::ShowCaseGet>(s.Comments)));
    one.HandlerPut("/", handler::Serve(handler::creation::CaseCommentPut(
                            std::make_shared<handler::CommentStoreView<store::Comments>>(s.Comments))));
    one.HandlerGet("/edit", handler::Serve(handler::display::EditCaseGet));
    one.HandlerGet("/history", handler::Serve(handler::display::HistoryCaseGet));
    one.HandlerPut("/update",
                   handler::Serve(std::make_shared<handler::update::CasePut>(caseStore, s.Cases, s.Comments, caseStore)));
    one.HandlerGet("/execute", handler::Serve(handler::execution::CaseStartPageGet()));
    one.HandlerPost("/execute",
                    handler::Serve(handler::execution::CaseExecutionPost(
                        s.Protocols, std::make_shared<handler::execution::ProtocolStoreView<store::Protocols>>(s.Protocols),
                        caseStore)));
    one.HandlerPost("/execute/upload", handler::Serve(handler::execution::Upload()));
    one.HandlerGet("/labels", handler::Serve(handler::json::CaseLabelsGet));
    one.HandlerPost("/labels", handler::Serve(std::make_shared<handler::json::CaseLabelsPost>(caseStore, caseStore)));
}

void registerProtocolsHandler(contextGroup& project, const loaders& load, const Stores& s) {
    auto lister = std::make_shared<handler::ProtocolStoreView<store::Protocols>>(s.Protocols);
    auto protocols = project.Sub("/protocols");
    protocols.HandlerGet("/", handler::Serve(handler::list::ProtocolsGet(
                                  std::make_shared<handler::CaseStoreView<store::Cases>>(s.Cases),
                                  std::make_shared<handler::SequenceStoreView<store::Sequences>>(s.Sequences))));
    protocols.HandlerGet("/testcases/", handler::Serve(handler::json::CasesProtocolsGet(lister)));
    protocols.HandlerGet("/testsequences/", handler::Serve(handler::json::SequencesProtocolsGet(lister)));

    auto ofCase = protocols.Sub("/testcases/:testcase", {load.Testcase()});
    ofCase.HandlerGet("", handler::Serve(handler::json::CaseProtocolsGet(lister)));
    ofCase.Sub("/:protocol", {load.CaseProtocol()}).HandlerGet("", handler::Serve(handler::display::CaseProtocolsGet(lister)));

    auto ofSequence = protocols.Sub("/testsequences/:testsequence", {load.TestSequence()});
    ofSequence.HandlerGet("", handler::Serve(handler::json::SequenceProtocolsGet(lister)));
    ofSequence.Sub("/:protocol", {load.SequenceProtocol()})
        .HandlerGet("", handler::Serve(handler::display::SequenceProtocolsGet(lister)));
}

void registerSequencesHandler(contextGroup& project, const Stores& s) {
    auto sequences = project.Sub("/testsequences");
    sequences.HandlerGet("/", handler::Serve(std::make_shared<handler::list::SequencesGet>(
                                  std::make_shared<handler::SequenceStoreView<store::Sequences>>(s.Sequences))));
}

void registerMembersHandler(contextGroup& project, const loaders& load, const Stores& s) {
    auto projectView = std::make_shared<handler::ProjectStoreView<store::Projects>>(s.Projects);
    auto projectStore = std::make_shared<middleware::ProjectStoreView<store::Projects>>(s.Projects);
    auto userRetriever = std::make_shared<middleware::UserRetrieverView<store::Users>>(s.Users);
    auto members = project.Sub("/members");
    auto list = handler::Serve(std::make_shared<handler::list::MembersGet>(
        projectView, userRetriever, std::make_shared<handler::UserStoreView<store::Users>>(s.Users)));
    members.HandlerGet("/", list);
    members.HandlerPut("/add", handler::Serve(std::make_shared<handler::creation::MemberPut>(userRetriever, projectView,
                                                                                           projectStore)));
    members.Sub("/members", {load.Project().back()}).HandlerGet("/", list);
}

void registerDashboardHandler(contextGroup& project, const Stores& s) {
    auto protocols = std::make_shared<handler::ProtocolStoreView<store::Protocols>>(s.Protocols);
    project.Sub("/dashboard")
        .HandlerGet("/", handler::Serve(std::make_shared<handler::display::DashboardGet>(
                             protocols, std::make_shared<handler::CaseStoreView<store::Cases>>(s.Cases), protocols,
                             std::make_shared<handler::SequenceStoreView<store::Sequences>>(s.Sequences),
                             std::make_shared<middleware::ProjectStoreView<store::Projects>>(s.Projects))));
}

void registerProjectCreateHandler(router::Router& r, const Stores& s) {
    // Project creation runs Auth once more in a chain of its own.
    auto session = std::make_shared<middleware::SessionHandlerView<sessions::Store>>(s.Sessions);
    std::vector<Middleware> account{middleware::Auth(session)};
    auto projects = std::make_shared<handler::ProjectStoreView<store::Projects>>(s.Projects);
    r.GET("/projects/new", chain(account, handler::Serve(handler::display::CreateProjectGet)));
    r.POST("/projects/save",
           chain(account, handler::Serve(std::make_shared<handler::creation::ProjectPost>(
                              projects, s.Projects, projects))));
}

void registerProjectsHandler(router::Router& r, const Stores& s) {
    registerProjectCreateHandler(r, s);
    loaders load(s);
    contextGroup project(r.Group("/:container/:project"), load.Project());
    project.HandlerGet("/", redirect("dashboard", 303));
    project.HandlerGet("/labels", handler::Serve(handler::json::ProjectLabelsGet));
    project.HandlerPost("/labels", handler::Serve(std::make_shared<handler::json::ProjectLabelsPost>(
                                       std::make_shared<handler::ProjectStoreView<store::Projects>>(s.Projects),
                                       std::make_shared<middleware::ProjectStoreView<store::Projects>>(s.Projects))));
    registerCasesHandler(project, load, s);
    registerSequencesHandler(project, s);
    registerProtocolsHandler(project, load, s);
    registerMembersHandler(project, load, s);
    registerDashboardHandler(project, s);
}

void registerGroupHandler(router::Router& r, const Stores& s) {
    r.GET("/groups/new", routed(handler::Serve(std::make_shared<handler::display::ShowGroupGet>(
                             std::make_shared<handler::UserStoreView<store::Users>>(s.Users)))));
    r.POST("/groups/save", routed(handler::Serve(std::make_shared<handler::creation::GroupPost>(
                               std::make_shared<handler::GroupStoreView<store::Groups>>(s.Groups), s.Owners))));
}

void registerTaskHandler(router::Router& r, const Stores& s) {
    auto tasks = std::make_shared<handler::TaskStoreView<store::Tasks>>(s.Tasks);
    auto page = [&](bool viewOpened) {
        return routed(handler::Serve(std::make_shared<handler::task::GetTask>(tasks, viewOpened)));
    };
    auto tab = [&](bool viewOpened) {
        return routed(handler::Serve(std::make_shared<handler::task::GetAsyncTaskTab>(tasks, viewOpened)));
    };
    r.GET("/dashboard/tasks/opened", page(true));
    r.GET("/dashboard/tasks/closed", page(false));
    r.PUT("/dashboard/tasks/opened", routed(handler::Serve(std::make_shared<handler::task::ItemPut>(tasks, tasks))));
    r.GET("/dashboard/tasks/opened/async", tab(true));
    r.GET("/dashboard/tasks/closed/async", tab(false));
}

}  // namespace

void notFound(http::ResponseWriter& w, http::Request& r) {
    errors::ConstructStd(404, "The page you requested doesn't exist.",
                         "We are sorry, but we were unable to resolve the page you requested. If you believe this is a "
                         "bug please contact us via our " +
                             errors::IssueTrackerLink() + ".",
                         &r)
        .Respond(w);
}

void methodNotAllowed(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>&) {
    errors::ConstructStd(405, "Method not allowed.",
                         "It seems the request you send used an unsupported method. If you believe this is a bug please "
                         "contact us via our " +
                             errors::IssueTrackerLink() + ".",
                         &r)
        .Respond(w);
}

std::shared_ptr<http::Handler> redirect(std::string url, int status) {
    return http::MakeHandler([url = std::move(url), status](http::ResponseWriter& w, http::Request& r) {
        const auto firstDelimiter = url.find_first_of("/?#");
        const bool hasScheme = url.find(':') < firstDelimiter;
        std::string target = url;
        if (!hasScheme && !url.starts_with("/")) {
            std::string dir = r.EscapedPath();
            if (dir.empty()) dir = "/";
            dir.erase(dir.rfind('/') + 1);
            target = dir + url;
        }
        http::Redirect(w, r, target, status);
    });
}

std::shared_ptr<http::Handler> defaultRedirect(std::string url) { return redirect(std::move(url), 303); }

std::shared_ptr<http::Handler> BuildRouter(const Stores& s) {
    if (!s.Sessions || !s.Users || !s.Projects || !s.Tasks) throw std::invalid_argument("the route table needs its stores");

    // The inner router: every application route.
    auto inner = std::make_shared<router::Router>();
    setHandlers(*inner);
    registerAboutGet(*inner);
    registerAccountHandler(*inner, s);
    registerExploreHandler(*inner, s);
    registerProjectsHandler(*inner, s);
    registerGroupHandler(*inner, s);
    registerTaskHandler(*inner, s);

    // The base chain: refuse foreign origins, authenticate, then the inner router.
    auto session = std::make_shared<middleware::SessionHandlerView<sessions::Store>>(s.Sessions);
    auto base = handler::Chain({middleware::RefuseCrossOrigin(), middleware::Auth(session)}, inner);

    // The outer router: static files without authentication, "/" to the explore pages.
    auto outer = std::make_shared<router::Router>();
    setHandlers(*outer);
    outer->GET("/static/*", staticfiles::Files("static", "/static/", notFound));
    outer->GET("/favicon.ico", staticfiles::Files("static/img/favicons", "", notFound));
    outer->GET("/data/projects/*",
               staticfiles::ProjectFiles("data/projects", "/data/projects/", std::make_shared<sessionUser>(s.Sessions),
                                         std::make_shared<ownerProjects>(s.Projects), notFound));
    outer->GET("/", defaultRedirect("/explore"));
    allMethods(*outer, "/*", base);
    return outer;
}

std::shared_ptr<http::Handler> InitRouter() {
    handler::Init();
    auto sessionStore = sessions::InitSessionManagement(nullptr, nullptr);
    if (!sessionStore) throw std::runtime_error(sessionStore.error().Text());
    return BuildRouter(Stores{
        .Cases = store::GetCaseStore(),
        .Sequences = store::GetSequenceStore(),
        .Projects = store::GetProjectStore(),
        .Protocols = store::GetProtocolStore(),
        .Comments = store::GetCommentStore(),
        .Users = store::GetUserStore(),
        .Groups = store::GetGroupStore(),
        .Tasks = store::GetTaskStore(),
        .SystemSettings = store::GetSystemSettingsStore(),
        .Owners = store::GetOwnerStore(),
        .Sessions = *sessionStore,
        .Numbering = &domain::test::ProcessProtocolNumbering(),
    });
}

}  // namespace qrv::web::routing
