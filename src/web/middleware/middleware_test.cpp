/*
 * Runs the authentication stage and the path loaders against in-memory stores with scripted
 * outcomes, and checks four things: the status, the page text, the log line and what the request's
 * record holds afterwards. A test fills or breaks a fake, builds a request with its route
 * parameters set by hand, attaches by hand what an earlier stage would have left, and sends it
 * through one stage whose end counts its calls. The fixture catches log output through a sink, so
 * it has to be in place before a stage runs and gone before the fixture is. Later tests cover how
 * a run finds a renamed test, the rules of the record's setter, and a full chain that stops at its
 * first refusal.
 */
#include "web/middleware/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "store/cases.h"
#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/sequences.h"
#include "store/store.h"
#include "web/context/requestcontext.h"
#include "web/handler/entities.h"
#include "web/sessions/sessions.h"
#include "web/templates/templates.h"

namespace qrv::web::middleware {

namespace {

using sessions::SessionHandler;
using store::CaseProtocolStore;
using store::GroupRetriever;
using store::ProjectStore;
using store::SequenceProtocolStore;
using store::TestCaseStore;
using store::TestSequenceStore;
using store::UserRetriever;

namespace log = qrv::platform::log;
namespace id = domain::id;
using ::testing::HasSubstr;
using ::testing::Not;

// The macro has to be a string literal, since it is joined to the text behind it at compile time.
// The fixture hands this function's address to the templates, so the error pages are found
// whatever directory the tests start in.
std::string resources() { return QRV_SOURCE_DIR "/resources"; }

// A look-up's scripted outcome.
enum class Outcome { Found, NotFound, Failed };

// The shared body of the look-up fakes below. It implements no interface itself: a fake inherits a
// store interface and this class, and its Get forwards to get. Id needs an ordering for the map,
// and equality for comparing `asked` with an expected list.
template <class T, class Id>
class fakeGetter {
public:
    // Gives one of three outcomes: an error when failWith is set, an empty optional when the id
    // has no item, else a copy of the item.
    std::expected<std::optional<T>, Error> get(const Id& id) {
        // Recorded before the outcome is chosen, so failed and empty look-ups count too and a test
        // can tell that a store was asked at all.
        asked.push_back(id);
        // A scripted failure wins over an item of that id, so a test can break a store without
        // emptying it.
        if (failWith) return std::unexpected(Error(*failWith));
        auto it = items.find(id);
        if (it == items.end()) return std::optional<T>{};
        return std::optional<T>(it->second);
    }
    // Tests often write items[id].Name = "…", which first creates a default entry and then names
    // it, so naming is enough to make the id found.
    std::map<Id, T> items;
    // While set, every get fails with this text, which the tests then look for behind "Caused by"
    // in the log.
    std::optional<std::string> failWith;
    // The ids in the order they were asked for. Comparing the whole vector with a one-element list
    // checks both the id and that there was one look-up only.
    std::vector<Id> asked;
};

// Ignores the request and its cookies: the answer depends on the two fields alone, and failWith
// wins over user. Neither field set stands for an anonymous visitor.
struct fakeSession : SessionHandler {
    std::expected<std::optional<domain::user::User>, Error> GetCurrent(const http::Request&) override {
        if (failWith) return std::unexpected(Error(*failWith));
        return user;
    }
    std::optional<domain::user::User> user;
    std::optional<std::string> failWith;
};
// Takes the interface from one base and the scripted data from the other. Get is the virtual
// function the stage calls, get the shared look-up; the fakes for groups, projects, cases and
// sequences are built the same way.
struct fakeUsers : UserRetriever, fakeGetter<domain::user::User, id::ActorID> {
    std::expected<std::optional<domain::user::User>, Error> Get(const id::ActorID& i) override { return get(i); }
};
struct fakeGroups : GroupRetriever, fakeGetter<domain::group::Group, id::ActorID> {
    std::expected<std::optional<domain::group::Group>, Error> Get(const id::ActorID& i) override { return get(i); }
};
struct fakeProjects : ProjectStore, fakeGetter<domain::project::Project, id::ProjectID> {
    std::expected<std::optional<domain::project::Project>, Error> Get(const id::ProjectID& i) override {
        return get(i);
    }
};
struct fakeCases : TestCaseStore, fakeGetter<domain::test::Case, id::TestID> {
    std::expected<std::optional<domain::test::Case>, Error> Get(const id::TestID& i) override { return get(i); }
};
struct fakeSequences : TestSequenceStore, fakeGetter<domain::test::Sequence, id::TestID> {
    std::expected<std::optional<domain::test::Sequence>, Error> Get(const id::TestID& i) override { return get(i); }
};
// Returns the same list for whatever test is asked about, so the id a loader passed shows only in
// `asked`, and picking the protocol by number is left to the loader.
struct fakeCaseProtocols : CaseProtocolStore {
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const id::TestID& i) override {
        asked.push_back(i);
        if (failWith) return std::unexpected(Error(*failWith));
        return protocols;
    }
    std::vector<domain::test::CaseExecutionProtocol> protocols;
    std::optional<std::string> failWith;
    std::vector<id::TestID> asked;
};
// One protocol by number from the list of the fake above; one it lacks is an error, as the store
// answers.
struct fakeCaseProtocolByNumber : store::CaseProtocolByNumber {
    // Parameter and member share a name: the initialiser moves the parameter into the member. The
    // list fake is shared, not copied, so protocols or a failure set on it later count here as
    // well.
    explicit fakeCaseProtocolByNumber(std::shared_ptr<fakeCaseProtocols> all) : all(std::move(all)) {}
    std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseProtocolByNumber(const domain::test::Case&,
                                                                                      int nr) override {
        // Reads the failure of the shared list, so the single read and the read of all protocols
        // that follows it break together.
        if (all->failWith) return std::unexpected(Error(*all->failWith));
        // The first match wins, as is expected of the loader over the whole list; with two
        // protocols numbered 7 both ways have to end at the same one. The case argument is ignored
        // and nothing is recorded.
        for (const auto& p : all->protocols) {
            if (p.ProtocolNr == nr) return p;
        }
        return std::unexpected(Error("no case protocol with number " + std::to_string(nr)));
    }
    std::shared_ptr<fakeCaseProtocols> all;
};
// The counterpart for sequences: the whole list for any id, the id kept in `asked` even when the
// call then fails.
struct fakeSequenceProtocols : SequenceProtocolStore {
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const id::TestID& i) override {
        asked.push_back(i);
        if (failWith) return std::unexpected(Error(*failWith));
        return protocols;
    }
    std::vector<domain::test::SequenceExecutionProtocol> protocols;
    std::optional<std::string> failWith;
    std::vector<id::TestID> asked;
};

// The end of a chain: records that it ran.
struct recordingNext : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
        ++calls;
        w.WriteHeader(200);
    }
    // Adds up over all requests of a test unless the test resets it. Tests check it besides the
    // status, because it shows directly whether a stage passed the request on.
    int calls = 0;
};

domain::user::User userNamed(const std::string& name) {
    domain::user::User u;
    u.Name = name;
    u.DisplayName = name;
    return u;
}

// Owner and Name together give the project's id: a record holding projectOf("alice", "demo") makes
// the case and sequence loaders ask for ids under kProject.
domain::project::Project projectOf(const std::string& owner, const std::string& name) {
    domain::project::Project p;
    p.Owner = id::ActorID(owner);
    p.Name = name;
    return p;
}

// The project nearly all tests work in. It matches the path /alice/demo and the "{alice demo}" of
// the expected log lines, so changing it means changing those texts too.
const id::ProjectID kProject(id::ActorID("alice"), "demo");

// GoogleTest builds a new fixture for each test, so `lines` and `next` start out empty there.
// Within a test they keep growing, which is why the table-driven tests clear them at the top of a
// row.
class Stages : public ::testing::Test {
protected:
    // Set once for the suite, before its first test: refusals are answered with pages made from
    // the templates, and the body checks need their text.
    static void SetUpTestSuite() { templates::SetBasePathSource(&resources); }
    static void TearDownTestSuite() { templates::SetBasePathSource(nullptr); }
    // The lambda captures nothing and reaches the fixture through the context pointer. It stores
    // each line as a string of its own, because the view it is given need not outlive the call.
    void SetUp() override {
        log::SetSink([](std::string_view line, void* ctx) { static_cast<Stages*>(ctx)->lines.emplace_back(line); },
                     this);
    }
    // The sink holds a pointer to this fixture, so it is detached before the fixture is destroyed;
    // a later log call would otherwise write into a dead object.
    void TearDown() override { log::SetSink(nullptr, nullptr); }

    // Sends the request through one stage with `next` behind it. The request is taken by
    // reference, so what the stage attaches can be read from it afterwards and further stages can
    // be run on it; the recorder is new for each call.
    http::ResponseRecorder run(const Middleware& m, http::Request& r) {
        http::ResponseRecorder w;
        m(w, r, next);
        return w;
    }
    std::string logged() const {
        std::string all;
        for (const auto& l : lines) all += l;
        return all;
    }

    // One entry per call of the sink, not per line of text: a single entry holds the message,
    // "Created at", "Caused by" and the request dump, with line breaks between them.
    std::vector<std::string> lines;
    recordingNext next;
};

// Titles as the error page prints them.
std::string html(std::string s) {
    std::string out;
    // Replaces apostrophes only, which is what the titles compared here need: "doesn't" becomes
    // "doesn&#39;t". A title with other escaped characters, such as an ampersand, would need them
    // added.
    for (char c : s) out += c == '\'' ? std::string("&#39;") : std::string(1, c);
    return out;
}

// No router runs in these tests, so the parameters are attached directly. They are independent of
// the path, which stays /alice/demo whatever they say; the log checks for "GET /alice/demo" rely
// on that.
http::Request withParams(context::RouteParams params, std::string_view method = "GET") {
    auto r = http::NewRequest(method, "/alice/demo");
    context::SetRouteParams(r, std::move(params));
    return r;
}

// ---------------------------------------------------------------------------------------------

TEST_F(Stages, AuthAttachesUserOrAnonymousAndAnswersSessionErrors) {
    // The stage shares this object, so changing its fields between requests changes what the same
    // stage answers next.
    auto session = std::make_shared<fakeSession>();
    auto auth = Auth(session);

    // Anonymous: passes with no user, and the record says authentication ran.
    auto r = http::NewRequest("GET", "/explore");
    EXPECT_EQ(run(auth, r).Code(), 200);
    EXPECT_EQ(next.calls, 1);
    auto e = handler::GetContextEntities(r);
    EXPECT_TRUE(e.AuthRan);
    EXPECT_EQ(e.User, nullptr);

    session->user = userNamed("bob");
    auto signedIn = http::NewRequest("GET", "/explore");
    run(auth, signedIn);
    ASSERT_NE(handler::GetContextEntities(signedIn).User, nullptr);
    EXPECT_EQ(handler::GetContextEntities(signedIn).User->Name, "bob");
    EXPECT_EQ(next.calls, 2);
    EXPECT_TRUE(lines.empty());

    // The user set above is still there; the error has to win over it, so the request is refused
    // and not passed on as bob's.
    session->failWith = "securecookie: the value is not valid";
    auto spoiled = http::NewRequest("GET", "/explore", {}, {{"Cookie", "User-Session=forged"}});
    auto w = run(auth, spoiled);
    // Still 2 from the two requests that passed: the refused one did not reach the end of the
    // chain.
    EXPECT_EQ(next.calls, 2);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_THAT(w.Body(), HasSubstr("Invalid cookie!"));
    EXPECT_THAT(w.Body(), HasSubstr(std::string(kRemoveCookiesURL)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Auth: Couldn't get user information out of request.\n    Created at: "));
    EXPECT_THAT(lines[0], HasSubstr("    Caused by: securecookie: the value is not valid\nRequest was:\nGET /explore"));
    // The log line includes a dump of the request, but the value of its session cookie must not
    // appear there.
    EXPECT_THAT(lines[0], Not(HasSubstr("forged")));
    // A refused request gets no record at all, so nothing behind could take it for one on which
    // authentication ran.
    EXPECT_EQ(context::Find(spoiled), nullptr);
}

// The check belongs to building the stage, not to serving a request: no request is made here. The
// reason is logged as well as thrown, so exactly one line is expected.
TEST_F(Stages, AuthWithoutSessionHandlerEndsTheStart) {
    EXPECT_THROW(Auth(nullptr), std::invalid_argument);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Given session handler must not be nil!"));
}

TEST_F(Stages, ContainerPrefersUserThenGroupAndAnswersEachOutcome) {
    struct row {
        const char* name;
        Outcome users;
        Outcome groups;
        int status;
        const char* inBody;
        const char* inLog;
        const char* attached;  // "user", "group" or ""
    };
    // The group store counts only when the user store answered "none". In the row "user store
    // fails" the group alice exists and the answer is still 500: a failed user look-up must not be
    // taken for a missing user, or the group would be served in that user's place.
    const row rows[] = {
        {"user found", Outcome::Found, Outcome::Found, 200, "", "", "user"},
        {"group found", Outcome::NotFound, Outcome::Found, 200, "", "", "group"},
        {"neither", Outcome::NotFound, Outcome::NotFound, 400, "Requested container doesn&#39;t exist!",
         "Client request non-existent container 'alice'.", ""},
        {"user store fails", Outcome::Failed, Outcome::Found, 500, "We are sorry :/",
         "Unable to load container with id: 'alice'.", ""},
        {"group store fails", Outcome::NotFound, Outcome::Failed, 500, "We are sorry :/",
         "Unable to load container with id: 'alice'.", ""},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        lines.clear();
        next.calls = 0;
        auto users = std::make_shared<fakeUsers>();
        auto groups = std::make_shared<fakeGroups>();
        if (c.users == Outcome::Found) users->items[id::ActorID("alice")] = userNamed("alice");
        if (c.users == Outcome::Failed) users->failWith = "disk I/O error";
        if (c.groups == Outcome::Found) groups->items[id::ActorID("alice")].Name = "alice";
        if (c.groups == Outcome::Failed) groups->failWith = "disk I/O error";
        auto r = withParams({{"container", "alice"}});
        auto w = run(Container(users, groups), r);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_THAT(w.Body(), HasSubstr(c.inBody));
        EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0);
        if (c.status == 200) {
            EXPECT_TRUE(lines.empty());
            const auto& container = context::Find(r)->Container;
            // The container slot is a variant, so the two checks together show that the expected
            // kind is attached and the other is not.
            EXPECT_EQ(std::holds_alternative<std::shared_ptr<domain::user::User>>(container),
                      std::string(c.attached) == "user");
            EXPECT_EQ(std::holds_alternative<std::shared_ptr<domain::group::Group>>(container),
                      std::string(c.attached) == "group");
            // The same id comes out for a user and for a group, so later stages need not know
            // which kind owns the project.
            EXPECT_EQ(handler::GetContextEntities(r).ContainerID, id::ActorID("alice"));
        } else {
            // Each refusal writes one log entry. The 500 rows must name the store's error as the
            // cause, and the 400 row must carry the request dump.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr(std::string(c.inLog) + "\n    Created at: "));
            if (c.status == 500) {
                EXPECT_THAT(lines[0], HasSubstr("    Caused by: disk I/O error"));
            }
            if (c.status == 400) {
                EXPECT_THAT(lines[0], HasSubstr("Request was:\nGET /alice/demo"));
            }
        }
    }
}

TEST_F(Stages, ProjectLooksUpTheContainersProject) {
    struct row {
        const char* name;
        Outcome store;
        int status;
        const char* inLog;
    };
    const row rows[] = {
        {"found", Outcome::Found, 200, ""},
        {"not found", Outcome::NotFound, 404, "Client request non-existent project {alice demo}.\n    Created at: "},
        // The store reports a failed look-up as not found; the log keeps the cause.
        {"failed", Outcome::Failed, 404, "Client request non-existent project {alice demo}.\n    Created at: "},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        lines.clear();
        next.calls = 0;
        auto store = std::make_shared<fakeProjects>();
        if (c.store == Outcome::Found) store->items[kProject] = projectOf("alice", "demo");
        if (c.store == Outcome::Failed) store->failWith = "no owner with name \"alice\"";
        auto r = withParams({{"container", "alice"}, {"project", "demo"}});
        // Stands in for the Container stage. Project takes the owner from this attached value and
        // not from the ":container" parameter; without it the stage answers 500, as a test below
        // shows.
        AddToContext(r, "container", std::make_shared<domain::user::User>(userNamed("alice")));
        auto w = run(Project(store), r);
        EXPECT_EQ(w.Code(), c.status);
        // One look-up, for the project alice/demo, whatever its outcome.
        EXPECT_EQ(store->asked, std::vector<id::ProjectID>{kProject});
        if (c.status == 200) {
            EXPECT_EQ(next.calls, 1);
            ASSERT_NE(handler::GetContextEntities(r).Project, nullptr);
            EXPECT_EQ(handler::GetContextEntities(r).Project->Name, "demo");
            continue;
        }
        EXPECT_EQ(next.calls, 0);
        EXPECT_THAT(w.Body(), HasSubstr(html("The project you requested doesn't exist.")));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("Handler error. Status: Not Found\n"));
        EXPECT_THAT(lines[0], HasSubstr(c.inLog));
        // "Not found" and "failed" look the same to the client; only the failed look-up leaves a
        // "Caused by" in the log. Both sides of the comparison are booleans, so the check also
        // demands that a plain miss has no cause.
        EXPECT_EQ(lines[0].find("Caused by") != std::string::npos, c.store == Outcome::Failed);
    }
}

TEST_F(Stages, TestcaseAndTestSequenceLoadFromTheRequestsProject) {
    // The last argument says whether the id is a case's (true) or a sequence's (false). It is part
    // of the id, so a case and a sequence of the same name stay apart.
    const id::TestID caseID(kProject, "login", true);
    const id::TestID seqID(kProject, "smoke", false);
    for (Outcome o : {Outcome::Found, Outcome::NotFound, Outcome::Failed}) {
        SCOPED_TRACE(static_cast<int>(o));
        lines.clear();
        next.calls = 0;
        auto cases = std::make_shared<fakeCases>();
        auto seqs = std::make_shared<fakeSequences>();
        if (o == Outcome::Found) {
            cases->items[caseID].Name = "login";
            seqs->items[seqID].Name = "smoke";
        }
        // Assigns from right to left, so both stores fail with the same text.
        if (o == Outcome::Failed) cases->failWith = seqs->failWith = "database is locked";
        auto r = withParams({{"testcase", "login"}, {"testsequence", "smoke"}});
        AddToContext(r, "project", std::make_shared<domain::project::Project>(projectOf("alice", "demo")));

        // Both stages run on the same request and share `next`: two calls are expected when both
        // pass, and on refusal the case's log entry comes first, the sequence's second.
        auto wc = run(Testcase(cases), r);
        auto ws = run(TestSequence(seqs), r);
        EXPECT_EQ(cases->asked, std::vector<id::TestID>{caseID});
        EXPECT_EQ(seqs->asked, std::vector<id::TestID>{seqID});
        if (o == Outcome::Found) {
            EXPECT_EQ(wc.Code(), 200);
            EXPECT_EQ(ws.Code(), 200);
            EXPECT_EQ(next.calls, 2);
            auto e = handler::GetContextEntities(r);
            ASSERT_NE(e.Case, nullptr);
            ASSERT_NE(e.Sequence, nullptr);
            EXPECT_EQ(e.Case->Name, "login");
            EXPECT_EQ(e.Sequence->Name, "smoke");
            continue;
        }
        EXPECT_EQ(next.calls, 0);
        EXPECT_EQ(wc.Code(), 404);
        EXPECT_EQ(ws.Code(), 404);
        EXPECT_THAT(wc.Body(), HasSubstr(html("The testcase you requested doesn't exist.")));
        EXPECT_THAT(ws.Body(), HasSubstr(html("The sequence you requested doesn't exist.")));
        ASSERT_EQ(lines.size(), 2u);
        // The two loaders print the id differently, the case with field names and the sequence as
        // bare values. The texts are compared letter for letter, so making the formats alike
        // changes this test.
        EXPECT_THAT(lines[0], HasSubstr("Client request non-existent testcase {ProjectID:{ActorID:alice project:demo} "
                                        "test:login isCase:true}.\n    Created at: "));
        EXPECT_THAT(lines[1], HasSubstr("Client request non-existent testsequence {{alice demo} smoke false}.\n"
                                        "    Created at: "));
    }
}

TEST_F(Stages, LoadersWithoutTheirPredecessorOrParameterAnswer500) {
    struct row {
        const char* name;
        Middleware stage;
        context::RouteParams params;
        const char* title;
        const char* inLog;
    };
    // Each stage runs alone on a request that lacks what it needs. The last row has neither the
    // protocol parameter nor an attached case and expects the parameter's message, which fixes the
    // order of the checks: CaseProtocol looks at the parameter first.
    const std::vector<row> rows = {
        {"project without container",
         Project(std::make_shared<fakeProjects>()),
         {{"project", "demo"}},
         "We are sorry :/",
         "Given container is neither a group nor a user, but <<nil>>\n    Created at: "},
        {"testcase without project",
         Testcase(std::make_shared<fakeCases>()),
         {{"testcase", "x"}},
         "We are sorry :/",
         "Given project is not a project, but <<nil>>\n    Created at: "},
        {"sequence without project",
         TestSequence(std::make_shared<fakeSequences>()),
         {{"testsequence", "x"}},
         "We are sorry :/",
         "Given project is not a project, but <<nil>>"},
        {"case protocol without case",
         CaseProtocol(std::make_shared<fakeCaseProtocols>()),
         {{"protocol", "1"}},
         "We are sorry :/",
         "Given case is not a case, but <<nil>>"},
        {"sequence protocol without sequence",
         SequenceProtocol(std::make_shared<fakeSequenceProtocols>()),
         {{"protocol", "1"}},
         "We are sorry :/",
         "Given sequence is not a sequence, but <<nil>>"},
        {"no container parameter",
         Container(std::make_shared<fakeUsers>(), std::make_shared<fakeGroups>()),
         {},
         "We couldn&#39;t handle your request.",
         "The route parameter 'container' was not received while routing.\n    Created at: "},
        {"no protocol parameter",
         CaseProtocol(std::make_shared<fakeCaseProtocols>()),
         {{"testcase", "x"}},
         "We couldn&#39;t handle your request.",
         "The route parameter 'protocol' was not received while routing."},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        lines.clear();
        auto r = withParams(c.params);
        auto w = run(c.stage, r);
        EXPECT_EQ(w.Code(), 500);
        EXPECT_THAT(w.Body(), HasSubstr(c.title));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr(c.inLog));
        // The helpers take their position from a default argument, which is evaluated where they
        // are called. The log therefore has to name the loaders' source file and not the header
        // that declares the helpers.
        EXPECT_THAT(lines[0], HasSubstr("middleware.cpp:"));
    }
    // Checked once after the loop: the counter is not reset between rows, so a single stage that
    // passed its request on would show here.
    EXPECT_EQ(next.calls, 0);
}

TEST_F(Stages, CaseProtocolIsFoundByNumberAmongAllVersions) {
    auto store = std::make_shared<fakeCaseProtocols>();
    // Makes four protocols as pairs of version and number. The comment is built before the push,
    // so it ends in the protocol's index: "v1#0", "v1#1", "v2#2", "v2#3". With two protocols
    // numbered 7, it tells which of them was attached.
    for (auto [version, nr] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 7}, std::pair{2, 7}}) {
        domain::test::CaseExecutionProtocol p;
        p.TestVersion = id::TestVersionID(id::TestID(kProject, "login", true), version);
        p.ProtocolNr = nr;
        p.Comment = "v" + std::to_string(version) + "#" + std::to_string(store->protocols.size());
        store->protocols.push_back(p);
    }
    struct row {
        const char* param;
        int status;
        const char* comment;  // of the attached protocol
        const char* inLog;
    };
    // The parameter is read as a signed decimal int. Leading zeros and a plus sign are accepted,
    // so "007" and "+7" both give 7. "-1" is a valid number that no protocol has, hence 404; text
    // that is no number gives 500, and so does 2147483648, one above the largest 32-bit int. An
    // empty parameter counts as bad syntax, not as a missing one.
    const row rows[] = {
        {"1", 200, "v1#0", ""},
        {"7", 200, "v2#2", ""},  // the first of two with that number
        {"007", 200, "v2#2", ""},
        {"+7", 200, "v2#2", ""},
        {"-1", 404, "",
         "Client request non-existent protocol -1 for case {ProjectID:{ActorID:alice project:demo} "
         "test:login isCase:true}.\n    Created at: "},
        {"3", 404, "", "Client request non-existent protocol 3 for case"},
        {"abc", 500, "", "An unknown error occurred."},
        {"7.0", 500, "", "    Caused by: cannot read \"7.0\" as a protocol number: invalid syntax"},
        {"2147483648", 500, "", "    Caused by: cannot read \"2147483648\" as a protocol number: value out of range"},
        {"", 500, "", "invalid syntax"},
    };
    // The loader over all protocols of the case, and the one that reads the protocol alone.
    for (const auto& c : rows)
        for (bool alone : {false, true}) {
            SCOPED_TRACE(std::string(c.param) + (alone ? " (read alone)" : ""));
            lines.clear();
            next.calls = 0;
            auto r = withParams({{"protocol", c.param}});
            auto tc = std::make_shared<domain::test::Case>();
            tc->Project = kProject;
            tc->Name = "login";
            AddToContext(r, "testcase", tc);
            // Both loaders have to answer alike. For "3" the fake by number returns an error, so
            // OneCaseProtocol goes on to read the whole list, does not find 3 there either, and
            // ends at the same 404 and log text as CaseProtocol.
            auto w = run(
                alone ? OneCaseProtocol(std::make_shared<fakeCaseProtocolByNumber>(store), store) : CaseProtocol(store),
                r);
            EXPECT_EQ(w.Code(), c.status);
            if (c.status == 200) {
                auto e = handler::GetContextEntities(r);
                ASSERT_NE(e.CaseProtocol, nullptr);
                EXPECT_EQ(e.CaseProtocol->Comment, c.comment);
                EXPECT_EQ(e.SequenceProtocol, nullptr);
                EXPECT_EQ(next.calls, 1);
                continue;
            }
            EXPECT_EQ(next.calls, 0);
            if (c.status == 404) {
                EXPECT_THAT(w.Body(), HasSubstr(html("The protocol you requestsed doesn't exist")));
            }
            if (c.status == 500) {
                EXPECT_THAT(w.Body(), HasSubstr("Not yet recognized error!"));
            }
            // One entry also when the protocol is read alone: the failed single read that comes
            // before the fallback leaves no line of its own.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr(c.inLog));
        }
    // The attached protocol is a copy: changing it leaves the store's list alone.
    auto r = withParams({{"protocol", "1"}});
    auto tc = std::make_shared<domain::test::Case>();
    tc->Project = kProject;
    tc->Name = "login";
    AddToContext(r, "testcase", tc);
    run(CaseProtocol(store), r);
    handler::GetContextEntities(r).CaseProtocol->Comment = "changed";
    EXPECT_EQ(store->protocols[0].Comment, "v1#0");
}

// The outline and single versions of one whole case.
struct fakeOutlines : store::CaseOutlineReader {
    std::expected<std::optional<store::CaseOutline>, Error> GetCaseOutline(const id::TestID& i) override {
        // Nothing set, or an id that differs in project, name or kind, is "no such case" and not
        // an error; the loader turns it into 404.
        if (!whole || i != whole->ID()) return std::optional<store::CaseOutline>{};
        return store::OutlineCase(*whole);
    }
    std::expected<std::optional<domain::test::CaseVersion>, Error> GetCaseVersion(const domain::test::Case&,
                                                                                  int nr) override {
        // Recorded even when the case lacks the version, so `read` shows what a stage asked for
        // and not just what it got.
        read.push_back(nr);
        // Needs `whole` to be set: unlike the outline above, it reads the case without checking.
        // The stages come here after an outline was found, which implies that it is set.
        for (const auto& v : whole->TestCaseVersions) {
            if (v.VersionNr == nr) return v;
        }
        return std::optional<domain::test::CaseVersion>{};
    }
    std::optional<domain::test::Case> whole;
    std::vector<int> read;
};

TEST_F(Stages, TestcaseOutlineHoldsEveryHeaderAndTheAskedVersionWhole) {
    auto outlines = std::make_shared<fakeOutlines>();
    domain::test::Case c;
    c.Project = kProject;
    c.Name = "login";
    // Lists the versions newest first, 3, 2, 1. The message belongs to the header; description and
    // steps are content that an outline leaves out, so they show which versions were read whole.
    for (int nr = 3; nr >= 1; --nr) {
        domain::test::CaseVersion v;
        v.VersionNr = nr;
        v.Message = "change " + std::to_string(nr);
        v.Description = "all of " + std::to_string(nr);
        v.Steps = {domain::test::Step{.Action = "step of " + std::to_string(nr), .Index = 1}};
        // The id is made from project and name, so both have to be set on the case before this
        // line.
        v.Case = c.ID();
        c.TestCaseVersions.push_back(v);
    }
    outlines->whole = c;
    struct row {
        const char* target;
        bool asked;
        int protocolOf;          // the version of the protocol behind, 0 for none
        bool formVersion;        // whether FormCaseVersion of "testVersion" runs behind
        std::vector<int> whole;  // the versions with their content
    };
    // Rows with an empty list expect no read at all: versions 9 and 4 are not among the three
    // headers, and "2x" is no number. "%2B1" decodes to "+1" and is read as 1; the plus is escaped
    // because a bare one in a query stands for a space.
    const row rows[] = {
        {"/x", true, 0, false, {3}},  // the newest when none is asked
        {"/x?version=2", true, 0, false, {2}},
        {"/x?version=9", true, 0, false, {}},  // out of range: the page answers it
        {"/x", false, 0, false, {}},
        {"/x", false, 1, false, {1}},  // the protocol's version
        {"/x?testVersion=2", false, 0, true, {2}},
        {"/x?testVersion=%2B1", false, 0, true, {1}},
        {"/x?testVersion=2x", false, 0, true, {}},  // no number: the handler refuses it
        {"/x?testVersion=4", false, 0, true, {}},
    };
    for (const auto& w : rows) {
        SCOPED_TRACE(w.target);
        outlines->read.clear();
        auto r = http::NewRequest("GET", w.target);
        context::SetRouteParams(r, {{"testcase", "login"}});
        AddToContext(r, "project", std::make_shared<domain::project::Project>(projectOf("alice", "demo")));
        // Has to run first: the two stages below fill in a version of the case that this one
        // attached.
        ASSERT_EQ(run(TestcaseOutline(outlines, w.asked), r).Code(), 200);
        if (w.protocolOf) {
            // Stands in for the CaseProtocol stage. Only the version number in TestVersion matters
            // here, 1 in the row that uses it.
            auto p = std::make_shared<domain::test::CaseExecutionProtocol>();
            p->TestVersion = id::TestVersionID(c.ID(), w.protocolOf);
            AddToContext(r, "protocol", p);
            ASSERT_EQ(run(ProtocolCaseVersion(outlines), r).Code(), 200);
        }
        if (w.formVersion) ASSERT_EQ(run(FormCaseVersion(outlines, "testVersion"), r).Code(), 200);
        auto e = handler::GetContextEntities(r);
        ASSERT_NE(e.Case, nullptr);
        // Filling in a version replaces its header in place; the case still lists three versions
        // and not four.
        ASSERT_EQ(e.Case->TestCaseVersions.size(), 3u);
        // Compares the reads exactly: the one wanted version is read once, and no content is
        // fetched for the others.
        EXPECT_EQ(outlines->read, w.whole);
        for (const auto& v : e.Case->TestCaseVersions) {
            const bool whole = std::find(w.whole.begin(), w.whole.end(), v.VersionNr) != w.whole.end();
            EXPECT_EQ(v.Message, "change " + std::to_string(v.VersionNr));
            EXPECT_EQ(v.Steps.size(), whole ? 1u : 0u) << v.VersionNr;
            EXPECT_EQ(v.Description, whole ? "all of " + std::to_string(v.VersionNr) : "") << v.VersionNr;
        }
    }
    // A case the store lacks is the loader's 404.
    auto r = http::NewRequest("GET", "/x");
    context::SetRouteParams(r, {{"testcase", "logout"}});
    AddToContext(r, "project", std::make_shared<domain::project::Project>(projectOf("alice", "demo")));
    EXPECT_EQ(run(TestcaseOutline(outlines, true), r).Code(), 404);
}

// A run's POST finds its test by the row its form state names: renamed during the run, the case
// or sequence is loaded under its name now, also when a new one took the old name; a row the
// project does not hold, none named, or an unreadable state leave the address's name.
TEST_F(Stages, ARunsPostFindsTheRowItsFormStateNames) {
    auto cases = std::make_shared<store::fakes::Cases>();
    auto sequences = std::make_shared<store::fakes::Sequences>();
    const id::ProjectID other(id::ActorID("mallory"), "vault");
    // The row number is what a run's form state refers to. It stays with the case through a
    // rename, while the id made from project and name changes.
    auto caseNamed = [](const id::ProjectID& p, const std::string& name, std::int64_t row) {
        domain::test::Case c;
        c.Project = p;
        c.Name = name;
        c.Id = row;
        domain::test::CaseVersion v;
        v.VersionNr = 1;
        v.Case = c.ID();
        c.TestCaseVersions.push_back(v);
        return c;
    };
    auto sequenceNamed = [](const id::ProjectID& p, const std::string& name, std::int64_t row) {
        domain::test::Sequence s;
        s.Project = p;
        s.Name = name;
        s.Id = row;
        return s;
    };
    cases->Put(caseNamed(kProject, "Twin Case", 11));
    sequences->Put(sequenceNamed(kProject, "Smoke", 31));
    // Order matters from here on. The rename frees the old names, and only then are rows 12 and 32
    // stored under them. Afterwards row 11 is "Twin Case v2", row 12 is "Twin Case" and row 13
    // belongs to another project; the sequences 31, 32 and 33 are arranged likewise.
    ASSERT_TRUE(cases->Rename(id::TestID(kProject, "Twin Case", true), id::TestID(kProject, "Twin Case v2", true)));
    ASSERT_TRUE(sequences->Rename(id::TestID(kProject, "Smoke", false), id::TestID(kProject, "Smoke v2", false)));
    cases->Put(caseNamed(kProject, "Twin Case", 12));  // made under the old name during the run
    sequences->Put(sequenceNamed(kProject, "Smoke", 32));
    cases->Put(caseNamed(other, "Secret", 13));
    sequences->Put(sequenceNamed(other, "Secret run", 33));

    const struct {
        const char* name;
        std::string caseState, sequenceState;
        std::int64_t caseRow, sequenceRow;  // what is loaded
    } rows[] = {
        {"the renamed rows", R"({"CaseRow":11,"TestVersion":{}})", R"({"SequenceRow":31})", 11, 31},
        {"the rows under the old name", R"({"CaseRow":12})", R"({"SequenceRow":32})", 12, 32},
        {"another project's rows", R"({"CaseRow":13})", R"({"SequenceRow":33})", 12, 32},
        {"rows that are not there", R"({"CaseRow":99})", R"({"SequenceRow":99})", 12, 32},
        {"no row", R"({"CaseRow":0})", "", 12, 32},
        {"no state", "", "", 12, 32},
        {"no JSON", "{", "[1]", 12, 32},
        {"a row that is no number", R"({"CaseRow":"11"})", R"({"SequenceRow":31.5})", 12, 32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty state leaves the field out of the form altogether, so the "no state" row posts
        // an empty body.
        http::Values form;
        if (!row.caseState.empty()) form.Set("caseProtocol", row.caseState);
        if (!row.sequenceState.empty()) form.Set("seqProtocol", row.sequenceState);
        auto r = http::NewRequest("POST", "/alice/demo/x/execute", form.Encode(),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        // The address keeps the old names in every row, as it would for a page opened before the
        // rename.
        context::SetRouteParams(r, {{"testcase", "Twin Case"}, {"testsequence", "Smoke"}});
        AddToContext(r, "project", std::make_shared<domain::project::Project>(projectOf("alice", "demo")));
        // The fake is passed twice because it plays both parts: it tells which name a row has now
        // and it loads the case under that name.
        ASSERT_EQ(run(RunTestcase(cases, cases), r).Code(), 200);
        ASSERT_EQ(run(RunTestSequence(sequences, sequences), r).Code(), 200);
        auto e = handler::GetContextEntities(r);
        ASSERT_NE(e.Case, nullptr);
        ASSERT_NE(e.Sequence, nullptr);
        // Checks the row number as well as the name, since the case made later carries the name
        // the renamed one had.
        EXPECT_EQ(e.Case->Id, row.caseRow);
        EXPECT_EQ(e.Sequence->Id, row.sequenceRow);
        EXPECT_EQ(e.Case->Name, row.caseRow == 11 ? "Twin Case v2" : "Twin Case");
        EXPECT_EQ(e.Sequence->Name, row.sequenceRow == 31 ? "Smoke v2" : "Smoke");
    }

    // Renamed with no case under the old name, the run still finds its row; a deleted row is gone.
    ASSERT_TRUE(cases->Delete(caseNamed(kProject, "Twin Case", 12)));
    // Row 11 lives on as "Twin Case v2" and is found with 200. Row 12 was just deleted, so the
    // loader falls back to the address's "Twin Case"; no case has that name any more, and the
    // answer is 404.
    for (const auto& [state, code] : {std::pair{R"({"CaseRow":11})", 200}, std::pair{R"({"CaseRow":12})", 404}}) {
        http::Values form;
        form.Set("caseProtocol", state);
        auto r = http::NewRequest("POST", "/alice/demo/x/execute", form.Encode(),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        context::SetRouteParams(r, {{"testcase", "Twin Case"}});
        AddToContext(r, "project", std::make_shared<domain::project::Project>(projectOf("alice", "demo")));
        EXPECT_EQ(run(RunTestcase(cases, cases), r).Code(), code) << state;
    }
}

// A failing protocol store is a 500 with its cause in the log, unlike the project, case and
// sequence loaders above, which answer 404 for a failed look-up.
TEST_F(Stages, ProtocolStoreFailuresAreAnsweredAsTheyCome) {
    auto cases = std::make_shared<fakeCaseProtocols>();
    cases->failWith = "no project with name \"demo\"";
    auto seqs = std::make_shared<fakeSequenceProtocols>();
    seqs->failWith = "no project with name \"demo\"";
    auto r = withParams({{"protocol", "1"}});
    auto tc = std::make_shared<domain::test::Case>();
    tc->Project = kProject;
    tc->Name = "login";
    AddToContext(r, "testcase", tc);
    auto ts = std::make_shared<domain::test::Sequence>();
    ts->Project = kProject;
    ts->Name = "smoke";
    AddToContext(r, kTestSequenceKey, ts);
    // Case and sequence are both attached to the one request, so it serves all three stages. For
    // OneCaseProtocol the single read and the read of all protocols fail alike, because the two
    // fakes share failWith, and still only one line may be logged.
    for (const auto& stage : {CaseProtocol(cases), SequenceProtocol(seqs),
                              OneCaseProtocol(std::make_shared<fakeCaseProtocolByNumber>(cases), cases)}) {
        lines.clear();
        auto w = run(stage, r);
        EXPECT_EQ(w.Code(), 500);
        EXPECT_THAT(w.Body(), HasSubstr("Not yet recognized error!"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("    Caused by: no project with name \"demo\""));
    }
    // The sequence loader asked once, with an id marked as a sequence's.
    EXPECT_EQ(seqs->asked, std::vector<id::TestID>{id::TestID(kProject, "smoke", false)});
    EXPECT_EQ(next.calls, 0);
}

TEST_F(Stages, SequenceProtocolAttachesTheSequenceKind) {
    auto store = std::make_shared<fakeSequenceProtocols>();
    domain::test::SequenceExecutionProtocol p;
    p.ProtocolNr = 2;
    p.SUTVersion = "1.0";
    store->protocols = {p};
    auto r = withParams({{"protocol", "2"}});
    auto ts = std::make_shared<domain::test::Sequence>();
    ts->Project = kProject;
    ts->Name = "smoke";
    AddToContext(r, kTestSequenceKey, ts);
    // A case protocol attached before is replaced: the slot holds one kind.
    AddToContext(r, "protocol", std::make_shared<domain::test::CaseExecutionProtocol>());
    EXPECT_EQ(run(SequenceProtocol(store), r).Code(), 200);
    auto e = handler::GetContextEntities(r);
    EXPECT_EQ(e.CaseProtocol, nullptr);
    ASSERT_NE(e.SequenceProtocol, nullptr);
    EXPECT_EQ(e.SequenceProtocol->SUTVersion, "1.0");

    lines.clear();
    // A new request, because the first one already holds protocol 2. The store and the sequence
    // stay the same, so only the number makes the difference.
    auto missing = withParams({{"protocol", "3"}});
    AddToContext(missing, kTestSequenceKey, ts);
    auto w = run(SequenceProtocol(store), missing);
    EXPECT_EQ(w.Code(), 404);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Client request non-existent protocol 3 for sequence {ProjectID:{ActorID:alice "
                                    "project:demo} test:smoke isCase:false}."));
}

TEST_F(Stages, AddToContextKeepsKeysAndKindsApart) {
    auto r = http::NewRequest("GET", "/");
    AddToContext(r, "container", std::make_shared<domain::group::Group>());
    // A key that does not fit the value's kind, or that the record does not know, is refused when
    // the call runs, not when it compiles: the plain key is a string. A wrong key in a stage
    // therefore shows up as std::logic_error on the first request that reaches it.
    EXPECT_THROW(AddToContext(r, "testsequence", std::make_shared<domain::test::Case>()), std::logic_error);
    EXPECT_THROW(AddToContext(r, "project", std::make_shared<domain::test::Case>()), std::logic_error);
    EXPECT_THROW(AddToContext(r, "something", std::make_shared<domain::user::User>()), std::logic_error);
    EXPECT_THROW(AddToContext(r, testSequenceKey{"testcase"}, std::make_shared<domain::test::Sequence>()),
                 std::logic_error);
    // Only "user" marks the request as authenticated; no plain key is ever set.
    EXPECT_FALSE(context::Find(r)->AuthRan);
    EXPECT_EQ(r.Value("testsequence"), nullptr);
    EXPECT_EQ(r.Value("container"), nullptr);
    // The test sequence execution replaces the case as it moves on.
    AddToContext(r, "testcase", std::make_shared<domain::test::Case>());
    auto second = std::make_shared<domain::test::Case>();
    second->Name = "second";
    AddToContext(r, "testcase", second);
    EXPECT_EQ(handler::GetContextEntities(r).Case->Name, "second");
}

TEST_F(Stages, AChainRunsLoadersInOrderAndStopsAtTheFirstFailure) {
    auto users = std::make_shared<fakeUsers>();
    users->items[id::ActorID("alice")] = userNamed("alice");
    auto projects = std::make_shared<fakeProjects>();
    auto cases = std::make_shared<fakeCases>();
    auto final = std::make_shared<recordingNext>();
    // The stages run in the order of the list, each relying on what the one before attached:
    // Project needs the container, Testcase needs the project. `final` is an ordinary variable
    // name here.
    auto chain = handler::Chain({Auth(std::make_shared<fakeSession>()),
                                 Container(users, std::make_shared<fakeGroups>()), Project(projects), Testcase(cases)},
                                final);
    auto r = withParams({{"container", "alice"}, {"project", "demo"}, {"testcase", "login"}});
    auto w = http::Serve(*chain, r);
    // The project store is still empty, so Project refuses the request after Auth and Container
    // have passed it. The case store's empty `asked` shows that the loader behind did not run.
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(final->calls, 0);
    EXPECT_TRUE(cases->asked.empty());

    // The chain shares its stores with the test, so filling them now is enough for the same chain
    // to let a second request through.
    projects->items[kProject] = projectOf("alice", "demo");
    cases->items[id::TestID(kProject, "login", true)].Name = "login";
    auto ok = withParams({{"container", "alice"}, {"project", "demo"}, {"testcase", "login"}});
    EXPECT_EQ(http::Serve(*chain, ok).Code(), 200);
    // Counts both requests: the one call comes from the second.
    EXPECT_EQ(final->calls, 1);
    auto e = handler::GetContextEntities(ok);
    EXPECT_TRUE(e.AuthRan);
    EXPECT_EQ(e.ContainerID, id::ActorID("alice"));
    ASSERT_NE(e.Case, nullptr);
}

}  // namespace
}  // namespace qrv::web::middleware
