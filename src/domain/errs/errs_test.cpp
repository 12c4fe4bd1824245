/*
 * Checks that a plain error reports no answer, while an answer keeps its parts and shows its
 * position after the log message.
 */
#include "domain/errs/errs.h"

#include <gtest/gtest.h>

namespace qrv::domain::errs {
namespace {

TEST(Error, PlainAndAnswer) {
    Error plain("no test case with name \"x\"");
    EXPECT_FALSE(plain.IsAnswer());
    EXPECT_EQ(plain.Status(), 0);
    EXPECT_EQ(plain.Text(), "no test case with name \"x\"");

    // Taken once and passed in, so the expected line is this statement's and not that of the
    // Answer call.
    auto where = std::source_location::current();
    Error a = Error::Answer(400, "Invalid name", "The <b>message</b>", "log line", where);
    EXPECT_TRUE(a.IsAnswer());
    EXPECT_EQ(a.Status(), 400);
    EXPECT_EQ(a.Title(), "Invalid name");
    EXPECT_EQ(a.Message(), "The <b>message</b>");
    EXPECT_EQ(a.LogMessage(), "log line");
    EXPECT_EQ(a.Line(), where.line());
    EXPECT_EQ(a.Text(),
              "log line\n    Created at: " + std::string(where.file_name()) + ":" + std::to_string(where.line()));
}

}  // namespace
}  // namespace qrv::domain::errs
