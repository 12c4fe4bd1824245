/*
 * Turns a folder of numbered SQL files into an ordered list and runs those the database has not
 * booked. Migrate takes the sorted names from MigrationFiles, skips the booked ones, cuts out the
 * upward part with UpSection and runs it in one transaction together with its bookkeeping row.
 * Work and booking therefore stay or vanish together, and a later run resumes at the file that
 * failed. The first error ends the run, and the result still tells how many files were applied
 * before it.
 */
#include "platform/sql/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/text/text.h"

namespace qrv::platform::sql {

namespace {

// The leading number of a file name, and whether it has one.
bool leadingNumber(const std::string& name, std::uint64_t& out) {
    // Stops at the first character that is not a digit: "0001_owners.sql" gives 1, and a name
    // without leading digits gives false.
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        // Checked before multiplying, so that v * 10 + 9 still fits into 64 bits. A longer number
        // is refused instead of wrapping round to a small one and changing the order.
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
        ++i;
    }
    out = v;
    return i > 0;
}

// Also strips a carriage return, which getline leaves at the end of a line in a file with Windows
// line ends; without this the marker lines would not match there.
std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

}  // namespace

std::expected<std::string, Error> UpSection(const std::string& text) {
    std::istringstream in(text);
    std::string line, up;
    // Lines before the first marker belong to no part and are dropped.
    enum { None, Up, Down } part = None;
    bool sawUp = false;
    while (std::getline(in, line)) {
        std::string t = text::ToLowerASCII(trim(line));
        if (t == "-- +up") {
            // Holds even when a downward part stands between the two, so the part to run is never
            // pieced together from several places.
            if (sawUp) return Fail("migration has two \"-- +up\" lines");
            part = Up;
            sawUp = true;
            continue;
        }
        if (t == "-- +down") {
            part = Down;
            continue;
        }
        if (part == Up) {
            // The line is added as read, not the trimmed lower-case copy, which would alter names
            // and string values in the SQL.
            up += line;
            up += '\n';
        }
    }
    if (!sawUp) return Fail("migration has no \"-- +up\" line");
    return up;
}

// The line counts wherever it stands in the text, in the downward part too, but it has to be a
// line of its own.
bool TurnsForeignKeysOff(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (text::ToLowerASCII(trim(line)) == "-- +foreign-keys off") return true;
    }
    return false;
}

std::expected<std::vector<std::string>, Error> MigrationFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::pair<std::uint64_t, std::string>> files;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return Fail(fmt::format("reading migrations folder {}: {}", folder.string(), ec.message()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return Fail(fmt::format("reading migrations folder {}: {}", folder.string(), ec.message()));
        std::string name = it->path().filename().string();
        // Five characters are the least that leave something before ".sql".
        if (name.size() < 5 || name.substr(name.size() - 4) != ".sql") continue;
        if (!it->is_regular_file(ec)) continue;
        std::uint64_t n = 0;
        if (!leadingNumber(name, n)) return Fail(fmt::format("migration file {} does not begin with a number", name));
        files.emplace_back(n, name);
    }
    // Pairs sort by number first, so 2 comes before 10, which sorting by name would reverse.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // After sorting, equal numbers are neighbours, so "1_a.sql" and "01_b.sql" are caught by
        // comparing each entry with the one before.
        if (i > 0 && files[i].first == files[i - 1].first)
            return Fail(
                fmt::format("migration files {} and {} have the same number", files[i - 1].second, files[i].second));
        out.push_back(files[i].second);
    }
    return out;
}

MigrationResult Migrate(const Engine& engine, const std::filesystem::path& folder) {
    MigrationResult res;
    // Returns a copy of res, so a failure carries the count of files applied up to then.
    auto fail = [&](Error e) {
        res.failure = std::move(e);
        return res;
    };
    // Read before connecting, so a bad folder or file name ends the run with the database
    // untouched.
    auto files = MigrationFiles(folder);
    if (!files) return fail(files.error());

    auto s = engine.Connect();
    if (!s) return fail(s.error());
    std::string table = kMigrationTable;
    if (auto r = s->ExecScript("CREATE TABLE IF NOT EXISTS \"" + table +
                               "\" (id text NOT NULL PRIMARY KEY, applied_at datetime)");
        !r)
        return fail(r.error());
    auto done = s->Table(table).Pluck<std::string>("id");
    if (!done) return fail(done.error());
    // Booking goes by full file name, not by number or content: a renamed file counts as new, and
    // an edited one that is already booked is not run again.
    std::set<std::string> applied(done->begin(), done->end());

    for (const auto& name : *files) {
        if (applied.count(name)) continue;
        std::ifstream in(folder / name, std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        // Catches a file that could not be opened. An empty file gets past this and fails in
        // UpSection for want of its marker.
        if (!in.good() && !in.eof()) return fail(Error(fmt::format("reading migration {} failed", name)));
        auto up = UpSection(buf.str());
        if (!up) return fail(Error(fmt::format("migration {} failed: {}", name, up.error().Text())));
        // The setting cannot change inside a transaction, so it is set around it.
        const bool keysOff = TurnsForeignKeysOff(buf.str());
        if (keysOff) {
            if (auto r = s->ExecScript("PRAGMA foreign_keys = OFF"); !r) return fail(r.error());
        }
        // A function of its own so that each way out of it, failure included, leads to the line
        // that turns foreign keys on again.
        auto applyFile = [&]() -> Status {
            if (auto b = s->Begin(TxMode::Write); !b) return b;
            auto step = [&]() -> Status {
                // Rows that broke a key before (an old file may hold some) are not this file's doing.
                std::size_t brokenBefore = 0;
                if (keysOff) {
                    auto broken = s->Rows("PRAGMA foreign_key_check");
                    if (!broken) return std::unexpected(broken.error());
                    brokenBefore = broken->size();
                }
                if (auto r = s->ExecScript(*up); !r) return r;
                if (keysOff) {
                    auto broken = s->Rows("PRAGMA foreign_key_check");
                    if (!broken) return std::unexpected(broken.error());
                    // With 2 broken rows before and 4 after, the file fails with "2 rows". The
                    // comparison comes first, so the unsigned subtraction cannot wrap.
                    if (broken->size() > brokenBefore) {
                        return Fail(fmt::format("{} rows break their foreign keys", broken->size() - brokenBefore));
                    }
                }
                // Inside the same transaction as the file's statements, so no file can be applied
                // without being booked or the other way round.
                auto n = s->Exec("INSERT INTO \"" + table + "\" (id, applied_at) VALUES (?, ?)", name, Session::Now());
                if (!n) return std::unexpected(n.error());
                return {};
            }();
            if (!step) {
                (void)s->Rollback();
                return step;
            }
            return s->Commit();
        };
        // From here to the end of the loop body this status hides the set of booked names, which
        // has the same name.
        Status applied = applyFile();
        if (keysOff) {
            // An error from this step is taken over only if the file itself went through, so it
            // does not cover up the earlier cause.
            if (auto r = s->ExecScript("PRAGMA foreign_keys = ON"); !r && applied) applied = std::unexpected(r.error());
        }
        if (!applied)
            return fail(
                Error(fmt::format("migration {} failed: {}", name, applied.error().Text()), applied.error().code));
        ++res.applied;
    }
    return res;
}

}  // namespace qrv::platform::sql
