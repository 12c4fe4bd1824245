/*
 * Deletes a sequence under its own lock and sends the browser back to the project's list of
 * sequences. A failed deletion returns from inside the locked block, so the redirect follows only
 * a success.
 */
#include <stdexcept>
#include <utility>

#include "domain/project/project.h"
#include "web/handler/answers.h"
#include "web/handler/deletion/deletion.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/handler/guard.h"

namespace qrv::web::handler::deletion {

SequenceDelete::SequenceDelete(std::shared_ptr<store::TestSequenceDeleter> tsd) : tsd_(std::move(tsd)) {
    RequireAll("SequenceDelete needs a sequence deleter", tsd_);
}

Status SequenceDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Unlike a case, a sequence is deleted only by a signed-in user.
    if (!e.User || !e.Project || !e.Sequence) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DeleteSequence));
    {
        QRV_TRY(auto held, Hold(locks::Process().ForTest(domain::test::TestKind::Sequence, e.Sequence->Id), r));
        QRV_RETURN_IF_ERROR(tsd_->Delete(*e.Sequence));
    }
    // From "/owner/Shop/testsequences/Flow/" this leads to
    // "/owner/Shop/testsequences?fragment=true"; 303 makes the browser fetch it with GET.
    RedirectFromRequestPath(w, r, "..?fragment=true", 303);
    return {};
}

}  // namespace qrv::web::handler::deletion
