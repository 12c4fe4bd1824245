// Pages of a large project: 1,000 test cases, one SUT version with five variants and 5,000 case
// protocols of 5 steps, 100 test sequences of 10 cases with a protocol per variant, made through
// the stores (the first case has 50 Markdown steps and 10 comments). For the dashboard (of cases
// and sequences), the case list (all 1,000 cases), the sequence list, a protocol page and the first
// case's page it measures, in this process, the SQL statements and the bytes a request
// allocates (a request after a write, so that none of the reads the stores keep between writes
// serves it), and then, against the server of this build, the requests per second at 64
// keep-alive connections (signed in) against a static file of the page's own size, with the
// server's CPU time per request (the load makes no writes: after its first requests, kept reads
// serve); last the server's peak resident memory during bursts of 64
// concurrent dashboard requests and what it keeps after each burst. The load table gives each
// page's request times too (median and 99th percentile).
//
//   bench_scale [SERVER_BINARY]
//     QRV_BENCH_SECONDS       time of each load run (default 5)
//     QRV_BENCH_CONNECTIONS   connections of the load runs and requests of a burst (default 64)
//     QRV_BENCH_MEMORY_CAP_MB the server is killed when its resident memory passes this (default
//                             4096), so that a run cannot exhaust the machine; the figure then
//                             reads "over the cap"
//     QRV_BENCH_FIXTURE       a folder the fixture is kept in: made there once (its data folder
//                             and the administrator's password), copied from there by later runs
//     QRV_BENCH_IN_PROCESS    N > 0: only the figures of this process, and then N more requests of
//                             each page through the route table, for a profiler (perf, callgrind:
//                             collection is switched on for those requests only)
//     QRV_BENCH_PAGES         a comma-separated choice of dashboard, list, seq-list, protocol, case:
//                             only those pages are measured
//
// Prints one line per aim ("scale/dashboard: ratio R (aim ≤ 20)", list and seq-list ≤ 15, protocol ≤ 6,
// case ≤ 3; server CPU per dashboard ≤ 40 ms, dashboards per second at 64 connections ≥ 33,
// memory ≤ 256 MB) and, last, "scale: ratio R (aim ≤ 1)" with R the largest share of its aim
// (for the rate, aim ÷ rate).

#include <malloc.h>
#include <sys/stat.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../support/loadgen.h"
#include "domain/color/color.h"
#include "domain/duration/duration.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "platform/sql/sql.h"
#include "domain/comment/comment.h"
#include "store/cases.h"
#include "store/comments.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/store.h"
#include "web/routing/routing.h"
#include "web/templates/templates.h"

// ---------------------------------------------------------------------------------------------
// Bytes allocated through operator new while counting is on (this process only).

// Also the highest amount held at once above what was held when counting began (the request
// runs on this thread alone, so the figure is its own working memory).
namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocatedBytes{0};
std::atomic<std::size_t> allocationCount{0};
std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakHeldBytes{0};

void* allocate(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (countingAllocations.load(std::memory_order_relaxed)) {
        allocatedBytes.fetch_add(n, std::memory_order_relaxed);
        allocationCount.fetch_add(1, std::memory_order_relaxed);
        const auto held = heldBytes.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                          static_cast<std::int64_t>(::malloc_usable_size(p));
        if (held > peakHeldBytes.load(std::memory_order_relaxed)) peakHeldBytes.store(held);
    }
    return p;
}
void release(void* p) noexcept {
    if (p && countingAllocations.load(std::memory_order_relaxed))
        heldBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace qrv::bench;
namespace domain = qrv::domain;
namespace http = qrv::platform::http;
namespace sql = qrv::platform::sql;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;

constexpr int kCases = 1000;
constexpr int kVariants = 5;
constexpr int kSteps = 5;
constexpr int kLabels = 5;
constexpr int kShownCaseSteps = 50;
constexpr int kComments = 10;
constexpr int kSequences = 100;
constexpr int kCasesPerSequence = 10;
constexpr int kTests = kCases + kSequences;
// Aims beside the ratios: server CPU per dashboard, and dashboards answered per second at the
// load runs' connections (64 by default; set for a machine of 8 cores).
constexpr double kDashboardCPUAimMillis = 40;
constexpr double kDashboardRateAim = 33;
constexpr int kCells = kTests * kVariants;  // one SUT version
const char* const kOwner = "admin";
const char* const kProject = "Scale";
const char* const kVersion = "1.0";

std::string caseName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Case %04d", i);
    return buf;
}
std::string sequenceName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Sequence %03d", i);
    return buf;
}
std::string variantName(int v) { return "Variant " + std::to_string(v); }
std::string labelName(int l) { return "Label " + std::to_string(l); }

void check(const qrv::store::Status& st, const std::string& what) {
    if (!st) fail(what + ": " + st.error().Text());
}

void addComments(const test::Case& added) {
    auto stored = qrv::store::GetCaseStore()->Get(added.ID());
    if (!stored || !*stored) fail("reading back " + added.Name);
    auto user = qrv::store::GetUserStore()->Get(domain::id::ActorID(kOwner));
    if (!user || !*user) fail("reading the user " + std::string(kOwner));
    auto comments = qrv::store::GetCommentStore();
    for (int i = 1; i <= kComments; ++i) {
        domain::comment::Comment c;
        c.Text = "Comment " + std::to_string(i) + " with *emphasis* and `code`.";
        check(comments->InsertComment(c, **stored, **user), "storing a comment");
    }
}

// The protocol of test i for variant v, with every precondition met.
template <class P, class V>
P protocolOf(const V& version, int i, int v) {
    P p;
    p.TestVersion = version.ID();
    p.ProtocolNr = v;
    p.SUTVersion = kVersion;
    p.SUTVariant = variantName(v);
    p.ExecutionDate = qrv::platform::timeutil::Time::FromUnix(1'700'000'000 + i * 600 + v);
    p.UserName = kOwner;
    p.Result = static_cast<test::Result>((i + v) % 5);
    p.OtherNeededTime = domain::duration::NewDuration(0, 1, 0);
    for (const auto& pc : version.Preconditions)
        p.PreconditionResults.push_back(test::PreconditionResult{.Precondition = pc, .Result = "ok"});
    return p;
}

// Sequences of consecutive cases, each with a protocol per variant.
void makeSequences(const project::Project& proj, const std::vector<test::Case>& cases) {
    auto sequences = qrv::store::GetSequenceStore();
    auto protocols = qrv::store::GetProtocolStore();
    for (int i = 1; i <= kSequences; ++i) {
        qrv::platform::json::List<test::Case> members;
        for (int k = 0; k < kCasesPerSequence; ++k)
            members.push_back(cases[static_cast<std::size_t>(((i - 1) * kCasesPerSequence + k) % kCases)]);
        qrv::platform::json::List<project::Label> labels;
        labels.push_back(project::Label{.Name = labelName(1 + i % kLabels)});
        qrv::platform::json::List<test::Precondition> pre;
        pre.push_back(test::Precondition{.Content = "The shop runs"});
        auto seq =
            test::NewTestSequence(sequenceName(i), "Runs the *checkout* cases of block " + std::to_string(i) + ".", pre,
                                  labels, members, proj.ID());
        if (!seq) fail("making " + sequenceName(i) + ": " + seq.error().Text());
        check(sequences->Add(*seq), "storing " + sequenceName(i));
        const auto& version = seq->SequenceVersions[0];
        for (int v = 1; v <= kVariants; ++v) {
            auto p = protocolOf<test::SequenceExecutionProtocol>(version, i, v);
            check(protocols->AddSequenceProtocol(p, version), "storing a protocol of " + sequenceName(i));
        }
    }
}

// The project, its cases, sequences and their protocols, each through its store.
void makeFixture() {
    const domain::id::ActorID owner(kOwner);
    auto proj = project::NewProject(kProject, owner, "A project of **many** test cases.", domain::visibility::Public);
    proj.AddMember(owner, "Owner");
    auto sut = std::make_shared<project::Version>();
    sut->Name = kVersion;
    for (int v = 1; v <= kVariants; ++v) sut->Variants.push_back(project::Variant{variantName(v)});
    proj.Versions.insert_or_assign(sut->Name, sut);
    for (int l = 1; l <= kLabels; ++l) {
        proj.Labels.push_back(project::Label{.Name = labelName(l),
                                             .Description = "Cases of area " + std::to_string(l),
                                             .Color = std::string(domain::color::labelColors[l % 10])});
    }
    check(qrv::store::GetProjectStore()->Add(proj), "storing the project");

    auto cases = qrv::store::GetCaseStore();
    auto protocols = qrv::store::GetProtocolStore();
    test::SUTVersions versions = test::SUTVersions::Make();
    versions.insert_or_assign(sut->Name, std::make_shared<project::Version>(*sut));
    std::vector<test::Case> made;
    made.reserve(kCases);
    for (int i = 1; i <= kCases; ++i) {
        qrv::platform::json::List<project::Label> labels;
        labels.push_back(project::Label{.Name = labelName(1 + i % kLabels)});
        if (i % 3 == 0) labels.push_back(project::Label{.Name = labelName(1 + (i + 2) % kLabels)});
        qrv::platform::json::List<test::Precondition> pre;
        pre.push_back(test::Precondition{.Content = "The shop runs"});
        pre.push_back(test::Precondition{.Content = "A customer account exists"});
        auto c = test::NewTestCase(caseName(i), "Checks the *checkout* of order " + std::to_string(i) + ".", pre,
                                   labels, versions, domain::duration::NewDuration(0, 30, 0), proj.ID());
        // The first case is the one whose page is read: long, with Markdown texts and comments.
        const int steps = i == 1 ? kShownCaseSteps : kSteps;
        for (int s = 1; s <= steps; ++s) {
            c.TestCaseVersions[0].Steps.push_back(test::Step{
                .Action = "Open **page " + std::to_string(s) + "** and follow [the link](https://example.org/" +
                          std::to_string(s) + "):\n\n- check the `header`\n- check the *footer*",
                .ExpectedResult = "The page shows a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |",
                .Index = s});
        }
        check(cases->Add(c), "storing " + caseName(i));
        if (i == 1) addComments(c);
        const auto& version = c.TestCaseVersions[0];
        for (int v = 1; v <= kVariants; ++v) {
            auto p = protocolOf<test::CaseExecutionProtocol>(version, i, v);
            p.Comment = "Recorded by the benchmark";
            for (int s = 1; s <= kSteps; ++s) {
                p.StepProtocols.push_back(test::StepExecutionProtocol{domain::duration::NewDuration(0, 0, 20),
                                                                      "As expected", test::Pass, "", true});
            }
            check(protocols->AddCaseProtocol(p, version), "storing a protocol of " + caseName(i));
        }
        made.push_back(std::move(c));
    }
    makeSequences(proj, made);
}

struct Page {
    const char* name;
    std::string path;
    double aim;
    // Measured in this process.
    std::size_t bytes = 0;
    std::int64_t statements = 0;
    std::int64_t transactions = 0;
    std::int64_t repeats = 0;
    std::size_t allocated = 0;
    std::size_t allocations = 0;
    std::int64_t peakHeld = 0;
    // Measured against the server.
    double rate = 0;
    double p50 = 0, p99 = 0;  // seconds per page request
    double staticRate = 0;
    double cpuMicros = 0;
    double staticCPUMicros = 0;
    bool overCap = false;
};

// One request through the route table of this process, as the server would serve it.
http::ResponseRecorder serveHere(http::Handler& h, const std::string& method, const std::string& path,
                                 const std::string& cookie, std::string body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto r = http::NewRequest(method, path, std::move(body), std::move(headers));
    return http::Serve(h, r);
}

// Statements and allocations of one request of each page (the second one: the first fills the
// template and Markdown caches).
// Then `repeats` more requests of each page, the only part a profiler started with its collection
// off (callgrind --instr-atstart=no) records.
void measureInProcess(std::vector<Page>& pages, const WorkFolder& work, const std::string& password, int repeats) {
    qrv::web::templates::SetBasePathSource([] { return std::string("."); });
    const auto previous = fs::current_path();
    fs::current_path(work.Base());
    auto router = qrv::web::routing::InitRouter();
    auto signin = serveHere(*router, "POST", "/signin", "", "inputIdentifier=admin&inputPassword=" + percent(password),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
    std::string cookie = signin.ResultHeader().Get("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    if (cookie.empty()) fail("signing in through the route table failed");
    for (auto& p : pages) {
        auto first = serveHere(*router, "GET", p.path, cookie);
        if (first.Code() != 200) fail(std::string(p.name) + " answered " + std::to_string(first.Code()));
        // A write retires what the stores keep of their reads: the figures are those of a page
        // read whole (as after every save), which the dashboard's memory budget must hold.
        auto settings = qrv::store::GetSystemSettingsStore();
        auto current = settings->GetSystemSettings();
        if (!current || !settings->UpdateSystemSettings(*current)) fail("rewriting the system settings failed");
        sql::StatementCounter counter;
        allocatedBytes = 0;
        allocationCount = 0;
        heldBytes = 0;
        peakHeldBytes = 0;
        countingAllocations = true;
        auto again = serveHere(*router, "GET", p.path, cookie);
        countingAllocations = false;
        p.bytes = again.Body().size();
        p.statements = counter.Statements();
        p.transactions = counter.Transactions();
        p.repeats = counter.Repeats();
        p.allocated = allocatedBytes;
        p.allocations = allocationCount;
        p.peakHeld = peakHeldBytes;
    }
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < repeats; ++i) {
        for (const auto& p : pages) serveHere(*router, "GET", p.path, cookie);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    fs::current_path(previous);
}

// Kills the server when its resident memory passes the cap; remembers the highest figure seen.
class MemoryWatch {
public:
    MemoryWatch(ServerProcess& srv, long capKB) : srv_(srv), capKB_(capKB), thread_([this] { run(); }) {}
    ~MemoryWatch() {
        stop_ = true;
        thread_.join();
    }
    long PeakKB() const { return peak_; }
    bool OverCap() const { return over_; }
    void Reset() { peak_ = 0; }

private:
    void run() {
        while (!stop_) {
            long kb = srv_.ResidentKB();
            if (kb > peak_) peak_ = kb;
            if (kb > capKB_ && !over_) {
                over_ = true;
                std::printf("  the server passed %ld MB resident and was stopped\n", capKB_ / 1024);
                srv_.Kill();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ServerProcess& srv_;
    long capKB_;
    std::atomic<long> peak_{0};
    std::atomic<bool> over_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Requests per second of the page and of a static file of its size, each on a fresh server.
void measureLoad(Page& p, const std::string& binary, WorkFolder& work, const std::string& password, int seconds,
                 int connections, long capKB) {
    ServerProcess srv(binary, work, password);
    MemoryWatch watch(srv, capKB);
    const std::string auth = signIn(srv.Port(), kOwner, password);
    Connection c(srv.Port());
    auto warm = c.Do("GET", p.path, auth);
    if (!warm || warm->status != 200) fail(std::string("the ") + p.name + " page failed", warm);
    const std::string file = work.StaticFile(std::string("scale-") + p.name + ".html", warm->body.size());
    const double cpu0 = srv.CPUSeconds();
    auto page = load(srv.Port(), p.path, auth, std::chrono::seconds(seconds), warm->body.size(), connections);
    const double cpu1 = srv.CPUSeconds();
    if (watch.OverCap()) {
        p.overCap = true;
        return;
    }
    p.rate = page.rate;
    p.p50 = page.p50;
    p.p99 = page.p99;
    if (page.done > 0) p.cpuMicros = (cpu1 - cpu0) * 1e6 / static_cast<double>(page.done);
    const double cpu2 = srv.CPUSeconds();
    auto still = load(srv.Port(), file, "", std::chrono::seconds(seconds), warm->body.size(), connections);
    p.staticRate = still.rate;
    if (still.done > 0) p.staticCPUMicros = (srv.CPUSeconds() - cpu2) * 1e6 / static_cast<double>(still.done);
}

struct Burst {
    long peakKB = 0;
    long afterKB = 0;
    long failed = 0;
};

// Bursts of `requests` dashboard requests sent at once, on a fresh server.
std::vector<Burst> measureMemory(const std::string& path, const std::string& binary, WorkFolder& work,
                                 const std::string& password, int requests, long capKB, bool& overCap) {
    ServerProcess srv(binary, work, password);
    const std::string auth = signIn(srv.Port(), kOwner, password);
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < requests; ++i) conns.push_back(std::make_unique<Connection>(srv.Port()));
    // Every connection set up (and the page rendered once) before the first burst.
    for (auto& c : conns) c->Do("GET", "/about", auth);
    if (auto warm = conns[0]->Do("GET", path, auth); !warm || warm->status != 200) fail("the dashboard failed", warm);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("  resident before the bursts: %ld MB\n", srv.ResidentKB() / 1024);

    MemoryWatch watch(srv, capKB);
    std::vector<Burst> out;
    for (int b = 0; b < 3 && !watch.OverCap(); ++b) {
        watch.Reset();
        std::atomic<long> failed{0};
        std::barrier start(requests);
        std::vector<std::thread> ts;
        for (int i = 0; i < requests; ++i) {
            ts.emplace_back([&, i] {
                start.arrive_and_wait();
                auto r = conns[i]->Do("GET", path, auth);
                if (!r || r->status != 200) ++failed;
            });
        }
        for (auto& t : ts) t.join();
        Burst burst;
        burst.peakKB = watch.PeakKB();
        burst.failed = failed;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        burst.afterKB = srv.ResidentKB();
        out.push_back(burst);
    }
    overCap = watch.OverCap();
    return out;
}

std::string perRequest(double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : QRV_SERVER_BINARY;
    const int seconds = envInt("QRV_BENCH_SECONDS", 5);
    const int connections = envInt("QRV_BENCH_CONNECTIONS", 64);
    const long capKB = static_cast<long>(envInt("QRV_BENCH_MEMORY_CAP_MB", 4096)) * 1024;

    const int inProcessRepeats = envInt("QRV_BENCH_IN_PROCESS", 0);
    const char* fixtureEnv = std::getenv("QRV_BENCH_FIXTURE");
    const fs::path kept = fixtureEnv && *fixtureEnv ? fs::path(fixtureEnv) : fs::path();

    WorkFolder work("scale");
    std::string password = randomPassword();
    try {
        const bool reuse = !kept.empty() && fs::exists(kept / "password") && fs::exists(kept / "data");
        if (reuse) {
            std::ifstream(kept / "password") >> password;
            fs::copy(kept / "data", work.Data(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
        const auto made = Clock::now();
        auto started = qrv::store::StartDatabase(
            {.dataDir = work.Data().string(), .basePath = work.Base().string(), .adminPassword = password});
        if (!started) fail("the database start failed: " + started.error().Text());
        if (!reuse) makeFixture();
        std::printf(
            "fixture: %d cases of %d steps, 1 SUT version with %d variants, %d protocols of %d steps, "
            "%d sequences of %d cases with %d protocols; %s in %.1f s\n",
            kCases, kSteps, kVariants, kCases * kVariants, kSteps, kSequences, kCasesPerSequence,
            kSequences * kVariants, reuse ? "copied from the kept fixture" : "made through the stores",
            std::chrono::duration<double>(Clock::now() - made).count());
        if (!reuse && !kept.empty()) {
            // Nothing writes now: the database files (and their log) copy as one consistent state.
            fs::create_directories(kept / "data");
            fs::copy(work.Data(), kept / "data", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            std::ofstream(kept / "password") << password;
        }

        const std::string base = std::string("/") + kOwner + "/" + kProject;
        std::vector<Page> pages{
            {.name = "dashboard", .path = base + "/dashboard/", .aim = 20},
            {.name = "list", .path = base + "/testcases/", .aim = 15},
            {.name = "seq-list", .path = base + "/testsequences/", .aim = 15},
            {.name = "protocol", .path = base + "/protocols/testcases/" + percent(caseName(500)) + "/3", .aim = 6},
            {.name = "case", .path = base + "/testcases/" + percent(caseName(1)) + "/", .aim = 3},
        };
        if (const char* only = std::getenv("QRV_BENCH_PAGES"); only && *only) {
            const std::string wanted = std::string(",") + only + ",";
            std::erase_if(pages, [&](const Page& p) {
                return wanted.find(std::string(",") + p.name + ",") == std::string::npos;
            });
            if (pages.empty()) fail(std::string("QRV_BENCH_PAGES names no page: ") + only);
        }
        std::vector<Page> measured = pages;
        measureInProcess(measured, work, password, inProcessRepeats);
        std::printf("\n%-10s %10s %11s %13s %8s %16s %12s %14s\n", "page", "bytes", "statements", "transactions",
                    "repeats", "allocated", "allocations", "held at most");
        for (const auto& p : measured) {
            std::printf("%-10s %10zu %11lld %13lld %8lld %13.1f KB %12zu %11.1f KB\n", p.name, p.bytes,
                        static_cast<long long>(p.statements), static_cast<long long>(p.transactions),
                        static_cast<long long>(p.repeats), static_cast<double>(p.allocated) / 1024.0, p.allocations,
                        static_cast<double>(p.peakHeld) / 1024.0);
        }
        // What the dashboard's memory budget reserves is set from these: the working memory per
        // cell (test × SUT version × variant) and per test, beside the page itself.
        const bool withDashboard = std::string_view(pages[0].name) == "dashboard";
        if (withDashboard) {
            const double dashboardHeld = static_cast<double>(measured[0].peakHeld);
            std::printf(
                "dashboard working memory: %.0f bytes per cell of its %d cells (%.0f per test of %d), "
                "%.0f bytes per byte of the page\n",
                dashboardHeld / kCells, kCells, dashboardHeld / kTests, kTests,
                dashboardHeld / static_cast<double>(measured[0].bytes));
        }
        if (inProcessRepeats > 0) return 0;

        std::printf("\n%d connections, %d s each, signed in; each page on a fresh server\n", connections, seconds);
        std::printf("%-10s %14s %10s %10s %14s %18s %18s %8s\n", "page", "page req/s", "p50", "p99", "static req/s",
                    "server CPU/request", "static CPU/request", "ratio");
        for (auto& p : pages) {
            measureLoad(p, binary, work, password, seconds, connections, capKB);
            if (p.overCap) {
                std::printf("%-10s %14s\n", p.name, "over the cap");
                continue;
            }
            std::printf("%-10s %14.1f %7.1f ms %7.1f ms %14.0f %18s %18s %8.2f\n", p.name, p.rate, p.p50 * 1000,
                        p.p99 * 1000, p.staticRate, perRequest(p.cpuMicros, "µs").c_str(),
                        perRequest(p.staticCPUMicros, "µs").c_str(), p.rate > 0 ? p.staticRate / p.rate : 0.0);
        }

        bool overCap = false;
        std::vector<Burst> bursts;
        if (withDashboard) {
            std::printf("\nbursts of %d concurrent dashboard requests on a fresh server\n", connections);
            bursts = measureMemory(pages[0].path, binary, work, password, connections, capKB, overCap);
        }
        long peakKB = 0;
        for (std::size_t i = 0; i < bursts.size(); ++i) {
            peakKB = std::max(peakKB, bursts[i].peakKB);
            std::printf("  burst %zu: peak %ld MB resident, %ld MB two seconds later%s\n", i + 1,
                        bursts[i].peakKB / 1024, bursts[i].afterKB / 1024,
                        bursts[i].failed ? (" (" + std::to_string(bursts[i].failed) + " failed)").c_str() : "");
        }

        double worst = 0;
        for (const auto& p : pages) {
            if (p.overCap || p.rate <= 0) {
                std::printf("scale/%s: ratio over the memory cap (aim ≤ %.0f)\n", p.name, p.aim);
                worst = std::max(worst, 1e9);
                continue;
            }
            const double ratio = p.staticRate / p.rate;
            std::printf("scale/%s: ratio %.2f (aim ≤ %.0f)\n", p.name, ratio, p.aim);
            worst = std::max(worst, ratio / p.aim);
        }
        const Page& dashboard = pages[0];
        if (withDashboard && !dashboard.overCap && dashboard.rate > 0) {
            std::printf("scale/dashboard-cpu: %.1f ms of server CPU per dashboard (aim ≤ %.0f ms)\n",
                        dashboard.cpuMicros / 1000.0, kDashboardCPUAimMillis);
            worst = std::max(worst, dashboard.cpuMicros / 1000.0 / kDashboardCPUAimMillis);
            std::printf("scale/dashboard-rate: %.1f dashboards/s at %d connections (aim ≥ %.0f)\n", dashboard.rate,
                        connections, kDashboardRateAim);
            worst = std::max(worst, kDashboardRateAim / dashboard.rate);
        }
        if (withDashboard && overCap) {
            std::printf("scale/memory: peak over the cap of %ld MB (aim ≤ 256 MB)\n", capKB / 1024);
            worst = std::max(worst, 1e9);
        } else if (withDashboard) {
            std::printf("scale/memory: peak %ld MB (aim ≤ 256 MB)\n", peakKB / 1024);
            worst = std::max(worst, static_cast<double>(peakKB) / 1024.0 / 256.0);
        }
        if (worst >= 1e9) std::printf("scale: ratio over the cap (aim ≤ 1)\n");
        else std::printf("scale: ratio %.2f (aim ≤ 1)\n", worst);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        work.Keep();
        return 1;
    }
    return 0;
}
