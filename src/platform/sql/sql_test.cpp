/*
 * Runs the SQL layer against real SQLite files in temporary folders and compares the results with
 * worked-out values. Records such as Person and Note name their table and columns in SqlMapping,
 * and the layer uses that mapping to create tables, bind values and fill records. The fixture
 * opens an engine and creates both tables before each of its tests. The tests then take sessions
 * with Connect or pass a lambda to Transact or Read, which hands it one. The snake-case,
 * error-text and time tests need no database. The busy and crash tests open engines of their own,
 * with short time-outs or in a forked child process.
 */
#include "platform/sql/sql.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qrv::platform::sql {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the test's temporary directory, removed afterwards.
class TempDir {
public:
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // string. The tag goes into the folder name unchanged, which lets a test ask for a path with
    // unusual characters.
    explicit TempDir(const std::string& tag = "sql") {
        std::string tmpl = (fs::path(testing::TempDir()) / (tag + "-XXXXXX")).string();
        char* p = mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor;
    // the error is dropped and the folder stays behind.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The plain record of most tests: no time stamps and no deletion mark. Because Name is unique,
// rows added by one test need different names, and a repeated name is a ready-made constraint
// failure.
struct Person {
    std::int64_t ID = 0;
    std::string Name{};
    std::string Email{};
    bool IsAdmin = false;
    int Age = 0;
    Time Born{};

    static Mapping<Person> SqlMapping() {
        // Each Field call ties a member to a column whose name is the snake-case form of the text,
        // so conditions written by hand say is_admin where the mapping says IsAdmin.
        return Mapping<Person>("people")
            .Field("ID", &Person::ID, "autoincr")
            .Field("Name", &Person::Name, "unique")
            .Field("Email", &Person::Email)
            .Field("IsAdmin", &Person::IsAdmin)
            .Field("Age", &Person::Age)
            .Field("Born", &Person::Born);
    }
};

// A record with time stamps and a deletion mark.
struct Note {
    std::int64_t Id = 0;
    Time CreatedAt{};
    Time UpdatedAt{};
    // The zero time means the row is live; any other value marks it deleted, and typed reads then
    // leave it out.
    Time DeletedAt{};
    std::int64_t TestId = 0;
    std::string Text{};
    bool IsEdit = false;

    static Mapping<Note> SqlMapping() {
        // SnakeCase gives "note", the same table that NoteV2 later names directly.
        return Mapping<Note>(SnakeCase("Note"))
            .Field("Id", &Note::Id, "autoincr")
            .Field("CreatedAt", &Note::CreatedAt, "created")
            .Field("UpdatedAt", &Note::UpdatedAt, "updated")
            .Field("DeletedAt", &Note::DeletedAt, "deleted")
            .Field("TestId", &Note::TestId, "index")
            .Field("Text", &Note::Text)
            .Field("IsEdit", &Note::IsEdit, "not null default 0");
    }
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own file,
// empty tables and ids that begin at 1.
class SqlTest : public testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so tests may take the engine and
    // both tables for granted.
    void SetUp() override {
        auto e = Engine::Open((dir_.Path() / "qrv.db").string());
        ASSERT_TRUE(e) << e.error().Text();
        engine_ = *e;
        // Both tables are created in one transaction; returning the first failure rolls back
        // whatever was created before it.
        auto st = engine_.Transact([](Session& s) -> Status {
            if (auto r = s.CreateOrExtendTable<Person>(); !r) return r;
            return s.CreateOrExtendTable<Note>();
        });
        ASSERT_TRUE(st) << st.error().Text();
    }

    // Throws instead of asserting, since the ASSERT macros return without a value and so work only
    // in void functions. GoogleTest reports the exception as a failure of the running test.
    Session Connect() {
        auto s = engine_.Connect();
        if (!s) throw std::runtime_error(s.error().Text());
        return std::move(*s);
    }

    // Counts on a session of its own, so it sees committed rows and not those of a transaction
    // still open elsewhere.
    std::int64_t Count(const std::string& table) {
        auto s = Connect();
        auto n = s.Table(table).Count();
        if (!n) throw std::runtime_error(n.error().Text());
        return *n;
    }

    // Members are destroyed in reverse order, so engine_ lets go of the database before dir_
    // deletes the folder. Keep dir_ declared first.
    TempDir dir_;
    Engine engine_;
};

TEST(SnakeCase, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A run of capitals is one word, except that its last capital starts the next word when a
    // small letter follows. So "SUTVersion" splits before the V, and "ABCdef" splits before the C
    // into "ab_cdef". A run at the end, as in "TestCaseID", stays whole.
    const Case cases[] = {
        {"ID", "id"},
        {"Id", "id"},
        {"Name", "name"},
        {"TestCaseID", "test_case_id"},
        {"SUTVersion", "sut_version"},
        {"ProjectRowId", "project_row_id"},
        {"TodoItemIndex", "todo_item_index"},
        {"IsDisplayGlobalMessage", "is_display_global_message"},
        {"GlobalMessageExpirationDateUnix", "global_message_expiration_date_unix"},
        {"SystemSettings", "system_settings"},
        {"Comment", "comment"},
        {"HTTPServer", "http_server"},
        {"userID", "user_id"},
        {"A", "a"},
        {"ABC", "abc"},
        {"ABCdef", "ab_cdef"},
        {"already_snake", "already_snake"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
}

TEST(SqlErrors, AggregatedForms) {
    // The exact text matters: a count line, one tabbed entry per error and an empty line at the
    // end. Transact's failures are compared with the same form further down.
    EXPECT_EQ(Aggregate(Error("boom")).Text(), "1 error occurred:\n\t* boom\n\n");
    // An absent second error adds no entry, so the count stays at one and the singular "error" is
    // used.
    EXPECT_EQ(Aggregate(Error("boom"), std::nullopt).Text(), "1 error occurred:\n\t* boom\n\n");
    EXPECT_EQ(Aggregate(Error("boom"), Error("rb")).Text(), "2 errors occurred:\n\t* boom\n\t* rb\n\n");
    // A failure that is itself a list is flattened into its entries.
    Error nested = Aggregate(Error("a"), Error("b"));
    EXPECT_EQ(Aggregate(nested, Error("c")).Text(), "3 errors occurred:\n\t* a\n\t* b\n\t* c\n\n");
    // Wrapping a list on its own leaves the text as it was, so an error that passes through two
    // layers is not counted or indented twice.
    EXPECT_EQ(Aggregate(nested).Text(), nested.Text());
    EXPECT_EQ(AffectedRowsError(0).Text(), "invalid number of affected rows (0) when updating");
}

TEST(SqlTimes, FormatAndParse) {
    using namespace std::chrono;
    // The reference value for the parses below; each accepted spelling must give this same second
    // in UTC.
    Time t = sys_days{2018y / November / 23} + 9h + 41min + 7s;
    EXPECT_EQ(FormatTime(t), "2018-11-23 09:41:07");
    EXPECT_EQ(ParseTime("2018-11-23 09:41:07"), t);
    EXPECT_EQ(ParseTime("2018-11-23T09:41:07Z"), t);
    // The fraction is cut off, not rounded: 07.999 still reads as second 07.
    EXPECT_EQ(ParseTime("2018-11-23 09:41:07.999+00:00"), t);
    // The offset is taken away to reach UTC: 11:41:07 at +02:00 is 09:41:07.
    EXPECT_EQ(ParseTime("2018-11-23T11:41:07+02:00"), t);
    // Rejected input gives an empty result: a date without a time, a day the calendar lacks, and
    // text left over after a valid time.
    EXPECT_FALSE(ParseTime("2018-11-23"));
    EXPECT_FALSE(ParseTime("2018-02-30 00:00:00"));
    EXPECT_FALSE(ParseTime("2018-11-23 09:41:07 junk"));
    // The zero time is stored as NULL, so an unset time never appears in the database as a real
    // date.
    EXPECT_TRUE(std::holds_alternative<Null>(ToValue(kZeroTime)));
}

TEST_F(SqlTest, InsertWritesIdBackAndGivenIdIsKept) {
    auto s = Connect();
    Person a{.Name = "alice", .Email = "a@x"};
    Person b{.Name = "bob"};
    // Insert takes the record by reference because it writes the new id back into it. The second
    // form names the table and otherwise behaves the same.
    ASSERT_TRUE(s.Insert(a));
    ASSERT_TRUE(s.Insert("people", b));
    EXPECT_EQ(a.ID, 1);
    EXPECT_EQ(b.ID, 2);
    // An ID of 0 means "not set" and lets the database choose; any other value is stored as given.
    Person c{.ID = 40, .Name = "carol"};
    ASSERT_TRUE(s.Insert(c));
    EXPECT_EQ(c.ID, 40);
    // The record passed to Get is both the condition and the target: its filled fields select the
    // row, then the row overwrites it.
    Person got{.ID = 40};
    auto found = s.Table("people").Get(got);
    // Two checks in one: the outer result says whether the query ran, the inner bool whether a row
    // was found.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(got.Name, "carol");
    // A unique violation is a value, and the message is the database's.
    Person dup{.Name = "alice"};
    auto r = s.Insert(dup);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("UNIQUE constraint failed"), std::string::npos) << r.error().Text();
}

TEST_F(SqlTest, LookupsByExample) {
    auto s = Connect();
    using namespace std::chrono;
    Time born = sys_days{1990y / March / 4} + 5h;
    Person a{.Name = "alice", .Email = "a@x", .IsAdmin = false, .Age = 30, .Born = born};
    Person b{.Name = "bob", .Email = "b@x", .IsAdmin = true, .Age = 30};
    ASSERT_TRUE(s.Insert(a));
    ASSERT_TRUE(s.Insert(b));

    // Non-empty fields are conditions; booleans take no part.
    Person ex{.Name = "alice", .IsAdmin = true};
    auto f = s.Table("people").Get(ex);
    ASSERT_TRUE(f);
    ASSERT_TRUE(*f);
    EXPECT_EQ(ex.ID, a.ID);
    EXPECT_EQ(ex.Email, "a@x");
    EXPECT_FALSE(ex.IsAdmin);
    EXPECT_EQ(ex.Born, born);

    Person byMail{.Email = "b@x"};
    ASSERT_TRUE(*s.Table("people").Get(byMail));
    EXPECT_EQ(byMail.Name, "bob");

    // Several fields: all must match.
    Person mismatch{.Name = "alice", .Email = "b@x"};
    EXPECT_FALSE(*s.Table("people").Get(mismatch));
    EXPECT_EQ(mismatch.ID, 0);

    // All empty or zero (a boolean alone counts as empty): nothing, never an arbitrary row.
    Person empty{.IsAdmin = true};
    EXPECT_FALSE(*s.Table("people").Get(empty));
    std::vector<Person> none;
    ASSERT_TRUE(s.Table("people").FindBy(none, Person{}));
    EXPECT_TRUE(none.empty());

    // First without conditions reads a one-row table; Find without conditions reads all.
    Person first;
    ASSERT_TRUE(*s.Table("people").First(first));
    EXPECT_EQ(first.Name, "alice");
    std::vector<Person> all;
    ASSERT_TRUE(s.Table("people").OrderByDesc("name").Find(all));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Name, "bob");

    // Text conditions, combined with the example.
    std::vector<Person> thirty;
    // Repeated Where calls are joined with AND: both rows have age 30, and the second condition
    // leaves bob.
    ASSERT_TRUE(s.Table("people").Where("age = ?", 30).Where("is_admin = ?", true).Find(thirty));
    ASSERT_EQ(thirty.size(), 1u);
    EXPECT_EQ(thirty[0].Name, "bob");
    Person exAge{.Age = 30};
    std::vector<Person> byAge;
    // FindBy keeps the example apart from the result list. Age 30 matches both rows and the text
    // condition removes bob, so one row is left.
    ASSERT_TRUE(s.Table("people").Where("name <> ?", "bob").FindBy(byAge, exAge));
    ASSERT_EQ(byAge.size(), 1u);

    auto ids = s.Table("people").Where("age = ?", 30).OrderBy("id").Pluck<std::int64_t>("id");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{a.ID, b.ID}));
    // Both rows have age 30, so Distinct gives a single value.
    auto ages = s.Table("people").Distinct().Pluck<int>("age");
    ASSERT_TRUE(ages);
    EXPECT_EQ(*ages, std::vector<int>{30});
    EXPECT_TRUE(*s.Table("people").Where("email = ?", "a@x").Exists());
    // An empty text in Where is a real comparison, unlike an empty field in an example. No row has
    // an empty e-mail, so nothing matches.
    EXPECT_FALSE(*s.Table("people").Where("email = ?", "").Exists());

    // The zero time is NULL; a time is UTC text to the second.
    auto rows = s.Rows("SELECT name, born, typeof(born) AS t FROM people ORDER BY id");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*(*rows)[0].Get<std::string>("born"), "1990-03-04 05:00:00");
    // Bob was inserted without a birth time, so his column holds NULL and not an empty text.
    EXPECT_EQ(*(*rows)[1].Get<std::string>("t"), "null");
    // Columns can be read by position as well as by name; 1 is born, and NULL turns back into the
    // zero time.
    EXPECT_EQ(*(*rows)[1].Get<Time>(1), kZeroTime);
    std::vector<Person> selected;
    // Select fills the record from the columns the query returns, so a query may name just the
    // ones it needs.
    ASSERT_TRUE(s.Select(selected, "SELECT name, age FROM people WHERE id = ?", b.ID));
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].Name, "bob");
    EXPECT_EQ(selected[0].Age, 30);
}

TEST_F(SqlTest, UpdateModes) {
    auto s = Connect();
    Person p{.Name = "alice", .Email = "a@x", .IsAdmin = true, .Age = 30};
    ASSERT_TRUE(s.Insert(p));
    // Reads the row again by id, so the checks look at what was stored and not at the record that
    // was passed in.
    auto read = [&] {
        Person r{.ID = p.ID};
        EXPECT_TRUE(*s.Table("people").Get(r));
        return r;
    };

    // Non-empty fields only: the emptied e-mail and the false flag keep their stored values.
    Person u{.ID = p.ID, .Name = "alice2", .Email = "", .IsAdmin = false, .Age = 0};
    ASSERT_TRUE(s.UpdateOne("people", u, UpdateMode::NonEmpty));
    Person r = read();
    EXPECT_EQ(r.Name, "alice2");
    EXPECT_EQ(r.Email, "a@x");
    EXPECT_TRUE(r.IsAdmin);
    EXPECT_EQ(r.Age, 30);

    // And every boolean: false is written, the empty text still is not.
    ASSERT_TRUE(s.UpdateOne("people", u, UpdateMode::NonEmptyAndBools));
    r = read();
    EXPECT_FALSE(r.IsAdmin);
    EXPECT_EQ(r.Email, "a@x");

    // Every column.
    ASSERT_TRUE(s.UpdateOne("people", u, UpdateMode::AllColumns));
    r = read();
    EXPECT_EQ(r.Email, "");
    EXPECT_EQ(r.Age, 0);

    // A row that does not exist: 0 rows, the store's failure text.
    Person gone{.ID = 999, .Name = "x"};
    auto n = s.UpdateByID("people", gone, UpdateMode::NonEmpty);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    auto st = s.UpdateOne("people", gone, UpdateMode::NonEmpty);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid number of affected rows (0) when updating");
    // Nothing to write still tells whether the row exists.
    EXPECT_TRUE(s.UpdateOne("people", Person{.ID = p.ID}, UpdateMode::NonEmpty));
    EXPECT_FALSE(s.UpdateOne("people", Person{.ID = 999}, UpdateMode::NonEmpty));

    // Update by conditions; refused without one.
    Person all{.Age = 41};
    auto c = s.Table("people").Where("id = ?", 1).Update(all, UpdateMode::NonEmpty);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, 1);
    EXPECT_EQ(read().Age, 41);
    // Without a condition the update would reach the whole table, so it comes back as an error.
    EXPECT_FALSE(s.Table("people").Update(all, UpdateMode::NonEmpty));
    // Set writes single columns by their database names, without a record.
    auto set = s.Table("people").Where("id = ?", p.ID).Set({{"email", ToValue("z@x")}});
    ASSERT_TRUE(set);
    EXPECT_EQ(read().Email, "z@x");
}

TEST_F(SqlTest, TransactionRollsBackWithAggregatedErrors) {
    // A failing step after a write: nothing stays, one-error form.
    auto r = engine_.Transact([](Session& s) -> Status {
        Person p{.Name = "ghost"};
        if (auto i = s.Insert(p); !i) return i;
        return Fail("boom");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "1 error occurred:\n\t* boom\n\n");
    // The insert itself succeeded, so a count of 0 proves that the rollback took it out. It also
    // frees the unique name "ghost" for the next block.
    EXPECT_EQ(Count("people"), 0);

    // The rollback fails too: two-error form.
    auto r2 = engine_.Transact([](Session& s) -> Status {
        Person p{.Name = "ghost"};
        if (auto i = s.Insert(p); !i) return i;
        (void)s.Exec("COMMIT");  // ends the transaction behind the layer's back
        return Fail("boom");
    });
    ASSERT_FALSE(r2);
    // The original failure comes first and the rollback's failure second. The COMMIT made by hand
    // has already saved the "ghost" row, so it stays in the table.
    EXPECT_EQ(r2.error().Text(), "2 errors occurred:\n\t* boom\n\t* cannot rollback - no transaction is active\n\n");

    // Values come back through a successful transaction.
    auto id = engine_.Transact([](Session& s) -> std::expected<std::int64_t, Error> {
        Person p{.Name = "real"};
        if (auto i = s.Insert(p); !i) return std::unexpected(i.error());
        return p.ID;
    });
    ASSERT_TRUE(id);
    // Two rows: "ghost", committed by hand above, and "real".
    EXPECT_EQ(Count("people"), 2);
}

// What a cache of reads relies on: every way of changing the database moves the count on, once
// the change has run and again once its transaction is over; reads never do.
TEST_F(SqlTest, WritesCountMovesOnWithEveryChangeAndNeverWithAReads) {
    // One action and whether it should move the count. Each runs on a new session, but they share
    // the table and run in order.
    struct Step {
        const char* what;
        std::function<void(Session&)> run;
        bool moves;
    };
    // The order matters: the refused write needs the row "one" from the insert before it. The last
    // three steps move the count although no row changes, even a script that merely selects. A
    // moved count therefore means that something may have changed, while an unmoved one means that
    // nothing did.
    const std::vector<Step> steps{
        {"a read outside a transaction", [](Session& s) { ASSERT_TRUE(s.Table("people").Count()); }, false},
        {"a read transaction",
         [](Session& s) {
             ASSERT_TRUE(s.Begin(TxMode::Read));
             ASSERT_TRUE(s.Table("people").Count());
             ASSERT_TRUE(s.Commit());
         },
         false},
        {"an empty write transaction",
         [](Session& s) {
             ASSERT_TRUE(s.Begin());
             ASSERT_TRUE(s.Commit());
         },
         false},
        {"an insert outside a transaction",
         [](Session& s) {
             Person p{.Name = "one"};
             ASSERT_TRUE(s.Insert(p));
         },
         true},
        {"an update that changes no row", [](Session& s) { ASSERT_TRUE(s.Exec("UPDATE people SET age = 1 WHERE 0")); },
         true},
        {"a write the table refuses",
         [](Session& s) { ASSERT_FALSE(s.Exec("INSERT INTO people (name) VALUES ('one')")); }, true},
        {"a script", [](Session& s) { ASSERT_TRUE(s.ExecScript("SELECT 1;")); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto s = Connect();
        // Taken after Connect, so that only the step itself lies between the two readings.
        const auto before = engine_.Writes();
        step.run(s);
        // Tests for a difference and not for an amount; how far one change moves the count is not
        // part of the contract.
        EXPECT_EQ(engine_.Writes() != before, step.moves);
    }

    // Inside a transaction: on the write, and again when it commits or rolls back.
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        auto s = Connect();
        ASSERT_TRUE(s.Begin());
        const auto begun = engine_.Writes();
        // The names differ in each round because Name is unique and the first round's row is kept.
        Person p{.Name = commit ? "kept" : "dropped"};
        ASSERT_TRUE(s.Insert(p));
        const auto written = engine_.Writes();
        EXPECT_NE(written, begun);
        ASSERT_TRUE(commit ? s.Commit() : s.Rollback());
        // The count has to move again at the end: a reader that looked between the write and the
        // commit still saw the old rows and must not keep them as current.
        EXPECT_NE(engine_.Writes(), written);
    }
    // A transaction that wrote and is left open is rolled back on release, and counted so.
    {
        // Declared outside the inner block, because the second reading must come after the session
        // is released.
        std::uint64_t written = 0;
        {
            auto s = Connect();
            ASSERT_TRUE(s.Begin());
            Person p{.Name = "left open"};
            ASSERT_TRUE(s.Insert(p));
            written = engine_.Writes();
        }
        EXPECT_NE(engine_.Writes(), written);
    }
    // One opened by hand ends with its COMMIT, which counts though it writes nothing itself.
    {
        auto s = Connect();
        // Exec goes round Begin, so the layer has to recognise the end of the transaction from the
        // statement itself.
        ASSERT_TRUE(s.Exec("BEGIN"));
        ASSERT_TRUE(s.Exec("INSERT INTO people (name) VALUES ('by hand')"));
        const auto written = engine_.Writes();
        ASSERT_TRUE(s.Exec("COMMIT"));
        EXPECT_NE(engine_.Writes(), written);
    }
}

// Checks that a session dropped with an open transaction leaves neither rows nor an open
// transaction for the next user.
TEST_F(SqlTest, ReleasedSessionRollsBack) {
    {
        auto s = Connect();
        ASSERT_TRUE(s.Begin());
        Person p{.Name = "left open"};
        ASSERT_TRUE(s.Insert(p));
    }
    EXPECT_EQ(Count("people"), 0);
    // The pooled connection is clean afterwards.
    auto s = Connect();
    EXPECT_FALSE(s.InTransaction());
    ASSERT_TRUE(s.Begin(TxMode::Read));
    ASSERT_TRUE(s.Commit());
    // With no transaction open, Rollback reports a failure instead of passing silently.
    EXPECT_FALSE(s.Rollback());
}

TEST_F(SqlTest, SecondConnectionReadsInsideATransaction) {
    // A store may read through another store on a connection of its own while its transaction is
    // open: the reader sees the last committed state and does not wait.
    {
        auto s = Connect();
        Person p{.Name = "committed"};
        ASSERT_TRUE(s.Insert(p));
    }
    auto r = engine_.Transact([&](Session& s) -> std::expected<std::int64_t, Error> {
        Person p{.Name = "pending"};
        if (auto i = s.Insert(p); !i) return std::unexpected(i.error());
        // A second session from the same engine has its own connection and is outside the
        // transaction, so "pending" is invisible to it.
        auto other = engine_.Connect();
        if (!other) return std::unexpected(other.error());
        return other->Table("people").Count();
    });
    ASSERT_TRUE(r) << r.error().Text();
    // Just "committed" is counted; the row from the open transaction shows up in the count of 2
    // after the commit.
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(Count("people"), 2);
    // And the same inside a read transaction.
    auto r2 = engine_.Read([&](Session& s) -> std::expected<std::int64_t, Error> {
        auto mine = s.Table("people").Count();
        if (!mine) return mine;
        auto other = engine_.Connect();
        if (!other) return std::unexpected(other.error());
        auto theirs = other->Table("people").Count();
        if (!theirs) return theirs;
        return *mine + *theirs;
    });
    ASSERT_TRUE(r2);
    // Each of the two connections counts 2 rows, and 2 + 2 is 4.
    EXPECT_EQ(*r2, 4);
}

TEST_F(SqlTest, StampsAndSoftDeletion) {
    auto s = Connect();
    Note a{.TestId = 7, .Text = "first"};
    Note b{.TestId = 7, .Text = "second"};
    Note c{.TestId = 8, .Text = "other"};
    ASSERT_TRUE(s.Insert(a));
    ASSERT_TRUE(s.Insert(b));
    ASSERT_TRUE(s.Insert(c));
    // The stamps are written back into the record on insert, just like the id.
    EXPECT_NE(a.CreatedAt, kZeroTime);
    EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
    EXPECT_EQ(a.DeletedAt, kZeroTime);

    // Marking: the row stays but reads leave it out unless asked.
    auto n = s.Table<Note>().Where("test_id = ?", 7).Delete(a);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    std::vector<Note> live;
    ASSERT_TRUE(s.Table<Note>().Where("test_id = ?", 7).OrderBy("id").Find(live));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].Text, "second");
    Note look{.Id = a.Id};
    EXPECT_FALSE(*s.Table<Note>().Get(look));
    EXPECT_EQ(*s.Table<Note>().Where("test_id = ?", 7).Count(), 1);
    std::vector<Note> withMarked;
    // Unscoped drops the filter on the deletion mark, so both rows with TestId 7 come back, the
    // marked one first by id.
    ASSERT_TRUE(s.Table<Note>().Unscoped().Where("test_id = ?", 7).OrderBy("id").Find(withMarked));
    ASSERT_EQ(withMarked.size(), 2u);
    EXPECT_NE(withMarked[0].DeletedAt, kZeroTime);
    // A marked row is not updated.
    Note upd{.Id = a.Id, .Text = "x"};
    EXPECT_FALSE(s.UpdateOne("note", upd, UpdateMode::NonEmptyAndBools));

    // Removing, marked or not.
    ASSERT_TRUE(s.Table<Note>().Unscoped().Delete(a));
    EXPECT_EQ(*s.Table("note").Count(), 2);
    // Without any condition a delete is refused.
    EXPECT_FALSE(s.Table<Note>().Delete<Note>());
    EXPECT_FALSE(s.Table("note").DeleteRows());
    auto emptyExample = s.Table<Note>().Delete(Note{});  // matches nothing, as a lookup would
    ASSERT_TRUE(emptyExample);
    EXPECT_EQ(*emptyExample, 0);
    EXPECT_EQ(*s.Table("note").Count(), 2);

    // Update writes the flags and renews the change time, never the creation time.
    Note edit{.Id = b.Id, .CreatedAt = Time{std::chrono::seconds{5}}, .Text = "", .IsEdit = true};
    ASSERT_TRUE(s.UpdateOne("note", edit, UpdateMode::NonEmptyAndBools));
    Note back{.Id = b.Id};
    ASSERT_TRUE(*s.Table<Note>().Get(back));
    EXPECT_TRUE(back.IsEdit);
    EXPECT_EQ(back.Text, "second");
    EXPECT_EQ(back.CreatedAt, b.CreatedAt);
}

// The same table grown by two columns, one of them not NULL with a default.
struct NoteV2 {
    std::int64_t Id = 0;
    Time CreatedAt{};
    Time UpdatedAt{};
    Time DeletedAt{};
    std::int64_t TestId = 0;
    std::string Text{};
    bool IsEdit = false;
    std::int64_t TestVersionNr = 0;
    // The member starts as false while the column's default is 1, so a true read from an old row
    // can only have come from the database.
    bool IsCase = false;

    static Mapping<NoteV2> SqlMapping() {
        // The name is written out because this record must map to the existing table of Note.
        return Mapping<NoteV2>("note")
            .Field("Id", &NoteV2::Id, "autoincr")
            .Field("CreatedAt", &NoteV2::CreatedAt, "created")
            .Field("UpdatedAt", &NoteV2::UpdatedAt, "updated")
            .Field("DeletedAt", &NoteV2::DeletedAt, "deleted")
            .Field("TestId", &NoteV2::TestId, "index")
            .Field("Text", &NoteV2::Text)
            .Field("IsEdit", &NoteV2::IsEdit, "not null default 0")
            .Field("TestVersionNr", &NoteV2::TestVersionNr)
            .Field("IsCase", &NoteV2::IsCase, "not null default 1");
    }
};

TEST_F(SqlTest, CreateOrExtendTable) {
    auto s = Connect();
    auto cols = s.TableColumns("note");
    ASSERT_TRUE(cols);
    // Columns are listed in the order of the mapping, under their snake-case names.
    EXPECT_EQ(*cols,
              (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "test_id", "text", "is_edit"}));
    // The created columns carry their attributes.
    auto rows = s.Rows("SELECT sql FROM sqlite_master WHERE name = 'note'");
    ASSERT_TRUE(rows);
    std::string ddl = *(*rows)[0].Get<std::string>(0);
    EXPECT_NE(ddl.find("\"id\" integer PRIMARY KEY AUTOINCREMENT"), std::string::npos) << ddl;
    EXPECT_NE(ddl.find("\"is_edit\" boolean NOT NULL DEFAULT 0"), std::string::npos) << ddl;

    // Inserted before the table grows, to show that old rows survive and receive values for the
    // new columns.
    Note kept{.TestId = 3, .Text = "kept"};
    ASSERT_TRUE(s.Insert(kept));
    ASSERT_TRUE(s.CreateOrExtendTable<NoteV2>());
    ASSERT_TRUE(s.CreateOrExtendTable<NoteV2>());  // a second run changes nothing
    cols = s.TableColumns("note");
    ASSERT_TRUE(cols);
    // Seven columns from Note plus the two added ones.
    EXPECT_EQ(cols->size(), 9u);
    NoteV2 back{.Id = kept.Id};
    ASSERT_TRUE(*s.Table<NoteV2>().Get(back));
    EXPECT_EQ(back.Text, "kept");
    EXPECT_TRUE(back.IsCase);  // the default filled the existing row
    EXPECT_EQ(back.TestVersionNr, 0);
    // The older record still works on the wider table.
    ASSERT_TRUE(s.CreateOrExtendTable<Note>());
    EXPECT_EQ(*s.Table("note").Count(), 1);
    auto idx = s.Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_note_test_id'");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->size(), 1u);
}

TEST_F(SqlTest, SplitInsertsAndInListsBeyondTheParameterLimit) {
    auto s = Connect();
    ASSERT_TRUE(s.Begin());
    // Six columns per row: 2500 rows need at least 16 statements.
    std::vector<Person> people;
    // Ages run from 0 to 6 in turn; the checks on distinct ages and on age 3 below rely on that.
    for (int i = 0; i < 2500; ++i)
        people.push_back(Person{.Name = "p" + std::to_string(i), .Email = "e", .Age = i % 7});
    ASSERT_TRUE(s.InsertAll("people", people));
    ASSERT_TRUE(s.Commit());
    // Ids are written back in list order even though the rows go out in several statements.
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(people[i].ID, i + 1) << i;
    EXPECT_EQ(Count("people"), 2500);
    Person check{.ID = people[1234].ID};
    ASSERT_TRUE(*s.Table("people").Get(check));
    EXPECT_EQ(check.Name, "p1234");

    // 1500 names (with a repeat and an unknown one) in one lookup, ordered across the chunks.
    std::vector<std::string> names;
    // 3 and 2500 share no factor, so the 1500 names are all different although the numbers wrap: i
    // = 834 gives 2502, hence "p2". With "p0" again and "nobody" the list has 1502 entries that
    // match 1500 rows.
    for (int i = 0; i < 1500; ++i) names.push_back("p" + std::to_string(i * 3 % 2500));
    names.push_back("p0");
    names.push_back("nobody");
    std::vector<Person> found;
    ASSERT_TRUE(s.Table("people").In("name", names).OrderByDesc("id").Find(found));
    ASSERT_EQ(found.size(), 1500u);
    // Strictly falling ids prove two things: the chunks were merged into one order, and the
    // repeated name did not give its row twice.
    for (std::size_t i = 1; i < found.size(); ++i) ASSERT_GT(found[i - 1].ID, found[i].ID);
    EXPECT_EQ(*s.Table("people").In("name", names).Count(), 1500);
    Person top;
    // The highest id may sit in any chunk, so First has to compare the chunks and not stop at the
    // first hit.
    ASSERT_TRUE(*s.Table("people").In("name", names).OrderByDesc("id").First(top));
    EXPECT_EQ(top.ID, found.front().ID);
    // The e-mail fits every row and age 3 fits many, the first of them people[3]. When several
    // rows match, Get returns the one with the lowest id.
    Person lowest{.Email = "e"};
    ASSERT_TRUE(*s.Table("people").Where("age = ?", 3).Get(lowest));
    EXPECT_EQ(lowest.ID, people[3].ID);
    Person absent{.Email = "e"};
    EXPECT_FALSE(*s.Table("people").Where("age = ?", 99).Get(absent));
    auto ids =
        s.Table("people").In("name", names).Where("age = ?", 0).Distinct().OrderBy("id").Pluck<std::int64_t>("id");
    ASSERT_TRUE(ids);
    // The expected number comes from the rows already found, counting those with age 0, and not
    // from a second query.
    std::size_t zeros = 0;
    for (const auto& p : found) zeros += p.Age == 0;
    EXPECT_EQ(ids->size(), zeros);
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
    auto distinctAges = s.Table("people").In("name", names).Distinct().Pluck<int>("age");
    ASSERT_TRUE(distinctAges);
    // The same ages occur in different chunks, so duplicates have to be removed again after
    // merging; 0 to 6 makes seven.
    EXPECT_EQ(distinctAges->size(), 7u);
    std::vector<Person> limited;
    // The limit applies to the merged result and not to each chunk, and it has to follow the
    // sorting.
    ASSERT_TRUE(s.Table("people").In("name", names).OrderBy("name").Limit(3).Find(limited));
    ASSERT_EQ(limited.size(), 3u);
    // The set gives the expected order: it sorts text byte by byte and drops the repeat. The first
    // three are "p0", "p1001" and "p1002", since "p1", "p10", "p100" and "p1000" are not in the
    // list.
    std::set<std::string> sorted(names.begin(), names.end());
    sorted.erase("nobody");
    auto it = sorted.begin();
    for (const auto& p : limited) EXPECT_EQ(p.Name, *it++);

    // An empty list matches nothing, also for deletes.
    std::vector<std::string> empty;
    std::vector<Person> none;
    ASSERT_TRUE(s.Table("people").In("name", empty).Find(none));
    EXPECT_TRUE(none.empty());
    // An empty list still counts as a condition, so the delete is accepted and removes nothing
    // instead of being refused or clearing the table.
    EXPECT_EQ(*s.Table("people").In("name", empty).DeleteRows(), 0);

    // Delete 2000 ids in one call.
    std::vector<std::int64_t> del;
    for (int i = 0; i < 2000; ++i) del.push_back(people[i].ID);
    auto n = s.Table("people").In("id", del).DeleteRows();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2000);
    EXPECT_EQ(Count("people"), 500);
}

// Stored as its number; a query by hand below compares the column with 3 for Blue.
enum class Color : int { None = 0, Red = 2, Blue = 3 };

// Covers the kinds of field the other records lack: floating point, bytes, an enum, an optional
// and a narrow integer.
struct Typed {
    std::int64_t ID = 0;
    double Ratio = 0;
    Blob Hash{};
    Color Tint = Color::None;
    // Keeps NULL and the empty text apart: no value is NULL, while "" is stored as text.
    std::optional<std::string> Maybe{};
    std::uint8_t Small = 0;

    static Mapping<Typed> SqlMapping() {
        return Mapping<Typed>("typed")
            .Field("ID", &Typed::ID)
            .Field("Ratio", &Typed::Ratio)
            .Field("Hash", &Typed::Hash)
            .Field("Tint", &Typed::Tint)
            .Field("Maybe", &Typed::Maybe)
            .Field("Small", &Typed::Small);
    }
};

TEST_F(SqlTest, StatementCounterSeesThisThreadsStatements) {
    // Counters can be nested; both see the statements run while they are alive. The fixture's
    // table creation came earlier and is not counted.
    StatementCounter outer;
    {
        StatementCounter inner;
        auto st = engine_.Transact([](Session& s) -> Status {
            Person p{.Name = "ann", .Email = "a@x", .Age = 3};
            if (auto r = s.Insert(p); !r) return r;
            std::vector<Person> more{Person{.Name = "bob"}, Person{.Name = "cid"}};
            return s.InsertAll("people", more);  // one statement: it fits the parameter limit
        });
        ASSERT_TRUE(st) << st.error().Text();
        // One Insert and one InsertAll make two statements. Beginning and committing are counted
        // as a transaction, not as statements.
        EXPECT_EQ(inner.Statements(), 2) << inner.Report();
        EXPECT_EQ(inner.Transactions(), 1);
        EXPECT_EQ(inner.Repeats(), 0);
        // Texts holds the statements with their values filled in, which is what lets the counter
        // tell a repeated look-up from one with another value.
        EXPECT_NE(inner.Texts()[0].find("'ann'"), std::string::npos) << "parameters are written in";
    }
    auto s = Connect();
    Person a{.Name = "ann"}, b{.Name = "ann"}, c{.Name = "bob"};
    ASSERT_TRUE(*s.Table("people").Get(a));
    ASSERT_TRUE(*s.Table("people").Get(b));
    ASSERT_TRUE(*s.Table("people").Get(c));
    ASSERT_TRUE(s.Exec("UPDATE people SET age = ? WHERE name = ?", 4, "bob"));
    // The outer one saw the inner one's statements too; the same look-up twice is a repeat,
    // another name is not.
    EXPECT_EQ(outer.Statements(), 6) << outer.Report();
    EXPECT_EQ(outer.Transactions(), 1);
    EXPECT_EQ(outer.Repeats(), 1) << outer.Report();
    EXPECT_NE(outer.Report().find("6 statements in 1 transactions"), std::string::npos);

    // Another thread's statements stay its own.
    std::int64_t theirs = -1;
    std::thread other([&] {
        StatementCounter mine;
        auto t = engine_.Connect();
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->Table("people").Count());
        theirs = mine.Statements();
    });
    other.join();
    EXPECT_EQ(theirs, 1);
    EXPECT_EQ(outer.Statements(), 6);
}

TEST_F(SqlTest, TypedValuesRoundTrip) {
    auto s = Connect();
    ASSERT_TRUE(s.CreateOrExtendTable<Typed>());
    std::vector<Typed> rows{
        {.Ratio = 0.5, .Hash = {0, 1, 255}, .Tint = Color::Red, .Maybe = "x", .Small = 7},
        {.ID = 100, .Tint = Color::Blue},
        {.Maybe = ""},
    };
    ASSERT_TRUE(s.InsertAll("typed", rows));
    EXPECT_EQ(rows[0].ID, 1);
    EXPECT_EQ(rows[1].ID, 100);
    EXPECT_EQ(rows[2].ID, 101);
    std::vector<Typed> back;
    ASSERT_TRUE(s.Table("typed").OrderBy("id").Find(back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].Ratio, 0.5);
    EXPECT_EQ(back[0].Hash, (Blob{0, 1, 255}));
    EXPECT_EQ(back[0].Tint, Color::Red);
    EXPECT_EQ(back[0].Maybe, std::optional<std::string>("x"));
    EXPECT_EQ(back[0].Small, 7);
    EXPECT_FALSE(back[1].Maybe.has_value());  // NULL
    EXPECT_EQ(back[2].Maybe, std::optional<std::string>(""));
    // By example: an enum is a number like any other; an empty optional places no condition.
    Typed ex{.Tint = Color::Blue};
    ASSERT_TRUE(*s.Table("typed").Get(ex));
    EXPECT_EQ(ex.ID, 100);
    // A stored value out of the field's range is a read failure, not a wrapped number.
    ASSERT_TRUE(s.Exec("UPDATE typed SET small = 300 WHERE id = 1"));
    std::vector<Typed> bad;
    auto r = s.Table("typed").Where("id = ?", 1).Find(bad);
    ASSERT_FALSE(r);
    // The message names table and column, so the bad value can be traced.
    EXPECT_NE(r.error().Text().find("typed.small"), std::string::npos) << r.error().Text();

    // The parameters of a piece of SQL, passed as one list, take their places among the others.
    const std::string piece = "SELECT id FROM typed WHERE id IN (?, ?)";
    std::vector<Typed> picked;
    // Values(1, 100) fills the two marks inside the piece and the colour fills the last one. Rows
    // 1 and 100 pass the id test, but row 1 is Red, which leaves row 100.
    ASSERT_TRUE(s.Select(picked, "SELECT * FROM typed WHERE id IN (" + piece + ") AND tint = ? ORDER BY id",
                         Values(1, 100), static_cast<int>(Color::Blue)));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].ID, 100);
    // An empty list adds no parameter, so only 1 and "x" are counted.
    EXPECT_EQ(Values(std::vector<Value>{}, 1, "x").size(), 2u);
}

TEST_F(SqlTest, PathIsNotReadAsAURI) {
    // In a SQLite URI the question mark, the hash and %20 have special meanings, and the path
    // would be cut or decoded. The file must turn up under the literal name.
    TempDir odd("odd?x=1#frag%20");
    fs::path file = odd.Path() / "qrv.db";
    auto e = Engine::Open(file.string());
    ASSERT_TRUE(e) << e.error().Text();
    auto s = e->Connect();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->CreateOrExtendTable<Person>());
    EXPECT_TRUE(fs::exists(file));
    auto fk = s->Rows("PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    // SQLite keeps this switch per connection, so the engine has to set it on those it opens.
    EXPECT_EQ(*(*fk)[0].Get<int>(0), 1);
    auto jm = s->Rows("PRAGMA journal_mode");
    // Write-ahead logging lets readers go on beside a writer, which the test with a second
    // connection inside a transaction depends on.
    EXPECT_EQ(*(*jm)[0].Get<std::string>(0), "wal");
    auto sy = s->Rows("PRAGMA synchronous");
    EXPECT_EQ(*(*sy)[0].Get<int>(0), 2);  // FULL
    auto bt = s->Rows("PRAGMA busy_timeout");
    // Milliseconds, the value used when Open is given no options; the busy tests pass 200 instead.
    EXPECT_EQ(*(*bt)[0].Get<int>(0), 5000);
}

TEST_F(SqlTest, ForeignKeysAreEnforced) {
    auto s = Connect();
    ASSERT_TRUE(
        s.ExecScript("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                     "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"));
    // No parent row exists, so id 5 points nowhere and the insert must fail with SQLite's own
    // message.
    auto r = s.Exec("INSERT INTO child (parent_id) VALUES (?)", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "FOREIGN KEY constraint failed");
}

TEST_F(SqlTest, SixteenWritersAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kEach = 15;
    std::atomic<int> failures{0};
    // One slot per thread, sized before the threads start, so no two threads write to the same
    // string and no lock is needed.
    std::vector<std::string> messages(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Read, then write what was read: the pattern that fails late without IMMEDIATE.
                auto r = engine_.Transact([&](Session& s) -> Status {
                    auto n = s.Table("people").Count();
                    if (!n) return std::unexpected(n.error());
                    // Age records the count this transaction read, which the last check uses to
                    // prove that the writers ran one after another.
                    Person p{.Name = "t" + std::to_string(t) + "-" + std::to_string(i), .Age = static_cast<int>(*n)};
                    if (auto in = s.Insert(p); !in) return in;
                    // Uses the id that the insert just wrote back into p.
                    Note note{.TestId = p.ID, .Text = "x"};
                    return s.Insert(note);
                });
                if (!r) {
                    ++failures;
                    messages[t] = r.error().Text();
                }
                // Plain statements outside a transaction must wait their turn too.
                auto s = engine_.Connect();
                if (!s || !s->Exec("UPDATE people SET email = ? WHERE id = ?", "u", 1)) ++failures;
            }
        });
    }
    // The messages are plain strings, so they may be read only after all threads have been joined.
    for (auto& th : threads) th.join();
    for (const auto& m : messages) EXPECT_EQ(m, "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Count("people"), kThreads * kEach);
    EXPECT_EQ(Count("note"), kThreads * kEach);
    // Each writer saw every earlier commit: the counts read are all distinct.
    auto s = Connect();
    auto ages = s.Table("people").Distinct().Pluck<int>("age");
    ASSERT_TRUE(ages);
    // Run one at a time, the 240 transactions read the counts 0 to 239, each once. Two that
    // overlapped would have read the same number and left fewer distinct ages.
    EXPECT_EQ(ages->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SqlBusy, WriteOnASecondConnectionInsideAWriteTransactionTimesOut) {
    TempDir dir("busy");
    // A short time-out, because the test has to wait it out in full.
    auto e = Engine::Open((dir.Path() / "qrv.db").string(), EngineOptions{.busyTimeoutMs = 200});
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Run([](Session& s) { return s.CreateOrExtendTable<Person>(); }));
    // The second write waits for a lock that this same thread gives up only after the lambda
    // returns. It can therefore end only by timing out, never by succeeding.
    auto r = e->Transact([&](Session& s) -> Status {
        Person p{.Name = "first"};
        if (auto i = s.Insert(p); !i) return i;
        auto other = e->Connect();
        if (!other) return std::unexpected(other.error());
        Person q{.Name = "second"};
        auto w = other->Insert(q);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_TRUE(w.error().Busy());
            EXPECT_EQ(w.error().Text(), "database is locked");
        }
        // The failure on the other connection does not harm this transaction: returning success
        // still commits "first".
        return {};
    });
    ASSERT_TRUE(r) << r.error().Text();
    auto s = e->Connect();
    EXPECT_EQ(*s->Table("people").Count(), 1);
}

// A write transaction that cannot begin within the busy time-out, behind a writer of this
// engine (the process's queue of writers) or of another engine on the same file (SQLite's
// lock, as another process meets it), fails with an error that says it was busy; nothing of it
// is written.
TEST(SqlBusy, AWriteTransactionBehindAnotherWriterFailsAsBusy) {
    TempDir dir("busytx");
    const std::string path = (dir.Path() / "qrv.db").string();
    auto e = Engine::Open(path, EngineOptions{.busyTimeoutMs = 200});
    auto other = Engine::Open(path, EngineOptions{.busyTimeoutMs = 200});
    ASSERT_TRUE(e && other);
    ASSERT_TRUE(e->Run([](Session& s) { return s.CreateOrExtendTable<Person>(); }));
    // Copying an Engine gives another handle to the same engine, so the first case waits in the
    // queue shared with e, while the second meets the lock on the file.
    const struct {
        const char* behind;
        Engine waiting;
    } cases[] = {{"a writer of the same engine", *e}, {"a writer of another engine", *other}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behind);
        auto held = e->Transact([&](Session& s) -> Status {
            // The name includes the case, since both holders are committed and Name is unique.
            Person p{.Name = std::string("holder behind ") + c.behind};
            if (auto i = s.Insert(p); !i) return i;
            auto w = c.waiting.Transact([](Session& s2) -> Status {
                Person q{.Name = "waiter"};
                return s2.Insert(q);
            });
            EXPECT_FALSE(w);
            if (!w) {
                EXPECT_TRUE(w.error().Busy()) << w.error().Text() << " code " << w.error().code;
                EXPECT_EQ(w.error().Text(), "database is locked");
            }
            return {};
        });
        ASSERT_TRUE(held) << held.error().Text();
    }
    auto s = e->Connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->Table("people").Where("name = ?", "waiter").Count(), 0);
    // A failure inside a transaction keeps its kind through the aggregated form.
    EXPECT_TRUE(Aggregate(Error("database is locked", SQLITE_BUSY), std::nullopt).Busy());
    EXPECT_TRUE(Error("database table is locked", SQLITE_LOCKED_SHAREDCACHE).Busy());
    EXPECT_FALSE(Aggregate(Error("disk I/O error", SQLITE_IOERR_WRITE)).Busy());
}

TEST(SqlCrash, KilledWriterLeavesAnIntactDatabase) {
    TempDir dir("crash");
    std::string path = (dir.Path() / "qrv.db").string();
    {
        // The block closes the parent's engine before the fork, because SQLite connections must
        // not be carried into a child process.
        auto e = Engine::Open(path);
        ASSERT_TRUE(e);
        auto s = e->Connect();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->CreateOrExtendTable<Person>());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child opens its own engine and writes batches until it is killed. It leaves only through
    // _exit, which skips the exit handlers and destructors inherited from the parent, among them
    // the one that deletes the folder. The codes 3, 4 and 5 tell a failed open, transaction and
    // report apart.
    if (pid == 0) {
        close(fds[0]);
        auto e = Engine::Open(path);
        if (!e) _exit(3);
        for (std::int64_t i = 1;; ++i) {
            auto r = e->Transact([&](Session& s) -> Status {
                std::vector<Person> batch;
                for (int k = 0; k < 20; ++k)
                    batch.push_back(Person{.Name = std::to_string(i) + "-" + std::to_string(k)});
                return s.InsertAll("people", batch);
            });
            if (!r) _exit(4);
            // Reported only after the commit returned.
            if (write(fds[1], &i, sizeof i) != sizeof i) _exit(5);
        }
    }
    // While the parent held its own write end open, the reads below would never see the end of the
    // pipe after the child's death and would block for good.
    close(fds[1]);
    // Holds the number of the last batch reported as committed. The loop also stops if the child
    // ends early, since read then returns 0.
    std::int64_t committed = 0, v = 0;
    while (committed < 30 && read(fds[0], &v, sizeof v) == sizeof v) committed = v;
    kill(pid, SIGKILL);
    // Commits the child reported while the signal was on its way.
    while (read(fds[0], &v, sizeof v) == sizeof v) committed = v;
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    // True only if the signal ended the child; an early _exit fails here and shows its status.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_GE(committed, 30);

    // Opening the file again makes SQLite recover from the log the killed process left behind.
    auto e = Engine::Open(path);
    ASSERT_TRUE(e) << e.error().Text();
    auto s = e->Connect();
    ASSERT_TRUE(s);
    auto ic = s->Rows("PRAGMA integrity_check");
    ASSERT_TRUE(ic);
    EXPECT_EQ(*(*ic)[0].Get<std::string>(0), "ok");
    auto n = s->Table("people").Count();
    ASSERT_TRUE(n);
    // At least, not exactly: the child may have committed one more batch and died before reporting
    // it. With 30 reported batches there must be 600 rows or more.
    EXPECT_GE(*n, committed * 20);
    EXPECT_EQ(*n % 20, 0);  // no half transaction
}

}  // namespace
}  // namespace qrv::platform::sql
