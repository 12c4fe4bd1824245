/*
 * Checks how a task list numbers and fills new items, splits them by the done flag and takes its
 * JSON form. The tests start from a new list; those that need items add them through AddItem, then
 * set fields directly where they need done items or a fixed date. The one value they share is a
 * constant project.
 */
#include "domain/task/task.h"

#include <gtest/gtest.h>

namespace qrv::domain::task {
namespace {

const id::ProjectID kProject(id::ActorID("team"), "Shop");

TEST(TaskList, NewListIsEmptyNotNil) {
    List l = NewList("alice");
    EXPECT_EQ(l.Username, "alice");
    EXPECT_TRUE(l.Tasks.empty());
    EXPECT_FALSE(l.Tasks.IsNil());
    EXPECT_EQ(json::Marshal(l), R"({"Username":"alice","Tasks":[]})");
}

TEST(TaskList, AddItemNumbersAndFillsTheItem) {
    List l = NewList("alice");
    auto deadline = timeutil::Time::FromUnix(1'700'000'000);
    List& same = l.AddItem(id::ActorID("bob"), kProject, AssignedTester, TestCaseReference, "Login", {});
    // Equal addresses show that AddItem returns the list itself and not a copy, so the chained
    // call below adds both of its items to l.
    EXPECT_EQ(&same, &l);
    l.AddItem(id::ActorID("bob"), kProject, AssignedTester, TestSequenceReference, "Flow", deadline)
        .AddItem(id::ActorID("carol"), kProject, 5, TestCaseReference, "Logout", {});
    ASSERT_EQ(l.Tasks.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.Tasks[i].Index, i);

    l.AddItem(id::ActorID("dave"), kProject, AssignedTester, TestCaseReference, "Fourth", {});
    // Taken after the last AddItem, since a further append could move the items and leave the
    // reference dangling.
    const Item& it = l.Tasks[3];
    EXPECT_EQ(it.Index, 3) << "three items before it";
    EXPECT_EQ(it.Author, id::ActorID("dave"));
    EXPECT_EQ(it.ProjectID, kProject);
    EXPECT_EQ(it.ProjectImage, "");
    EXPECT_EQ(it.Reference, (itemReference{"Fourth", TestCaseReference}));
    EXPECT_TRUE(it.Deadline.IsZero());
    EXPECT_FALSE(it.Done);
    EXPECT_TRUE(it.CreationDate.IsUTC());
    EXPECT_EQ(it.CreationDate.Nanosecond(), 0);
    EXPECT_EQ(l.Tasks[1].Deadline, deadline);
    EXPECT_EQ(l.Tasks[1].Reference.Type, TestSequenceReference);
    EXPECT_EQ(l.Tasks[2].Type, 5);
}

TEST(TaskList, DoneAndUndone) {
    List l = NewList("alice");
    for (const char* name : {"a", "b", "c", "d"}) l.AddItem(id::ActorID("bob"), kProject, 0, 0, name, {});
    List none = l.GetTaskDone();
    EXPECT_TRUE(none.Tasks.empty());
    EXPECT_FALSE(none.Tasks.IsNil());
    EXPECT_EQ(l.GetTaskUndone().Tasks.size(), 4u);

    l.Tasks[1].Done = true;
    l.Tasks[3].Done = true;
    List done = l.GetTaskDone();
    ASSERT_EQ(done.Tasks.size(), 2u);
    EXPECT_EQ(done.Tasks[0].Reference.ID, "b");
    EXPECT_EQ(done.Tasks[1].Reference.ID, "d");
    done.Tasks[0].Reference.ID = "changed";
    EXPECT_EQ(l.Tasks[1].Reference.ID, "b") << "copies";
    List undone = l.GetTaskUndone();
    ASSERT_EQ(undone.Tasks.size(), 2u);
    // The copies keep the Index of the full list, so a and c show 0 and 2, not 0 and 1.
    EXPECT_EQ(undone.Tasks[0].Index, 0);
    EXPECT_EQ(undone.Tasks[1].Index, 2);
}

TEST(TaskList, JSON) {
    List l = NewList("alice");
    l.AddItem(id::ActorID("bob"), kProject, 0, 1, "Flow", {});
    // AddItem stamps the current time; a fixed one makes the expected text constant.
    l.Tasks[0].CreationDate = timeutil::Time::FromUnix(0);
    // The project appears by its ActorID alone, so its name Shop is not in the text.
    const std::string want =
        R"({"Username":"alice","Tasks":[{"Index":0,"Author":"bob","ProjectID":{"ActorID":"team"},)"
        R"("ProjectImage":"","Type":0,"Reference":{"ID":"Flow","Type":1},"Deadline":"0001-01-01T00:00:00Z",)"
        R"("CreationDate":"1970-01-01T00:00:00Z","Done":false}]})";
    EXPECT_EQ(json::Marshal(l), want);
    List back;
    ASSERT_TRUE(json::Unmarshal(want, back));
    EXPECT_EQ(back.Tasks.size(), 1u);
    EXPECT_EQ(back.Tasks[0].Reference, l.Tasks[0].Reference);
    EXPECT_EQ(back.Tasks[0].CreationDate, l.Tasks[0].CreationDate);
}

}  // namespace
}  // namespace qrv::domain::task
