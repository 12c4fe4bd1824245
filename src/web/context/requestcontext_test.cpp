/*
 * Checks that the record and the route parameters are found through their own functions, start out
 * absent or empty, and stay hidden from a lookup by plain text.
 */
#include "web/context/requestcontext.h"

#include <gtest/gtest.h>

namespace qrv::web::context {
namespace {

TEST(RequestContext, MadeOnceAndSeenByEveryHolderButNotByPlainKeys) {
    auto r = http::NewRequest("GET", "/x");
    EXPECT_EQ(Find(r), nullptr);
    Of(r).AuthRan = true;
    // The second call of Of has to find the first record; a fresh one would lose the AuthRan set
    // above.
    Of(r).User = std::make_shared<domain::user::User>();
    ASSERT_NE(Find(r), nullptr);
    EXPECT_TRUE(Find(r)->AuthRan);
    EXPECT_NE(Find(r)->User, nullptr);
    EXPECT_EQ(r.Value("request-context"), nullptr);
}

TEST(RouteParams, SetOnceReadByNameAndHiddenFromPlainKeys) {
    auto r = http::NewRequest("GET", "/x");
    EXPECT_TRUE(Params(r).empty());
    SetRouteParams(r, {{"container", "alice"}, {"project", "a b"}});
    EXPECT_EQ(Params(r).at("project"), "a b");
    EXPECT_EQ(Params(r).count("testcase"), 0u);
    // The same text as in the typed key, yet a plain lookup finds nothing.
    EXPECT_EQ(r.Value("route-params"), nullptr);
    // A later route (a sub-router) replaces the whole set.
    SetRouteParams(r, {{"container", "bob"}});
    EXPECT_EQ(Params(r).size(), 1u);
    EXPECT_EQ(Params(r).at("container"), "bob");
}

}  // namespace
}  // namespace qrv::web::context
