/*
 * Sends JSON bodies to the creation handler and compares the answer with what reaches a fake case
 * store. The fixture's post runs one request through a new handler, and stored looks a case up by
 * name in the fixture's project. The fake lives as long as the test, so cases from earlier posts
 * count as existing for later ones. Besides the accepted case, the tests cover names, durations,
 * rights, unknown SUT versions, store failures and two creations at once.
 */
#include "web/handler/creation/cases.h"

#include <thread>

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::creation {
namespace {

using namespace casetest;

class CaseCreation : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        // One object under two types: cases gives access to the fake's own helpers such as Put and
        // FailNext, store is what the handler gets.
        cases = std::make_shared<store::fakes::Cases>();
        store = cases;
    }

    http::ResponseRecorder post(std::string body, std::shared_ptr<domain::user::User> user) {
        auto r = MakeRequest("POST", path, std::move(body), std::move(user), project);
        http::ResponseRecorder w;
        // The same store is passed as adder and as existence checker, so a saved case is seen by
        // the next name check.
        CasePost handler(store, store);
        Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    http::ResponseRecorder post(std::string body) { return post(std::move(body), MakeUser("owner")); }

    // A store error and a missing case both come back as nullopt.
    std::optional<test::Case> stored(const std::string& name) {
        auto c = cases->Get(domain::id::NewTestID(project->ID(), name, true));
        return c ? *c : std::nullopt;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<store::fakes::Cases> cases;
    std::shared_ptr<CaseStore> store;
    // A test may replace the path to see its effect on the redirect; the project itself comes from
    // the request's context.
    std::string path = "/owner/Shop/testcases/save";
};

std::string named(std::string_view name) {
    // Marshal adds the quotes and escapes the name, so any name gives valid JSON.
    return std::string(R"({"InputTestCaseName": )") + json::Marshal(std::string(name)) + "}";
}

TEST_F(CaseCreation, TheWayBackKeepsTheEscapedNames) {
    // The escaped form of "50% off". The redirect has to keep it as sent: decoded, the percent
    // sign and the blank would break the address, and escaped again, %25 would become %2525.
    path = "/owner/50%25%20off/testcases/save";
    auto w = post(named("100% done"));
    ASSERT_EQ(w.Code(), 303) << w.Body();
    EXPECT_EQ(w.Header().Get("Location"), "/owner/50%25%20off/testcases?fragment=true");
}

TEST_F(CaseCreation, StoresTheWholeCaseAndSendsTheBrowserToTheList) {
    // The first key is in lower case and the last is unknown: keys match without regard to case,
    // and unknown ones are ignored.
    auto w = post(R"({
        "inputtestcasename": "  Login works  ",
        "InputTestCaseDescription": " Check **login** ",
        "InputTestCasePreconditions": ["  a user exists", "the shop runs"],
        "InputTestCaseLabels": [{"Name": "smoke", "Description": "quick", "Color": "ff0000"}],
        "InputHours": 0, "InputMinutes": 90,
        "InputTestCaseSUTVersions": {"1.0": {"Name": "1.0", "Variants": [{"Name": "Windows"}]}},
        "InputSteps": [{"ID": 3, "Actual": " open ", "Expected": "form"}, {"ID": 1, "Actual": "b", "Expected": ""},
                       {"ID": 1, "Actual": "c", "Expected": "d"}],
        "Unknown": true})");
    ASSERT_EQ(w.Code(), 303) << w.Body();
    // The header carries the trimmed name, percent-encoded.
    EXPECT_EQ(w.Header().Get("newName"), "Login%20works");
    EXPECT_EQ(w.Header().Get("Location"), "/owner/Shop/testcases?fragment=true");

    auto c = stored("Login works");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->TestCaseVersions.size(), 1u);
    const auto& v = c->TestCaseVersions.front();
    EXPECT_EQ(v.VersionNr, 1);
    EXPECT_EQ(v.Message, "Initial test case created");
    EXPECT_EQ(v.Description, "Check **login**");
    // 0 hours and 90 minutes are carried over into 1 hour 30 minutes.
    EXPECT_EQ(v.Duration, domain::duration::NewDuration(1, 30, 0));
    ASSERT_EQ(v.Preconditions.size(), 2u);
    // Name and description are trimmed, but the text of a precondition keeps its leading blanks.
    EXPECT_EQ(v.Preconditions[0].Content, "  a user exists");
    ASSERT_EQ(v.Steps.size(), 3u);
    // Steps stay in the order sent, with their IDs as index and their text untrimmed. Neither
    // sorting nor renumbering takes place: 3, 1, 1 stays so, repetition included.
    EXPECT_EQ(v.Steps[0], (test::Step{" open ", "form", 3}));
    EXPECT_EQ(v.Steps[1].Index, 1);
    EXPECT_EQ(v.Steps[2], (test::Step{"c", "d", 1}));
    ASSERT_EQ(v.Versions.count("1.0"), 1u);
    EXPECT_EQ(v.Versions.at("1.0")->Variants, (std::vector<project::Variant>{{"Windows"}}));
    ASSERT_EQ(c->Labels.size(), 1u);
    EXPECT_EQ(c->Labels[0].Name, "smoke");
}

TEST_F(CaseCreation, AbsentListsGiveNoStepsAndNoPreconditions) {
    ASSERT_EQ(post(named("Bare case")).Code(), 303);
    auto c = stored("Bare case");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->TestCaseVersions.front().Steps.empty());
    EXPECT_TRUE(c->TestCaseVersions.front().Preconditions.empty());
}

TEST_F(CaseCreation, NameAnswers) {
    cases->Put(MakeCase(*project, "Taken", 1));
    auto other = MakeProject();
    other->Name = "Other";
    // Belongs to another project. Names are unique per project only, so "Elsewhere" may still be
    // created in this one.
    cases->Put(MakeCase(*other, "Elsewhere", 1));
    struct Row {
        std::string name;
        int code;
        const char* message;  // in the answer's body
    };
    // Length and existence are judged after trimming: "  abc   " has eight characters but counts
    // as three, and " Taken " meets the existing case.
    const Row rows[] = {
        {"abcd", 303, ""},
        {"  abcd2  ", 303, ""},
        {"abc", 400, "The name should contain at least four characters."},
        {"  abc   ", 400, "The name should contain at least four characters."},
        {"", 400, "The name should contain at least four characters."},
        {"Taken", 400, "The given name already exists."},
        {" Taken ", 400, "The given name already exists."},
        {"Elsewhere", 303, ""},
        // One of the domain's forbidden characters: the handler answers with the domain's refusal.
        {"a/bcd", 400, "The given name contains the forbidden character '/'. Please remove"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The count grows with each accepted row, so a refusal is compared with the value just
        // before it.
        const int before = cases->Calls(store::fakes::Cases::Op::Add);
        auto w = post(named(row.name));
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 400) {
            EXPECT_TRUE(Contains(w.Body(), "Invalid name")) << w.Body();
            EXPECT_TRUE(Contains(w.Body(), row.message)) << w.Body();
            EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), before) << "nothing is stored";
        }
    }
    // The store would save into an existing row of the same name; the old text shows that the
    // refused posts did not get that far.
    EXPECT_EQ(stored("Taken")->TestCaseVersions.front().Description, "text 1") << "the existing case is intact";
}

TEST_F(CaseCreation, DurationAnswers) {
    struct Row {
        std::string hours, minutes;
        int code;
        domain::duration::Duration want;
    };
    // Hours and minutes are pasted into the body as raw JSON, which allows null, fractions and
    // strings. Whole numbers out of range are a refused duration with 400, while a value of the
    // wrong kind fails the decoding and gives 500. 2562048 hours are about 9.2233728e18 ns, just
    // above the limit of about 9.2233720e18.
    const Row rows[] = {
        {"0", "90", 303, domain::duration::NewDuration(1, 30, 0)},
        {"2", "0", 303, domain::duration::NewDuration(2, 0, 0)},
        {"null", "5", 303, domain::duration::NewDuration(0, 5, 0)},
        {"-1", "0", 400, {}},
        {"0", "-1", 400, {}},
        {"2562048", "0", 400, {}},                  // beyond 2^63 ns
        {"0", "153722868", 400, {}},                // beyond 2^63 ns in minutes
        {"99999999999999999999999", "0", 400, {}},  // beyond any integer
        {"-99999999999999999999999", "0", 400, {}},
        {"1.5", "0", 500, {}},
        {"\"2\"", "0", 500, {}},
    };
    // Gives each row a name of its own; otherwise later rows would be refused as duplicates, or
    // stored would find the case of an earlier row.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hours + " h " + row.minutes + " min");
        const std::string name = "Timed case " + std::to_string(n++);
        auto w = post(R"({"InputTestCaseName": ")" + name + R"(", "InputHours": )" + row.hours +
                      R"(, "InputMinutes": )" + row.minutes + "}");
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        auto c = stored(name);
        if (row.code == 303) {
            ASSERT_TRUE(c);
            EXPECT_EQ(c->TestCaseVersions.front().Duration, row.want);
        } else {
            EXPECT_FALSE(c) << "nothing is stored";
        }
        if (row.code == 400) {
            EXPECT_TRUE(Contains(w.Body(), "Invalid Test Duration")) << w.Body();
        }
        if (row.code == 500) {
            EXPECT_TRUE(Contains(w.Body(), "Not yet recognized error!")) << w.Body();
        }
    }
}

TEST_F(CaseCreation, RefusedRequests) {
    struct Row {
        const char* what;
        std::string body;
        std::shared_ptr<domain::user::User> user;
        int code;
    };
    // The accepted row has to stay last: once "Some case" is stored, the check that a refused row
    // left no such case would fail.
    const Row rows[] = {
        {"anonymous", named("Some case"), nullptr, 403},
        {"a tester lacks CreateCase", named("Some case"), MakeUser("tess"), 403},
        {"empty body", "", MakeUser("owner"), 500},
        {"not JSON", "name=Some case", MakeUser("owner"), 500},
        {"steps of the wrong type", R"({"InputTestCaseName": "Some case", "InputSteps": {"ID": 1}})", MakeUser("owner"),
         500},
        // A SUT version the project lacks is the client's mistake, told before anything is stored.
        {"unknown SUT version", R"({"InputTestCaseName": "Some case", "InputTestCaseSUTVersions": {"9.9": null}})",
         MakeUser("owner"), 400},
        {"unknown SUT version by its record",
         R"({"InputTestCaseName": "Some case", "InputTestCaseSUTVersions": {"1.0": {"Name": "9.9"}}})",
         MakeUser("owner"), 400},
        {"known SUT version sent as null",
         R"({"InputTestCaseName": "Some case", "InputTestCaseSUTVersions": {"2.0": null}})", MakeUser("owner"), 303},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = post(row.body, row.user);
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        if (row.code != 303) {
            EXPECT_FALSE(stored("Some case"));
        }
        // Both refused rows must name 9.9, although one sends it as the key and the other in the
        // record under the known key 1.0.
        if (row.code == 400) {
            EXPECT_TRUE(Contains(w.Body(), R"(The project has no SUT version "9.9")")) << w.Body();
        }
    }
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 1) << "only the accepted case reaches the store";
    // A version sent as null reaches the store as a record of its name.
    auto c = stored("Some case");
    ASSERT_TRUE(c);
    // The entry must not be null, as its name is read next.
    ASSERT_TRUE(c->TestCaseVersions.front().Versions.at("2.0"));
    EXPECT_EQ(c->TestCaseVersions.front().Versions.at("2.0")->Name, "2.0");

    // A failing save is answered as a plain error, not as a refusal of the input.
    cases->FailNext(store::fakes::Cases::Op::Add, domain::errs::Error("disk full"));
    auto w = post(named("Failing case"));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Not yet recognized error!"));
    cases->FailNext(store::fakes::Cases::Op::Exists, domain::errs::Error("database locked"));
    // The name can be used again because the first attempt stored nothing. An existence check that
    // fails must give 500 and not claim that the name is taken.
    EXPECT_EQ(post(named("Failing case")).Code(), 500);

    // Built by hand because post always supplies a project. Without one the handler returns the
    // context's error before it reads the body.
    auto r = MakeRequest("POST", "/owner/Shop/testcases/save", named("No project"), MakeUser("owner"), nullptr);
    http::ResponseRecorder noProject;
    CasePost handler(store, store);
    Answer(handler.Serve(noProject, r, GetContextEntities(r)), noProject, r);
    EXPECT_EQ(noProject.Code(), 500);
    EXPECT_EQ(noProject.Body(), "");
}

TEST_F(CaseCreation, TwoCreationsOfOneNameAtOnce) {
    auto checker = std::make_shared<MeetingChecker>(store, 2);
    CasePost handler(store, checker);
    int codes[2] = {0, 0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, since the loop changes i while the thread may still be
        // starting.
        threads[i] = std::thread([&, i] {
            auto r = MakeRequest("POST", "/owner/Shop/testcases/save",
                                 R"({"InputTestCaseName": "Same name", "InputTestCaseDescription": "from )" +
                                     std::to_string(i) + R"("})",
                                 MakeUser("owner"), project);
            http::ResponseRecorder w;
            Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
            codes[i] = w.Code();
        });
    }
    // The codes are read only after both threads have ended; each thread writes its own element.
    for (auto& t : threads) t.join();
    // Either thread may win, so the smaller and the larger code are compared: exactly one 303 and
    // one 400.
    EXPECT_EQ(std::min(codes[0], codes[1]), 303);
    EXPECT_EQ(std::max(codes[0], codes[1]), 400);
    // The description holds the number of the thread that sent it, which shows that the stored
    // case is the accepted one and was not overwritten by the other.
    const int created = codes[0] == 303 ? 0 : 1;
    auto c = stored("Same name");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->TestCaseVersions.front().Description, "from " + std::to_string(created)) << "the first is intact";
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), 1);
}

}  // namespace
}  // namespace qrv::web::handler::creation
