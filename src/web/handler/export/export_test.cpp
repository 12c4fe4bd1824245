/*
 * Checks the project export at two levels: the JSON text that buildJsonForProject makes, and the
 * HTTP answer that ProjectJson gives around it. tinyProject and tinyCase supply fixed values, so
 * the text can be compared with a stored file. The fixture puts that case into a fake store and
 * posts requests whose user and project are set by hand, without the pipeline that would load
 * them. The handler and the tests share the one fake store, so a failure armed in a test hits the
 * next read of the handler.
 */
#include "web/handler/export/export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::export_ {
namespace {

namespace fakes = qrv::store::fakes;
namespace project = domain::project;
namespace test = domain::test;
namespace timeutil = platform::timeutil;
using domain::user::User;

// A file that cannot be opened is recorded as a failure and read as empty text, so the comparison
// of the caller runs on and fails as well. The stream-buffer iterators keep tabs and newlines,
// which the comparison depends on.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/src/web/handler/export/testdata/" + name);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tiny project: one SUT version with a variant, a label whose description holds markup, one
// member, the two roles it needs, and (below) one test case of two versions.
project::Project tinyProject() {
    project::Project p;
    p.Name = "demo";
    p.Description = "A <small> demo & more";
    p.Image = "data/projects/alice/demo/projectimage/image.png";
    p.Visibility = domain::visibility::Public;
    p.CreationDate = timeutil::Time::FromUnix(1577880000);  // 2020-01-01 12:00:00 UTC
    p.Owner = domain::id::ActorID("alice");
    p.Versions = decltype(p.Versions)::Make();
    p.Versions.emplace("v1", std::make_shared<project::Version>(project::Version{"v1", {project::Variant{"Linux"}}}));
    p.Labels = {project::Label{"ui", "<b>bold</b>", "ff0000"}};
    p.UserMembers = decltype(p.UserMembers)::Make();
    p.UserMembers.emplace(domain::id::ActorID("alice"),
                          project::UserMembership{domain::id::ActorID("alice"), "Owner",
                                                  timeutil::Time::FromUnix(1577880000, 500000000)});
    p.Roles = decltype(p.Roles)::Make();
    p.Roles.emplace("Owner", std::make_shared<project::Role>(project::defaultRoles().at("Owner")));
    p.Roles.emplace("Tester", std::make_shared<project::Role>(project::defaultRoles().at("Tester")));
    return p;
}

// Needs a project with at least one label and an SUT version "v1": front() on an empty list is
// undefined, and the lookup of "v1" has to succeed.
test::Case tinyCase(const project::Project& p) {
    test::Case c;
    c.Id = 7;
    c.ProjectID = 3;
    c.Name = "Login";
    c.Project = p.ID();
    c.Labels = {p.Labels.front()};
    // Version 2 is pushed before version 1, so the list runs from the newest to the oldest, and
    // the golden text depends on that order.
    for (int n : {2, 1}) {
        test::CaseVersion v;
        v.VersionNr = n;
        v.Message = n == 1 ? "Initial test case created" : "Second step";
        v.Description = "Sign in";
        v.Preconditions = {test::Precondition{11, 21, "An account exists"}};
        v.Versions = decltype(v.Versions)::Make();
        v.Versions.emplace("v1", p.Versions.at("v1"));
        v.Duration = domain::duration::NewDuration(0, 5, 0);
        v.Steps = {test::Step{"Open the page", "The form shows", 1}};
        if (n == 2) v.Steps.push_back(test::Step{"Send it", "Signed in", 2});
        // Version 1 is dated 60 seconds after the project, 12:01:00, and version 2 is dated
        // 12:02:00.
        v.CreationDate = timeutil::Time::FromUnix(1577880000 + n * 60);
        v.Case = c.ID();
        v.Tester = decltype(v.Tester)::Make();
        // Version 1 keeps a tester map without entries, so the document covers both a filled and
        // an empty one.
        if (n == 2) {
            v.Tester.emplace("bob", std::make_shared<User>(User{"Bob", "bob", "bob@example.org",
                                                                timeutil::Time::FromUnix(1500000000), false}));
        }
        c.TestCaseVersions.push_back(std::move(v));
    }
    return c;
}

// The whole text is compared, so a change of key order, indentation or escaping fails here until
// the stored file is changed with it.
TEST(ExportDocument, Golden) {
    auto p = tinyProject();
    EXPECT_EQ(buildJsonForProject(p, {tinyCase(p)}), golden("tiny-project.json"));
}

TEST(ExportDocument, NoCasesIsNull) {
    const std::string doc = buildJsonForProject(tinyProject(), {});
    EXPECT_NE(doc.find("\n\t\"Cases\": null\n}"), std::string::npos) << doc.substr(doc.size() - 40);
    EXPECT_NE(doc.find("\"Description\": \"\\u003cb\\u003ebold\\u003c/b\\u003e\""), std::string::npos);
    EXPECT_NE(doc.back(), '\n');
}

class ProjectJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        project = tinyProject();
        cases->Put(tinyCase(project));
    }

    // An empty content type sends no such header at all. The project is copied into the request's
    // context, so a test can post an altered one while the store stays as it was.
    http::ResponseRecorder post(const project::Project& p, const std::optional<User>& as,
                                std::string contentType = "application/x-www-form-urlencoded") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        auto r = http::NewRequest("POST", "/alice/" + http::PathEscape(p.Name) + "/settings/project/export", "",
                                  std::move(headers));
        handlertest::Authenticated(r, as);
        auto& ctx = context::Of(r);
        ctx.Project = std::make_shared<project::Project>(p);
        auto handler = Serve(std::make_shared<ProjectJson>(cases));
        return http::Serve(*handler, r);
    }

    std::shared_ptr<fakes::Cases> cases = std::make_shared<fakes::Cases>();
    project::Project project;
};

TEST_F(ProjectJsonTest, DownloadsTheDocument) {
    auto w = post(project, std::nullopt);  // anonymous on a public project
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"demo-QRV_Project.json\"");
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-www-form-urlencoded") << "the request's own";
    // The expected document is built from the case as the store lists it, not from a new tinyCase,
    // because that is what the handler reads.
    auto stored = cases->List(project.ID()).value();
    EXPECT_EQ(w.Body(), buildJsonForProject(project, {stored.front()}));
    EXPECT_NE(w.Body().find("\"Name\": \"Login\""), std::string::npos);

    EXPECT_EQ(post(project, std::nullopt, "").Header().Get("Content-Type"), "");

    auto odd = project;
    // The quotes become underscores in both forms of the file name. The ü is an underscore in the
    // plain form and %C3%BC in the UTF-8 form, where a space is %20. The store lists no cases
    // under the new name, hence the null.
    odd.Name = "Web \"shop\" ü";
    w = post(odd, std::nullopt);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Header().Get("Content-Disposition"),
              "attachment; filename=\"Web _shop_ _-QRV_Project.json\"; "
              "filename*=UTF-8''Web%20_shop_%20%C3%BC-QRV_Project.json");
    EXPECT_NE(w.Body().find("\t\"Cases\": null"), std::string::npos) << "a project without cases";
}

TEST_F(ProjectJsonTest, Refusals) {
    auto hidden = project;
    hidden.Visibility = domain::visibility::Private;
    auto w = post(hidden, std::nullopt);
    EXPECT_EQ(w.Code(), 403);
    EXPECT_EQ(w.Header().Get("Content-Disposition"), "");
    // Alice gets in through her membership with the role Owner, which tinyProject sets up; the
    // same private project refused the anonymous request above.
    EXPECT_EQ(post(hidden, User{"Alice", "alice", "", {}, false}).Code(), 200) << "a member";

    // A failed read of the cases is no project without cases: no file at all.
    cases->FailNext(fakes::Cases::Op::List, domain::errs::Error("database is locked"));
    w = post(project, std::nullopt);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    // The download header has to be absent too, or a browser would save the error page as the
    // export.
    EXPECT_EQ(w.Header().Get("Content-Disposition"), "");
}

}  // namespace
}  // namespace qrv::web::handler::export_
