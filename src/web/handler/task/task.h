// The task list of the signed-in user: its open and its done tasks, each as a full page and as
// the content of its tab, and marking one task done.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "domain/task/task.h"
#include "platform/http/http.h"
#include "platform/tmpl/tmpl.h"
#include "store/ports.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::task {

namespace http = qrv::platform::http;

// The view flag, fixed per route: true lists the open tasks, false the done ones.

// GET "/dashboard/tasks/opened" and "/dashboard/tasks/closed": the full page of one view.
class GetTask final : public Handler {
public:
    GetTask(std::shared_ptr<store::TaskListGetter> taskListGetter, bool viewOpened);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TaskListGetter> getter_;
    bool viewOpened_;
};

// GET ".../opened/async" and ".../closed/async": the content of one view's tab alone.
class GetAsyncTaskTab final : public Handler {
public:
    GetAsyncTaskTab(std::shared_ptr<store::TaskListGetter> taskListGetter, bool viewOpened);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TaskListGetter> getter_;
    bool viewOpened_;
};

// PUT "/dashboard/tasks/opened" with the index of a task as the JSON body: the first task of
// the user's list with that index is marked done and the list stored again, under the lock of
// that user's list (an assignment appending a task takes the same lock), so that neither change
// is lost. An index that no task has changes nothing; the list is stored all the same. Answers
// 200 with an empty body.
class ItemPut final : public Handler {
public:
    ItemPut(std::shared_ptr<store::TaskListGetter> taskListGetter, std::shared_ptr<store::TaskListAdder> taskListAdder);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TaskListGetter> getter_;
    std::shared_ptr<store::TaskListAdder> adder_;
};

// The signed-in user's list (one without tasks when none is stored); 400 "No signed-in user"
// without a user; a store failure through the bridge.
std::expected<domain::task::List, errors::Error> getTaskList(const http::Request& r, const ContextEntities& e,
                                                             store::TaskListGetter& taskListGetter);

// The full page of a view: "header" of the tree without side bar with "task/task" and the
// view's template.
platform::tmpl::Template getTaskTree(bool viewOpened);

// The index a task update sends: the first JSON value of the body, which must be one integer
// (a JSON number without fraction or exponent; null, arrays, texts and fractions are refused).
// What follows the first value is not looked at.
std::expected<std::int64_t, std::string> readTaskIndex(std::string_view body);

}  // namespace qrv::web::handler::task
