/*
 * Renders the two protocol pages with the real templates and checks the HTML, the permissions and
 * the handling of missing data. SetUp builds a case, a sequence and one protocol of each, linked
 * in a fake store; caseGet() and sequenceGet() put these objects into a request context and run
 * the handler. The objects are shared pointers, so a test changes one and the next request sees
 * it. Names and comments hold markup, to show that it comes out escaped.
 */
#include "web/handler/display/protocols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::display {
namespace {

namespace test = qrv::domain::test;
using ::testing::HasSubstr;
using ::testing::Not;

// A case with versions 1 to 3, a protocol of its version 2 and a sequence protocol listing it,
// rendered with the real templates.
class ProtocolPageFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }

    void SetUp() override {
        proj = std::make_shared<domain::project::Project>(
            domain::project::NewProject("shop", domain::id::ActorID("alice"), "", domain::visibility::Public));
        proj->AddMember(domain::id::ActorID("tess"), domain::project::RoleName("Tester"));
        tess = std::make_shared<domain::user::User>(domain::user::New("Tess", "tess", "t@example.com", false));
        tc = std::make_shared<test::Case>(test::NewTestCase("<b>Login</b>", "", {}, {}, {}, {}, proj->ID()));
        // Each round copies the current front and inserts the changed copy before it, which gives
        // the order 3, 2, 1. Only versions 2 and 3 carry a "message of" text.
        for (int v = 2; v <= 3; ++v) {
            auto next = tc->TestCaseVersions.front();
            next.VersionNr = v;
            next.Message = "message of " + std::to_string(v);
            next.Steps = {test::NewTestStep("act " + std::to_string(v), "expect")};
            tc->TestCaseVersions.insert(tc->TestCaseVersions.begin(), next);
        }
        cp = std::make_shared<test::CaseExecutionProtocol>();
        // Version 2 is neither the newest nor the oldest, so a page that took either end of the
        // list would show the wrong steps.
        cp->TestVersion = domain::id::NewTestVersionID(tc->ID(), 2);
        cp->ProtocolNr = 4;
        cp->Result = test::Fail;
        cp->UserName = "<i>Tess</i>";
        // Two step protocols against the single step of version 2: the second has no step to pair
        // with. The link in the first holds an encoded '#' (%23), which must reach the page still
        // encoded.
        cp->StepProtocols = {{{}, "it <broke>", test::Fail, "see [file](/data/x%23y.png)", true},
                             {{}, "an extra step", test::Pass, "", true}};
        ASSERT_TRUE(store->AddCaseProtocol(*cp, {}));
        seq = std::make_shared<test::Sequence>();
        seq->Name = "Checkout";
        seq->Project = proj->ID();
        seq->SequenceVersions = {test::SequenceVersion{.VersionNr = 1, .Testsequence = seq->ID()}};
        sp = std::make_shared<test::SequenceExecutionProtocol>();
        sp->TestVersion = domain::id::NewTestVersionID(seq->ID(), 1);
        sp->ProtocolNr = 1;
        // The link from the sequence protocol to the case protocol, by ID; the store already holds
        // the case protocol at this point.
        sp->CaseExecutionProtocols = {cp->ID()};
        ASSERT_TRUE(store->AddSequenceProtocol(*sp, {}));
    }

    // The path says "x" and not the case's name, which does not matter: no router runs, and the
    // handler takes its entities from the context. The default target asks for a fragment.
    http::ResponseRecorder caseGet(std::shared_ptr<domain::user::User> u,
                                   std::string target = "/alice/shop/protocols/testcases/x/4?fragment=true") {
        auto r = http::NewRequest("GET", target);
        context::AddToContext(r, "user", u);
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, "testcase", tc);
        // Left out when null, so that the handler meets a context into which no protocol was
        // loaded.
        if (cp) context::AddToContext(r, "protocol", cp);
        return http::Serve(*Serve(std::make_shared<CaseProtocolsGet>(view)), r);
    }
    // Asks for the full page, unlike caseGet(). The protocol goes under the same "protocol" key,
    // here as a sequence protocol.
    http::ResponseRecorder sequenceGet(std::shared_ptr<domain::user::User> u) {
        auto r = http::NewRequest("GET", "/alice/shop/protocols/testsequences/Checkout/1");
        context::AddToContext(r, "user", u);
        context::AddToContext(r, "project", proj);
        context::AddToContext(r, kTestSequenceKeyFor(), seq);
        if (sp) context::AddToContext(r, "protocol", sp);
        return http::Serve(*Serve(std::make_shared<SequenceProtocolsGet>(view)), r);
    }
    static context::testSequenceKey kTestSequenceKeyFor() { return context::kTestSequenceKey; }

    std::shared_ptr<domain::project::Project> proj;
    std::shared_ptr<domain::user::User> tess;
    std::shared_ptr<test::Case> tc;
    std::shared_ptr<test::CaseExecutionProtocol> cp;
    std::shared_ptr<test::Sequence> seq;
    std::shared_ptr<test::SequenceExecutionProtocol> sp;
    std::shared_ptr<store::fakes::Protocols> store = std::make_shared<store::fakes::Protocols>();
    // The same fake as `store`, given to the handlers as their reader. It has to stay declared
    // after `store`, because members are initialised in the order of their declaration.
    std::shared_ptr<store::fakes::Protocols> view = store;
};

// Version 2's message and step are shown and version 3's message is not, though 3 is the newest.
// The step protocol without a step of its own appears too.
TEST_F(ProtocolPageFixture, CaseProtocolShowsItsVersionAndEveryStepEscaped) {
    auto w = caseGet(tess);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr("message of 2"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("message of 3")));
    EXPECT_THAT(w.Body(), HasSubstr("act 2"));
    EXPECT_THAT(w.Body(), HasSubstr("it &lt;broke&gt;"));
    EXPECT_THAT(w.Body(), HasSubstr("an extra step")) << "a step protocol beyond the version's steps is shown";
    EXPECT_THAT(w.Body(), HasSubstr(R"(href="/data/x%23y.png")"));
    EXPECT_THAT(w.Body(), HasSubstr("&lt;b&gt;Login&lt;/b&gt;"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("<i>Tess</i>")));
    EXPECT_THAT(w.Body(), HasSubstr(R"(data-result="Fail")"));
    // The download posts the protocol's number and version to its own address.
    EXPECT_THAT(w.Body(), HasSubstr(R"(action="/alice/shop/protocols/testcases/%3Cb%3ELogin%3C%2Fb%3E/4/pdf")"));
    EXPECT_THAT(w.Body(), HasSubstr(R"(name="protocolNr" value="4")"));
    EXPECT_THAT(w.Body(), HasSubstr(R"(name="testVersion" value="2")"));
}

TEST_F(ProtocolPageFixture, VersionTheCaseNoLongerHasGivesAnEmptyVersion) {
    // The case has versions 1 to 3, so 9 is not found and the page is rendered with an empty
    // version instead of an error.
    cp->TestVersion = domain::id::NewTestVersionID(tc->ID(), 9);
    auto w = caseGet(tess);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_THAT(w.Body(), Not(HasSubstr("message of")));
}

TEST_F(ProtocolPageFixture, PermissionsAndMissingProtocols) {
    EXPECT_EQ(caseGet(nullptr).Code(), 200) << "public project";
    EXPECT_EQ(sequenceGet(nullptr).Code(), 200);
    // Changed in the shared project, so the requests below see a private one. An anonymous reader
    // and a signed-in user who is no member then get 403, while the member tess still gets 200.
    proj->Visibility = domain::visibility::Private;
    EXPECT_EQ(caseGet(nullptr).Code(), 403);
    EXPECT_EQ(caseGet(std::make_shared<domain::user::User>(domain::user::New("S", "sam", "s@x", false))).Code(), 403);
    EXPECT_EQ(caseGet(tess).Code(), 200);
    EXPECT_EQ(sequenceGet(nullptr).Code(), 403);
    EXPECT_EQ(sequenceGet(tess).Code(), 200);
    // From here on the helpers add no protocol to the context, and both pages answer 500.
    cp.reset();
    sp.reset();
    EXPECT_EQ(caseGet(tess).Code(), 500);
    EXPECT_EQ(caseGet(tess).Body(), "");
    EXPECT_EQ(sequenceGet(tess).Code(), 500);
}

TEST_F(ProtocolPageFixture, SequenceProtocolListsItsCaseProtocols) {
    auto w = sequenceGet(tess);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_THAT(w.Body(), HasSubstr(R"(href="/alice/shop/protocols/testcases/%3Cb%3ELogin%3C%2Fb%3E/4")"));
    EXPECT_THAT(w.Body(), HasSubstr("<html"));
    EXPECT_THAT(w.Body(), Not(HasSubstr("deleted test")));

    // What the store links to the protocol is listed, whatever the record read before names.
    sp->ProtocolNr = 2;
    sp->CaseExecutionProtocols.clear();
    ASSERT_TRUE(store->AddSequenceProtocol(*sp, {}));
    // Put back only in the object the request carries, after storing. The page still says that
    // nothing was executed, which shows that it lists what the store links and not this field.
    sp->CaseExecutionProtocols = {cp->ID()};
    EXPECT_THAT(sequenceGet(tess).Body(), HasSubstr("No test case was executed"));

    // Fails the one store read of the page. The answer holds the error text, its apostrophe
    // escaped, and nothing of the sequence.
    store->FailNext(store::fakes::Protocols::Op::GetLinkedCaseProtocols, domain::errs::Error("disk gone"));
    auto broken = sequenceGet(tess);
    EXPECT_EQ(broken.Code(), 500);
    EXPECT_THAT(broken.Body(), HasSubstr("Can&#39;t retrieve protocols"));
    EXPECT_THAT(broken.Body(), Not(HasSubstr("Checkout")));
}

// The protocol of a case deleted since (and perhaps made again under its name, with a protocol of
// the same version and number) is the one the sequence protocol recorded, shown without a link:
// its address would open no page, or another case's protocol.
TEST_F(ProtocolPageFixture, ADeletedCasesProtocolIsShownWithoutALink) {
    // Only the store learns of the deletion; the sequence protocol in the request stays as it was.
    store->CaseDeleted(tc->ID());
    // The order matters: the second round adds to the store the first one left behind, after the
    // deletion.
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "made again" : "deleted");
        if (madeAgain) {
            // Same version and number as the recorded protocol but with the result Pass, so a
            // lookup by name and number would find this one. The page has to keep showing the
            // recorded Fail.
            test::CaseExecutionProtocol other = *cp;
            other.Result = test::Pass;
            ASSERT_TRUE(store->AddCaseProtocol(other, {}));
        }
        auto w = sequenceGet(tess);
        ASSERT_EQ(w.Code(), 200) << w.Body();
        EXPECT_THAT(w.Body(), Not(HasSubstr("protocols/testcases/")));
        EXPECT_THAT(w.Body(),
                    HasSubstr("&lt;b&gt;Login&lt;/b&gt; <span class=\"text-muted\" data-protocol-deleted>(deleted "
                              "test)</span>"));
        EXPECT_THAT(w.Body(), HasSubstr(R"(data-result="Fail")"));
        EXPECT_THAT(w.Body(), Not(HasSubstr(R"(data-result="Pass")")));
    }
}

}  // namespace
}  // namespace qrv::web::handler::display
