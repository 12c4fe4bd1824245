/*
 * Checks the JSON endpoints of a project's tests, roles, SUT versions and sequence labels against
 * complete expected texts. The fixture fills fake stores with one project, three cases and one
 * sequence, and send() puts the chosen entities into a request's context and runs a handler on it.
 * Context entities and stored records are separate copies, so a test can change what a request
 * carries without touching the store, or look in the store for what a post changed. Fixed dates
 * and the order of storing keep the expected texts stable.
 */
#include "web/handler/json/tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fakes/fakes.h"
#include "web/handler/json/labels.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/middleware/middleware.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::json {
namespace {

namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
namespace duration = qrv::domain::duration;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::user::User;
using platform::timeutil::Time;

const ProjectID kShop(ActorID("alice"), "Shop");

// Without variants the list is never filled, so the version is written with "Variants":null and
// not with [].
std::shared_ptr<project::Version> version(std::string name, std::vector<std::string> variants) {
    auto v = std::make_shared<project::Version>(project::Version{.Name = std::move(name)});
    for (auto& x : variants) v->Variants.push_back(project::Variant{std::move(x)});
    return v;
}

// A case of one version with a fixed creation time, a step and the given SUT versions.
test::Case makeCase(const std::string& name, int minutes, test::SUTVersions sut) {
    auto c = test::NewTestCase(name, "Check <" + name + ">", {}, {}, std::move(sut),
                               duration::NewDuration(0, minutes, 0), kShop);
    // 1'700'000'000 seconds is 2023-11-14T22:13:20Z, the date that caseJSON writes into its text.
    c.TestCaseVersions[0].CreationDate = Time::FromUnix(1'700'000'000);
    c.TestCaseVersions[0].Steps = {test::Step{"do", "see", 1}};
    return c;
}

// The JSON form of a case made by makeCase and stored with the given row id; versions is the
// JSON object of its SUT versions, nanos its duration.
std::string caseJSON(int id, const std::string& name, const std::string& versions, long long nanos) {
    return R"({"Id":)" + std::to_string(id) + R"(,"ProjectID":0,"Name":")" + name +
           R"(","Project":{"ActorID":"alice"},"Labels":null,)"
           R"("TestCaseVersions":[{"VersionNr":1,"Message":"Initial test case created","IsMinor":false,)"
           R"("Description":"Check \u003c)" +
           name + R"(\u003e","Preconditions":null,"Versions":)" + versions + R"(,"Duration":{"Duration":)" +
           std::to_string(nanos) +
           R"(},"Steps":[{"Action":"do","ExpectedResult":"see","Index":1}],"CreationDate":"2023-11-14T22:13:20Z",)"
           R"("Case":{"ActorID":"alice"},"Tester":{}}]})";
}
// 30 minutes are 30 × 60 × 1'000'000'000 = 1'800'000'000'000 nanoseconds. The id follows the order
// in which SetUp stores the cases.
const std::string kLogout =
    caseJSON(1, "Logout", R"({"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"}]}})", 1'800'000'000'000);
const std::string kLogin = caseJSON(2, "Login",
                                    R"({"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"},{"Name":"Windows"}]},)"
                                    R"("2.0":{"Name":"2.0","Variants":null}})",
                                    6'000'000'000'000);
// The case is made with an empty set of SUT versions, which is written as null within a case,
// while the sequence information writes an empty set as {}.
const std::string kBare = caseJSON(3, "Bare", "null", 300'000'000'000);

// Each test gets fresh stores. Alice is Owner and may change the project; Tom is Tester and may
// read it but not edit cases.
class JSONEndpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
    void SetUp() override {
        auto p = handlertest::Shop(ActorID("alice"), domain::visibility::Public);
        p.AddMember(ActorID("alice"), "Owner");
        p.AddMember(ActorID("tom"), "Tester");
        p.Versions["1.0"] = version("1.0", {"Linux", "Windows"});
        p.Versions["2.0"] = version("2.0", {});
        projects->Put(p);
        // A copy, so a post that changes the stored project leaves the request's project alone,
        // and making proj private doesn't alter the stored one.
        proj = std::make_shared<project::Project>(p);
        // Logout is stored first, so that it has row id 1 and Login row id 2.
        cases->Put(makeCase("Logout", 30, {{"1.0", version("1.0", {"Linux"})}}));
        cases->Put(
            makeCase("Login", 100, {{"1.0", version("1.0", {"Linux", "Windows"})}, {"2.0", version("2.0", {})}}));
        cases->Put(makeCase("Bare", 5, {}));
        auto s = test::NewTestSequence("Flow", "", {}, {}, {}, kShop);
        // 60 seconds after the epoch is the 1970-01-01T00:01:00Z in kFlowJSON.
        s->SequenceVersions[0].CreationDate = Time::FromUnix(60);
        s->Labels = {project::Label{"db", "", "ff0000"}};
        sequences->Put(*s);
        // Read back after storing, because the expected text contains the row id 1. One star opens
        // the result and the other the pointer in it.
        flow = std::make_shared<test::Sequence>(**sequences->Get(s->ID()));
    }

    // The user is always put into the context, null for a visitor who isn't signed in. A case or
    // sequence is added only if given, so leaving it out produces the missing entity that the
    // handlers must answer.
    http::ResponseRecorder send(const std::shared_ptr<http::Handler>& h, const char* method, const std::string& target,
                                std::string body, std::shared_ptr<User> u, std::shared_ptr<test::Case> c = nullptr,
                                std::shared_ptr<test::Sequence> s = nullptr) {
        auto r = http::NewRequest(method, target, std::move(body));
        middleware::AddToContext(r, "user", std::move(u));
        middleware::AddToContext(r, "project", proj);
        if (c) middleware::AddToContext(r, "testcase", c);
        if (s) middleware::AddToContext(r, middleware::kTestSequenceKey, s);
        return http::Serve(*h, r);
    }
    // Returns a copy that a test may strip or rename without changing the stored case. The name
    // must belong to a stored case, since the result is dereferenced unchecked.
    std::shared_ptr<test::Case> stored(const std::string& name) {
        return std::make_shared<test::Case>(**cases->Get(domain::id::NewTestID(kShop, name, true)));
    }

    std::shared_ptr<User> alice = std::make_shared<User>(User{.DisplayName = "Alice", .Name = "alice"});
    std::shared_ptr<User> tom = std::make_shared<User>(User{.DisplayName = "Tom", .Name = "tom"});
    std::shared_ptr<store::fakes::Projects> projects = std::make_shared<store::fakes::Projects>();
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Sequences> sequences = std::make_shared<store::fakes::Sequences>();
    std::shared_ptr<project::Project> proj;
    std::shared_ptr<test::Sequence> flow;

    // One fake serves as both ports, so the project that the handler reads again is the one it
    // saves. Both handlers copy store pointers and therefore must be declared after the stores.
    std::shared_ptr<http::Handler> variantsPost = Serve(std::make_shared<ProjectVariantsPost>(projects, projects));
    std::shared_ptr<http::Handler> sequenceLabelsPost =
        Serve(std::make_shared<SequenceLabelsPost>(sequences, sequences));
};

// The sequence has no cases, so "Cases" is null and its information holds no versions and a
// duration of zero.
const char* const kFlowJSON =
    R"({"Id":1,"ProjectId":0,"Name":"Flow","Project":{"ActorID":"alice"},)"
    R"("Labels":[{"Name":"db","Description":"","Color":"ff0000"}],)"
    R"("SequenceVersions":[{"VersionNr":1,"Message":"Initial test sequence created","IsMinor":false,)"
    R"("Description":"","Preconditions":null,"CreationDate":"1970-01-01T00:01:00Z","Cases":null,)"
    R"("SequenceInfo":{"Versions":{},"DurationHours":0,"DurationMin":0},"Tester":{},)"
    R"("Testsequence":{"ActorID":"alice"}}]})";

TEST_F(JSONEndpoints, ReadingAnswersGoldenTexts) {
    struct Row {
        std::string name;
        std::shared_ptr<http::Handler> handler;
        std::string target;
        std::shared_ptr<test::Case> c;
        std::shared_ptr<test::Sequence> s;
        std::string want;  // the whole body
    };
    // The roles come out in name order. Tester has DisplayProject but not EditCase, which is why
    // Tom gets 200 from the readers here and 403 when he posts SUT versions.
    const std::string roles =
        R"({"Manager":{"Name":"Manager","Permissions":{"DisplayProject":true,"Execute":true,"CreateCase":true,)"
        R"("EditCase":true,"DeleteCase":true,"DuplicateCase":true,"AssignCase":true,"CreateSequence":true,)"
        R"("EditSequence":true,"DeleteSequence":true,"DuplicateSequence":false,"AssignSequence":true,)"
        R"("EditMembers":true,"EditProject":false,"DeleteProject":false,"EditPermissions":false}},)"
        R"("Owner":{"Name":"Owner","Permissions":{"DisplayProject":true,"Execute":true,"CreateCase":true,)"
        R"("EditCase":true,"DeleteCase":true,"DuplicateCase":true,"AssignCase":true,"CreateSequence":true,)"
        R"("EditSequence":true,"DeleteSequence":true,"DuplicateSequence":true,"AssignSequence":true,)"
        R"("EditMembers":true,"EditProject":true,"DeleteProject":true,"EditPermissions":true}},)"
        R"("Supervisor":{"Name":"Supervisor","Permissions":{"DisplayProject":true,"Execute":true,"CreateCase":true,)"
        R"("EditCase":true,"DeleteCase":true,"DuplicateCase":true,"AssignCase":true,"CreateSequence":true,)"
        R"("EditSequence":true,"DeleteSequence":true,"DuplicateSequence":true,"AssignSequence":true,)"
        R"("EditMembers":true,"EditProject":true,"DeleteProject":true,"EditPermissions":true}},)"
        R"("Tester":{"Name":"Tester","Permissions":{"DisplayProject":true,"Execute":true,"CreateCase":false,)"
        R"("EditCase":false,"DeleteCase":false,"DuplicateCase":false,"AssignCase":false,"CreateSequence":false,)"
        R"("EditSequence":false,"DeleteSequence":false,"DuplicateSequence":false,"AssignSequence":false,)"
        R"("EditMembers":false,"EditProject":false,"DeleteProject":false,"EditPermissions":false}}})";
    // Case and sequence are given just to the endpoints of a single test; the others get null for
    // both. The list of cases must come out as Bare, Login, Logout although they were stored the
    // other way round.
    const std::vector<Row> rows = {
        {"one case", Serve(std::make_shared<CaseGet>(cases)), "/alice/Shop/testcases/Logout/json", stored("Logout"),
         nullptr, kLogout},
        {"the cases by name", Serve(std::make_shared<CasesGet>(cases)), "/alice/Shop/testcases/json", nullptr, nullptr,
         "[" + kBare + "," + kLogin + "," + kLogout + "]"},
        {"one sequence", Serve(std::make_shared<SequenceGet>()), "/alice/Shop/testsequences/Flow/json", nullptr, flow,
         kFlowJSON},
        {"the sequences", Serve(std::make_shared<SequencesGet>(sequences)), "/alice/Shop/testsequences/json", nullptr,
         nullptr, std::string("[") + kFlowJSON + "]"},
        {"the labels of a sequence", Serve(std::make_shared<SequenceLabelsGet>()),
         "/alice/Shop/testsequences/Flow/labels", nullptr, flow,
         R"([{"Name":"db","Description":"","Color":"ff0000"}])"},
        {"the roles, by name", Serve(std::make_shared<ProjectRolesGet>()), "/alice/Shop/roles", nullptr, nullptr,
         roles},
        {"the SUT versions, by name", Serve(std::make_shared<ProjectVariantsGet>()), "/alice/Shop/versions", nullptr,
         nullptr,
         R"({"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"},{"Name":"Windows"}]},"2.0":{"Name":"2.0","Variants":null}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The project is public, so a visitor without an account must get the same bytes as a
        // member.
        for (const auto& user : {std::shared_ptr<User>(), tom}) {
            auto w = send(row.handler, "GET", row.target, "", user, row.c, row.s);
            EXPECT_EQ(w.Code(), 200) << w.Body();
            EXPECT_EQ(w.Header().Get("Content-Type"), "") << "no content type of its own";
            EXPECT_EQ(w.Body(), row.want);
        }
    }
}

TEST_F(JSONEndpoints, EmptyListsAreNull) {
    auto other = project::NewProject("Empty", ActorID("alice"), "", domain::visibility::Public);
    // This project is never stored and owns no tests, so the stores find nothing under its ID even
    // though they hold the tests of Shop.
    proj = std::make_shared<project::Project>(other);
    EXPECT_EQ(send(Serve(std::make_shared<CasesGet>(cases)), "GET", "/alice/Empty/testcases/json", "", nullptr).Body(),
              "null");
    EXPECT_EQ(
        send(Serve(std::make_shared<SequencesGet>(sequences)), "GET", "/alice/Empty/testsequences/json", "", nullptr)
            .Body(),
        "null");
    // The versions are a map that a new project has filled but empty, hence {} where the lists
    // give null.
    EXPECT_EQ(send(Serve(std::make_shared<ProjectVariantsGet>()), "GET", "/alice/Empty/versions", "", nullptr).Body(),
              "{}");
}

// Versions and variants are intersected over the named cases while durations are added up, so
// another case can shrink the one and lengthen the other.
TEST_F(JSONEndpoints, SequenceInformationOfTheNamedCases) {
    auto info = Serve(std::make_shared<SequenceInfoGet>(cases));
    struct Row {
        std::string query;
        std::string want;
    } rows[] = {
        {"", R"({"Versions":{},"DurationHours":0,"DurationMin":0})"},
        {"newTestcases=", R"({"Versions":{},"DurationHours":0,"DurationMin":0})"},
        // 1 h 40 min and 30 min; the versions both list, with the variants both list.
        {"newTestcases=Login/Logout/",
         R"({"Versions":{"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"}]}},"DurationHours":2,"DurationMin":10})"},
        // A name not followed by "/" is not counted.
        {"newTestcases=Login/Logout",
         R"({"Versions":{"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"},{"Name":"Windows"}]},)"
         R"("2.0":{"Name":"2.0","Variants":[]}},"DurationHours":1,"DurationMin":40})"},
        // A name without a case is skipped.
        {"newTestcases=Nobody/Logout/", R"({"Versions":{"1.0":{"Name":"1.0","Variants":[{"Name":"Linux"}]}},)"
                                        R"("DurationHours":0,"DurationMin":30})"},
        // A case without SUT versions leaves nothing in common.
        {"newTestcases=Login/Bare/", R"({"Versions":{},"DurationHours":1,"DurationMin":45})"},
    };
    // In the row that counts Login alone, version 2.0 has "Variants":[] and not the null of the
    // stored case, because the variants there are a calculated list. Login and Bare last 100 + 5 =
    // 105 minutes, which is 1 hour and 45 minutes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto w = send(info, "GET", "/alice/Shop/testsequences/info?" + row.query, "", nullptr);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), row.want);
    }
    // The failure is armed for the next read of cases; the error has to come through as 500 and
    // not as an answer with no cases.
    cases->FailNext(store::fakes::Cases::Op::Get, domain::errs::Error("disk gone"));
    EXPECT_EQ(send(info, "GET", "/alice/Shop/testsequences/info?newTestcases=Login/", "", nullptr).Code(), 500);
}

// The case's answer is written version by version, letting go of each: byte for byte what the
// whole record's JSON is, for a case of several versions with testers, labels, preconditions and
// texts that need escapes, and for one whose lists were never filled.
TEST(MarshalCase, IsTheRecordsJSONWrittenVersionByVersion) {
    // The null entry for 2.0 makes sure that a version without an object is written alike by both
    // writers.
    auto c = makeCase("Login <&>", 100, {{"1.0", version("1.0", {"Linux", "Windows"})}, {"2.0", nullptr}});
    c.Id = 4;
    c.Labels = {project::Label{"db", "a \"quoted\" label", "ff0000"}};
    // Each round copies the version at the front, which is the one added last, so steps pile up:
    // version 2 has two steps and version 4 has four. Inserting at the front keeps the newest
    // version first.
    for (int v = 2; v <= 4; ++v) {
        auto next = c.TestCaseVersions.front();
        next.VersionNr = v;
        next.Message = "change\n" + std::to_string(v);
        next.Preconditions = {test::Precondition{.Id = v, .TestVersion = 9, .Content = "runs \u2028 <b>"}};
        next.Steps.push_back(test::Step{"more " + std::to_string(v), "", v});
        next.Tester = test::Testers::Make();
        next.Tester["tom"] = std::make_shared<User>(User{.DisplayName = "Tom", .Name = "tom"});
        c.TestCaseVersions.insert(c.TestCaseVersions.begin(), std::move(next));
    }
    EXPECT_EQ(test::MarshalCase(c), platform::json::Marshal(c));
    // A case with no list of versions at all; below, the same case gets a list that is filled but
    // empty. The two are different JSON, null and [], and the writer must keep them apart.
    test::Case bare;
    bare.Name = "never filled";
    EXPECT_EQ(test::MarshalCase(bare), platform::json::Marshal(bare));
    bare.TestCaseVersions = platform::json::List<test::CaseVersion>::Make();
    EXPECT_EQ(test::MarshalCase(bare), platform::json::Marshal(bare));
}

TEST_F(JSONEndpoints, TheCaseIsReadWholeByItsEndpointAndGoneIs404) {
    auto outlined = stored("Login");
    // Leaves nothing but the version numbers, as the loader does when it reads a case's outline.
    for (auto& v : outlined->TestCaseVersions) v = test::CaseVersion{.VersionNr = v.VersionNr};
    const auto h = Serve(std::make_shared<CaseGet>(cases));
    EXPECT_EQ(send(h, "GET", "/alice/Shop/testcases/Login/json", "", nullptr, outlined).Body(), kLogin)
        << "the versions' content comes from the store, not from the loader's outline";
    // The ID is made from the name, so the request now carries a case that the store doesn't hold.
    // That is what a deletion between loading and reading looks like to the handler.
    outlined->Name = "Deleted meanwhile";
    auto w = send(h, "GET", "/alice/Shop/testcases/Login/json", "", nullptr, outlined);
    EXPECT_EQ(w.Code(), 404);
    // The text searched for stops before the apostrophe, which the page may write as an HTML
    // entity.
    EXPECT_NE(w.Body().find("The testcase you requested doesn"), std::string::npos) << w.Body();
}

TEST_F(JSONEndpoints, ReadingNeedsTheProjectToBeVisible) {
    // It is enough to change the request's copy, because the permission check works on the project
    // in the context.
    proj->Visibility = domain::visibility::Private;
    const std::shared_ptr<http::Handler> handlers[] = {
        Serve(std::make_shared<CasesGet>(cases)),        Serve(std::make_shared<SequencesGet>(sequences)),
        Serve(std::make_shared<SequenceInfoGet>(cases)), Serve(std::make_shared<ProjectRolesGet>()),
        Serve(std::make_shared<ProjectVariantsGet>()),   Serve(std::make_shared<CaseGet>(cases)),
        Serve(std::make_shared<SequenceGet>()),          Serve(std::make_shared<SequenceLabelsGet>())};
    // All handlers get a case and a sequence whether they need them or not, so a 403 can only come
    // from the permission and not from a missing entity. Tom is a member and still reads the
    // private project.
    for (const auto& h : handlers) {
        EXPECT_EQ(send(h, "GET", "/alice/Shop/x", "", nullptr, stored("Login"), flow).Code(), 403);
        EXPECT_EQ(send(h, "GET", "/alice/Shop/x", "", tom, stored("Login"), flow).Code(), 200);
    }
    // Without the test they name, the test endpoints answer the missing entity.
    for (const auto& h : {Serve(std::make_shared<CaseGet>(cases)), Serve(std::make_shared<SequenceGet>()),
                          Serve(std::make_shared<SequenceLabelsGet>())}) {
        // Tom may see the project, so the 500 with an empty body is due to the missing case or
        // sequence alone.
        auto w = send(h, "GET", "/alice/Shop/x", "", tom);
        EXPECT_EQ(w.Code(), 500);
        EXPECT_EQ(w.Body(), "");
    }
}

TEST_F(JSONEndpoints, SUTVersionsArePostedWhole) {
    const std::string body = R"({"3.0":{"Name":"3.0","Variants":[{"Name":"Mac"}]},"4.0":null})";
    auto w = send(variantsPost, "POST", "/alice/Shop/versions", body, alice);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(w.Body(), "");
    auto saved = **projects->Get(kShop);
    // The project had 1.0 and 2.0; had the posted set been merged into it, there would be four
    // versions now.
    ASSERT_EQ(saved.Versions.size(), 2u);
    EXPECT_EQ(saved.Versions.at("3.0")->Variants.at(0).Name, "Mac");
    ASSERT_NE(saved.Versions.at("4.0"), nullptr) << "a version sent as null has no variants";
    EXPECT_EQ(saved.Versions.at("4.0")->Name, "4.0");
    // Other parts of the project stay as stored.
    EXPECT_EQ(saved.UserMembers.size(), 2u);

    // Refusals store nothing.
    const auto before = **projects->Get(kShop);
    // Beyond 1,000 versions, or 1,000 variants in all, or a name of more than 64 KiB.
    std::string versions = "{", variants = R"({"1.0":{"Name":"1.0","Variants":[)";
    // Counting from 0 up to and including 1000 gives 1001 entries, one more than allowed. The
    // variants all sit in the single version 1.0, so that the limit on versions can't be the one
    // that refuses them.
    for (int i = 0; i <= 1000; ++i) {
        versions += (i ? "," : "") + std::string("\"v") + std::to_string(i) + "\":null";
        variants += (i ? "," : "") + std::string(R"({"Name":"x)") + std::to_string(i) + "\"}";
    }
    versions += "}";
    variants += "]}}";
    // One byte over the limit. The version itself is null, so this also shows that a name is
    // checked before null entries are skipped.
    const std::string longName = R"({")" + std::string(64 * 1024 + 1, 'v') + R"(":null})";
    struct Row {
        std::shared_ptr<User> user;
        std::string body;
        int status;
        std::string inBody;
    } rows[] = {
        {alice, versions, 400, "A project may have at most 1000 SUT versions; this request has 1001."},
        {alice, variants, 400, "A project may have at most 1000 SUT variants; this request has 1001."},
        {alice, longName, 400, "Text too long"},
        {nullptr, body, 403, "Unauthorized"},
        {tom, body, 403, "Unauthorized"},
        {alice, "", 400, "Couldn&#39;t save variants."},
        {alice, "no json", 400, "Couldn&#39;t save variants."},
        {alice, R"(["1.0"])", 400, "Couldn&#39;t save variants."},
        {alice, R"({"1.0":{"Variants":"Linux"}})", 400, "Couldn&#39;t save variants."},
    };
    // The user rows send a body that was accepted above, so their 403 is due to the user alone.
    // The last four bodies are refused while decoding: empty, no JSON, an array for an object, and
    // a text where a list belongs.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto refused = send(variantsPost, "POST", "/alice/Shop/versions", row.body, row.user);
        EXPECT_EQ(refused.Code(), row.status);
        EXPECT_NE(refused.Body().find(row.inBody), std::string::npos) << refused.Body();
        EXPECT_EQ((**projects->Get(kShop)).Versions.size(), before.Versions.size());
    }
    // An empty object is a valid set without versions, so the request passes all checks and fails
    // at the save itself.
    projects->FailNext(store::fakes::Projects::Op::Add, domain::errs::Error("disk full"));
    EXPECT_EQ(send(variantsPost, "POST", "/alice/Shop/versions", "{}", alice).Code(), 500);
}

TEST_F(JSONEndpoints, SequenceLabelsAreReplaced) {
    // An empty array is a full replacement too: the label "db" from SetUp has to be gone from the
    // stored sequence.
    auto w = send(sequenceLabelsPost, "POST", "/alice/Shop/testsequences/Flow/labels", "[]", alice, nullptr, flow);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_TRUE((**sequences->Get(flow->ID())).Labels.empty());
    EXPECT_EQ(send(sequenceLabelsPost, "POST", "/x", "no json", alice, nullptr, flow).Code(), 400);
    // The body is the one accepted from Alice, so what is refused here is the visitor and, in the
    // next line, the Tester.
    EXPECT_EQ(send(sequenceLabelsPost, "POST", "/x", "[]", nullptr, nullptr, flow).Code(), 403);
    EXPECT_EQ(send(sequenceLabelsPost, "POST", "/x", "[]", tom, nullptr, flow).Code(), 403);
    // A sequence deleted meanwhile is not stored again.
    ASSERT_TRUE(sequences->Delete(*flow));
    // The request still carries flow, as if it had been loaded before the deletion, so the
    // conflict shows up only against the store.
    EXPECT_EQ(send(sequenceLabelsPost, "POST", "/x", "[]", alice, nullptr, flow).Code(), 409);
    EXPECT_FALSE(*sequences->Get(flow->ID()));
}

}  // namespace
}  // namespace qrv::web::handler::json
