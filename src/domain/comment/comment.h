// The comment on a test case or test sequence version, as stored and as shown with its author.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "domain/project/project.h"
#include "domain/user/user.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::comment {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

struct Comment {
    std::int64_t Id = 0;       // row key, given by the database on insertion
    timeutil::Time CreatedAt;  // set by the store on insertion
    timeutil::Time UpdatedAt;  // set by the store on every insertion and update
    timeutil::Time DeletedAt;  // the deletion mark; the zero time while the comment is live
    std::int64_t TestId = 0;   // row key of the test case or sequence commented on
    std::string AuthorId;      // user name of the author
    std::string Text;
    int TestVersionNr = 0;
    bool IsCase = false;  // TestId names a test case (else a test sequence)
    bool IsEdit = false;  // the author has changed the text

    // Not stored: filled when the comment is read or written.
    std::shared_ptr<user::User> Author;
    std::shared_ptr<project::Role> AuthorRole;  // none when the author holds no role
    std::shared_ptr<user::User> Requester;      // the signed-in user of the request
};

// Fields in order; Author, AuthorRole and Requester as their records or null.
void WriteJSON(json::Writer& w, const Comment& v);
json::Status ReadJSON(const json::Value& j, Comment& v);

}  // namespace qrv::domain::comment
