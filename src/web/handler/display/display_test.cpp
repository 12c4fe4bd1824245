/*
 * Runs the about page handler directly on requests with a hand-filled context and checks the HTML
 * from the real templates. Anonymous and signed-in readers both get the full page, and a user's
 * display name appears on it as text only.
 */
#include "web/handler/display/display.h"

#include <gtest/gtest.h>

#include "web/context/requestcontext.h"
#include "web/handler/entities.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::display {
namespace {

class AboutPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handlertest::UseRealTemplates(); }
};

struct Case {
    const char* name;
    const char* target;
    const char* user;  // nullptr: anonymous
};

TEST_F(AboutPage, FullPageInTheFrameForEveryone) {
    // The last row asks for a fragment and still expects the doctype, because this page ignores
    // the parameter.
    const Case cases[] = {
        {"anonymous", "/about", nullptr},
        {"signed in", "/about", "ann"},
        {"fragment asked for", "/about?fragment=true", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http::NewRequest("GET", c.target);
        auto& rc = context::Of(r);
        rc.AuthRan = true;
        // Without a user the context keeps its empty one, which is what an anonymous request looks
        // like to the handler.
        if (c.user) {
            rc.User = std::make_shared<domain::user::User>(
                domain::user::User{.DisplayName = "<script>alert(1)</script> Ann", .Name = c.user});
        }
        http::ResponseRecorder w;
        // Serve only returns a status; Answer turns it into the response, as it would for an
        // error.
        Answer(AboutGet{}.Serve(w, r, GetContextEntities(r)), w, r);
        EXPECT_EQ(w.Code(), 200);
        const std::string& body = w.Body();
        EXPECT_NE(body.find("<!DOCTYPE html>"), std::string::npos) << body.substr(0, 200);
        EXPECT_NE(body.find("1.6.0-1"), std::string::npos);
        EXPECT_EQ(body.find("<script>alert(1)</script>"), std::string::npos);
        if (c.user) {
            EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt; Ann"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qrv::web::handler::display
