/*
 * Stores the comments on test cases and test sequences in one table, where the test's id together
 * with the is_case flag says which test a comment belongs to. Rows and domain comments are turned
 * into each other by a pair of converters, which leave author, role and requester aside; those are
 * filled in on reading, from the users table and the project at hand. The methods first resolve
 * the given test to its id and kind, then work inside an engine call, and turn SQL errors into
 * domain errors on the way out. Inserting runs as a transaction because it checks the test and
 * writes the row together.
 */
#include "store/comments_sql.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "store/records.h"
#include "store/store.h"
#include "store/testrows.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace comment = domain::comment;
namespace timeutil = platform::timeutil;

// Callers get separate store objects that work on the same engine.
std::shared_ptr<Comments> GetCommentStore() { return std::make_shared<commentsSql>(engine); }

namespace {

// The comment table keeps the SQL layer's time type; the zero time of either is "no value".
timeutil::Time fromSQLTime(sql::Time t) {
    // The zero values are mapped by hand in both directions, so that a missing time stays missing
    // instead of turning into a count of seconds.
    if (t == sql::kZeroTime) return timeutil::Time{};
    return timeutil::Time::FromUnix(t.time_since_epoch().count());
}

sql::Time toSQLTime(const timeutil::Time& t) {
    if (t.IsZero()) return sql::kZeroTime;
    // Whole seconds go into the table, so a time read back can be slightly earlier than the one
    // written.
    return sql::Time(std::chrono::seconds(t.Unix()));
}

// Copies id and times as they stand: UpdateComment needs the id to find its row, while
// InsertComment overwrites them. Of the author only AuthorId has a column here.
commentRow rowFromComment(const comment::Comment& c) {
    commentRow r;
    r.Id = c.Id;
    r.CreatedAt = toSQLTime(c.CreatedAt);
    r.UpdatedAt = toSQLTime(c.UpdatedAt);
    r.DeletedAt = toSQLTime(c.DeletedAt);
    r.TestId = c.TestId;
    r.AuthorId = c.AuthorId;
    r.Text = c.Text;
    r.TestVersionNr = c.TestVersionNr;
    r.IsCase = c.IsCase;
    r.IsEdit = c.IsEdit;
    return r;
}

// Author, AuthorRole and Requester stay unset; lazyLoad or the loop in GetCommentsForTest supplies
// what its caller needs.
comment::Comment commentFromRow(const commentRow& r) {
    comment::Comment c;
    c.Id = r.Id;
    c.CreatedAt = fromSQLTime(r.CreatedAt);
    c.UpdatedAt = fromSQLTime(r.UpdatedAt);
    c.DeletedAt = fromSQLTime(r.DeletedAt);
    c.TestId = r.TestId;
    c.AuthorId = r.AuthorId;
    c.Text = r.Text;
    c.TestVersionNr = r.TestVersionNr;
    c.IsCase = r.IsCase;
    c.IsEdit = r.IsEdit;
    return c;
}

// The id alone is ambiguous, since cases and sequences are numbered in separate tables: case 7 and
// sequence 7 can both exist.
struct testKey {
    std::int64_t id = 0;
    bool isCase = false;
};

// Gives nullopt when the object holds neither kind; callers must check this before using the key
// and report kCastIdError.
std::optional<testKey> keyOf(const TestObject& t) {
    if (const auto* c = t.Case()) return testKey{c->Id, true};
    if (const auto* s = t.Sequence()) return testKey{s->Id, false};
    return std::nullopt;
}

const char* const kCastIdError = "Error while casting test to case or sequence or testId for Id generation";

// The live rows of the test in id order.
std::expected<std::vector<commentRow>, sql::Error> listCommentRows(sql::Session& s, testKey key) {
    std::vector<commentRow> rows;
    // No condition on deleted_at is written here: leaving out marked rows is up to the table's
    // default scope, which DeleteCommentsForTest lifts with Unscoped.
    auto st =
        s.Table<commentRow>().Where("test_id = ?", key.id).Where("is_case = ?", key.isCase).OrderBy("id").Find(rows);
    if (!st) return std::unexpected(st.error());
    return rows;
}

// Fills the author (an empty user when none is stored) and, against the project, the author's
// role. A failed read leaves the comment unchanged.
sql::Status lazyLoad(sql::Session& s, comment::Comment& c, const domain::project::Project* project) {
    auto author = std::make_shared<domain::user::User>();
    auto row = getUserRow(s, c.AuthorId);
    if (!row) return std::unexpected(row.error());
    if (*row) *author = userFromRow(**row);
    c.Author = author;
    // An author who isn't stored is still asked about, as the empty user; without a project the
    // role is null.
    c.AuthorRole = project ? project->GetRole(author.get()) : nullptr;
    return {};
}

}  // namespace

// Needs a test with its versions loaded: the comment is tied to the number of the first one in the
// list. The caller's comment is changed only after the transaction has succeeded, so on an error
// it is as it was.
domain::errs::Status commentsSql::InsertComment(comment::Comment& c, TestObject test, const domain::user::User& user) {
    int versionNr = 0;
    bool isCase = false;
    std::int64_t testId = 0;
    if (const auto* tc = test.Case()) {
        if (tc->TestCaseVersions.empty())
            return std::unexpected(domain::errs::Error("cannot comment on a test case without versions"));
        testId = tc->Id;
        versionNr = tc->TestCaseVersions.front().VersionNr;
        isCase = true;
    } else if (const auto* ts = test.Sequence()) {
        if (ts->SequenceVersions.empty())
            return std::unexpected(domain::errs::Error("cannot comment on a test sequence without versions"));
        testId = ts->Id;
        versionNr = ts->SequenceVersions.front().VersionNr;
    } else {
        return std::unexpected(domain::errs::Error("Error while casting test to case or sequence for Id generation"));
    }

    commentRow row = rowFromComment(c);
    // Id and times the caller may have set must not reach the table; the values for the new row
    // are read back from it after the insert.
    row.Id = 0;
    row.CreatedAt = sql::kZeroTime;
    row.UpdatedAt = sql::kZeroTime;
    row.DeletedAt = sql::kZeroTime;
    row.TestId = testId;
    row.TestVersionNr = versionNr;
    row.IsCase = isCase;
    row.AuthorId = user.Name;
    const std::string& name = isCase ? test.Case()->Name : test.Sequence()->Name;
    // The test is looked at in the transaction that inserts, so that a comment never lands on
    // a test another request deleted meanwhile (a deleted case's row stays, marked).
    auto st = engine.Transact([&](sql::Session& s) -> sql::Status {
        // Only test_cases has a deleted mark to look at; a sequence counts as live as long as its
        // row exists. Both conditions take the single parameter testId.
        auto live = s.Table(isCase ? "test_cases" : "test_sequences")
                        .Where(isCase ? "id = ? AND deleted = 0" : "id = ?", testId)
                        .Pluck<std::int64_t>("id");
        if (!live) return std::unexpected(live.error());
        if (live->empty()) return std::unexpected(testrows::MissingTest(name, isCase));
        return s.Insert(row);
    });
    if (!st) return std::unexpected(ToError(st.error()));
    c.Id = row.Id;
    c.CreatedAt = fromSQLTime(row.CreatedAt);
    c.UpdatedAt = fromSQLTime(row.UpdatedAt);
    c.TestId = testId;
    c.TestVersionNr = versionNr;
    c.IsCase = isCase;
    c.AuthorId = user.Name;
    return {};
}

// Works in two stages: the read gathers comments and authors without regard to who asks, and what
// depends on the reader is added afterwards. Keep reader data out of the read, as its result is
// filed under the test alone.
std::expected<std::vector<comment::Comment>, domain::errs::Error> commentsSql::GetCommentsForTest(
    TestObject test, const CommentReader* reader) {
    auto key = keyOf(test);
    if (!key) return std::unexpected(domain::errs::Error(kCastIdError));
    auto read = [&]() -> std::expected<KeptComments, domain::errs::Error> {
        auto r = engine.Run([&](sql::Session& s) -> std::expected<KeptComments, sql::Error> {
            auto rows = listCommentRows(s, *key);
            if (!rows) return std::unexpected(rows.error());
            KeptComments kept;
            kept.Comments.reserve(rows->size());
            // Every author of the list in one read.
            if (!rows->empty()) {
                std::vector<userRow> users;
                // The subquery must pick the same comments as listCommentRows, with deleted_at
                // spelled out because this is plain SQL. An author it misses would show up as an
                // empty user.
                auto st = s.Select(users,
                                   "SELECT * FROM users WHERE name IN (SELECT author_id FROM comment WHERE test_id = ? "
                                   "AND is_case = ? AND deleted_at IS NULL AND author_id <> '')",
                                   key->id, key->isCase);
                if (!st) return std::unexpected(st.error());
                // The first row of a name counts; ordered here, not by a sorter in the statement.
                std::sort(users.begin(), users.end(), [](const userRow& a, const userRow& b) { return a.ID < b.ID; });
                // With rows 9 and 4 both named "ann", sorting puts 4 first and try_emplace ignores
                // 9.
                for (const auto& u : users) kept.Authors.try_emplace(u.Name, userFromRow(u));
            }
            for (const auto& row : *rows) kept.Comments.push_back(commentFromRow(row));
            return kept;
        });
        if (!r) return std::unexpected(ToError(r.error()));
        return std::move(*r);
    };
    auto weigh = [](const KeptComments& k) {
        std::size_t bytes = 0;
        // Texts "ok" by "ann" and "fine" by "bob" give 2+3+4+3 = 12 bytes and, with both authors
        // stored, 2+2 = 4 entries.
        for (const auto& c : k.Comments) bytes += c.Text.size() + c.AuthorId.size();
        return Weight(k.Comments.size() + k.Authors.size(), bytes);
    };
    // The suffix keeps the kinds apart: case 7 is "7c", sequence 7 is "7s".
    auto kept = forTest_.GetFound(engine, std::to_string(key->id) + (key->isCase ? "c" : "s"), read, weigh);
    if (!kept) return std::unexpected(kept.error());
    std::vector<comment::Comment> out = std::move(kept->Comments);
    // Without a reader, the comments as stored.
    if (!reader) return out;
    for (auto& c : out) {
        // Each comment gets a user of its own; an author no longer stored, an empty one.
        auto author = std::make_shared<domain::user::User>();
        if (auto it = kept->Authors.find(c.AuthorId); it != kept->Authors.end()) *author = it->second;
        // The role has to be asked for before author is moved from, which leaves the pointer null.
        c.AuthorRole = reader->Project ? reader->Project->GetRole(author.get()) : nullptr;
        c.Author = std::move(author);
        c.Requester = reader->User;
    }
    return out;
}

// Finding nothing is not an error: without a project, with an unknown one, or with no matching
// comment, the result carries just the requested id.
std::expected<comment::Comment, domain::errs::Error> commentsSql::GetComment(std::int64_t commentId,
                                                                             const domain::project::Project* project) {
    auto r = engine.Run([&](sql::Session& s) -> std::expected<comment::Comment, sql::Error> {
        comment::Comment none;
        none.Id = commentId;
        if (!project) return none;
        auto projectRow = testrows::ProjectRowID(s, project->ID());
        if (!projectRow) return std::unexpected(projectRow.error());
        if (!*projectRow) return none;
        // The id comes from a client: only a comment on a live test of this project is found.
        commentRow row;
        // is_case decides which table test_id is checked against, so the project's row id is bound
        // once for each branch.
        auto found = s.Table<commentRow>()
                         .Where("id = ?", commentId)
                         .Where(
                             "(is_case AND test_id IN (SELECT id FROM test_cases WHERE project_id = ? AND deleted = "
                             "0)) OR (NOT is_case AND test_id IN (SELECT id FROM test_sequences WHERE project_id = "
                             "?))",
                             **projectRow, **projectRow)
                         .First(row);
        if (!found) return std::unexpected(found.error());
        if (!*found) return none;
        comment::Comment c = commentFromRow(row);
        // The page decides by the author's name; a failed author read only costs the display.
        (void)lazyLoad(s, c, project);
        return c;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

// The update mode covers bools even when false, so IsCase and IsEdit must be right in the comment
// passed in, not just the changed fields.
domain::errs::Status commentsSql::UpdateComment(comment::Comment& c) {
    commentRow row = rowFromComment(c);
    auto r =
        engine.Run([&](sql::Session& s) { return s.UpdateByID("comment", row, sql::UpdateMode::NonEmptyAndBools); });
    if (!r) return std::unexpected(ToError(r.error()));
    // Taken from the session's clock after the update, not read back from the row.
    c.UpdatedAt = fromSQLTime(sql::Session::Now());
    return {};
}

domain::errs::Status commentsSql::DeleteCommentsForTest(TestObject test) {
    auto key = keyOf(test);
    if (!key) return std::unexpected(domain::errs::Error(kCastIdError));
    auto r = engine.Run([&](sql::Session& s) -> sql::Status {
        auto rows = listCommentRows(s, *key);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) {
            auto marked = s.Table<commentRow>().Where("test_id = ?", key->id).Delete(row);
            if (!marked) return std::unexpected(marked.error());
            // The row already carries its deletion mark, so Unscoped is needed to reach it and
            // remove it for good.
            auto removed = s.Table<commentRow>().Unscoped().Where("id = ?", row.Id).Delete<commentRow>();
            if (!removed) return std::unexpected(removed.error());
        }
        return {};
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

}  // namespace qrv::store
