/*
 * Checks who may open the settings pages, what each page and part contains, and what the fixed
 * pages offer to visitors, users and administrators. A request is built, given a user and, for
 * project pages, a container and project in its context, then served by the handler directly and
 * finished by Answer. The checks look for marker strings in the HTML made from the real templates,
 * so renaming an attribute or id there breaks them. The last test also changes the global system
 * settings and resets them at its end.
 */
#include "web/handler/display/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "domain/contextdomain/contextdomain.h"
#include "web/context/requestcontext.h"
#include "web/handler/entities.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::display {
namespace {

using domain::project::Project;
using domain::user::User;

// DisplayName is built before name is moved from; swapping the two lines would leave it without
// the name.
User person(std::string name, bool admin = false) {
    User u;
    u.DisplayName = "Display " + name;
    u.Name = std::move(name);
    u.IsAdmin = admin;
    return u;
}

using Page = std::shared_ptr<Handler>;

// Four users stand for four kinds of access: alice owns the project, carol and dave are members
// with different roles, eve has no membership.
class SettingsPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }

    void SetUp() override {
        // The angle brackets in the description let a test notice text that reaches the page
        // unescaped.
        project = domain::project::NewProject("Web shop", alice.ID(), "Sells <things>", domain::visibility::Public);
        // The owner holds a role without EditProject; carol's own role has it and nothing else.
        project.AddMember(alice.ID(), "Tester");
        domain::project::Role editor{"Editor", {}};
        editor.Permissions.DisplayProject = true;
        editor.Permissions.EditProject = true;
        // insert_or_assign replaces a role already named Editor, so carol gets the one built here
        // whatever roles NewProject supplies.
        project.Roles.insert_or_assign(editor.Name, std::make_shared<domain::project::Role>(editor));
        project.AddMember(carol.ID(), "Editor");
        project.AddMember(dave.ID(), "Manager");
    }

    // Serves page as the given user, or as an anonymous visitor for nullopt. Without withProject
    // the context gets neither container nor project, which leads to the missing-entity answer.
    http::ResponseRecorder get(const Page& page, const std::string& target, const std::optional<User>& as,
                               bool withProject = true) {
        auto r = http::NewRequest("GET", target);
        handlertest::Authenticated(r, as);
        auto& ctx = context::Of(r);
        if (withProject) {
            // User and project are copied for each request, so a change a test makes to project
            // takes effect with the next get.
            ctx.Container = std::make_shared<User>(alice);
            ctx.Project = std::make_shared<Project>(project);
        }
        http::ResponseRecorder w;
        Answer(page->Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    User alice = person("alice"), carol = person("carol"), dave = person("dave"), eve = person("eve");
    Project project;
};

const std::string kBase = "/alice/Web%20shop/settings/";

TEST_F(SettingsPages, WhoMayOpenThem) {
    struct Case {
        const char* what;
        std::optional<User> as;
        int status;
    };
    const Case cases[] = {
        {"the owner without EditProject", alice, 200},
        {"a member with EditProject", carol, 200},
        {"a member without it", dave, 403},
        {"a signed-in stranger", eve, 403},
        {"an anonymous visitor of the public project", std::nullopt, 403},
    };
    const std::pair<const char*, Page> pages[] = {
        {"project", std::make_shared<GetSettingsProjects>()},
        {"permission", std::make_shared<GetSettingsPermissions>()},
        {"project/async/nav", std::make_shared<GetAsyncSettingsProjectsNav>()},
        {"project/async/tab", std::make_shared<GetAsyncSettingsProjectsTab>()},
        {"permission/async/nav", std::make_shared<GetAsyncSettingsPermissionsNav>()},
        {"permission/async/tab", std::make_shared<GetAsyncSettingsPermissionsTab>()},
    };
    for (const auto& [path, page] : pages) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.what);
            auto w = get(page, kBase + path, c.as);
            EXPECT_EQ(w.Code(), c.status);
            if (c.status == 403) {
                EXPECT_NE(w.Body().find("Unauthorized"), std::string::npos);
            }
        }
        SCOPED_TRACE(path);
        // Asked as the owner, so the 500 can only come from the missing project and not from a
        // failed permission check. Its body is empty, unlike the 403 with its text.
        auto w = get(page, kBase + path, alice, false);
        EXPECT_EQ(w.Code(), 500) << "no project in the request";
        EXPECT_EQ(w.Body(), "");
    }
}

// The pages come whole or as the tab's content; each part comes alone, whatever the request
// asks for.
TEST_F(SettingsPages, PagesAndParts) {
    struct Case {
        const char* what;
        Page page;
        std::string target;
        bool document;
        std::vector<std::string> has, hasNot;
    };
    // The navigation names both areas, so this marker is on the permission page too. Only
    // aria-current="page" tells which area is active, which is why the two nav rows look for it.
    const std::string nav = "data-settings-area=\"Project\"";
    const std::string projectForm = "data-project-settings-form";
    const std::string roles = "data-roles-form";
    // The fragment parameter strips the frame from a page, but the project tab is asked with
    // fragment=false and still comes alone: parts do not look at it.
    const Case cases[] = {
        {"project page",
         std::make_shared<GetSettingsProjects>(),
         kBase + "project",
         true,
         {"<!DOCTYPE html>", "data-project-tabs", nav, projectForm, "id=\"wrong-file\"", "settings/project/export",
          "Web shop-QRV_Project.json"},
         {roles}},
        {"project page as a fragment",
         std::make_shared<GetSettingsProjects>(),
         kBase + "project?fragment=true",
         false,
         {nav, projectForm},
         {"data-project-tabs"}},
        {"permission page",
         std::make_shared<GetSettingsPermissions>(),
         kBase + "permission",
         true,
         {"<!DOCTYPE html>", nav, roles, "data-role=\"Editor\""},
         {projectForm}},
        {"project nav",
         std::make_shared<GetAsyncSettingsProjectsNav>(),
         kBase + "project/async/nav",
         false,
         {"data-settings-area=\"Project\" aria-current=\"page\""},
         {projectForm, roles}},
        {"project tab",
         std::make_shared<GetAsyncSettingsProjectsTab>(),
         kBase + "project/async/tab?fragment=false",
         false,
         {projectForm, "id=\"wrong-file\""},
         {nav, roles}},
        {"permission nav",
         std::make_shared<GetAsyncSettingsPermissionsNav>(),
         kBase + "permission/async/nav",
         false,
         {"data-settings-area=\"Permission\" aria-current=\"page\""},
         {projectForm, roles}},
        {"permission tab",
         std::make_shared<GetAsyncSettingsPermissionsTab>(),
         kBase + "permission/async/tab",
         false,
         {roles, "data-role=\"Owner\""},
         {nav, projectForm}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = get(c.page, c.target, alice);
        // Stops the test here, since the content checks mean nothing for an error page.
        ASSERT_EQ(w.Code(), 200) << w.Body();
        const std::string& body = w.Body();
        EXPECT_EQ(body.find("<!DOCTYPE html>") != std::string::npos, c.document);
        for (const auto& s : c.has) EXPECT_NE(body.find(s), std::string::npos) << s;
        for (const auto& s : c.hasNot) EXPECT_EQ(body.find(s), std::string::npos) << s;
        EXPECT_EQ(body.find("Sells <things>"), std::string::npos) << "texts are escaped";
    }
}

// The roles editor: the owner without EditPermissions sees the roles but cannot change them;
// the delete button of the project shows only with DeleteProject.
TEST_F(SettingsPages, WhatTheTabsOffer) {
    // alice still has the Tester role here, so owning the project opens the tab but does not let
    // her edit roles.
    auto roles = get(std::make_shared<GetAsyncSettingsPermissionsTab>(), kBase + "permission/async/tab", alice).Body();
    EXPECT_NE(roles.find("data-roles-read-only"), std::string::npos);
    EXPECT_NE(roles.find("disabled"), std::string::npos);
    EXPECT_EQ(roles.find("data-add-role"), std::string::npos);
    EXPECT_EQ(roles.find("delete-role-dialog"), std::string::npos);

    // Only the role changes, not the ownership. The next get copies the project with it, and the
    // editing controls appear.
    project.UserMembers.at(alice.ID()).Role = "Owner";
    roles = get(std::make_shared<GetAsyncSettingsPermissionsTab>(), kBase + "permission/async/tab", alice).Body();
    EXPECT_EQ(roles.find("data-roles-read-only"), std::string::npos);
    EXPECT_NE(roles.find("data-add-role"), std::string::npos);
    EXPECT_NE(roles.find("delete-role-dialog"), std::string::npos);
    EXPECT_NE(roles.find("/alice/Web%20shop/settings/permission/roles/delete"), std::string::npos);

    EXPECT_NE(get(std::make_shared<GetAsyncSettingsProjectsTab>(), kBase + "project/async/tab", alice)
                  .Body()
                  .find("buttonDeleteProject"),
              std::string::npos);
    // carol may open the tab through EditProject, yet her role has no DeleteProject, so the button
    // is left out; alice gets it as Owner just above.
    EXPECT_EQ(get(std::make_shared<GetAsyncSettingsProjectsTab>(), kBase + "project/async/tab", carol)
                  .Body()
                  .find("buttonDeleteProject"),
              std::string::npos);
}

TEST(FixedPages, SystemSettingsAndNewAccountForEveryVisitor) {
    handlertest::UseRealTemplates();
    domain::system::SystemSettings current;
    current.GlobalMessage = "Maintenance <tonight>";
    current.IsDisplayGlobalMessage = true;
    // These settings are global, not part of a request. The message holds angle brackets to show
    // that it is escaped.
    domain::contextdomain::SetGlobalSystemSettings(current);
    struct Case {
        const char* what;
        Page page;
        const char* target;
        std::optional<User> as;
        std::vector<std::string> has, hasNot;
    };
    // Two rows send fragment=true and still expect a full document. The rows with person("root",
    // true) show what the administrator flag adds, such as the save script and inputIsAdmin.
    const Case cases[] = {
        {"settings, anonymous",
         std::make_shared<SystemSettingsGet>(),
         "/settings?fragment=true",
         std::nullopt,
         {"data-system-settings-form", "data-settings-read-only", "Maintenance &lt;tonight&gt;"},
         {"system-settings.js"}},
        {"settings, a user",
         std::make_shared<SystemSettingsGet>(),
         "/settings",
         person("bob"),
         {"data-settings-read-only"},
         {}},
        {"settings, an administrator",
         std::make_shared<SystemSettingsGet>(),
         "/settings",
         person("root", true),
         {"system-settings.js", "Save settings"},
         {"data-settings-read-only"}},
        {"new account, anonymous",
         std::make_shared<RegisterUserGet>(),
         "/register?fragment=true",
         std::nullopt,
         {"data-register-form", "data-register-signed-out"},
         {"inputIsAdmin"}},
        {"new account, a user",
         std::make_shared<RegisterUserGet>(),
         "/register",
         person("bob"),
         {"data-register-form"},
         {"inputIsAdmin", "data-register-signed-out"}},
        {"new account, an administrator",
         std::make_shared<RegisterUserGet>(),
         "/register",
         person("root", true),
         {"inputIsAdmin"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No container or project is set: these handlers do not use the entities, so their absence
        // must not change the 200.
        auto r = http::NewRequest("GET", c.target);
        handlertest::Authenticated(r, c.as);
        http::ResponseRecorder w;
        Answer(c.page->Serve(w, r, GetContextEntities(r)), w, r);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_NE(w.Body().find("<!DOCTYPE html>"), std::string::npos) << "always the full page";
        for (const auto& s : c.has) EXPECT_NE(w.Body().find(s), std::string::npos) << s;
        for (const auto& s : c.hasNot) EXPECT_EQ(w.Body().find(s), std::string::npos) << s;
    }
    // Back to the defaults, so that no later test in the process sees the message. The checks
    // above are EXPECTs, which do not leave the test early, so this line is reached even when one
    // fails.
    domain::contextdomain::SetGlobalSystemSettings(domain::system::SystemSettings{});
}

}  // namespace
}  // namespace qrv::web::handler::display
