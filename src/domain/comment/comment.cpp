/*
 * Turns a Comment into JSON and back through one constexpr table of its fields, which both
 * directions share, so that names and order can't drift apart between them.
 */
#include "domain/comment/comment.h"

namespace qrv::domain::comment {

using json::Field;
using json::Record;

namespace {

// The order here is the order in the output, and the texts are the JSON keys. A member added to
// Comment stays out of the JSON until it is listed here too.
constexpr Record commentFields{"comment.Comment",
                               Field{"Id", &Comment::Id},
                               Field{"CreatedAt", &Comment::CreatedAt},
                               Field{"UpdatedAt", &Comment::UpdatedAt},
                               Field{"DeletedAt", &Comment::DeletedAt},
                               Field{"TestId", &Comment::TestId},
                               Field{"AuthorId", &Comment::AuthorId},
                               Field{"Text", &Comment::Text},
                               Field{"TestVersionNr", &Comment::TestVersionNr},
                               Field{"IsCase", &Comment::IsCase},
                               Field{"IsEdit", &Comment::IsEdit},
                               Field{"Author", &Comment::Author},
                               Field{"AuthorRole", &Comment::AuthorRole},
                               Field{"Requester", &Comment::Requester}};

}  // namespace

void WriteJSON(json::Writer& w, const Comment& v) { json::WriteRecord(w, v, commentFields); }
json::Status ReadJSON(const json::Value& j, Comment& v) { return json::ReadRecord(j, v, commentFields); }

}  // namespace qrv::domain::comment
