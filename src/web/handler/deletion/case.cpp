/*
 * Deletes one test case: the request must carry a project and a case, the user must hold the
 * permission, and the deletion then runs under the case's lock before the redirect.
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

CaseDelete::CaseDelete(std::shared_ptr<store::TestCaseDeleter> tcd) : tcd_(std::move(tcd)) {
    RequireAll("CaseDelete needs a case deleter", tcd_);
}

Status CaseDelete::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Both pointers are needed below, where the case is dereferenced.
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DeleteCase));
    {
        // The block limits the hold: the lock is released before the redirect, and also when the
        // deletion fails and returns early.
        QRV_TRY(auto held, Hold(locks::Process().ForTest(domain::test::TestKind::Case, e.Case->Id), r));
        QRV_RETURN_IF_ERROR(tcd_->Delete(*e.Case));
    }
    RedirectFromRequestPath(w, r, "..?fragment=true", 303);
    return {};
}

}  // namespace qrv::web::handler::deletion
