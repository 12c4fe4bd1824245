// The duplication of the largest case a member can make (8 versions of 1,000 steps and 1,000
// preconditions each), through the case store: the time the copy holds the database for writing
// and its statements, for short texts and for long ones. The aim is well under a second, so that
// no other writer waits for it long.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/test/test.h"
#include "platform/sql/migrate.h"
#include "platform/sql/sql.h"
#include "store/cases_sql.h"
#include "store/projects_sql.h"

namespace sql = qrv::platform::sql;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;
namespace fs = std::filesystem;
using qrv::domain::id::ActorID;

namespace {

constexpr int kRounds = 3;
constexpr int kVersions = 8;
constexpr int kSteps = 1000;
constexpr int kPreconditions = 1000;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Does not return, so callers may use the result right after an if that ends here.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "case-copy: %s\n", what.c_str());
    std::exit(1);
}

// The time is the least of the rounds, while the statement count is the last round's.
struct Figures {
    // Starts above any real time, so the first round's value replaces it in std::min.
    double seconds = 1e300;  // the best round
    std::int64_t statements = 0;
    double megabytes = 0;  // of the texts copied
};

Figures run(const fs::path& file, std::size_t textBytes) {
    auto e = sql::Engine::Open(file.string());
    if (!e) die(e.error().Text());
    auto m = sql::Migrate(*e, fs::path(QRV_SOURCE_DIR) / "resources" / "migrations" / "sqlite3");
    if (m.failure) die(m.failure->Text());
    // The rows for anna go in by plain SQL before the project is added, since the project names
    // her as its owner and member. An insert that fails hands its error back through the lambda's
    // result, and the run ends there.
    auto owner = e->Transact([](sql::Session& s) -> sql::Status {
        for (const char* q :
             {"INSERT INTO owners (id, name) VALUES (1, 'anna')", "INSERT INTO users (id, name) VALUES (1, 'anna')"}) {
            if (auto r = s.Exec(q); !r) return std::unexpected(r.error());
        }
        return {};
    });
    if (!owner) die(owner.error().Text());
    qrv::store::projectsSQL projects(*e);
    auto p = project::NewProject("Shop", ActorID("anna"), "a shop", qrv::domain::visibility::Public);
    p.AddMember(ActorID("anna"), "Owner");
    if (auto st = projects.Add(p); !st) die(st.error().Text());

    qrv::store::casesSQL cases(*e, nullptr);
    const std::string text(textBytes, 'x');
    auto c = test::NewTestCase("Big", "The largest case", {}, {}, {}, {}, p.ID());
    Figures f;
    // Builds the versions with the newest first: version 1 replaces the one NewTestCase made, and
    // each later one goes in at the front, so after v = 3 the order is 3, 2, 1. The template taken
    // from the back is therefore version 1 in each later pass.
    for (int v = 1; v <= kVersions; ++v) {
        test::CaseVersion version = c.TestCaseVersions.back();
        version.VersionNr = v;
        // A fresh list, since from v = 2 on the template already holds the 1,000 steps of version
        // 1 and push_back would add to them.
        version.Steps = qrv::platform::json::List<test::Step>::Make();
        for (int s = 0; s < kSteps; ++s) {
            // The version number in front makes the first text of a step differ from version to
            // version; the second text is the same in all.
            version.Steps.push_back(test::Step{std::to_string(v) + text, text, s + 1});
            // Counts two texts a step without the version number: 8 x 1,000 x 2 x 100 bytes give
            // 1.6 MB, and 2,000-byte texts give 32 MB.
            f.megabytes += 2.0 * static_cast<double>(text.size()) / 1e6;
        }
        version.Preconditions = qrv::platform::json::List<test::Precondition>::Make();
        for (int i = 0; i < kPreconditions; ++i) version.Preconditions.push_back(test::Precondition{.Content = "pre"});
        if (v == 1) c.TestCaseVersions.front() = std::move(version);
        else c.TestCaseVersions.insert(c.TestCaseVersions.begin(), std::move(version));
    }
    // Stores the original outside the timing; the rounds below then add their copies beside it.
    if (auto st = cases.Add(c); !st) die(st.error().Text());

    for (int round = 0; round < kRounds; ++round) {
        auto copy = c;
        // Each round needs its own name, as the copies of the earlier rounds stay in the database.
        copy.Name = "Big copy " + std::to_string(round);
        // Comes after the renaming, so that the versions carry the ID the copy has under its new
        // name.
        for (auto& v : copy.TestCaseVersions) v.Case = copy.ID();
        // Made after the copy is prepared, so that the count, like the clock, covers the adding
        // alone.
        sql::StatementCounter counter;
        const auto t = Clock::now();
        if (auto st = cases.Add(copy); !st) die(st.error().Text());
        f.seconds = std::min(f.seconds, since(t));
        f.statements = counter.Statements();
    }
    return f;
}

}  // namespace

int main() {
    // mkdtemp writes the name it chose over the X characters, so the pattern has to be a writable
    // string, and dir is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "qrv-bench-case-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    const fs::path dir = pattern;
    double worst = 0;
    std::vector<std::size_t> sizes{100, 2000};
    // QRV_CASE_COPY_TEXT_BYTES adds a text size of its own (such as 4000, texts near the bodies' limit).
    if (const char* more = std::getenv("QRV_CASE_COPY_TEXT_BYTES")) sizes.push_back(std::strtoul(more, nullptr, 10));
    for (std::size_t bytes : sizes) {
        // A database file for each size, so that no run starts with the rows of another.
        const Figures f = run(dir / ("copy-" + std::to_string(bytes) + ".db"), bytes);
        std::printf("copy of %d versions x %d steps, %zu-byte texts (%.0f MB): %.3f s, %lld statements\n", kVersions,
                    kSteps, bytes, f.megabytes, f.seconds, static_cast<long long>(f.statements));
        worst = std::max(worst, f.seconds);
    }
    std::error_code ec;
    // With the error code, a folder that can't be removed does not throw and the ratio is still
    // printed.
    fs::remove_all(dir, ec);
    // The slowest size counts, and a ratio of 1 stands for half a second: 0.25 s prints 0.50.
    std::printf("case-copy: ratio %.2f (aim ≤ 1)\n", worst / 0.5);
    return 0;
}
