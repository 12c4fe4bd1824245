/*
 * Drives the comment handlers against a fake comment store and real templates, checking both the
 * answer and what the store holds afterwards. The fixture builds a private project with one test
 * case; a request carries these entities in its context, passes through Serve, and Answer turns
 * the returned status into the recorded response. Failures of the store are armed on the fake just
 * before the request that should meet them.
 */
#include "web/handler/creation/comment.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {
namespace {

using namespace casetest;

// Holds the project, the case and the fake store that the tests share; SetUp rebuilds them for
// each test, so no comment carries over from one test to the next.
class CommentCreation : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        // Private, so that a user who is no member is refused with 403 rather than let through.
        project = MakeProject(domain::visibility::Private);
        // The 2 is what the first test expects back as TestVersionNr of the stored comment.
        aCase = std::make_shared<test::Case>(MakeCase(*project, "Login", 2));
        aCase->Id = 7;
        comments = std::make_shared<store::fakes::Comments>();
    }

    // Sends one PUT on the test case and returns the recorded response. The default body decodes
    // to " *Fine* <script>x()</script>": a leading blank, Markdown emphasis and a script tag, so
    // one text covers storage as sent, rendering and escaping.
    http::ResponseRecorder put(std::shared_ptr<domain::user::User> user,
                               std::string body = "commentText=%20*Fine*%20%3Cscript%3Ex()%3C/script%3E") {
        auto r = MakeRequest("PUT", "/owner/Shop/testcases/Login/", std::move(body), std::move(user), project, aCase);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        auto h = std::make_shared<CaseCommentPut>(comments);
        // Serve hands refusals back as a status; without Answer the recorder would not show them
        // as an error response.
        Answer(h->Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Case> aCase;
    std::shared_ptr<store::fakes::Comments> comments;
};

TEST_F(CommentCreation, AMemberCommentsOnTheNewestVersionAndSeesTheComment) {
    auto w = put(MakeUser("tess"));
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "tess Person")) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), ">Tester<")) << w.Body();
    // The stars come back as an em element while the script tag must not reach the page, although
    // the store keeps the text unchanged.
    EXPECT_TRUE(Contains(w.Body(), "<em>Fine</em>")) << w.Body();
    EXPECT_FALSE(Contains(w.Body(), "<script>"));
    // The stored comments are read back as a member of the private project.
    store::CommentReader reader{.User = MakeUser("tess"), .Project = project.get()};
    auto stored = comments->GetCommentsForTest(*aCase, &reader);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].Text, " *Fine* <script>x()</script>");  // as sent
    EXPECT_EQ((*stored)[0].TestVersionNr, 2);
    EXPECT_EQ((*stored)[0].AuthorId, "tess");
}

TEST_F(CommentCreation, RefusalsStoreNothing) {
    // Without a user, Serve returns the context's Err before it looks at permissions, hence 500
    // and not 403.
    EXPECT_EQ(put(nullptr).Code(), 500);               // no signed-in user
    EXPECT_EQ(put(MakeUser("stranger")).Code(), 403);  // private project, no member
    // Armed only now, because the two requests above are refused before they reach InsertComment.
    comments->FailNext(store::fakes::Comments::Op::InsertComment, domain::errs::Error("disk full"));
    EXPECT_EQ(put(MakeUser("tess")).Code(), 500);
    // A comment beyond 1 MiB is refused with a message that names the field and the limit; one of
    // exactly 1 MiB is taken.
    auto tooLong = put(MakeUser("tess"), "commentText=" + std::string(1024 * 1024 + 1, '['));
    // One byte over the limit: 1024 * 1024 + 1 = 1048577, the number the message must quote.
    EXPECT_EQ(tooLong.Code(), 400);
    EXPECT_TRUE(Contains(tooLong.Body(), "Text too long")) << tooLong.Body().substr(0, 2000);
    // The quotes around the label arrive HTML-escaped, so the search text has to contain &#34; as
    // well.
    EXPECT_TRUE(Contains(tooLong.Body(), "The text of &#34;Comment&#34;")) << tooLong.Body().substr(0, 2000);
    EXPECT_FALSE(Contains(tooLong.Body(), "commentText")) << "the field as the page labels it, not its key";
    EXPECT_TRUE(Contains(tooLong.Body(), "may have at most 1 MiB (1048576 bytes); this one has 1048577 bytes."))
        << tooLong.Body().substr(0, 2000);
    store::CommentReader reader{.User = MakeUser("tess"), .Project = project.get()};
    auto stored = comments->GetCommentsForTest(*aCase, &reader);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
}

// A comment whose write waited longer than the busy time-out, for example behind a long save of
// another project, is asked to come again; nothing of it is stored.
TEST_F(CommentCreation, ABusyDatabaseIsAnsweredWithRetryAfter) {
    // The Busy kind of error makes the difference: a plain Error from the same operation is
    // answered 500 in the test above.
    comments->FailNext(store::fakes::Comments::Op::InsertComment, domain::errs::Error::Busy("database is locked"));
    auto w = put(MakeUser("tess"));
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    EXPECT_TRUE(Contains(w.Body(), "The database is busy. Please try again in a moment.")) << w.Body();
    store::CommentReader reader{.User = MakeUser("tess"), .Project = project.get()};
    auto stored = comments->GetCommentsForTest(*aCase, &reader);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
}

// A test another request deleted before the comment's write is the store's refusal, answered
// 409 naming what is gone; any other store failure stays 500.
TEST_F(CommentCreation, ATestDeletedMeanwhileIsA409NamingIt) {
    auto s = test::NewTestSequence("Flow", "", {}, {}, {}, project->ID());
    ASSERT_TRUE(s);
    auto sequence = std::make_shared<test::Sequence>(*s);
    // Builds a request for either kind of test. For a sequence the case argument stays null and
    // the sequence is put into the context by hand, so exactly one of the two entities is present
    // and the matching handler has to find it.
    auto send = [&](bool onSequence) {
        auto r = MakeRequest("PUT", onSequence ? "/owner/Shop/testsequences/Flow/" : "/owner/Shop/testcases/Login/",
                             "commentText=Runs", MakeUser("tess"), project, onSequence ? nullptr : aCase);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        if (onSequence) context::Of(r).Sequence = sequence;
        http::ResponseRecorder w;
        std::shared_ptr<Handler> h;
        if (onSequence) h = std::make_shared<SequenceCommentPut>(comments);
        else h = std::make_shared<CaseCommentPut>(comments);
        Answer(h->Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    };
    // The first two rows differ from the third only in the error text, and that text decides
    // between 409 and 500. The pages differ too, by the kind of test that is gone.
    const struct {
        bool onSequence;
        const char* cause;
        int status;
        const char* shows;
    } rows[] = {
        {false, "no test case with name \"Login\"", 409, "The test case is gone"},
        {true, "no test sequence with name \"Flow\"", 409, "The test sequence is gone"},
        {false, "disk full", 500, "Couldn&#39;t save the comment."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cause);
        // Armed anew in each round, directly before the request that is to fail.
        comments->FailNext(store::fakes::Comments::Op::InsertComment, domain::errs::Error(row.cause));
        auto w = send(row.onSequence);
        EXPECT_EQ(w.Code(), row.status);
        EXPECT_TRUE(Contains(w.Body(), row.shows)) << w.Body().substr(0, 3000);
    }
}

TEST_F(CommentCreation, ACommentOfTheLargestSizeIsTaken) {
    // The accepted side of the boundary: 1024 * 1024 = 1048576 bytes pass, one more is refused
    // above.
    EXPECT_EQ(put(MakeUser("tess"), "commentText=" + std::string(1024 * 1024, 'x')).Code(), 200);
}

TEST_F(CommentCreation, ASequenceCommentBelongsToItsNewestVersion) {
    auto s = test::NewTestSequence("Flow", "", {}, {}, {}, project->ID());
    ASSERT_TRUE(s);
    // A distinct id, so that the TestId check at the end shows which sequence the comment was
    // attached to.
    s->Id = 9;
    auto v2 = s->SequenceVersions[0];
    v2.VersionNr = 2;
    // The copy numbered 2 goes to the front of the list, ahead of the version it was copied from;
    // the stored comment must then carry version 2.
    s->SequenceVersions.insert(s->SequenceVersions.begin(), v2);
    auto sequence = std::make_shared<test::Sequence>(*s);
    auto h = std::make_shared<SequenceCommentPut>(comments);
    auto send = [&](std::shared_ptr<domain::user::User> user, bool withSequence) {
        auto r = MakeRequest("PUT", "/owner/Shop/testsequences/Flow/", "commentText=Runs", std::move(user), project);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        if (withSequence) context::Of(r).Sequence = sequence;
        http::ResponseRecorder w;
        Answer(h->Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    };
    // The user is signed in, but with neither case nor sequence in the context hasTest is false
    // and Serve returns the context's Err.
    EXPECT_EQ(send(MakeUser("tess"), false).Code(), 500) << "no sequence in the request";
    EXPECT_EQ(send(MakeUser("stranger"), true).Code(), 403);
    auto w = send(MakeUser("tess"), true);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    // The answer is a list item to be placed into the page, not a whole page.
    EXPECT_TRUE(w.Body().starts_with("<li")) << w.Body();
    auto stored = comments->GetCommentsForTest(*sequence, nullptr);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].TestVersionNr, 2);
    EXPECT_FALSE((*stored)[0].IsCase);
    EXPECT_EQ((*stored)[0].TestId, 9);
}

}  // namespace
}  // namespace qrv::web::handler::creation
