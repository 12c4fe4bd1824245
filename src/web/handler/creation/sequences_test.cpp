/*
 * Runs SequencePost against fake stores: a form is encoded into a POST, served, and then judged
 * both by the answer and by what the sequence store holds afterwards. The fixture's post and
 * stored are these two halves, the request and the look-up of its effect. The stores belong to the
 * fixture, so requests within one test see what earlier ones saved, while GoogleTest builds a new
 * fixture for the next test. The last test sends two requests at once to show that one name is
 * stored once.
 */
#include "web/handler/creation/sequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::creation {
namespace {

using namespace casetest;

// The project "owner/Shop" with the cases Login and Logout and the sequence "Smoke run".
class SequenceCreation : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        // The numbers are durations in minutes. They differ so that a sequence holding both cases
        // must add up to 3, which neither case gives alone or twice.
        cases->Put(MakeCase(*project, "Login", 1));
        cases->Put(MakeCase(*project, "Logout", 2));
        sequences->Put(*test::NewTestSequence("Smoke run", "", {}, {}, {}, project->ID()));
    }

    // A null user makes the request anonymous. Without a checker the sequence store answers the
    // existence check itself; the test with two threads passes its own.
    http::ResponseRecorder post(http::Values form, std::shared_ptr<domain::user::User> user,
                                std::shared_ptr<domain::id::TestExistenceChecker> checker = nullptr) {
        auto r = http::NewRequest("POST", path, form.Encode(), {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto& rc = context::Of(r);
        // No sign-in or project look-up runs here, so the context is filled by hand. This must
        // happen before GetContextEntities reads it for the handler.
        rc.AuthRan = true;
        rc.User = std::move(user);
        rc.Project = project;
        http::ResponseRecorder w;
        SequencePost handler(cases, sequences, checker ? checker : sequences);
        Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    // A failed look-up and a missing sequence both come back as none, so a caller cannot tell them
    // apart.
    std::optional<test::Sequence> stored(const std::string& name) {
        auto s = sequences->Get(domain::id::TestID(project->ID(), name, false));
        return s ? *s : std::nullopt;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Sequences> sequences = std::make_shared<store::fakes::Sequences>();
    std::string path = "/owner/Shop/testsequences/save";
};

// The defaults are the least a valid form needs: labels must be a JSON array even when there are
// none, while empty preconditions are accepted. The blanks around "Both" are there to be trimmed.
http::Values form(std::string name, std::string cases, std::string labels = "[]", std::string preconditions = "") {
    http::Values f;
    f.Set("inputTestSequenceName", std::move(name));
    f.Set("inputTestSequenceDescription", " Both ");
    f.Set("inputTestSequenceTestCase", std::move(cases));
    f.Set("inputTestSequenceLabels", std::move(labels));
    f.Set("inputTestSequencePreconditions", std::move(preconditions));
    return f;
}

// Reads the first version, so the sequence must have one. A case that occurs twice is listed
// twice.
std::vector<std::string> caseNames(const test::Sequence& s) {
    std::vector<std::string> out;
    for (const auto& c : s.SequenceVersions.front().Cases) out.push_back(c->Name);
    return out;
}

// Only the path changes here; the context still holds the project "Shop". The address expected
// therefore has to come from the request path with its escapes kept, and "save" has to give way to
// the list.
TEST_F(SequenceCreation, TheWayBackKeepsTheEscapedNames) {
    path = "/owner/50%25%20off/testsequences/save";
    auto w = post(form("100% done", "Login"), MakeUser("owner"));
    ASSERT_EQ(w.Code(), 303) << w.Body();
    EXPECT_EQ(w.Header().Get("Location"), "/owner/50%25%20off/testsequences?fragment=true");
}

TEST_F(SequenceCreation, CasesAreTakenInTheOrderNamed) {
    struct Row {
        const char* name;
        const char* cases;
        std::vector<std::string> want;
    };
    // The names of the rows are also the names of the sequences. All rows share one store, so each
    // name must be new. " Login/Logout" splits into " Login", which finds no case, and "Logout",
    // which does.
    const Row rows[] = {
        {"Both in order", "Login/Logout", {"Login", "Logout"}},
        {"Missing left out", "Login/Missing/Login", {"Login", "Login"}},
        {"Without cases", "", {}},
        {"Names are not trimmed", " Login/Logout", {"Logout"}},
        // A sequence may bear the name of a case of the project.
        {"Login", "Login", {"Login"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = post(form(row.name, row.cases), MakeUser("owner"));
        ASSERT_EQ(w.Code(), 303) << w.Body();
        EXPECT_EQ(w.Header().Get("Location"), "/owner/Shop/testsequences?fragment=true");
        auto s = stored(row.name);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->SequenceVersions.size(), 1u);
        EXPECT_EQ(caseNames(*s), row.want);
        EXPECT_EQ(s->SequenceVersions.front().VersionNr, 1);
        EXPECT_EQ(s->SequenceVersions.front().Message, "Initial test sequence created");
    }
    // Login (1 min) and Logout (2 min) in its newest version.
    EXPECT_EQ(stored("Both in order")->SequenceVersions.front().SequenceInfo.DurationMin, 3);
}

// The label's keys are matched whatever their case ("COLOR" fills Color), and the unknown key
// "other" does no harm. The header writes the inner blank as %20.
TEST_F(SequenceCreation, NameIsTrimmedAndSentBackEscaped) {
    auto w =
        post(form("  Nightly run  ", "Login", R"([{"name":"smoke","COLOR":"ff0000","other":1}])", R"(["Server runs"])"),
             MakeUser("owner"));
    ASSERT_EQ(w.Code(), 303) << w.Body();
    EXPECT_EQ(w.Header().Get("newName"), "Nightly%20run");
    auto s = stored("Nightly run");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SequenceVersions.front().Description, "Both");
    ASSERT_EQ(s->SequenceVersions.front().Preconditions.size(), 1u);
    EXPECT_EQ(s->SequenceVersions.front().Preconditions.front().Content, "Server runs");
    ASSERT_EQ(s->Labels.size(), 1u);
    EXPECT_EQ(s->Labels.front().Color, "ff0000");
}

TEST_F(SequenceCreation, RefusedFormsStoreNothing) {
    struct Row {
        const char* what;
        http::Values form;
        int code;
        const char* message;
    };
    // Names are judged after trimming: " abc " has five characters as sent but three that count,
    // and " Smoke run " meets the sequence from SetUp. The row with two bad fields fixes the
    // order, labels first.
    const Row rows[] = {
        {"empty labels", form("Nightly", "Login", ""), 400, "Unable to read labels from request."},
        {"labels no array", form("Nightly", "Login", R"({"Name":"x"})"), 400, "Unable to read labels from request."},
        {"bare precondition", form("Nightly", "Login", "[]", "Server runs"), 400,
         "Unable to read preconditions from request"},
        {"labels before preconditions", form("Nightly", "Login", "", "Server runs"), 400, "Unable to read labels"},
        {"name taken", form(" Smoke run ", "Login"), 400, "The given name already exists."},
        {"name too short", form(" abc ", "Login"), 400, "at least four characters"},
        {"forbidden character", form("Night?ly", "Login"), 400, "forbidden character"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = post(row.form, MakeUser("owner"));
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), row.message)) << w.Body();
    }
    // Several rows use the name "Nightly", so this one look-up covers them together.
    EXPECT_FALSE(stored("Nightly"));
    EXPECT_FALSE(stored("Night?ly"));

    EXPECT_EQ(post(form("Nightly", "Login"), nullptr).Code(), 403);
    EXPECT_EQ(post(form("Nightly", "Login"), MakeUser("stranger")).Code(), 403);
    EXPECT_FALSE(stored("Nightly"));

    // A case that does not exist is merely left out, but a store that fails ends the creation. The
    // form names a case so that the failing Get is reached.
    cases->FailNext(store::fakes::Cases::Op::Get, domain::errs::Error("disk gone"));
    auto w = post(form("Nightly", "Login"), MakeUser("owner"));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Not yet recognized error!")) << w.Body();
    EXPECT_FALSE(stored("Nightly"));
}

TEST_F(SequenceCreation, TwoCreationsOfOneNameAtOnce) {
    auto checker = std::make_shared<MeetingChecker>(sequences, 2);
    const char* named[2] = {"Login", "Logout"};
    int codes[2] = {0, 0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it. Everything else is
        // shared by reference and outlives the threads, and each thread writes its own slot of
        // codes.
        threads[i] =
            std::thread([&, i] { codes[i] = post(form("Nightly", named[i]), MakeUser("owner"), checker).Code(); });
    }
    // The codes may be read only after both joins.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::min(codes[0], codes[1]), 303);
    EXPECT_EQ(std::max(codes[0], codes[1]), 400);
    auto s = stored("Nightly");
    ASSERT_TRUE(s);
    // Either thread may win. If the first got 303 the stored case must be Login, otherwise Logout;
    // a second save over the first would leave the loser's case here.
    EXPECT_EQ(caseNames(*s), std::vector<std::string>{named[codes[0] == 303 ? 0 : 1]}) << "the first is intact";
    EXPECT_EQ(sequences->Calls(store::fakes::Sequences::Op::Add), 1);
}

}  // namespace
}  // namespace qrv::web::handler::creation
