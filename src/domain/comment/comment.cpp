#include "domain/comment/comment.h"

namespace qrv::domain::comment {

using gojson::Field;
using gojson::Record;

namespace {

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

void WriteJSON(gojson::Writer& w, const Comment& v) { gojson::WriteRecord(w, v, commentFields); }
gojson::Status ReadJSON(const gojson::Value& j, Comment& v) { return gojson::ReadRecord(j, v, commentFields); }

}  // namespace qrv::domain::comment
