/*
 * Checks how GetContextEntities gathers a request's entities, with and without a context attached.
 * The first test gathers from a bare request and lets a handler answer with Err, then looks at the
 * response and the log. The second fills the context step by step and gathers again after the
 * changes, since each call reads the context anew.
 */
#include "web/handler/entities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "web/context/requestcontext.h"
#include "web/handler/handler.h"
#include "web/handler/requests_test.h"

namespace qrv::web::handler {
namespace {

namespace id = domain::id;
namespace test = domain::test;
using requesttest::caseWith;
using requesttest::createdAt;
using requesttest::Requests;
using requesttest::sequenceWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(Requests, ARequestNoAuthRanOnLacksItsEntitiesAndAnswersErr) {
    auto r = http::NewRequest("POST", "/alice/demo/testcases/new", "name=a&inputPassword=secret",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    // clang-format off
    const int gathered = __LINE__; auto e = GetContextEntities(r);
    // clang-format on
    EXPECT_FALSE(e.AuthRan);
    EXPECT_EQ(e.User, nullptr);
    EXPECT_EQ(e.Project, nullptr);
    EXPECT_TRUE(e.ContainerID.Actor().empty());
    // Nothing is built or logged until a handler answers with it.
    EXPECT_TRUE(lines.empty());

    // The handler captures e by reference, and e.Err refers to r, so both must outlive the Serve
    // call below. Returning e.Err converts it to a Status, and that conversion builds the answer.
    auto h = Serve([&](http::ResponseWriter&, http::Request&) -> Status {
        if (!e.User) return e.Err;
        return {};
    });
    auto w = http::Serve(*h, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Handler error. Status: Internal Server Error\n"
                                    "error retrieving the entities of the context\n"
                                    "Request was:\nPOST /alice/demo/testcases/new HTTP/1.1\r\n"));
    // The body as received, its password redacted; the position is the gathering call.
    EXPECT_THAT(lines[0], HasSubstr("name=a&inputPassword=[redacted]"));
    EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
    // The constant holds the line of the GetContextEntities call, whose default argument records
    // its caller's position. That is why both statements must share one line.
    EXPECT_THAT(lines[0], HasSubstr("\n" + createdAt(gathered)));
    // Every use builds the same answer afresh.
    EXPECT_EQ(e.Err().Error(), e.Err().Error());
}

TEST_F(Requests, ContextEntitiesTakeWhatThePipelineAttached) {
    auto r = http::NewRequest("GET", "/x");
    EXPECT_FALSE(GetContextEntities(r).AuthRan);
    // The reference is kept for the whole test: what is set through it shows up in the next
    // gathering, while a record gathered earlier keeps its own pointers.
    auto& ctx = context::Of(r);
    ctx.AuthRan = true;  // anonymous: authentication ran, no user
    EXPECT_TRUE(GetContextEntities(r).AuthRan);
    EXPECT_EQ(GetContextEntities(r).User, nullptr);

    ctx.User = std::make_shared<domain::user::User>();
    ctx.User->Name = "bob";
    auto g = std::make_shared<domain::group::Group>();
    g->Name = "testers";
    // With a group as container, the user branch finds nothing and ContainerID comes from the
    // group, hence "testers" below and not the signed-in "bob".
    ctx.Container = g;
    ctx.Project = std::make_shared<domain::project::Project>();
    ctx.Case = std::make_shared<test::Case>(caseWith(1));
    ctx.Sequence = std::make_shared<test::Sequence>(sequenceWith(1));
    ctx.Protocol = std::make_shared<test::SequenceExecutionProtocol>();
    auto e = GetContextEntities(r);
    EXPECT_EQ(e.User, ctx.User);
    EXPECT_EQ(e.ContainerID, id::ActorID("testers"));
    EXPECT_EQ(e.Project, ctx.Project);
    EXPECT_EQ(e.Case, ctx.Case);
    EXPECT_EQ(e.Sequence, ctx.Sequence);
    // The context holds one protocol of either kind, so a sequence protocol leaves the case field
    // null.
    EXPECT_EQ(e.CaseProtocol, nullptr);
    EXPECT_NE(e.SequenceProtocol, nullptr);

    // The entities share the request's objects: a change is seen by later stages.
    e.Case->Name = "renamed";
    EXPECT_EQ(context::Find(r)->Case->Name, "renamed");
    // Empty pointers stay empty.
    ctx.Container = std::shared_ptr<domain::user::User>();
    // The context now names a kind for both container and protocol but holds null pointers. The
    // container's is skipped before its ID is read, and the protocol's is copied as null.
    ctx.Protocol = std::shared_ptr<test::CaseExecutionProtocol>();
    EXPECT_TRUE(GetContextEntities(r).ContainerID.Actor().empty());
    EXPECT_EQ(GetContextEntities(r).CaseProtocol, nullptr);
}

}  // namespace
}  // namespace qrv::web::handler
