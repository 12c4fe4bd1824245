/*
 * Checks how a user's task list is saved and read back through SQL. Tests build lists with item()
 * and listOf(), save them with add() and compare what get() returns with asRead(). A save merges
 * into the stored list by index: new indexes are inserted, a stored index may only change its done
 * flag, and one bad item makes the whole save fail. Reads come highest index first, so Tasks[0] is
 * the item with the greatest index. Raw SQL through the shared row fixture sets up states the
 * store itself is not asked to make, such as deleted projects or unknown type ids.
 */
#include "store/tasks_sql.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "domain/task/task.h"
#include "store/rowfixture_test.h"
#include "store/store.h"
#include "store/storeuploads/storeuploads.h"

namespace qrv::store {
namespace {

namespace task = domain::task;
using domain::id::ActorID;
using domain::id::ProjectID;
using platform::timeutil::Time;

using store::testing::oneError;

// Users "tess" (the tester) and "anna" (the author); anna's project "Shop" with the case
// "Login" and the sequence "Checkout"; the group "team" with the project "Board" and its case
// "Plan".
class TaskStoreTest : public ::testing::Test {
protected:
    // Parents come before children, since each project needs its owner's id and each case or
    // sequence its project's. Only the ids that later raw SQL or row counts may need are kept;
    // "Login" and "Plan" are reached by name alone.
    void SetUp() override {
        tess = rows.User("tess");
        anna = rows.User("anna");
        shop = rows.Project(anna, "Shop");
        rows.Case(shop, "Login");
        checkout = rows.Sequence(shop, "Checkout");
        team = rows.Group("team");
        board = rows.Project(team, "Board");
        rows.Case(board, "Plan");
    }

    // The fixed deadline and the index-based creation date make two calls with the same arguments
    // compare equal, which the tests rely on when they rebuild an expected item. Index 2, for
    // example, is created at 1700000002. The owner is that of the project; the author stays "anna"
    // whatever the owner.
    static task::Item item(int index, const std::string& project, const std::string& test, task::ReferenceType type,
                           const std::string& owner = "anna") {
        task::Item it;
        it.Index = index;
        it.Author = ActorID("anna");
        it.ProjectID = ProjectID(ActorID(owner), project);
        it.Type = task::AssignedTester;
        it.Reference = {.ID = test, .Type = type};
        it.Deadline = Time::FromUnix(1800000000);
        it.CreationDate = Time::FromUnix(1700000000 + index);
        return it;
    }

    // Takes the items by value so that they can be moved into the list, which belongs to "tess"
    // and keeps the given order.
    task::List listOf(std::vector<task::Item> items) {
        task::List l = task::NewList("tess");
        for (auto& i : items) l.Tasks.push_back(std::move(i));
        return l;
    }

    // ASSERT_TRUE returns from this helper only, so after a failed save the calling test still
    // runs on and may report follow-up failures.
    void add(const task::List& l) {
        auto st = store.Add(l);
        ASSERT_TRUE(st) << st.error().Text();
    }

    // Unwraps two layers: an error of the read, and a missing list for a name that is no user. A
    // function that returns a value cannot use ASSERT macros, so both record a failure and give an
    // empty list. Callers therefore assert the size before they index Tasks.
    task::List get(const std::string& user) {
        auto l = store.Get(user);
        if (!l) {
            ADD_FAILURE() << l.error().Text();
            return {};
        }
        if (!*l) {
            ADD_FAILURE() << "no list for " << user;
            return {};
        }
        return **l;
    }

    // What a read gives for the item as it was added.
    static task::Item asRead(task::Item it, const std::string& image = std::string(storeuploads::kPlaceholderImage)) {
        // Items are built without an image, as the read fills that field in; without this step the
        // comparison with a read item would fail on it.
        it.ProjectImage = image;
        return it;
    }

    // Must stay above the store: members are initialised in the order of declaration and the store
    // takes its engine from here. Destruction runs the other way, so the store goes first.
    testing::RowFixture rows;
    taskSQL store{rows.engine()};
    std::int64_t tess = 0, anna = 0, shop = 0, checkout = 0, team = 0, board = 0;
};

// The items mix both reference types and two kinds of owner, a user and a group, so the read has
// to resolve each name from its own place.
TEST_F(TaskStoreTest, FirstAddCreatesTheListAndReadsBackHighestIndexFirst) {
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference),
                item(1, "Shop", "Checkout", task::TestSequenceReference),
                item(2, "Board", "Plan", task::TestCaseReference, "team")}));
    // "tess" had no list before, so the save itself made this row, and one row serves all three
    // items.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM todo_lists WHERE user_id = ?", {tess}), 1);

    task::List got = get("tess");
    EXPECT_EQ(got.Username, "tess");
    ASSERT_EQ(got.Tasks.size(), 3u);
    EXPECT_EQ(got.Tasks[0], asRead(item(2, "Board", "Plan", task::TestCaseReference, "team")));
    EXPECT_EQ(got.Tasks[1], asRead(item(1, "Shop", "Checkout", task::TestSequenceReference)));
    EXPECT_EQ(got.Tasks[2], asRead(item(0, "Shop", "Login", task::TestCaseReference)));
}

TEST_F(TaskStoreTest, LaterAddsMarkDoneAndInsertNewIndexes) {
    add(listOf(
        {item(0, "Shop", "Login", task::TestCaseReference), item(1, "Shop", "Checkout", task::TestSequenceReference)}));

    // Index 0 marked done, its times in another zone and with a fraction of a second (they are
    // stored to the second, in UTC); index 1 left out; index 2 new.
    task::Item done = item(0, "Shop", "Login", task::TestCaseReference);
    done.Done = true;
    // The same instant as the stored deadline plus 0.4 seconds, shown five hours west of UTC. It
    // still counts as unchanged, because the comparison with the saved row is made on whole
    // seconds; otherwise this save would be refused as naming another task.
    done.Deadline = Time::FromUnix(1800000000, 400000000).In(-5 * 3600);
    done.CreationDate = done.CreationDate.In(9 * 3600);
    // Leaving index 1 out does not delete it: a save adds and updates, and the three items
    // expected below include the omitted one.
    add(listOf({done, item(2, "Shop", "Login", task::TestCaseReference)}));
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM todo_lists"), 1);

    task::List got = get("tess");
    ASSERT_EQ(got.Tasks.size(), 3u);
    EXPECT_EQ(got.Tasks[0], asRead(item(2, "Shop", "Login", task::TestCaseReference)));
    EXPECT_EQ(got.Tasks[1], asRead(item(1, "Shop", "Checkout", task::TestSequenceReference)));
    task::Item want = asRead(item(0, "Shop", "Login", task::TestCaseReference));
    want.Done = true;
    EXPECT_EQ(got.Tasks[2], want);

    // And back to not done, from the list as read.
    got.Tasks[2].Done = false;
    // The list goes back just as it was read, with images filled in and highest index first, so a
    // save depends on neither the order of the items nor their image.
    add(got);
    EXPECT_FALSE(get("tess").Tasks[2].Done);
}

// Each table entry alters what identifies the task at index 0, and the save must be refused with
// the same message whichever field differs.
TEST_F(TaskStoreTest, ItemAtAStoredIndexNamingAnotherTaskFailsTheWholeSave) {
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference)}));
    const task::List before = get("tess");

    // The lambdas capture nothing, so they convert to the plain function pointer. Some changes
    // name things that do not exist, such as "Plan" in "Shop" or "Login" as a sequence; the error
    // is still the one about another task, not one about a missing test.
    struct Case {
        const char* what;
        void (*change)(task::Item&);
    } cases[] = {
        {"test",
         [](task::Item& it) {
             it.Reference.ID = "Checkout";
             it.Reference.Type = task::TestSequenceReference;
         }},
        {"test name", [](task::Item& it) { it.Reference.ID = "Plan"; }},
        {"reference type", [](task::Item& it) { it.Reference.Type = task::TestSequenceReference; }},
        {"project",
         [](task::Item& it) {
             it.ProjectID = ProjectID(ActorID("team"), "Board");
             it.Reference.ID = "Plan";
         }},
        {"author", [](task::Item& it) { it.Author = ActorID("tess"); }},
        {"type", [](task::Item& it) { it.Type = 1; }},
        {"deadline", [](task::Item& it) { it.Deadline = Time{}; }},
        {"creation date", [](task::Item& it) { it.CreationDate = Time::FromUnix(1700000001); }},
    };
    for (const auto& c : cases) {
        task::Item changed = item(0, "Shop", "Login", task::TestCaseReference);
        // The done flag is changed as well, although that alone would be allowed. The comparison
        // with the earlier read then shows that the refused save did not let even this part
        // through.
        changed.Done = true;
        c.change(changed);
        // A new item in the same save is not stored either.
        auto st = store.Add(listOf({item(1, "Shop", "Login", task::TestCaseReference), changed}));
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().Text(),
                  oneError("the task with index 0 of the list of \"tess\" is another task than the one saved; "
                           "only its done flag may change"))
            << c.what;
        task::List now = get("tess");
        ASSERT_EQ(now.Tasks.size(), 1u) << c.what;
        EXPECT_EQ(now.Tasks[0], before.Tasks[0]) << c.what;
    }
}

// Both copies hold index 0 only, so AddItem gives each new task index 1. The first save stores
// "Checkout" there; the second offers "Plan" at the same index and is refused instead of
// overwriting it. After a fresh read "Plan" gets index 2 and both tasks are kept.
TEST_F(TaskStoreTest, TwoSavesFromOneReadLoseNoTask) {
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference)}));
    task::List first = get("tess");
    task::List second = first;
    first.AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), task::AssignedTester,
                  task::TestSequenceReference, "Checkout", Time{});
    second.AddItem(ActorID("anna"), ProjectID(ActorID("team"), "Board"), task::AssignedTester, task::TestCaseReference,
                   "Plan", Time{});
    // The test means something only if the two new tasks collide on one index, so this is asserted
    // before either is saved.
    ASSERT_EQ(first.Tasks.back().Index, second.Tasks.back().Index);

    add(first);
    auto st = store.Add(second);
    ASSERT_FALSE(st);

    // The first save's task is stored as it was given; the second one's is not, and it was told.
    task::List got = get("tess");
    ASSERT_EQ(got.Tasks.size(), 2u);
    EXPECT_EQ(got.Tasks[0].Reference.ID, "Checkout");

    // Read again, the second task is added after it.
    got.AddItem(ActorID("anna"), ProjectID(ActorID("team"), "Board"), task::AssignedTester, task::TestCaseReference,
                "Plan", Time{});
    add(got);
    got = get("tess");
    ASSERT_EQ(got.Tasks.size(), 3u);
    EXPECT_EQ(got.Tasks[0].Reference.ID, "Plan");
    EXPECT_EQ(got.Tasks[1].Reference.ID, "Checkout");
}

// Three answers are kept apart: a user without tasks has an empty list, while an unknown name or a
// group has no list at all, and none of them is an error.
TEST_F(TaskStoreTest, ListsOfUsersWithoutTasksAndOfUnknownNames) {
    task::List none = get("anna");
    EXPECT_EQ(none.Username, "anna");
    EXPECT_TRUE(none.Tasks.empty());
    EXPECT_FALSE(none.Tasks.IsNil());
    // Reading the empty list of "anna" must not create a row for it; only a save does.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM todo_lists"), 0);

    auto unknown = store.Get("nobody");
    ASSERT_TRUE(unknown) << unknown.error().Text();
    EXPECT_FALSE(unknown->has_value());
    auto group = store.Get("team");  // a group has no task list
    ASSERT_TRUE(group) << group.error().Text();
    EXPECT_FALSE(group->has_value());
}

// Each entry pairs a valid item at index 0 with one that names something missing at index 1, and
// expects the error to say which name or type could not be found.
TEST_F(TaskStoreTest, ItemsNamingWhatDoesNotExistFailTheWholeSave) {
    struct Case {
        task::Item item;
        std::string error;
    } cases[] = {
        {item(1, "Shop", "Nope", task::TestCaseReference), "no test case with name \"Nope\""},
        {item(1, "Shop", "Login", task::TestSequenceReference), "no test sequence with name \"Login\""},
        {item(1, "Nowhere", "Login", task::TestCaseReference), "no project with name \"Nowhere\""},
        {item(1, "Shop", "Login", task::TestCaseReference, "nobody"), "no owner with name \"nobody\""},
        {item(1, "Shop", "Login", 2), "no reference type with the id 2"},
        {[] {
             // item() fixes the author to "anna", so the unknown author has to be set afterwards,
             // in a lambda that is called on the spot.
             task::Item it = item(1, "Shop", "Login", task::TestCaseReference);
             it.Author = ActorID("ghost");
             return it;
         }(),
         "no user with name \"ghost\""},
    };
    for (const auto& c : cases) {
        auto st = store.Add(listOf({item(0, "Shop", "Login", task::TestCaseReference), c.item}));
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().Text(), oneError(c.error));
    }
    // "tess" never had a list here, so zero rows in both tables show that the list row and the
    // valid item were undone along with the bad one.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM todo_lists"), 0);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM todo_items"), 0);

    // Here the items are valid and the owner of the list is the unknown name.
    task::List stranger = task::NewList("ghost");
    stranger.Tasks.push_back(item(0, "Shop", "Login", task::TestCaseReference));
    auto st = store.Add(stranger);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), oneError("no user with name \"ghost\""));
}

TEST_F(TaskStoreTest, ItemsWhoseProjectOrTestIsGoneAreStillListed) {
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference),
                item(1, "Shop", "Checkout", task::TestSequenceReference),
                item(2, "Board", "Plan", task::TestCaseReference, "team")}));
    // Removed with plain SQL after the save, so that the stored items outlive what they refer to.
    // Index 1 loses its sequence, index 2 its whole project and with it the case.
    rows.Exec("DELETE FROM test_sequences WHERE id = ?", {checkout});
    rows.Exec("DELETE FROM projects WHERE id = ?", {board});

    task::List got = get("tess");
    ASSERT_EQ(got.Tasks.size(), 3u);
    // What is known of it stays: index, dates, type, done, author; the names that are gone are
    // empty and the image is the placeholder.
    task::Item boardItem = asRead(item(2, "Board", "Plan", task::TestCaseReference, "team"));
    boardItem.ProjectID = ProjectID();
    boardItem.Reference.ID = "";
    EXPECT_EQ(got.Tasks[0], boardItem);
    task::Item sequenceItem = asRead(item(1, "Shop", "Checkout", task::TestSequenceReference));
    sequenceItem.Reference.ID = "";
    EXPECT_EQ(got.Tasks[1], sequenceItem);
    EXPECT_EQ(got.Tasks[2], asRead(item(0, "Shop", "Login", task::TestCaseReference)));

    // The next item the domain adds numbers itself after them, and the save keeps all.
    got.AddItem(ActorID("anna"), ProjectID(ActorID("anna"), "Shop"), task::AssignedTester, task::TestCaseReference,
                "Login", Time{});
    // The items with missing names keep their indexes, so the highest is still 2 and the new one
    // becomes 3. Had the read dropped them, the new task would have been numbered 1 and collided
    // with a stored item.
    EXPECT_EQ(got.Tasks.back().Index, 3);
    // The save also carries the two items whose names now read as empty. They must pass as
    // unchanged, or a list with one deleted project could not be saved any more.
    add(got);
    EXPECT_EQ(get("tess").Tasks.size(), 4u);
}

// The stored path counts only when a file is there, so the test writes one first. "Board" has no
// image set and shows the placeholder; with index 1 it comes before the "Shop" item.
TEST_F(TaskStoreTest, ItemShowsTheProjectImageWhenItsFileExists) {
    std::string image = (rows.dir().root() / "image.png").string();
    std::ofstream(image) << "png";
    rows.Exec("UPDATE projects SET image = ? WHERE id = ?", {image, shop});
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference),
                item(1, "Board", "Plan", task::TestCaseReference, "team")}));
    task::List got = get("tess");
    ASSERT_EQ(got.Tasks.size(), 2u);
    EXPECT_EQ(got.Tasks[0].ProjectImage, storeuploads::kPlaceholderImage);
    EXPECT_EQ(got.Tasks[1].ProjectImage, image);
}

TEST_F(TaskStoreTest, StoredItemWithAnUnknownReferenceTypeOrOwnerFailsTheRead) {
    add(listOf({item(0, "Shop", "Login", task::TestCaseReference)}));
    // No WHERE is needed, as the table holds a single item. The whole read fails on an unknown
    // type instead of skipping the item.
    rows.Exec("UPDATE todo_items SET reference_type = 5");
    auto r = store.Get("tess");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no reference type with the id 5");

    // Puts back a type the read accepts, so that the next failure can come only from the owner.
    rows.Exec("UPDATE todo_items SET reference_type = 0");
    // An owner row that is gone: written with the keys off on this one connection.
    auto broken = rows.engine().Run([&](platform::sql::Session& s) -> platform::sql::Status {
        if (auto x = s.Exec("PRAGMA foreign_keys = OFF"); !x) return std::unexpected(x.error());
        if (auto x = s.Exec("UPDATE projects SET owner_id = 999 WHERE id = ?", shop); !x)
            return std::unexpected(x.error());
        if (auto x = s.Exec("PRAGMA foreign_keys = ON"); !x) return std::unexpected(x.error());
        return {};
    });
    ASSERT_TRUE(broken) << broken.error().Text();
    r = store.Get("tess");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no owner with the id 999");
}

TEST(TaskStoreGetter, GivesAStoreOverTheEngine) {
    auto s = GetTaskStore();
    ASSERT_NE(s, nullptr);
    // Looks only at the concrete type behind the interface pointer; no list is read or saved here.
    EXPECT_NE(dynamic_cast<taskSQL*>(s.get()), nullptr);
}

}  // namespace
}  // namespace qrv::store
