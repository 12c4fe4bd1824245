/*
 * Runs the task handlers over an in-memory task store and the real templates. Requests are built
 * with a signed-in user or none, pass through the handler wrapper, and are judged by status, body,
 * the stored list and the number of store calls. The cases cover which bodies count as an index,
 * the marking of a repeated index, missing users and failing stores, and the content of both
 * views. The last one interleaves two threads to show that marking a task waits for an assignment
 * under way.
 */
#include "web/handler/task/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/locks/locks.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::task {
namespace {

namespace fakes = qrv::store::fakes;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::task::List;
using testing::HasSubstr;
using testing::Not;

// Each test starts with four open tasks for tina: Login works has index 0, Checkout 1, Search 2
// and the sequence Smoke run 3. The numbers in the request bodies refer to these.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        store->KnownUser("tina");
        List list = domain::task::NewList("tina");
        for (const char* name : {"Login works", "Checkout", "Search"})
            list.AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), domain::task::AssignedTester,
                         domain::task::TestCaseReference, name, {});
        list.AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), domain::task::AssignedTester,
                     domain::task::TestSequenceReference, "Smoke run", {});
        // Counts as the store's first Add, which the call counts in the tests have to allow for.
        ASSERT_TRUE(store->Add(list));
    }

    http::Request request(std::string method, std::string target, std::string body, const char* user) {
        auto r = http::NewRequest(method, target, std::move(body));
        auto& ctx = context::Of(r);
        // Set with and without a user, so a null user stands for a request whose sign-in check has
        // run and found nobody.
        ctx.AuthRan = true;
        if (user) {
            ctx.User = std::make_shared<domain::user::User>();
            ctx.User->Name = user;
            ctx.User->DisplayName = std::string("Display ") + user;
        }
        return r;
    }

    // Goes through the wrapper instead of calling the handler's own Serve, so that an error it
    // returns is turned into an HTTP answer whose code and body can be checked.
    http::ResponseRecorder serve(std::shared_ptr<Handler> h, http::Request& r) {
        auto handler = Serve(std::move(h));
        return http::Serve(*handler, r);
    }

    http::ResponseRecorder put(std::string body, const char* user = "tina") {
        auto r = request("PUT", "/dashboard/tasks/opened", std::move(body), user);
        return serve(std::make_shared<ItemPut>(view, view), r);
    }

    // The target is the same for each handler: which view is shown comes from the flag given to
    // the constructor, not from the path.
    http::ResponseRecorder get(std::shared_ptr<Handler> h, const char* user = "tina") {
        auto r = request("GET", "/dashboard/tasks/opened", "", user);
        return serve(std::move(h), r);
    }

    // Gives the indexes in list order. It counts on a readable, existing list, since both layers
    // of the result are dereferenced unchecked. It also adds to the store's count of Get calls.
    std::vector<int> doneIndexes() {
        std::vector<int> done;
        const auto list = store->Get("tina");
        for (const auto& item : (*list)->Tasks)
            if (item.Done) done.push_back(item.Index);
        return done;
    }

    std::shared_ptr<fakes::Tasks> store = std::make_shared<fakes::Tasks>();
    // A second pointer to the same store, not a copy, so what a handler saves is visible through
    // store. It must stay declared after store, because members are initialized in that order.
    std::shared_ptr<fakes::Tasks> view = store;
};

// The rows run in order on one list, so the done marks pile up: 2, then 0, then 1. Task 3 stays
// open to the end, and most refused bodies contain a 3, so that one accepted by mistake would show
// up as a new done index.
TEST_F(TaskTest, TaskBodies) {
    struct Row {
        const char* body;
        int status;
        std::vector<int> done;  // the done indexes afterwards
    } rows[] = {
        {"2", 200, {2}},
        {"2", 200, {2}},  // again: still done, nothing else changes
        {" 0 ", 200, {2, 0}},
        {"1 [\"what follows is not read", 200, {2, 1, 0}},
        {"7", 200, {2, 1, 0}},  // no task has it: stored unchanged
        {"-1", 200, {2, 1, 0}},
        {"[3]", 400, {2, 1, 0}},
        {"\"3\"", 400, {2, 1, 0}},
        {"3.5", 400, {2, 1, 0}},
        {"3e0", 400, {2, 1, 0}},
        {"null", 400, {2, 1, 0}},  // no index is no index, even as a first value
        {"null 3", 400, {2, 1, 0}},
        {"true", 400, {2, 1, 0}},
        {"{\"index\":3}", 400, {2, 1, 0}},
        {"", 400, {2, 1, 0}},
        {"99999999999999999999", 400, {2, 1, 0}},
    };
    for (const auto& row : rows) {
        // Taken anew for each row, because each accepted body adds one more Add to the total.
        const int adds = store->Calls(fakes::Tasks::Op::Add);
        auto w = put(row.body);
        EXPECT_EQ(w.Code(), row.status) << row.body;
        if (row.status == 200) {
            EXPECT_EQ(w.Body(), "") << row.body;
            EXPECT_EQ(store->Calls(fakes::Tasks::Op::Add), adds + 1)
                << "the list is stored even unchanged: " << row.body;
        } else {
            EXPECT_THAT(w.Body(), HasSubstr("Could not update asks")) << row.body;
            EXPECT_EQ(store->Calls(fakes::Tasks::Op::Add), adds) << row.body;
        }
        // The rows name the indexes in the order they were marked, doneIndexes in list order, so
        // both are sorted before they are compared.
        std::vector<int> want = row.done;
        std::sort(want.begin(), want.end());
        auto got = doneIndexes();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << row.body;
    }
}

// Guards the break in ItemPut's loop: without it, body "0" would mark both copies.
TEST_F(TaskTest, MarksOnlyTheFirstItemOfAnIndex) {
    // Lists read from the store carry each index once; a list handed in twice over is marked
    // in its first place only.
    struct twice final : store::TaskListGetter, store::TaskListAdder {
        List saved;
        std::expected<std::optional<List>, store::Error> Get(std::string_view) override {
            List l = domain::task::NewList("tina");
            l.AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), 0, 0, "A", {});
            // The copy keeps index 0, so the list holds two tasks with the same index.
            l.Tasks.push_back(l.Tasks[0]);
            return l;
        }
        store::Status Add(const List& l) override {
            saved = l;
            return {};
        }
    };
    // Serves as getter and adder at once. Get builds a new list on each call, so the outcome can
    // only be seen in saved.
    auto s = std::make_shared<twice>();
    auto r = request("PUT", "/dashboard/tasks/opened", "0", "tina");
    EXPECT_EQ(serve(std::make_shared<ItemPut>(s, s), r).Code(), 200);
    ASSERT_EQ(s->saved.Tasks.size(), 2u);
    EXPECT_TRUE(s->saved.Tasks[0].Done);
    EXPECT_FALSE(s->saved.Tasks[1].Done);
}

TEST_F(TaskTest, Failures) {
    // no signed-in user: every handler answers 400 and shows nothing else
    for (auto h : std::vector<std::shared_ptr<Handler>>{std::make_shared<GetTask>(view, true),
                                                        std::make_shared<GetAsyncTaskTab>(view, true),
                                                        std::make_shared<GetAsyncTaskTab>(view, false)}) {
        auto w = get(h, nullptr);
        EXPECT_EQ(w.Code(), 400);
        EXPECT_THAT(w.Body(), HasSubstr("You have to be signed-in to see your Tasks"));
        EXPECT_THAT(w.Body(), Not(HasSubstr("data-task-view")));
    }
    auto anonymous = put("2", nullptr);
    EXPECT_EQ(anonymous.Code(), 400);
    EXPECT_THAT(anonymous.Body(), HasSubstr("No signed-in user"));
    // Nobody signed in means no name to look up, so the handlers must refuse before they ask the
    // store.
    EXPECT_EQ(store->Calls(fakes::Tasks::Op::Get), 0);

    // store failures are answered as unknown errors, and a failed read stores nothing
    store->FailNext(fakes::Tasks::Op::Get, domain::errs::Error("disk gone"));
    auto failedRead = put("2");
    EXPECT_EQ(failedRead.Code(), 500);
    EXPECT_THAT(failedRead.Body(), HasSubstr("Not yet recognized error!"));
    EXPECT_EQ(store->Calls(fakes::Tasks::Op::Add), 1);  // the fixture's own
    store->FailNext(fakes::Tasks::Op::Add, domain::errs::Error("disk full"));
    EXPECT_EQ(put("2").Code(), 500);
    // ItemPut had marked the task in its own copy of the list. As the Add failed, the stored list
    // must still have no done task.
    EXPECT_TRUE(doneIndexes().empty());
    store->FailNext(fakes::Tasks::Op::Get, domain::errs::Error("disk gone"));
    auto w = get(std::make_shared<GetAsyncTaskTab>(view, true));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_THAT(w.Body(), Not(HasSubstr("data-task-view")));
}

// Checkout (index 1) is marked done first, which leaves Login works, Search and Smoke run open, so
// each view has something to show and something to leave out.
TEST_F(TaskTest, ViewsShowTheirTasks) {
    ASSERT_EQ(put("1").Code(), 200);
    auto opened = get(std::make_shared<GetTask>(view, true));
    ASSERT_EQ(opened.Code(), 200);
    EXPECT_THAT(opened.Body(), HasSubstr("<!DOCTYPE html>"));
    // The link depends on the kind of test a task refers to, testcases here and testsequences
    // below, and the space in the name is escaped as %20.
    EXPECT_THAT(opened.Body(), HasSubstr("href=\"/anna/Shop/testcases/Login%20works/\""));
    EXPECT_THAT(opened.Body(), HasSubstr("href=\"/anna/Shop/testsequences/Smoke%20run/\""));
    // Search, index 2, is still open and therefore listed; Checkout, index 1, must be gone from
    // this view.
    EXPECT_THAT(opened.Body(), HasSubstr("data-task-done=\"2\""));
    EXPECT_THAT(opened.Body(), Not(HasSubstr("data-task-done=\"1\"")));
    EXPECT_THAT(opened.Body(), HasSubstr("data-task-tab=\"opened\" aria-current=\"page\""));

    auto closed = get(std::make_shared<GetTask>(view, false));
    EXPECT_THAT(closed.Body(), HasSubstr("data-task-tab=\"closed\" aria-current=\"page\""));
    EXPECT_THAT(closed.Body(), HasSubstr("data-task-test=\"Checkout\""));
    EXPECT_THAT(closed.Body(), Not(HasSubstr("data-task-test=\"Search\"")));

    auto tab = get(std::make_shared<GetAsyncTaskTab>(view, true));
    EXPECT_THAT(tab.Body(), Not(HasSubstr("<!DOCTYPE html>")));
    // Four tasks with one done give 3 and 1. The tab carries both counts although it shows one
    // view, which works because the handler passes on the whole list.
    EXPECT_THAT(tab.Body(), HasSubstr("data-task-view=\"opened\" data-open-count=\"3\" data-done-count=\"1\""));

    // a user without tasks sees both views empty
    store->KnownUser("newbie");
    for (bool opened : {true, false}) {
        auto w = get(std::make_shared<GetTask>(view, opened), "newbie");
        EXPECT_EQ(w.Code(), 200);
        EXPECT_THAT(w.Body(), HasSubstr("data-empty-list"));
    }
}

// The read-append-save of an assignment, as the assignment handler runs it under the lock of
// the tester's list; `read` is called between its read and its save.
void assign(fakes::Tasks& store, const std::function<void()>& read) {
    // Held until the function returns, so the callback runs with the lock taken.
    auto held = locks::Process().ForTaskList("tina");
    auto list = *store.Get("tina");
    read();
    // Appends to the list read before the callback ran. A mark stored in between would be missing
    // from it and lost with the Add below.
    list->AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), 0, 0, "Late case", {});
    ASSERT_TRUE(store.Add(*list));
}

// Forces the one order that matters: the assignment reads, the marking starts, the assignment
// saves. The promise assignerRead reports that the read is done, and proceed lets the save go
// ahead.
TEST_F(TaskTest, MarkingDoneWhileATesterIsAssignedLosesNeither) {
    std::promise<void> assignerRead, proceed;
    auto proceeding = proceed.get_future().share();
    std::thread assigner([&] {
        assign(*store, [&] {
            assignerRead.set_value();
            // The wait is limited, so that the assigner ends by itself if proceed is never set.
            proceeding.wait_for(std::chrono::seconds(10));
        });
    });
    // Without this wait the marking could take the lock first, and the test would pass without any
    // overlap.
    assignerRead.get_future().wait();
    // The assignment has read the list and holds it: the marking must wait for its save rather
    // than store its change in between (which the assignment's save would then undo).
    auto marking = std::async(std::launch::async, [&] { return put("1").Code(); });
    // A marking that ignored the lock would most likely be done within 300 ms; a correct one is
    // still waiting, so each good run spends this time. The result is kept and checked only once
    // the assigner has been released and joined.
    const bool finishedEarly = marking.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    proceed.set_value();
    assigner.join();
    EXPECT_FALSE(finishedEarly) << "the marking did not wait for the assignment";
    EXPECT_EQ(marking.get(), 200);

    auto list = *store->Get("tina");
    // The four tasks from the setup plus "Late case". Four would mean that the marking had stored
    // a list read before the assignment's save.
    ASSERT_EQ(list->Tasks.size(), 5u) << "the assigned task is kept";
    EXPECT_EQ(doneIndexes(), std::vector<int>{1}) << "the done mark is kept";
}

}  // namespace
}  // namespace qrv::web::handler::task
