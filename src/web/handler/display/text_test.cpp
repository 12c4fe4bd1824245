#include "web/handler/display/text.h"

#include <gtest/gtest.h>

namespace qrv::web::handler::display {
namespace {

namespace http = qrv::platform::http;

http::ResponseRecorder post(HandlerBody body, std::string form) {
    auto r = http::NewRequest("POST", "/markdown", std::move(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
    http::ResponseRecorder w;
    Answer(body(w, r), w, r);
    return w;
}

TEST(TextServices, MarkdownIsRenderedAndSanitised) {
    auto w = post(ParseMarkdown, "text=" + http::QueryEscape("# Plan\n\nSee <script>alert(1)</script> **this**"));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("<h1"), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("<strong>this</strong>"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("<script"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Header().Get("Content-Type").find("json"), std::string::npos);
}

TEST(TextServices, HTMLIsSanitised) {
    auto w = post(Sanitize, "text=" + http::QueryEscape(R"html(<p onclick="x()">Hi</p><script>x()</script><a href="javascript:x()">l</a>)html"));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("<p>Hi</p>"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("script"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("onclick"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("javascript"), std::string::npos) << w.Body();
}

TEST(TextServices, WithoutTextTheBodyIsEmpty) {
    for (HandlerBody body : {HandlerBody(ParseMarkdown), HandlerBody(Sanitize)}) {
        auto w = post(body, "");
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "");
    }
}

}  // namespace
}  // namespace qrv::web::handler::display
