#include "web/handler/duplication/case.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "domain/project/project.h"
#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/locking.h"
#include "web/handler/lookups.h"
#include "web/handler/shared/showpages.h"
#include "web/handler/shared/testforms.h"
#include "web/locks/locks.h"
#include "web/httputil/headers.h"

namespace qrv::web::handler::duplication {

namespace test = domain::test;

int getFormValueVersion(const http::Request& r) { return GetVersion(r, 0); }

Status cutNewerVersions(test::Case& tc, int to) {
    const auto n = static_cast<int>(tc.TestCaseVersions.size());
    if (to <= 0 || to > n) return Fail(InvalidTCVersion());
    // Version k is element n - k: keep the last `to` elements.
    tc.TestCaseVersions.erase(tc.TestCaseVersions.begin(), tc.TestCaseVersions.begin() + (n - to));
    return {};
}

CasePost::CasePost(std::shared_ptr<store::TestCaseAdder> ta,
                   std::shared_ptr<domain::id::TestExistenceChecker> caseChecker)
    : ta_(std::move(ta)), caseChecker_(std::move(caseChecker)) {
    RequireAll("the duplication needs a case adder and an existence checker", ta_, caseChecker_);
}

Status CasePost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project || !e.Case) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::DuplicateCase));

    test::Case copy = *e.Case;
    if (auto name = r.FormValue("inputTestCaseName"); name != copy.Name) copy.Name = std::move(name);
    // The kept versions belong to the copy now.
    for (auto& v : copy.TestCaseVersions) v.Case = copy.ID();
    {
        // The store saves into an existing row of the name, so the check and the save must not
        // interleave with another creation or duplication in this project.
        QRV_TRY(auto held, Hold(locks::Process().ForNamesIn(e.Project->ID()), r));
        QRV_RETURN_IF_ERROR(copy.ID().Validate(*caseChecker_));
        QRV_RETURN_IF_ERROR(cutNewerVersions(copy, getFormValueVersion(r)));
        // The copy is a new case: each version it keeps is held to the bounds of a new version.
        for (const auto& v : copy.TestCaseVersions)
            QRV_RETURN_IF_ERROR(shared::CheckEntries(v, r, fmt::format("its version {}", v.VersionNr)));
        QRV_RETURN_IF_ERROR(ta_->Add(copy));
    }

    httputil::SetHeaderValue(w, "newName", copy.Name);
    w.WriteHeader(201);
    return shared::ShowCase(*e.Project, copy, {}, w, r);
}

}  // namespace qrv::web::handler::duplication
