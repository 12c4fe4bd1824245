#include <utility>

#include "web/handler/assignment/assignment.h"

namespace qrv::web::handler::assignment {

std::shared_ptr<StatusHandler> SequencePut(std::shared_ptr<middleware::UserRetriever> us,
                                           std::shared_ptr<TaskListAdder> taskListAdder,
                                           std::shared_ptr<TaskListGetter> taskListGetter) {
    return std::make_shared<TesterPut>(TestKind::Sequence, std::move(us), std::move(taskListAdder),
                                       std::move(taskListGetter));
}

}  // namespace qrv::web::handler::assignment
