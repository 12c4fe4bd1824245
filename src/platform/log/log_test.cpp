#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qrv::platform::log {
namespace {

struct Captured {
    std::vector<std::string> lines;
};

void capture(std::string_view line, void* context) { static_cast<Captured*>(context)->lines.emplace_back(line); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { SetSink(capture, &out); }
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
    for (const auto& l : out.lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"( thread \d line \d+\n$)"))) << l;
}

TEST(LogDeathTest, FatalEndsWithStatusOne) { EXPECT_EXIT(Fatal("bye"), ::testing::ExitedWithCode(1), "bye"); }

}  // namespace
}  // namespace qrv::platform::log
