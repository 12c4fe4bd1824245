/*
 * Builds the stages that load what a request's route names and leave it in the request context for
 * the handlers behind them. The stages depend on their order: Project needs the container, the
 * test case and sequence stages need the project, and the protocol stages need the test; when the
 * value a stage builds on is absent, it answers 500. A loader's error is answered in one place and
 * ends the chain, while success passes the request on. The two version-filling stages are more
 * lenient and pass a request on when there is nothing for them to fill. Stores are held by shared
 * pointers that are checked when a stage is built.
 */
#include "web/middleware/middleware.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "web/handler/lookups.h"
#include "web/handler/numbers.h"

namespace qrv::web::middleware {

namespace log = qrv::platform::log;
namespace user = domain::user;
namespace group = domain::group;
namespace project = domain::project;
namespace test = domain::test;
namespace id = domain::id;

namespace {

// Title and message of the answers internalError makes. The message stops in mid-sentence because
// the issue tracker's link and a full stop are appended to it there.
constexpr std::string_view kInternalTitle = "We are sorry :/";
constexpr std::string_view kInternalMessage =
    "It seems we were unable to handle your request please try reloading. If this error persists please let us know "
    "about this error via our ";

// Lets one return statement serve functions with different value types: the unexpected converts to
// an expected of whatever type the caller returns, and to a handler::Status as well.
std::unexpected<errors::Error> fail(errors::Error e) { return std::unexpected(std::move(e)); }

// A protocol number: decimal digits with an optional sign, within the signed 32-bit range
// (leading zeros allowed); anything else is a plain error.
std::expected<int, std::string> protocolNumber(std::string_view s) {
    auto n =
        handler::ParseSigned(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    // The bounds given above are those of 32 bits, so the cast loses nothing: 2147483647 passes,
    // 2147483648 has already been refused.
    if (n) return static_cast<int>(*n);
    return std::unexpected(
        fmt::format("cannot read \"{}\" as a protocol number: {}", s, handler::NumberRefusalText(n.error())));
}

// The stores report a failed look-up like a missing entity (404); its cause still reaches the
// log.
errors::handlerError notFound(std::string_view title, std::string_view message, std::string log,
                              const std::optional<Error>& cause, const http::Request& r, std::source_location where) {
    // The log text names the entity that was asked for, and the position is the caller's, not this
    // helper's, so that entries from different look-ups can be told apart.
    auto answer = errors::ConstructStd(404, title, message, &r).WithLog(log).CreatedAt(where);
    if (cause) answer.WithCause(std::optional<std::string_view>(cause->Text()));
    return answer;
}

// Separates the two ways a look-up comes back without an entity: a store that answered "none"
// gives nullopt, a store that failed gives its error. T is not looked at, so results of differing
// types can be passed.
template <class T>
std::optional<Error> causeOf(const std::expected<T, Error>& got) {
    // An expected holding an empty optional counts as success here, so a plainly missing entity is
    // logged without a cause.
    if (got) return std::nullopt;
    return got.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

const context::RouteParams& getParams(const http::Request& r) { return context::Params(r); }

// Returns a copy of the parameter, so the result stays valid whatever happens to the request's
// parameters. A missing name is an error of the routing and not of the client, hence the 500 from
// noRoutingParamError; an empty value that is present is returned as it is.
std::expected<std::string, errors::Error> getParam(const http::Request& r, std::string_view name,
                                                   std::source_location where) {
    const auto& params = getParams(r);
    auto it = params.find(name);
    if (it == params.end()) return fail(noRoutingParamError(r, name, where));
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Shared answers

errors::handlerError noRoutingParamError(const http::Request& r, std::string_view name, std::source_location where) {
    // The reader gets a general text with the tracker link, while the name of the missing
    // parameter goes to the log together with a dump of the request.
    return errors::ConstructStd(500, "We couldn't handle your request.",
                                "It seems like you found a bug in our code. Please inform contact us via our " +
                                    errors::IssueTrackerLink() + ".",
                                &r)
        .WithLogf("The route parameter '{}' was not received while routing.", name)
        .CreatedAt(where)
        .WithRequestDump(r);
}

// The visible title and message are the same for every caller; what went wrong is told by logMsg
// and cause alone. Pass nullopt as the cause when no underlying error exists, as the id helpers
// below do.
errors::handlerError internalError(std::string_view logMsg, std::optional<std::string_view> cause,
                                   const http::Request* r, std::source_location where) {
    return errors::ConstructStd(500, kInternalTitle, std::string(kInternalMessage) + errors::IssueTrackerLink() + ".",
                                r)
        .WithLog(logMsg)
        .CreatedAt(where)
        .WithCause(cause);
}

// The id under which projects are owned, taken from the loaded container. Users and groups both
// give an ActorID made from their name, so callers need not know which of the two they have.
std::expected<id::ActorID, errors::Error> getContainerID(const context::Container& v, const http::Request& r,
                                                         std::source_location where) {
    // Two checks are needed: get_if gives null when the variant holds another alternative, and the
    // shared pointer inside may itself be null. Either way the code falls through to the internal
    // error instead of dereferencing.
    if (const auto* u = std::get_if<std::shared_ptr<user::User>>(&v); u && *u) return id::ActorID((*u)->Name);
    if (const auto* g = std::get_if<std::shared_ptr<group::Group>>(&v); g && *g) return id::ActorID((*g)->Name);
    return fail(internalError("Given container is neither a group nor a user, but <<nil>>", std::nullopt, &r, where));
}

// Callers pass the context's project or null. Null means that no project was loaded before, which
// is answered as an internal error rather than as a missing project.
std::expected<id::ProjectID, errors::Error> getProjectID(const std::shared_ptr<project::Project>& v,
                                                         const http::Request& r, std::source_location where) {
    if (v) return id::ProjectID(v->Owner, v->Name);
    return fail(internalError("Given project is not a project, but <<nil>>", std::nullopt, &r, where));
}

// Null stands for a request on which no case was loaded; OneCaseProtocol passes it on purpose to
// obtain this error.
std::expected<id::TestID, errors::Error> getTestCaseID(const std::shared_ptr<test::Case>& v, const http::Request& r,
                                                       std::source_location where) {
    if (v) return v->ID();
    return fail(internalError("Given case is not a case, but <<nil>>", std::nullopt, &r, where));
}

std::expected<id::TestID, errors::Error> getTestSequenceID(const std::shared_ptr<test::Sequence>& v,
                                                           const http::Request& r, std::source_location where) {
    if (v) return v->ID();
    return fail(internalError("Given sequence is not a sequence, but <<nil>>", std::nullopt, &r, where));
}

// ---------------------------------------------------------------------------------------------
// Look-ups

std::expected<std::shared_ptr<project::Project>, errors::Error> getProject(store::ProjectStore& store,
                                                                           const id::ProjectID& pid,
                                                                           const http::Request& r,
                                                                           std::source_location where) {
    // The result has two layers: the outer one says whether the store could answer, the inner one
    // whether the project exists. Both must hold before the double dereference, and the project is
    // moved out because the local result is not needed afterwards.
    auto got = store.Get(pid);
    if (got && *got) return std::make_shared<project::Project>(std::move(**got));
    return fail(notFound("The project you requested doesn't exist.",
                         "It seems that you requested a project that doesn't exist anymore.",
                         fmt::format("Client request non-existent project {}.", pid.String()), causeOf(got), r, where));
}

namespace {

// Shared by the look-up of a full case and that of an outline, whose results differ in type, so
// that both answer a missing case with the same words.
template <class T>
errors::Error noTestcase(const id::TestID& tid, const std::expected<T, Error>& got, const http::Request& r,
                         std::source_location where) {
    return notFound("The testcase you requested doesn't exist.",
                    "It seems that you requested a test case that doesn't exist anymore.",
                    fmt::format("Client request non-existent testcase {}.", tid.DebugString()), causeOf(got), r, where);
}

}  // namespace

std::expected<std::shared_ptr<test::Case>, errors::Error> getTestcase(store::TestCaseStore& store,
                                                                      const id::TestID& tid, const http::Request& r,
                                                                      std::source_location where) {
    // On the failure path nothing has been moved out of got, so its error can still be read for
    // the log.
    auto got = store.Get(tid);
    if (got && *got) return std::make_shared<test::Case>(std::move(**got));
    return fail(noTestcase(tid, got, r, where));
}

std::expected<std::shared_ptr<test::Sequence>, errors::Error> getTestSequence(store::TestSequenceStore& store,
                                                                              const id::TestID& tid,
                                                                              const http::Request& r, bool shown,
                                                                              std::source_location where) {
    // shown picks the store's query, and nothing else depends on it: a sequence that is missing,
    // or a query that fails, ends in the same 404 below.
    auto got = shown ? store.GetShown(tid) : store.Get(tid);
    if (got && *got) return std::make_shared<test::Sequence>(std::move(**got));
    return fail(notFound("The sequence you requested doesn't exist.",
                         "It seems that you requested a test sequence that doesn't exist anymore.",
                         fmt::format("Client request non-existent testsequence {}.", tid.String()), causeOf(got), r,
                         where));
}

namespace {

constexpr std::string_view kNoProtocolTitle = "The protocol you requestsed doesn't exist";
constexpr std::string_view kNoProtocolMessage =
    "It seems that you requested a protocol that doesn't exist anymore or has never existed";

// Picks one protocol out of all those of a test. Protocol has to be named by the caller, while
// List is deduced from what the store returns. kind is just a word for the log entry.
template <class Protocol, class List>
std::expected<std::shared_ptr<Protocol>, errors::Error> findProtocol(std::expected<List, Error> all,
                                                                     std::string_view kind, const id::TestID& tid,
                                                                     int nr, const http::Request& r,
                                                                     std::source_location where) {
    // A store failure is answered as it comes (a plain error: 500 "Not yet recognized error!"),
    // logged at the loader's position.
    if (!all) return handler::Propagate(all.error(), where);
    // Compares the stored number, not the position in the list: with protocols 1, 2 and 4, asking
    // for 4 finds the third element and asking for 3 ends in the 404. The first match wins and is
    // copied, as the list dies with this call.
    for (const auto& p : *all)
        if (p.ProtocolNr == nr) return std::make_shared<Protocol>(p);
    return fail(errors::ConstructStd(404, kNoProtocolTitle, kNoProtocolMessage, &r)
                    .WithLogf("Client request non-existent protocol {} for {} {}.", nr, kind, tid.DebugString())
                    .CreatedAt(where));
}

}  // namespace

std::expected<std::shared_ptr<test::CaseExecutionProtocol>, errors::Error> getCaseProtocol(
    store::CaseProtocolStore& store, const id::TestID& tid, int protocolNr, const http::Request& r,
    std::source_location where) {
    return findProtocol<test::CaseExecutionProtocol>(store.GetCaseExecutionProtocols(tid), "case", tid, protocolNr, r,
                                                     where);
}

std::expected<std::shared_ptr<test::SequenceExecutionProtocol>, errors::Error> getSequenceProtocol(
    store::SequenceProtocolStore& store, const id::TestID& tid, int protocolNr, const http::Request& r,
    std::source_location where) {
    return findProtocol<test::SequenceExecutionProtocol>(store.GetSequenceExecutionProtocols(tid), "sequence", tid,
                                                         protocolNr, r, where);
}

// ---------------------------------------------------------------------------------------------
// Stages

namespace {

// Runs while a stage is being built, so a missing dependency throws at set-up instead of being
// dereferenced during a request. It has to come before the pointer is moved into the stage's
// lambda, which leaves the parameter null.
template <class T>
void require(const std::shared_ptr<T>& dep, std::string_view what) {
    if (!dep) throw std::invalid_argument(fmt::format("{} must not be nil!", what));
}

// The stage that runs a loader body, answers its failure once and otherwise passes on.
template <class Body>
Middleware loader(Body body, std::source_location where = std::source_location::current()) {
    // The default of where is evaluated where loader is called, so the position belongs to the
    // stage function that built it. Stages made through protocolLoader therefore share one
    // position.
    return handler::Adapt(
        [body = std::move(body)](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> handler::Status {
            // On an error this returns before next is called, so the handlers behind do not run
            // without the value they count on. The body is called through a const capture: a
            // lambda marked mutable would not compile here, and one stage can serve many requests
            // without the body changing its own captures.
            QRV_RETURN_IF_ERROR(body(r));
            next.ServeHTTP(w, r);
            return {};
        },
        where);
}

}  // namespace

Middleware Auth(std::shared_ptr<sessions::SessionHandler> session) {
    // Does the work of require by hand because it also writes the message to the log before
    // throwing.
    if (!session) {
        log::Print("Given session handler must not be nil!");
        throw std::invalid_argument("Given session handler must not be nil!");
    }
    return loader([session = std::move(session)](http::Request& r) -> handler::Status {
        // Three outcomes: an error means the session could not be read and is answered 400 with a
        // way to remove the cookies; an empty optional means nobody is signed in; otherwise it
        // holds the user.
        auto current = session->GetCurrent(r);
        if (!current) {
            return fail(
                errors::ConstructStd(400, "Invalid cookie!",
                                     fmt::format("It seems the cookie you send in your request has spoiled. This "
                                                 "only happens in really rare cases. If this error persists "
                                                 "please <a href='{}'>remove your cookies</a> for this site.",
                                                 kRemoveCookiesURL),
                                     &r)
                    .WithLog("Auth: Couldn't get user information out of request.")
                    .WithStackTrace(0)
                    .WithCause(std::optional<std::string_view>(current.error().Text()))
                    .WithRequestDump(r));
        }
        // Not being signed in is no error here: the key is set to a null user and the request goes
        // on. Code behind this stage has to test the pointer, as Container does, before it reads
        // the user.
        AddToContext(r, "user", *current ? std::make_shared<user::User>(std::move(**current)) : nullptr);
        return {};
    });
}

// Resolves the container's name first as a user, then as a group; a name held by both would give
// the user. It works without Auth before it, which then costs the extra read of the user.
Middleware Container(std::shared_ptr<store::UserRetriever> users, std::shared_ptr<store::GroupRetriever> groups) {
    require(users, "Given user retriever");
    require(groups, "Given group retriever");
    return loader([users = std::move(users), groups = std::move(groups)](http::Request& r) -> handler::Status {
        auto name = getParam(r, "container");
        if (!name) return fail(name.error());
        const id::ActorID actor(*name);
        // The signed-in user's own container was read a moment ago by the authentication:
        // the same row, so it is not read again.
        if (const context::RequestContext* ctx = context::Find(r); ctx && ctx->User && ctx->User->Name == *name) {
            // A copy, not the same pointer: the context's user and container stay separate
            // objects, so a change made to one does not show in the other.
            AddToContext(r, "container", std::make_shared<user::User>(*ctx->User));
            return {};
        }
        // A failed read stops here with a 500. Going on to the groups would turn a failure of the
        // user store into "doesn't exist", or into a group of the same name.
        auto u = users->Get(actor);
        if (!u)
            return fail(internalError(fmt::format("Unable to load container with id: '{}'.", *name),
                                      std::optional<std::string_view>(u.error().Text()), &r));
        if (*u) {
            AddToContext(r, "container", std::make_shared<user::User>(std::move(**u)));
            return {};
        }
        // Reached when the user store answered that there is no such user, so an empty result here
        // means that neither kind has the name.
        auto g = groups->Get(actor);
        if (!g)
            return fail(internalError(fmt::format("Unable to load container with id: '{}'.", *name),
                                      std::optional<std::string_view>(g.error().Text()), &r));
        if (*g) {
            AddToContext(r, "container", std::make_shared<group::Group>(std::move(**g)));
            return {};
        }
        // Answered with 400, unlike the missing project, test or protocol, which give 404.
        return fail(errors::ConstructStd(400, "Requested container doesn't exist!",
                                         "You requested a container(group or user) which doesn't exist anymore or "
                                         "never existed.",
                                         &r)
                        .WithLogf("Client request non-existent container '{}'.", *name)
                        .WithStackTrace(0)
                        .WithRequestDump(r));
    });
}

Middleware Project(std::shared_ptr<store::ProjectStore> store) {
    require(store, "Given project store");
    return loader([store = std::move(store)](http::Request& r) -> handler::Status {
        auto name = getParam(r, "project");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        // The owner is taken from the container that was loaded, not from the address again.
        // Without a context an empty Container is passed, which getContainerID turns into its
        // internal error, so both cases share one answer.
        auto owner = getContainerID(ctx ? ctx->Container : context::Container{}, r);
        if (!owner) return fail(owner.error());
        // The route gives just the project's name; together with the owner it makes the full id,
        // so two owners can each have a project of the same name.
        auto p = getProject(*store, id::ProjectID(*owner, *name), r);
        if (!p) return fail(p.error());
        AddToContext(r, "project", std::move(*p));
        return {};
    });
}

Middleware Testcase(std::shared_ptr<store::TestCaseStore> store) {
    require(store, "Given test case store");
    return loader([store = std::move(store)](http::Request& r) -> handler::Status {
        auto name = getParam(r, "testcase");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        // Must run behind Project: a null project, or no context at all, gives the internal error
        // before the store is asked.
        auto pid = getProjectID(ctx ? ctx->Project : nullptr, r);
        if (!pid) return fail(pid.error());
        // The last argument of NewTestID tells the kinds apart: the stages for cases pass true,
        // those for sequences false.
        auto c = getTestcase(*store, id::NewTestID(*pid, *name, true), r);
        if (!c) return fail(c.error());
        AddToContext(r, "testcase", std::move(*c));
        return {};
    });
}

namespace {

// The project's case of that name, as TestcaseOutline loads it.
handler::Status loadCaseOutline(store::CaseOutlineReader& store, http::Request& r, const id::ProjectID& pid,
                                const std::string& name, bool asked) {
    // Common end of TestcaseOutline and RunTestcase, which differ in how they arrive at name.
    // Since the position is taken inside this function, a missing case is logged at the same place
    // for both.
    const auto tid = id::NewTestID(pid, name, true);
    auto got = store.GetCaseOutline(tid);
    if (!got || !*got) return fail(noTestcase(tid, got, r, std::source_location::current()));
    auto c = handler::OutlinedCase(std::move(**got));
    // With asked, the version the request wants is filled in now, chosen with the number of
    // versions the outline lists. Without it the case goes on as outlined, and a later stage such
    // as FormCaseVersion or ProtocolCaseVersion can fill one.
    if (asked) {
        const int n = static_cast<int>(c->TestCaseVersions.size());
        QRV_RETURN_IF_ERROR(handler::FillVersion(store, *c, handler::GetVersion(r, n)));
    }
    // Comes after the filling because c is moved away here; a failed filling returns earlier and
    // leaves no half-loaded case in the context.
    AddToContext(r, "testcase", std::move(c));
    return {};
}

// The row a run's form state names under key in the JSON of the form value field; 0 for none.
std::int64_t runRow(const http::Request& r, std::string_view field, std::string_view key) {
    // The form state comes from the client, so whatever does not fit is treated as naming no row
    // instead of being refused: no field, text that is not JSON, JSON that is no object, a missing
    // key or a value that is no number.
    const std::string text = r.FormValue(field);
    if (text.empty()) return 0;
    auto parsed = platform::json::Parse(text);
    if (!parsed || !parsed->IsObject()) return 0;
    const platform::json::Value* v = parsed->Find(key);
    if (!v || !v->IsNumber()) return 0;
    // Reads the number from its text over the full 64-bit range, without a detour through floating
    // point. Rows start at 1, which keeps 0 free for "none": {"CaseRow": 42} gives 42, while
    // {"CaseRow": 0}, {"CaseRow": -3} and {"CaseRow": "42"} give 0.
    auto row = handler::ParseSigned(v->Text(), 1, std::numeric_limits<std::int64_t>::max());
    return row ? *row : 0;
}

// The name under which a run's POST finds its test: the one its row holds now when the project
// holds the row the form state names, else the address's.
std::string runTestName(const http::Request& r, store::TestRowNamer& names, const id::ProjectID& pid,
                        std::string addressed, std::string_view field, std::string_view key) {
    // Covers a rename during a run: the page was opened for Login with row 42, the test is now
    // called Sign in, and the POST still goes to the address of Login. Row 42 leads to Sign in,
    // where the old name would find no test or a different one.
    const std::int64_t row = runRow(r, field, key);
    // Without a row the namer is not asked, so a request that carries no form state costs no extra
    // query.
    if (row == 0) return addressed;
    auto now = names.NameOfRow(pid, row);
    // A failed look-up leaves the address's name: the run's own checks refuse what does not fit.
    if (now && *now) return std::move(**now);
    return addressed;
}

}  // namespace

// Like Testcase it sets the testcase key, but from an outline, so the versions have to be filled
// separately before a handler reads them; asked says whether that happens here.
Middleware TestcaseOutline(std::shared_ptr<store::CaseOutlineReader> store, bool asked) {
    require(store, "Given test case store");
    return loader([store = std::move(store), asked](http::Request& r) -> handler::Status {
        auto name = getParam(r, "testcase");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        auto pid = getProjectID(ctx ? ctx->Project : nullptr, r);
        if (!pid) return fail(pid.error());
        return loadCaseOutline(*store, r, *pid, *name, asked);
    });
}

Middleware RunTestcase(std::shared_ptr<store::CaseOutlineReader> store, std::shared_ptr<store::TestRowNamer> names,
                       bool asked) {
    require(store, "Given test case store");
    require(names, "Given test case store");
    return loader([store = std::move(store), names = std::move(names), asked](http::Request& r) -> handler::Status {
        auto name = getParam(r, "testcase");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        auto pid = getProjectID(ctx ? ctx->Project : nullptr, r);
        if (!pid) return fail(pid.error());
        // The address's name is still required above, since it is what runTestName falls back to.
        // The name must be settled before the load, as the case is looked up by name and not by
        // row.
        return loadCaseOutline(*store, r, *pid, runTestName(r, *names, *pid, *name, "caseProtocol", "CaseRow"), asked);
    });
}

// Has to stand behind both the stage that loads the case and the one that loads its protocol; it
// reads the two from the context and changes the case in place.
Middleware ProtocolCaseVersion(std::shared_ptr<store::CaseOutlineReader> store) {
    require(store, "Given test case store");
    return loader([store = std::move(store)](http::Request& r) -> handler::Status {
        const context::RequestContext* ctx = context::Find(r);
        if (!ctx || !ctx->Case) return {};
        // The context's protocol may be of either kind. For a sequence protocol, or none, get_if
        // or the null test fails and the request passes on with the case untouched.
        const auto* protocol = std::get_if<std::shared_ptr<test::CaseExecutionProtocol>>(&ctx->Protocol);
        if (!protocol || !*protocol) return {};
        // Fills the version the protocol was recorded for, which need not be the newest. The case
        // is shared with the context, so handlers behind see the filled version without another
        // AddToContext; an error is answered like that of any loader.
        return handler::FillVersion(*store, *ctx->Case, (*protocol)->TestVersion.TestVersion());
    });
}

// field names the form value that carries the version number, so one stage can serve forms that
// call it differently.
Middleware FormCaseVersion(std::shared_ptr<store::CaseOutlineReader> store, std::string field) {
    require(store, "Given test case store");
    return loader([store = std::move(store), field = std::move(field)](http::Request& r) -> handler::Status {
        const context::RequestContext* ctx = context::Find(r);
        if (!ctx || !ctx->Case) return {};
        // Version numbers start at 1, and the upper bound makes the later cast to int lossless. A
        // field that is absent, empty, 0 or not a number is no error: the case simply stays as it
        // was loaded, and "3" fills version 3.
        auto nr = handler::ParseSigned(r.FormValue(field), 1, std::numeric_limits<std::int32_t>::max());
        if (!nr) return {};
        return handler::FillVersion(*store, *ctx->Case, static_cast<int>(*nr));
    });
}

Middleware RunTestSequence(std::shared_ptr<store::TestSequenceStore> store,
                           std::shared_ptr<store::TestRowNamer> names) {
    require(store, "Given test sequence store");
    require(names, "Given test sequence store");
    return loader([store = std::move(store), names = std::move(names)](http::Request& r) -> handler::Status {
        auto name = getParam(r, "testsequence");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        auto pid = getProjectID(ctx ? ctx->Project : nullptr, r);
        if (!pid) return fail(pid.error());
        // The sequence counterpart of RunTestcase: the same rename rule, with the row read from
        // the form value seqProtocol under SequenceRow. A request without that field keeps the
        // address's name.
        const std::string now = runTestName(r, *names, *pid, *name, "seqProtocol", "SequenceRow");
        // Uses the shown query unconditionally, where TestSequence leaves the choice to whoever
        // builds the stage.
        auto s = getTestSequence(*store, id::NewTestID(*pid, now, false), r, true);
        if (!s) return fail(s.error());
        AddToContext(r, kTestSequenceKey, std::move(*s));
        return {};
    });
}

Middleware TestSequence(std::shared_ptr<store::TestSequenceStore> store, bool shown) {
    require(store, "Given test sequence store");
    return loader([store = std::move(store), shown](http::Request& r) -> handler::Status {
        auto name = getParam(r, "testsequence");
        if (!name) return fail(name.error());
        const context::RequestContext* ctx = context::Find(r);
        auto pid = getProjectID(ctx ? ctx->Project : nullptr, r);
        if (!pid) return fail(pid.error());
        // shown was fixed when the stage was built, so it holds for all requests of the route and
        // does not depend on the request.
        auto s = getTestSequence(*store, id::NewTestID(*pid, *name, false), r, shown);
        if (!s) return fail(s.error());
        AddToContext(r, kTestSequenceKey, std::move(*s));
        return {};
    });
}

namespace {

// The protocol of the ":protocol" number among those of the request's test: the test and its
// look-up tell case and sequence protocols apart.
template <class Store, class TestOf, class Lookup>
Middleware protocolLoader(std::shared_ptr<Store> store, TestOf testOf, Lookup lookup) {
    // testOf and lookup are copied into the stage, so they must own what they capture. testOf
    // takes the test from the context and may fail; lookup receives its result and asks the store.
    return loader([store = std::move(store), testOf, lookup](http::Request& r) -> handler::Status {
        auto param = getParam(r, "protocol");
        if (!param) return fail(param.error());
        // The number is checked before the test and the store are touched, so a malformed one
        // costs no query. Its refusal is a plain error text without a title or status of its own.
        auto nr = protocolNumber(*param);
        if (!nr) return fail(errors::Error(nr.error()));
        const context::RequestContext* ctx = context::Find(r);
        // What testOf yields is opaque here: CaseProtocol and SequenceProtocol give a test id,
        // OneCaseProtocol the loaded case itself. It just has to match the second parameter of
        // lookup.
        auto tid = testOf(ctx, r);
        if (!tid) return fail(tid.error());
        auto p = lookup(*store, *tid, *nr, r);
        if (!p) return fail(p.error());
        AddToContext(r, "protocol", std::move(*p));
        return {};
    });
}

}  // namespace

Middleware CaseProtocol(std::shared_ptr<store::CaseProtocolStore> store) {
    require(store, "Given case protocol store");
    return protocolLoader(
        std::move(store),
        [](const context::RequestContext* ctx, const http::Request& r) {
            // Reads the case that one of the test case stages left in the context; without one the
            // answer is an internal error, not a missing protocol.
            return getTestCaseID(ctx ? ctx->Case : nullptr, r);
        },
        [](store::CaseProtocolStore& s, const id::TestID& t, int nr, const http::Request& r) {
            return getCaseProtocol(s, t, nr, r);
        });
}

// Takes the short way of asking for a single protocol and keeps the full list as a fallback, so
// what the client is told on failure comes from the same code as in CaseProtocol.
Middleware OneCaseProtocol(std::shared_ptr<store::CaseProtocolByNumber> store,
                           std::shared_ptr<store::CaseProtocolStore> all) {
    require(store, "Given case protocol store");
    require(all, "Given case protocol store");
    return protocolLoader(
        std::move(store),
        [](const context::RequestContext* ctx,
           const http::Request& r) -> std::expected<std::shared_ptr<test::Case>, errors::Error> {
            if (ctx && ctx->Case) return ctx->Case;
            // Called with null, getTestCaseID has no value to return, so taking its error is
            // valid; this reuses its wording for a case that was not loaded.
            return std::unexpected(getTestCaseID(nullptr, r).error());
        },
        [all = std::move(all)](store::CaseProtocolByNumber& s, const std::shared_ptr<test::Case>& c, int nr,
                               const http::Request& r) {
            // Needs the loaded case and not merely its id, which is why testOf hands over the
            // pointer.
            auto got = s.GetCaseProtocolByNumber(*c, nr);
            if (got)
                return std::expected<std::shared_ptr<test::CaseExecutionProtocol>, errors::Error>(
                    std::make_shared<test::CaseExecutionProtocol>(std::move(*got)));
            // Any failure of the single look-up ends here, whether the protocol is absent or the
            // query failed. The search through the whole list then decides: it may still find the
            // number, or it answers 404 or the store's own error.
            return getCaseProtocol(*all, c->ID(), nr, r);
        });
}

Middleware SequenceProtocol(std::shared_ptr<store::SequenceProtocolStore> store) {
    require(store, "Given sequence protocol store");
    return protocolLoader(
        std::move(store),
        [](const context::RequestContext* ctx, const http::Request& r) {
            // The sequence must have been put into the context by TestSequence or RunTestSequence;
            // a null one becomes the internal error before any protocol is read.
            return getTestSequenceID(ctx ? ctx->Sequence : nullptr, r);
        },
        [](store::SequenceProtocolStore& s, const id::TestID& t, int nr, const http::Request& r) {
            return getSequenceProtocol(s, t, nr, r);
        });
}

}  // namespace qrv::web::middleware
