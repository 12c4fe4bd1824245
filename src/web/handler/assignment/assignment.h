// Tester assignment: the chosen users each get a task for a test case or test sequence on their
// task list. The tests themselves do not change.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "domain/project/project.h"
#include "domain/task/task.h"
#include "web/locks/locks.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::assignment {

namespace http = qrv::platform::http;
using domain::test::TestKind;

// PUT ".../testcases/:testcase/tester" and ".../testsequences/:testsequence/tester" with
// "newtesters", a JSON array of user names. Needs AssignCase (AssignSequence). Every name is
// judged first (getTesters), so nothing is stored when one is refused; then each tester's task list
// is read, gets one open task referring to the test by name (the assigning user as author, no
// deadline), and is stored before the next tester's, under the lock of that tester's list (the
// task page takes the same lock), so that two assignments at once lose no task. Tasks stored for
// earlier testers stay when a later one fails. Answers 200 with an empty body.
class TesterPut : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

protected:
    TesterPut(TestKind kind, std::shared_ptr<store::UserRetriever> us,
              std::shared_ptr<store::TaskListAdder> taskListAdder,
              std::shared_ptr<store::TaskListGetter> taskListGetter);

private:
    TestKind kind_;
    std::shared_ptr<store::UserRetriever> us_;
    std::shared_ptr<store::TaskListAdder> adder_;
    std::shared_ptr<store::TaskListGetter> getter_;
};

// PUT ".../testcases/:testcase/tester".
class CasePut final : public TesterPut {
public:
    CasePut(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::TaskListAdder> taskListAdder,
            std::shared_ptr<store::TaskListGetter> taskListGetter)
        : TesterPut(TestKind::Case, std::move(us), std::move(taskListAdder), std::move(taskListGetter)) {}
};

// PUT ".../testsequences/:testsequence/tester".
class SequencePut final : public TesterPut {
public:
    SequencePut(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::TaskListAdder> taskListAdder,
                std::shared_ptr<store::TaskListGetter> taskListGetter)
        : TesterPut(TestKind::Sequence, std::move(us), std::move(taskListAdder), std::move(taskListGetter)) {}
};

// The testers one request may assign: far beyond any real team, so that no request fills task
// lists without bound.
inline constexpr std::size_t kMaxTestersPerAssignment = 250;

// The users named by "newtesters", in order. A malformed value or a failing look-up is the error
// answered; so is 400 for a list longer than kMaxTestersPerAssignment, for a name given twice,
// and for names of no user who may execute in the project (all of them named).
std::expected<std::vector<domain::user::User>, errors::Error> getTesters(store::UserRetriever& us,
                                                                         const http::Request& r,
                                                                         const domain::project::Project& project);

// One task per tester as above; the first failure ends the loop and is the result.
Status createTaskForTesters(const http::Request& r, store::TaskListGetter& taskListGetter,
                            store::TaskListAdder& taskListAdder, const ContextEntities& e,
                            const std::vector<domain::user::User>& testers, domain::task::Type taskType,
                            domain::task::ReferenceType refType);

}  // namespace qrv::web::handler::assignment
