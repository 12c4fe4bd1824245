/*
 * Checks the shared answers directly and then through served handlers. The direct tests compare
 * status, body and log text of an answer, and the Location of a redirect. The served ones make
 * sure that the logged position is the handler's own line, also when the error comes out of a
 * lookup helper. Expected lines are taken with __LINE__ on the very line of the call, so the two
 * must not be split.
 */
#include "web/handler/answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "web/context/requestcontext.h"
#include "web/handler/handler.h"
#include "web/handler/lookups.h"
#include "web/handler/requests_test.h"

namespace qrv::web::handler {
namespace {

namespace test = domain::test;
using requesttest::caseWith;
using requesttest::createdAt;
using requesttest::Requests;
using requesttest::versionRequest;
using ::testing::HasSubstr;

// The ways back of creation, deletion and the sequence run, from paths whose names hold "%" and
// blanks: the Location keeps them encoded, so that a browser asks for the same names again.
TEST(RedirectFromRequestPath, ResolvesAgainstTheEscapedPath) {
    struct Row {
        const char* path;
        const char* target;
        const char* location;
    };
    // "." names the directory of the path: ".../testcases/new" loses "new" and gives
    // ".../testcases" without a slash at the end. A path ending in a slash is its own directory,
    // so ".." from ".../testsequences/100%25%20done/" gives ".../testsequences". A target from the
    // root is taken as it is and keeps its last slash. "%2F" must stay encoded, or "a%2Fb" would
    // fall apart into two segments.
    const Row rows[] = {
        {"/admin/50%25%20off/testcases/new", ".?fragment=true", "/admin/50%25%20off/testcases?fragment=true"},
        {"/admin/50%25%20off/testsequences/100%25%20done/", "..?fragment=true",
         "/admin/50%25%20off/testsequences?fragment=true"},
        {"/admin/50%25%20off/testsequences/100%25%20done/execute", ".?fragment=true",
         "/admin/50%25%20off/testsequences/100%25%20done?fragment=true"},
        {"/admin/shop/testcases/Login/", "..?fragment=true", "/admin/shop/testcases?fragment=true"},
        {"/admin/caf%C3%A9/testcases/x/", "/admin/caf%C3%A9/testcases/x/?fragment=true",
         "/admin/caf%C3%A9/testcases/x/?fragment=true"},
        {"/admin/a%2Fb/testcases/new", ".", "/admin/a%2Fb/testcases"},
    };
    for (const auto& row : rows) {
        auto r = http::NewRequest("POST", row.path);
        http::ResponseRecorder w;
        RedirectFromRequestPath(w, r, row.target, 303);
        EXPECT_EQ(w.Code(), 303) << row.path;
        // Compares the whole Location, so both a decoded "%25" and one encoded twice would fail.
        EXPECT_EQ(w.Header().Get("Location"), row.location) << row.path << " + " << row.target;
    }
}

TEST_F(Requests, SharedAnswers) {
    auto r = http::NewRequest("GET", "/alice/demo/settings");
    // clang-format off
    const int line = __LINE__; auto denied = UnauthorizedAccess(r);
    // clang-format on
    EXPECT_EQ(denied.StatusCode(), 403);
    // Authentication has not run for this request yet, so no sign-in is offered although there is
    // no user.
    EXPECT_EQ(denied.Body(), "Unauthorized|Unauthorized Access. You do not have the correct access rights.");
    EXPECT_EQ(
        denied.Error(),
        "User tried to access /alice/demo/settings but does not have the correct access rights.\n" + createdAt(line));

    // Signing in is offered to a visitor whom authentication found anonymous, to nobody else.
    const std::string plain = "Unauthorized|Unauthorized Access. You do not have the correct access rights.";
    // A reference into the request's own context: the changes below reach the following
    // UnauthorizedAccess calls without building a new request.
    auto& ctx = context::Of(r);
    ctx.AuthRan = true;
    // Authentication ran and found no user, the one state in which the body gains the offer.
    // Status and message stay the same.
    EXPECT_EQ(UnauthorizedAccess(r).Body(), plain + "|sign in");
    EXPECT_EQ(UnauthorizedAccess(r).StatusCode(), 403);
    // With a user set, the rights are missing for a known person and signing in would not help, so
    // the offer is gone again.
    ctx.User = std::make_shared<domain::user::User>();
    ctx.User->Name = "bob";
    EXPECT_EQ(UnauthorizedAccess(r).Body(), plain);

    // clang-format off
    const int visLine = __LINE__; auto vis = InvalidVisibility();
    // clang-format on
    EXPECT_EQ(vis.StatusCode(), 400);
    // "modal:" marks the dialog form, which this answer gets because it passes no request.
    EXPECT_EQ(vis.Body(), "modal:Invalid visibility");
    EXPECT_EQ(vis.Error(), "The client send an invalid visibility handle.\n" + createdAt(visLine));

    // clang-format off
    const int tcLine = __LINE__; auto tcv = InvalidTCVersion();
    // clang-format on
    EXPECT_EQ(tcv.StatusCode(), 400);
    EXPECT_EQ(tcv.Body(), "modal:Invalid test case version");
    EXPECT_EQ(tcv.Error(), "Invalid test case version send by client.\n" + createdAt(tcLine));

    // clang-format off
    const int reqLine = __LINE__; auto invalid = InvalidRequest(r);
    // clang-format on
    EXPECT_EQ(invalid.StatusCode(), 500);
    EXPECT_EQ(invalid.Body(), "");
    // The dump stands between the text and the position, so the start and the end of the log are
    // checked separately.
    EXPECT_TRUE(invalid.Error().starts_with("error retrieving the entities of the context\nRequest was:\nGET "));
    EXPECT_TRUE(invalid.Error().ends_with(createdAt(reqLine))) << invalid.Error();
}

// A handler's helper call one level away names the handler's line, not the helper's.
Status settingsPage(http::ResponseWriter&, http::Request& r, int& line) {
    // Run with a request that has no user, so the refusal branch is taken. It stores its own line
    // in the same source line that creates the answer.
    auto e = GetContextEntities(r);
    if (!e.User) {
        // clang-format off
        line = __LINE__; return Fail(UnauthorizedAccess(r));
        // clang-format on
    }
    // An empty Status means success; no error answer is made.
    return {};
}

// Here the position is taken by GetTestCaseVersion from its caller. Handing v.error() on must not
// replace it with the line of the return.
Status showPage(http::ResponseWriter&, http::Request& r, test::Case& tc, int& line) {
    // clang-format off
    line = __LINE__; auto v = GetTestCaseVersion(r, tc);
    // clang-format on
    if (!v) return Fail(v.error());
    return {};
}

TEST_F(Requests, CreatedAtNamesTheHandlersLine) {
    int line = 0;
    auto r = http::NewRequest("GET", "/alice/demo/settings");
    // line is captured by reference, because the handler sets it while serving; it may be read
    // only after http::Serve has returned.
    auto h = Serve([&](http::ResponseWriter& w, http::Request& req) { return settingsPage(w, req, line); });
    EXPECT_EQ(http::Serve(*h, r).Code(), 403);
    // One failed request must give exactly one log entry, not one from the helper and another from
    // the serving layer.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("correct access rights.\n" + createdAt(line)));

    // Drops the entry of the first request, so that the size check below counts the second alone.
    lines.clear();
    auto tc = caseWith(2);
    // Version 5 of a case that has versions 1 and 2 is out of range, which gives the 400 and the
    // range named in the log.
    auto bad = versionRequest("5");
    auto show = Serve([&](http::ResponseWriter& w, http::Request& req) { return showPage(w, req, tc, line); });
    EXPECT_EQ(http::Serve(*show, bad).Code(), 400);
    ASSERT_EQ(lines.size(), 1u);
    // In this log the position comes before the request dump, unlike in InvalidRequest, where it
    // comes last.
    EXPECT_THAT(lines[0], HasSubstr("Should be in between 1 and 2.\n" + createdAt(line) + "\nRequest was:\n"));
}

}  // namespace
}  // namespace qrv::web::handler
