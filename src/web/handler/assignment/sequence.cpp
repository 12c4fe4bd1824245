/*
 * Builds the handler that assigns testers to a sequence: a TesterPut whose kind makes it check
 * AssignSequence and store tasks that refer to the sequence by name.
 */
#include <utility>

#include "web/handler/assignment/assignment.h"

namespace qrv::web::handler::assignment {

std::shared_ptr<Handler> SequencePut(std::shared_ptr<store::UserRetriever> us,
                                           std::shared_ptr<store::TaskListAdder> taskListAdder,
                                           std::shared_ptr<store::TaskListGetter> taskListGetter) {
    return std::make_shared<TesterPut>(TestKind::Sequence, std::move(us), std::move(taskListAdder),
                                       std::move(taskListGetter));
}

}  // namespace qrv::web::handler::assignment
