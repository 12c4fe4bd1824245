#include "web/handler/execution/execution.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/fakes/fakes.h"
#include "store/storeuploads/storeuploads.h"
#include <set>
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/middleware/middleware.h"
#include "web/handler/texts.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::execution {
namespace {

namespace fs = std::filesystem;
namespace json = qrv::platform::json;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
using ::testing::HasSubstr;
using ::testing::Not;

// A public project "shop" of alice with the member "tess" (a tester), its case "Login" of three
// steps in two versions and the case "Empty" without steps; requests carry what the loaders
// would have attached, and the real templates render the pages.
class ExecutionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }

    void SetUp() override {
        proj = std::make_shared<project::Project>(
            project::NewProject("shop", domain::id::ActorID("alice"), "A shop", domain::visibility::Public));
        proj->AddMember(domain::id::ActorID("tess"), project::RoleName("Tester"));
        tester = std::make_shared<domain::user::User>(domain::user::New("Tess Tester", "tess", "t@example.com", false));
        stranger = std::make_shared<domain::user::User>(domain::user::New("Sam", "sam", "s@example.com", false));
        login = std::make_shared<test::Case>(makeCase("Login", 3, 2));
        empty = std::make_shared<test::Case>(makeCase("Empty", 0, 1));
        login->Id = 11;
        empty->Id = 12;
        cases->Put(*login);
        cases->Put(*empty);
    }

    test::Case makeCase(const std::string& name, int steps, int versions) {
        test::Case c = test::NewTestCase(name, "Check the *form*", {test::Precondition{1, 0, "A user exists"}}, {}, {},
                                         domain::duration::Duration(90 * domain::duration::Minute), proj->ID());
        for (int i = 1; i <= steps; ++i)
            c.TestCaseVersions.front().Steps.push_back(
                test::NewTestStep("Do " + std::to_string(i), "See " + std::to_string(i)));
        for (int v = 2; v <= versions; ++v) {
            auto next = c.TestCaseVersions.front();
            next.VersionNr = v;
            c.TestCaseVersions.insert(c.TestCaseVersions.begin(), next);
        }
        return c;
    }

    http::Request request(const std::string& method, const std::string& target, http::Values form,
                          std::shared_ptr<domain::user::User> user, std::shared_ptr<test::Case> tc) {
        auto r =
            http::NewRequest(method, target, form.Encode(), {{"Content-Type", "application/x-www-form-urlencoded"}});
        context::AddToContext(r, "user", user);
        context::AddToContext(r, "project", proj);
        if (tc) context::AddToContext(r, "testcase", tc);
        return r;
    }

    // A finished protocol of the case's version as the wizard posts it, with the case row the
    // run began on, each of a run of its own.
    static std::string postedProtocol(const test::Case& c, int version, std::size_t steps, int result = 1) {
        return caseRunJSON(protocolOf(c, version, steps, result), c.Id, "", freshToken());
    }
    // A run token as the start page draws it, another each time.
    static std::string freshToken() {
        static int drawn = 0;
        return fmt::format("{:032x}", ++drawn);
    }
    static test::CaseExecutionProtocol protocolOf(const test::Case& c, int version, std::size_t steps, int result = 1) {
        test::CaseExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(c.ID(), version);
        p.SUTVersion = "1.0";
        p.Result = static_cast<test::Result>(result);
        p.UserName = "forged name";
        p.ProtocolNr = 77;
        p.StepProtocols = json::List<test::StepExecutionProtocol>::Make();
        for (std::size_t i = 0; i < steps; ++i) p.StepProtocols.push_back({{}, "seen", test::Pass, "", true});
        // One noted result per precondition of the version, as the start page hands them out.
        p.PreconditionResults = json::List<test::PreconditionResult>::Make();
        for (const auto& v : c.TestCaseVersions)
            if (v.VersionNr == version)
                for (const auto& pre : v.Preconditions) p.PreconditionResults.push_back({pre, "noted"});
        return p;
    }

    std::shared_ptr<CaseExecutionPost> post() {
        CaseExecutionParts parts;
        parts.protocolLister = protocols;
        parts.caseProtocolStore = protocols;
        parts.testCaseGetter = cases;
        return std::make_shared<CaseExecutionPost>(std::move(parts));
    }

    http::ResponseRecorder servePost(http::Values form, std::shared_ptr<test::Case> tc = nullptr,
                                     std::shared_ptr<domain::user::User> user = nullptr) {
        auto r = request("POST", "/alice/shop/testcases/" + (tc ? tc : login)->Name + "/execute?fragment=true",
                         std::move(form), user ? user : tester, tc ? tc : login);
        auto h = Serve(post());
        return http::Serve(*h, r);
    }

    std::size_t stored() { return protocols->GetCaseExecutionProtocolsForProject(proj->ID())->size(); }

    std::shared_ptr<project::Project> proj;
    std::shared_ptr<domain::user::User> tester, stranger;
    std::shared_ptr<test::Case> login, empty;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Protocols> protocols = std::make_shared<store::fakes::Protocols>();
};

TEST_F(ExecutionFixture, StartPageShowsTheFirstPositionAndAFreshProtocol) {
    auto r = request("GET", "/alice/shop/testcases/Login/execute?fragment=true", {}, tester, login);
    auto w = http::Serve(*Serve(std::make_shared<CaseStartPageGet>()), r);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr("1 of 6 · 16 %"));
    EXPECT_THAT(w.Body(), HasSubstr(R"(data-execution-page="start")"));
    EXPECT_THAT(w.Body(), HasSubstr("&#34;UserName&#34;:&#34;Tess Tester&#34;"));
    // The run's identity is drawn here, another for each start page.
    const std::string key = "{&#34;CaseRow&#34;:11,&#34;BegunBy&#34;:&#34;tess&#34;,&#34;RunToken&#34;:&#34;";
    auto tokenOf = [&](const std::string& body) {
        const auto at = body.find(key);
        return at == std::string::npos ? std::string() : body.substr(at + key.size(), 32);
    };
    const std::string token = tokenOf(w.Body());
    EXPECT_TRUE(isRunToken(token)) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr(key + token + "&#34;,&#34;TestVersion&#34;:"));
    auto again = request("GET", "/alice/shop/testcases/Login/execute?fragment=true", {}, tester, login);
    EXPECT_NE(tokenOf(http::Serve(*Serve(std::make_shared<CaseStartPageGet>()), again).Body()), token);
    EXPECT_THAT(w.Body(), HasSubstr("1 h 30 min"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("<html")));
}

// After a session ended, the run goes on only as the user who began it: another member signed
// in meanwhile is refused with 409 saying whom to sign in as, and nothing is stored; a run begun
// signed out names nobody and goes on as whoever sends it.
TEST_F(ExecutionFixture, ARunGoesOnOnlyAsTheUserWhoBeganIt) {
    proj->AddMember(domain::id::ActorID("otto"), project::RoleName("Tester"));
    auto otto = std::make_shared<domain::user::User>(domain::user::New("Otto <O>", "otto", "o@example.com", false));
    const struct {
        const char* name;
        std::string begunBy;
        std::shared_ptr<domain::user::User> sender;
        int code;
        const char* shows;
    } rows[] = {
        {"another user", "tess", otto, 409, "This run was begun by another user; sign in as tess to continue."},
        {"a name to escape", "<b>tess</b>", otto, 409, "sign in as &lt;b&gt;tess&lt;/b&gt; to continue."},
        // Compared before the permissions: an account that may not execute here gets the way back
        // too, not "Unauthorized Access".
        {"an account that may not execute here", "tess", stranger, 409,
         "This run was begun by another user; sign in as tess to continue."},
        {"the user who began it", "tess", tester, 303, ""},
        {"begun signed out", "", otto, 303, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = stored();
        http::Values form;
        form.Set("step", "4");
        form.Set("duration", R"({"hours":0,"minutes":1,"seconds":0})");
        form.Set("caseProtocol", caseRunJSON(protocolOf(*login, 2, 3), login->Id, row.begunBy, freshToken()));
        auto w = servePost(form, nullptr, row.sender);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 409) {
            EXPECT_THAT(w.Body(), HasSubstr(row.shows));
            EXPECT_EQ(stored(), before);
        } else {
            EXPECT_EQ(stored(), before + 1);
        }
    }
}

TEST_F(ExecutionFixture, DispatchByStepForThreeSteps) {
    struct Row {
        std::string step;
        int code;
        std::string marker;
    };
    const Row rows[] = {
        {"0", 200, R"(data-step="1")"},
        {"1", 200, R"(data-step="2")"},
        {"2", 200, R"(data-step="3")"},
        {"3", 200, R"(data-execution-page="summary")"},
        {"4", 303, ""},
        {"5", 404, "Couldn&#39;t get requested page!"},
        {"-1", 404, ""},
        {"-2", 404, ""},
        {"", 404, ""},
        {"x", 404, ""},
        {"2147483647", 404, ""},
    };
    const std::string progress[] = {"2 of 6 · 33 %", "3 of 6 · 50 %", "4 of 6 · 66 %", "5 of 6 · 83 %"};
    for (const auto& row : rows) {
        SCOPED_TRACE("step " + row.step);
        http::Values form;
        form.Set("step", row.step);
        form.Set("duration", R"({"hours":1,"minutes":75,"seconds":0})");
        form.Set("caseProtocol", postedProtocol(*login, 2, 3));
        auto w = servePost(form);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (!row.marker.empty()) {
            EXPECT_THAT(w.Body(), HasSubstr(row.marker));
        }
        const int s = row.step.empty() || row.step == "x" ? -2 : std::stoi(row.step);
        if (row.code == 200) {
            EXPECT_THAT(w.Body(), HasSubstr(progress[s]));
            // 1 h 75 min shows as 2 h 15 min.
            EXPECT_THAT(w.Body(), HasSubstr(R"(data-hours="2" data-minutes="15" data-seconds="0")"));
        }
        if (row.code == 303) {
            EXPECT_EQ(w.ResultHeader().Get("Location"), "/alice/shop/testcases/Login/?fragment=true");
        }
    }
    EXPECT_EQ(stored(), 1u);
}

TEST_F(ExecutionFixture, CaseWithoutStepsSavesAtOnce) {
    for (const char* step : {"0", "7", "-3", ""}) {
        http::Values form;
        form.Set("step", step);
        form.Set("caseProtocol", postedProtocol(*empty, 1, 0));
        auto w = servePost(form, empty);
        EXPECT_EQ(w.Code(), 303) << step << w.Body();
    }
    EXPECT_EQ(stored(), 4u);
}

TEST_F(ExecutionFixture, ProgressOfTheWorkedExamples) {
    EXPECT_EQ(progressPercent(1, 6), 16);
    EXPECT_EQ(progressPercent(5, 6), 83);
    std::vector<int> twoSteps;
    for (int cur = 1; cur <= 4; ++cur) twoSteps.push_back(progressPercent(cur, 5));
    EXPECT_EQ(twoSteps, (std::vector<int>{20, 40, 60, 80}));
    EXPECT_EQ(progressPercent(3, 0), 0);

    test::SequenceVersion seq;
    seq.Cases = {makeCase("Aaaa", 2, 1), makeCase("Bbbb", 0, 1), makeCase("Cccc", 1, 1)};
    EXPECT_EQ(totalWorkSteps(seq), 12);
    EXPECT_EQ(totalWorkStepsUpTo(seq, -1), 0);
    EXPECT_EQ(totalWorkStepsUpTo(seq, 0), 1);
    EXPECT_EQ(totalWorkStepsUpTo(seq, 1), 5);
    EXPECT_EQ(totalWorkStepsUpTo(seq, 2), 7);
    EXPECT_GT(totalWorkStepsUpTo(seq, std::numeric_limits<int>::max()), 0);

    const auto t = showTime(domain::duration::NewDuration(30, 75, 61));
    EXPECT_EQ(t.hours, 31);
    EXPECT_EQ(t.minutes, 16);
    EXPECT_EQ(t.seconds, 1);
}

TEST_F(ExecutionFixture, FormReaders) {
    auto r = http::NewRequest("POST", "/x", "step=x&case=&isInSequenceExecution=True&seqProtocol=",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(getFormValueInt(r, "step"), -1);
    EXPECT_EQ(getFormValueInt(r, "case"), -2);
    EXPECT_EQ(getFormValueInt(r, "missing"), -2);
    EXPECT_FALSE(inSequence(r));
    auto seq = GetCurrentSequenceProtocol(r);
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq, nullptr);
    EXPECT_FALSE(getCurrentDuration(r));
}

// The form state of a run reads back as written; a row that is no positive whole number names
// none, which every page of the run refuses.
TEST_F(ExecutionFixture, TheRunsFormStateReadsBackAndForgedRowsNameNone) {
    sequenceRun run{.protocol = {}, .sequenceRow = 31, .caseProtocolRows = {4, 9}};
    run.protocol.SUTVersion = "1.0";
    http::Values f;
    f.Set("seqProtocol", sequenceRunJSON(run));
    f.Set("caseProtocol", postedProtocol(*login, 2, 1));
    auto r = http::NewRequest("POST", "/x", f.Encode(), {{"Content-Type", "application/x-www-form-urlencoded"}});
    auto seq = getSequenceRun(r);
    ASSERT_TRUE(seq && *seq);
    EXPECT_EQ((*seq)->sequenceRow, 31);
    EXPECT_EQ((*seq)->caseProtocolRows, (std::vector<std::int64_t>{4, 9}));
    EXPECT_EQ((*seq)->protocol.SUTVersion, "1.0");
    auto c = getCaseRun(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->caseRow, 11);
    EXPECT_EQ(c->protocol.TestVersion.TestVersion(), 2);

    for (const char* forged : {"-3", "1.5", "\"11\"", "1e3", "99999999999999999999", "null"}) {
        SCOPED_TRACE(forged);
        std::string json = postedProtocol(*login, 2, 1);
        json.replace(json.find("11"), 2, forged);
        http::Values g;
        g.Set("caseProtocol", json);
        auto fr = http::NewRequest("POST", "/x", g.Encode(), {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto got = getCaseRun(fr);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->caseRow, 0);
        g.Set("step", "1");
        EXPECT_EQ(servePost(g).Code(), 400);
    }
}

TEST_F(ExecutionFixture, ForgedValuesAreRefusedAndStoreNothing) {
    auto with = [&](const std::string& json) {
        http::Values f;
        f.Set("step", "4");
        f.Set("caseProtocol", json);
        return f;
    };
    auto other = makeCase("Other", 3, 2);
    struct Row {
        const char* name;
        http::Values form;
        int code;
    };
    std::string negative = postedProtocol(*login, 1, 3);
    negative.replace(negative.find(R"("NeededTime":{"Duration":0})"), 27, R"("NeededTime":{"hours":-1})");
    std::string huge = postedProtocol(*login, 1, 3);
    huge.replace(huge.find(R"("NeededTime":{"Duration":0})"), 27, R"("NeededTime":{"hours":2147483647})");
    std::string badStep = postedProtocol(*login, 1, 3);
    badStep.replace(badStep.find(R"("Result":1,)"), 11, R"("Result":9,)");
    std::string otherOwner = postedProtocol(*login, 1, 3);
    otherOwner.replace(otherOwner.find(R"("Owner":"alice")"), 15, R"("Owner":"mallory")");
    std::string asSequence = postedProtocol(*login, 1, 3);
    asSequence.replace(asSequence.find(R"("isCase":"true")"), 15, R"("isCase":"false")");
    const Row rows[] = {
        {"not JSON", with("{no json"), 500},
        {"empty", with(""), 500},
        {"another test", with(postedProtocol(other, 1, 3)), 400},
        {"another owner", with(otherOwner), 400},
        {"a sequence", with(asSequence), 400},
        {"version 3 of 2", with(postedProtocol(*login, 3, 3)), 400},
        {"version 0", with(postedProtocol(*login, 0, 3)), 400},
        {"overall result 5", with(postedProtocol(*login, 1, 3, 5)), 400},
        {"overall result -1", with(postedProtocol(*login, 1, 3, -1)), 400},
        {"step result 9", with(badStep), 400},
        {"negative time", with(negative), 400},
        {"overflowing time", with(huge), 500},
        {"wrong JSON kind", with("[1,2]"), 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = servePost(row.form);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
    }
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(protocols->Calls(store::fakes::Protocols::Op::GetTestVersionProtocols), 0)
        << "no number is handed out for a refused protocol";

    // A forged "duration" on a step page is the decoder's error.
    http::Values f;
    f.Set("step", "1");
    f.Set("duration", "null}");
    f.Set("caseProtocol", postedProtocol(*login, 2, 0));
    EXPECT_EQ(servePost(f).Code(), 500);
}

// The final POST of a case run sent again (its answer lost) is answered as the first one and
// stores nothing more; one that carries no run the server began is refused with 400.
TEST_F(ExecutionFixture, ASaveSentAgainStoresOnceAndOneWithoutItsRunIsRefused) {
    const std::string token = freshToken();
    auto finalPost = [&](test::Result result) {
        http::Values f;
        f.Set("step", "4");
        f.Set("caseProtocol", caseRunJSON(protocolOf(*login, 2, 3, test::Integer(result)), login->Id, "", token));
        return servePost(f);
    };
    auto first = finalPost(test::Pass);
    ASSERT_EQ(first.Code(), 303) << first.Body();
    auto again = finalPost(test::Fail);
    EXPECT_EQ(again.Code(), 303) << again.Body();
    EXPECT_EQ(again.ResultHeader().Get("Location"), first.ResultHeader().Get("Location"));
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(protocols->GetCaseExecutionProtocols(login->ID())->front().Result, test::Pass);

    struct Row {
        const char* name;
        std::string token;
    } rows[] = {
        {"no token", ""},
        {"a token too short", std::string(31, 'a')},
        {"a token of other characters", std::string(31, 'a') + "G"},
        {"a token that is no text", "__number__"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string state = caseRunJSON(protocolOf(*login, 2, 3), login->Id, "", row.token);
        if (row.token == "__number__")
            state = caseRunJSON(protocolOf(*login, 2, 3), login->Id).insert(1, "\"RunToken\":7,");
        http::Values f;
        f.Set("step", "4");
        f.Set("caseProtocol", state);
        auto w = servePost(f);
        EXPECT_EQ(w.Code(), 400) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr("Invalid protocol"));
        EXPECT_EQ(stored(), 1u);
    }
}

TEST_F(ExecutionFixture, ServerSetsNumberDateAndTester) {
    for (int i = 0; i < 3; ++i) {
        http::Values f;
        f.Set("step", "4");
        f.Set("caseProtocol", postedProtocol(*login, 2, 3));
        ASSERT_EQ(servePost(f).Code(), 303);
    }
    auto all = protocols->GetCaseExecutionProtocols(login->ID());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*all)[i].ProtocolNr, i + 1);
        EXPECT_EQ((*all)[i].UserName, "Tess Tester");
        EXPECT_FALSE((*all)[i].ExecutionDate.IsZero());
        EXPECT_EQ((*all)[i].SUTVersion, "1.0");
    }

    // Numbered by the store, the numbers count on from the stored ones for any version of the
    // test (also after a restart: nothing of them is held in memory).
    for (int want : {4, 5}) {
        http::Values f;
        f.Set("step", "4");
        f.Set("version", "1");
        f.Set("caseProtocol", postedProtocol(*login, 1, 3));
        auto r = request("POST", "/alice/shop/testcases/Login/execute", f, tester, login);
        ASSERT_EQ(http::Serve(*Serve(post()), r).Code(), 303);
        EXPECT_EQ(protocols->GetCaseExecutionProtocols(login->ID())->back().ProtocolNr, want);
    }
}

TEST_F(ExecutionFixture, AlternatingVersionsShareTheCasesNumbers) {
    // Versions 1 and 2 executed in turn draw from one sequence of the case, so that each number
    // opens exactly the protocol it was given to.
    const std::vector<int> versions{1, 2, 1, 2};
    for (int v : versions) {
        http::Values f;
        f.Set("step", "4");
        f.Set("version", std::to_string(v));
        f.Set("caseProtocol", postedProtocol(*login, v, 3));
        ASSERT_EQ(servePost(f).Code(), 303);
    }
    auto all = protocols->GetCaseExecutionProtocols(login->ID());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), versions.size());
    store::CaseProtocolStore& view = *protocols;
    auto r = request("GET", "/alice/shop/testcases/Login/protocols", {}, tester, login);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        EXPECT_EQ((*all)[i].ProtocolNr, static_cast<int>(i) + 1);
        auto opened = middleware::getCaseProtocol(view, login->ID(), static_cast<int>(i) + 1, r);
        ASSERT_TRUE(opened) << "protocol " << i + 1;
        EXPECT_EQ((*opened)->TestVersion.TestVersion(), versions[i]) << "protocol " << i + 1;
        EXPECT_EQ(**opened, (*all)[i]);
    }
}

TEST_F(ExecutionFixture, ConcurrentSavesGetDistinctNumbers) {
    constexpr int kRuns = 16;
    std::vector<std::thread> runs;
    std::vector<int> codes(kRuns);
    auto handler = Serve(post());
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            http::Values f;
            f.Set("step", "4");
            f.Set("version", std::to_string(i % 2 + 1));
            f.Set("caseProtocol", postedProtocol(*login, i % 2 + 1, 3));  // both versions at once
            auto r = request("POST", "/alice/shop/testcases/Login/execute", f, tester, login);
            codes[i] = http::Serve(*handler, r).Code();
        });
    }
    for (auto& t : runs) t.join();
    std::set<int> numbers;
    auto saved = protocols->GetCaseExecutionProtocols(login->ID());
    ASSERT_TRUE(saved);
    for (const auto& p : *saved) numbers.insert(p.ProtocolNr);
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kRuns);
}

TEST_F(ExecutionFixture, SavingInsideASequenceOnTheCaseRouteAnswersEmpty) {
    for (const char* seq : {"", "not json", R"({"ProtocolNr":1})"}) {
        http::Values f;
        f.Set("step", "4");
        f.Set("isInSequenceExecution", "true");
        f.Set("seqProtocol", seq);
        f.Set("caseProtocol", postedProtocol(*login, 2, 3));
        auto w = servePost(f);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "");
    }
    EXPECT_EQ(stored(), 3u);
}

TEST_F(ExecutionFixture, StoreFailureIsSavingInputFailed) {
    protocols->FailNext(store::fakes::Protocols::Op::AddCaseProtocol, domain::errs::Error("disk full"));
    http::Values f;
    f.Set("step", "4");
    f.Set("version", "2");
    f.Set("caseProtocol", postedProtocol(*login, 2, 3));
    auto w = servePost(f);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_THAT(w.Body(), HasSubstr("Saving input failed"));
}

TEST_F(ExecutionFixture, SummaryRefusesAProtocolWithTooFewSteps) {
    http::Values f;
    f.Set("step", "3");
    f.Set("duration", "{}");
    f.Set("caseProtocol", postedProtocol(*login, 2, 2));
    EXPECT_EQ(servePost(f).Code(), 400);
    f.Set("caseProtocol", postedProtocol(*login, 2, 3));
    auto w = servePost(f);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_THAT(w.Body(), HasSubstr(R"(name="step" value="4")"));
}

// A run is pinned to the case row and the version its start page showed: an edit meanwhile does
// not change what its pages show or what it stores, and a case deleted and made again under
// the name never shows its steps to the run nor receives its protocol.
TEST_F(ExecutionFixture, ARunServesAndStoresTheCaseRowAndVersionItBeganOn) {
    // Version 3, saved by another user after the run began in version 2, has other steps.
    auto edited = std::make_shared<test::Case>(*login);
    auto v3 = edited->TestCaseVersions.front();
    v3.VersionNr = 3;
    v3.Steps = {test::NewTestStep("NEW step 1", "new"), test::NewTestStep("NEW step 2", "new")};
    edited->TestCaseVersions.insert(edited->TestCaseVersions.begin(), v3);
    // Deleted and made again under the name: another row, one other step.
    auto remade = std::make_shared<test::Case>(makeCase("Login", 1, 1));
    remade->Id = 99;
    remade->TestCaseVersions.front().Steps.front().Action = "Other case's step";

    struct Row {
        const char* name;
        std::shared_ptr<test::Case> found;  // what the request finds under the name
        std::string step;
        std::string protocol;
        std::string version;  // the page's "version"; empty: none
        int code;
        std::string shows;  // in the answer
        std::string hides;
    };
    const std::string tooFew = postedProtocol(*login, 2, 2);
    const Row rows[] = {
        {"edited: the step page of the run's version", edited, "1", postedProtocol(*login, 2, 1), "2", 200, "Do 2",
         "NEW step"},
        {"edited: its summary", edited, "3", postedProtocol(*login, 2, 3), "2", 200, "Do 3", "NEW step"},
        {"edited: saved in the run's version", edited, "4", postedProtocol(*login, 2, 3), "2", 303, "", ""},
        {"edited: one result per step of it", edited, "4", postedProtocol(*login, 2, 2), "2", 400, "", ""},
        {"a page of another version than the protocol", login, "1", postedProtocol(*login, 2, 1), "1", 400, "", ""},
        {"no case row", login, "1", json::Marshal(protocolOf(*login, 2, 1)), "2", 400, "", ""},
        {"no version named by the page", edited, "1", postedProtocol(*login, 2, 1), "", 400, "", "NEW step"},
        {"remade: a step page", remade, "1", postedProtocol(*login, 1, 1), "", 409,
         "The test case &#34;Login&#34; was deleted during this run; the protocol was not saved.", "Other case"},
        {"remade: the save", remade, "4", postedProtocol(*login, 1, 3), "", 409, "was deleted during this run", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        http::Values f;
        f.Set("step", row.step);
        f.Set("duration", "{}");
        if (!row.version.empty()) f.Set("version", row.version);
        f.Set("caseProtocol", row.protocol);
        auto w = servePost(f, row.found);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (!row.shows.empty()) EXPECT_THAT(w.Body(), HasSubstr(row.shows));
        if (!row.hides.empty()) EXPECT_THAT(w.Body(), Not(HasSubstr(row.hides)));
    }
    // Only the one save of the edited case's run: version 2, its three results, into row 11.
    auto all = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().TestVersion.TestVersion(), 2);
    EXPECT_EQ(all->front().StepProtocols.size(), 3u);
    EXPECT_EQ(protocols->CaseRowOf(all->front().ID()), 11);

    // A deletion the request did not see yet is the store's refusal: 409, nothing stored.
    protocols->CaseRowDeleted(login->Id);
    http::Values f;
    f.Set("step", "4");
    f.Set("version", "2");
    f.Set("caseProtocol", postedProtocol(*login, 2, 3));
    auto w = servePost(f);
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr("was deleted during this run"));
    EXPECT_EQ(stored(), 1u);
}

// A text beyond its limit is refused at the page where it was entered, named as the page labels
// it, and nothing is stored; the run goes on once it is shorter.
TEST_F(ExecutionFixture, TextsAreCheckedWhereTheyAreEnteredAndNamedByTheirLabels) {
    const std::string tooLong(kMaxTextBytes + 1, 'x');
    struct Row {
        const char* name;
        std::string step;  // the page posted
        std::function<void(test::CaseExecutionProtocol&)> fill;
        std::string label;
    };
    const Row rows[] = {
        {"observed behaviour on step 1", "1",
         [&](test::CaseExecutionProtocol& p) { p.StepProtocols[0].ObservedBehavior = tooLong; }, "Observed behaviour"},
        {"a step's comment on step 2", "2",
         [&](test::CaseExecutionProtocol& p) { p.StepProtocols[1].Comment = tooLong; }, "Comment"},
        {"a precondition's note on the start page", "0",
         [&](test::CaseExecutionProtocol& p) {
             p.PreconditionResults = {{test::Precondition{1, 0, "A user exists"}, tooLong}};
         },
         "Note on a precondition"},
        {"the SUT version on the start page", "0",
         [&](test::CaseExecutionProtocol& p) { p.SUTVersion = std::string(kMaxLineBytes + 1, 'v'); }, "Version"},
        {"the comment on the summary", "4", [&](test::CaseExecutionProtocol& p) { p.Comment = tooLong; }, "Comment"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int step = std::stoi(row.step);
        auto p = protocolOf(*login, 2, static_cast<std::size_t>(std::min(step, 3)));
        row.fill(p);
        http::Values f;
        f.Set("step", row.step);
        f.Set("duration", "{}");
        f.Set("caseProtocol", caseRunJSON(p, login->Id, "", freshToken()));
        auto w = servePost(f);
        EXPECT_EQ(w.Code(), 400) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr("The text of &#34;" + row.label + "&#34; may have at most"));
        EXPECT_THAT(w.Body(), Not(HasSubstr("caseProtocol.")));
    }
    EXPECT_EQ(stored(), 0u);
}

// The precondition results are those of the version executed: the server builds them from the
// version and takes only the notes from the client. An id that is not the version's at its
// position (another project's, another test's, a sequence's, an older version's), a missing or
// an extra result is refused with 400 on any page of the run, and nothing is stored.
TEST_F(ExecutionFixture, PreconditionResultsAreTheExecutedVersionsOwn) {
    const std::string token = freshToken();
    auto& v2 = login->TestCaseVersions.front();
    v2.Preconditions = {{5, 0, "A user exists"}, {6, 0, "The shop is open"}};
    login->TestCaseVersions.back().Preconditions = {{3, 0, "An older one"}};
    const test::Precondition otherProject{4711, 0, "TOP SECRET: vault code 4711"};
    const test::Precondition otherTest{1, 0, "A user exists"};  // the precondition of "Empty"
    const test::Precondition sequences{41, 0, "SEQ SECRET: staging password pw-0815"};
    const test::Precondition older{3, 0, "An older one"};
    const test::Precondition own5 = v2.Preconditions[0], own6 = v2.Preconditions[1];
    const struct {
        const char* name;
        std::vector<test::Precondition> posted;
    } rows[] = {
        {"another project's precondition", {own5, otherProject}},
        {"another test's precondition", {otherTest, own6}},
        {"a sequence's precondition", {own5, sequences}},
        {"an older version's precondition", {older, own6}},
        {"one missing", {own5}},
        {"none at all", {}},
        {"one more", {own5, own6, otherProject}},
        {"in another order", {own6, own5}},
    };
    for (const auto& row : rows) {
        for (const char* step : {"0", "2", "4"}) {
            SCOPED_TRACE(std::string(row.name) + " on the page of step " + step);
            auto p = protocolOf(*login, 2, std::string_view(step) == "4" ? 3 : 0);
            p.PreconditionResults = json::List<test::PreconditionResult>::Make();
            for (const auto& pre : row.posted) p.PreconditionResults.push_back({pre, "noted"});
            http::Values f;
            f.Set("step", step);
            f.Set("duration", "{}");
            f.Set("caseProtocol", caseRunJSON(p, login->Id, "tess", token));
            auto w = servePost(f);
            EXPECT_EQ(w.Code(), 400) << w.Body();
            EXPECT_THAT(w.Body(), HasSubstr("Invalid protocol"));
            EXPECT_THAT(w.Body(), Not(HasSubstr("SECRET")));
        }
    }
    EXPECT_EQ(stored(), 0u);

    // The own ones in order are stored with the version's texts, whatever text the client sent.
    auto p = protocolOf(*login, 2, 3);
    p.PreconditionResults = {{{5, 0, "TOP SECRET: vault code 4711"}, "yes"}, {{6, 7, ""}, "no"}};
    http::Values f;
    f.Set("step", "4");
    f.Set("duration", "{}");
    f.Set("caseProtocol", caseRunJSON(p, login->Id, "tess", token));
    ASSERT_EQ(servePost(f).Code(), 303);
    auto saved = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
    ASSERT_EQ(saved->size(), 1u);
    const std::vector<test::PreconditionResult> want = {{own5, "yes"}, {own6, "no"}};
    EXPECT_EQ(std::vector<test::PreconditionResult>(saved->front().PreconditionResults), want);
}

// Every page posts the whole run again: its form state may take at most kMaxRunBytes as the page
// sends it, checked on every page, so that the next page can always be sent. At the bound it
// passes; one byte beyond it is refused with 400 naming the limit as the page words it, nothing
// stored, and the same run with the text shortened goes on.
TEST_F(ExecutionFixture, ARunsFormStateStaysBelowWhatAPageCanSend) {
    EXPECT_EQ(formEncodedSize("az AZ09*-._"), 11u);
    EXPECT_EQ(formEncodedSize("ü\"\n~+%"), 21u);
    const std::string token = freshToken();

    // "~" is sent as three bytes. The bound needs more texts of 1 MiB than three steps hold: it is
    // reached with a case of twelve steps, filled from the first.
    for (int i = 4; i <= 12; ++i) login->TestCaseVersions.front().Steps.push_back(test::NewTestStep("Do", "See"));
    auto longRun = [&](std::size_t size, std::string_view step) {
        auto p = protocolOf(*login, 2, step == "13" ? 12 : 11);
        for (auto& s : p.StepProtocols) s.ObservedBehavior.clear();
        const std::size_t base = formEncodedSize(caseRunJSON(p, login->Id, "tess", token));
        std::size_t missing = size - base;
        p.StepProtocols[0].ObservedBehavior = std::string(missing % 3, 'a');
        missing -= missing % 3;
        for (auto& s : p.StepProtocols) {
            for (std::string* t : {&s.ObservedBehavior, &s.Comment}) {
                const std::size_t take = std::min(missing / 3, kMaxTextBytes - t->size());
                *t += std::string(take, '~');
                missing -= take * 3;
            }
        }
        EXPECT_EQ(missing, 0u);
        http::Values f;
        f.Set("step", std::string(step));
        f.Set("duration", "{}");
        const std::string state = caseRunJSON(p, login->Id, "tess", token);
        EXPECT_EQ(formEncodedSize(state), size);
        f.Set("caseProtocol", state);
        auto r = request("POST", "/alice/shop/testcases/Login/execute?fragment=true", std::move(f), tester, login);
        r.SetMaxFormBytes(2 * kMaxRunBytes);  // as the server's body limit allows
        return http::Serve(*Serve(post()), r);
    };
    for (const char* step : {"11", "13"}) {
        SCOPED_TRACE(std::string("the page after step ") + step);
        auto at = longRun(kMaxRunBytes, step);
        EXPECT_EQ(at.Code(), std::string_view(step) == "13" ? 303 : 200) << at.Body().substr(0, 400);
        auto beyond = longRun(kMaxRunBytes + 1, step);
        EXPECT_EQ(beyond.Code(), 400);
        EXPECT_THAT(beyond.Body(), HasSubstr("Run too large"));
        EXPECT_THAT(beyond.Body(), HasSubstr("may take at most 32 MiB (33554432 bytes) together as the page sends "
                                             "them; with this text they take 33554433 bytes."));
    }
    EXPECT_EQ(stored(), 1u) << "only the run at the bound was saved";
}

// Renamed during its run, the case is the one of the run's row (the loader found it under its
// name now, whatever case took the old name): the save stores into it under its name now and
// leads to its page there, although the page posted to the old address.
TEST_F(ExecutionFixture, ARunGoesOnWhenItsCaseIsRenamed) {
    const std::string begun = postedProtocol(*login, 2, 3);  // names "Login"
    auto renamed = std::make_shared<test::Case>(*login);
    renamed->Name = "Login, fixed";
    http::Values f;
    f.Set("step", "4");
    f.Set("duration", "{}");
    f.Set("caseProtocol", begun);
    auto r = request("POST", "/alice/shop/testcases/Login/execute?fragment=true", f, tester, renamed);
    auto w = http::Serve(*Serve(post()), r);
    ASSERT_EQ(w.Code(), 303) << w.Body();
    EXPECT_EQ(w.ResultHeader().Get("Location"), "/alice/shop/testcases/Login%2C%20fixed/?fragment=true");
    auto saved = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().TestVersion.Test(), "Login, fixed");
    // Not renamed, the way back is the address's own.
    auto again = request("POST", "/alice/shop/testcases/Login/execute?fragment=true", f, tester, login);
    EXPECT_EQ(http::Serve(*Serve(post()), again).ResultHeader().Get("Location"),
              "/alice/shop/testcases/Login/?fragment=true");
}

TEST(FieldLabels, EveryRefusalNamesTheFieldAsThePageLabelsIt) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"caseProtocol.StepProtocols.ObservedBehavior", "Observed behaviour"},
        {"InputTestCaseDescription", "Description"},
        {"inputTestSequenceDescription", "Description"},
        {"InputSteps.Actual", "Action"},
        {"InputSteps.Expected", "Expected result"},
        {"seqProtocol.SUTVariant", "Variant"},
        {"commentText", "Comment"},
        {"Some.Unknown.Key", "Key"},
    };
    for (const auto& [key, label] : rows) EXPECT_EQ(FieldLabel(key), label) << key;
}

TEST_F(ExecutionFixture, Permissions) {
    auto startFor = [&](std::shared_ptr<domain::user::User> u) {
        auto r = request("GET", "/alice/shop/testcases/Login/execute", {}, u, login);
        return http::Serve(*Serve(std::make_shared<CaseStartPageGet>()), r).Code();
    };
    EXPECT_EQ(startFor(tester), 200);
    EXPECT_EQ(startFor(stranger), 403);
    EXPECT_EQ(startFor(nullptr), 403);

    http::Values f;
    f.Set("step", "0");
    f.Set("duration", "{}");
    EXPECT_EQ(servePost(f, login, stranger).Code(), 403);
    auto anonymous = request("POST", "/alice/shop/testcases/Login/execute", f, nullptr, login);
    auto ended = http::Serve(*Serve(post()), anonymous);
    EXPECT_EQ(ended.Code(), 401) << "no user: the session ended during the run";
    EXPECT_THAT(ended.Body(), HasSubstr("Your session has ended"));
    auto noCase = request("POST", "/alice/shop/testcases/Login/execute", f, tester, nullptr);
    EXPECT_EQ(http::Serve(*Serve(post()), noCase).Code(), 500);

    proj->Visibility = domain::visibility::Private;
    EXPECT_EQ(startFor(stranger), 403);
    EXPECT_EQ(startFor(tester), 200);
}

TEST_F(ExecutionFixture, HostileNamesAreEscaped) {
    auto hostile = std::make_shared<test::Case>(makeCase(R"(<script>alert("x")</script>)", 1, 1));
    hostile->TestCaseVersions.front().Steps.front().Action = "<img src=x onerror=alert(1)>";
    hostile->Id = 5;
    auto r = request("GET", "/alice/shop/testcases/x/execute?fragment=true", {}, tester, hostile);
    auto w = http::Serve(*Serve(std::make_shared<CaseStartPageGet>()), r);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), Not(HasSubstr("<script>alert")));
    EXPECT_THAT(w.Body(), HasSubstr("&lt;script&gt;alert"));

    http::Values f;
    f.Set("step", "0");
    f.Set("duration", "{}");
    f.Set("caseProtocol", postedProtocol(*hostile, 1, 0));
    auto step = request("POST", "/alice/shop/testcases/x/execute?fragment=true", f, tester, hostile);
    auto sw = http::Serve(*Serve(post()), step);
    ASSERT_EQ(sw.Code(), 200) << sw.Body();
    EXPECT_THAT(sw.Body(), Not(HasSubstr("onerror")));
}

TEST_F(ExecutionFixture, WritesPagesForALook) {
    // The rendered pages go to the build folder, so that they can be looked at in a browser.
    const fs::path out = fs::path(QRV_BINARY_DIR) / "pages" / "execution";
    fs::create_directories(out);
    auto save = [&](const std::string& name, const http::ResponseRecorder& w) {
        ASSERT_EQ(w.Code(), 200) << name << w.Body();
        std::ofstream(out / name) << w.Body();
    };
    auto start = request("GET", "/alice/shop/testcases/Login/execute", {}, tester, login);
    save("start.html", http::Serve(*Serve(std::make_shared<CaseStartPageGet>()), start));
    http::Values f;
    f.Set("step", "1");
    f.Set("duration", R"({"minutes":3,"seconds":12})");
    f.Set("caseProtocol", postedProtocol(*login, 2, 1));
    auto step = request("POST", "/alice/shop/testcases/Login/execute", f, tester, login);
    save("step.html", http::Serve(*Serve(post()), step));
    f.Set("step", "3");
    f.Set("caseProtocol", postedProtocol(*login, 2, 3));
    auto summary = request("POST", "/alice/shop/testcases/Login/execute", f, tester, login);
    save("summary.html", http::Serve(*Serve(post()), summary));
}

// ---- upload

class UploadFixture : public ExecutionFixture {
protected:
    void SetUp() override {
        ExecutionFixture::SetUp();
        storage = fs::temp_directory_path() / ("qrv-upload-test-" + std::to_string(::getpid()));
        fs::remove_all(storage);
    }
    void TearDown() override { fs::remove_all(storage); }

    http::ResponseRecorder send(const std::string& name, const std::string& source,
                                std::shared_ptr<domain::user::User> user = nullptr, bool signedIn = true) {
        const std::string boundary = "XyZ";
        std::string body;
        for (const auto& [k, v] :
             {std::pair{std::string("uploadSrc"), source}, std::pair{std::string("uploadName"), name}}) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        auto r = http::NewRequest("POST", "/alice/shop/testcases/Login/execute/upload", body,
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
        r.SetMaxFormBytes(std::size_t{64} << 20);  // as the server sets it from its body limit
        if (signedIn) context::AddToContext(r, "user", user ? user : tester);
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, "testcase", login);
        return http::Serve(*Serve(std::make_shared<UploadPost>(storage.string())), r);
    }

    std::size_t files() {
        std::size_t n = 0;
        if (fs::exists(storage))
            for (const auto& e : fs::recursive_directory_iterator(storage)) n += e.is_regular_file();
        return n;
    }

    fs::path storage;
};

TEST_F(UploadFixture, WritesTheFileAndAnswersItsPath) {
    auto w = send("../x.txt", "data:text/plain;base64,aGVsbG8=");
    ASSERT_EQ(w.Code(), 200) << w.Body();
    std::string path;
    ASSERT_TRUE(json::Unmarshal(w.Body(), path));
    EXPECT_EQ(path.front(), '/');
    EXPECT_THAT(path, testing::EndsWith("/uploads/1_x.txt"));
    EXPECT_EQ(w.Header().Get("Content-Type"), "");
    std::ifstream in(path.substr(1));
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "hello");

    // A name longer than a file name may be is stored shortened, number and extension kept.
    w = send(std::string(300, 'n') + ".txt", "data:text/plain;base64,aGVsbG8=");
    ASSERT_EQ(w.Code(), 200) << w.Body();
    ASSERT_TRUE(json::Unmarshal(w.Body(), path));
    const std::string stored = fs::path(path).filename().string();
    EXPECT_THAT(stored, testing::StartsWith("2_nnn"));
    EXPECT_THAT(stored, testing::EndsWith("n.txt"));
    EXPECT_LE(stored.size(), store::storeuploads::kMaxFileNameBytes);
    EXPECT_TRUE(fs::exists(path.substr(1)));
}

TEST_F(UploadFixture, RefusesNamelessTooLargeAndUnauthorised) {
    for (const char* name : {"", ".", "..", "a/..", "dir\\"}) {
        EXPECT_EQ(send(name, "data:text/plain;base64,aGVsbG8=").Code(), 400) << name;
    }
    std::string big = "data:application/octet-stream;base64,";
    big.append((store::storeuploads::kMaxUploadBytes / 3 + 1) * 4, 'A');
    EXPECT_EQ(send("big.bin", big).Code(), 413);
    EXPECT_EQ(send("x.txt", "data:text/plain;base64,aGVsbG8=", stranger).Code(), 403);
    // The session ended during the run: said so, as the run's pages say it, for the page to sign
    // in again and send the file once more.
    auto ended = send("x.txt", "data:text/plain;base64,aGVsbG8=", nullptr, false);
    EXPECT_EQ(ended.Code(), 401);
    EXPECT_THAT(ended.Body(), testing::HasSubstr("Your session has ended"));
    EXPECT_EQ(send("x.txt", "no data url").Code(), 500);
    EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace qrv::web::handler::execution
