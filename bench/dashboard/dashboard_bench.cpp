// NewDashboard for a project of 1,000 test cases, 5 SUT versions with 20 variants each, and
// 50,000 or 500,000 protocols: the matrix is built with one pass over the protocols, so ten times
// the protocols should cost at most about ten times the time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "domain/dashboard/dashboard.h"

namespace {

using namespace qrv::domain;
namespace timeutil = qrv::platform::timeutil;

constexpr int kCases = 1000;
constexpr int kVersions = 5;
constexpr int kVariants = 20;

struct Fixture {
    std::shared_ptr<project::Project> proj;
    std::vector<std::shared_ptr<test::Case>> cases;
};

std::string variantName(int x) { return "Variant " + std::to_string(x); }
std::string versionName(int v) { return "Release " + std::to_string(v); }

// Gives the project 5 versions of 20 variants and hands the same set to each case, so each case
// applies to all 100 pairs of version and variant.
Fixture makeFixture() {
    Fixture f;
    f.proj = std::make_shared<project::Project>();
    f.proj->Name = "Shop";
    f.proj->Owner = id::ActorID("team");
    test::SUTVersions all = test::SUTVersions::Make();
    for (int v = 0; v < kVersions; ++v) {
        auto version = std::make_shared<project::Version>();
        version->Name = versionName(v);
        for (int x = 0; x < kVariants; ++x) version->Variants.push_back(project::Variant{variantName(x)});
        f.proj->Versions.insert_or_assign(version->Name, version);
        // The cases get a Version object of their own, apart from the project's, with equal
        // content.
        all.insert_or_assign(version->Name, std::make_shared<project::Version>(*version));
    }
    for (int i = 0; i < kCases; ++i) {
        auto c = std::make_shared<test::Case>(
            test::NewTestCase("Case " + std::to_string(i), "", {}, {}, all, {}, f.proj->ID()));
        f.cases.push_back(std::move(c));
    }
    return f;
}

// The same protocols every time for the same count (fixed seed).
dashboard::CaseProtocolMap makeProtocols(const Fixture& f, int count) {
    std::mt19937 rng(42);
    // An entry is made for each case up front, so a case that draws no protocol still has an empty
    // list. The pointers save a lookup per protocol, and they need a map that leaves its values in
    // place while further entries are added. lists and f.cases share their index.
    dashboard::CaseProtocolMap m;
    std::vector<std::vector<test::CaseExecutionProtocol>*> lists;
    for (const auto& c : f.cases) lists.push_back(&m[c->ID()]);
    // The draws follow a fixed order (case, version, variant, date, result); one more or one fewer
    // changes all the data after it. On average a case gets 50 protocols of 50,000, or one for
    // every two of its 100 pairs, and 500 of 500,000, or five for each pair.
    for (int i = 0; i < count; ++i) {
        const std::size_t ci = rng() % kCases;
        const test::Case& c = *f.cases[ci];
        test::CaseExecutionProtocol p;
        p.TestVersion = c.TestCaseVersions[0].ID();
        // Numbers run from 1 within each case, taken from the list's length before the protocol is
        // added.
        p.ProtocolNr = static_cast<int>(lists[ci]->size()) + 1;
        p.SUTVersion = versionName(static_cast<int>(rng() % kVersions));
        p.SUTVariant = variantName(static_cast<int>(rng() % kVariants));
        // Dates fall at random between the Unix times 1,500,000,000 and 1,599,999,999 (July 2017
        // to September 2020), so a higher protocol number does not mean a later date.
        p.ExecutionDate = timeutil::Time::FromUnix(1'500'000'000 + static_cast<std::int64_t>(rng() % 100'000'000));
        p.UserName = "tester";
        // Draws one of the values 0 to 4; the step results below stay Pass whatever comes out.
        p.Result = static_cast<test::Result>(rng() % 5);
        p.StepProtocols = qrv::platform::json::List<test::StepExecutionProtocol>{
            test::StepExecutionProtocol{{}, "ok", test::Pass, "", true},
            test::StepExecutionProtocol{{}, "ok", test::Pass, "", true}};
        lists[ci]->push_back(std::move(p));
    }
    return m;
}

// The best of a few runs, in milliseconds; the input is made afresh (untimed) for each run.
double timeDashboard(const Fixture& f, int protocols, int runs) {
    double best = 1e300;
    std::size_t cells = 0;
    for (int r = 0; r < runs; ++r) {
        // NewDashboard is given the map by move, so a second run can't use it again.
        dashboard::CaseProtocolMap m = makeProtocols(f, protocols);
        auto start = std::chrono::steady_clock::now();
        dashboard::Dashboard d = dashboard::NewDashboard(f.proj, f.cases, std::move(m));
        auto stop = std::chrono::steady_clock::now();
        // Taken before the cells are counted and the dashboard is destroyed, so neither adds to
        // the time.
        best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
        // Set back for each run, so that the printed number is that of one dashboard and not a sum
        // over the runs.
        cells = 0;
        for (const auto& e : d.DashboardElements) {
            for (const auto& row : e.Results) cells += row.Results.size();
        }
    }
    std::printf("NewDashboard: %d cases, %d SUT versions x %d variants, %7d protocols: %9.2f ms (%zu cells)\n", kCases,
                kVersions, kVariants, protocols, best, cells);
    return best;
}

}  // namespace

int main() {
    Fixture f = makeFixture();
    double small = timeDashboard(f, 50'000, 5);
    double large = timeDashboard(f, 500'000, 3);
    // Growth in step with the protocols gives about 10: 20 ms and 220 ms would print 11.00.
    std::printf("dashboard: ratio %.2f (aim ≤ 12)\n", large / small);
    return 0;
}
