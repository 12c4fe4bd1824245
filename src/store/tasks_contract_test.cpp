// The contract of the task store (TaskListAdder, TaskListGetter), run against the SQL store and
// its fake.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/contract_test.h"
#include "store/fakes/fakes.h"
#include "store/storeuploads/storeuploads.h"
#include "store/tasks_sql.h"

namespace qrv::store::contract {
namespace {

namespace task = domain::task;
using domain::id::ActorID;
using domain::id::ProjectID;
using platform::timeutil::Time;
using ::testing::HasSubstr;

// The users "tess" (whose list it is) and "anna" (the author); anna's project "Shop" with the
// case "Login" and the sequence "Checkout".
struct SqlTasks {
    static constexpr const char* kName = "Sql";
    SqlTasks() {
        // No user call is made for "anna" here, yet the tests need her as the author and as a user
        // without a list, so they rely on setting up the project to make its owner's row too.
        db.User("tess");
        const auto shop = db.Project(ProjectID(ActorID("anna"), "Shop"));
        db.rows.Case(shop, "Login");
        db.rows.Sequence(shop, "Checkout");
    }
    SqlRows db;
    // Members are built in declaration order, so db has to stay above store, which takes its
    // engine from it.
    taskSQL store{db.rows.engine()};
};

struct FakeTasks {
    static constexpr const char* kName = "Fake";
    FakeTasks() {
        // Only the users are registered; the project and test names reach the fake through the
        // items alone.
        store.KnownUser("tess");
        store.KnownUser("anna");
    }
    fakes::Tasks store;
};

// Equal arguments give equal items, so calling this again names the task already stored at that
// index and a save accepts it.
task::Item item(int index, const std::string& test, task::ReferenceType type) {
    task::Item it;
    it.Index = index;
    it.Author = ActorID("anna");
    it.ProjectID = ProjectID(ActorID("anna"), "Shop");
    it.Type = task::AssignedTester;
    it.Reference = {.ID = test, .Type = type};
    it.Deadline = Time::FromUnix(1800000000);
    // Shifted by the index, so items of one test differ in more than their index: index 2 gives
    // 1700000002.
    it.CreationDate = Time::FromUnix(1700000000 + index);
    return it;
}

task::List listOf(std::vector<task::Item> items) {
    task::List l = task::NewList("tess");
    for (auto& i : items) l.Tasks.push_back(std::move(i));
    return l;
}

// What a read gives for the item as it was added: the project has no image of its own.
task::Item asRead(task::Item it) {
    // Add does not store the image; Get fills it in from the project, so the expected item has to
    // be given it here.
    it.ProjectImage = std::string(storeuploads::kPlaceholderImage);
    return it;
}

// GoogleTest builds a new fixture for each test, so no test sees lists saved by another.
template <class B>
class TaskStoreContract : public ::testing::Test {
protected:
    task::List get(const std::string& user) {
        auto l = ok(b.store.Get(user));
        if (!l) {
            // Records the failure without ending the test, as the fatal assertions cannot be used
            // in a function that returns a value.
            ADD_FAILURE() << "no list for " << user;
            return {};
        }
        return *l;
    }
    B b;
};

using TaskBackends = ::testing::Types<SqlTasks, FakeTasks>;
TYPED_TEST_SUITE(TaskStoreContract, TaskBackends, BackendName);

TYPED_TEST(TaskStoreContract, GetterGivesAnEmptyListForAUserWithoutTasksAndNoneForAnUnknownName) {
    task::List none = this->get("anna");
    EXPECT_EQ(none.Username, "anna");
    EXPECT_TRUE(none.Tasks.empty());
    // A user without tasks gets a list that is empty but not nil.
    EXPECT_FALSE(none.Tasks.IsNil());
    EXPECT_FALSE(ok(this->b.store.Get("nobody")).has_value());
}

TYPED_TEST(TaskStoreContract, AdderStoresTheItemsAndTheGetterGivesTheHighestIndexFirst) {
    done(this->b.store.Add(
        listOf({item(0, "Login", task::TestCaseReference), item(1, "Checkout", task::TestSequenceReference)})));
    task::List got = this->get("tess");
    EXPECT_EQ(got.Username, "tess");
    ASSERT_EQ(got.Tasks.size(), 2u);
    EXPECT_EQ(got.Tasks[0], asRead(item(1, "Checkout", task::TestSequenceReference)));
    EXPECT_EQ(got.Tasks[1], asRead(item(0, "Login", task::TestCaseReference)));
}

TYPED_TEST(TaskStoreContract, LaterAddsMarkDoneAndAddNewIndexes) {
    done(this->b.store.Add(
        listOf({item(0, "Login", task::TestCaseReference), item(1, "Checkout", task::TestSequenceReference)})));
    task::Item finished = item(0, "Login", task::TestCaseReference);
    finished.Done = true;
    // Index 1 is left out on purpose: a save must keep stored items it does not mention, while
    // index 0 is updated and index 2 inserted.
    done(this->b.store.Add(listOf({finished, item(2, "Login", task::TestCaseReference)})));

    task::List got = this->get("tess");
    ASSERT_EQ(got.Tasks.size(), 3u);
    EXPECT_EQ(got.Tasks[0], asRead(item(2, "Login", task::TestCaseReference)));
    EXPECT_EQ(got.Tasks[1], asRead(item(1, "Checkout", task::TestSequenceReference)));
    EXPECT_EQ(got.Tasks[2], asRead(finished));

    got.Tasks[2].Done = false;  // and back, from the list as read
    // The list goes back highest index first and with project images set; neither counts when a
    // stored task is compared with the item, so only Done changes.
    done(this->b.store.Add(got));
    EXPECT_FALSE(this->get("tess").Tasks[2].Done);
}

TYPED_TEST(TaskStoreContract, AnItemAtAStoredIndexNamingAnotherTaskFailsTheWholeSave) {
    done(this->b.store.Add(listOf({item(0, "Login", task::TestCaseReference)})));
    const task::List before = this->get("tess");

    task::Item changed = item(0, "Checkout", task::TestSequenceReference);
    // The valid new item comes first, so in the SQL store it is already inserted when index 0
    // fails on its reference type; only a rollback of the whole transaction takes it out again.
    auto st = this->b.store.Add(listOf({item(1, "Login", task::TestCaseReference), changed}));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(),
                HasSubstr("the task with index 0 of the list of \"tess\" is another task than the one saved"));
    EXPECT_EQ(this->get("tess").Tasks, before.Tasks);
}

TYPED_TEST(TaskStoreContract, AListOfAnUnknownUserIsRefused) {
    task::List stranger = task::NewList("ghost");
    stranger.Tasks.push_back(item(0, "Login", task::TestCaseReference));
    auto st = this->b.store.Add(stranger);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr("no user with name \"ghost\""));
    // The refused save must not have made the user either.
    EXPECT_FALSE(ok(this->b.store.Get("ghost")).has_value());
}

}  // namespace
}  // namespace qrv::store::contract
