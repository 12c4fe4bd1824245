// The execution of a test sequence: the dispatch by "case" and "step", one progress meter over
// the whole run, the hand-over of each case to the case wizard, and the saving of the sequence
// protocol after the last case (refused, and nothing of it stored, for a forged list).
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/execution/execution.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::execution {
namespace {

namespace json = qrv::platform::json;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
using domain::id::ProtocolID;
using ::testing::HasSubstr;
using ::testing::Not;

// The public project "shop" of alice with the tester "tess"; the sequence "Smoke" runs "Login"
// (two steps), then "Logout" (one step), and has one version.
class SequenceRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }

    void SetUp() override {
        proj = std::make_shared<project::Project>(
            project::NewProject("shop", domain::id::ActorID("alice"), "A shop", domain::visibility::Public));
        proj->AddMember(domain::id::ActorID("tess"), project::RoleName("Tester"));
        tester = std::make_shared<domain::user::User>(domain::user::New("Tess Tester", "tess", "t@example.com", false));
        login = makeCase("Login", 2);
        logout = makeCase("Logout", 1);
        login.Id = 21;
        logout.Id = 22;
        cases->Put(login);
        cases->Put(logout);
        auto s = test::NewTestSequence("Smoke", "both", {{.Content = "Shop runs"}}, {}, {login, logout}, proj->ID());
        ASSERT_TRUE(s);
        smoke = std::make_shared<test::Sequence>(*s);
        smoke->Id = 31;
    }

    test::Case makeCase(const std::string& name, int steps) {
        test::Case c = test::NewTestCase(name, "", {}, {}, {},
                                         domain::duration::Duration(10 * domain::duration::Minute), proj->ID());
        for (int i = 1; i <= steps; ++i) c.TestCaseVersions.front().Steps.push_back(test::NewTestStep("Do", "See"));
        return c;
    }

    // A finished case protocol of the case's first version as the wizard posts it.
    static test::CaseExecutionProtocol finished(const test::Case& c, test::Result result) {
        test::CaseExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(c.ID(), 1);
        p.Result = result;
        p.StepProtocols = json::List<test::StepExecutionProtocol>::Make();
        for (std::size_t i = 0; i < c.TestCaseVersions.front().Steps.size(); ++i)
            p.StepProtocols.push_back({{}, "seen", result, "", true});
        return p;
    }
    static std::string caseProtocol(const test::Case& c, test::Result result) {
        return caseRunJSON(finished(c, result), c.Id);
    }

    // The row of a stored case protocol in the fake (its position, from 1); 999 for none.
    std::int64_t rowOf(const ProtocolID& id) {
        auto all = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
        for (std::size_t i = 0; all && i < all->size(); ++i)
            if ((*all)[i].ID() == id) return static_cast<std::int64_t>(i) + 1;
        return 999;
    }

    // Begins another run: the pages after it carry another token, as its start page drew.
    void newRun() {
        static int drawn = 0;
        runToken = fmt::format("{:032x}", ++drawn);
    }

    // The sequence run the pages carry, listing the case protocols saved so far with their rows.
    std::string sequenceProtocol(std::vector<ProtocolID> saved, int version = 1, const std::string& name = "Smoke") {
        sequenceRun run;
        run.runToken = runToken;
        run.protocol = prepareSequenceProtocol(tester.get(), smoke->SequenceVersions.front());
        run.protocol.TestVersion = domain::id::NewTestVersionID(domain::id::TestID(proj->ID(), name, false), version);
        run.protocol.SUTVersion = "1.0";
        run.sequenceRow = smoke->Id;
        for (auto& id : saved) {
            run.caseProtocolRows.push_back(rowOf(id));
            run.protocol.CaseExecutionProtocols.push_back(std::move(id));
        }
        return sequenceRunJSON(run);
    }

    ProtocolID saved(const test::Case& c, int nr) { return ProtocolID(domain::id::NewTestVersionID(c.ID(), 1), nr); }

    http::Request request(const std::string& method, http::Values form) {
        auto r = http::NewRequest(method, path, form.Encode(), {{"Content-Type", "application/x-www-form-urlencoded"}});
        context::AddToContext(r, "user", sender ? sender : tester);
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, context::kTestSequenceKey, smoke);
        return r;
    }

    http::ResponseRecorder post(http::Values form) {
        form.Set("isInSequenceExecution", "true");
        if (form.Get("duration").empty()) form.Set("duration", R"({"hours":0,"minutes":3,"seconds":0})");
        auto r = request("POST", std::move(form));
        SequenceExecutionParts parts{.caseProtocolLister = protocols,
                                     .caseProtocolStore = protocols,
                                     .sequenceProtocolAdder = protocols,
                                     .caseProtocols = protocols,
                                     .tcg = cases,
                                     .caseVersions = cases};
        return http::Serve(*Serve(std::make_shared<SequenceExecutionPost>(std::move(parts))), r);
    }

    http::ResponseRecorder at(int caseNr, int step, const std::string& seq = "", const std::string& cp = "") {
        http::Values f;
        f.Set("case", std::to_string(caseNr));
        f.Set("step", std::to_string(step));
        if (!seq.empty()) f.Set("seqProtocol", seq);
        if (!cp.empty()) f.Set("caseProtocol", cp);
        return post(std::move(f));
    }

    std::size_t storedSequenceProtocols() { return protocols->GetSequenceExecutionProtocols(smoke->ID())->size(); }
    std::size_t storedCaseProtocols() { return protocols->GetCaseExecutionProtocolsForProject(proj->ID())->size(); }

    std::shared_ptr<project::Project> proj;
    std::shared_ptr<domain::user::User> tester;
    std::shared_ptr<domain::user::User> sender;  // who sends the pages; none: the tester
    test::Case login, logout;
    std::shared_ptr<test::Sequence> smoke;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Protocols> protocols = std::make_shared<store::fakes::Protocols>();
    std::string runToken = std::string(32, 'a');
    std::string path = "/alice/shop/testsequences/Smoke/execute?fragment=true";
};

TEST(SequenceDispatch, ByCaseAndStep) {
    struct Row {
        int caseNr, step;
        SequencePage want;
    };
    const Row rows[] = {
        {0, 0, SequencePage::FirstCaseStart}, {0, 1, SequencePage::BackToSequence},  {0, 2, SequencePage::NotFound},
        {0, -2, SequencePage::NotFound},      {1, 0, SequencePage::CaseWizard},      {2, 7, SequencePage::CaseWizard},
        {3, 0, SequencePage::BackToSequence}, {3, -1, SequencePage::BackToSequence}, {4, 0, SequencePage::NotFound},
        {-1, 0, SequencePage::NotFound},      {-2, -2, SequencePage::NotFound},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sequenceDispatch(row.caseNr, row.step, 2), row.want) << row.caseNr << "/" << row.step;
    EXPECT_EQ(sequenceDispatch(1, 0, 0), SequencePage::BackToSequence);
    EXPECT_EQ(sequenceDispatch(std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::max()),
              SequencePage::CaseWizard);
}

// Two cases of 2 and 1 steps: 3 + 4 + 3 = 10 positions, one meter over the whole run; the
// sequence protocol is saved after the last case with both case protocols linked.
TEST_F(SequenceRun, ThroughBothCasesOnOneProgressMeter) {
    auto start = request("GET", {});
    auto w = http::Serve(*Serve(std::make_shared<SequenceStartPageGet>(protocols)), start);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr("1 of 10 · 10 %"));
    EXPECT_THAT(w.Body(), HasSubstr("Shop runs"));

    const std::string fresh = sequenceProtocol({});
    struct Page {
        int caseNr, step;
        const char* progress;
    };
    for (const Page& p : {Page{0, 0, "2 of 10 · 20 %"}, Page{1, 0, "3 of 10 · 30 %"}, Page{1, 1, "4 of 10 · 40 %"},
                          Page{1, 2, "5 of 10 · 50 %"}}) {
        // The summary of a case checks the case protocol the pages carry.
        auto page = at(p.caseNr, p.step, fresh, p.caseNr ? caseProtocol(login, test::Pass) : "");
        ASSERT_EQ(page.Code(), 200) << p.caseNr << "/" << p.step << page.Body();
        EXPECT_THAT(page.Body(), HasSubstr(p.progress)) << p.caseNr << "/" << p.step;
    }
    // The first case saved: the start page of the second carries the protocol on.
    auto second = at(1, 3, fresh, caseProtocol(login, test::Pass));
    ASSERT_EQ(second.Code(), 200) << second.Body();
    EXPECT_THAT(second.Body(), HasSubstr("6 of 10 · 60 %"));
    EXPECT_THAT(second.Body(), HasSubstr("Logout"));
    EXPECT_EQ(storedCaseProtocols(), 1u);
    EXPECT_EQ(storedSequenceProtocols(), 0u);

    const std::string afterLogin = sequenceProtocol({saved(login, 1)});
    EXPECT_THAT(at(2, 0, afterLogin, caseProtocol(logout, test::NotApplicable)).Body(), HasSubstr("7 of 10 · 70 %"));
    EXPECT_THAT(at(2, 1, afterLogin, caseProtocol(logout, test::NotApplicable)).Body(), HasSubstr("8 of 10 · 80 %"));
    auto summary = at(2, 2, afterLogin, caseProtocol(logout, test::NotApplicable));
    ASSERT_EQ(summary.Code(), 200) << summary.Body();
    EXPECT_THAT(summary.Body(), HasSubstr("9 of 10 · 90 %"));

    auto stored = protocols->GetSequenceExecutionProtocols(smoke->ID());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& seq = stored->front();
    EXPECT_EQ(seq.ProtocolNr, 1);
    EXPECT_EQ(seq.Result, test::PartiallySuccessful) << "Pass and NotApplicable";
    EXPECT_EQ(seq.UserName, "Tess Tester");
    EXPECT_FALSE(seq.ExecutionDate.IsZero());
    ASSERT_EQ(seq.CaseExecutionProtocols.size(), 2u);
    EXPECT_EQ(seq.CaseExecutionProtocols[0], saved(login, 1));
    EXPECT_EQ(seq.CaseExecutionProtocols[1], saved(logout, 1));
    EXPECT_EQ(protocols->LinkOf(saved(login, 1)), 1);
    EXPECT_EQ(protocols->LinkOf(saved(logout, 1)), 1);

    // Posted back, the summary leads to the sequence's page.
    auto back = at(0, 1);
    EXPECT_EQ(back.Code(), 303);
    EXPECT_EQ(back.ResultHeader().Get("Location"), "/alice/shop/testsequences/Smoke?fragment=true");
}

// The answer to a save is lost and the page sends it again, once after the other or from two
// connections at once: a middle case and the last case are each stored once, and the save sent
// again is answered as the first one was.
TEST_F(SequenceRun, ASaveSentAgainStoresOnceAndAnswersAsTheFirst) {
    const std::string fresh = sequenceProtocol({});
    auto first = at(1, 3, fresh, caseProtocol(login, test::Pass));
    ASSERT_EQ(first.Code(), 200) << first.Body();
    auto again = at(1, 3, fresh, caseProtocol(login, test::Fail));
    ASSERT_EQ(again.Code(), 200) << again.Body();
    EXPECT_EQ(again.Body(), first.Body());
    EXPECT_EQ(storedCaseProtocols(), 1u);

    const std::string afterLogin = sequenceProtocol({saved(login, 1)});
    auto done = at(2, 2, afterLogin, caseProtocol(logout, test::Pass));
    ASSERT_EQ(done.Code(), 200) << done.Body();
    auto doneAgain = at(2, 2, afterLogin, caseProtocol(logout, test::Fail));
    ASSERT_EQ(doneAgain.Code(), 200) << doneAgain.Body();
    EXPECT_EQ(doneAgain.Body(), done.Body());
    EXPECT_EQ(storedSequenceProtocols(), 1u);
    EXPECT_EQ(storedCaseProtocols(), 2u);
    auto stored = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
    ASSERT_TRUE(stored);
    for (const auto& p : *stored) {
        EXPECT_EQ(p.Result, test::Pass) << "what the first save recorded";
        EXPECT_EQ(protocols->LinkOf(p.ID()), 1);
    }
}

TEST_F(SequenceRun, TheWayBackKeepsTheEscapedNames) {
    path = "/alice/50%25%20off/testsequences/100%25%20done/execute?fragment=true";
    smoke->Name = "100% done";
    for (int caseNr : {0, 3}) {
        auto back = at(caseNr, caseNr ? 0 : 1);
        EXPECT_EQ(back.Code(), 303);
        EXPECT_EQ(back.ResultHeader().Get("Location"), "/alice/50%25%20off/testsequences/100%25%20done?fragment=true");
    }
    // Renamed during the run (the loader found it by its row): the way back leads to its name now.
    smoke->Name = "100% done, twice";
    auto back = at(0, 1);
    EXPECT_EQ(back.ResultHeader().Get("Location"),
              "/alice/50%25%20off/testsequences/100%25%20done%2C%20twice?fragment=true");
}

TEST_F(SequenceRun, PositionsOutsideTheRun) {
    EXPECT_EQ(at(3, 0).Code(), 303);
    EXPECT_EQ(at(4, 0).Code(), 404);
    EXPECT_EQ(at(0, 2).Code(), 404);
    EXPECT_EQ(at(-1, 0).Code(), 404);

    // A sequence without cases has no first case to start.
    smoke->SequenceVersions.front().Cases.clear();
    EXPECT_EQ(at(0, 0, sequenceProtocol({})).Code(), 404);
    EXPECT_EQ(at(1, 0).Code(), 303) << "case 1 of none is the position after the last";
}

// The last case's protocol is stored with the sequence protocol; a forged sequence protocol is
// refused with 400 and nothing of it stored or linked, the last case's protocol neither. Only
// the case protocols this run saved, at their positions, can be linked to it.
TEST_F(SequenceRun, ForgedSequenceProtocolsAreRefused) {
    // One honest run first, whose Login protocol (number 1) is then linked.
    ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
    ASSERT_EQ(at(2, 2, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass)).Code(), 200);
    ASSERT_EQ(storedSequenceProtocols(), 1u);
    // Unlinked Login protocols to forge with: number 2 saved by this run at its first position,
    // 3 by another sequence run, 4 by a run of Login on its own, 5 by this run at another position.
    newRun();
    const std::string other = std::string(32, 'b');
    for (const store::RunMark& mark :
         {store::RunMark{.token = runToken, .position = 1}, store::RunMark{.token = other, .position = 1},
          store::RunMark{.token = std::string(32, 'c'), .position = 0},
          store::RunMark{.token = runToken, .position = 3}}) {
        ASSERT_TRUE(protocols->AddCaseProtocolOfRun(login.Id, finished(login, test::Pass), mark));
    }

    // A protocol of this run's row may name the sequence by an older name (renamed during the
    // run), never another project.
    std::string otherProject = sequenceProtocol({saved(login, 2)});
    otherProject.replace(otherProject.find(R"("Owner":"alice")"), 15, R"("Owner":"mallory")");
    struct Row {
        const char* name;
        std::string seq;                // the wizard appends the Logout protocol it saves
        std::vector<test::Case> run{};  // the cases of the version, when not Login, Logout
    };
    const Row rows[] = {
        {"another project's sequence", otherProject},
        {"a version the sequence lacks", sequenceProtocol({saved(login, 2)}, 2)},
        {"fewer case protocols than cases", sequenceProtocol({})},
        {"a case protocol not stored", sequenceProtocol({saved(login, 99)})},
        {"a case protocol of another case at the position", sequenceProtocol({saved(logout, 1)})},
        {"a case protocol linked already", sequenceProtocol({saved(login, 1)})},
        {"a case protocol listed twice", sequenceProtocol({saved(login, 2), saved(login, 2)}), {login, login, logout}},
        {"a case protocol another run saved", sequenceProtocol({saved(login, 3)})},
        {"a case protocol of a run on its own", sequenceProtocol({saved(login, 4)})},
        {"a case protocol this run saved at another position", sequenceProtocol({saved(login, 5)})},
        {"another run's protocol after its own",
         sequenceProtocol({saved(login, 2), saved(login, 3)}),
         {login, login, logout}},
    };
    std::size_t cases = storedCaseProtocols();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        smoke->SequenceVersions.front().Cases =
            test::ListCases(row.run.empty() ? std::vector<test::Case>{login, logout} : row.run);
        const int last = static_cast<int>(smoke->SequenceVersions.front().Cases.size());
        auto w = at(last, 2, row.seq, caseProtocol(logout, test::Fail));
        EXPECT_EQ(w.Code(), 400) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr("Invalid sequence protocol"));
        EXPECT_EQ(storedSequenceProtocols(), 1u);
        EXPECT_EQ(storedCaseProtocols(), cases) << "nothing of the last case stays stored";
    }
    for (int nr : {2, 3, 4, 5}) EXPECT_EQ(protocols->LinkOf(saved(login, nr)), 0) << nr;

    // The honest run goes on after all that, and its sequence protocol takes the next number.
    smoke->SequenceVersions.front().Cases = test::ListCases({login, logout});
    auto done = at(2, 2, sequenceProtocol({saved(login, 2)}), caseProtocol(logout, test::Pass));
    ASSERT_EQ(done.Code(), 200) << done.Body();
    auto stored = protocols->GetSequenceExecutionProtocols(smoke->ID());
    ASSERT_TRUE(stored && stored->size() == 2u);
    EXPECT_EQ(stored->back().ProtocolNr, 2) << "the refusals took no number";
    EXPECT_EQ(stored->back().CaseExecutionProtocols.front(), saved(login, 2));
}

// The last case is deleted while the tester is on its summary: the version read now lists one
// case, and the final save posts for the second. It is refused with 409, saying so, never
// answered as a finished run; the first case's protocol stays.
TEST_F(SequenceRun, ACaseDeletedDuringTheRunIsRefusedNotAFinishedRun) {
    ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
    smoke->SequenceVersions.front().Cases = {login};
    auto w = at(2, 2, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass));
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_EQ(w.ResultHeader().Get("Location"), "");
    EXPECT_THAT(w.Body(), HasSubstr("The test case &#34;Logout&#34; was deleted during this run; the protocol of the "
                                    "test sequence was not saved. The protocols of its test cases saved before stay "
                                    "stored."));
    EXPECT_EQ(storedSequenceProtocols(), 0u);
    EXPECT_EQ(storedCaseProtocols(), 1u) << "the case protocol saved before stays";

    // Without a case protocol the position after the last still leads back to the sequence.
    EXPECT_EQ(at(2, 0, sequenceProtocol({saved(login, 1)})).Code(), 303);
}

// A run inside a sequence is pinned as a case run is: each case runs in the version its start
// page showed, by its row; its case protocols are linked by their rows, whatever their cases
// were renamed to; and whatever was deleted meanwhile refuses the save with 409, linking
// nothing.
TEST_F(SequenceRun, ARunKeepsItsRowsAndVersionsWhateverOthersEdit) {
    // Login edited to version 2 with three other steps after its start page showed version 1.
    test::Case edited = login;
    auto v2 = edited.TestCaseVersions.front();
    v2.VersionNr = 2;
    v2.Steps = {test::NewTestStep("NEW 1", "n"), test::NewTestStep("NEW 2", "n"), test::NewTestStep("NEW 3", "n")};
    edited.TestCaseVersions.insert(edited.TestCaseVersions.begin(), v2);
    smoke->SequenceVersions.front().Cases = {edited, logout};
    auto step = at(1, 1, sequenceProtocol({}), caseProtocol(login, test::Pass));
    ASSERT_EQ(step.Code(), 200) << step.Body();
    EXPECT_THAT(step.Body(), HasSubstr("Step 2 of 2"));
    EXPECT_THAT(step.Body(), Not(HasSubstr("NEW")));
    ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
    auto first = protocols->GetCaseExecutionProtocolsForProject(proj->ID());
    ASSERT_TRUE(first && first->size() == 1u);
    EXPECT_EQ(first->front().TestVersion.TestVersion(), 1);
    EXPECT_EQ(first->front().StepProtocols.size(), 2u) << "one result per step of the version executed";

    // The sequence's loader holds only the newest version of each listed case whole: the run's
    // version is read from the store.
    test::Case outlined = edited;
    outlined.TestCaseVersions.back() = test::CaseVersion{.VersionNr = 1, .Case = login.ID()};
    smoke->SequenceVersions.front().Cases = {outlined, logout};
    auto filled = at(1, 1, sequenceProtocol({}), caseProtocol(login, test::Pass));
    ASSERT_EQ(filled.Code(), 200) << filled.Body();
    EXPECT_THAT(filled.Body(), HasSubstr("Step 2 of 2"));
    EXPECT_THAT(filled.Body(), Not(HasSubstr("NEW")));

    // Renamed after its protocol was saved: the run still ends, linking it by its row.
    test::Case renamed = edited;
    renamed.Name = "Sign in";
    smoke->SequenceVersions.front().Cases = {renamed, logout};
    auto done = at(2, 2, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass));
    ASSERT_EQ(done.Code(), 200) << done.Body();
    EXPECT_EQ(storedSequenceProtocols(), 1u);
    EXPECT_EQ(protocols->LinkOf(saved(login, 1)), 1);
    EXPECT_EQ(protocols->LinkOf(saved(logout, 1)), 1);

    struct Row {
        const char* name;
        std::function<void()> meanwhile;
        std::string shows;
    };
    test::Case remade = logout;
    remade.Id = 77;
    const Row rows[] = {
        {"the last case deleted and made again",
         [&] {
             smoke->SequenceVersions.front().Cases = {login, remade};
         },
         "The test case &#34;Logout&#34; was deleted during this run"},
        {"the sequence deleted and made again", [&] { smoke->Id = 32; },
         "The test sequence &#34;Smoke&#34; was deleted during this run"},
        {"the first case deleted after its protocol was saved, seen by the store (last: it stays deleted)",
         [&] { protocols->CaseRowDeleted(login.Id); }, "The test case &#34;Login&#34; was deleted during this run"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        smoke->SequenceVersions.front().Cases = {login, logout};
        ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
        auto afterLogin =
            sequenceProtocol({ProtocolID(domain::id::NewTestVersionID(login.ID(), 1),
                                         protocols->GetCaseExecutionProtocols(login.ID())->back().ProtocolNr)});
        const std::size_t before = storedCaseProtocols();
        row.meanwhile();
        auto w = at(2, 2, afterLogin, caseProtocol(logout, test::Pass));
        EXPECT_EQ(w.Code(), 409) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr(row.shows));
        EXPECT_EQ(storedSequenceProtocols(), 1u) << "no sequence protocol stored";
        EXPECT_EQ(storedCaseProtocols(), before) << "nothing of the last case stored";
        EXPECT_EQ(protocols->LinkOf(ProtocolID(domain::id::NewTestVersionID(login.ID(), 1),
                                               protocols->GetCaseExecutionProtocols(login.ID())->back().ProtocolNr)),
                  0)
            << "nothing linked";
        smoke->Id = 31;
    }
}

// Login is edited to a version of three steps while a run of its version 1 (two steps) goes
// on: the meter keeps counting the steps the run shows, of the version each case is pinned to,
// and counts a case not yet begun in its newest version.
TEST_F(SequenceRun, TheMeterCountsTheVersionsTheRunIsPinnedTo) {
    test::Case edited = login;
    auto v2 = edited.TestCaseVersions.front();
    v2.VersionNr = 2;
    v2.Steps = {test::NewTestStep("NEW 1", "n"), test::NewTestStep("NEW 2", "n"), test::NewTestStep("NEW 3", "n")};
    edited.TestCaseVersions.insert(edited.TestCaseVersions.begin(), v2);
    smoke->SequenceVersions.front().Cases = {edited, logout};

    struct Page {
        const char* name;
        int caseNr, step;
        bool loginSaved;  // the run lists Login's protocol, saved by the page before
        std::string cp;
        const char* progress;
    };
    const std::string runOfLogin = caseProtocol(login, test::Pass), runOfLogout = caseProtocol(logout, test::Pass);
    const Page pages[] = {
        {"the first case's start page, begun after the edit", 0, 0, false, "", "2 of 11 · 18 %"},
        {"a step of the pinned version", 1, 1, false, runOfLogin, "4 of 10 · 40 %"},
        {"the next case's start page", 1, 3, false, runOfLogin, "6 of 10 · 60 %"},
        {"a step of the second case", 2, 0, true, runOfLogout, "7 of 10 · 70 %"},
        {"the sequence's summary", 2, 2, true, runOfLogout, "9 of 10 · 90 %"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.name);
        auto w = at(p.caseNr, p.step,
                    sequenceProtocol(p.loginSaved ? std::vector{saved(login, 1)} : std::vector<ProtocolID>{}), p.cp);
        ASSERT_EQ(w.Code(), 200) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr(p.progress));
    }
}

TEST_F(SequenceRun, StoreFailureAnswersSavingInputFailedWithoutSummary) {
    protocols->FailNext(store::fakes::Protocols::Op::AddSequenceProtocol, domain::errs::Error("disk full"));
    ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
    auto w = at(2, 2, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_THAT(w.Body(), HasSubstr("Saving input failed"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("Summary of the test sequence")));
    EXPECT_EQ(storedSequenceProtocols(), 0u);
    EXPECT_EQ(storedCaseProtocols(), 1u) << "the last case's protocol goes with the sequence protocol";
}

TEST_F(SequenceRun, OneCaseRollsUpToItsOwnResult) {
    smoke->SequenceVersions.front().Cases = {logout};
    auto w = at(1, 2, sequenceProtocol({}), caseProtocol(logout, test::NotApplicable));
    ASSERT_EQ(w.Code(), 200) << w.Body();
    auto stored = protocols->GetSequenceExecutionProtocols(smoke->ID());
    ASSERT_TRUE(stored && stored->size() == 1u);
    EXPECT_EQ(stored->front().Result, test::NotApplicable);
}

// Another account signed in on the same browser that may not execute in the project: the run's
// next page says whom to sign in as (409), not "Unauthorized Access", and stores nothing.
TEST_F(SequenceRun, AnotherAccountWithoutExecuteIsToldWhomToSignInAs) {
    sender = std::make_shared<domain::user::User>(domain::user::New("Sam", "sam", "s@example.com", false));
    sequenceRun run;
    run.protocol = prepareSequenceProtocol(tester.get(), smoke->SequenceVersions.front());
    run.sequenceRow = smoke->Id;
    run.begunBy = "tess";
    for (const auto& [caseNr, step] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 2}}) {
        SCOPED_TRACE(std::to_string(caseNr) + "/" + std::to_string(step));
        auto w = at(caseNr, step, sequenceRunJSON(run),
                    caseNr ? caseProtocol(caseNr == 1 ? login : logout, test::Pass) : "");
        EXPECT_EQ(w.Code(), 409) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr("This run was begun by another user; sign in as tess to continue."));
    }
    EXPECT_EQ(storedCaseProtocols(), 0u);
    // Without a run to go on, the permissions answer as always.
    EXPECT_EQ(at(0, 0, sequenceProtocol({})).Code(), 403);
}

// The sequence protocol's precondition results are those of the version executed: a list that
// does not fit is refused with 400 on the pages of the run, before a case protocol is stored,
// and at the final save; the own ones are stored with the version's texts.
TEST_F(SequenceRun, SequencePreconditionResultsAreTheExecutedVersionsOwn) {
    auto& v = smoke->SequenceVersions.front();
    v.Preconditions = {{41, 0, "Shop runs"}};
    const struct {
        const char* name;
        std::vector<test::Precondition> posted;
    } rows[] = {
        {"another project's precondition", {{7, 0, "SEQ SECRET: staging password pw-0815"}}},
        {"a case's precondition", {{1, 0, "A user exists"}}},
        {"one missing", {}},
        {"one more", {{41, 0, ""}, {42, 0, ""}}},
    };
    auto runWith = [&](const std::vector<test::Precondition>& posted, std::vector<ProtocolID> saved) {
        sequenceRun run;
        run.protocol = prepareSequenceProtocol(tester.get(), v);
        run.protocol.PreconditionResults = json::List<test::PreconditionResult>::Make();
        for (const auto& pre : posted) run.protocol.PreconditionResults.push_back({pre, "noted"});
        run.sequenceRow = smoke->Id;
        run.runToken = runToken;
        for (auto& id : saved) {
            run.caseProtocolRows.push_back(rowOf(id));
            run.protocol.CaseExecutionProtocols.push_back(std::move(id));
        }
        return sequenceRunJSON(run);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [caseNr, step] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 3}}) {
            auto w = at(caseNr, step, runWith(row.posted, {}), caseNr ? caseProtocol(login, test::Pass) : "");
            EXPECT_EQ(w.Code(), 400) << w.Body();
            EXPECT_THAT(w.Body(), HasSubstr("Invalid sequence protocol"));
            EXPECT_THAT(w.Body(), Not(HasSubstr("SECRET")));
        }
    }
    EXPECT_EQ(storedCaseProtocols(), 0u);

    ASSERT_EQ(at(1, 3, runWith({{41, 0, ""}}, {}), caseProtocol(login, test::Pass)).Code(), 200);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " at the final save");
        auto w = at(2, 2, runWith(row.posted, {saved(login, 1)}), caseProtocol(logout, test::Pass));
        EXPECT_EQ(w.Code(), 400) << w.Body();
        EXPECT_EQ(storedSequenceProtocols(), 0u);
    }
    auto ok = at(2, 2, runWith({{41, 0, "TOP SECRET: vault code 4711"}}, {saved(login, 1)}),
                 caseProtocol(logout, test::Pass));
    ASSERT_EQ(ok.Code(), 200) << ok.Body();
    auto stored = protocols->GetSequenceExecutionProtocols(smoke->ID());
    ASSERT_EQ(stored->size(), 1u);
    const std::vector<test::PreconditionResult> want = {{{41, 0, "Shop runs"}, "noted"}};
    EXPECT_EQ(std::vector<test::PreconditionResult>(stored->front().PreconditionResults), want);
}

// A case deleted at an earlier position than the one running: the refusal names the case that
// was deleted, not the one posted, whether the run's case now stands at an earlier position or
// the posted position lies past the version's cases. A case deleted that no saved protocol names
// is said to be one before this one.
TEST_F(SequenceRun, ADeletionEarlierInTheRunNamesTheCaseDeleted) {
    test::Case gamma = makeCase("Case Gamma", 1);
    gamma.Id = 23;
    cases->Put(gamma);
    smoke->SequenceVersions.front().Cases = test::ListCases({login, logout, gamma});
    ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
    ASSERT_EQ(at(2, 2, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass)).Code(), 200);
    // Login is deleted: the version lists Logout and Gamma.
    smoke->SequenceVersions.front().Cases = test::ListCases({logout, gamma});
    const struct {
        const char* name;
        int caseNr, step;
        std::string seq, cp;
        std::string shows;
    } rows[] = {
        {"at Gamma's summary", 3, 2, sequenceProtocol({saved(login, 1), saved(logout, 1)}),
         caseProtocol(gamma, test::Pass), "The test case &#34;Login&#34; was deleted during this run"},
        {"at Logout's step", 2, 1, sequenceProtocol({saved(login, 1)}), caseProtocol(logout, test::Pass),
         "The test case &#34;Login&#34; was deleted during this run"},
        {"no saved protocol names it", 3, 2, sequenceProtocol({}), caseProtocol(gamma, test::Pass),
         "A test case before this one in the test sequence"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = at(row.caseNr, row.step, row.seq, row.cp);
        EXPECT_EQ(w.Code(), 409) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr(row.shows));
        EXPECT_THAT(w.Body(), Not(HasSubstr("Case Gamma")));
    }
    EXPECT_EQ(storedCaseProtocols(), 2u);
    EXPECT_EQ(storedSequenceProtocols(), 0u);
}

// Renamed during its run, the sequence is the one of the run's row (the loader found it under its
// name now): the run goes on, whether its page posts to the old address or, having followed the
// rename, to the new one; its pages name the sequence as it is named now, and its protocol is
// stored under that name.
TEST_F(SequenceRun, ARunGoesOnWhenItsSequenceIsRenamed) {
    for (const char* posted : {"Smoke", "Smoke%20renamed"}) {
        SCOPED_TRACE(posted);
        smoke->Name = "Smoke";
        for (auto& v : smoke->SequenceVersions) v.Testsequence = smoke->ID();
        newRun();
        path = "/alice/shop/testsequences/Smoke/execute?fragment=true";
        ASSERT_EQ(at(1, 3, sequenceProtocol({}), caseProtocol(login, test::Pass)).Code(), 200);
        const auto first = protocols->GetCaseExecutionProtocolsForProject(proj->ID())->back().ID();

        smoke->Name = "Smoke renamed";
        for (auto& v : smoke->SequenceVersions) v.Testsequence = smoke->ID();
        const std::size_t before = storedSequenceProtocols();
        path = fmt::format("/alice/shop/testsequences/{}/execute?fragment=true", posted);
        // A page of the run after the rename names the sequence's new address, whichever it was
        // posted to.
        auto step = at(2, 0, sequenceProtocol({first}), caseProtocol(logout, test::Pass));
        ASSERT_EQ(step.Code(), 200) << step.Body();
        EXPECT_THAT(step.Body(), HasSubstr(R"(data-sequence-url="/alice/shop/testsequences/Smoke%20renamed/")"));
        EXPECT_THAT(step.Body(), HasSubstr(R"(data-sequence-name="Smoke renamed")"));
        EXPECT_THAT(step.Body(), Not(HasSubstr("testsequences/Smoke/")));

        auto w = at(2, 2, sequenceProtocol({first}), caseProtocol(logout, test::Pass));
        ASSERT_EQ(w.Code(), 200) << w.Body();
        EXPECT_THAT(w.Body(), HasSubstr(R"(data-execute-url="/alice/shop/testsequences/Smoke%20renamed/execute")"));
        EXPECT_THAT(w.Body(), Not(HasSubstr("testsequences/Smoke/")));
        auto stored = protocols->GetSequenceExecutionProtocols(smoke->ID());
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), before + 1);
        EXPECT_EQ(stored->back().TestVersion.Test(), "Smoke renamed");
    }
}

}  // namespace
}  // namespace qrv::web::handler::execution
