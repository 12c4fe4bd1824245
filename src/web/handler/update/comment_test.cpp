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
        aCase.Id = 3;
        for (const char* name : {"owner", "tess"}) users->Put(*MakeUser(name));
        comments = std::make_shared<store::fakes::Comments>(users);
        domain::comment::Comment c{.Text = "First *thought*"};
        ASSERT_TRUE(comments->InsertComment(c, aCase, *MakeUser("tess")));
        id = c.Id;
    }

    http::ResponseRecorder put(std::string form, std::shared_ptr<domain::user::User> by) {
        auto r = MakeRequest("PUT", "/owner/Shop/comment", std::move(form), std::move(by), project);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        CommentPut h(comments);
        Answer(h.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    domain::comment::Comment stored() { return *comments->GetComment(id, project.get()); }

    std::shared_ptr<project::Project> project;
    test::Case aCase;
    std::shared_ptr<store::fakes::Users> users = std::make_shared<store::fakes::Users>();
    std::shared_ptr<store::fakes::Comments> comments;
    std::int64_t id = 0;
};

TEST_F(CommentChange, TheAuthorChangesTheText) {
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
    struct Row {
        std::string form;
        std::shared_ptr<domain::user::User> by;
        int status;
        std::string inBody;
    } rows[] = {
        // The owner holds every permission but did not write the comment.
        {"commentId=" + std::to_string(id) + "&commentText=Mine", MakeUser("owner"), 500, "Not yet recognized error!"},
        {"commentId=999&commentText=Mine", MakeUser("tess"), 500, "Not yet recognized error!"},
        {"commentId=12a&commentText=Mine", MakeUser("tess"), 500, "Not yet recognized error!"},
        {"commentId=&commentText=Mine", MakeUser("tess"), 500, "Not yet recognized error!"},
        {"commentId=99999999999999999999&commentText=Mine", MakeUser("tess"), 500, "Not yet recognized error!"},
        {"commentId=" + std::to_string(id) + "&commentText=Mine", nullptr, 500, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        auto w = put(row.form, row.by);
        EXPECT_EQ(w.Code(), row.status);
        EXPECT_TRUE(Contains(w.Body(), row.inBody)) << w.Body();
    }
    EXPECT_EQ(stored().Text, "First *thought*");
    EXPECT_FALSE(stored().IsEdit);
    comments->FailNext(store::fakes::Comments::Op::UpdateComment, domain::errs::Error("disk full"));
    EXPECT_EQ(put("commentId=" + std::to_string(id) + "&commentText=Mine", MakeUser("tess")).Code(), 500);
}

}  // namespace
}  // namespace qrv::web::handler::update
