// A project save that changes one label, through the project store, for a project of 1,000
// labels and 1,000 SUT versions and for one of 100,000 labels and 20,000 SUT versions (two
// variants each): its time (the time it holds the database for writing) and its statements. A
// save linear in the project's records takes as long per record on both; the ratio compares the
// time per record of the large project with that of the small one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "domain/project/project.h"
#include "platform/sql/migrate.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/projects_sql.h"

namespace sql = qrv::platform::sql;
namespace project = qrv::domain::project;
namespace fs = std::filesystem;
using qrv::domain::id::ActorID;

namespace {

constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "project-save: %s\n", what.c_str());
    std::exit(1);
}

struct Size {
    int labels;
    int versions;
    int records() const { return labels + versions * 3; }  // a version row and its two variants
};

struct Figures {
    double seconds = 1e300;  // the best round
    std::int64_t statements = 0;
};

Figures run(const fs::path& file, Size size) {
    auto e = sql::Engine::Open(file.string());
    if (!e) die(e.error().Text());
    auto m = sql::Migrate(*e, fs::path(QRV_SOURCE_DIR) / "resources" / "migrations" / "sqlite3");
    if (m.failure) die(m.failure->Text());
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
    for (int i = 0; i < size.labels; ++i) {
        p.Labels.push_back(project::Label{"label " + std::to_string(i), "what it marks", "ff0000"});
    }
    for (int i = 0; i < size.versions; ++i) {
        auto v = std::make_shared<project::Version>();
        v->Name = "version " + std::to_string(i);
        v->Variants = qrv::platform::json::List<project::Variant>::Make();
        v->Variants.push_back(project::Variant{"linux"});
        v->Variants.push_back(project::Variant{"windows"});
        p.Versions[v->Name] = v;
    }
    if (auto st = projects.Add(p); !st) die(st.error().Text());

    Figures f;
    for (int round = 0; round < kRounds; ++round) {
        p.Labels[static_cast<std::size_t>(size.labels / 2)].Description = "changed " + std::to_string(round);
        sql::StatementCounter counter;
        const auto t = Clock::now();
        if (auto st = projects.Add(p); !st) die(st.error().Text());
        f.seconds = std::min(f.seconds, since(t));
        f.statements = counter.Statements();
    }
    return f;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "qrv-bench-project-save-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    const fs::path dir = pattern;

    const Size small{1000, 1000}, large{100000, 20000};
    const Figures s = run(dir / "small.db", small);
    const Figures l = run(dir / "large.db", large);
    std::error_code ec;
    fs::remove_all(dir, ec);

    std::printf("one label changed, %d labels and %d SUT versions: %.4f s, %lld statements\n", small.labels,
                small.versions, s.seconds, static_cast<long long>(s.statements));
    std::printf("one label changed, %d labels and %d SUT versions: %.4f s, %lld statements\n", large.labels,
                large.versions, l.seconds, static_cast<long long>(l.statements));
    const double perRecordSmall = s.seconds / small.records(), perRecordLarge = l.seconds / large.records();
    std::printf("project-save: ratio %.2f (aim ≤ 2)\n", perRecordLarge / perRecordSmall);
    return 0;
}
