/*
 * Creates a test case from the JSON body of a request. Serve checks the project and the right,
 * decodes and checks the input, and lets createCase build the case with its first version. Only
 * then does it take the lock on the project's names, under which the name is checked and the case
 * saved. The answer sends the browser back to the list.
 */
#include "web/handler/creation/cases.h"

#include <limits>
#include <utility>

#include "domain/duration/duration.h"
#include "web/handler/answers.h"
#include "web/handler/locking.h"
#include "web/locks/locks.h"
#include "web/handler/body.h"
#include "web/handler/guard.h"
#include "web/httputil/headers.h"

namespace qrv::web::handler::creation {

namespace test = domain::test;
namespace http = platform::http;

// Fails only on the duration; the name is not checked here but by Serve, under the lock.
std::expected<test::Case, errors::Error> createCase(const domain::id::ProjectID& pID, const TestCaseInput& input) {
    QRV_TRY(auto dur, shared::DurationOf(input.InputHours, input.InputMinutes));
    auto steps = shared::ConstructSteps(input.InputSteps);
    auto preconditions = shared::HandlePreconditions(input.InputTestCasePreconditions);
    auto tc =
        test::NewTestCase(input.InputTestCaseName, input.InputTestCaseDescription, std::move(preconditions),
                          input.InputTestCaseLabels, shared::SUTVersionsOf(input.InputTestCaseSUTVersions), dur, pID);
    // The constructor takes no steps, so they are put into the version it has created.
    tc.TestCaseVersions.front().Steps = std::move(steps);
    return tc;
}

CasePost::CasePost(std::shared_ptr<store::TestCaseAdder> ta,
                   std::shared_ptr<domain::id::TestExistenceChecker> caseChecker)
    : ta_(std::move(ta)), caseChecker_(std::move(caseChecker)) {
    RequireAll("CasePost needs a case adder and an existence checker", ta_, caseChecker_);
}

Status CasePost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    if (!entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::CreateCase));

    QRV_TRY(auto input, DecodeBody<TestCaseInput>(r));
    QRV_RETURN_IF_ERROR(shared::CheckTexts(input, r));
    QRV_RETURN_IF_ERROR(shared::CheckEntries(input, r));
    // Built before the lock is taken, so that other creations in the project wait only for the
    // checks and the save.
    QRV_TRY(auto tc, createCase(entities.Project->ID(), input));

    {
        // The store saves into an existing row of the same name, so the check and the save must
        // not interleave with another creation in this project.
        QRV_TRY(auto held, Hold(locks::Process().ForNamesIn(tc.Project), r));
        QRV_RETURN_IF_ERROR(tc.ID().Validate(*caseChecker_));
        // The store would refuse such a case as a whole; the client hears why.
        QRV_RETURN_IF_ERROR(shared::CheckSUTVersions(*entities.Project, input.InputTestCaseSUTVersions, r));
        QRV_RETURN_IF_ERROR(ta_->Add(tc));
    }

    // Set before the redirect, because headers have to be in place when the status goes out.
    httputil::SetHeaderValue(w, "newName", tc.Name);
    // The target is relative to the request path: /owner/Shop/testcases/save leads to
    // /owner/Shop/testcases?fragment=true.
    RedirectFromRequestPath(w, r, ".?fragment=true", 303);
    return {};
}

}  // namespace qrv::web::handler::creation
