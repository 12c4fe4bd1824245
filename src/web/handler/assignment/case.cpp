/*
 * Answers a request to assign testers to a case or a sequence. The target and the right to assign
 * are checked first, then the testers are read from the form, and each of them gets a task before
 * 200 is written. CasePut ties this to cases by fixing the kind.
 */
#include <stdexcept>
#include <utility>

#include "domain/project/project.h"
#include "web/handler/assignment/assignment.h"

namespace qrv::web::handler::assignment {

TesterPut::TesterPut(TestKind kind, std::shared_ptr<middleware::UserRetriever> us,
                     std::shared_ptr<TaskListAdder> taskListAdder, std::shared_ptr<TaskListGetter> taskListGetter)
    : kind_(kind), us_(std::move(us)), adder_(std::move(taskListAdder)), getter_(std::move(taskListGetter)) {
    // The members are tested and not the parameters, which are empty once they have been moved
    // from.
    if (!us_ || !adder_ || !getter_) throw std::invalid_argument("the tester assignment needs the user and task stores");
}

Status TesterPut::Serve(http::ResponseWriter& w, http::Request& r) {
    const auto e = GetContextEntities(r);
    const bool isCase = kind_ == TestKind::Case;
    // Without its target the request ends with the error that the context already carries.
    if (isCase ? !e.Case : !e.Sequence) return e.Err;
    const auto p = domain::project::GetPermissions(e.Project.get(), e.User.get());
    if (!(isCase ? p.AssignCase : p.AssignSequence)) return Fail(UnauthorizedAccess(r));
    // Only members hold the flag, so there is a signed-in user and a project.
    if (!e.User || !e.Project) return e.Err;

    auto testers = getTesters(*us_, r);
    if (!testers) return std::unexpected(testers.error());
    if (auto added = createTaskForTesters(r, *getter_, *adder_, e, *testers, domain::task::AssignedTester,
                                          isCase ? domain::task::TestCaseReference : domain::task::TestSequenceReference);
        !added)
        return added;
    // Written last, so that a failure while reading testers or storing tasks can still decide the
    // status.
    w.WriteHeader(200);
    return {};
}

std::shared_ptr<StatusHandler> CasePut(std::shared_ptr<middleware::UserRetriever> us,
                                       std::shared_ptr<TaskListAdder> taskListAdder,
                                       std::shared_ptr<TaskListGetter> taskListGetter) {
    return std::make_shared<TesterPut>(TestKind::Case, std::move(us), std::move(taskListAdder), std::move(taskListGetter));
}

}  // namespace qrv::web::handler::assignment
