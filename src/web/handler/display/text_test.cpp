#include "web/handler/display/text.h"

#include <memory>

#include <gtest/gtest.h>

namespace qrv::web::handler::display {
namespace {

namespace http = qrv::platform::http;

http::ResponseRecorder post(std::shared_ptr<Handler> h, std::string form) {
    auto r = http::NewRequest("POST", "/markdown", std::move(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
    return http::Serve(*Serve(std::move(h)), r);
}

TEST(TextServices, MarkdownIsRenderedAndSanitised) {
    auto w = post(std::make_shared<ParseMarkdown>(), "text=" + http::QueryEscape("# Plan\n\nSee <script>alert(1)</script> **this**"));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("<h1"), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("<strong>this</strong>"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("<script"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Header().Get("Content-Type").find("json"), std::string::npos);
}

TEST(TextServices, HTMLIsSanitised) {
    auto w = post(std::make_shared<Sanitize>(), "text=" + http::QueryEscape(R"html(<p onclick="x()">Hi</p><script>x()</script><a href="javascript:x()">l</a>)html"));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("<p>Hi</p>"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("script"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("onclick"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("javascript"), std::string::npos) << w.Body();
}

TEST(TextServices, WithoutTextTheBodyIsEmpty) {
    for (std::shared_ptr<Handler> h : {std::shared_ptr<Handler>(std::make_shared<ParseMarkdown>()),
                                       std::shared_ptr<Handler>(std::make_shared<Sanitize>())}) {
        auto w = post(h, "");
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "");
    }
}

}  // namespace
}  // namespace qrv::web::handler::display
