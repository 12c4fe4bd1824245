/*
 * Drives the deletion handlers one request at a time against fake stores and checks the status,
 * the headers, the body and what the stores hold afterwards. The fixture stores a project, a case
 * and a sequence, and its serve() puts those same objects straight into the request's context. The
 * target path therefore selects nothing; it matters for redirects and for query values. A handler
 * returns a Status, and Answer turns a refusal or failure into the response that the tests read.
 * The project test also works on a real temporary folder, because files are moved aside there.
 */
#include "web/handler/deletion/deletion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "store/storeuploads/storeuploads.h"

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::deletion {
namespace {

using namespace casetest;
using domain::id::ActorID;

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with fresh stores
// and may delete or alter the project without affecting the next one.
class Deletion : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        projects->Put(*project);
        // The sequence store keeps a sequence whole; "anna" is a user who is no member.
        for (const char* name : {"owner", "tess", "anna"}) users->Put(*MakeUser(name));
        // The case is stored and then read back, so that the request carries what the store holds
        // and not the object that was passed to Put.
        aCase = std::make_shared<test::Case>(MakeCase(*project, "Login", 2));
        cases->Put(*aCase);
        aCase = std::make_shared<test::Case>(**cases->Get(aCase->ID()));
        auto s = test::NewTestSequence("Flow", "", {}, {}, {}, project->ID());
        sequences->Put(*s);
        aSequence = std::make_shared<test::Sequence>(**sequences->Get(s->ID()));
    }

    // Runs one request through a handler and returns the recorded response. A null user stands for
    // an anonymous visitor. The sequence is put into the context only on request, since only
    // SequenceDelete needs it.
    http::ResponseRecorder serve(Handler& h, std::string_view method, std::string_view target, std::string body,
                                 std::shared_ptr<domain::user::User> user, bool withSequence = false) {
        auto r = MakeRequest(method, target, std::move(body), std::move(user), project, aCase);
        if (withSequence) context::Of(r).Sequence = aSequence;
        http::ResponseRecorder w;
        // A refusing handler returns its error without writing to w; Answer writes the status and
        // page for it, so leaving this call out would hide the refusals.
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    // Returns a copy of the project as the store holds it now, which can differ from the fixture's
    // own object after a handler has saved. Both dereferences are unchecked, so call it only while
    // the project is stored.
    project::Project stored() { return **projects->Get(project->ID()); }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Case> aCase;
    std::shared_ptr<test::Sequence> aSequence;
    std::shared_ptr<store::fakes::Projects> projects = std::make_shared<store::fakes::Projects>();
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Sequences> sequences = std::make_shared<store::fakes::Sequences>();
    std::shared_ptr<store::fakes::Users> users = std::make_shared<store::fakes::Users>();
};

TEST_F(Deletion, ACaseGoesAndTheBrowserReturnsToTheList) {
    CaseDelete h(cases);
    // An anonymous visitor of a public project has no DeleteCase; neither has a tester.
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/testcases/Login/", "", nullptr).Code(), 403);
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/testcases/Login/", "", MakeUser("tess")).Code(), 403);
    // The star unwraps the store's result, and the check is on the pointer inside: null means that
    // the read worked but found no case.
    EXPECT_TRUE(*cases->Get(aCase->ID()));

    auto w = serve(h, "DELETE", "/owner/Shop/testcases/Login/", "", MakeUser("owner"));
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.Header().Get("Location"), "/owner/Shop/testcases?fragment=true");
    EXPECT_FALSE(*cases->Get(aCase->ID()));
    auto listed = cases->List(project->ID());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    // Names that hold "%" and blanks stay encoded on the way back.
    cases->Put(*aCase);
    // The case deleted is still aCase from the context. Only the redirect is built from this path,
    // so "50%25%20off" has to come back exactly as it was sent.
    auto escaped = serve(h, "DELETE", "/owner/50%25%20off/testcases/Login/", "", MakeUser("owner"));
    EXPECT_EQ(escaped.Code(), 303);
    EXPECT_EQ(escaped.Header().Get("Location"), "/owner/50%25%20off/testcases?fragment=true");

    cases->FailNext(store::fakes::Cases::Op::Delete, domain::errs::Error("disk full"));
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/testcases/Login/", "", MakeUser("owner")).Code(), 500);
}

TEST_F(Deletion, ASequenceNeedsASignedInUser) {
    SequenceDelete h(sequences);
    // With a null user the handler returns the context's own error before it looks at permissions,
    // hence 500 with an empty body and not 403.
    auto anonymous = serve(h, "DELETE", "/owner/Shop/testsequences/Flow/", "", nullptr, true);
    EXPECT_EQ(anonymous.Code(), 500) << "where the case deletion answers 403";
    EXPECT_EQ(anonymous.Body(), "");
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/testsequences/Flow/", "", MakeUser("tess"), true).Code(), 403);
    auto w = serve(h, "DELETE", "/owner/Shop/testsequences/Flow/", "", MakeUser("owner"), true);
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.Header().Get("Location"), "/owner/Shop/testsequences?fragment=true");
    EXPECT_FALSE(*sequences->Get(aSequence->ID()));
    // The second deletion of the same sequence fails in the store.
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/testsequences/Flow/", "", MakeUser("owner"), true).Code(), 500);
    // Names that hold "%" and blanks stay encoded on the way back.
    sequences->Put(*aSequence);
    // The sequence's own name is escaped too. It is the segment that the redirect drops, while the
    // project's escaped name before it must survive.
    auto escaped = serve(h, "DELETE", "/owner/50%25%20off/testsequences/100%25%20done/", "", MakeUser("owner"), true);
    EXPECT_EQ(escaped.Code(), 303);
    EXPECT_EQ(escaped.Header().Get("Location"), "/owner/50%25%20off/testsequences?fragment=true");
}

TEST_F(Deletion, AProjectGoesWhole) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qrv-deletion.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string storage = tmpl;
    auto upload = store::storeuploads::WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,b2xk", *project);
    ASSERT_TRUE(upload) << upload.error().Message();
    const std::string folder = store::storeuploads::ProjectFolder(storage, *project);
    // The folder above the project's own. A folder set aside lands here as a sibling, so counting
    // the entries shows whether one was left behind.
    const std::string owner = fs::path(folder).parent_path();

    // The storage folder is passed in explicitly; with an empty string the handler would use the
    // configured one.
    ProjectDelete h(projects, storage);
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/settings/project", "", MakeUser("tess")).Code(), 403);
    // A failed deletion leaves the files where they were.
    projects->FailNext(store::fakes::Projects::Op::Delete, domain::errs::Error("disk full"));
    auto failed = serve(h, "DELETE", "/owner/Shop/settings/project", "", MakeUser("owner"));
    EXPECT_EQ(failed.Code(), 500);
    // The page is HTML, so the apostrophe of the message arrives as a character reference.
    EXPECT_TRUE(Contains(failed.Body(), "Couldn&#39;t delete project.")) << failed.Body();
    EXPECT_TRUE(fs::exists(*upload));
    // Exactly one entry means that the project's folder is back under its own name and no
    // set-aside copy remains next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(owner), fs::directory_iterator()), 1);

    auto w = serve(h, "DELETE", "/owner/Shop/settings/project", "", MakeUser("owner"));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_FALSE(*projects->Get(project->ID()));
    // The files stay, in a folder no project's name leads to: a project of the same folder
    // (stored again here) starts empty, and is deleted again beside the first.
    EXPECT_FALSE(fs::exists(folder));
    // The folder is renamed as a whole, so the upload keeps its place and file name below the new
    // name.
    EXPECT_TRUE(fs::exists(fs::path(folder + ".deleted-1") / "uploads" / fs::path(*upload).filename()));
    projects->Put(*project);
    ASSERT_TRUE(store::storeuploads::WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,b2xk", *project));
    EXPECT_EQ(serve(h, "DELETE", "/owner/Shop/settings/project", "", MakeUser("owner")).Code(), 200);
    // The suffix 1 is already taken by the first deletion, so the second one moves on to 2 and
    // does not touch the earlier files.
    EXPECT_TRUE(fs::exists(folder + ".deleted-2"));
    EXPECT_FALSE(fs::exists(folder));
    fs::remove_all(storage);
}

TEST_F(Deletion, MembersAreRemovedOneAfterTheOther) {
    MemberDelete h(users, projects, projects);
    // Sends the member names as a JSON list in the query. The brackets and quotes have to be
    // escaped to survive there.
    auto remove = [&](const std::string& members, std::shared_ptr<domain::user::User> by) {
        return serve(h, "DELETE", "/owner/Shop/members/remove?members=" + http::QueryEscape(members), "", by);
    };
    EXPECT_EQ(remove(R"(["tess"])", MakeUser("tess")).Code(), 403);
    // An anonymous request fails on the missing user before the permission check, so it gets 500
    // where tess gets 403.
    EXPECT_EQ(remove(R"(["tess"])", nullptr).Code(), 500);

    // A member before the owner is removed and stored before the refusal.
    auto w = remove(R"(["tess","owner"])", MakeUser("owner"));
    // "tess" comes first and is saved as removed; then "owner" matches the project's owner and
    // ends the loop with 400. The first removal is not rolled back.
    EXPECT_EQ(w.Code(), 400);
    EXPECT_TRUE(Contains(w.Body(), "The owner is not allowed to remove himself")) << w.Body();
    EXPECT_FALSE(stored().UserMembers.contains(ActorID("tess")));
    EXPECT_TRUE(stored().UserMembers.contains(ActorID("owner")));

    // A user who is no member: the project is stored unchanged.
    EXPECT_EQ(remove(R"(["anna"])", MakeUser("owner")).Code(), 200);
    // Only the owner is left, since tess went in the request before.
    EXPECT_EQ(stored().UserMembers.size(), 1u);

    // "nobody" is not in the user store, unlike "anna", who is a known user without a membership.
    auto unknown = remove(R"(["nobody"])", MakeUser("owner"));
    EXPECT_EQ(unknown.Code(), 500);
    EXPECT_TRUE(Contains(unknown.Body(), "failed membership")) << unknown.Body();

    // The value is read from the query only: in the body it is not seen, and nothing is no JSON.
    auto r =
        MakeRequest("DELETE", "/owner/Shop/members/remove", "members=%5B%22owner%22%5D", MakeUser("owner"), project);
    // This request is built by hand because remove() puts the names into the query. If the body
    // were read, the list with "owner" would be answered 400 as above, so the 500 shows that it
    // was not.
    r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder body;
    Answer(h.Serve(body, r, GetContextEntities(r)), body, r);
    EXPECT_EQ(body.Code(), 500);
    EXPECT_TRUE(Contains(body.Body(), "Not yet recognized error!"));
    // Valid JSON, but a list of numbers does not decode as a list of strings.
    EXPECT_EQ(remove("[1]", MakeUser("owner")).Code(), 500);
}

TEST_F(Deletion, EveryMemberOfAGroupsProjectCanBeRemoved) {
    // With "team" as the owner no member's name equals the owner's, so the refusal to remove the
    // owner does not apply. The project is stored again because stored() looks it up by its
    // current ID.
    project->Owner = ActorID("team");
    projects->Put(*project);
    MemberDelete h(users, projects, projects);
    // "owner" removes himself first and "tess" still follows, because EditMembers is checked once,
    // before the loop.
    auto w = serve(h, "DELETE", "/team/Shop/members/remove?members=" + http::QueryEscape(R"(["owner","tess"])"), "",
                   MakeUser("owner"));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_TRUE(stored().UserMembers.empty());
}

TEST_F(Deletion, ARoleGoesUnlessAMemberHoldsIt) {
    ProjectRoleDelete h(projects, projects);
    // The body is a JSON string, so the role's name is sent with its quotes.
    auto del = [&](std::string body, std::shared_ptr<domain::user::User> by) {
        return serve(h, "DELETE", "/owner/Shop/settings/permission/roles/delete", std::move(body), by);
    };
    EXPECT_EQ(del(R"("Manager")", MakeUser("tess")).Code(), 403);
    EXPECT_TRUE(stored().Roles.contains("Manager"));

    EXPECT_EQ(del(R"("Manager")", MakeUser("owner")).Code(), 200);
    EXPECT_FALSE(stored().Roles.contains("Manager"));
    // Erasing a name that is not there changes nothing and still counts as success; the three
    // roles left are the original ones without "Manager".
    EXPECT_EQ(del(R"("No such role")", MakeUser("owner")).Code(), 200);
    EXPECT_EQ(stored().Roles.size(), 3u);

    // A role that members hold stays, and the answer names them.
    project->AddMember(ActorID("anna <b>"), project::RoleName("Tester"));
    projects->Put(*project);
    // Taken after Put, so that the comparison below covers only what the refused request does.
    const auto calls = projects->Calls(store::fakes::Projects::Op::Add);
    auto held = del(R"("Tester")", MakeUser("owner"));
    EXPECT_EQ(held.Code(), 409);
    // The holders are listed in the order of their names and escaped for HTML, which is why "anna
    // <b>" comes first and shows its brackets as text.
    EXPECT_TRUE(Contains(held.Body(), "The role Tester is still held by these members: anna &lt;b&gt;, tess."))
        << held.Body();
    EXPECT_TRUE(stored().Roles.contains("Tester"));
    EXPECT_EQ(projects->Calls(store::fakes::Projects::Op::Add), calls) << "nothing is saved";
    EXPECT_EQ(del(R"("Owner")", MakeUser("owner")).Code(), 409) << "the owner holds it";

    // A store failure is answered as such.
    projects->FailNext(store::fakes::Projects::Op::Add, domain::errs::Error("disk I/O error"));
    // No member holds "Supervisor", so the request passes the holder check and reaches the save
    // that is set to fail.
    EXPECT_EQ(del(R"("Supervisor")", MakeUser("owner")).Code(), 500);
    EXPECT_TRUE(stored().Roles.contains("Supervisor"));

    // An empty body, a bare word, a list and an object: none of them is a JSON string, so decoding
    // fails before the project is changed.
    for (const char* bad : {"", "Manager", "[\"Tester\"]", "{}"}) {
        auto w = del(bad, MakeUser("owner"));
        EXPECT_EQ(w.Code(), 400) << bad;
        EXPECT_TRUE(Contains(w.Body(), "Couldn&#39;t delete role.")) << w.Body();
    }
}

// Only the owner or an administrator removes the role "Owner" (403 otherwise, nothing changes).
// Here the owner's own membership holds another role, so that no member holds "Owner".
TEST_F(Deletion, OnlyTheOwnerOrAnAdministratorRemovesTheOwnerRole) {
    ProjectRoleDelete h(projects, projects);
    auto admin = MakeUser("root");
    admin->IsAdmin = true;
    // This replaces the owner's membership role. If he still held "Owner", the two rows that
    // expect 200 would get 409.
    project->AddMember(ActorID("owner"), project::RoleName("Supervisor"));
    project->AddMember(ActorID("mia"), project::RoleName("Manager"));
    // Sam passes the EditPermissions check, so his 403 comes from the separate rule for the
    // owner's role; the deletion of "Auditor" below shows that he may remove others.
    project->AddMember(ActorID("sam"), project::RoleName("Supervisor"));  // EditPermissions
    project->AddMember(ActorID("root"), project::RoleName("Supervisor"));
    struct Case {
        const char* what;
        std::shared_ptr<domain::user::User> by;
        int status;
    };
    const Case cases[] = {
        {"a manager", MakeUser("mia"), 403},
        {"an EditPermissions member", MakeUser("sam"), 403},
        {"the owner", MakeUser("owner"), 200},
        {"an administrator", admin, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Storing the project anew for each row brings back the "Owner" role that an earlier row
        // may have deleted.
        projects->Put(*project);
        auto w = serve(h, "DELETE", "/owner/Shop/settings/permission/roles/delete", R"("Owner")", c.by);
        EXPECT_EQ(w.Code(), c.status) << w.Body();
        // The role must still be there exactly when the request was refused.
        EXPECT_EQ(stored().Roles.contains("Owner"), c.status != 200);
    }
    // Other roles stay open to every EditPermissions member.
    project->Roles.insert_or_assign("Auditor", std::make_shared<project::Role>(project::Role{"Auditor", {}}));
    projects->Put(*project);
    EXPECT_EQ(
        serve(h, "DELETE", "/owner/Shop/settings/permission/roles/delete", R"("Auditor")", MakeUser("sam")).Code(),
        200);
    EXPECT_FALSE(stored().Roles.contains("Auditor"));
}

}  // namespace
}  // namespace qrv::web::handler::deletion
