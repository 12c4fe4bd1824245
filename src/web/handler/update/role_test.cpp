/*
 * Puts JSON bodies of role names and flag rows to ProjectRolesPut and checks the answer and the
 * flags found in the fake store afterwards. row() writes the flags by position, put() sends the
 * body with the fixture's project as the request's copy, and flagsOf() reads a role back from the
 * store. The tests cover how rows are applied, what is refused, who may change the role "Owner",
 * and a role stored by another request in between.
 */
#include "web/handler/update/role.h"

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
using domain::project::Permissions;
using domain::project::Project;
using domain::user::User;
using handlertest::Person;

// A JSON row of sixteen flags (or `size`), true at the positions given.
std::string row(std::initializer_list<int> set, int size = 16) {
    // For example, row({1}, 3) gives "[false,true,false]". A position at or beyond size is
    // ignored, and row({}) clears every flag.
    std::string out = "[";
    for (int i = 0; i < size; ++i) {
        bool on = false;
        for (int s : set) on = on || s == i;
        out += (i ? "," : "") + std::string(on ? "true" : "false");
    }
    return out + "]";
}

// A shop whose owner alice holds the role Owner, with bob as Manager, a role without
// EditPermissions. No user store is needed: put() places the user in the request directly.
class RolesPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        project = handlertest::Shop(alice.ID(), domain::visibility::Public);
        project.AddMember(alice.ID(), "Owner");
        project.AddMember(bob.ID(), "Manager");
        projects->Put(project);
    }

    // Runs one request through the handler. The context gets the fixture's project, which differs
    // from the stored one once a test stores another version.
    http::ResponseRecorder put(std::string body, const std::optional<User>& as) {
        auto r = http::NewRequest("PUT", "/alice/Shop/settings/permission/roles", std::move(body),
                                  {{"Content-Type", "application/json"}});
        handlertest::Authenticated(r, as);
        auto& ctx = context::Of(r);
        ctx.Project = std::make_shared<Project>(project);
        auto h = Serve(std::make_shared<ProjectRolesPut>(projects, projects));
        return http::Serve(*h, r);
    }
    Project stored() {
        auto p = projects->Get(project.ID());
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : Project{};
    }
    // The stored flags of a role. A missing role fails the test and yields cleared flags, so the
    // end iterator is not dereferenced.
    Permissions flagsOf(const std::string& role) {
        auto p = stored();
        auto it = p.Roles.find(role);
        EXPECT_NE(it, p.Roles.end()) << role;
        return it != p.Roles.end() ? it->second->Permissions : Permissions{};
    }

    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    User alice = Person("alice"), bob = Person("bob");
    Project project;
};

// Position 4 is DuplicateCase for a role the project has and AssignCase for a new one.
TEST_F(RolesPutTest, ExistingAndNewRoles) {
    // The same row goes to both roles on purpose: Tester exists and Auditor does not, so position
    // 4 has to set a different flag in each.
    auto w = put(R"({"Names":["Tester","Auditor"],"Permissions":[)" + row({4}) + "," + row({4}) + "]}", alice);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    Permissions dup, assign;
    dup.DuplicateCase = true;
    assign.AssignCase = true;
    EXPECT_EQ(flagsOf("Tester"), dup);
    EXPECT_EQ(flagsOf("Auditor"), assign);
    EXPECT_EQ(flagsOf("Owner"), domain::project::defaultRoles().at("Owner").Permissions) << "a role not named stays";

    // Every flag; a seventeenth is ignored; keys in any case.
    std::string all = "[true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,false]";
    ASSERT_EQ(put(R"({"names":["Tester"],"PERMISSIONS":[)" + all + "]}", alice).Code(), 200);
    // The default Owner role holds every flag, so it serves as the expected value for a row of all
    // true.
    EXPECT_EQ(flagsOf("Tester"), domain::project::defaultRoles().at("Owner").Permissions);

    // Names given twice: the later row wins.
    ASSERT_EQ(
        put(R"({"Names":["Tester","Tester"],"Permissions":[)" + row({15}) + "," + row({0, 15}) + "]}", alice).Code(),
        200);
    // Position 0 is Execute. Had the first row won, Tester would lack it; with the second, the
    // flags are again those of the default Tester.
    Permissions tester = domain::project::defaultRoles().at("Tester").Permissions;
    EXPECT_EQ(flagsOf("Tester"), tester);

    // No names: saved unchanged.
    const auto calls = projects->Calls(fakes::Projects::Op::Add);
    // Even an empty list goes through a full save, hence one more Add. The five roles are the four
    // the shop began with and Auditor from the first request.
    ASSERT_EQ(put(R"({"Names":[],"Permissions":[]})", alice).Code(), 200);
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), calls + 1);
    EXPECT_EQ(stored().Roles.size(), 5u);
}

// The bodies fail at different stages: the user's right, decoding, and the match of names and
// rows. In "a short second row" the first row is sound, yet "Other" must not be created: all rows
// are judged before one is applied.
TEST_F(RolesPutTest, RefusedWithoutAChange) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<User> as;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"no EditPermissions", R"({"Names":["Tester"],"Permissions":[)" + row({}) + "]}", bob, 403, "Unauthorized"},
        {"anonymous", R"({"Names":["Tester"],"Permissions":[)" + row({}) + "]}", std::nullopt, 403, "Unauthorized"},
        {"two names, one row", R"({"Names":["Tester","Other"],"Permissions":[)" + row({}) + "]}", alice, 400,
         "Couldn&#39;t save roles."},
        {"a short row", R"({"Names":["Tester"],"Permissions":[)" + row({}, 15) + "]}", alice, 400,
         "Couldn&#39;t save roles."},
        {"a short second row", R"({"Names":["Other","Tester"],"Permissions":[)" + row({}) + "," + row({}, 3) + "]}",
         alice, 400, "Couldn&#39;t save roles."},
        {"no JSON", "Tester", alice, 400, "Couldn&#39;t save roles."},
        {"an empty body", "", alice, 400, "Couldn&#39;t save roles."},
        {"a name of a number", R"({"Names":[1],"Permissions":[)" + row({}) + "]}", alice, 400,
         "Couldn&#39;t save roles."},
        {"a flag of a text", R"({"Names":["Tester"],"Permissions":[["yes"]]})", alice, 400, "Couldn&#39;t save roles."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = put(c.body, c.as);
        // The page is HTML, so the apostrophe of "Couldn't" is expected as &#39; in the messages
        // above.
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        EXPECT_EQ(flagsOf("Tester"), domain::project::defaultRoles().at("Tester").Permissions);
        EXPECT_FALSE(stored().Roles.contains("Other"));
    }
    // Zero means that no refused request reached a save; SetUp stores with Put, which is not
    // counted as an Add.
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), 0);
}

// Only the owner or an administrator changes the flags of the role "Owner" (403 otherwise,
// nothing stored); a save that sends the Owner row unchanged, as the editor always does, passes.
TEST_F(RolesPutTest, OwnerProtection) {
    User supervisor = Person("sam"), admin = Person("root");
    admin.IsAdmin = true;
    project.AddMember(supervisor.ID(), "Supervisor");  // EditPermissions
    project.AddMember(admin.ID(), "Supervisor");
    const Permissions all = domain::project::defaultRoles().at("Owner").Permissions;
    const Permissions tester = domain::project::defaultRoles().at("Tester").Permissions;
    // What Tester holds after keepOwner, whose second row sets position 0 alone.
    Permissions executeOnly;
    executeOnly.Execute = true;
    const std::string allRow = row({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const std::string clearOwner = R"({"Names":["Owner"],"Permissions":[)" + row({}) + "]}";
    // Sends Owner unchanged next to a real change of Tester, so the change must take effect
    // although the sender may not touch Owner.
    const std::string keepOwner = R"({"Names":["Owner","Tester"],"Permissions":[)" + allRow + "," + row({0}) + "]}";
    // The first Owner row matches the stored flags and the third clears them. A check that stopped
    // at the first would let this through. The Tester row between them must be dropped along with
    // the rest.
    const std::string ownerLaterCleared =
        R"({"Names":["Owner","Tester","Owner"],"Permissions":[)" + allRow + "," + row({0}) + "," + row({}) + "]}";
    struct Case {
        const char* what;
        const User* as;
        std::string body;
        int status;
        Permissions owner, tester;  // the stored flags after the request
    };
    const Case cases[] = {
        {"a manager", &bob, clearOwner, 403, all, tester},
        {"an EditPermissions member clears Owner", &supervisor, clearOwner, 403, all, tester},
        {"an EditPermissions member clears Owner in a later row", &supervisor, ownerLaterCleared, 403, all, tester},
        {"an EditPermissions member keeps Owner as it is", &supervisor, keepOwner, 200, all, executeOnly},
        {"the owner clears Owner", &alice, clearOwner, 200, Permissions{}, tester},
        {"an administrator clears Owner", &admin, clearOwner, 200, Permissions{}, tester},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the roles before each case. Otherwise the administrator's case would begin with
        // an Owner role the case before had already cleared, and would prove nothing.
        projects->Put(project);
        auto w = put(c.body, *c.as);
        EXPECT_EQ(w.Code(), c.status) << w.Body();
        // Both roles are checked each time, so a refused request that was applied in part would
        // show.
        EXPECT_EQ(flagsOf("Owner"), c.owner);
        EXPECT_EQ(flagsOf("Tester"), c.tester);
    }
}

// Another request stored a role after this request's project was loaded: it is judged an
// existing role, and the role added meanwhile stays.
TEST_F(RolesPutTest, WorksOnTheProjectAsStoredNow) {
    // The store knows Auditor, without flags, while the request's copy does not. Judged by that
    // copy, position 4 would set AssignCase; judged by the stored project it sets DuplicateCase.
    Project changed = project;
    changed.Roles.insert_or_assign("Auditor",
                                   std::make_shared<domain::project::Role>(domain::project::Role{"Auditor", {}}));
    projects->Put(changed);
    ASSERT_EQ(put(R"({"Names":["Auditor","Guest"],"Permissions":[)" + row({4}) + "," + row({15}) + "]}", alice).Code(),
              200);
    Permissions dup, display;
    dup.DuplicateCase = true;
    display.DisplayProject = true;
    EXPECT_EQ(flagsOf("Auditor"), dup);
    // Guest is in neither version, so it is created by the same request that changes Auditor.
    EXPECT_EQ(flagsOf("Guest"), display);
}

}  // namespace
}  // namespace qrv::web::handler::update
