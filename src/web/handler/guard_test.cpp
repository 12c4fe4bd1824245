/*
 * Runs Require over a table of projects, users and rights, and compares each outcome with the
 * expected grant. The projects differ in visibility and share one membership, so a row shows
 * whether the right comes from the visibility or from a role. For a refusal the test also checks
 * the status and the log text, including the line of the call. The error pages are installed for
 * the whole suite, since a refusal builds one.
 */
#include "web/handler/guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/visibility/visibility.h"
#include "web/handler/errorpages_test.h"

namespace qrv::web::handler {
namespace {

namespace project = domain::project;
namespace visibility = domain::visibility;

// Just the name is filled in, which is what the membership of "tess" is matched against.
std::shared_ptr<domain::user::User> userNamed(const char* name) {
    auto u = std::make_shared<domain::user::User>();
    u->Name = name;
    return u;
}

class Guard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testpages::UseErrorPages(); }
    static void TearDownTestSuite() { testpages::DropErrorPages(); }
};

// A project of alice's in which tess is a tester.
std::shared_ptr<project::Project> shop(visibility::Visibility v) {
    // Alice is named as the owner but is not added as a member here; the last row of the table
    // relies on this and expects that ownership alone does not open a private project.
    auto p = std::make_shared<project::Project>(project::NewProject("Shop", domain::id::ActorID("alice"), "", v));
    p->AddMember(domain::id::ActorID("tess"), "Tester");
    return p;
}

// The guard grants what the project's roles grant the request's user: nothing without a
// project, an anonymous visitor no more than the display of a public project. A refusal is the
// shared 403, created at the guard's caller.
TEST_F(Guard, RequireGrantsWhatTheRolesGrantAndRefusesWithTheSharedAnswer) {
    struct Row {
        const char* name;
        std::shared_ptr<project::Project> project;
        std::shared_ptr<domain::user::User> user;
        bool Permissions::*right;
        bool granted;
    };
    // Execute and DeleteProject are asked for the same tester in the same project, so the two rows
    // show that a role grants single rights and not the whole set.
    const std::vector<Row> rows = {
        {"no project", nullptr, userNamed("tess"), &Permissions::DisplayProject, false},
        {"public, anonymous, display", shop(visibility::Public), nullptr, &Permissions::DisplayProject, true},
        {"public, anonymous, edit", shop(visibility::Public), nullptr, &Permissions::EditCase, false},
        {"public, no member, edit", shop(visibility::Public), userNamed("bob"), &Permissions::EditCase, false},
        {"internal, anonymous, display", shop(visibility::Internal), nullptr, &Permissions::DisplayProject, false},
        {"internal, no member, display", shop(visibility::Internal), userNamed("bob"), &Permissions::DisplayProject,
         true},
        {"private, no member, display", shop(visibility::Private), userNamed("bob"), &Permissions::DisplayProject,
         false},
        {"private, tester, execute", shop(visibility::Private), userNamed("tess"), &Permissions::Execute, true},
        {"private, tester, delete", shop(visibility::Private), userNamed("tess"), &Permissions::DeleteProject, false},
        {"private, owner without a role", shop(visibility::Private), userNamed("alice"), &Permissions::DisplayProject,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = http::NewRequest("GET", "/alice/Shop/testcases/");
        ContextEntities e;
        e.User = row.user;
        e.Project = row.project;
        // clang-format off
        const int line = __LINE__; const Status st = Require(e, r, row.right);
        // clang-format on
        ASSERT_EQ(st.has_value(), row.granted);
        // A granted status holds no error, and reading st.error() from it would be undefined.
        if (row.granted) continue;
        const errors::handlerError* answer = st.error().Answer();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->StatusCode(), 403);
        // The position must be that of the Require call above, which is why that call shares a
        // line with the __LINE__ it is compared with.
        EXPECT_EQ(answer->Error(),
                  "User tried to access /alice/Shop/testcases/ but does not have the correct access "
                  "rights.\n" +
                      fmt::format("    Created at: {}:{}", __FILE__, line));
    }
}

}  // namespace
}  // namespace qrv::web::handler
