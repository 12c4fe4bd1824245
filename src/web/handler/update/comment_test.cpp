/*
 * Checks who may change a comment through CommentPut and what is stored and rendered afterwards.
 * The fixture has two projects, each with a case carrying a comment by tess, so that a test can
 * address one project's comment through the other. put() sends a form body as a given user, and
 * stored() reads the first comment back. Refusals are checked both by their answer and by the
 * store staying untouched.
 */
#include "web/handler/update/comment.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::update {
namespace {

using namespace casetest;

class CommentChange : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        aCase = MakeCase(*project, "Login", 1);
        // The handler takes a comment with TestId 0 for one that was not found, so the case gets
        // an id other than zero.
        aCase.Id = 3;
        for (const char* name : {"owner", "tess"}) users->Put(*MakeUser(name));
        comments = std::make_shared<store::fakes::Comments>(users);
        domain::comment::Comment c{.Text = "First *thought*"};
        ASSERT_TRUE(comments->InsertComment(c, aCase, *MakeUser("tess")));
        // InsertComment writes the new id into the comment it is given; the tests name the comment
        // by it.
        id = c.Id;
        // The same author's comment on a case of another project.
        other = std::make_shared<project::Project>(
            project::NewProject("Vault", domain::id::ActorID("owner"), "", domain::visibility::Private));
        test::Case elsewhere = MakeCase(*other, "Secret", 1);
        elsewhere.Id = 8;
        domain::comment::Comment o{.Text = "Elsewhere"};
        ASSERT_TRUE(comments->InsertComment(o, elsewhere, *MakeUser("tess")));
        otherID = o.Id;
    }

    // Without the argument in, the request carries the fixture's own project. The address stays
    // the same either way; the project the handler judges by is the one put into the request.
    http::ResponseRecorder put(std::string form, std::shared_ptr<domain::user::User> by,
                               std::shared_ptr<project::Project> in = nullptr) {
        auto r = MakeRequest("PUT", "/owner/Shop/comment", std::move(form), std::move(by), in ? in : project);
        // The handler reads commentId and commentText as form values, so the body has to be
        // declared as a form.
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        CommentPut h(comments);
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    domain::comment::Comment stored() { return *comments->GetComment(id, project.get()); }

    std::shared_ptr<project::Project> project, other;
    test::Case aCase;
    std::shared_ptr<store::fakes::Users> users = std::make_shared<store::fakes::Users>();
    std::shared_ptr<store::fakes::Comments> comments;
    std::int64_t id = 0, otherID = 0;
};

TEST_F(CommentChange, TheAuthorChangesTheText) {
    // In a form body + stands for a blank and %3C and %3E for angle brackets, so the text arrives
    // as "Second **thought** <script>x()</script>". It is stored exactly so; the asterisks become
    // markup and the script tag is neutralized only when rendering.
    auto w = put("commentId=" + std::to_string(id) + "&commentText=Second+**thought**+%3Cscript%3Ex()%3C/script%3E",
                 MakeUser("tess"));
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "<strong>thought</strong>")) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "(edited)"));
    EXPECT_TRUE(Contains(w.Body(), "data-comment-edit")) << "the author may edit again";
    EXPECT_FALSE(Contains(w.Body(), "<script>"));
    EXPECT_TRUE(w.Body().starts_with("<li")) << "the fragment alone, never a page";
    EXPECT_EQ(stored().Text, "Second **thought** <script>x()</script>");
    EXPECT_TRUE(stored().IsEdit);
}

TEST_F(CommentChange, NobodyElseChangesIt) {
    // The project made private, the author no longer a member: she cannot see it any more.
    auto hidden = std::make_shared<project::Project>(*project);
    // Changes a copy, so the other rows still use the project in which tess is a member.
    hidden->Visibility = domain::visibility::Private;
    hidden->UserMembers.erase(domain::id::ActorID("tess"));
    const std::string mine = "commentId=" + std::to_string(id) + "&commentText=Mine";
    // The rows follow the handler's order of checks: a missing user returns the request's own
    // error, then come the sight of the project, the form of the id, the existence of the comment
    // and last its author. For instance, "12a" is refused as no number before the store is asked.
    struct Row {
        std::string what;
        std::string form;
        std::shared_ptr<domain::user::User> by;
        int status;
        std::string inBody;
        std::shared_ptr<project::Project> in = nullptr;
    } rows[] = {
        // The owner holds every permission but did not write the comment.
        {"another user's comment", mine, MakeUser("owner"), 403, "Only the author of a comment can change it."},
        {"an id of no comment", "commentId=999&commentText=Mine", MakeUser("tess"), 404, "is not one of this project"},
        {"the author's comment in another project, through this one",
         "commentId=" + std::to_string(otherID) + "&commentText=Mine", MakeUser("tess"), 404,
         "is not one of this project"},
        {"the author no longer sees the project", mine, MakeUser("tess"), 403, "Unauthorized", hidden},
        {"no number", "commentId=12a&commentText=Mine", MakeUser("tess"), 400, "is not named by a number"},
        {"no id", "commentId=&commentText=Mine", MakeUser("tess"), 400, "is not named by a number"},
        {"beyond 64 bits", "commentId=99999999999999999999&commentText=Mine", MakeUser("tess"), 400,
         "is not named by a number"},
        {"anonymous", mine, nullptr, 500, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = put(row.form, row.by, row.in);
        EXPECT_EQ(w.Code(), row.status);
        EXPECT_TRUE(Contains(w.Body(), row.inBody)) << w.Body();
    }
    EXPECT_EQ(stored().Text, "First *thought*");
    EXPECT_FALSE(stored().IsEdit);
    EXPECT_EQ(comments->GetComment(otherID, other.get())->Text, "Elsewhere");
    // No refused row may even reach the store's update, which is why the count is compared with
    // zero and not just the text.
    EXPECT_EQ(comments->Calls(store::fakes::Comments::Op::UpdateComment), 0);
    // The same form now comes from the author, so it passes every check and fails only at the
    // store.
    comments->FailNext(store::fakes::Comments::Op::UpdateComment, domain::errs::Error("disk full"));
    EXPECT_EQ(put(mine, MakeUser("tess")).Code(), 500);
}

// Through its own project's address the comment elsewhere is the author's to change.
TEST_F(CommentChange, TheAuthorChangesHerCommentThroughItsOwnProject) {
    auto w = put("commentId=" + std::to_string(otherID) + "&commentText=Changed", MakeUser("tess"), other);
    EXPECT_EQ(w.Code(), 403) << "a private project she is no member of: not in sight";
    // Adds tess to the very object the next request carries, so the same form that just got 403
    // now succeeds.
    other->AddMember(domain::id::ActorID("tess"), project::RoleName("Tester"));
    w = put("commentId=" + std::to_string(otherID) + "&commentText=Changed", MakeUser("tess"), other);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(comments->GetComment(otherID, other.get())->Text, "Changed");
}

}  // namespace
}  // namespace qrv::web::handler::update
