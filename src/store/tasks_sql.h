// The SQL side of the task store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errs/errs.h"
#include "domain/task/task.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/sqltime.h"
#include "store/tasks.h"

namespace qrv::store {

// A row of "todo_lists".
struct taskListRow {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    static sql::Mapping<taskListRow> SqlMapping();
};

// A row of "todo_items".
struct taskItemRow {
    std::int64_t ID = 0;
    int TodoItemIndex = 0;
    std::int64_t ListID = 0;
    std::int64_t AuthorID = 0;
    std::int64_t ProjectID = 0;
    int Type = 0;
    std::int64_t ReferenceID = 0;
    int ReferenceType = 0;
    platform::timeutil::Time Deadline;
    platform::timeutil::Time CreationDate;
    bool Done = false;
    static sql::Mapping<taskItemRow> SqlMapping();
};

class taskSQL : public Tasks {
public:
    explicit taskSQL(sql::Engine e) : e(std::move(e)) {}
    domain::errs::Status Add(const domain::task::List& list) override;
    std::expected<std::optional<domain::task::List>, domain::errs::Error> Get(std::string_view username) override;

private:
    sql::Engine e;
};

}  // namespace qrv::store
