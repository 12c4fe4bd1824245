#include "web/errors/errors.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "web/templates/templates.h"

namespace qrv::web::errors {
namespace {

namespace log = qrv::platform::log;

std::string resources() { return QRV_SOURCE_DIR "/resources"; }

// Collects the log; each entry is one call of the logger.
class Errors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { templates::SetBasePathSource(&resources); }
    static void TearDownTestSuite() { templates::SetBasePathSource(nullptr); }
    void SetUp() override {
        log::SetSink([](std::string_view line, void* ctx) { static_cast<Errors*>(ctx)->lines.emplace_back(line); }, this);
    }
    void TearDown() override { log::SetSink(nullptr, nullptr); }

    std::string logged() const {
        std::string all;
        for (const auto& l : lines) all += l;
        return all;
    }
    std::vector<std::string> lines;
};

std::string position(const std::source_location& at) { return fmt::format("    Created at: {}:{}", at.file_name(), at.line()); }

TEST_F(Errors, HandleWithoutErrorWritesNothing) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/x");
    Handle(static_cast<const Error*>(nullptr), w, &r);
    EXPECT_FALSE(w.WroteHeader());
    EXPECT_TRUE(w.Body().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(Errors, LogPiecesJoinWithLineBreaks) {
    auto err = Construct(400).WithLog("a").WithLog("b");
    EXPECT_EQ(err.Error(), "a\nb");
    EXPECT_EQ(err.String(), "Handler error. Status: Bad Request\na\nb");
    EXPECT_EQ(err.StatusCode(), 400);
    EXPECT_EQ(Construct(599).WithLog("x").String(), "Handler error. Status: \nx");
    EXPECT_EQ(Construct(404).WithLogf("no {} named {}", "case", 7).Error(), "no case named 7");
}

TEST_F(Errors, CauseAndPositionNeedALogFirst) {
    try {
        Construct(500).WithCause(std::optional<std::string_view>("x"));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "WithCause can't be called before calling WithLog!");
    }
    EXPECT_THROW(Construct(500).WithCause(std::nullopt), std::logic_error);
    try {
        Construct(500).WithStackTrace(0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "WithStackTrace can't be called before calling WithLog!");
    }
    // A request dump may come first; an absent cause adds nothing.
    auto r = http::NewRequest("GET", "/dump");
    auto err = Construct(500).WithRequestDump(r).WithCause(std::nullopt).WithCause(std::optional<std::string_view>("c"));
    EXPECT_TRUE(err.Error().starts_with("Request was:\nGET /dump HTTP/1.1\r\n")) << err.Error();
    EXPECT_TRUE(err.Error().ends_with("\r\n\r\n\n    Caused by: c")) << err.Error();
}

TEST_F(Errors, ValuesShareBuffersUntilCopied) {
    auto first = Construct(409);
    auto second = first.WithLog("one").WithBody("b1");
    auto copy = second.Copy();
    second.WithLog("two");
    first.Write("b2");
    EXPECT_EQ(first.Error(), "one\ntwo");
    EXPECT_EQ(second.Body(), "b1b2");
    EXPECT_EQ(copy.Error(), "one");
    EXPECT_EQ(copy.Body(), "b1");
    EXPECT_EQ(copy.StatusCode(), 409);
    auto finished = second.Finish();
    EXPECT_EQ(finished.Body(), "b1b2");
    first.WriteToBody([](const handlerError& body) { body.Write("<p>"); });
    EXPECT_EQ(finished.Body(), "b1b2<p>");
}

handlerError levels(int skip, std::source_location outer, std::source_location where = std::source_location::current()) {
    return Construct(500).WithLog("m").WithStackTrace(skip, {where, outer});
}

TEST_F(Errors, StackTraceSkipLevels) {
    const auto outer = std::source_location::current();
    const auto here = std::source_location::current(); auto skip1 = levels(1, outer);
    EXPECT_EQ(skip1.Error(), "m\n" + position(here));
    const auto here2 = std::source_location::current(); auto skip2 = levels(2, outer);
    EXPECT_EQ(skip2.Error(), "m\n" + position(here2));
    EXPECT_EQ(levels(3, outer).Error(), "m\n" + position(outer));
    EXPECT_EQ(levels(4, outer).Error(), "m");  // beyond the chain: nothing
    auto skip0 = levels(0, outer);
    EXPECT_TRUE(skip0.Error().starts_with("m\n    Created at: " + std::string(__FILE__) + ":")) << skip0.Error();
    EXPECT_NE(skip0.Error(), skip1.Error());
    // The file is the full path of the source.
    EXPECT_EQ(std::string(here.file_name()).front(), '/');
}

TEST_F(Errors, ConstructWithStackTraceNamesItsCaller) {
    const auto at = std::source_location::current(); auto err = ConstructWithStackTrace(403, "denied");
    EXPECT_EQ(err.Error(), "denied\n" + position(at));
    EXPECT_TRUE(err.Body().empty());
    EXPECT_EQ(err.StatusCode(), 403);
}

TEST_F(Errors, ConstructStdChoosesThePageOrTheModal) {
    struct {
        const char* target;
        bool modal;
    } cases[] = {
        {"/p?fragment=true", true}, {"/p?fragment=1", true},    {"/p?fragment=false", false},
        {"/p?fragment=", false},    {"/p?fragment=yes", false}, {"/p", false},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest("GET", c.target);
        auto err = ConstructStd(404, "Missing <thing>", "<b>gone</b>", &r);
        const std::string body = err.Body();
        EXPECT_EQ(body.find("<!DOCTYPE html>") == std::string::npos, c.modal) << c.target;
        EXPECT_EQ(body.find("modal-body") != std::string::npos, c.modal) << c.target;
        EXPECT_NE(body.find("Missing &lt;thing&gt;"), std::string::npos) << body;
        EXPECT_NE(body.find("<b>gone</b>"), std::string::npos) << body;
        EXPECT_NE(body.find("404"), std::string::npos);
        EXPECT_TRUE(err.Error().empty());
    }
    auto noRequest = ConstructStd(400, "T", "M", nullptr);
    EXPECT_NE(noRequest.Body().find("modal-body"), std::string::npos);
}

TEST_F(Errors, RespondLogsOnlyNonEmptyLogs) {
    http::ResponseRecorder quiet;
    Respond(Construct(418).WithBody("tea"), quiet);
    EXPECT_EQ(quiet.Code(), 418);
    EXPECT_EQ(quiet.Body(), "tea");
    EXPECT_FALSE(quiet.Header().Has("Content-Type"));
    EXPECT_TRUE(lines.empty());

    http::ResponseRecorder loud;
    Construct(400).WithLog("bad input").Respond(loud);
    EXPECT_EQ(loud.Code(), 400);
    EXPECT_TRUE(loud.Body().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Handler error. Status: Bad Request\nbad input"), std::string::npos) << lines[0];
}

TEST_F(Errors, HandleAnswersPlainErrorsWith500) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/some/page");
    Error plain("boom");
    const auto at = std::source_location::current(); Handle(plain, w, &r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    EXPECT_NE(w.Body().find("If you want please contact us via our <a href='" + std::string(kIssueTrackerURL) +
                            "'>issue tracker</a>."),
              std::string::npos)
        << w.Body();
    EXPECT_NE(w.Body().find("<!DOCTYPE html>"), std::string::npos);
    std::string expected = "Handler error. Status: Internal Server Error\nAn unknown error occurred.\n" + position(at) +
                           "\n    Caused by: boom\nRequest was:\nGET /some/page HTTP/1.1\r\nHost: example.com\r\n";
    EXPECT_NE(logged().find(expected), std::string::npos) << logged();
}

TEST_F(Errors, HandleAnswersErrorAnswersWithTheirOwnStatus) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/x");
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
        Respond(Construct(400).WithBody("the body"), w);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't write error body to response. Body was:\nthe body");
    }
    EXPECT_EQ(w.status, 400);
}

}  // namespace
}  // namespace qrv::web::errors
