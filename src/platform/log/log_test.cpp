/*
 * Tests the logger in two setups. LogTest swaps standard error for an in-memory sink, so each
 * logged line can be checked as soon as the call returns. PipedStderr leaves the sink unset and
 * puts a pipe behind descriptor 2, so that the queue, the writer thread and its error handling
 * really run. The last test covers process exit in a child process.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qrv::platform::log {
namespace {

// Has no lock of its own: the logger calls the sink with its mutex held, and the tests read the
// lines only after the logging threads are joined.
struct Captured {
    std::vector<std::string> lines;
};

void capture(std::string_view line, void* context) { static_cast<Captured*>(context)->lines.emplace_back(line); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { SetSink(capture, &out); }
    // The sink's context points into this fixture, so it must be unset before the fixture is
    // destroyed.
    void TearDown() override {
        SetSink(nullptr, nullptr);
        SetDebugPrefix(false);
    }
    Captured out;
};

TEST_F(LogTest, PrefixIsDateAndTime) {
    Print("hello");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(out.lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)")))
        << out.lines[0];
}

TEST_F(LogTest, DebugPrefixNamesFileAndLine) {
    SetDebugPrefix(true);
    // The expectation below finds this call through __LINE__ - 2, so the distance between the two
    // statements must not change.
    Print("x\n");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_NE(out.lines[0].find("log_test.cpp:" + std::to_string(__LINE__ - 2) + ": x\n"), std::string::npos)
        << out.lines[0];
    EXPECT_EQ(out.lines[0].find("x\n\n"), std::string::npos);
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Printf(std::source_location::current(), "thread {} line {}", t, i);
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(out.lines.size(), 1600u);
    // One digit is enough for the thread number, since t runs from 0 to 7; the search skips the
    // date in front.
    for (const auto& l : out.lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"( thread \d line \d+\n$)"))) << l;
}

// Standard error is a pipe for the test's duration; the process ignores SIGPIPE as the server does.
class PipedStderr : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(ends), 0);
        saved = ::dup(STDERR_FILENO);
        // Once ends[1] is closed too, descriptor 2 is the only write end left.
        ASSERT_GE(::dup2(ends[1], STDERR_FILENO), 0);
        ::close(ends[1]);
        oldPipe = ::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        (void)Flush(std::chrono::seconds(5));
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        if (ends[0] >= 0) ::close(ends[0]);
        ::signal(SIGPIPE, oldPipe);
    }
    // Reads what the pipe holds until `want` appears or the writer stays quiet for a while.
    std::string readUntil(std::string_view want) {
        std::string got;
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        // Gives up after 200 empty reads in a row, 10 ms apart, or about two seconds; any data
        // starts the count again.
        for (int quiet = 0; quiet < 200 && got.find(want) == std::string::npos;) {
            char buf[65536];
            ssize_t n = ::read(ends[0], buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                quiet = 0;
            } else {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return got;
    }
    int ends[2] = {-1, -1};
    int saved = -1;
    void (*oldPipe)(int) = nullptr;
};

TEST_F(PipedStderr, AnUnreadOutputNeitherBlocksNorLosesCountOfDroppedLines) {
    // Far more than the pipe and the queue together hold: a blocking write would hang here.
    const std::string text(200, 'x');
    // A line takes 20 + 200 + 1 = 221 bytes, so the flood is about 11 million bytes, while a batch
    // being written and a full queue hold about 8.4 million.
    for (int i = 0; i < 50000; ++i) Print(text);
    Print(text + " after the flood");
    std::string got = readUntil("lines dropped");
    EXPECT_NE(got.find(" lines dropped\n"), std::string::npos);
    EXPECT_EQ(got.find("after the flood"), std::string::npos) << "queued beyond its bound";
    Print("read again");
    EXPECT_NE(readUntil("read again").find("read again\n"), std::string::npos);
}

TEST_F(PipedStderr, AnOutputWhoseReaderHasGoneIsGivenUp) {
    ::close(ends[0]);
    ends[0] = -1;
    // The write fails at once, writeOut drops the batch and the queue empties, so Flush reports
    // true although nothing was delivered.
    for (int i = 0; i < 1000; ++i) Print("nobody reads this");
    EXPECT_TRUE(Flush(std::chrono::seconds(10)));
}

TEST(LogDeathTest, FatalEndsWithStatusOne) { EXPECT_EXIT(Fatal("bye"), ::testing::ExitedWithCode(1), "bye"); }

}  // namespace
}  // namespace qrv::platform::log
