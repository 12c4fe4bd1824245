/*
 * Runs the four protocol list handlers over a fake store and checks status codes and the JSON text
 * they write. Protocols go in through the store, requests carry user, project and test in their
 * context as a loader would leave them, and the answer is compared as text, because the handlers
 * splice part of it together by hand. Deletion is told to the store between two additions, and
 * that order decides which protocols are marked. The last test covers refusals, a missing sequence
 * and a failing store.
 */
#include "web/handler/json/protocols.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::json {
namespace {

namespace test = qrv::domain::test;
namespace json = qrv::platform::json;

// gtest builds a new fixture for each test, so deletions and armed failures in the fake store
// don't reach the next test.
class ProtocolListFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
    void SetUp() override {
        proj = std::make_shared<domain::project::Project>(
            domain::project::NewProject("shop", domain::id::ActorID("alice"), "", domain::visibility::Public));
        c = std::make_shared<test::Case>();
        c->Name = "Lo<g>in";
        c->Project = proj->ID();
    }

    // The protocol always belongs to version 1 of c, so two calls with the same nr give the same
    // identifier whatever their time. The precondition and step lists stay unfilled and are
    // therefore written as null.
    test::CaseExecutionProtocol protocol(int nr, std::int64_t unix) {
        test::CaseExecutionProtocol p;
        p.TestVersion = domain::id::NewTestVersionID(c->ID(), 1);
        p.ProtocolNr = nr;
        p.ExecutionDate = platform::timeutil::Time::FromUnix(unix);
        p.Result = test::Fail;
        p.Comment = "a & b";
        return p;
    }

    // The handlers take what they list from the context and not from the path, so this one request
    // also serves the project's lists. A null user stands for a visitor who isn't signed in.
    http::ResponseRecorder get(std::shared_ptr<Handler> h, std::shared_ptr<domain::user::User> u = nullptr) {
        auto r = http::NewRequest("GET", "/alice/shop/protocols/testcases/x");
        context::AddToContext(r, "user", u);
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, "testcase", c);
        return http::Serve(*Serve(std::move(h)), r);
    }

    std::shared_ptr<domain::project::Project> proj;
    std::shared_ptr<test::Case> c;
    std::shared_ptr<store::fakes::Protocols> store = std::make_shared<store::fakes::Protocols>();
    // Both pointers hold one object: tests write through store and handlers read through view. It
    // must stay declared after store, since members are initialized in the order of declaration.
    std::shared_ptr<store::fakes::Protocols> view = store;
};

// The older protocol is added first, so the store's order is the reverse of the wanted one and an
// unsorted answer would fail.
TEST_F(ProtocolListFixture, NewestFirstInTheSystemsForm) {
    ASSERT_TRUE(store->AddCaseProtocol(protocol(1, 1600000000), {}));
    ASSERT_TRUE(store->AddCaseProtocol(protocol(2, 1700000000), {}));
    const std::string one =
        R"({"TestVersion":{"Owner":"alice","Project":"shop","Test":"Lo\u003cg\u003ein","TestVersion":"1","isCase":"true"},)";
    const std::string want =
        "[" + one +
        R"("ProtocolNr":2,"SUTVersion":"","SUTVariant":"","ExecutionDate":"2023-11-14T22:13:20Z","UserName":"","IsAnonymous":false,"PreconditionResults":null,"StepProtocols":null,"Result":3,"Comment":"a \u0026 b","OtherNeededTime":{"Duration":0}},)" +
        one +
        R"("ProtocolNr":1,"SUTVersion":"","SUTVariant":"","ExecutionDate":"2020-09-13T12:26:40Z","UserName":"","IsAnonymous":false,"PreconditionResults":null,"StepProtocols":null,"Result":3,"Comment":"a \u0026 b","OtherNeededTime":{"Duration":0}}])";
    // With no case deleted, both handlers must give the same bytes, although one marshals the list
    // as a whole and the other joins the protocols one by one.
    for (const auto& h : std::vector<std::shared_ptr<Handler>>{std::make_shared<CaseProtocolsGet>(view),
                                                               std::make_shared<CasesProtocolsGet>(view)}) {
        auto w = get(h);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), want);
        EXPECT_EQ(w.Header().Get("Content-Type"), "");
    }
}

// An anonymous protocol is listed without its tester, to anonymous visitors and members alike;
// the store keeps the name.
TEST_F(ProtocolListFixture, AnAnonymousProtocolNamesNoTester) {
    auto p = protocol(1, 1600000000);
    p.UserName = "Tess Tester";
    p.IsAnonymous = true;
    ASSERT_TRUE(store->AddCaseProtocol(p, {}));
    auto alice = std::make_shared<domain::user::User>(domain::user::New("Alice", "alice", "alice@example.org", false));
    // Alice owns the project, so even the highest standing in it doesn't bring the name back.
    for (auto u : {std::shared_ptr<domain::user::User>(), alice}) {
        const std::string body = get(std::make_shared<CaseProtocolsGet>(view), u).Body();
        EXPECT_NE(body.find(R"("UserName":"","IsAnonymous":true)"), std::string::npos) << body;
        EXPECT_EQ(body.find("Tess"), std::string::npos) << body;
    }
    // The handler makes this same call on the same store and passes the result on unchanged, so
    // the name is dropped when the JSON is written, not when the protocol is stored or read.
    auto kept = store->GetCaseExecutionProtocols(c->ID());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].UserName, "Tess Tester");
}

TEST_F(ProtocolListFixture, FilledListsStayArraysAndNoneIsNull) {
    EXPECT_EQ(get(std::make_shared<CaseProtocolsGet>(view)).Body(), "null");
    EXPECT_EQ(get(std::make_shared<SequencesProtocolsGet>(view)).Body(), "null");
    auto p = protocol(1, 1600000000);
    // Make() gives a list that is filled but empty, which is written as []; a list never filled is
    // written as null.
    p.StepProtocols = json::List<test::StepExecutionProtocol>::Make();
    ASSERT_TRUE(store->AddCaseProtocol(p, {}));
    EXPECT_NE(get(std::make_shared<CaseProtocolsGet>(view)).Body().find(R"("StepProtocols":[])"), std::string::npos);
}

// A case deleted and made again under its name: the project's list holds the old protocols
// marked, the new case's list leaves them out.
TEST_F(ProtocolListFixture, ProtocolsOfADeletedCaseAreMarkedInTheProjectsListOnly) {
    // Both protocols are of the same case identifier; what sets them apart is that number 1 is
    // stored before the deletion and number 2 after it.
    ASSERT_TRUE(store->AddCaseProtocol(protocol(1, 1600000000), {}));
    store->CaseDeleted(c->ID());
    ASSERT_TRUE(store->AddCaseProtocol(protocol(2, 1700000000), {}));
    const std::string all = get(std::make_shared<CasesProtocolsGet>(view)).Body();
    // The mark is expected as the last key, right before the closing brace, because the handler
    // inserts it into the finished text of the protocol.
    const std::string mark = R"("OtherNeededTime":{"Duration":0},"TestDeleted":true})";
    const auto marked = all.find(mark);
    ASSERT_NE(marked, std::string::npos) << all;
    EXPECT_EQ(all.find("TestDeleted"), marked + mark.find("TestDeleted")) << "the new case's protocol is unmarked";
    EXPECT_EQ(all.find("TestDeleted", marked + mark.size()), std::string::npos);
    // Protocol 1 is the older and is written last, so its mark lies behind its number; a mark on
    // protocol 2, written first, would lie before it.
    EXPECT_GT(marked, all.find(R"("ProtocolNr":1,)")) << "still newest first";
    ASSERT_TRUE(json::Parse(all).has_value()) << all;

    const std::string own = get(std::make_shared<CaseProtocolsGet>(view)).Body();
    EXPECT_EQ(own.find(R"("ProtocolNr":1,)"), std::string::npos) << own;
    EXPECT_NE(own.find(R"("ProtocolNr":2,)"), std::string::npos) << own;
    EXPECT_EQ(own.find("TestDeleted"), std::string::npos);
}

// A sequence protocol lists its case protocols by their stored links; one whose case was deleted
// carries the mark in its identifier, so that it is told apart from a protocol of a case made
// again under the name, in the lists of the sequence and of the project alike.
TEST_F(ProtocolListFixture, CaseProtocolsOfDeletedCasesAreMarkedInSequenceProtocols) {
    auto seq = std::make_shared<test::Sequence>();
    seq->Name = "Check<out>";
    seq->Project = proj->ID();
    // This one has the same protocol number but belongs to a case that is never deleted, so the
    // mark has to follow the case and not the number.
    auto other = protocol(1, 1600000000);
    other.TestVersion = domain::id::NewTestVersionID(domain::id::NewTestID(proj->ID(), "Logout", true), 1);
    ASSERT_TRUE(store->AddCaseProtocol(protocol(1, 1600000000), {}));
    ASSERT_TRUE(store->AddCaseProtocol(other, {}));
    test::SequenceExecutionProtocol sp;
    sp.TestVersion = domain::id::NewTestVersionID(seq->ID(), 1);
    sp.ProtocolNr = 1;
    // This text equals the one the handler searches for to put the marked list in. Inside a JSON
    // string its quotes become \", so the search must pass over it.
    sp.SUTVersion = R"("CaseExecutionProtocols":[])";
    // The date isn't part of the identifier, so time 0 yields the ID of the protocol stored above.
    sp.CaseExecutionProtocols = {protocol(1, 0).ID(), other.ID()};
    ASSERT_TRUE(store->AddSequenceProtocol(sp, {}));

    auto listed = [&](std::shared_ptr<Handler> h) {
        auto r = http::NewRequest("GET", "/alice/shop/protocols/testsequences/x");
        context::AddToContext(r, "user", std::shared_ptr<domain::user::User>());
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, context::kTestSequenceKey, seq);
        auto w = http::Serve(*Serve(std::move(h)), r);
        EXPECT_EQ(w.Code(), 200) << w.Body();
        return w.Body();
    };
    // The closing brace is left off so that the mark can be expected between the last key and the
    // brace.
    const std::string login =
        R"({"Owner":"alice","Project":"shop","Protocol":"1","Test":"Lo\u003cg\u003ein","TestVersion":"1","isCase":"true")";
    const std::string logout =
        R"({"Owner":"alice","Project":"shop","Protocol":"1","Test":"Logout","TestVersion":"1","isCase":"true"})";
    const std::string before = listed(std::make_shared<SequenceProtocolsGet>(view));
    EXPECT_NE(before.find(R"("CaseExecutionProtocols":[)" + login + "}," + logout + "]"), std::string::npos) << before;
    EXPECT_EQ(before.find("TestDeleted"), std::string::npos);

    store->CaseDeleted(c->ID());
    // It gets the very identifier that the sequence protocol lists, so a lookup by identifier
    // alone would find a living case and lose the mark.
    ASSERT_TRUE(store->AddCaseProtocol(protocol(1, 1700000000), {}));  // of the case made again
    for (const auto& h : std::vector<std::shared_ptr<Handler>>{std::make_shared<SequenceProtocolsGet>(view),
                                                               std::make_shared<SequencesProtocolsGet>(view)}) {
        const std::string body = listed(h);
        EXPECT_NE(body.find(R"("CaseExecutionProtocols":[)" + login + R"(,"TestDeleted":true},)" + logout + "]"),
                  std::string::npos)
            << body;
        // Nothing else of the protocol changes, a text that looks like the list's key included.
        std::string unmarked = body;
        // One mark is cut out; equality with the earlier text then proves that there was no second
        // one and that nothing else moved.
        unmarked.erase(unmarked.find(R"(,"TestDeleted":true)"), std::string(R"(,"TestDeleted":true)").size());
        EXPECT_EQ(unmarked, before);
        ASSERT_TRUE(json::Parse(body).has_value()) << body;
    }
}

TEST_F(ProtocolListFixture, PermissionsAndMissingEntities) {
    proj->Visibility = domain::visibility::Private;
    EXPECT_EQ(get(std::make_shared<CaseProtocolsGet>(view)).Code(), 403);
    EXPECT_EQ(get(std::make_shared<SequencesProtocolsGet>(view)).Code(), 403);
    // The sequence is left out of the context. The project is still private, so 500 instead of 403
    // shows that the missing entity is answered before permissions are checked.
    auto r = http::NewRequest("GET", "/alice/shop/protocols/testsequences/x");
    context::AddToContext(r, "user", std::shared_ptr<domain::user::User>());
    context::AddToContext(r, "project", proj);
    EXPECT_EQ(http::Serve(*Serve(std::make_shared<SequenceProtocolsGet>(view)), r).Code(), 500);
    store->FailNext(store::fakes::Protocols::Op::ListProjectCaseProtocols, domain::errs::Error("broken"));
    // The project has to be public again, or the request would end at 403 before it reached the
    // failing store.
    proj->Visibility = domain::visibility::Public;
    EXPECT_EQ(get(std::make_shared<CasesProtocolsGet>(view)).Code(), 500);
}

}  // namespace
}  // namespace qrv::web::handler::json
