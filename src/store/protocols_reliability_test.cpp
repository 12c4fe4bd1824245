// Protocol numbering under load: threads that number and save protocols of one test version at
// once, and a new process over the same database file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/test/protocol.h"
#include "store/protocols_sql.h"
#include "store/rowfixture_test.h"

extern char** environ;

namespace qrv::store {
namespace {

namespace test = domain::test;
using domain::duration::Duration;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::TestID;
using domain::id::TestVersionID;

constexpr const char* kChildDatabase = "QRV_PROTOCOL_NUMBERING_DB";
constexpr const char* kChildOutput = "QRV_PROTOCOL_NUMBERING_OUT";

// Named for these tests alone: the numbering table lives as long as the process.
TestVersionID reliabilityVersion() {
    return TestVersionID(TestID(ProjectID(ActorID("rita"), "Reliability"), "Concurrent case", true), 1);
}

test::CaseExecutionProtocol protocolOf(int nr, int thread) {
    test::CaseExecutionProtocol p;
    p.TestVersion = reliabilityVersion();
    p.ProtocolNr = nr;
    p.UserName = "tester " + std::to_string(thread);
    p.Result = test::Pass;
    p.ExecutionDate = platform::timeutil::Time::FromUnix(1700000000 + nr);
    for (int i = 0; i < 3; ++i) {
        p.StepProtocols.push_back({.NeededTime = Duration(i + 1),
                                   .ObservedBehavior = "step " + std::to_string(i),
                                   .Result = test::Pass,
                                   .Comment = "",
                                   .Visited = true});
    }
    return p;
}

// Runs this test binary again with only the child test, which numbers the test version in the
// database file and writes the number into a file.
int numberInNewProcess(const std::string& database, const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string var(*e);
        // The parent's sharding and report settings would hide the child test or overwrite the
        // parent's report.
        if (var.rfind("GTEST_", 0) == 0 || var.rfind("QRV_PROTOCOL_NUMBERING_", 0) == 0) continue;
        env.push_back(std::move(var));
    }
    env.push_back(std::string(kChildDatabase) + "=" + database);
    env.push_back(std::string(kChildOutput) + "=" + output);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ProtocolNumberingChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::ifstream in(output);
    int nr = -1;
    in >> nr;
    return nr;
}

TEST(ProtocolNumberingReliability, ConcurrentSavesUseEveryNumberOnceAndANewProcessContinues) {
    testing::RowFixture rows;
    std::int64_t rita = rows.User("rita");
    std::int64_t project = rows.Project(rita, "Reliability");
    rows.CaseVersion(rows.Case(project, "Concurrent case"), 1);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 12;
    std::mutex mu;
    std::vector<int> numbers;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            protocolsSQL store(rows.engine());
            for (int i = 0; i < kPerThread; ++i) {
                auto nr = test::GetProtocolNr(store, reliabilityVersion());
                if (!nr) {
                    std::lock_guard lock(mu);
                    failures.push_back(nr.error().Text());
                    continue;
                }
                auto st = store.AddCaseProtocol(protocolOf(*nr, t), test::CaseVersion{});
                std::lock_guard lock(mu);
                if (!st) failures.push_back(st.error().Text());
                numbers.push_back(*nr);
            }
        });
    }
    for (auto& th : threads) th.join();

    ASSERT_TRUE(failures.empty()) << failures.front();
    constexpr int kTotal = kThreads * kPerThread;
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTotal));
    std::set<int> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a number was handed out twice";
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), kTotal);

    // Every protocol is stored whole, each number once.
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_protocols"), kTotal);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(DISTINCT protocol_nr) FROM test_case_protocols"), kTotal);
    EXPECT_EQ(rows.Scalar("SELECT MAX(protocol_nr) FROM test_case_protocols"), kTotal);
    EXPECT_EQ(rows.Scalar("SELECT COUNT(*) FROM test_case_step_protocols"), 3 * kTotal);
    protocolsSQL reader(rows.engine());
    auto ids = reader.GetTestVersionProtocols(reliabilityVersion());
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(ids->size(), static_cast<std::size_t>(kTotal));

    // This process remembers its last number; a new one starts from the highest stored.
    auto next = test::GetProtocolNr(reader, reliabilityVersion());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, kTotal + 1);
    rows.Exec("UPDATE test_case_protocols SET protocol_nr = 500 WHERE protocol_nr = 7");
    const std::string database = rows.engine().Path();
    const std::string output = (rows.dir().root() / "child-number").string();
    EXPECT_EQ(numberInNewProcess(database, output), 501);
}

// The child of the test above; does nothing when run on its own.
TEST(ProtocolNumberingChild, FirstNumberOfANewProcess) {
    const char* database = std::getenv(kChildDatabase);
    const char* output = std::getenv(kChildOutput);
    if (database == nullptr || output == nullptr) GTEST_SKIP() << "runs only as the child of the reliability test";
    auto engine = platform::sql::Engine::Open(database);
    ASSERT_TRUE(engine) << engine.error().Text();
    protocolsSQL store(*engine);
    auto nr = test::GetProtocolNr(store, reliabilityVersion());
    ASSERT_TRUE(nr) << nr.error().Text();
    std::ofstream(output) << *nr << "\n";
}

}  // namespace
}  // namespace qrv::store
