/*
 * Creates a test sequence in a project from a submitted form. The project and the permission are
 * checked before the input is read, then the named test cases are fetched and joined into a
 * sequence. The existence check and the save follow under a lock for names in the project, and the
 * answer is a redirect that carries the new name in a header.
 */
#include "web/handler/creation/sequences.h"

#include <stdexcept>
#include <utility>

#include "web/handler/answers.h"
#include "web/handler/guard.h"
#include "web/handler/locking.h"
#include "web/handler/lookups.h"
#include "web/httputil/headers.h"
#include "web/locks/locks.h"

namespace qrv::web::handler::creation {

namespace test = domain::test;
namespace http = platform::http;

std::expected<test::Sequence, errors::Error> createTestSequence(store::TestCaseGetter& t,
                                                                const domain::project::Project& p,
                                                                const shared::TestSequenceInput& input) {
    // The form names its cases by text; the names are turned into IDs within this project before
    // the lookup.
    const auto ids = shared::SequenceCaseIDs(p.ID(), shared::SequenceCaseNames(input.InputTestSequenceTestCase));
    auto cases = GetTestCases(t, ids);
    // A failed case lookup ends here, so no sequence is built from part of its cases.
    if (cases.Err) return Fail(*cases.Err);
    QRV_TRY(auto ts, test::NewTestSequence(input.InputTestSequenceName, input.InputTestSequenceDescription,
                                           input.InputTestSequencePreconditions, input.InputTestSequenceLabels,
                                           std::move(cases.Cases), p.ID()));
    return ts;
}

SequencePost::SequencePost(std::shared_ptr<store::TestCaseGetter> t, std::shared_ptr<store::TestSequenceAdder> tsa,
                           std::shared_ptr<domain::id::TestExistenceChecker> tec)
    : t_(std::move(t)), tsa_(std::move(tsa)), tec_(std::move(tec)) {
    RequireAll("SequencePost needs a case getter, a sequence adder and an existence checker", t_, tsa_, tec_);
}

Status SequencePost::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.Project) return e.Err;
    QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::CreateSequence));

    QRV_TRY(auto input, shared::GetTestSequenceInput(r));
    QRV_RETURN_IF_ERROR(shared::CheckEntries(input, r));
    // The cases are fetched before the lock is taken, so other creations in the project do not
    // wait for these lookups.
    QRV_TRY(auto ts, createTestSequence(*t_, *e.Project, input));
    {
        // The store saves into an existing row of the same name, so the check and the save must
        // not interleave with another creation in this project.
        QRV_TRY(auto held, Hold(locks::Process().ForNamesIn(ts.Project), r));
        QRV_RETURN_IF_ERROR(ts.ID().Validate(*tec_));
        QRV_RETURN_IF_ERROR(tsa_->Add(ts));
    }

    // Comes before the redirect, which sends the headers with its status.
    httputil::SetHeaderValue(w, "newName", ts.Name);
    // Status 303 makes the client fetch the target with GET and not repeat the form.
    RedirectFromRequestPath(w, r, ".?fragment=true", 303);
    return {};
}

}  // namespace qrv::web::handler::creation
