/*
 * Posts the settings form to ProjectPost and checks three results: the answer, the project in the
 * fake store and the image files on disk. Images go to a temporary folder that SetUp empties and
 * TearDown removes. The request carries the fixture's project while the handler saves to the
 * store, so a test can store a different version to play a concurrent change. form() builds the
 * escaped body, post() sends it and stored() reads back the outcome.
 */
#include "web/handler/update/project.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::update {
namespace {

namespace fakes = qrv::store::fakes;
namespace fs = std::filesystem;
using domain::project::Project;
using domain::user::User;
using handlertest::Person;

// alice owns the project but holds the role Tester, carol holds the role "Owner" without owning
// it, and dave is a plain Tester. This separates the two ways to be allowed in, by ownership and
// by EditProject. The space in "Web shop" brings escaping into play in the path, the header and
// the folder name.
class ProjectPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        // The process id keeps test programs that run at the same time out of each other's folder.
        // Ids are reused, so the folder is emptied first in case an earlier run ended without
        // TearDown.
        storage = fs::temp_directory_path() / ("qrv-project-settings-" + std::to_string(::getpid()));
        fs::remove_all(storage);
        project = domain::project::NewProject("Web shop", alice.ID(), "old text", domain::visibility::Private);
        // No file stands behind this path; it is a marker that shows whether a request replaced
        // the image.
        project.Image = "old/image.png";
        // The owner holds a role without EditProject.
        project.AddMember(alice.ID(), "Tester");
        project.AddMember(carol.ID(), "Owner");
        project.AddMember(dave.ID(), "Tester");
        projects->Put(project);
    }
    void TearDown() override { fs::remove_all(storage); }

    // Sends one form as the given user, nullopt being anonymous. The handler gets the temporary
    // folder as its storage, so no image lands in the configured one.
    http::ResponseRecorder post(std::string body, const std::optional<User>& as) {
        auto r = http::NewRequest("POST", "/alice/Web%20shop/settings/project", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        handlertest::Authenticated(r, as);
        auto& ctx = context::Of(r);
        ctx.Project = std::make_shared<Project>(project);
        auto h = Serve(std::make_shared<ProjectPost>(projects, projects, storage.string()));
        return http::Serve(*h, r);
    }
    // Escaping matters for the image: an unescaped "+" in "data:image/svg+xml" would be read as a
    // space, and an "&" in a text would end the field.
    static std::string form(std::string_view desc, std::string_view vis, std::string_view logo) {
        return "inputProjectDesc=" + http::QueryEscape(desc) + "&optionsProjectVisibility=" + http::QueryEscape(vis) +
               "&inputProjectLogo=" + http::QueryEscape(logo);
    }
    Project stored() {
        auto p = projects->Get(project.ID());
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : Project{};
    }
    // The folder the handler derives from the storage, the owner and the unescaped project name.
    fs::path imageFolder() const { return storage / "projects" / "alice" / "Web shop" / "projectimage"; }

    fs::path storage;
    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    User alice = Person("alice"), carol = Person("carol"), dave = Person("dave");
    Project project;
};

// Both ways in are tried: alice as owner without EditProject, then carol through her role. Neither
// an empty logo nor a text that is no data URL is an error; the image stays.
TEST_F(ProjectPostTest, TheOwnerSavesWithoutEditProject) {
    auto w = post(form("  new text ", "public", ""), alice);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.Header().Get("newName"), "Web shop") << "unescaped";
    auto p = stored();
    EXPECT_EQ(p.Description, "  new text ") << "taken as sent";
    EXPECT_EQ(p.Visibility, domain::visibility::Public);
    EXPECT_EQ(p.Image, "old/image.png") << "no data URL keeps the image";
    EXPECT_EQ(post(form("", "internal", "not a data url"), carol).Code(), 200) << "a member with EditProject";
    EXPECT_EQ(stored().Image, "old/image.png");
    EXPECT_EQ(stored().Visibility, domain::visibility::Internal);
}

// Nobody without the right gets through, and a bad value stops the whole form: in the image cases
// the description and visibility are valid, yet they are not saved either.
TEST_F(ProjectPostTest, RefusedWithoutAChange) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<User> as;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"a member without EditProject", form("x", "public", ""), dave, 403, "Unauthorized"},
        {"anonymous", form("x", "public", ""), std::nullopt, 403, "Unauthorized"},
        {"Public with a capital", form("x", "Public", ""), alice, 400, "Invalid visibility"},
        {"no visibility", "inputProjectDesc=x", alice, 400, "Invalid visibility"},
        {"a type with a slash", form("x", "public", "data:image/x/y;base64,eA=="), alice, 500,
         "Not yet recognized error!"},
        {"a refused type", form("x", "public", "data:image/html;base64,PHNjcmlwdD4="), alice, 500,
         "Not yet recognized error!"},
        {"no comma", form("x", "public", "data:image/png;base64"), alice, 500, "Not yet recognized error!"},
        {"no Base64", form("x", "public", "data:image/png;base64,***"), alice, 500, "Not yet recognized error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = post(c.body, c.as);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        auto p = stored();
        EXPECT_EQ(p.Description, "old text");
        EXPECT_EQ(p.Visibility, domain::visibility::Private);
        EXPECT_EQ(p.Image, "old/image.png");
    }
    // The refused type must not have left a file behind, even though an image is written before
    // the project is saved.
    EXPECT_FALSE(fs::exists(imageFolder() / "image.html"));
    // SetUp's Put does not count as an Add, so zero means that no refused request tried to save.
    EXPECT_EQ(projects->Calls(fakes::Projects::Op::Add), 0);
}

// An image is written as "image.<type>" and becomes the project's image; an SVG keeps the
// extension "svg".
TEST_F(ProjectPostTest, WritesTheImage) {
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"/>)";
    ASSERT_EQ(
        post(form("x", "private", "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4="),
             alice)
            .Code(),
        200);
    // The subtype "svg+xml" is shortened to "svg" for the file name, while "png" below is used as
    // it is.
    const fs::path file = imageFolder() / "image.svg";
    EXPECT_EQ(stored().Image, file.string());
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), svg);

    ASSERT_EQ(post(form("x", "private", "data:image/png;base64,UE5H"), alice).Code(), 200);
    EXPECT_EQ(stored().Image, (imageFolder() / "image.png").string());
}

// A failed save answers with its own page, a save that found the database busy beyond its
// time-out with 503 and Retry-After; the image written before it stays on disk, the project
// keeps its image.
TEST_F(ProjectPostTest, FailedSave) {
    // An empty retryAfter means the header must be absent or empty, so the plain failure must not
    // ask the client to retry.
    const struct {
        domain::errs::Error err;
        int status;
        const char* retryAfter;
        const char* body;
    } cases[] = {
        {domain::errs::Error("disk full"), 500, "", "t update project."},
        {domain::errs::Error::Busy("database is locked"), 503, "5",
         "The database is busy. Please try again in a moment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.Text());
        // Arms a failure for the next Add, so it is set again for each case.
        projects->FailNext(fakes::Projects::Op::Add, c.err);
        auto w = post(form("x", "public", "data:image/gif;base64,R0lGODlh"), alice);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_EQ(w.Header().Get("Retry-After"), c.retryAfter);
        // The expected text starts after the apostrophe of "Couldn't", which the page may hold in
        // escaped form.
        EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
        EXPECT_TRUE(fs::exists(imageFolder() / "image.gif"));
        // The file exists but the project does not point to it: the new path was set on the
        // project whose save failed.
        EXPECT_EQ(stored().Image, "old/image.png");
        EXPECT_EQ(stored().Description, "old text");
    }
}

// The request's project was loaded before another request saved a change: the settings are
// applied to the project as stored now, so that change is kept.
TEST_F(ProjectPostTest, KeepsAChangeSavedMeanwhile) {
    // erin is in the stored version alone; saving the request's own copy would drop her again.
    Project changed = project;
    changed.AddMember(Person("erin").ID(), "Tester");
    projects->Put(changed);
    ASSERT_EQ(post(form("new", "public", ""), alice).Code(), 200);
    auto p = stored();
    EXPECT_EQ(p.Description, "new");
    EXPECT_TRUE(p.UserMembers.contains(domain::id::ActorID("erin")));
}

}  // namespace
}  // namespace qrv::web::handler::update
