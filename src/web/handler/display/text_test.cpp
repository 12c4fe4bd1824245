/*
 * Posts form values to the two text services through http::Serve and looks for wanted and
 * forbidden pieces in the answer, then checks that a request without text succeeds with an empty
 * body.
 */
#include "web/handler/display/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qrv::web::handler::display {
namespace {

TEST(TextServices, RenderAndSanitiseTheFormValueText) {
    // Bodies are form-encoded: text=%23+Steps arrives as "# Steps", a Markdown heading. The wanted
    // "<h1" is left open so that attributes on the tag do not matter.
    struct Row {
        std::shared_ptr<Handler> service;
        const char* target;
        const char* body;
        const char* want;  // a part of the answer
        const char* never;
    } rows[] = {
        {std::make_shared<ParseMarkdown>(), "/markdown", "text=%23+Steps", "<h1", ""},
        {std::make_shared<ParseMarkdown>(), "/markdown", "text=%3Cscript%3Ealert(1)%3C%2Fscript%3Eok", "ok", "<script"},
        {std::make_shared<Sanitize>(), "/sanitize", "text=%3Cb%3Ebold%3C%2Fb%3E%3Cscript%3Ex()%3C%2Fscript%3E",
         "<b>bold</b>", "<script"},
        {std::make_shared<Sanitize>(), "/sanitize?text=%3Ci%3Eq%3C%2Fi%3E", "", "<i>q</i>",
         ""},  // the query serves too
    };
    for (const auto& row : rows) {
        auto r = http::NewRequest("POST", row.target, row.body);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        auto w = http::Serve(*handler::Serve(row.service), r);
        EXPECT_EQ(w.Code(), 200) << row.body;
        EXPECT_THAT(w.Body(), testing::HasSubstr(row.want)) << row.body;
        // An empty never means nothing is forbidden; it has to be skipped, as every string
        // contains the empty one and the check would fail.
        if (*row.never) {
            EXPECT_THAT(w.Body(), testing::Not(testing::HasSubstr(row.never))) << row.body;
        }
    }
    for (auto service : {std::shared_ptr<Handler>(std::make_shared<ParseMarkdown>()),
                         std::shared_ptr<Handler>(std::make_shared<Sanitize>())}) {
        auto r = http::NewRequest("POST", "/markdown", "");
        auto w = http::Serve(*handler::Serve(service), r);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body(), "") << "no text gives an empty answer";
    }
}

}  // namespace
}  // namespace qrv::web::handler::display
