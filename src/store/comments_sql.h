// The SQL side of the comment store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/errs/errs.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/sql/sql.h"
#include "store/comments.h"
#include "store/engine.h"
#include "store/readcache.h"

namespace qrv::store {

// The weight of the comments the comment store keeps at most: one for each comment and author,
// and one for each KiB of their texts.
inline constexpr std::size_t kCommentCacheBudget = 32 * 1024;

class commentsSql : public Comments {
public:
    explicit commentsSql(sql::Engine engine) : engine(std::move(engine)) {}
    domain::errs::Status DeleteCommentsForTest(TestObject test) override;
    std::expected<domain::comment::Comment, domain::errs::Error> GetComment(
        std::int64_t commentId, const domain::project::Project* project) override;
    std::expected<std::vector<domain::comment::Comment>, domain::errs::Error> GetCommentsForTest(
        TestObject test, const CommentReader* reader) override;
    domain::errs::Status InsertComment(domain::comment::Comment& comment, TestObject test,
                                       const domain::user::User& user) override;
    domain::errs::Status UpdateComment(domain::comment::Comment& comment) override;

    // The comments of a test as a page shows them, without what the reader adds.
    struct KeptComments {
        std::vector<domain::comment::Comment> Comments;
        std::map<std::string, domain::user::User, std::less<>> Authors;
    };

private:
    sql::Engine engine;
    // By test row id and kind; the comments have no author, role or requester set.
    ReadCache<KeptComments> forTest_{kCommentCacheBudget};
};

}  // namespace qrv::store
