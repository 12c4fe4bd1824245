/*
 * Shows the signed-in user's task list and marks single tasks done. The two page handlers load the
 * list through getTaskList and differ in the templates they render it with. The view flag does not
 * filter: the list handed to the templates holds open and done tasks alike. The update parses the
 * index first, then reads, changes and stores the list under that user's lock. A missing user or a
 * failed store call leaves a handler as an error result, while an unreadable body is answered on
 * the spot.
 */
#include "web/handler/task/task.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "web/context/context.h"
#include "web/errors/errors.h"
#include "web/handler/locking.h"
#include "web/handler/page.h"
#include "web/locks/locks.h"
#include "web/views/views.h"

namespace qrv::web::handler::task {

namespace json = qrv::platform::json;

namespace {

// Makes the check an expression, so that both page handlers can run it in their initializer lists.
std::shared_ptr<store::TaskListGetter> needGetter(std::shared_ptr<store::TaskListGetter> g) {
    RequireAll("a task page needs the task store", g);
    return g;
}

const char* viewTemplate(bool viewOpened) { return viewOpened ? "task/task-opened" : "task/task-closed"; }

// The names looked up are literals of this file, so a miss means that the templates lack a
// definition, not that a request was wrong. That is why it throws instead of returning an error
// for the user.
platform::tmpl::Template lookup(const std::shared_ptr<templates::LoadedTemplate>& tree, std::string_view name) {
    auto set = tree->Get();
    auto found = set.Lookup(name);
    if (!found) throw std::runtime_error("template: no template " + platform::text::Quote(name) + " in the task set");
    return *found;
}

// The default argument is evaluated where the function is called, so the error carries the
// caller's position and not this one.
errors::handlerError noSignedInUser(const http::Request& r, std::string_view log,
                                    std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(400, "No signed-in user", "You have to be signed-in to see your Tasks", &r)
        .WithLog(log)
        .CreatedAt(where);
}

}  // namespace

std::expected<domain::task::List, errors::Error> getTaskList(const http::Request& r, const ContextEntities& e,
                                                             store::TaskListGetter& taskListGetter) {
    if (!e.User) return Fail(errors::Error(noSignedInUser(r, "task list not available because no user is signed-in")));
    QRV_TRY(auto list, taskListGetter.Get(e.User->Name));
    // An empty result is not a failure: the page gets a new list under the user's name, which is
    // not stored.
    if (!list) return domain::task::NewList(e.User->Name);
    return std::move(*list);
}

platform::tmpl::Template getTaskTree(bool viewOpened) {
    return lookup(GetNoSideBarTree()->Append({"task/task", "task/task-item", viewTemplate(viewOpened)}), "header");
}

std::expected<std::int64_t, std::string> readTaskIndex(std::string_view body) {
    auto v = json::ParseFirst(body);
    if (!v) return std::unexpected(v.error().Text());
    // A stream decoder would read null into an integer as "no change" and report nothing; a
    // task update without an index is as malformed as any other.
    if (v->IsNull()) return std::unexpected("json: cannot read null as type int");
    // The bounds are the whole 64-bit range, so -1 is read without complaint and later matches no
    // task, while 99999999999999999999 does not fit and is refused.
    auto index =
        json::ReadInt(*v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int");
    if (!index) return std::unexpected(index.error().Text());
    return *index;
}

GetTask::GetTask(std::shared_ptr<store::TaskListGetter> taskListGetter, bool viewOpened)
    : getter_(needGetter(std::move(taskListGetter))), viewOpened_(viewOpened) {}

Status GetTask::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    QRV_TRY(auto list, getTaskList(r, e, *getter_));
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("TaskList", views::TaskList(list));
    // Only the full page receives the flag; the tab handler expresses its view through the choice
    // of template alone.
    ctx.With("ViewOpened", viewOpened_);
    PrintTmpl(ctx, getTaskTree(viewOpened_), w, r);
    return {};
}

GetAsyncTaskTab::GetAsyncTaskTab(std::shared_ptr<store::TaskListGetter> taskListGetter, bool viewOpened)
    : getter_(needGetter(std::move(taskListGetter))), viewOpened_(viewOpened) {}

Status GetAsyncTaskTab::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    QRV_TRY(auto list, getTaskList(r, e, *getter_));
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("TaskList", views::TaskList(list));
    // Built on the base tree and entered at "task-content", so the answer is a fragment without
    // the page around it.
    PrintTmpl(ctx, lookup(GetBaseTree()->Append({"task/task-item", viewTemplate(viewOpened_)}), "task-content"), w, r);
    return {};
}

ItemPut::ItemPut(std::shared_ptr<store::TaskListGetter> taskListGetter,
                 std::shared_ptr<store::TaskListAdder> taskListAdder)
    : getter_(std::move(taskListGetter)), adder_(std::move(taskListAdder)) {
    // Checks the members, because the parameters are already empty after the moves above.
    RequireAll("marking a task done needs the task store", getter_, adder_);
}

Status ItemPut::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    if (!e.User) return Fail(errors::Error(noSignedInUser(r, "cant update tasks because no user is signed-in")));
    auto index = readTaskIndex(r.Body());
    if (!index) {
        // The answer is written here and the empty status returned below, so the error is not
        // reported a second time. Neither the lock nor the store has been touched yet.
        errors::ConstructStd(400, "Could not update asks",
                             errors::ContactUs("We were unable to decode the change to the tasks send in your request. "
                                               "This ist most likely a bug. If you want "),
                             &r)
            .WithLog("Couldn't read task items from request.")
            .WithStackTrace(0)
            .WithCause(std::optional<std::string_view>(index.error()))
            .WithRequestDump(r)
            .Respond(w);
        return {};
    }

    // Read, mark and store as one step against every other change of this list.
    QRV_TRY(auto held, Hold(locks::Process().ForTaskList(e.User->Name), r));
    // Read only now that the lock is held. Add stores the whole list, so a copy read earlier could
    // write an old state over a change made meanwhile. The lock lives in held until Serve returns,
    // which covers the Add below.
    QRV_TRY(auto stored, getter_->Get(e.User->Name));
    domain::task::List list = stored ? std::move(*stored) : domain::task::NewList(e.User->Name);
    for (auto& item : list.Tasks) {
        // Compares the task's own Index, not its place in the list.
        if (item.Index == *index) {
            item.Done = true;
            break;
        }
    }
    QRV_RETURN_IF_ERROR(adder_->Add(list));
    return {};
}

}  // namespace qrv::web::handler::task
