// The comment store: comments on test cases and test sequences, stored in the record-managed
// table "comment", read back with their authors, the authors' roles and the requesting user,
// edited, and removed with their test. Its operations run outside transactions: each statement
// stands alone.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/errs/errs.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "store/ports.h"

namespace qrv::store {

class Comments : public CommentAdder, public CommentChanger, public TestCommentLister {
public:
    virtual ~Comments() = default;
    // Removes every comment of the test from the table: each is marked deleted, then removed.
    // The first failure ends the call (earlier comments stay removed).
    virtual domain::errs::Status DeleteCommentsForTest(TestObject test) = 0;
    // The live comment with that id on a live test of the project, with its author and the
    // author's role in the project; a failure to read the author is ignored. No such comment (also
    // one of another project, and any for no project) gives a comment that carries only the asked
    // id.
    std::expected<domain::comment::Comment, domain::errs::Error> GetComment(
        std::int64_t commentId, const domain::project::Project* project) override = 0;
    // The live comments of the test in the order of their ids. With a reader, each also gets its
    // author, the author's role in reader->Project and the requester reader->User.
    std::expected<std::vector<domain::comment::Comment>, domain::errs::Error> GetCommentsForTest(
        TestObject test, const CommentReader* reader) override = 0;
    // Stores a new comment by the user on the test's newest version; writes the test's id and
    // kind, the version number, the author's name, the new id and both times into the record.
    domain::errs::Status InsertComment(domain::comment::Comment& comment, TestObject test,
                                       const domain::user::User& user) override = 0;
    // Writes the comment's non-empty fields and both flags into its row and renews the change
    // time (also in the record); the creation time and the deletion mark are never written.
    domain::errs::Status UpdateComment(domain::comment::Comment& comment) override = 0;
};

}  // namespace qrv::store
