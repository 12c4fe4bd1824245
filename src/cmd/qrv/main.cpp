// Process entry of the Quorvane server: loads the settings, sets the log format, builds the routes
// and serves HTTP until the server fails.
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/qrv/limits.h"
#include "config/config.h"
#include "platform/flag/flag.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "store/store.h"
#include "web/routing/routing.h"
#include "web/sessions/sessions.h"

namespace {

namespace log = qrv::platform::log;

void printStack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// A failure at start: its text and the call stack on standard error, status 2. No cleanup runs,
// as nothing started so far holds anything that needs it.
[[noreturn]] void panicExit(std::string_view text) {
    std::string head = fmt::format("panic: {}\n\n", text);
    (void)log::Flush(std::chrono::seconds(2));
    std::fflush(stderr);
    (void)!write(STDERR_FILENO, head.data(), head.size());
    printStack();
    std::_Exit(2);
}

int run() {
    if (auto loaded = qrv::config::Load(); !loaded) panicExit(loaded.error());
    const qrv::config::Configuration cfg = qrv::config::GetConfiguration();

    const std::string address = fmt::format("{}:{}", cfg.Host, cfg.Port);
    auto proxies = qrv::platform::http::TrustedProxies::Parse(cfg.TrustedProxies);
    if (!proxies) panicExit("trusted-proxies: " + proxies.error());
    if (cfg.Debug) log::SetDebugPrefix(true);

    // The database comes before the routes: InitRouter hands stores made over its engine to the
    // handlers.
    qrv::store::InitializeDatabase();

    std::shared_ptr<qrv::platform::http::Handler> handler = qrv::web::routing::InitRouter();

    log::Printf(std::source_location::current(), "Listening on {}", address);
    qrv::platform::http::ServerOptions options;
    options.maxBodyBytes = qrv::cmd::qrv::kMaxRequestBodyBytes;
    options.maxHeaderBytes = qrv::cmd::qrv::kMaxRequestHeadBytes;
    options.memoryBudgetBytes = qrv::cmd::qrv::kRequestMemoryBytes;
    options.anonymousBudgetBytes = qrv::cmd::qrv::kAnonymousMemoryBytes;
    options.headBudgetBytes = qrv::cmd::qrv::kHeadMemoryBytes;
    options.answerHeaders = qrv::web::routing::AnswerHeaders();
    options.trustedProxies = *proxies;
    options.largeBodyAllowed = qrv::web::routing::LargeBodyAllowed(qrv::web::sessions::GetStore());
    options.mayWait = qrv::web::routing::MayWait;
    std::string err = qrv::platform::http::ListenAndServe(address, handler, options);
    log::Fatal("ListenAndServe error: " + err);
}

// Signals whose default action would end the whole server for what is one connection's or one
// write's failure: a peer that hung up during a file sent with sendfile (which cannot be told not
// to raise SIGPIPE), a log pipe whose reader has gone, a file grown past the size limit of the
// process. Ignored, each such write fails with its error and only that connection, that log line
// or that upload ends.
void ignoreWriteSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGPIPE, SIGXFSZ}) ::sigaction(sig, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    ignoreWriteSignals();
    qrv::platform::flag::SetProcessArgs(argc, argv);
    // A page's buffers come and go with every request; by default the allocator hands the freed
    // top of each thread's heap back to the system and faults it in again on the next request,
    // which costs more than the rendering. Keep up to 32 MB per heap instead, and take blocks
    // of up to 4 MB (a long page) from the heap rather than mapping each one afresh (fixing the
    // trim threshold stops the allocator from raising that bound by itself).
    // Four heaps rather than one per thread: with 64 workers the allocator would otherwise make
    // up to eight per core, and each heap keeps the peak of the pages its thread built, so that bursts of large pages (the
    // dashboard of a big project) left the server holding gigabytes and faulting pages in across
    // heaps; with four the scale benchmark's dashboard costs a quarter of the CPU and its peak
    // memory a third.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    try {
        return run();
    } catch (const std::exception& e) {
        panicExit(e.what());
    } catch (...) {
        panicExit("unknown exception");
    }
}
