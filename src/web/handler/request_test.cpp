/*
 * Checks the request helpers at their edges: entities with and without a context, version
 * look-ups, number ranges, redirects, shared answers and case fetching. The fixture catches log
 * output in lines, which lets tests tell an answer that was merely built from one that was served,
 * since only serving logs. Several tests compare the source position in a log text with __LINE__,
 * so the statements that record a line must share it with the call they measure.
 */
#include "web/handler/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <source_location>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "web/context/requestcontext.h"
#include "web/handler/handler.h"
#include "web/handler/errorpages_test.h"

namespace qrv::web::handler {
namespace {

namespace log = qrv::platform::log;
namespace id = domain::id;
namespace test = domain::test;
using ::testing::HasSubstr;
using ::testing::Not;

class Requests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testpages::UseErrorPages(); }
    static void TearDownTestSuite() { testpages::DropErrorPages(); }
    void SetUp() override {
        // The sink is a plain callback with a context pointer; it gets this fixture and copies
        // each line, as the view need not outlive the call.
        log::SetSink([](std::string_view line, void* ctx) { static_cast<Requests*>(ctx)->lines.emplace_back(line); },
                     this);
    }
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { log::SetSink(nullptr, nullptr); }
    std::vector<std::string> lines;
};

// The line a CreatedAt position adds to the log text. It uses this file's own path, so it matches
// only calls made from here.
std::string createdAt(int line) { return fmt::format("    Created at: {}:{}", __FILE__, line); }

// A case with n versions, numbered 1 (oldest) to n, held newest first.
test::Case caseWith(int n) {
    test::Case c;
    c.Name = "login";
    c.Project = id::ProjectID(id::ActorID("alice"), "demo");
    // Counts down so that the newest version lands at index 0, the order the look-ups rely on;
    // version v of n is then at index n - v.
    for (int v = n; v >= 1; --v) {
        test::CaseVersion cv;
        cv.VersionNr = v;
        c.TestCaseVersions.push_back(cv);
    }
    return c;
}

test::Sequence sequenceWith(int n) {
    test::Sequence s;
    s.Name = "smoke";
    for (int v = n; v >= 1; --v) {
        test::SequenceVersion sv;
        sv.VersionNr = v;
        s.SequenceVersions.push_back(sv);
    }
    return s;
}

http::Request versionRequest(const char* version) {
    if (version == nullptr) return http::NewRequest("GET", "/alice/demo/testcases/login");
    // Escaping matters for a value such as "+2": a bare plus sign in a query is decoded as a
    // blank, and the number would be refused.
    return http::NewRequest("GET", std::string("/alice/demo/testcases/login?version=") + http::QueryEscape(version));
}

TEST_F(Requests, ARequestNoAuthRanOnLacksItsEntitiesAndAnswersErr) {
    auto r = http::NewRequest("POST", "/alice/demo/testcases/new", "name=a&inputPassword=secret",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
    // Both statements stay on one line, because the default source location of GetContextEntities
    // is the line of its call.
    const int gathered = __LINE__; auto e = GetContextEntities(r);
    EXPECT_FALSE(e.AuthRan);
    EXPECT_EQ(e.User, nullptr);
    EXPECT_EQ(e.Project, nullptr);
    EXPECT_TRUE(e.ContainerID.Actor().empty());
    // Nothing is built or logged until a handler answers with it.
    EXPECT_TRUE(lines.empty());

    // The handler uses entities gathered outside it. That shows the logged position belongs to the
    // gathering call and not to the place where Err is returned.
    auto h = Serve([&](http::ResponseWriter&, http::Request&) -> Status {
        if (!e.User) return e.Err;
        return {};
    });
    auto w = http::Serve(*h, r);
    EXPECT_EQ(w.Code(), 500);
    // The client gets an empty body; the details go to the log alone.
    EXPECT_EQ(w.Body(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Handler error. Status: Internal Server Error\n"
                                    "error retrieving the entities of the context\n"
                                    "Request was:\nPOST /alice/demo/testcases/new HTTP/1.1\r\n"));
    // The body as received, its password redacted; the position is the gathering call.
    EXPECT_THAT(lines[0], HasSubstr("name=a&inputPassword=[redacted]"));
    EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
    EXPECT_THAT(lines[0], HasSubstr("\n" + createdAt(gathered)));
    // Every use builds the same answer afresh.
    EXPECT_EQ(e.Err().Error(), e.Err().Error());
}

TEST_F(Requests, ContextEntitiesTakeWhatThePipelineAttached) {
    auto r = http::NewRequest("GET", "/x");
    EXPECT_FALSE(GetContextEntities(r).AuthRan);
    // A reference to the request's own context, so each change below is seen by the next
    // GetContextEntities(r).
    auto& ctx = context::Of(r);
    ctx.AuthRan = true;  // anonymous: authentication ran, no user
    EXPECT_TRUE(GetContextEntities(r).AuthRan);
    EXPECT_EQ(GetContextEntities(r).User, nullptr);

    ctx.User = std::make_shared<domain::user::User>();
    ctx.User->Name = "bob";
    auto g = std::make_shared<domain::group::Group>();
    g->Name = "testers";
    ctx.Container = g;
    ctx.Project = std::make_shared<domain::project::Project>();
    ctx.Case = std::make_shared<test::Case>(caseWith(1));
    ctx.Sequence = std::make_shared<test::Sequence>(sequenceWith(1));
    ctx.Protocol = std::make_shared<test::SequenceExecutionProtocol>();
    auto e = GetContextEntities(r);
    EXPECT_EQ(e.User, ctx.User);
    // The container's ID comes from the group here, so it is the group's name and not that of the
    // user "bob".
    EXPECT_EQ(e.ContainerID, id::ActorID("testers"));
    EXPECT_EQ(e.Project, ctx.Project);
    EXPECT_EQ(e.Case, ctx.Case);
    EXPECT_EQ(e.Sequence, ctx.Sequence);
    // The variant holds the sequence kind, so the case field stays empty although a protocol is
    // attached.
    EXPECT_EQ(e.CaseProtocol, nullptr);
    EXPECT_NE(e.SequenceProtocol, nullptr);

    // The entities share the request's objects: a change is seen by later stages.
    e.Case->Name = "renamed";
    EXPECT_EQ(context::Find(r)->Case->Name, "renamed");
    // Empty pointers stay empty.
    ctx.Container = std::shared_ptr<domain::user::User>();
    ctx.Protocol = std::shared_ptr<test::CaseExecutionProtocol>();
    EXPECT_TRUE(GetContextEntities(r).ContainerID.Actor().empty());
    EXPECT_EQ(GetContextEntities(r).CaseProtocol, nullptr);
}

TEST_F(Requests, VersionLookupsForShowAndLatest) {
    struct row {
        const char* version;  // nullptr: absent
        int show;             // the version number shown, 0 for the 400 answer
        bool latest;          // accepted by the edit form
        int logged;           // the number the log names
    };
    // All rows ask for a version of a test that has three. Text that is no number, or too large
    // for 32 bits, is logged as -1, while "0", "4" and "-3" are logged as read. "+2" and "002" are
    // plain 2, which can be shown but is not the latest.
    const row rows[] = {
        {nullptr, 3, true, 3}, {"", 3, true, 3},      {"1", 1, false, 1},    {"3", 3, true, 3},
        {"4", 0, false, 4},    {"0", 0, false, 0},    {"-3", 0, false, -3},  {"x", 0, false, -1},
        {"2.0", 0, false, -1}, {"+2", 2, false, 2},   {"002", 2, false, 2},  {"2147483648", 0, false, -1},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.version ? c.version : "(absent)");
        // Clearing is repeated for each row; the check after the loop therefore sees what the last
        // row logged.
        lines.clear();
        auto tc = caseWith(3);
        auto r = versionRequest(c.version);

        auto shown = GetTestCaseVersion(r, tc);
        if (c.show != 0) {
            ASSERT_TRUE(shown);
            EXPECT_EQ((*shown)->VersionNr, c.show);
            // It points into the case's own list.
            EXPECT_EQ(*shown, &tc.TestCaseVersions[static_cast<std::size_t>(3 - c.show)]);
        } else {
            ASSERT_FALSE(shown);
            ASSERT_NE(shown.error().Answer(), nullptr);
            EXPECT_EQ(shown.error().Answer()->StatusCode(), 400);
            EXPECT_THAT(shown.error().Answer()->Body(), HasSubstr("Invalid testcase version."));
            EXPECT_THAT(shown.error().Text(),
                        HasSubstr(fmt::format("Client sent invalid testcase version number {}. Should be in between 1 "
                                              "and 3.\n    Created at: ",
                                              c.logged)));
            EXPECT_THAT(shown.error().Text(), HasSubstr("Request was:\nGET /alice/demo/testcases/login"));
        }

        // Same request and case as above, but only version 3 is accepted: absent, empty and "3"
        // succeed, and "1" fails although it can be shown.
        auto latest = GetLatestTestCaseVersion(r, tc);
        EXPECT_EQ(latest.has_value(), c.latest);
        if (latest) { EXPECT_EQ(*latest, &tc.TestCaseVersions[0]); }
        if (!latest) {
            EXPECT_THAT(latest.error().Text(),
                        HasSubstr(fmt::format("Client sent invalid testcase version number {}.Should've been 3.", c.logged)));
        }

        // The const sequence selects the overload that returns a pointer to const; the mutable
        // case above selects the other one.
        const test::Sequence ts = sequenceWith(3);
        auto seq = GetTestSequenceVersion(r, ts);
        EXPECT_EQ(seq.has_value(), c.show != 0);
        if (seq) { EXPECT_EQ((*seq)->VersionNr, c.show); }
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

TEST_F(Requests, ATestWithoutVersionsHasNoVersionToShow) {
    auto tc = caseWith(0);
    auto ts = sequenceWith(0);
    // "0" and the absent version are the telling inputs: with no versions both give v == n == 0,
    // which the latest look-up would accept if it compared only those two.
    for (const char* v : {static_cast<const char*>(nullptr), "", "1", "0"}) {
        auto r = versionRequest(v);
        EXPECT_FALSE(GetTestCaseVersion(r, tc));
        EXPECT_FALSE(GetLatestTestCaseVersion(r, tc));
        EXPECT_FALSE(GetTestSequenceVersion(r, ts));
    }
}

TEST_F(Requests, VersionFromBodyBeforeQuery) {
    // For a POST the form body wins over the query, so the result is 2. The body of a DELETE is
    // not read as a form, so there the query's 1 counts.
    auto r = http::NewRequest("POST", "/x?version=1", "version=2", {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(GetVersion(r, 9), 2);
    auto del = http::NewRequest("DELETE", "/x?version=1", "version=2",
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(GetVersion(del, 9), 1);
    // Without the field the caller's default comes back unchanged.
    EXPECT_EQ(GetVersion(http::NewRequest("GET", "/x"), 9), 9);
}

// The ways back of creation, deletion and the sequence run, from paths whose names hold "%" and
// blanks: the Location keeps them encoded, so that a browser asks for the same names again.
TEST(RedirectFromRequestPath, ResolvesAgainstTheEscapedPath) {
    struct Row {
        const char* path;
        const char* target;
        const char* location;
    };
    // A final slash decides what "." and ".." mean. From ".../testcases/new" the directory is
    // ".../testcases/", so "." leads to the list; from ".../100%25%20done/" the directory is the
    // sequence itself, and ".." is needed to reach the list. A target from the root is kept as
    // given, with its final slash. "%2F" belongs to a name and must not be taken for a separator.
    const Row rows[] = {
        {"/admin/50%25%20off/testcases/new", ".?fragment=true", "/admin/50%25%20off/testcases?fragment=true"},
        {"/admin/50%25%20off/testsequences/100%25%20done/", "..?fragment=true",
         "/admin/50%25%20off/testsequences?fragment=true"},
        {"/admin/50%25%20off/testsequences/100%25%20done/execute", ".?fragment=true",
         "/admin/50%25%20off/testsequences/100%25%20done?fragment=true"},
        {"/admin/shop/testcases/Login/", "..?fragment=true", "/admin/shop/testcases?fragment=true"},
        {"/admin/caf%C3%A9/testcases/x/", "/admin/caf%C3%A9/testcases/x/?fragment=true",
         "/admin/caf%C3%A9/testcases/x/?fragment=true"},
        {"/admin/a%2Fb/testcases/new", ".", "/admin/a%2Fb/testcases"},
    };
    for (const auto& row : rows) {
        auto r = http::NewRequest("POST", row.path);
        http::ResponseRecorder w;
        RedirectFromRequestPath(w, r, row.target, 303);
        EXPECT_EQ(w.Code(), 303) << row.path;
        EXPECT_EQ(w.Header().Get("Location"), row.location) << row.path << " + " << row.target;
    }
}

TEST_F(Requests, StringToIntAcceptsSignedDecimal32BitNumbersOnly) {
    // -1 stands for every refusal: empty text, a lone sign, blanks, other notations and values
    // beyond 32 bits. Leading zeros do no harm at any length, because the value is bounded and not
    // the number of digits. The smallest int is written as a difference, since 2147483648 itself
    // is no int literal.
    const std::map<std::string, int> cases = {
        {"0", 0},          {"7", 7},           {"+7", 7},          {"-7", -7},           {"007", 7},
        {"", -1},          {"+", -1},          {"-", -1},          {" 7", -1},           {"7 ", -1},
        {"0x10", -1},      {"1e3", -1},        {"2.0", -1},        {"++1", -1},          {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},      {"2147483648", -1}, {"-2147483649", -1},  {"99999999999999999999", -1},
        {"00000000000000000000042", 42},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(StringToInt(in), want) << '"' << in << '"';
}

// The one reader of signed numbers: the bounds of each sign are its own, a form error is told
// apart from a value beyond the range, and the full 64-bit range is read without overflow.
TEST_F(Requests, ParseSignedKeepsToItsRangeAndSaysWhy) {
    constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    struct Row {
        std::string in;
        std::int64_t min, max;
        std::expected<std::int64_t, NumberRefusal> want;
    };
    const auto syntax = std::unexpected(NumberRefusal::Syntax);
    const auto range = std::unexpected(NumberRefusal::Range);
    // The first four rows sit on and one beyond each 64-bit bound. In the range 0 to 10, "-5" is
    // out of range but "-0" is fine, as the limit for a minus sign is then 0. The last row would
    // overflow if it were summed first; it has to be Syntax, because the form is checked before
    // the value.
    const std::vector<Row> rows = {
        {"-9223372036854775808", min64, max64, min64},
        {"9223372036854775807", min64, max64, max64},
        {"9223372036854775808", min64, max64, range},
        {"-9223372036854775809", min64, max64, range},
        {"-000", min64, max64, 0},
        {"99999999999999999999999999", min64, max64, range},
        {"-5", 0, 10, range},
        {"-0", 0, 10, 0},
        {"+10", 0, 10, 10},
        {"11", 0, 10, range},
        {"-3", -3, 3, -3},
        {"-4", -3, 3, range},
        {"", min64, max64, syntax},
        {"-", min64, max64, syntax},
        {"1-", min64, max64, syntax},
        {"99999999999999999999x", min64, max64, syntax},
    };
    for (const auto& row : rows) EXPECT_EQ(ParseSigned(row.in, row.min, row.max), row.want) << '"' << row.in << '"';
    EXPECT_EQ(NumberRefusalText(NumberRefusal::Syntax), "invalid syntax");
    EXPECT_EQ(NumberRefusalText(NumberRefusal::Range), "value out of range");
}

TEST_F(Requests, SharedAnswers) {
    auto r = http::NewRequest("GET", "/alice/demo/settings");
    // Recorded and called on one line, so that line equals the position the answer carries.
    const int line = __LINE__; auto denied = UnauthorizedAccess(r);
    EXPECT_EQ(denied.StatusCode(), 403);
    EXPECT_EQ(denied.Body(), "Unauthorized|Unauthorized Access. You do not have the correct access rights.");
    EXPECT_EQ(denied.Error(), "User tried to access /alice/demo/settings but does not have the correct access rights.\n" +
                                  createdAt(line));

    // Signing in is offered to a visitor whom authentication found anonymous, to nobody else.
    const std::string plain = "Unauthorized|Unauthorized Access. You do not have the correct access rights.";
    // Up to here the request had no context, and the refusal carried no offer to sign in. The
    // three steps below are: no context, authentication ran without a user, and a known user.
    auto& ctx = context::Of(r);
    ctx.AuthRan = true;
    EXPECT_EQ(UnauthorizedAccess(r).Body(), plain + "|sign in");
    EXPECT_EQ(UnauthorizedAccess(r).StatusCode(), 403);
    ctx.User = std::make_shared<domain::user::User>();
    ctx.User->Name = "bob";
    EXPECT_EQ(UnauthorizedAccess(r).Body(), plain);

    const int visLine = __LINE__; auto vis = InvalidVisibility();
    EXPECT_EQ(vis.StatusCode(), 400);
    // This answer is built without a request, and the test's error pages render it as a modal; the
    // refusal above was given the request and came out as a page.
    EXPECT_EQ(vis.Body(), "modal:Invalid visibility");
    EXPECT_EQ(vis.Error(), "The client send an invalid visibility handle.\n" + createdAt(visLine));

    const int tcLine = __LINE__; auto tcv = InvalidTCVersion();
    EXPECT_EQ(tcv.StatusCode(), 400);
    EXPECT_EQ(tcv.Body(), "modal:Invalid test case version");
    EXPECT_EQ(tcv.Error(), "Invalid test case version send by client.\n" + createdAt(tcLine));

    const int reqLine = __LINE__; auto invalid = InvalidRequest(r);
    EXPECT_EQ(invalid.StatusCode(), 500);
    EXPECT_EQ(invalid.Body(), "");
    // The text is checked from both ends because the request dump lies between them; the position
    // comes last here.
    EXPECT_TRUE(invalid.Error().starts_with("error retrieving the entities of the context\nRequest was:\nGET "));
    EXPECT_TRUE(invalid.Error().ends_with(createdAt(reqLine))) << invalid.Error();
}

// A handler's helper call one level away names the handler's line, not the helper's.
Status settingsPage(http::ResponseWriter&, http::Request& r, int& line) {
    auto e = GetContextEntities(r);
    if (!e.User) {
        // The line is noted in the same line as the failing call, and handed back through the
        // reference for the caller to compare.
        line = __LINE__; return Fail(UnauthorizedAccess(r));
    }
    return {};
}

Status showPage(http::ResponseWriter&, http::Request& r, test::Case& tc, int& line) {
    // The look-up passes its location through several helpers before the error is built, and the
    // error must still name this line.
    line = __LINE__; auto v = GetTestCaseVersion(r, tc);
    if (!v) return Fail(v.error());
    return {};
}

TEST_F(Requests, CreatedAtNamesTheHandlersLine) {
    int line = 0;
    auto r = http::NewRequest("GET", "/alice/demo/settings");
    auto h = Serve([&](http::ResponseWriter& w, http::Request& req) { return settingsPage(w, req, line); });
    EXPECT_EQ(http::Serve(*h, r).Code(), 403);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("correct access rights.\n" + createdAt(line)));

    // The refusal above is still in lines; without clearing, the count below would be 2.
    lines.clear();
    auto tc = caseWith(2);
    auto bad = versionRequest("5");
    auto show = Serve([&](http::ResponseWriter& w, http::Request& req) { return showPage(w, req, tc, line); });
    EXPECT_EQ(http::Serve(*show, bad).Code(), 400);
    ASSERT_EQ(lines.size(), 1u);
    // With two versions, "5" is refused. This also fixes the order of the log text: message,
    // position, then the request dump.
    EXPECT_THAT(lines[0], HasSubstr("Should be in between 1 and 2.\n" + createdAt(line) + "\nRequest was:\n"));
}

struct fakeCaseGetter : store::TestCaseGetter {
    std::expected<std::optional<test::Case>, Error> Get(const id::TestID& i) override {
        asked.push_back(i.Test());
        if (i.Test() == failing) return std::unexpected(Error("database is locked"));
        if (i.Test() == "missing") return std::optional<test::Case>{};
        test::Case c;
        c.Name = i.Test();
        return std::optional<test::Case>(c);
    }
    // The default is a name that no test here asks for, so nothing fails unless a test sets it.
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
    // "b" before "a" shows that the order of the ids is kept and not sorted; "missing" leaves no
    // gap and no error.
    auto all = GetTestCases(tg, ids({"b", "missing", "a"}));
    EXPECT_FALSE(all.Err);
    ASSERT_EQ(all.Cases.size(), 2u);
    EXPECT_EQ(all.Cases[0].Name, "b");
    EXPECT_EQ(all.Cases[1].Name, "a");

    fakeCaseGetter broken;
    broken.failing = "c";
    auto partial = GetTestCases(broken, ids({"a", "c", "d"}));
    ASSERT_TRUE(partial.Err);
    EXPECT_EQ(partial.Err->Text(), "database is locked");
    // "a" was read before the failure at "c" and is kept beside the error.
    ASSERT_EQ(partial.Cases.size(), 1u);
    EXPECT_EQ(partial.Cases[0].Name, "a");
    // "d" was never asked for, so the loop stopped at the failure instead of skipping it.
    EXPECT_EQ(broken.asked, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(GetTestCases(tg, {}).Cases.empty());
}

}  // namespace
}  // namespace qrv::web::handler
