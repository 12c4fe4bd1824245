// The task list store: one list per user and its tasks, each task stored by the row ids of its
// author, project and test and read back named by them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errs/errs.h"
#include "domain/task/task.h"
#include "platform/timeutil/timeutil.h"
#include "store/ports.h"

namespace qrv::store {

// Task lists. Tasks are identified by their index within their list; they are only added and
// marked done, never deleted.
class Tasks : public TaskListAdder, public TaskListGetter {
public:
    virtual ~Tasks() = default;
    // Stores the list of the user named by Username, in one transaction: makes the user's list
    // when there is none, inserts the items whose index the list does not hold yet and writes the
    // done flag of those it holds. An item at a stored index that names another task (another
    // author, project, type, test, deadline or creation date, compared as stored) fails the whole
    // save, as two saves from one read would otherwise lose the later one's task; only Done may
    // change. An unknown user, author, project, test case or test sequence, or a reference type
    // other than 0 and 1, fails the whole save; stored items missing from the list stay as they
    // are.
    domain::errs::Status Add(const domain::task::List& list) override = 0;
    // The user's list with every stored item, the highest index first, each named by its
    // project's owner and name, the project's image, its author and its test. A user without a
    // list gets one without items; an unknown user gives nullopt and no error. An item whose
    // project, author or test is gone is still listed, with what is left of it (empty names, the
    // placeholder image).
    std::expected<std::optional<domain::task::List>, domain::errs::Error> Get(std::string_view username) override = 0;
};

}  // namespace qrv::store
