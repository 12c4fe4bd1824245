#include "web/errors/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/tmpl/tmpl.h"
#include "web/templates/templates.h"

namespace qrv::web::errors {
namespace {

namespace log = qrv::platform::log;

// QRV_SOURCE_DIR has to be a string literal macro, since it is joined to "/resources" by literal
// concatenation.
std::string resources() { return QRV_SOURCE_DIR "/resources"; }

// Collects the log; each entry is one call of the logger.
class Errors : public ::testing::Test {
protected:
    // Set before the first test of the suite, because ConstructStd and the answers Handle builds
    // itself render real template files.
    static void SetUpTestSuite() { templates::SetBasePathSource(&resources); }
    static void TearDownTestSuite() { templates::SetBasePathSource(nullptr); }
    void SetUp() override {
        // The lambda captures nothing and gets the fixture back through ctx. The line arrives as a
        // view, so it is copied into a string that can outlive the logger's call.
        log::SetSink([](std::string_view line, void* ctx) { static_cast<Errors*>(ctx)->lines.emplace_back(line); },
                     this);
    }
    // The sink holds a pointer to this fixture, which gtest destroys after the test; leaving it
    // set would let a later log call write into a dead object.
    void TearDown() override { log::SetSink(nullptr, nullptr); }

    // Joins the entries without a separator, for tests that look for a text and don't care which
    // entry holds it.
    std::string logged() const {
        std::string all;
        for (const auto& l : lines) all += l;
        return all;
    }
    // Starts empty in each test, since gtest builds a new fixture object for each. A test that
    // checks several answers in a loop clears it by hand.
    std::vector<std::string> lines;
};

// The log line expected for a position: four blanks, file and line, no line break at the end. The
// column is left out, so two positions on the same source line give the same text.
std::string position(const std::source_location& at) {
    return fmt::format("    Created at: {}:{}", at.file_name(), at.line());
}

TEST_F(Errors, HandleWithoutErrorWritesNothing) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/x");
    // The cast gives the null a type, so that the overload taking a pointer is chosen. Null stands
    // for "no error": the response stays untouched and nothing is logged.
    Handle(static_cast<const Error*>(nullptr), w, &r);
    EXPECT_FALSE(w.WroteHeader());
    EXPECT_TRUE(w.Body().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(Errors, LogPiecesJoinWithLineBreaks) {
    // One line break goes between two pieces, none before the first or after the last.
    auto err = Construct(400).WithLog("a").WithLog("b");
    EXPECT_EQ(err.Error(), "a\nb");
    // String() puts a heading with the reason phrase of the status before the log; Error() is the
    // log alone.
    EXPECT_EQ(err.String(), "Handler error. Status: Bad Request\na\nb");
    EXPECT_EQ(err.StatusCode(), 400);
    // 599 has no reason phrase, so the heading ends right after "Status: " and the log still
    // starts on its own line.
    EXPECT_EQ(Construct(599).WithLog("x").String(), "Handler error. Status: \nx");
    EXPECT_EQ(Construct(404).WithLogf("no {} named {}", "case", 7).Error(), "no case named 7");
}

TEST_F(Errors, CauseAndPositionNeedALogFirst) {
    try {
        // FAIL() below returns from the test, so a call that doesn't throw can't pass unnoticed.
        Construct(500).WithCause(std::optional<std::string_view>("x"));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "WithCause can't be called before calling WithLog!");
    }
    // Even an absent cause throws on an empty log: the order of calls is checked whether or not
    // there is something to add.
    EXPECT_THROW(Construct(500).WithCause(std::nullopt), std::logic_error);
    try {
        Construct(500).WithStackTrace(0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "WithStackTrace can't be called before calling WithLog!");
    }
    // A request dump may come first; an absent cause adds nothing.
    auto r = http::NewRequest("GET", "/dump");
    auto err =
        Construct(500).WithRequestDump(r).WithCause(std::nullopt).WithCause(std::optional<std::string_view>("c"));
    // The dump alone made the log non-empty, which is enough for WithCause to be accepted.
    EXPECT_TRUE(err.Error().starts_with("Request was:\nGET /dump HTTP/1.1\r\n")) << err.Error();
    // The dump ends with the blank line of the request head, "\r\n\r\n"; the next "\n" is the
    // usual break between pieces. Had the absent cause added a piece, a second break or "Caused
    // by" would stand here.
    EXPECT_TRUE(err.Error().ends_with("\r\n\r\n\n    Caused by: c")) << err.Error();
}

// Assigning a handlerError shares its log and body, and the With calls change those shared buffers
// as well as returning a value. Copy() is what separates them.
TEST_F(Errors, ValuesShareBuffersUntilCopied) {
    auto first = Construct(409);
    auto second = first.WithLog("one").WithBody("b1");
    auto copy = second.Copy();
    // The returned value is dropped on purpose: the piece must still show up through first. The
    // copy was taken before this line, so it keeps "one" and "b1".
    second.WithLog("two");
    first.Write("b2");
    EXPECT_EQ(first.Error(), "one\ntwo");
    EXPECT_EQ(second.Body(), "b1b2");
    EXPECT_EQ(copy.Error(), "one");
    EXPECT_EQ(copy.Body(), "b1");
    EXPECT_EQ(copy.StatusCode(), 409);
    auto finished = second.Finish();
    EXPECT_EQ(finished.Body(), "b1b2");
    // Finish() doesn't detach the body either. A write through first after finishing turns "b1b2"
    // into "b1b2<p>" in the finished answer too.
    first.WriteToBody([](const handlerError& body) { body.Write("<p>"); });
    EXPECT_EQ(finished.Body(), "b1b2<p>");
}

// Skip is a template parameter because WithStackTrace checks it while compiling, and a function
// parameter would not be a constant there. The default of where is evaluated at the call, so it
// names the line that calls levels.
template <int Skip>
handlerError levels(std::source_location outer, std::source_location where = std::source_location::current()) {
    // The positions run from the nearest caller outwards. Skips 1 and 2 both pick where, skip 3
    // picks outer.
    return Construct(500).WithLog("m").WithStackTrace(Skip, {where, outer});
}

TEST_F(Errors, StackTraceSkipLevels) {
    // Stands for the position of a caller further out; its line differs from those of the calls
    // below, so a wrong pick shows.
    const auto outer = std::source_location::current();
    // clang-format off
    const auto here = std::source_location::current(); auto skip1 = levels<1>(outer);
    // clang-format on
    EXPECT_EQ(skip1.Error(), "m\n" + position(here));
    // clang-format off
    const auto here2 = std::source_location::current(); auto skip2 = levels<2>(outer);
    // clang-format on
    EXPECT_EQ(skip2.Error(), "m\n" + position(here2));
    // This line is what where holds, but skip 3 passes over it and reports the line on which outer
    // was taken.
    EXPECT_EQ(levels<3>(outer).Error(), "m\n" + position(outer));
    // clang-format off
    const auto at0 = std::source_location::current(); auto skip0 = Construct(500).WithLog("m").WithStackTrace(0);
    // clang-format on
    EXPECT_EQ(skip0.Error(), "m\n" + position(at0));
    // The file is the full path of the source.
    EXPECT_EQ(std::string(here.file_name()).front(), '/');
}

// A skip is served only by the positions handed down with it; WithStackTrace refuses the others
// when compiling, through this rule.
static_assert(ServesStackLevel(0, 0) && ServesStackLevel(0, 2));
// Without positions handed down only skip 0, the line of the WithStackTrace call itself, can be
// served.
static_assert(!ServesStackLevel(1, 0) && !ServesStackLevel(2, 0));
// One position serves both 1 and 2, as in levels above.
static_assert(ServesStackLevel(1, 1) && ServesStackLevel(2, 1));
// Beyond that each further position adds one level: with one the highest skip is 2, with two it is
// 3, so 4 is refused.
static_assert(!ServesStackLevel(3, 1) && ServesStackLevel(3, 2) && !ServesStackLevel(4, 2));
// A negative skip is refused however many positions there are.
static_assert(!ServesStackLevel(-1, 3));

// Shared answers as the web side builds them: one helper takes the handler's position, a helper
// built on it hands its own on.
handlerError notFound(std::string_view what, const http::Request* r,
                      std::source_location where = std::source_location::current()) {
    // CreatedAt comes after WithLogf because it throws while the log is empty, and ConstructStd
    // leaves the log empty.
    return ConstructStd(404, "Not found", "No such thing.", r).WithLogf("No {} of that name.", what).CreatedAt(where);
}
handlerError caseNotFound(const http::Request* r, std::source_location where = std::source_location::current()) {
    // Without passing where on, the default in notFound would name this line instead of the
    // handler's. The piece added here follows the position in the log.
    return notFound("test case", r, where).WithLog("Asked for a case.");
}
handlerError viaStackTrace(std::source_location where = std::source_location::current()) {
    // The same effect through WithStackTrace: skip 2 with a single position picks where, the
    // caller of this helper.
    return Construct(401).WithLog("u").WithStackTrace(2, {where});
}

TEST_F(Errors, HelpersNameTheHandlersLine) {
    auto r = http::NewRequest("GET", "/p/x?fragment=true");
    // clang-format off
    const auto one = std::source_location::current(); auto oneAway = notFound("project", &r);
    // clang-format on
    EXPECT_EQ(oneAway.Error(), "No project of that name.\n" + position(one));
    EXPECT_NE(oneAway.Body().find("No such thing."), std::string::npos);
    // clang-format off
    const auto two = std::source_location::current(); auto twoAway = caseNotFound(nullptr);
    // clang-format on
    EXPECT_EQ(twoAway.Error(), "No test case of that name.\n" + position(two) + "\nAsked for a case.");
    // clang-format off
    const auto skip2 = std::source_location::current(); auto viaSkip = viaStackTrace();
    // clang-format on
    EXPECT_EQ(viaSkip.Error(), "u\n" + position(skip2));
    // Answered through Handle, the line travels unchanged.
    http::ResponseRecorder w;
    // The answer is created on this line, not on the line of two, so the check below looks for the
    // file name and colon without a line number.
    Handle(Error(caseNotFound(&r)), w, &r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_NE(logged().find(std::string(two.file_name()) + ":"), std::string::npos) << logged();
    EXPECT_THROW(Construct(404).CreatedAt(one), std::logic_error);
}

TEST_F(Errors, ConstructWithStackTraceNamesItsCaller) {
    // clang-format off
    const auto at = std::source_location::current(); auto err = ConstructWithStackTrace(403, "denied");
    // clang-format on
    EXPECT_EQ(err.Error(), "denied\n" + position(at));
    // The text goes to the log alone; the client would get the status with an empty body.
    EXPECT_TRUE(err.Body().empty());
    EXPECT_EQ(err.StatusCode(), 403);
}

TEST_F(Errors, ConstructStdChoosesThePageOrTheModal) {
    // "true" and "1" ask for the modal. "false", an empty value, an unknown word and a missing
    // parameter all give the full page.
    struct {
        const char* target;
        bool modal;
    } cases[] = {
        {"/p?fragment=true", true}, {"/p?fragment=1", true},    {"/p?fragment=false", false},
        {"/p?fragment=", false},    {"/p?fragment=yes", false}, {"/p", false},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest("GET", c.target);
        // The title is escaped when rendered while the message goes in as markup, so plain text in
        // a message has to be escaped by whoever passes it.
        auto err = ConstructStd(404, "Missing <thing>", "<b>gone</b>", &r);
        const std::string body = err.Body();
        EXPECT_EQ(body.find("<!DOCTYPE html>") == std::string::npos, c.modal) << c.target;
        EXPECT_EQ(body.find("modal-body") != std::string::npos, c.modal) << c.target;
        EXPECT_NE(body.find("Missing &lt;thing&gt;"), std::string::npos) << body;
        EXPECT_NE(body.find("<b>gone</b>"), std::string::npos) << body;
        EXPECT_NE(body.find("404"), std::string::npos);
        EXPECT_TRUE(err.Error().empty());
    }
    // With no request there is no fragment parameter to read, and the modal is the form chosen.
    auto noRequest = ConstructStd(400, "T", "M", nullptr);
    EXPECT_NE(noRequest.Body().find("modal-body"), std::string::npos);
}

// What a page tree does: an empty set carrying functions, the error files appended to it.
// Afterwards the answers built from the error templates still render.
void errorAnswersAfterAFunctionTree() {
    platform::tmpl::FuncMap funcs{
        {"shout",
         [](std::span<const platform::tmpl::Value>) -> std::expected<platform::tmpl::Value, platform::tmpl::Error> {
             return platform::tmpl::Value("!");
         }}};
    // Has to run before the first ConstructStd of the process, or the error files would already be
    // parsed without this tree's functions.
    auto tree = templates::Load()->Funcs(funcs)->Append({"modal/error", "error"});
    // Runs in a child process whose results reach the test as exit code and stderr, so failures
    // are gathered as text instead of being asserted.
    std::string failures;
    try {
        auto fragment = http::NewRequest("GET", "/p?fragment=true");
        auto page = http::NewRequest("GET", "/p");
        struct {
            const char* what;
            handlerError err;
            const char* mark;
        } cases[] = {
            {"fragment", ConstructStd(404, "Gone <x>", "<b>m</b>", &fragment), "modal-body"},
            {"no request", ConstructStd(400, "Gone <x>", "<b>m</b>", nullptr), "modal-body"},
            {"page", ConstructStd(403, "Gone <x>", "<b>m</b>", &page), "<!DOCTYPE html>"},
        };
        for (const auto& c : cases) {
            const std::string body = c.err.Body();
            if (body.find(c.mark) == std::string::npos || body.find("Gone &lt;x&gt;") == std::string::npos ||
                body.find("<b>m</b>") == std::string::npos)
                failures += std::string(c.what) + ": " + body + "\n";
        }
    } catch (const std::exception& e) {
        failures += std::string("thrown: ") + e.what() + "\n";
    }
    // The other direction: the tree that had the error files appended must be able to run them as
    // well.
    auto tree2 = tree->Get().ExecuteTemplate("error.tmpl", platform::tmpl::Value::MakeMap({{"Title", "t"}}));
    if (!tree2) failures += "the tree's own error page: " + tree2.error().message + "\n";
    // The parent matches "answers built" against stderr, so this text and the one in EXPECT_EXIT
    // must change together.
    std::fprintf(stderr, "%s", failures.empty() ? "answers built\n" : failures.c_str());
    // EXPECT_EXIT needs the process to end here; returning would count as a failure.
    std::exit(failures.empty() ? 0 : 1);
}

// The template cache lives as long as the process and the tree must parse the error files
// first, so the case runs in a fresh run of this test binary.
TEST_F(Errors, ErrorTemplatesFirstParsedByAFunctionTree) {
    // This style starts the binary anew for the one test; a plain fork would inherit templates
    // cached by earlier tests. SetUpTestSuite runs again in the child, so the resources are found
    // there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(errorAnswersAfterAFunctionTree(), ::testing::ExitedWithCode(0), "answers built");
}

TEST_F(Errors, RespondLogsOnlyNonEmptyLogs) {
    http::ResponseRecorder quiet;
    // A body without a log is sent silently, and Respond sets no Content-Type of its own.
    Respond(Construct(418).WithBody("tea"), quiet);
    EXPECT_EQ(quiet.Code(), 418);
    EXPECT_EQ(quiet.Body(), "tea");
    EXPECT_FALSE(quiet.Header().Has("Content-Type"));
    EXPECT_TRUE(lines.empty());

    http::ResponseRecorder loud;
    Construct(400).WithLog("bad input").Respond(loud);
    EXPECT_EQ(loud.Code(), 400);
    EXPECT_TRUE(loud.Body().empty());
    // Heading and log pieces arrive as one entry, not as one entry per line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Handler error. Status: Bad Request\nbad input"), std::string::npos) << lines[0];
}

TEST_F(Errors, HandleAnswersPlainErrorsWith500) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/some/page");
    // Carries no answer of its own, so Handle has to build one and record its own caller's
    // position.
    Error plain("boom");
    // clang-format off
    const auto at = std::source_location::current(); Handle(plain, w, &r);
    // clang-format on
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    EXPECT_NE(w.Body().find("If you want please contact us via our <a href='" + std::string(kIssueTrackerURL) +
                            "'>issue tracker</a>."),
              std::string::npos)
        << w.Body();
    EXPECT_NE(w.Body().find("<!DOCTYPE html>"), std::string::npos);
    // The order is fixed: heading, general text, position, cause, then the request dump. The
    // search text stops after the Host line.
    std::string expected = "Handler error. Status: Internal Server Error\nAn unknown error occurred.\n" + position(at) +
                           "\n    Caused by: boom\nRequest was:\nGET /some/page HTTP/1.1\r\nHost: example.com\r\n";
    EXPECT_NE(logged().find(expected), std::string::npos) << logged();
}

TEST_F(Errors, HandleAnswersErrorAnswersWithTheirOwnStatus) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/x");
    // The answer travels inside an Error; Handle must unwrap it and keep 403 rather than treat it
    // as unknown and answer 500.
    Error answer(ConstructStd(403, "Unauthorized", "Unauthorized Access.", nullptr).WithLog("User tried"));
    Handle(answer, w, &r);
    EXPECT_EQ(w.Code(), 403);
    EXPECT_NE(w.Body().find("Unauthorized Access."), std::string::npos);
    EXPECT_NE(logged().find("Handler error. Status: Forbidden\nUser tried"), std::string::npos);

    http::ResponseRecorder w2;
    Handle(Construct(422).WithBody("b").Finish(), w2, &r);
    EXPECT_EQ(w2.Code(), 422);
    EXPECT_EQ(w2.Body(), "b");
}

// A store that waited longer than the busy time-out is no fault of the server's: 503 with
// Retry-After, whether the busy error is handled plain or its answer was built by a handler.
TEST_F(Errors, BusyDatabaseIsAnswered503WithRetryAfter) {
    auto r = http::NewRequest("POST", "/alice/Shop/settings/project");
    // Passed explicitly to DatabaseBusy and to Handle, so that one expected position fits both
    // rows.
    const auto at = std::source_location::current();
    const struct {
        const char* what;
        Error err;
    } cases[] = {
        {"a plain busy error", Error::Busy("database is locked")},
        {"the answer built by a handler", Error(DatabaseBusy("database is locked", &r, at))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rows share one fixture; without this the second could pass on the log of the first.
        lines.clear();
        http::ResponseRecorder w;
        Handle(c.err, w, &r, at);
        EXPECT_EQ(w.Code(), 503);
        EXPECT_EQ(w.Header().Get("Retry-After"), "5");
        EXPECT_NE(w.Body().find("The database is busy. Please try again in a moment."), std::string::npos) << w.Body();
        EXPECT_NE(logged().find("Handler error. Status: Service Unavailable\nThe database stayed busy longer than its "
                                "busy time-out.\n" +
                                position(at) + "\n    Caused by: database is locked\nRequest was:\nPOST "),
                  std::string::npos)
            << logged();
    }
    // Other answers set no such field.
    http::ResponseRecorder plain;
    Handle(Error("boom"), plain, &r);
    EXPECT_EQ(plain.Code(), 500);
    EXPECT_EQ(plain.Header().Get("Retry-After"), "");
}

// Accepts a status and refuses any body write, like a connection closed after the head. A status
// of 0 means that no header was written.
class FailingWriter : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }
    void WriteHeader(int s) override { status = s; }
    std::expected<std::size_t, std::string> Write(std::string_view) override { return std::unexpected("closed"); }
    http::Header header;
    int status = 0;
};

TEST_F(Errors, FailedBodyWriteThrowsAfterTheStatus) {
    FailingWriter w;
    try {
        // The status is sent before the body, so it stands although the write fails. The exception
        // carries the unsent body.
        Respond(Construct(400).WithBody("the body"), w);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't write error body to response. Body was:\nthe body");
    }
    EXPECT_EQ(w.status, 400);
}

}  // namespace
}  // namespace qrv::web::errors
