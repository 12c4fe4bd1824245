// Saving case protocols through the protocol store against inserting the same rows with the raw
// sqlite3 API, one transaction per protocol on both sides, in one run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/test/protocol.h"
#include "platform/sql/migrate.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/protocols_sql.h"

namespace sql = qrv::platform::sql;
namespace test = qrv::domain::test;
namespace fs = std::filesystem;
using qrv::domain::duration::Duration;
using qrv::domain::id::ActorID;
using qrv::domain::id::ProjectID;
using qrv::domain::id::TestID;
using qrv::domain::id::TestVersionID;

namespace {

// With 50 steps and 2 preconditions each protocol is 53 rows, so one run of either side inserts
// 53,000 rows in 1,000 transactions.
constexpr int kProtocols = 1000;
constexpr int kSteps = 50;
constexpr int kPreconditions = 2;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Wall time (what the ratio compares; with durable commits mostly the disk's syncs) and the
// process's processor time (the work of each side itself).
struct Took {
    double wall = 0;
    double cpu = 0;
};
// Creating a Timer starts both clocks through the member initialisers. Stop() only reads them, so
// it can be called more than once, each time counting from the creation.
struct Timer {
    Clock::time_point wall = Clock::now();
    std::clock_t cpu = std::clock();
    Took Stop() const { return {since(wall), static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC}; }
};

// std::exit does not unwind the stack, so main's removal of the work folder is not reached and the
// databases stay on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "protocol-save: %s\n", what.c_str());
    std::exit(1);
}

// A database with the schema and one user's project with one test case version and its
// preconditions; gives the precondition row ids.
std::vector<std::int64_t> prepare(const fs::path& file, sql::Engine& engine) {
    auto e = sql::Engine::Open(file.string());
    if (!e) die(e.error().Text());
    // Hands the opened engine to the caller through the reference; the return value is kept for
    // the precondition ids.
    engine = *e;
    auto m = sql::Migrate(engine, fs::path(QRV_SOURCE_DIR) / "resources" / "migrations" / "sqlite3");
    if (m.failure) die(m.failure->Text());
    std::vector<std::int64_t> preconditions;
    // The rows go in parents first, because each names the id of an earlier one. The ids are fixed
    // at 1 so that runRaw can bind them as constants.
    auto st = engine.Transact([&](sql::Session& s) -> sql::Status {
        for (const char* q :
             {"INSERT INTO owners (id, name) VALUES (1, 'anna')", "INSERT INTO users (id, name) VALUES (1, 'anna')",
              "INSERT INTO projects (id, owner_id, name) VALUES (1, 1, 'Shop')",
              "INSERT INTO test_cases (id, project_id, name) VALUES (1, 1, 'Login')",
              "INSERT INTO test_case_versions (id, test_case_id, version_nr) VALUES (1, 1, 1)"}) {
            if (auto r = s.Exec(q); !r) return std::unexpected(r.error());
        }
        // Gives the ids 1 and 2 in every file, which is why protocols built from one database's
        // ids fit all the others.
        for (int i = 0; i < kPreconditions; ++i) {
            if (auto r = s.Exec("INSERT INTO test_case_preconditions (id, test_version, content) VALUES (?, 1, ?)",
                                i + 1, "precondition " + std::to_string(i));
                !r)
                return std::unexpected(r.error());
            preconditions.push_back(i + 1);
        }
        return {};
    });
    if (!st) die(st.error().Text());
    return preconditions;
}

// The owner, project, case name and version must be those prepare() inserted. The number, date and
// other needed time vary with nr, so no two protocols are alike.
test::CaseExecutionProtocol protocolOf(int nr, const std::vector<std::int64_t>& preconditions) {
    test::CaseExecutionProtocol p;
    p.TestVersion = TestVersionID(TestID(ProjectID(ActorID("anna"), "Shop"), "Login", true), 1);
    p.ProtocolNr = nr;
    p.SUTVersion = "1.0";
    p.SUTVariant = "linux";
    p.ExecutionDate = qrv::platform::timeutil::Time::FromUnix(1700000000 + nr);
    p.UserName = "anna";
    p.Result = test::Pass;
    p.Comment = "all good";
    // The widening to 64 bits comes before the multiplication: already nr = 3 gives 3,000,000,000
    // ns, more than a 32-bit int holds.
    p.OtherNeededTime = Duration(std::int64_t{nr} * 1000000000);
    for (int i = 0; i < kSteps; ++i) {
        // The texts and results vary by step: of the 50 steps, 8 are partially successful (0, 7,
        // up to 49) and 10 have a comment (0, 5, up to 45).
        p.StepProtocols.push_back({.NeededTime = Duration(std::int64_t{i} * 1000000),
                                   .ObservedBehavior = "observed behaviour of step " + std::to_string(i),
                                   .Result = i % 7 == 0 ? test::PartiallySuccessful : test::Pass,
                                   .Comment = i % 5 == 0 ? "a comment" : "",
                                   .Visited = true});
    }
    for (auto id : preconditions) {
        p.PreconditionResults.push_back({.Precondition = {.Id = id, .TestVersion = 1, .Content = ""}, .Result = "ok"});
    }
    return p;
}

// The schema, the seed rows and the store object are made before the timer starts, so only the
// saves are counted. The ids prepare() returns are not needed, as the protocols already hold them.
Took runStore(const fs::path& file, const std::vector<test::CaseExecutionProtocol>& protocols) {
    sql::Engine engine;
    prepare(file, engine);
    qrv::store::protocolsSQL store(engine);
    Timer timer;
    for (const auto& p : protocols) {
        if (auto st = store.AddCaseProtocol(p, test::CaseVersion{}); !st) die(st.error().Text());
    }
    return timer.Stop();
}

// Takes all three success codes, so that it serves for opening and preparing as well as for
// stepping. The message is that of the connection's latest failure, so the check has to follow the
// call directly.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries that are
// gone before the statement runs. An empty string is stored as empty text, not as NULL. Parameters
// count from 1.
void text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

Took runRaw(const fs::path& file, const std::vector<test::CaseExecutionProtocol>& protocols) {
    sql::Engine engine;
    prepare(file, engine);
    // Lets go of the engine that set up the file before the raw connection is opened on it.
    engine = sql::Engine();
    sqlite3* db = nullptr;
    check(db, sqlite3_open(file.c_str(), &db), "open");
    // The connection settings the layer uses.
    check(db,
          sqlite3_exec(db,
                       "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                       "PRAGMA synchronous = FULL;",
                       nullptr, nullptr, nullptr),
          "pragmas");
    sqlite3_stmt* insertProtocol = nullptr;
    sqlite3_stmt* insertStep = nullptr;
    sqlite3_stmt* insertPrecondition = nullptr;
    // The three statements are compiled once, before the timer starts, and reused for every row.
    // The bind numbers below follow the column order written here.
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO test_case_protocols (protocol_nr, test_case, test_version, test_sequence, "
                             "project_row_id, tester, is_anonymous, sut_version, sut_variant, execution_date, result, "
                             "comment, other_needed_time) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &insertProtocol, nullptr),
          "prepare");
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO test_case_step_protocols (test_case, case_protocol, needed_time, "
                             "observed_behavior, result, comment, visited) VALUES (?,?,?,?,?,?,?)",
                             -1, &insertStep, nullptr),
          "prepare");
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO test_case_protocols_precondition_results (protocol_id, precondition_id, "
                             "precondition_result) VALUES (?,?,?)",
                             -1, &insertPrecondition, nullptr),
          "prepare");

    Timer timer;
    for (const auto& p : protocols) {
        // Takes the write lock at the start of the transaction rather than at the first insert.
        check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
        sqlite3_bind_int(insertProtocol, 1, p.ProtocolNr);
        // The constants for the test case and the project are the row ids prepare() gave them.
        sqlite3_bind_int64(insertProtocol, 2, 1);
        sqlite3_bind_int(insertProtocol, 3, p.TestVersion.TestVersion());
        sqlite3_bind_int64(insertProtocol, 4, 0);
        sqlite3_bind_int64(insertProtocol, 5, 1);
        text(insertProtocol, 6, p.UserName);
        sqlite3_bind_int(insertProtocol, 7, p.IsAnonymous ? 1 : 0);
        text(insertProtocol, 8, p.SUTVersion);
        text(insertProtocol, 9, p.SUTVariant);
        text(insertProtocol, 10, qrv::platform::timeutil::FormatStored(p.ExecutionDate));
        text(insertProtocol, 11, test::String(p.Result));
        text(insertProtocol, 12, p.Comment);
        sqlite3_bind_int64(insertProtocol, 13, p.OtherNeededTime.Nanoseconds());
        check(db, sqlite3_step(insertProtocol), "insert protocol");
        // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
        // keeps the old values, so every parameter is bound anew for each row.
        sqlite3_reset(insertProtocol);
        // Has to be read before the steps go in, since each further insert on this connection
        // replaces the value.
        const sqlite3_int64 rowID = sqlite3_last_insert_rowid(db);
        for (const auto& s : p.StepProtocols) {
            // The column named test_case takes the row id of the protocol, and case_protocol takes
            // the protocol's number.
            sqlite3_bind_int64(insertStep, 1, rowID);
            sqlite3_bind_int(insertStep, 2, p.ProtocolNr);
            sqlite3_bind_int64(insertStep, 3, s.NeededTime.Nanoseconds());
            text(insertStep, 4, s.ObservedBehavior);
            text(insertStep, 5, test::String(s.Result));
            text(insertStep, 6, s.Comment);
            sqlite3_bind_int(insertStep, 7, s.Visited ? 1 : 0);
            check(db, sqlite3_step(insertStep), "insert step");
            sqlite3_reset(insertStep);
        }
        for (const auto& r : p.PreconditionResults) {
            sqlite3_bind_int64(insertPrecondition, 1, rowID);
            sqlite3_bind_int64(insertPrecondition, 2, r.Precondition.Id);
            text(insertPrecondition, 3, r.Result);
            check(db, sqlite3_step(insertPrecondition), "insert precondition result");
            sqlite3_reset(insertPrecondition);
        }
        check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    }
    // The time is taken before the clean-up, so the checkpoint SQLite may run when the connection
    // closes is not counted.
    const Took took = timer.Stop();
    // All statements must be finalized first, or sqlite3_close would refuse with SQLITE_BUSY and
    // leave the connection open.
    sqlite3_finalize(insertProtocol);
    sqlite3_finalize(insertStep);
    sqlite3_finalize(insertPrecondition);
    sqlite3_close(db);
    return took;
}

}  // namespace

int main() {
    // mkdtemp replaces the six X's in place, so the string must be writable and is turned into the
    // folder's path only afterwards.
    std::string pattern = (fs::temp_directory_path() / "qrv-bench-protocols-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    const fs::path dir = pattern;

    // Both sides save this same list, built once and outside the timers. The probe database serves
    // only to supply the precondition ids.
    std::vector<test::CaseExecutionProtocol> protocols;
    {
        sql::Engine probe;
        auto preconditions = prepare(dir / "probe.db", probe);
        for (int i = 1; i <= kProtocols; ++i) protocols.push_back(protocolOf(i, preconditions));
    }

    // Alternating rounds on fresh files; the best round of each side counts.
    Took store{1e300, 1e300}, raw{1e300, 1e300};
    for (int round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round);
        Took s = runStore(dir / ("store-" + n + ".db"), protocols);
        Took r = runRaw(dir / ("raw-" + n + ".db"), protocols);
        std::printf("round %d: store %.3f s (cpu %.3f s), raw %.3f s (cpu %.3f s)\n", round + 1, s.wall, s.cpu, r.wall,
                    r.cpu);
        // Wall and processor time are minimised separately and may come from different rounds: 2.0
        // s with 0.5 s of cpu and 1.8 s with 0.7 s give 1.8 and 0.5.
        store = {std::min(store.wall, s.wall), std::min(store.cpu, s.cpu)};
        raw = {std::min(raw.wall, r.wall), std::min(raw.cpu, r.cpu)};
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal does not cost the
    // results printed below.
    fs::remove_all(dir, ec);

    std::printf("%d case protocols of %d steps, one transaction each\n", kProtocols, kSteps);
    std::printf("store: %.3f s, %.0f protocols/s (cpu %.3f s)\n", store.wall, kProtocols / store.wall, store.cpu);
    std::printf("raw sqlite3: %.3f s, %.0f protocols/s (cpu %.3f s)\n", raw.wall, kProtocols / raw.wall, raw.cpu);
    // Compares wall times only: 3.0 s for the store against 2.0 s raw prints 1.50.
    std::printf("protocol-save: ratio %.2f (aim ≤ 1.5)\n", store.wall / raw.wall);
    return 0;
}
