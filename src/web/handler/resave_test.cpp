/*
 * Drives ChangeProject through a table of failures, one failing step per row, against an in-memory
 * store that fails on demand. Each row gets a fresh store, request and change callback, and the
 * position in the returned error is compared with the line of the call. The row whose error
 * already carries an answer is compared with the line that built that answer instead.
 */
#include "web/handler/resave.h"

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/visibility/visibility.h"
#include "web/handler/errorpages_test.h"

namespace qrv::web::handler {
namespace {

namespace project = domain::project;

// A stored project whose read and save fail as told.
struct flakyProjects final : store::ProjectStore, store::ProjectAdder {
    // Builds the project anew on each call and never gives an empty optional, so the 409 for a
    // project that is gone is not reached here.
    std::expected<std::optional<project::Project>, Error> Get(const domain::id::ProjectID&) override {
        if (readFails) return std::unexpected(Error("database is locked"));
        return std::optional<project::Project>(
            project::NewProject("Shop", domain::id::ActorID("alice"), "", domain::visibility::Private));
    }
    domain::errs::Status Add(const project::Project&) override {
        if (saveFails) return std::unexpected(*saveFails);
        return {};
    }
    bool readFails = false;
    // When set, this is the very error Add returns, so a row can choose a plain error or one with
    // an answer.
    std::optional<Error> saveFails;
};

class Resave : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testpages::UseErrorPages(); }
    static void TearDownTestSuite() { testpages::DropErrorPages(); }
};

// A failure that carries no position of its own is positioned at the caller of ChangeProject,
// whichever step failed; a domain answer keeps the position that made it.
TEST_F(Resave, AFailureWithoutAPositionIsPositionedAtTheCaller) {
    // Captured on a different line from the calls below, so the answer's position and the caller's
    // cannot be confused.
    const auto made = std::source_location::current();
    const Error answer = Error::Answer(409, "Taken", "The name is taken.", "name taken", made);
    struct Row {
        const char* name;
        bool readFails;
        std::optional<Error> saveFails;
        bool changeFails;
        bool withSaveFailure;
        bool keepsItsOwn;
    };
    // In the row "the save", for example, Get succeeds, change returns {}, Add returns "disk
    // full", and that error must come back with the line of the call.
    const std::vector<Row> rows = {
        {"the read", true, std::nullopt, false, false, false},
        {"the change", false, std::nullopt, true, false, false},
        {"the save", false, Error("disk full"), false, false, false},
        {"the save, answered by the handler's own failure", false, Error("disk full"), false, true, false},
        {"the save, a domain answer", false, answer, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        flakyProjects projects;
        projects.readFails = row.readFails;
        projects.saveFails = row.saveFails;
        auto r = http::NewRequest("PUT", "/alice/Shop/labels");
        const auto change = [&](project::Project&) -> Status {
            if (row.changeFails) return std::unexpected(errors::Error("no such label"));
            return {};
        };
        const SaveFailure own = [](const Error& e) { return errors::Error("saving failed: " + e.Text()); };
        const domain::id::ProjectID id(domain::id::ActorID("alice"), "Shop");
        std::source_location at;
        Status st;
        // In either branch the capture and the call share one source line, because the default
        // argument takes the line of the call; split over two lines, at.line() would no longer
        // match.
        if (row.withSaveFailure) {
            // clang-format off
            at = std::source_location::current(); st = ChangeProject(r, id, projects, projects, change, "its labels", own);
            // clang-format on
        } else {
            // clang-format off
            at = std::source_location::current(); st = ChangeProject(r, id, projects, projects, change, "its labels");
            // clang-format on
        }
        ASSERT_FALSE(st.has_value());
        if (row.keepsItsOwn) {
            ASSERT_NE(st.error().Answer(), nullptr);
            EXPECT_EQ(st.error().Answer()->StatusCode(), 409);
            EXPECT_NE(st.error().Answer()->Error().find(fmt::format("{}:{}", made.file_name(), made.line())),
                      std::string::npos)
                << st.error().Answer()->Error();
            continue;
        }
        // A plain error must not become an answer on the way; its position is read from Where()
        // instead.
        ASSERT_EQ(st.error().Answer(), nullptr);
        ASSERT_NE(st.error().Where(), nullptr);
        EXPECT_STREQ(st.error().Where()->file_name(), at.file_name());
        EXPECT_EQ(st.error().Where()->line(), at.line());
    }
}

}  // namespace
}  // namespace qrv::web::handler
