/*
 * Runs the two print handlers against a fake sequence store and checks status codes and the
 * rendered HTML. The fixture fills the store with two sequences; its helpers list and one build a
 * request, call the handler directly and let Answer turn the returned Status into a recorded
 * response. No router takes part, so the helpers attach the project and the sequence to the
 * request themselves. The tests cover order and version choice, fragments, a failing store, bad
 * version numbers and access to a private project.
 */
#include "web/handler/printing/sequences.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::printing {
namespace {

using namespace casetest;

// "Smoke run" of three versions: the first runs Login, the later ones Login and Logout;
// "Nightly" runs Logout.
class SequencePrinting : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        auto login = MakeCase(*project, "Login", 1);
        auto logout = MakeCase(*project, "Logout", 2);
        auto s = test::NewTestSequence("Smoke run", "first", {}, {}, {login}, project->ID());
        // NewTestSequence has already made version 1, so the loop adds 2 and 3. Each goes to the
        // front because the version look-up expects the newest first: with three versions, version
        // 1 is read from index 2.
        for (int nr = 2; nr <= 3; ++nr) {
            auto v = test::NewTestSequenceVersion(nr, false, "change", "text " + std::to_string(nr), {},
                                                  {login, logout}, s->ID());
            s->SequenceVersions.insert(s->SequenceVersions.begin(), *v);
        }
        // Copied only once all versions are in; the store and the requests of one() are both
        // served from this finished sequence.
        sequence = std::make_shared<test::Sequence>(*s);
        sequences->Put(*sequence);
        sequences->Put(*test::NewTestSequence("Nightly", "at night", {}, {}, {logout}, project->ID()));
    }
    http::ResponseRecorder list(std::string target, std::shared_ptr<domain::user::User> user = nullptr) {
        SequencesListGet h(sequences);
        auto r = MakeRequest("GET", target, "", std::move(user), project);
        http::ResponseRecorder w;
        // A handler may return an error without writing anything; Answer is what makes a response
        // of it, so the 400, 403 and 500 codes show up in w.
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    http::ResponseRecorder one(std::string target, std::shared_ptr<domain::user::User> user = nullptr) {
        auto r = MakeRequest("GET", target, "", std::move(user), project);
        // Has to be set before GetContextEntities runs, which takes the sequence from the context;
        // without it the handler would answer with e.Err.
        context::Of(r).Sequence = sequence;
        http::ResponseRecorder w;
        Answer(SequenceGet().Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Sequence> sequence;
    std::shared_ptr<store::fakes::Sequences> sequences = std::make_shared<store::fakes::Sequences>();
};

TEST_F(SequencePrinting, TheListPrintsEverySequenceInItsNewestVersion) {
    auto w = list("/owner/Shop/testsequences/print");
    ASSERT_EQ(w.Code(), 200) << w.Body().substr(0, 300);
    const std::string& body = w.Body();
    EXPECT_TRUE(Contains(body, "class=\"print-page\"")) << "the frame of print views";
    EXPECT_FALSE(Contains(body, "class=\"navbar\""));
    const auto nightly = body.find("data-print-sequence=\"Nightly\"");
    const auto smoke = body.find("data-print-sequence=\"Smoke run\"");
    ASSERT_NE(nightly, std::string::npos);
    ASSERT_NE(smoke, std::string::npos);
    // "Smoke run" was put into the store first, so this order cannot come from insertion.
    EXPECT_LT(nightly, smoke) << "sorted by name";
    // The search starts at the entry of "Smoke run" because "Nightly", printed before it, runs
    // Logout as well.
    EXPECT_TRUE(Contains(body.substr(smoke), "version 3"));
    EXPECT_TRUE(Contains(body.substr(smoke), "Logout")) << "the newest version's cases";

    auto fragment = list("/owner/Shop/testsequences/print?fragment=true");
    EXPECT_EQ(fragment.Code(), 200);
    EXPECT_FALSE(Contains(fragment.Body(), "<!DOCTYPE html>"));
    EXPECT_TRUE(Contains(fragment.Body(), "data-print-sequence=\"Nightly\""));

    // Makes the next listing fail; the handler passes the store's error on and it ends as a 500.
    sequences->FailNext(store::fakes::Sequences::Op::List, domain::errs::Error("disk gone"));
    EXPECT_EQ(list("/owner/Shop/testsequences/print").Code(), 500);
}

TEST_F(SequencePrinting, TheSequencePrintsTheChosenVersionWithItsCases) {
    auto newest = one("/owner/Shop/testsequences/Smoke%20run/print");
    ASSERT_EQ(newest.Code(), 200) << newest.Body().substr(0, 300);
    EXPECT_TRUE(Contains(newest.Body(), "data-print-case=\"Login\""));
    EXPECT_TRUE(Contains(newest.Body(), "data-print-case=\"Logout\""));
    auto oldest = one("/owner/Shop/testsequences/Smoke%20run/print?version=1");
    ASSERT_EQ(oldest.Code(), 200);
    EXPECT_TRUE(Contains(oldest.Body(), "data-print-case=\"Login\""));
    EXPECT_FALSE(Contains(oldest.Body(), "data-print-case=\"Logout\"")) << "version 1 runs Login alone";
    // With three versions the valid numbers are 1 to 3: "0" and "4" lie just outside, and "x" is
    // read as -1.
    for (const char* v : {"0", "4", "x"}) {
        auto bad = one(std::string("/owner/Shop/testsequences/Smoke%20run/print?version=") + v);
        EXPECT_EQ(bad.Code(), 400) << v;
        EXPECT_TRUE(Contains(bad.Body(), "Invalid test sequence version.")) << v;
    }
    auto fragment = one("/owner/Shop/testsequences/Smoke%20run/print?fragment=true");
    EXPECT_EQ(fragment.Code(), 200);
    EXPECT_FALSE(Contains(fragment.Body(), "<!DOCTYPE html>"));
}

TEST_F(SequencePrinting, APrivateProjectIsPrintedForMembersOnly) {
    // The requests built below carry this same project object, so the change applies to them
    // without storing anything.
    project->Visibility = domain::visibility::Private;
    EXPECT_EQ(list("/owner/Shop/testsequences/print").Code(), 403);
    EXPECT_EQ(one("/owner/Shop/testsequences/Smoke%20run/print").Code(), 403);
    // Being signed in is not enough: "stranger" is refused like the anonymous visitor, while
    // "tess" gets both pages.
    EXPECT_EQ(list("/owner/Shop/testsequences/print", MakeUser("stranger")).Code(), 403);
    EXPECT_EQ(list("/owner/Shop/testsequences/print", MakeUser("tess")).Code(), 200);
    EXPECT_EQ(one("/owner/Shop/testsequences/Smoke%20run/print", MakeUser("tess")).Code(), 200);
}

}  // namespace
}  // namespace qrv::web::handler::printing
