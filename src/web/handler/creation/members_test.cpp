/*
 * Sends PUT forms to the MemberPut handler and checks both the answer and the project that is
 * stored afterwards. SetUp fills the fake stores with four users and alice's private project, in
 * which alice is Owner and dave is Tester. put() builds the request context by hand, so a test
 * chooses the signed-in user and the loaded project apart from what the store holds; stored() then
 * reads the project back. Counts of the fake's Add calls show how many saves a request caused.
 */
#include "web/handler/creation/members.h"

#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::creation {
namespace {

namespace fakes = qrv::store::fakes;
using domain::project::Project;
using domain::user::User;
using handlertest::Person;

class MemberPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        // A members list names users, and each name has to be found in this store; "nobody" in
        // Failures is left out of it.
        for (auto n : {"alice", "bob", "carol", "dave"}) users->Put(Person(n));
        project = handlertest::Shop(alice.ID(), domain::visibility::Private);
        // These two memberships are the base of the size checks below: adding bob and carol gives
        // 4, a refused request leaves 2.
        project.AddMember(alice.ID(), "Owner");
        project.AddMember(dave.ID(), "Tester");
        projects->Put(project);
    }

    // The loaded project is what the handler finds in the request context; it may be older than
    // the stored one.
    http::ResponseRecorder put(std::string body, const User& as, const Project& loaded) {
        auto r = http::NewRequest("PUT", "/alice/Shop/members/add", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto& ctx = context::Of(r);
        ctx.AuthRan = true;
        // The context gets copies, so nothing a handler does to its user or project reaches the
        // fixture or the next case of a table.
        ctx.User = std::make_shared<User>(as);
        ctx.Project = std::make_shared<Project>(loaded);
        // One fake serves as both project arguments, so what the handler does through one of them
        // shows in the other.
        auto h = Serve(std::make_shared<MemberPut>(users, projects, projects));
        return http::Serve(*h, r);
    }
    http::ResponseRecorder put(std::string body) { return put(std::move(body), alice, project); }

    Project stored() {
        // The outer check catches a failed lookup, the inner one a missing project. ASSERT_TRUE
        // works only in functions that return void, so the failure is recorded here and an empty
        // project is returned.
        auto p = projects->Get(project.ID());
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : Project{};
    }

    std::shared_ptr<fakes::Users> users = std::make_shared<fakes::Users>();
    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    User alice = Person("alice"), bob = Person("bob"), carol = Person("carol"), dave = Person("dave");
    Project project;
};

TEST_F(MemberPutTest, AddsEachMemberInItsRole) {
    // Decoded: members=["bob","carol"]&roles=["Manager","Tester","Owner"]. Roles pair with members
    // by position; the third role has no member and is ignored.
    auto w = put("members=%5B%22bob%22%2C%22carol%22%5D&roles=%5B%22Manager%22%2C%22Tester%22%2C%22Owner%22%5D");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    auto p = stored();
    ASSERT_EQ(p.UserMembers.size(), 4u);
    EXPECT_EQ(p.UserMembers.at(bob.ID()).Role.String(), "Manager");
    EXPECT_EQ(p.UserMembers.at(carol.ID()).Role.String(), "Tester");
    // One Add for each listed member; the Put in SetUp does not count.
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), 2);
}

TEST_F(MemberPutTest, ExistingMemberGetsTheNewRole) {
    EXPECT_EQ(put(R"(members=["dave"]&roles=["Supervisor"])").Code(), 200);
    EXPECT_EQ(stored().UserMembers.at(dave.ID()).Role.String(), "Supervisor");
}

TEST_F(MemberPutTest, EmptyListStoresNothing) {
    // An empty JSON list is valid input, whereas a missing members field answers 500 in Failures.
    EXPECT_EQ(put("members=[]&roles=[]").Code(), 200);
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), 0);
}

// Entries before a failing one stay stored; the failing one and those after it are not.
TEST_F(MemberPutTest, Failures) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string message;
        std::vector<std::string> added;
    };
    // In the first case bob pairs with "Tester" and is stored, then carol at position 1 has no
    // role and the request fails. The last three bodies fail before any entry is stored, and with
    // another message.
    const Case cases[] = {
        {"fewer roles than members", R"(members=["bob","carol"]&roles=["Tester"])", 500, "failed membership", {"bob"}},
        {"unknown role", R"(members=["bob"]&roles=["Boss"])", 500, "failed membership", {}},
        {"unknown user",
         R"(members=["bob","nobody","carol"]&roles=["Tester","Tester","Tester"])",
         500,
         "failed membership",
         {"bob"}},
        {"members no JSON", "members=bob&roles=[]", 500, "Not yet recognized error!", {}},
        {"members empty", "roles=[]", 500, "Not yet recognized error!", {}},
        {"roles of numbers", R"(members=["bob"]&roles=[1])", 500, "Not yet recognized error!", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the two-member project back, so bob from an earlier case does not count in this
        // one.
        projects->Put(project);
        auto w = put(c.body);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        auto p = stored();
        // alice and dave plus the added ones: 3 for the unknown user, where bob comes before
        // "nobody".
        EXPECT_EQ(p.UserMembers.size(), 2 + c.added.size());
        for (const auto& name : c.added) EXPECT_TRUE(p.UserMembers.contains(domain::id::ActorID(name))) << name;
    }
}

// No member takes the project from its owner: the owner's membership never changes here (400),
// and the role "Owner" is handed out only by the owner or an administrator (403); either
// refusal stores nothing, not even the entries before it.
TEST_F(MemberPutTest, OwnerProtection) {
    User manager = Person("mia"), supervisor = Person("sam"), admin = Person("root");
    admin.IsAdmin = true;
    for (const auto* u : {&manager, &supervisor, &admin}) users->Put(*u);
    project.AddMember(manager.ID(), "Manager");        // EditMembers, not EditPermissions
    project.AddMember(supervisor.ID(), "Supervisor");  // every flag, EditPermissions included
    project.AddMember(admin.ID(), "Manager");
    struct Case {
        const char* what;
        const User* as;
        std::string body;
        int status;
        std::string message;
        std::string bobsRole;  // after the request; "" for no membership
    };
    // The cases with two entries put the valid one first, so a handler that checked and saved
    // entry by entry would leave bob or carol behind.
    const Case cases[] = {
        {"a manager grants Owner", &manager, R"(members=["bob"]&roles=["Owner"])", 403, "Unauthorized", ""},
        {"a manager demotes the owner", &manager, R"(members=["alice"]&roles=["Tester"])", 400,
         "You are not allowed to change the role of the owner", ""},
        {"a manager adds a tester, then names the owner", &manager,
         R"(members=["bob","alice"]&roles=["Tester","Tester"])", 400, "change role of owner", ""},
        {"a manager adds a tester", &manager, R"(members=["bob"]&roles=["Tester"])", 200, "", "Tester"},
        {"a supervisor grants Owner", &supervisor, R"(members=["bob"]&roles=["Owner"])", 403, "Unauthorized", ""},
        {"a supervisor grants Owner second", &supervisor, R"(members=["carol","bob"]&roles=["Tester","Owner"])", 403,
         "Unauthorized", ""},
        {"a supervisor demotes the owner", &supervisor, R"(members=["alice"]&roles=["Manager"])", 400,
         "change role of owner", ""},
        {"the owner grants Owner", &alice, R"(members=["bob"]&roles=["Owner"])", 200, "", "Owner"},
        {"the owner changes its own role", &alice, R"(members=["alice"]&roles=["Tester"])", 400, "change role of owner",
         ""},
        {"an administrator grants Owner", &admin, R"(members=["bob"]&roles=["Owner"])", 200, "", "Owner"},
        {"an administrator demotes the owner", &admin, R"(members=["alice"]&roles=["Tester"])", 400,
         "change role of owner", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp saved the project before the three memberships above were added, so it is stored
        // again here; this also removes bob after a case that added him.
        projects->Put(project);
        auto w = put(c.body, *c.as, project);
        EXPECT_EQ(w.Code(), c.status);
        // The cases that answer 200 have an empty message, which find matches in any body, so this
        // line tests the refusals.
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        auto p = stored();
        EXPECT_EQ(p.UserMembers.at(alice.ID()).Role.String(), "Owner");
        EXPECT_FALSE(p.UserMembers.contains(carol.ID()));
        // at() would throw in the cases that leave bob without a membership.
        auto bobs = p.UserMembers.find(bob.ID());
        EXPECT_EQ(bobs == p.UserMembers.end() ? "" : bobs->second.Role.String(), c.bobsRole);
    }
}

TEST_F(MemberPutTest, NeedsEditMembers) {
    // dave belongs to the project, but his role Tester lacks the permission, so membership alone
    // is not enough.
    auto w = put(R"(members=["bob"]&roles=["Tester"])", dave, project);
    EXPECT_EQ(w.Code(), 403);
    EXPECT_EQ(stored().UserMembers.size(), 2u);
}

// The request's project was loaded before another request stored a change: the member is added
// to the project as stored now, and that change is kept.
TEST_F(MemberPutTest, KeepsChangesSavedSinceTheLoad) {
    const Project loaded = project;
    auto changed = project;
    changed.Labels.push_back({.Name = "ui", .Description = "", .Color = "ff0000"});
    changed.Description = "changed meanwhile";
    projects->Put(changed);

    // Saving the loaded copy with bob added would also answer 200, but it would bring back the old
    // description and drop the label.
    EXPECT_EQ(put(R"(members=["bob"]&roles=["Tester"])", alice, loaded).Code(), 200);
    auto p = stored();
    EXPECT_EQ(p.Description, "changed meanwhile");
    ASSERT_EQ(p.Labels.size(), 1u);
    EXPECT_TRUE(p.UserMembers.contains(bob.ID()));
}

TEST_F(MemberPutTest, ProjectGoneMeanwhile) {
    ASSERT_TRUE(projects->Delete(project.ID()));
    auto w = put(R"(members=["bob"]&roles=["Tester"])");
    EXPECT_EQ(w.Code(), 409);
    EXPECT_NE(w.Body().find("reload"), std::string::npos);
    // Saving the loaded copy would bring the deleted project back; a count of 0 shows that no save
    // was tried.
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), 0);
}

TEST_F(MemberPutTest, AnonymousOrNoProject) {
    // put() always sets a user, so this request is built by hand: the project is there and the
    // user is what is missing.
    auto r = http::NewRequest("PUT", "/alice/Shop/members/add", R"(members=["bob"]&roles=["Tester"])",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    context::Of(r).AuthRan = true;
    context::Of(r).Project = std::make_shared<Project>(project);
    auto h = Serve(std::make_shared<MemberPut>(users, projects, projects));
    auto w = http::Serve(*h, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "");
}

}  // namespace
}  // namespace qrv::web::handler::creation
