/*
 * Checks that Of makes one record per request, that Find sees it without making one, and that the
 * key's text alone doesn't reach it.
 */
#include "web/reqctx/reqctx.h"

#include <gtest/gtest.h>

namespace qrv::web::reqctx {
namespace {

TEST(RequestContext, MadeOnceAndSeenByEveryHolderButNotByPlainKeys) {
    auto r = http::NewRequest("GET", "/x");
    EXPECT_EQ(Find(r), nullptr);
    Of(r).AuthRan = true;
    Of(r).User = std::make_shared<domain::user::User>();
    ASSERT_NE(Find(r), nullptr);
    EXPECT_TRUE(Find(r)->AuthRan);
    EXPECT_NE(Find(r)->User, nullptr);
    EXPECT_EQ(r.Value("request-context"), nullptr);
}

}  // namespace
}  // namespace qrv::web::reqctx
