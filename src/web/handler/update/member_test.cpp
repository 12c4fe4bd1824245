/*
 * Sends role changes to MemberUpdate over fake stores, checks the answer, then reads the project
 * back to see what was saved. The project exists twice here: in the store, and as the fixture's
 * own member, which patch() puts into the request's context. Where both agree, the tests check
 * plain answers and refusals; where a test stores a different version, it plays another request
 * that saved in between. A test that alters the fixture's project therefore has to Put it again
 * before calling patch().
 */
#include "web/handler/update/member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::update {
namespace {

namespace fakes = qrv::store::fakes;
using domain::id::ActorID;
using domain::project::Project;
using domain::user::User;
using handlertest::Person;

// Sets up a shop owned by alice, with bob as Tester and carol as Supervisor, a role that holds
// EditPermissions; dave has an account but no membership. gtest builds a new fixture for each
// test, so changes to the project or the fake stores do not reach the next one.
class MemberUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        for (const auto& u : {alice, bob, carol, dave}) users->Put(u);
        project = handlertest::Shop(alice.ID(), domain::visibility::Public);
        project.AddMember(alice.ID(), "Owner");
        project.AddMember(bob.ID(), "Tester");
        project.AddMember(carol.ID(), "Supervisor");
        // A fixed date in the past replaces the one AddMember left, so a role change that stamped
        // the member anew would fail the comparison with since.
        since = project.UserMembers.at(bob.ID()).MemberSince = platform::timeutil::Time::FromUnix(1600000000);
        projects->Put(project);
    }

    // Runs one request through the handler as the given user; nullopt makes it anonymous. The body
    // goes out as written, so the quotes in member="bob" belong to the value, which has to be a
    // JSON text. One fake serves as both ProjectAdder and ProjectStore, so a save is visible to
    // the next read.
    http::ResponseRecorder patch(std::string body, const std::optional<User>& as) {
        auto r = http::NewRequest("PATCH", "/alice/Shop/members/update", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        handlertest::Authenticated(r, as);
        auto& ctx = context::Of(r);
        ctx.Project = std::make_shared<Project>(project);
        auto h = Serve(std::make_shared<MemberUpdate>(users, projects, projects));
        return http::Serve(*h, r);
    }
    // Reads the project back from the store. If it is missing, the test is marked as failed and an
    // empty project is returned, rather than reading through an empty result.
    Project stored() {
        auto p = projects->Get(project.ID());
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : Project{};
    }

    std::shared_ptr<fakes::Users> users = std::make_shared<fakes::Users>();
    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    User alice = Person("alice"), bob = Person("bob"), carol = Person("carol"), dave = Person("dave");
    Project project;
    platform::timeutil::Time since;
};

TEST_F(MemberUpdateTest, GivesTheMemberTheRole) {
    auto w = patch(R"(member="bob"&role="Manager")", alice);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    auto m = stored().UserMembers.at(bob.ID());
    EXPECT_EQ(m.Role.String(), "Manager");
    EXPECT_EQ(m.MemberSince, since) << "member since the same day";
    EXPECT_EQ(m.User, bob.ID());
}

// No member takes the project from its owner: the owner's role never changes (400), and only
// the owner or an administrator gives anyone the role "Owner" (403); nothing is stored then.
TEST_F(MemberUpdateTest, OwnerProtection) {
    User manager = Person("mia"), admin = Person("root");
    admin.IsAdmin = true;
    for (const auto& u : {manager, admin}) users->Put(u);
    project.AddMember(manager.ID(), "Manager");  // EditMembers, not EditPermissions
    project.AddMember(admin.ID(), "Supervisor");
    // SetUp stored the project before these two joined it, so it is stored again.
    projects->Put(project);
    // The two role fields are what the store must hold after the request, whether it was granted
    // or refused.
    struct Case {
        const char* what;
        const User* as;
        std::string body;
        int status;
        std::string message;
        std::string bobsRole, carolsRole;
    };
    const Case cases[] = {
        {"a manager grants Owner", &manager, R"(member="bob"&role="Owner")", 403, "Unauthorized", "Tester",
         "Supervisor"},
        {"a manager demotes the owner", &manager, R"(member="alice"&role="Tester")", 403, "Unauthorized", "Tester",
         "Supervisor"},
        {"an EditPermissions member makes itself Owner", &carol, R"(member="carol"&role="Owner")", 403, "Unauthorized",
         "Tester", "Supervisor"},
        {"an EditPermissions member grants Owner", &carol, R"(member="bob"&role="Owner")", 403, "Unauthorized",
         "Tester", "Supervisor"},
        {"an EditPermissions member demotes the owner", &carol, R"(member="alice"&role="Tester")", 400,
         "change role of owner", "Tester", "Supervisor"},
        {"an EditPermissions member gives another role", &carol, R"(member="bob"&role="Manager")", 200, "", "Manager",
         "Supervisor"},
        {"the owner grants Owner", &alice, R"(member="bob"&role="Owner")", 200, "", "Owner", "Supervisor"},
        {"an administrator grants Owner", &admin, R"(member="carol"&role="Owner")", 200, "", "Tester", "Owner"},
        {"an administrator demotes the owner", &admin, R"(member="alice"&role="Tester")", 400, "change role of owner",
         "Tester", "Supervisor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Granted cases change the store, so every case starts from the same project. Without
        // this, bob would still be Owner from "the owner grants Owner" when the next case expects
        // him to be Tester.
        projects->Put(project);
        auto w = patch(c.body, *c.as);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        auto p = stored();
        // alice stays Owner even where bob or carol gets that role too: granting it adds a holder
        // and takes it from no one.
        EXPECT_EQ(p.UserMembers.at(alice.ID()).Role.String(), "Owner");
        EXPECT_EQ(p.UserMembers.at(bob.ID()).Role.String(), c.bobsRole);
        EXPECT_EQ(p.UserMembers.at(carol.ID()).Role.String(), c.carolsRole);
    }
}

TEST_F(MemberUpdateTest, RefusedWithoutAChange) {
    // A role that may change roles but not add members.
    User keeper = Person("kim");
    users->Put(keeper);
    domain::project::Permissions rolesOnly;
    rolesOnly.DisplayProject = rolesOnly.EditPermissions = true;
    project.Roles.emplace("Keeper",
                          std::make_shared<domain::project::Role>(domain::project::Role{"Keeper", rolesOnly}));
    project.AddMember(keeper.ID(), "Keeper");
    // The store has to know the new role and its holder too, not just the request's copy of the
    // project.
    projects->Put(project);

    struct Case {
        const char* what;
        std::string body;
        std::optional<User> as;
        int status;
        std::string message;
    };
    // Values that are no JSON text end in 500, while well-formed names that do not fit the project
    // end in 404 for the member and 400 for the role. Role names are compared exactly, so "tester"
    // does not find "Tester".
    const Case cases[] = {
        {"no EditPermissions", R"(member="bob"&role="Manager")", bob, 403, "Unauthorized"},
        {"anonymous", R"(member="bob"&role="Manager")", std::nullopt, 500, ""},
        {"a bare name", R"(member=bob&role="Manager")", alice, 500, "Not yet recognized error!"},
        {"no role", R"(member="bob")", alice, 500, "Not yet recognized error!"},
        {"a role of a number", R"(member="bob"&role=3)", alice, 500, "Not yet recognized error!"},
        // A name that is no member is one answer, whether or not an account has it.
        {"no such user", R"(member="nobody"&role="Manager")", alice, 404, "The user \"nobody\" is no member"},
        {"a user who is no member", R"(member="dave"&role="Tester")", alice, 404, "The user \"dave\" is no member"},
        {"no member, by a role that may not add members", R"(member="dave"&role="Tester")", keeper, 404,
         "The user \"dave\" is no member"},
        {"the owner", R"(member="alice"&role="Tester")", alice, 400, "change role of owner"},
        {"a role the project lacks", R"(member="bob"&role="Boss")", alice, 400, "The project has no role \"Boss\""},
        {"a role named in another case", R"(member="bob"&role="tester")", alice, 400,
         "The project has no role \"tester\""},
        {"a role of no name", R"(member="bob"&role="")", alice, 400, "The project has no role \"\""},
    };
    // The project is not stored again between cases: all of them are refused, so a change that
    // slipped through would also show in the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = patch(c.body, c.as);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        // find("") succeeds on any body, so an expected empty body needs a check of its own.
        if (c.message.empty()) {
            EXPECT_EQ(w.Body(), "");
        }
        auto p = stored();
        EXPECT_EQ(p.UserMembers.at(bob.ID()).Role.String(), "Tester");
        EXPECT_EQ(p.UserMembers.at(alice.ID()).Role.String(), "Owner");
        EXPECT_FALSE(p.UserMembers.contains(ActorID("nobody")));
        EXPECT_FALSE(p.UserMembers.contains(dave.ID()));
    }
}

// A member removed by another request after this request's project was loaded is not made a
// member again by the role change.
TEST_F(MemberUpdateTest, AMemberRemovedMeanwhileStaysRemoved) {
    // patch() still gives the request the fixture's project, in which bob is a member, while the
    // store holds the version without him. The 404 shows that the stored project decides.
    Project changed = project;
    changed.RemoveMember(bob);
    projects->Put(changed);
    auto w = patch(R"(member="bob"&role="Manager")", alice);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_FALSE(stored().UserMembers.contains(bob.ID()));
}

// Another request stored a change after this request's project was loaded: the role change is
// made on the project as stored now.
TEST_F(MemberUpdateTest, KeepsAChangeSavedMeanwhile) {
    // dave is a member in the stored version alone. Had the handler saved the project that came
    // with the request, carol's role would be right but dave would be lost.
    Project changed = project;
    changed.AddMember(dave.ID(), "Manager");
    projects->Put(changed);
    ASSERT_EQ(patch(R"(member="carol"&role="Tester")", alice).Code(), 200);
    auto p = stored();
    EXPECT_EQ(p.UserMembers.at(carol.ID()).Role.String(), "Tester");
    EXPECT_EQ(p.UserMembers.at(dave.ID()).Role.String(), "Manager");
}

}  // namespace
}  // namespace qrv::web::handler::update
