/*
 * Runs the tester assignment from request to stored task, for cases and for sequences, against
 * fake user and task stores. The fixture sets up a project whose people differ in what they may
 * do; assign sends one PUT form as a given user and returns the recorded answer, and tasksOf reads
 * back what a person's list holds. Both work on the same fakes, so tasks add up over several
 * assign calls within a test. The tests compare the answer with the lists for accepted, refused,
 * failing and simultaneous assignments.
 */
#include "web/handler/assignment/assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::assignment {
namespace {

using namespace casetest;
namespace task = domain::task;

class Assignment : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        aCase = std::make_shared<test::Case>(MakeCase(*project, "Login", 2));
        aCase->Id = 4;
        // Each of these gets an account and a task list. Mallory is never added to the project, so
        // her refusal comes from the permission check and not from a failed look-up; "nobody",
        // used further down, covers the missing account.
        for (const char* name : {"owner", "tess", "tom", "mallory", "vic"}) {
            users->Put(*MakeUser(name));
            tasks->KnownUser(name);
        }
        project->AddMember(domain::id::ActorID("tom"), project::RoleName("Tester"));
        // A member whose role may see the project but not execute.
        project::Permissions viewing;
        viewing.DisplayProject = true;
        project->Roles.emplace("Viewer", std::make_shared<project::Role>(project::Role{"Viewer", viewing}));
        project->AddMember(domain::id::ActorID("vic"), project::RoleName("Viewer"));
    }

    // The one tasks fake serves as both adder and getter, so a list stored by one request is the
    // list the next request reads.
    std::shared_ptr<Handler> handler(TestKind kind) {
        auto us = users;
        auto view = tasks;
        if (kind == TestKind::Case) return std::make_shared<CasePut>(us, view, view);
        return std::make_shared<SequencePut>(us, view, view);
    }

    // The testers are passed as raw JSON text and escaped here, so a test can also send malformed
    // values. A null user makes the request anonymous.
    http::ResponseRecorder assign(const std::string& testers,
                                  std::shared_ptr<domain::user::User> by = MakeUser("owner"),
                                  TestKind kind = TestKind::Case) {
        // The path names a case even for a sequence: the handler picks its target from the context
        // entities, not from the path. The case is therefore left out when a sequence is meant.
        auto r = MakeRequest("PUT", "/owner/Shop/testcases/Login/tester", "newtesters=" + http::QueryEscape(testers),
                             std::move(by), project, kind == TestKind::Case ? aCase : nullptr);
        r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
        if (kind == TestKind::Sequence) {
            auto s = test::NewTestSequence("Flow", "", {}, {}, {}, project->ID());
            context::Of(r).Sequence = std::make_shared<test::Sequence>(*s);
        }
        http::ResponseRecorder w;
        auto h = handler(kind);
        // Serve only returns a refusal as its status and writes nothing for it; Answer turns that
        // status into the recorded code and body.
        Answer(h->Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    // The result has two layers: the outer one is empty after a store error, the inner one when
    // the user has no list. A user without tasks still has a list, an empty one.
    std::vector<task::Item> tasksOf(const std::string& name) {
        auto list = tasks->Get(name);
        EXPECT_TRUE(list && *list);
        return (**list).Tasks;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Case> aCase;
    std::shared_ptr<store::fakes::Users> users = std::make_shared<store::fakes::Users>();
    std::shared_ptr<store::fakes::Tasks> tasks = std::make_shared<store::fakes::Tasks>();
};

TEST_F(Assignment, EachTesterGetsOneOpenTaskForTheTest) {
    auto w = assign(R"(["tess","tom"])");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    for (const char* name : {"tess", "tom"}) {
        auto items = tasksOf(name);
        ASSERT_EQ(items.size(), 1u) << name;
        const task::Item& it = items[0];
        EXPECT_EQ(it.Index, 0);
        EXPECT_EQ(it.Author.Actor(), "owner");
        EXPECT_EQ(it.ProjectID, project->ID());
        EXPECT_EQ(it.Type, task::AssignedTester);
        EXPECT_EQ(it.Reference.ID, "Login");
        EXPECT_EQ(it.Reference.Type, task::TestCaseReference);
        // No deadline is part of the form; the handler passes an empty time.
        EXPECT_TRUE(it.Deadline.IsZero());
        EXPECT_FALSE(it.CreationDate.IsZero());
        EXPECT_FALSE(it.Done);
    }
    // The author is recorded in the task but gets none in their own list.
    EXPECT_TRUE(tasksOf("owner").empty());
}

TEST_F(Assignment, IndexesCountOnFromTheList) {
    // Naming the same tester again in a later request is allowed; only a repetition within one
    // request is refused. Four rounds give tess the indexes 0 to 3.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(assign(R"(["tess","tom"])").Code(), 200);
    auto items = tasksOf("tess");
    ASSERT_EQ(items.size(), 4u);
    std::vector<int> indexes;
    for (const auto& it : items) indexes.push_back(it.Index);
    // Sorted because the list comes back newest first, while the check is about which indexes
    // exist.
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(assign(R"(["tess"])").Code(), 200);
    EXPECT_EQ(tasksOf("tess").front().Index, 4) << "the list comes back newest first";
}

TEST_F(Assignment, ASequenceTaskRefersToTheSequence) {
    EXPECT_EQ(assign(R"(["tess"])", MakeUser("owner"), TestKind::Sequence).Code(), 200);
    auto items = tasksOf("tess");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Reference.ID, "Flow");
    EXPECT_EQ(items[0].Reference.Type, task::TestSequenceReference);
}

// A JSON array of the names n0, n1, … up to n<count-1>.
std::string numberedNames(int count) {
    std::string out = "[";
    // The comma goes before each name but the first, so a count of 2 gives ["n0","n1"].
    for (int i = 0; i < count; ++i) out += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    return out + "]";
}

TEST_F(Assignment, RefusalsStoreNothing) {
    // One above the limit. The expected message spells out 250 and 251, so a change of the limit
    // needs a change of that row too.
    const int tooMany = static_cast<int>(kMaxTestersPerAssignment) + 1;
    struct Row {
        std::string what;
        std::string testers;
        std::shared_ptr<domain::user::User> by;
        int status;
        std::vector<std::string> inBody;
        std::vector<std::string> notInBody = {};
    } rows[] = {
        {"a tester may not assign", R"(["tess"])", MakeUser("tess"), 403, {"Unauthorized"}},
        {"anonymous", R"(["tess"])", nullptr, 403, {"Unauthorized"}},
        {"no value", "", MakeUser("owner"), 500, {"Not yet recognized error!"}},
        {"a bare name", "tess", MakeUser("owner"), 500, {"Not yet recognized error!"}},
        {"numbers", R"([1,2])", MakeUser("owner"), 500, {"Not yet recognized error!"}},
        {"no such user",
         R"(["tess","nobody","tom"])",
         MakeUser("owner"),
         400,
         {"assignment failed", "may not: \"nobody\". Nothing was assigned."}},
        {"a user who is no member", R"(["mallory"])", MakeUser("owner"), 400, {"may not: \"mallory\"."}},
        {"a member who may not execute", R"(["tess","vic"])", MakeUser("owner"), 400, {"may not: \"vic\"."}},
        {"all who may not are named, no other",
         R"(["mallory","tess","nobody","vic"])",
         MakeUser("owner"),
         400,
         {"may not: \"mallory\", \"nobody\", \"vic\"."},
         {"tess"}},
        {"a name twice",
         R"(["tess","tom","tess"])",
         MakeUser("owner"),
         400,
         {"chosen more than once: \"tess\". Nothing"}},
        {"a name three times is named once",
         R"(["tom","tom","tom"])",
         MakeUser("owner"),
         400,
         {"chosen more than once: \"tom\". Nothing"}},
        {"too many, before any look-up",
         numberedNames(tooMany),
         MakeUser("owner"),
         400,
         {"At most 250 testers can be assigned at once; 251 were chosen."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken before the request, so that the row with too many names can show that no account
        // was looked up for it.
        const int lookups = users->Calls(store::fakes::Users::Op::Get);
        auto w = assign(row.testers, row.by);
        EXPECT_EQ(w.Code(), row.status);
        for (const auto& text : row.inBody) EXPECT_TRUE(Contains(w.Body(), text)) << w.Body();
        for (const auto& text : row.notInBody) EXPECT_FALSE(Contains(w.Body(), text)) << w.Body();
        // Only the list of 251 names is longer than 1000 characters (it has 1648), so the length
        // picks out that row.
        if (row.testers.size() > 1000) EXPECT_EQ(users->Calls(store::fakes::Users::Op::Get), lookups);
    }
    for (const char* name : {"tess", "tom", "mallory", "vic"}) EXPECT_TRUE(tasksOf(name).empty()) << name;
    // An empty array is valid JSON and names no one who could be refused: the answer is 200 and
    // nothing is stored. The count of zero below thus covers this request and every row above.
    EXPECT_EQ(assign("[]").Code(), 200);
    EXPECT_EQ(tasks->Calls(store::fakes::Tasks::Op::Add), 0);
}

// The bound itself is within: as many members who may execute as it allows each get their task.
TEST_F(Assignment, AsManyTestersAsTheBoundAllows) {
    const int most = static_cast<int>(kMaxTestersPerAssignment);
    // Each name needs an account, a task list and a role that may execute; lacking one of them,
    // the whole assignment would be refused or fail.
    for (int i = 0; i < most; ++i) {
        const std::string name = "n" + std::to_string(i);
        users->Put(*MakeUser(name));
        tasks->KnownUser(name);
        project->AddMember(domain::id::ActorID(name), project::RoleName("Tester"));
    }
    EXPECT_EQ(assign(numberedNames(most)).Code(), 200);
    EXPECT_EQ(tasksOf("n0").size(), 1u);
    // With 250 testers the last name is n249, so the first and the last of the loop are both
    // checked.
    EXPECT_EQ(tasksOf("n" + std::to_string(most - 1)).size(), 1u);
}

TEST_F(Assignment, TasksOfEarlierTestersStayWhenALaterOneFails) {
    // The failing read is the one for tess, the first in the list. The later reads through tasksOf
    // succeed again, since only the next call fails.
    tasks->FailNext(store::fakes::Tasks::Op::Get, domain::errs::Error("disk gone"));
    EXPECT_EQ(assign(R"(["tess","tom"])").Code(), 500);
    EXPECT_TRUE(tasksOf("tess").empty());
    EXPECT_TRUE(tasksOf("tom").empty()) << "the loop ends at the first failure";
    // The second tester's save fails: the first one's task stays.
    auto us = users;
    // Passes the first list on to the fake and fails the second. Testers are handled in the order
    // sent, so tess is saved and tom is not.
    struct FailSecondAdd final : store::TaskListAdder {
        std::shared_ptr<store::fakes::Tasks> t;
        int calls = 0;
        store::Status Add(const task::List& l) override {
            if (++calls == 2) return std::unexpected(domain::errs::Error("disk full"));
            return t->Add(l);
        }
    };
    auto adder = std::make_shared<FailSecondAdd>();
    adder->t = tasks;
    // Reads come straight from the fake and only the saves pass through the failing adder.
    auto h = std::make_shared<CasePut>(us, adder, tasks);
    // The escaped value decodes to ["tess","tom"].
    auto r = MakeRequest("PUT", "/owner/Shop/testcases/Login/tester", "newtesters=%5B%22tess%22,%22tom%22%5D",
                         MakeUser("owner"), project, aCase);
    r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    Answer(h->Serve(w, r, GetContextEntities(r)), w, r);
    EXPECT_EQ(w.Code(), 500);
    // Nothing is rolled back: a 500 can leave the testers before the failure with their tasks.
    EXPECT_EQ(tasksOf("tess").size(), 1u);
    EXPECT_TRUE(tasksOf("tom").empty());
}

// Assignments at the same moment each read and append to the same list; none may lose a task.
TEST_F(Assignment, ConcurrentAssignmentsLoseNoTask) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // A comparison that holds adds 1, so ok counts the requests answered with 200. Eight
            // threads with five requests each make 40.
            for (int k = 0; k < kEach; ++k) ok += assign(R"(["tess","tom"])").Code() == 200;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    for (const char* name : {"tess", "tom"}) {
        auto items = tasksOf(name);
        // If two requests read the same list before either stored it, one append would overwrite
        // the other and fewer than 40 tasks would remain.
        EXPECT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach)) << name;
        std::set<int> indexes;
        for (const auto& it : items) indexes.insert(it.Index);
        // The set drops repeated indexes, so it is smaller than the list as soon as two tasks
        // share one.
        EXPECT_EQ(indexes.size(), items.size()) << "each task has an index of its own";
    }
}

}  // namespace
}  // namespace qrv::web::handler::assignment
