// Inserting and looking up rows through the SQLite layer against the same statements written
// directly on the sqlite3 API, in one run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace sql = qrv::platform::sql;
namespace fs = std::filesystem;

namespace {

// Both sides insert this many rows and then look up the same number. Keep it from being a multiple
// of 7919, since nameOf relies on the two having no common factor.
constexpr int kRows = 10000;
constexpr int kRounds = 9;

// The designated initializers below must name members in this declaration order. Members they
// leave out keep their defaults, so ID is 0 until a row has been written or read.
struct Item {
    std::int64_t ID = 0;
    std::string Name{};
    std::string Description{};
    std::int64_t ProjectID = 0;
    bool Done = false;
    sql::Time CreationDate{};

    // A field added here must also go into kCreate, kInsert, kLookup and the bind and column calls
    // in runRaw, or the two sides stop doing equal work.
    static sql::Mapping<Item> SqlMapping() {
        return sql::Mapping<Item>("items")
            .Field("ID", &Item::ID, "autoincr")
            .Field("Name", &Item::Name)
            .Field("Description", &Item::Description)
            .Field("ProjectID", &Item::ProjectID)
            .Field("Done", &Item::Done)
            .Field("CreationDate", &Item::CreationDate);
    }
};

const char* kCreate =
    "CREATE TABLE \"items\" (\"id\" integer PRIMARY KEY AUTOINCREMENT, \"name\" text, \"description\" text, "
    "\"project_id\" integer, \"done\" boolean, \"creation_date\" datetime);"
    "CREATE INDEX idx_items_name ON items (name);";
// The statements the layer writes for Insert and for a lookup by name.
const char* kInsert =
    "INSERT INTO \"items\" (\"name\",\"description\",\"project_id\",\"done\",\"creation_date\") VALUES (?,?,?,?,?)";
// The column order fixes the indexes 0 to 5 that runRaw reads.
const char* kLookup =
    "SELECT \"id\",\"name\",\"description\",\"project_id\",\"done\",\"creation_date\" FROM \"items\" WHERE "
    "\"name\"=? ORDER BY \"id\" LIMIT 1";

// Multiplying by 7919 modulo kRows visits each number below kRows once in scattered order: 0, 1, 2
// give item-0, item-7919, item-5838. Names are therefore unique, and a lookup matches exactly one
// row. The int product would overflow once i passes 271181.
std::string nameOf(int i) { return "item-" + std::to_string(i * 7919 % kRows); }
sql::Time timeOf(int i) { return sql::Time{std::chrono::seconds{1500000000 + i}}; }

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Times {
    double insert = 0, lookup = 0;
};

// Never returns, so callers may use a checked result straight after the test.
void die(const char* what) {
    std::fprintf(stderr, "bench sql: %s\n", what);
    std::exit(1);
}

Times runLayer(const fs::path& file) {
    auto e = sql::Engine::Open(file.string());
    if (!e) die(e.error().Text().c_str());
    auto s = e->Connect();
    if (!s) die("connect");
    if (!s->ExecScript(kCreate)) die("create");
    Times t;
    // The clock starts after the schema exists and stops after the commit, so writing the
    // transaction out counts as insert time.
    auto t0 = Clock::now();
    if (!s->Begin()) die("begin");
    for (int i = 0; i < kRows; ++i) {
        Item it{.Name = nameOf(i),
                .Description = "a task to do",
                .ProjectID = i % 50 + 1,
                .Done = i % 2 == 0,
                .CreationDate = timeOf(i)};
        if (!s->Insert("items", it)) die("insert");
    }
    if (!s->Commit()) die("commit");
    t.insert = since(t0);
    t0 = Clock::now();
    if (!s->Begin(sql::TxMode::Read)) die("begin");
    std::int64_t sum = 0;
    for (int i = 0; i < kRows; ++i) {
        Item it{.Name = nameOf(i)};
        auto f = s->Table("items").Get(it);
        // The first test catches a failed call, the second a false result from one that succeeded.
        if (!f || !*f) die("lookup");
        sum += it.ID + it.ProjectID;
    }
    if (!s->Commit()) die("commit");
    t.lookup = since(t0);
    if (sum == 0) die("nothing read");
    return t;
}

Times runRaw(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        die("open");
    sqlite3_busy_timeout(db, 5000);
    // These run before any BEGIN because SQLite ignores foreign_keys inside a transaction and
    // cannot switch to WAL there.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;", nullptr,
                 nullptr, nullptr);
    if (sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) die("create");
    Times t;
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* sel = nullptr;
    auto t0 = Clock::now();
    // One transaction covers the whole loop. Without it each insert would commit, and with
    // synchronous FULL also sync, by itself.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Compiled once and reused for all rows, inside the timed part.
    if (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr) != SQLITE_OK) die("prepare");
    for (int i = 0; i < kRows; ++i) {
        Item it{.Name = nameOf(i),
                .Description = "a task to do",
                .ProjectID = i % 50 + 1,
                .Done = i % 2 == 0,
                .CreationDate = timeOf(i)};
        std::string created = sql::FormatTime(it.CreationDate);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the strings must outlive
        // the step. The next pass binds new ones before stepping again.
        sqlite3_bind_text(ins, 1, it.Name.data(), static_cast<int>(it.Name.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, it.Description.data(), static_cast<int>(it.Description.size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 3, it.ProjectID);
        sqlite3_bind_int64(ins, 4, it.Done ? 1 : 0);
        sqlite3_bind_text(ins, 5, created.data(), static_cast<int>(created.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) die("insert");
        // A finished statement must be reset before new values can be bound.
        sqlite3_reset(ins);
        it.ID = sqlite3_last_insert_rowid(db);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t.insert = since(t0);
    t0 = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v3(db, kLookup, -1, SQLITE_PREPARE_PERSISTENT, &sel, nullptr) != SQLITE_OK) die("prepare");
    std::int64_t sum = 0;
    for (int i = 0; i < kRows; ++i) {
        Item it{.Name = nameOf(i)};
        sqlite3_bind_text(sel, 1, it.Name.data(), static_cast<int>(it.Name.size()), SQLITE_STATIC);
        if (sqlite3_step(sel) != SQLITE_ROW) die("lookup");
        it.ID = sqlite3_column_int64(sel, 0);
        it.Name = reinterpret_cast<const char*>(sqlite3_column_text(sel, 1));
        it.Description = reinterpret_cast<const char*>(sqlite3_column_text(sel, 2));
        it.ProjectID = sqlite3_column_int64(sel, 3);
        it.Done = sqlite3_column_int64(sel, 4) != 0;
        auto created = sql::ParseTime(reinterpret_cast<const char*>(sqlite3_column_text(sel, 5)));
        if (created) it.CreationDate = *created;
        // Column text pointers die with the reset, so the strings are copied and the time parsed
        // before it.
        sqlite3_reset(sel);
        sum += it.ID + it.ProjectID;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t.lookup = since(t0);
    // Statements go first, as sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    // Ids start at 1 in a new file and ProjectID runs from 1 to 50, so rows that were really read
    // give a positive sum.
    if (sum == 0) die("nothing read");
    return t;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "bench-sql-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    fs::path dir = tmpl;
    // Starting values far above any real time, so the first round replaces them.
    Times bestLayer{1e18, 1e18}, bestRaw{1e18, 1e18};
    for (int r = 0; r < kRounds; ++r) {
        // Alternate the order so that neither side always runs on a warmer cache.
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs layer then raw, round 1 raw then layer.
            bool layerSide = (side == 0) == (r % 2 == 0);
            // A new file for each run, such as layer0.db and raw0.db, lets kCreate succeed and ids
            // start afresh.
            fs::path file = dir / (std::string(layerSide ? "layer" : "raw") + std::to_string(r) + ".db");
            Times t = layerSide ? runLayer(file) : runRaw(file);
            Times& best = layerSide ? bestLayer : bestRaw;
            // The two minimums are kept separately and may come from different rounds.
            best.insert = std::min(best.insert, t.insert);
            best.lookup = std::min(best.lookup, t.lookup);
        }
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the results still get printed.
    fs::remove_all(dir, ec);
    std::printf("rows: %d, best of %d rounds\n", kRows, kRounds);
    std::printf("insert: layer %.2f ms, raw %.2f ms (%.2f)\n", bestLayer.insert, bestRaw.insert,
                bestLayer.insert / bestRaw.insert);
    std::printf("lookup: layer %.2f ms, raw %.2f ms (%.2f)\n", bestLayer.lookup, bestRaw.lookup,
                bestLayer.lookup / bestRaw.lookup);
    // Adding before dividing weights each phase by its duration: 12 + 18 ms against 10 + 15 ms
    // gives 1.20. The ratio is only printed and does not affect the exit status.
    double ratio = (bestLayer.insert + bestLayer.lookup) / (bestRaw.insert + bestRaw.lookup);
    std::printf("sql: ratio %.2f (aim ≤ 1.3)\n", ratio);
    return 0;
}
