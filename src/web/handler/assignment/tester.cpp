// The tester assignment of a test case or test sequence.
#include <stdexcept>
#include <utility>

#include "domain/project/project.h"
#include "web/handler/assignment/assignment.h"
#include "web/handler/guard.h"

namespace qrv::web::handler::assignment {

TesterPut::TesterPut(TestKind kind, std::shared_ptr<store::UserRetriever> us,
                     std::shared_ptr<store::TaskListAdder> taskListAdder,
                     std::shared_ptr<store::TaskListGetter> taskListGetter)
    : kind_(kind), us_(std::move(us)), adder_(std::move(taskListAdder)), getter_(std::move(taskListGetter)) {
    // Checks the members, since the parameters are empty after the moves above.
    RequireAll("the tester assignment needs the user and task stores", us_, adder_, getter_);
}

Status TesterPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    const bool isCase = kind_ == TestKind::Case;
    if (isCase ? !e.Case : !e.Sequence) return e.Err;
    // A pointer to the permission flag, so that one Require call serves both kinds.
    bool Permissions::*right = &Permissions::AssignSequence;
    if (isCase) right = &Permissions::AssignCase;
    QRV_RETURN_IF_ERROR(Require(e, r, right));
    // Only members hold the flag, so there is a signed-in user and a project.
    if (!e.User || !e.Project) return e.Err;

    // All testers are checked before the first task is stored, so a refusal here leaves every list
    // as it was.
    QRV_TRY(const auto testers, getTesters(*us_, r, *e.Project));
    QRV_RETURN_IF_ERROR(
        createTaskForTesters(r, *getter_, *adder_, e, testers, domain::task::AssignedTester,
                             isCase ? domain::task::TestCaseReference : domain::task::TestSequenceReference));
    // Reached only when each tester's task is stored; before that, an error is returned with no
    // status written.
    w.WriteHeader(200);
    return {};
}

}  // namespace qrv::web::handler::assignment
