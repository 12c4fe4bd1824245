/*
 * Checks the store views at compile time and at run time. The explicit instantiations compile
 * every member of each view over the real store types, so a store whose signatures no longer fit a
 * narrow interface breaks the build here. The one running test drives the comment view over a
 * small recording store, because that view has a branch to get wrong.
 */
#include "web/handler/storeviews.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/cases.h"
#include "store/comments.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/sequences.h"
#include "store/store.h"
#include "store/tasks.h"

namespace qrv::web::handler {

// Each view compiled whole over the real store interfaces: the narrow interfaces are met by
// the stores.
template class CaseStoreView<store::Cases>;
template class SequenceStoreView<store::Sequences>;
template class CommentStoreView<store::Comments>;
template class GroupStoreView<store::Groups>;
template class UserStoreView<store::Users>;
template class ProjectStoreView<store::Projects>;
template class TaskStoreView<store::Tasks>;
template class ProtocolStoreView<store::Protocols>;

}  // namespace qrv::web::handler


namespace qrv::web::handler {
namespace {

// A comment store that records which kind of test it was given.
struct recordingComments {
    // Takes store::TestObject: the view passes a plain case or sequence, which converts to this
    // type in the call.
    StoreStatus InsertComment(domain::comment::Comment& c, store::TestObject test, const domain::user::User& u) {
        // Written so that the test can tell that the caller's own comment arrives here and not a
        // copy.
        c.AuthorId = u.Name;
        seen = test.Case() ? "case " + test.Case()->Name : "sequence " + test.Sequence()->Name;
        return {};
    }
    std::string seen;
};

TEST(StoreViews, ForwardEachOperationToTheStore) {
    auto comments = std::make_shared<recordingComments>();
    // Held through the interface, so the calls below are virtual as a handler's would be.
    std::shared_ptr<CommentAdder> adder = std::make_shared<CommentStoreView<recordingComments>>(comments);
    domain::comment::Comment c;
    domain::user::User u;
    u.Name = "bob";
    domain::test::Case tc;
    tc.Name = "login";
    domain::test::Sequence ts;
    ts.Name = "smoke";
    ASSERT_TRUE(adder->InsertComment(c, tc, u));
    EXPECT_EQ(comments->seen, "case login");
    EXPECT_EQ(c.AuthorId, "bob");
    ASSERT_TRUE(adder->InsertComment(c, ts, u));
    EXPECT_EQ(comments->seen, "sequence smoke");
    EXPECT_THROW(CommentStoreView<recordingComments>(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace qrv::web::handler
