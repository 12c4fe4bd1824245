// The route table.
#include "web/routing/routing.h"

#include <source_location>
#include <stdexcept>
#include <utility>

#include "platform/router/router.h"
#include "store/dummydata/dummydata.h"
#include "store/dummydata/samples.h"
#include "web/context/requestcontext.h"
#include "web/errors/errors.h"
#include "web/handler/creation/cases.h"
#include "web/handler/creation/comment.h"
#include "web/handler/creation/groups.h"
#include "web/handler/creation/members.h"
#include "web/handler/creation/projects.h"
#include "web/handler/assignment/assignment.h"
#include "web/handler/creation/sequences.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/duplication/case.h"
#include "web/handler/creation/user.h"
#include "web/handler/display/cases.h"
#include "web/handler/display/dashboard.h"
#include "web/handler/display/display.h"
#include "web/handler/display/newpages.h"
#include "web/handler/display/protocols.h"
#include "web/handler/display/sequences.h"
#include "web/handler/display/settings.h"
#include "web/handler/display/text.h"
#include "web/handler/execution/execution.h"
#include "web/handler/export/export.h"
#include "web/handler/handler.h"
#include "web/handler/json/labels.h"
#include "web/handler/json/protocols.h"
#include "web/handler/json/tests.h"
#include "web/handler/list/lists.h"
#include "web/handler/list/protocols.h"
#include "web/handler/printing/cases.h"
#include "web/handler/printing/protocols.h"
#include "web/handler/printing/sequences.h"
#include "web/handler/page.h"
#include "web/handler/task/task.h"
#include "web/handler/update/cases.h"
#include "web/handler/update/comment.h"
#include "web/handler/update/sequences.h"
#include "web/handler/update/member.h"
#include "web/handler/update/project.h"
#include "web/handler/update/role.h"
#include "web/handler/update/systemsettings.h"
#include "web/handler/usersession/usersession.h"
#include "web/middleware/middleware.h"
#include "web/staticfiles/staticfiles.h"

namespace qrv::web::routing {

namespace router = qrv::platform::router;
using handler::Middleware;

namespace {

// The loaders read the route parameters from the request's record; the router keeps its own.
std::shared_ptr<http::Handler> routed(std::shared_ptr<http::Handler> next) {
    // The parameters are copied before next runs, because the loaders inside it look them up in
    // the request's record. The closure owns next, which keeps the whole chain alive as long as
    // the route is registered.
    return http::MakeHandler([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        context::RouteParams params;
        for (const auto& [name, value] : router::ParamsOf(r)) params.emplace(name, value);
        context::SetRouteParams(r, std::move(params));
        next->ServeHTTP(w, r);
    });
}

// The parameter copy goes around the whole chain, so it is done before the first stage runs.
// Wrapping only the last handler would leave the loaders without their parameters.
std::shared_ptr<http::Handler> chain(std::vector<Middleware> stages, std::shared_ptr<http::Handler> last) {
    return routed(handler::Chain(std::move(stages), std::move(last)));
}

// Both routers get the same three handlers, so an unknown path, a wrong method or a thrown value
// is answered alike whichever of them meets it.
void setHandlers(router::Router& r) {
    r.SetNotFound(notFound);
    r.SetMethodNotAllowed(methodNotAllowed);
    r.SetPanicHandler(panic);
}

// GET, DELETE, POST, PUT and PATCH of one path.
void allMethods(router::Router& r, std::string_view path, const std::shared_ptr<http::Handler>& h) {
    // One handler object serves all five methods. HEAD and OPTIONS are not registered: the route
    // table test expects HEAD to answer as GET does and OPTIONS on /about to be a 405.
    for (const char* method : {"GET", "DELETE", "POST", "PUT", "PATCH"}) r.Handle(method, path, h);
}

// A handler made at registration: the class over the interfaces it is given. A failure that
// carries no position of its own is logged at the line that registered the route; since a
// defaulted position cannot follow a parameter pack, each count of interfaces has its overload.
template <class H, class... Deps>
std::shared_ptr<http::Handler> serveAt(std::source_location where, Deps&&... deps) {
    // One H is made for each registration and then serves every request to that route, so whatever
    // a handler class keeps in its members is shared between requests.
    return handler::Serve(std::make_shared<H>(std::forward<Deps>(deps)...), where);
}
// A default argument is evaluated where the call stands, so current() yields the registering line.
// Written inside serveAt it would name serveAt itself for every route.
template <class H>
std::shared_ptr<http::Handler> serve(std::source_location where = std::source_location::current()) {
    return serveAt<H>(where);
}
// The class is named by the caller and the other types are deduced, so serve<H>(s.Users) lands
// here by its number of arguments.
template <class H, class A>
std::shared_ptr<http::Handler> serve(A&& a, std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a));
}
// An argument need not be a store: serve<t::GetTask>(s.Tasks, true) deduces B as bool and passes
// the flag to the constructor.
template <class H, class A, class B>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b));
}
// A store that fills several interfaces is passed once for each. The POST that executes a case
// passes s.Protocols twice and s.Cases once, which makes three arguments from two stores.
template <class H, class A, class B, class C>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, C&& c,
                                     std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b), std::forward<C>(c));
}
template <class H, class A, class B, class C, class D>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, C&& c, D&& d,
                                     std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b), std::forward<C>(c), std::forward<D>(d));
}
template <class H, class A, class B, class C, class D, class E>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, C&& c, D&& d, E&& e,
                                     std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b), std::forward<C>(c), std::forward<D>(d),
                      std::forward<E>(e));
}
// The POST that executes a sequence uses this form, with four arguments from the protocol store
// and two from the case store.
template <class H, class A, class B, class C, class D, class E, class F>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, C&& c, D&& d, E&& e, F&& f,
                                     std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b), std::forward<C>(c), std::forward<D>(d),
                      std::forward<E>(e), std::forward<F>(f));
}
// A class over more than seven interfaces needs a further overload here, with the position again
// as the last parameter.
template <class H, class A, class B, class C, class D, class E, class F, class G>
std::shared_ptr<http::Handler> serve(A&& a, B&& b, C&& c, D&& d, E&& e, F&& f, G&& g,
                                     std::source_location where = std::source_location::current()) {
    return serveAt<H>(where, std::forward<A>(a), std::forward<B>(b), std::forward<C>(c), std::forward<D>(d),
                      std::forward<E>(e), std::forward<F>(f), std::forward<G>(g));
}

// The routes of the inner router's root that belong to no project.
void registerAboutGet(router::Router& r) { r.GET("/about", routed(serve<handler::display::AboutGet>())); }

// The collection behind root is still empty when this runs; buildRouters fills it after all routes
// are registered. RegisterPost must therefore look into it while serving a request and not copy
// its content when constructed.
void registerAccountHandler(router::Router& r, const Stores& s,
                            const std::shared_ptr<const handler::creation::RootSegments>& root) {
    // These routes run no loaders of their own, but like every route of the inner router they lie
    // behind the base chain of buildRouters.
    r.POST("/signin", routed(serve<handler::usersession::signin>(s.Users, s.Sessions)));
    r.POST("/signout", routed(serve<handler::usersession::signout>(s.Sessions)));
    r.GET("/register", routed(serve<handler::display::RegisterUserGet>()));
    r.POST("/register", routed(serve<handler::creation::RegisterPost>(s.Users, root)));
}

void registerSystemSettingsHandler(router::Router& r, const Stores& s) {
    r.GET("/settings", routed(serve<handler::display::SystemSettingsGet>()));
    r.PUT("/settings", routed(serve<handler::update::SystemSettingsPut>(s.SystemSettings)));
}

void registerExploreHandler(router::Router& r, const Stores& s) {
    auto explore = r.Group("/explore");
    // A relative target: the request for "/explore/" is sent to "/explore/projects".
    explore.GET("/", routed(redirect("projects", 303)));
    explore.GET("/projects", routed(serve<handler::list::ProjectsGet>(s.Projects)));
    explore.GET("/users", routed(serve<handler::list::UsersGet>(s.Users)));
    explore.GET("/groups", routed(serve<handler::list::GroupsGet>(s.Groups)));
    // Catches GETs below /explore that have no page of their own. The target has to be absolute:
    // with a relative "projects", "/explore/a/b" would lead to "/explore/a/projects", which this
    // route catches again and redirects to itself.
    explore.GET("/*", routed(defaultRedirect("/explore/projects")));
}

// A route group of the inner router whose routes all run one chain of loaders first; each route
// names the loaders it adds behind that chain, then its handler.
class contextGroup {
public:
    // Both arguments are taken by value and moved in, so every group owns its chain and a group
    // made by Sub does not depend on the one it came from.
    contextGroup(router::Group group, std::vector<Middleware> chain)
        : group_(std::move(group)), chain_(std::move(chain)) {}

    // The group at prefix below this one, with the same chain.
    contextGroup Sub(std::string_view prefix) const { return contextGroup(group_.SubGroup(prefix), chain_); }

    using Loaders = std::vector<Middleware>;
    // The five Handler methods differ only in the verb they pass to handle. An empty list means
    // that the group's chain is enough, and one handler may be given to several routes.
    void HandlerGet(std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        handle("GET", path, std::move(more), std::move(h));
    }
    void HandlerPost(std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        handle("POST", path, std::move(more), std::move(h));
    }
    void HandlerPut(std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        handle("PUT", path, std::move(more), std::move(h));
    }
    void HandlerDelete(std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        handle("DELETE", path, std::move(more), std::move(h));
    }
    void HandlerPatch(std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        handle("PATCH", path, std::move(more), std::move(h));
    }

private:
    // A new chain for the route: the group's loaders, then the route's own.
    void handle(std::string_view method, std::string_view path, Loaders more, std::shared_ptr<http::Handler> h) {
        // This has to be a copy: moving chain_ would leave the routes registered later in this
        // group without their loaders.
        Loaders stages = chain_;
        // The route's own loaders go behind the group's, since they work within the project that
        // the group's chain has loaded. The list is this call's own copy, so its elements can be
        // moved.
        stages.insert(stages.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        group_.Handle(method, path, chain(std::move(stages), std::move(h)));
    }

    router::Group group_;
    std::vector<Middleware> chain_;
};

// The loaders of the routes below "/:container/:project", each over its store; every call makes
// a loader of its own for the route that names it.
struct loaders {
    explicit loaders(const Stores& s) : s_(s) {}

    // The order is that of the path, "/:container/:project": the container is loaded first, then
    // the project in it.
    std::vector<Middleware> ProjectChain() const {
        return {middleware::Container(s_.Users, s_.Groups), middleware::Project(s_.Projects)};
    }
    // The same loader that ends ProjectChain, for a route that names it a second time.
    Middleware Project() const { return middleware::Project(s_.Projects); }
    // The case with all its versions whole. Only the duplicate route asks for it; the other case
    // routes make do with an outline.
    Middleware Testcase() const { return middleware::Testcase(s_.Cases); }
    // The case with its versions' headers, and the whole of the asked version when `asked`.
    Middleware TestcaseOutline(bool asked) const { return middleware::TestcaseOutline(s_.Cases, asked); }
    // The protocol store is passed twice because the loader takes two interfaces and this one
    // store fills both.
    Middleware OneCaseProtocol() const { return middleware::OneCaseProtocol(s_.Protocols, s_.Protocols); }
    // Its one route places it behind OneCaseProtocol, so the protocol is already loaded when it
    // runs.
    Middleware ProtocolCaseVersion() const { return middleware::ProtocolCaseVersion(s_.Cases); }
    // The field is the form field the version is read from, "testVersion" for the PDF of a case
    // protocol.
    Middleware FormCaseVersion(std::string field) const {
        return middleware::FormCaseVersion(s_.Cases, std::move(field));
    }
    // A run's POST: the case or sequence of the row its form state names, renamed or not.
    Middleware RunTestcase(bool asked = true) const { return middleware::RunTestcase(s_.Cases, s_.Cases, asked); }
    Middleware RunTestSequence() const { return middleware::RunTestSequence(s_.Sequences, s_.Sequences); }
    // The sequence without the restriction to newest versions. The update, deletion, JSON, tester,
    // label-change and PDF routes take it; the pages take TestSequenceShown.
    Middleware TestSequence() const { return middleware::TestSequence(s_.Sequences, false); }
    // The sequence with only the newest version of each listed case whole.
    Middleware TestSequenceShown() const { return middleware::TestSequence(s_.Sequences, true); }
    Middleware CaseProtocol() const { return middleware::CaseProtocol(s_.Protocols); }
    Middleware SequenceProtocol() const { return middleware::SequenceProtocol(s_.Protocols); }

private:
    Stores s_;  // a copy: the loaders may outlive the record they were built from
};

void registerCasesHandler(contextGroup& project, const loaders& load, const Stores& s) {
    namespace h = handler;
    auto cases = project.Sub("/testcases");
    cases.HandlerGet("/", {}, serve<h::list::CasesGet>(s.Cases));
    cases.HandlerGet("/new", {}, serve<h::display::CreateCaseGet>());
    // Resolved against the folder of the request, "/admin/demo/testcases/save" gives
    // "/admin/demo/testcases/../", which is the project's root "/admin/demo/".
    cases.HandlerGet("/save", {}, redirect("../", 303));
    cases.HandlerPost("/save", {}, serve<h::creation::CasePost>(s.Cases, s.Cases));
    cases.HandlerGet("/json", {}, serve<h::json::CasesGet>(s.Cases));
    cases.HandlerGet("/print", {}, serve<h::printing::CasesListGet>(s.Cases));
    cases.HandlerGet("/:testcase/", {load.TestcaseOutline(true)}, serve<h::display::ShowCaseGet>(s.Comments));
    // A case route reads what it shows: the headers of the versions, and the whole of the one
    // version it shows or works on; only the routes that give or copy every version read more.
    const auto headers = load.TestcaseOutline(false);
    // The two loaders are made once and used by several routes. A braced list copies its elements,
    // so each route gets its own copy and both names stay usable.
    const auto shown = load.TestcaseOutline(true);
    cases.HandlerPut("/:testcase/", {headers}, serve<h::creation::CaseCommentPut>(s.Comments));
    cases.HandlerDelete("/:testcase/", {headers}, serve<h::deletion::CaseDelete>(s.Cases));
    cases.HandlerGet("/:testcase/edit", {shown}, serve<h::display::EditCaseGet>());
    cases.HandlerGet("/:testcase/history", {headers}, serve<h::display::HistoryCaseGet>(s.Cases));
    cases.HandlerGet("/:testcase/json", {headers}, serve<h::json::CaseGet>(s.Cases));
    cases.HandlerGet("/:testcase/print", {shown}, serve<h::printing::CaseGet>());
    cases.HandlerPost("/:testcase/duplicate", {load.Testcase()}, serve<h::duplication::CasePost>(s.Cases, s.Cases));
    // The update works on the version asked for, so it needs that one whole; the headers alone
    // would not hold its content.
    cases.HandlerPut("/:testcase/update", {shown}, serve<h::update::CasePut>(s.Cases, s.Cases, s.Comments, s.Cases));
    cases.HandlerPut("/:testcase/tester", {headers}, serve<h::assignment::CasePut>(s.Users, s.Tasks, s.Tasks));
    cases.HandlerGet("/:testcase/execute", {shown}, serve<h::execution::CaseStartPageGet>());
    // A run is posted back some time after its start page was shown. RunTestcase goes by the row
    // in the form state, so the run still finds its case when the name in the path is out of date.
    cases.HandlerPost("/:testcase/execute", {load.RunTestcase()},
                      serve<h::execution::CaseExecutionPost>(s.Protocols, s.Protocols, s.Cases));
    // With false the loader leaves out the content of the version. The upload handler takes no
    // store at all.
    cases.HandlerPost("/:testcase/execute/upload", {load.RunTestcase(false)}, serve<h::execution::UploadPost>());
    cases.HandlerGet("/:testcase/labels", {headers}, serve<h::json::CaseLabelsGet>());
    // Reading the labels needs only the loaded case, while changing them takes the case store
    // twice, once for each interface of the handler.
    cases.HandlerPost("/:testcase/labels", {headers}, serve<h::json::CaseLabelsPost>(s.Cases, s.Cases));
}

void registerProtocolsHandler(contextGroup& project, const loaders& load, const Stores& s) {
    namespace h = handler;
    auto protocols = project.Sub("/protocols");
    protocols.HandlerGet("/", {}, serve<h::list::ProtocolsGet>(s.Cases, s.Sequences));
    // The printable protocol list is the protocols tab itself.
    protocols.HandlerGet("/print", {}, serve<h::list::ProtocolsGet>(s.Cases, s.Sequences));
    // The word "print" stands where other routes here have a case name, so this literal path is
    // registered beside "/testcases/:testcase".
    protocols.HandlerGet("/testcases/print", {}, serve<h::printing::CaseProtocolsGet>());
    // The version to print comes from the posted form and not from the stored protocol, hence
    // FormCaseVersion here and ProtocolCaseVersion in the GET below.
    protocols.HandlerPost("/testcases/:testcase/:protocol/pdf",
                          {load.TestcaseOutline(false), load.FormCaseVersion("testVersion")},
                          serve<h::printing::ProtocolCasePdf>(s.Protocols));
    // The three loaders build on each other: first the case, then one of its protocols, then the
    // case version that belongs to that protocol. In another order the last would run before there
    // is a protocol to go by.
    protocols.HandlerGet("/testcases/:testcase/:protocol",
                         {load.TestcaseOutline(false), load.OneCaseProtocol(), load.ProtocolCaseVersion()},
                         serve<h::display::CaseProtocolsGet>(s.Protocols));
    protocols.HandlerGet("/testsequences/print", {}, serve<h::printing::SequenceProtocolsGet>());
    // The handler is given the protocol store for two interfaces, and no protocol loader stands in
    // its chain; the GET of the same sequence protocol does have one.
    protocols.HandlerPost("/testsequences/:testsequence/:protocol/pdf", {load.TestSequence()},
                          serve<h::printing::ProtocolSequencePdf>(s.Protocols, s.Protocols));
    protocols.HandlerGet("/testsequences/:testsequence/:protocol", {load.TestSequenceShown(), load.SequenceProtocol()},
                         serve<h::display::SequenceProtocolsGet>(s.Protocols));
    // Without a protocol in the path the json handlers answer; with one, the display handlers
    // above show a page.
    protocols.HandlerGet("/testcases/:testcase", {load.TestcaseOutline(false)},
                         serve<h::json::CaseProtocolsGet>(s.Protocols));
    protocols.HandlerGet("/testsequences/:testsequence", {load.TestSequenceShown()},
                         serve<h::json::SequenceProtocolsGet>(s.Protocols));
    protocols.HandlerGet("/testcases/", {}, serve<h::json::CasesProtocolsGet>(s.Protocols));
    protocols.HandlerGet("/testsequences/", {}, serve<h::json::SequencesProtocolsGet>(s.Protocols));
}

// The group passed in already lies below "/testsequences", so the paths here begin with the
// sequence's name.
void registerSequenceExecuteHandler(contextGroup& sequences, const loaders& load, const Stores& s) {
    namespace h = handler;
    sequences.HandlerGet("/:testsequence/execute", {load.TestSequenceShown()},
                         serve<h::execution::SequenceStartPageGet>(s.Protocols));
    // As with cases, the POST goes by the row in its form state, while the start page above loads
    // the sequence by the name in the path.
    sequences.HandlerPost("/:testsequence/execute", {load.RunTestSequence()},
                          serve<h::execution::SequenceExecutionPost>(s.Protocols, s.Protocols, s.Protocols, s.Protocols,
                                                                     s.Cases, s.Cases));
}

// The routes of one test sequence, each behind its own sequence loader.
void registerSequenceHandler(contextGroup& sequences, const loaders& load, const Stores& s) {
    namespace h = handler;
    sequences.HandlerGet("/:testsequence/", {load.TestSequenceShown()}, serve<h::display::ShowSequenceGet>(s.Comments));
    sequences.HandlerPut("/:testsequence/", {load.TestSequenceShown()},
                         serve<h::creation::SequenceCommentPut>(s.Comments));
    sequences.HandlerGet("/:testsequence/edit", {load.TestSequenceShown()},
                         serve<h::display::EditSequenceGet>(s.Cases));
    sequences.HandlerGet("/:testsequence/history", {load.TestSequenceShown()}, serve<h::display::HistorySequenceGet>());
    sequences.HandlerGet("/:testsequence/print", {load.TestSequenceShown()}, serve<h::printing::SequenceGet>());
    // The only route in this function that changes the sequence itself, and the only one that
    // loads it through TestSequence.
    sequences.HandlerPut("/:testsequence/update", {load.TestSequence()},
                         serve<h::update::SequencePut>(s.Cases, s.Sequences, s.Sequences, s.Comments, s.Sequences));
    // The group is passed on by reference, so the execute routes share its prefix and its project
    // chain.
    registerSequenceExecuteHandler(sequences, load, s);
}

// Routes of the whole list stand here; those of one sequence follow in registerSequenceHandler,
// and the data routes at the same prefix in registerSequenceDataHandler.
void registerSequencesHandler(contextGroup& project, const loaders& load, const Stores& s) {
    namespace h = handler;
    auto sequences = project.Sub("/testsequences");
    sequences.HandlerGet("/", {}, serve<h::list::SequencesGet>(s.Sequences));
    sequences.HandlerGet("/new", {}, serve<h::display::CreateSequenceGet>(s.Cases));
    sequences.HandlerGet("/save", {}, redirect("../", 303));
    sequences.HandlerGet("/print", {}, serve<h::printing::SequencesListGet>(s.Sequences));
    sequences.HandlerPost("/save", {}, serve<h::creation::SequencePost>(s.Cases, s.Sequences, s.Sequences));
    registerSequenceHandler(sequences, load, s);
}

// The data routes of test sequences: JSON, labels, testers, deletion.
void registerSequenceDataHandler(contextGroup& project, const loaders& load, const Stores& s) {
    namespace h = handler;
    // A second group at the prefix registerSequencesHandler uses, with its own copy of the project
    // chain. The methods of one path are split between the two: GET and PUT of "/:testsequence/"
    // are registered there, DELETE here.
    auto sequences = project.Sub("/testsequences");
    sequences.HandlerGet("/json", {}, serve<h::json::SequencesGet>(s.Sequences));
    sequences.HandlerGet("/info", {}, serve<h::json::SequenceInfoGet>(s.Cases));
    sequences.HandlerDelete("/:testsequence/", {load.TestSequence()}, serve<h::deletion::SequenceDelete>(s.Sequences));
    sequences.HandlerGet("/:testsequence/json", {load.TestSequence()}, serve<h::json::SequenceGet>());
    sequences.HandlerPut("/:testsequence/tester", {load.TestSequence()},
                         serve<h::assignment::SequencePut>(s.Users, s.Tasks, s.Tasks));
    sequences.HandlerGet("/:testsequence/labels", {load.TestSequenceShown()}, serve<h::json::SequenceLabelsGet>());
    sequences.HandlerPost("/:testsequence/labels", {load.TestSequence()},
                          serve<h::json::SequenceLabelsPost>(s.Sequences, s.Sequences));
}

// The project's own data routes: SUT versions, roles, the comment change, deletions.
void registerProjectDataHandler(contextGroup& project, const Stores& s) {
    namespace h = handler;
    // The reading routes take no store, because the group's chain has loaded the project before
    // they run; the changing ones are given the project store.
    project.HandlerGet("/versions", {}, serve<h::json::ProjectVariantsGet>());
    project.HandlerPost("/versions", {}, serve<h::json::ProjectVariantsPost>(s.Projects, s.Projects));
    project.HandlerGet("/roles", {}, serve<h::json::ProjectRolesGet>());
    project.HandlerPut("/comment", {}, serve<h::update::CommentPut>(s.Comments));
    // The settings paths are written out in full because they are registered on the project group
    // itself and not on the "/settings" group of registerProjectSettingsHandler.
    project.HandlerDelete("/settings/project", {}, serve<h::deletion::ProjectDelete>(s.Projects));
    project.HandlerDelete("/settings/permission/roles/delete", {},
                          serve<h::deletion::ProjectRoleDelete>(s.Projects, s.Projects));
}

void registerMembersHandler(contextGroup& project, const loaders& load, const Stores& s) {
    namespace h = handler;
    auto members = project.Sub("/members");
    // One handler object serves both routes that list the members. A failure without a position of
    // its own is therefore logged at this line for either of them.
    auto list = serve<h::list::MembersGet>(s.Projects, s.Users, s.Users);
    members.HandlerGet("/", {}, list);
    members.HandlerPut("/add", {}, serve<h::creation::MemberPut>(s.Users, s.Projects, s.Projects));
    members.HandlerDelete("/remove", {}, serve<h::deletion::MemberDelete>(s.Users, s.Projects, s.Projects));
    members.HandlerPatch("/update", {}, serve<h::update::MemberUpdate>(s.Users, s.Projects, s.Projects));
    // The members page once more, behind a second project loader.
    members.HandlerGet("/members/", {load.Project()}, list);
}

void registerDashboardHandler(contextGroup& project, const Stores& s) {
    project.HandlerGet("/dashboard/", {},
                       serve<handler::display::DashboardGet>(s.Protocols, s.Cases, s.Sequences, s.Projects));
}

// The project's settings pages, their parts and their changes, and the export.
void registerProjectSettingsHandler(contextGroup& project, const Stores& s) {
    namespace h = handler;
    // The async routes are registered as separate addresses beside their page, so one part can be
    // fetched alone. Pages and parts take no store; the chain has loaded the project for them.
    auto settings = project.Sub("/settings");
    settings.HandlerGet("/project", {}, serve<h::display::GetSettingsProjects>());
    settings.HandlerGet("/project/async/nav", {}, serve<h::display::GetAsyncSettingsProjectsNav>());
    settings.HandlerGet("/project/async/tab", {}, serve<h::display::GetAsyncSettingsProjectsTab>());
    settings.HandlerPost("/project", {}, serve<h::update::ProjectPost>(s.Projects, s.Projects));
    // The export is given only the case store; the project comes from the group's chain.
    settings.HandlerPost("/project/export", {}, serve<h::export_::ProjectJson>(s.Cases));
    settings.HandlerGet("/permission", {}, serve<h::display::GetSettingsPermissions>());
    settings.HandlerGet("/permission/async/nav", {}, serve<h::display::GetAsyncSettingsPermissionsNav>());
    settings.HandlerGet("/permission/async/tab", {}, serve<h::display::GetAsyncSettingsPermissionsTab>());
    settings.HandlerPut("/permission/roles", {}, serve<h::update::ProjectRolesPut>(s.Projects, s.Projects));
}

void registerProjectCreateHandler(router::Router& r, const Stores& s) {
    // Project creation runs Auth once more in a chain of its own.
    std::vector<Middleware> account{middleware::Auth(s.Sessions)};
    // The chain function takes its stages by value, so account is copied here and can be used
    // again for the next route.
    r.GET("/projects/new", chain(account, serve<handler::display::CreateProjectGet>()));
    r.POST("/projects/save", chain(account, serve<handler::creation::ProjectPost>(s.Projects, s.Projects, s.Projects)));
}

// Registers everything that lies below a project, plus the two creation routes, which have no
// project yet and so stay outside the group.
void registerProjectsHandler(router::Router& r, const Stores& s) {
    registerProjectCreateHandler(r, s);
    loaders load(s);
    // Every route below gets Container and Project in front of it through this group, including
    // the plain redirect of "/".
    contextGroup project(r.Group("/:container/:project"), load.ProjectChain());
    // For "/admin/demo/" this leads to "/admin/demo/dashboard". The dashboard is registered with a
    // final slash, so the router sends the browser on once more to that form.
    project.HandlerGet("/", {}, redirect("dashboard", 303));
    project.HandlerGet("/labels", {}, serve<handler::json::ProjectLabelsGet>());
    project.HandlerPost("/labels", {}, serve<handler::json::ProjectLabelsPost>(s.Projects, s.Projects));
    registerProjectDataHandler(project, s);
    registerCasesHandler(project, load, s);
    registerSequencesHandler(project, load, s);
    registerSequenceDataHandler(project, load, s);
    registerProtocolsHandler(project, load, s);
    registerMembersHandler(project, load, s);
    registerDashboardHandler(project, s);
    registerProjectSettingsHandler(project, s);
}

// The text services of the page scripts.
void registerUtilHandler(router::Router& r) {
    // MayWait compares against these two paths literally, so a change of either path has to be
    // made there as well.
    r.POST("/markdown", routed(serve<handler::display::ParseMarkdown>()));
    r.POST("/sanitize", routed(serve<handler::display::Sanitize>()));
}

void registerGroupHandler(router::Router& r, const Stores& s,
                          const std::shared_ptr<const handler::creation::RootSegments>& root) {
    r.GET("/groups/new", routed(serve<handler::display::ShowGroupGet>(s.Users)));
    // As in registerAccountHandler, root is still empty here and is filled before the first
    // request.
    r.POST("/groups/save", routed(serve<handler::creation::GroupPost>(s.Groups, s.Owners, root)));
}

void registerTaskHandler(router::Router& r, const Stores& s) {
    namespace t = handler::task;
    // The flag chooses the opened tasks (true) or the closed ones (false), for the page as for its
    // async tab below; the same class serves both.
    r.GET("/dashboard/tasks/opened", routed(serve<t::GetTask>(s.Tasks, true)));
    r.GET("/dashboard/tasks/closed", routed(serve<t::GetTask>(s.Tasks, false)));
    r.PUT("/dashboard/tasks/opened", routed(serve<t::ItemPut>(s.Tasks, s.Tasks)));
    r.GET("/dashboard/tasks/opened/async", routed(serve<t::GetAsyncTaskTab>(s.Tasks, true)));
    r.GET("/dashboard/tasks/closed/async", routed(serve<t::GetAsyncTaskTab>(s.Tasks, false)));
}

}  // namespace

// Also handed to the static file handlers, so a missing file gets the same page as an unknown
// route.
void notFound(http::ResponseWriter& w, http::Request& r) {
    errors::ConstructStd(404, "The page you requested doesn't exist.",
                         errors::ContactUs("We are sorry, but we were unable to resolve the page you requested. If you "
                                           "believe this is a bug "),
                         &r)
        .Respond(w);
}

// The unnamed parameter brings the methods the path does have. They are not passed on: the route
// table test expects the 405 to carry no Allow header.
void methodNotAllowed(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>&) {
    errors::ConstructStd(405, "Method not allowed.",
                         errors::ContactUs("It seems the request you send used an unsupported method. If you believe "
                                           "this is a bug "),
                         &r)
        .Respond(w);
}

// Makes a handler that answers with a redirect. A target with a scheme or a leading slash is used
// as given; any other is resolved against the folder of the requested path, so one handler can
// serve under any container and project.
std::shared_ptr<http::Handler> redirect(std::string url, int status) {
    return http::MakeHandler([url = std::move(url), status](http::ResponseWriter& w, http::Request& r) {
        // A colon marks a scheme only when it comes before the first '/', '?' or '#'. In
        // "mailto:a" it stands at 6 with no delimiter after it, so there is a scheme; in "a/b:c"
        // the slash at 1 comes before the colon at 3, so there is none; in "projects" both
        // searches give npos, which is not less than itself.
        const auto firstDelimiter = url.find_first_of("/?#");
        const bool hasScheme = url.find(':') < firstDelimiter;
        std::string target = url;
        if (!hasScheme && !url.starts_with("/")) {
            // The escaped form is used so that encoded characters in a container or project name
            // stay encoded in the target.
            std::string dir = r.EscapedPath();
            if (dir.empty()) dir = "/";
            // Keeps everything up to and including the last slash: "/explore/x" becomes
            // "/explore/", while "/admin/demo/" stays as it is. Without a slash, rfind gives npos,
            // adding 1 wraps to 0, and the whole string is erased, leaving just the url.
            dir.erase(dir.rfind('/') + 1);
            target = dir + url;
        }
        http::Redirect(w, r, target, status);
    });
}

// Status 303 tells the browser to fetch the target with GET, whatever the method of the first
// request was.
std::shared_ptr<http::Handler> defaultRedirect(std::string url) { return redirect(std::move(url), 303); }

namespace {

// Requests enter through outer, which reaches inner through the base chain. Inner is returned as
// well so that Routes can list its entries.
struct routers {
    std::shared_ptr<router::Router> outer, inner;
};

// Adds the literal first segment of every route's path ("about" of "/about", "static" of
// "/static/*"); parameters, catch-alls and "/" name none.
void addRootSegments(const router::Router& r, handler::creation::RootSegments& out) {
    // These words share their place in the address with "/:container": a user or group named
    // "explore" would have its projects below "/explore/". That is why the handlers that create
    // users and groups are given this collection.
    for (const auto& route : r.Routes()) {
        std::string_view path = route.Path;
        if (!path.starts_with('/')) continue;
        path.remove_prefix(1);
        // A path of one segment has no further slash; find then gives npos and substr keeps all of
        // it, as for "about".
        const std::string_view first = path.substr(0, path.find('/'));
        if (first.empty() || first.starts_with(':') || first.starts_with('*')) continue;
        out.emplace(first);
    }
}

routers buildRouters(const Stores& s) {
    // Checked before any route is made, so a missing one of these four stops the start with an
    // exception and does not surface in a later request.
    if (!s.Sessions || !s.Users || !s.Projects || !s.Tasks)
        throw std::invalid_argument("the route table needs its stores");

    // Filled below once both routers hold every route, before any request is served.
    auto root = std::make_shared<handler::creation::RootSegments>();

    // The inner router: every application route.
    auto inner = std::make_shared<router::Router>();
    // The outer catch-all passes on paths it knows nothing about, so it is the inner router that
    // finds most unknown paths and wrong methods and must have the error pages too.
    setHandlers(*inner);
    registerAboutGet(*inner);
    registerAccountHandler(*inner, s, root);
    registerExploreHandler(*inner, s);
    registerSystemSettingsHandler(*inner, s);
    registerProjectsHandler(*inner, s);
    registerGroupHandler(*inner, s, root);
    registerTaskHandler(*inner, s);
    registerUtilHandler(*inner);

    // The base chain: refuse foreign origins and bodies no page sends, authenticate, then the
    // inner router.
    auto base = handler::Chain(
        {middleware::RefuseCrossOrigin(), middleware::LimitBodies(), middleware::Auth(s.Sessions)}, inner);

    // The outer router: static files without authentication, "/" to the explore pages.
    auto outer = std::make_shared<router::Router>();
    setHandlers(*outer);
    // These routes are answered by the outer router directly and do not run the base chain, so no
    // session is looked up for them.
    outer->GET("/static/*", staticfiles::Files("static", "/static/", notFound));
    outer->GET("/favicon.ico", staticfiles::Files("static/img/favicons", "", notFound));
    // Project files bypass the base chain as well, so the handler is given the sessions and the
    // projects itself.
    outer->GET("/data/projects/*",
               staticfiles::ProjectFiles("data/projects", "/data/projects/", s.Sessions, s.Projects, notFound));
    // Several redirects follow one another: "/explore" leads to the registered "/explore/", and
    // that to "/explore/projects".
    outer->GET("/", defaultRedirect("/explore"));
    // Hands every other path to the base chain. A method missing from allMethods would not reach
    // the inner router, whatever is registered there.
    allMethods(*outer, "/*", base);

    // Written through the pointer that the registration and group handlers already hold as const.
    // Nothing changes the collection after these two calls, which is why it has no lock. The outer
    // router adds "static", "favicon.ico" and "data".
    addRootSegments(*inner, *root);
    addRootSegments(*outer, *root);
    return {outer, inner};
}

}  // namespace

// Returning outer alone is enough: its catch-all holds the base chain, which in turn owns the
// inner router.
std::shared_ptr<http::Handler> BuildRouter(const Stores& s) { return buildRouters(s).outer; }

// Builds a complete pair of routers just to read their entries and drops it again, so the list
// cannot differ from what BuildRouter serves. It needs the same stores and throws the same
// exception when one of the four is missing.
std::vector<RouteEntry> Routes(const Stores& s) {
    const routers built = buildRouters(s);
    std::vector<RouteEntry> out;
    // Inner entries come first and are marked false, outer ones true. The route table test uses
    // the mark to leave out static files and the catch-all.
    for (const auto& route : built.inner->Routes()) out.push_back({route.Method, route.Path, false});
    for (const auto& route : built.outer->Routes()) out.push_back({route.Method, route.Path, true});
    return out;
}

// The stores come from getters that take no argument, so they belong to the process and not to
// this call. The route table test starts the database before it calls this. A null sessionStore is
// accepted here and refused by buildRouters.
Stores ProcessStores(std::shared_ptr<sessions::Store> sessionStore) {
    return Stores{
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
        .Sessions = std::move(sessionStore),
    };
}

std::vector<std::pair<std::string, std::string>> AnswerHeaders() {
    // Both headers forbid showing the pages in a frame; X-Frame-Options covers browsers that do
    // not follow the policy header. The function only returns the pairs, and sending them is up to
    // the caller.
    return {{"Content-Security-Policy", std::string(staticfiles::kNoFraming)}, {"X-Frame-Options", "DENY"}};
}

std::function<bool(const http::Request&)> LargeBodyAllowed(std::shared_ptr<sessions::SessionHandler> sessions) {
    // Refused when the predicate is made, because the lambda below uses the pointer without a
    // check on every request.
    if (!sessions) throw std::invalid_argument("LargeBodyAllowed needs a session handler");
    return [sessions = std::move(sessions)](const http::Request& r) {
        auto user = sessions->GetCurrent(r);
        // Two levels: the outer value says that the lookup worked, the inner one that somebody is
        // signed in. A failed lookup therefore counts like a missing session, and the large body
        // is not allowed.
        return user.has_value() && user->has_value();
    };
}

bool MayWait(const http::Request& r) {
    // These two routes are registered without any store, so they are exempt from the rule by
    // method. The path must match exactly; with another method or a final slash the general rule
    // decides.
    if (r.Method() == "POST" && (r.Path() == "/markdown" || r.Path() == "/sanitize")) return false;
    return http::MayWaitByMethod(r);
}

// Puts the route table over the process's stores, so these have to be ready before the call. Each
// call builds new routers and a new session store.
std::shared_ptr<http::Handler> InitRouter() {
    // Before any request: the demo data set, the template functions, then the sample records.
    store::dummydata::Get();
    handler::defaultFuncMap();
    store::dummydata::Samples();
    auto sessionStore = sessions::InitSessionManagement(nullptr, nullptr);
    // The failure becomes an exception, so the caller gets no router at all when sessions cannot
    // be set up.
    if (!sessionStore) throw std::runtime_error(sessionStore.error().Text());
    return BuildRouter(ProcessStores(*sessionStore));
}

}  // namespace qrv::web::routing
