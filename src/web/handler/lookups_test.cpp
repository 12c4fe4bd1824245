/*
 * Drives the version lookups and the case loader with small inputs and checks what they return, or
 * the answer and log text of what they refuse. The version tests build a request and a case or
 * sequence with a chosen number of versions, then pass both to the lookup under test. The loader
 * test replaces the store with a fake that records the names it is asked for, so that the order
 * and the stopping point can be checked.
 */
#include "web/handler/lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "web/handler/handler.h"
#include "web/handler/requests_test.h"

namespace qrv::web::handler {
namespace {

namespace id = domain::id;
namespace test = domain::test;
using requesttest::caseWith;
using requesttest::Requests;
using requesttest::sequenceWith;
using requesttest::versionRequest;
using ::testing::HasSubstr;

// Each row goes through all three lookups against three versions. An absent or empty text selects
// version 3, the newest. A text that is no 32-bit decimal number is logged as -1, as "x", "2.0"
// and "2147483648" show, while "-3" is read as a number and logged as itself. Signs and leading
// zeros are accepted, so "+2" and "002" both mean 2.
TEST_F(Requests, VersionLookupsForShowAndLatest) {
    struct row {
        const char* version;  // nullptr: absent
        int show;             // the version number shown, 0 for the 400 answer
        bool latest;          // accepted by the edit form
        int logged;           // the number the log names
    };
    const row rows[] = {
        {nullptr, 3, true, 3}, {"", 3, true, 3},    {"1", 1, false, 1},   {"3", 3, true, 3},
        {"4", 0, false, 4},    {"0", 0, false, 0},  {"-3", 0, false, -3}, {"x", 0, false, -1},
        {"2.0", 0, false, -1}, {"+2", 2, false, 2}, {"002", 2, false, 2}, {"2147483648", 0, false, -1},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.version ? c.version : "(absent)");
        lines.clear();
        auto tc = caseWith(3);
        auto r = versionRequest(c.version);

        auto shown = GetTestCaseVersion(r, tc);
        if (c.show != 0) {
            ASSERT_TRUE(shown);
            // Versions lie newest first, so number n of three is at index 3 - n: version 3 at
            // index 0, version 1 at index 2.
            EXPECT_EQ((*shown)->VersionNr, c.show);
            // It points into the case's own list.
            EXPECT_EQ(*shown, &tc.TestCaseVersions[static_cast<std::size_t>(3 - c.show)]);
        } else {
            ASSERT_FALSE(shown);
            // An ASSERT, because the lines after it dereference the answer.
            ASSERT_NE(shown.error().Answer(), nullptr);
            EXPECT_EQ(shown.error().Answer()->StatusCode(), 400);
            EXPECT_THAT(shown.error().Answer()->Body(), HasSubstr("Invalid testcase version."));
            EXPECT_THAT(shown.error().Text(),
                        HasSubstr(fmt::format("Client sent invalid testcase version number {}. Should be in between 1 "
                                              "and 3.\n    Created at: ",
                                              c.logged)));
            EXPECT_THAT(shown.error().Text(), HasSubstr("Request was:\nGET /alice/demo/testcases/login"));
        }

        // Stricter than the lookup above: only the newest number passes, so "1" can be shown but
        // is refused here.
        auto latest = GetLatestTestCaseVersion(r, tc);
        EXPECT_EQ(latest.has_value(), c.latest);
        if (latest) {
            EXPECT_EQ(*latest, &tc.TestCaseVersions[0]);
        }
        if (!latest) {
            EXPECT_THAT(
                latest.error().Text(),
                HasSubstr(fmt::format("Client sent invalid testcase version number {}.Should've been 3.", c.logged)));
        }

        // Sequences follow the same range rule as shown cases, so the show column serves for both.
        const test::Sequence ts = sequenceWith(3);
        auto seq = GetTestSequenceVersion(r, ts);
        EXPECT_EQ(seq.has_value(), c.show != 0);
        if (seq) {
            EXPECT_EQ((*seq)->VersionNr, c.show);
        }
        if (!seq) {
            EXPECT_THAT(seq.error().Answer()->Body(), HasSubstr("Invalid test sequence version."));
            EXPECT_THAT(seq.error().Text(),
                        HasSubstr(fmt::format("Client sent invalid testsequence version number {}.Should be in between "
                                              "1 and 3.",
                                              c.logged)));
        }
    }
    EXPECT_TRUE(lines.empty());  // returned, not answered
}

// With no versions even the absent and empty texts, which otherwise select the newest one, are
// refused, as no number can be in range.
TEST_F(Requests, ATestWithoutVersionsHasNoVersionToShow) {
    auto tc = caseWith(0);
    auto ts = sequenceWith(0);
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // let it be deduced.
    for (const char* v : {static_cast<const char*>(nullptr), "", "1", "0"}) {
        auto r = versionRequest(v);
        EXPECT_FALSE(GetTestCaseVersion(r, tc));
        EXPECT_FALSE(GetLatestTestCaseVersion(r, tc));
        EXPECT_FALSE(GetTestSequenceVersion(r, ts));
    }
}

// The body's 2 wins over the query's 1 for a POST. The fallback 9 differs from both, so a result
// of 9 can only mean that neither was found.
TEST_F(Requests, VersionFromBodyBeforeQuery) {
    auto r =
        http::NewRequest("POST", "/x?version=1", "version=2", {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(GetVersion(r, 9), 2);
    // The same body on a DELETE is not consulted, which leaves the query's 1.
    auto del = http::NewRequest("DELETE", "/x?version=1", "version=2",
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(GetVersion(del, 9), 1);
    EXPECT_EQ(GetVersion(http::NewRequest("GET", "/x"), 9), 9);
}

// Decides by the test's name alone: an error for the failing name, an empty optional for
// "missing", otherwise a case carrying that name. The name is recorded before the decision, so a
// failing request is listed too.
struct fakeCaseGetter : store::TestCaseGetter {
    std::expected<std::optional<test::Case>, Error> Get(const id::TestID& i) override {
        asked.push_back(i.Test());
        if (i.Test() == failing) return std::unexpected(Error("database is locked"));
        if (i.Test() == "missing") return std::optional<test::Case>{};
        test::Case c;
        c.Name = i.Test();
        return std::optional<test::Case>(c);
    }
    // Matches no name used in these tests, so a getter fails only once this is set.
    std::string failing = "-";
    std::vector<std::string> asked;
};

TEST_F(Requests, GetTestCasesKeepsOrderSkipsMissingAndStopsAtAFailure) {
    const id::ProjectID p(id::ActorID("alice"), "demo");
    auto ids = [&](std::vector<std::string> names) {
        std::vector<id::TestID> out;
        for (auto& n : names) out.emplace_back(p, n, true);
        return out;
    };
    fakeCaseGetter tg;
    // "b" before "a" shows that the order asked for is kept and not sorted, and that a missing
    // case leaves no gap and no error.
    auto all = GetTestCases(tg, ids({"b", "missing", "a"}));
    EXPECT_FALSE(all.Err);
    ASSERT_EQ(all.Cases.size(), 2u);
    EXPECT_EQ(all.Cases[0].Name, "b");
    EXPECT_EQ(all.Cases[1].Name, "a");

    // A second getter, so that its asked list starts empty.
    fakeCaseGetter broken;
    broken.failing = "c";
    auto partial = GetTestCases(broken, ids({"a", "c", "d"}));
    ASSERT_TRUE(partial.Err);
    EXPECT_EQ(partial.Err->Text(), "database is locked");
    ASSERT_EQ(partial.Cases.size(), 1u);
    EXPECT_EQ(partial.Cases[0].Name, "a");
    // "d" is absent: loading ends at the first failure, and the case found before it is still
    // returned.
    EXPECT_EQ(broken.asked, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(GetTestCases(tg, {}).Cases.empty());
}

}  // namespace
}  // namespace qrv::web::handler
