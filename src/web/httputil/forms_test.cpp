/*
 * Table-driven checks of the boolean texts, first through a request's form value and then on the
 * parser directly.
 */
#include "web/httputil/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

TEST(IsFragmentRequest, ReadsTheFormValueAsBoolean) {
    // A missing request is a valid argument and counts as no fragment request.
    EXPECT_FALSE(IsFragmentRequest(nullptr));
    struct {
        const char* target;
        bool want;
    } cases[] = {
        {"/p?fragment=true", true},
        {"/p?fragment=T", true},
        {"/p?fragment=1", true},
        {"/p?fragment=TRUE", true},
        {"/p?fragment=True", true},
        {"/p?fragment=t", true},
        {"/p?fragment=false", false},
        {"/p?fragment=0", false},
        {"/p?fragment=yes", false},
        {"/p?fragment=", false},
        {"/p", false},
        {"/p?fragment=tRuE", false},
    };
    // "yes", the empty value, the absent field and the mixed case "tRuE" all end as false, just
    // like a proper "false".
    for (const auto& c : cases) {
        auto r = http::NewRequest("GET", c.target);
        EXPECT_EQ(IsFragmentRequest(&r), c.want) << c.target;
    }
    // The body's value comes before the query's.
    auto r = http::NewRequest("POST", "/p?fragment=false", "fragment=true",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The query says false and the body true, so a true result proves which one FormValue picks.
    EXPECT_TRUE(IsFragmentRequest(&r));
}

TEST(ParseBool, AcceptsOnlyTheTwelveForms) {
    bool v = false;
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(ParseBool(t, v)) << t;
        EXPECT_TRUE(v);
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_TRUE(ParseBool(f, v)) << f;
        EXPECT_FALSE(v);
    }
    // Only the return value is checked here. " true" shows that blanks are not trimmed, and "2"
    // that other numbers do not count as true.
    for (const char* bad : {"", "yes", "no", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(bad, v)) << bad;
}

}  // namespace
}  // namespace qrv::web::httputil
