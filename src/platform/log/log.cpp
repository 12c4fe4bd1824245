#include "platform/log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace qrv::platform::log {
namespace {

// Lines wait here for the writer thread, so that a log output that blocks (a pipe nobody reads, a
// paused terminal) never holds the thread that logs; beyond this much waiting, lines are dropped
// and counted, and the count is written once the output takes lines again.
constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;

std::atomic<bool> debugPrefix{false};

struct Output {
    std::mutex mu;
    std::condition_variable wake;  // the writer: there is something to write
    std::condition_variable idle;  // Flush: the writer has written all it had
    std::string pending;
    std::size_t dropped = 0;
    bool writing = false;
    pid_t writerPid = 0;  // the process whose writer thread runs (a forked child has none)
    Sink sink = nullptr;
    void* sinkContext = nullptr;
};

// Never destroyed: threads may log while the process exits.
Output& output() {
    static Output* out = new Output();
    return *out;
}

// Writes all of `text` to standard error, or as much as the output takes: a closed pipe, a full
// disk or any other failure ends that piece, never the process (SIGPIPE is ignored by the server).
void writeOut(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, 1000) >= 0) continue;
        }
        return;
    }
}

void writerLoop(Output& out) {
    std::unique_lock lock(out.mu);
    for (;;) {
        out.wake.wait(lock, [&] { return !out.pending.empty() || out.dropped != 0; });
        std::string batch;
        batch.swap(out.pending);
        if (out.dropped != 0) {
            try {
                batch += TimePrefix() + "log output too slow: " + std::to_string(out.dropped) + " lines dropped\n";
            } catch (...) {}  // out of memory: the count waits for the next batch
            out.dropped = 0;
        }
        out.writing = true;
        lock.unlock();
        writeOut(batch);
        lock.lock();
        out.writing = false;
        if (out.pending.empty()) out.idle.notify_all();
    }
}

// Queues text for standard error, starting the writer thread on first use (and again in a forked
// child, where the parent's thread does not exist). The caller holds out.mu.
void queue(Output& out, std::string_view text) {
    if (out.pending.size() + text.size() > kMaxPendingBytes) {
        ++out.dropped;
        return;
    }
    if (out.writerPid != ::getpid()) {
        out.writerPid = ::getpid();
        out.pending.clear();
        out.writing = false;
        std::thread([&out] { writerLoop(out); }).detach();
    }
    out.pending += text;
    out.wake.notify_one();
}

void emit(std::string_view text) {
    Output& out = output();
    std::lock_guard lock(out.mu);
    if (out.sink != nullptr) {
        out.sink(text, out.sinkContext);
        return;
    }
    queue(out, text);
}

}  // namespace

void SetDebugPrefix(bool on) { debugPrefix.store(on); }
bool DebugPrefix() { return debugPrefix.load(); }

std::string TimePrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void Print(std::string_view message, std::source_location where) {
    std::string line = TimePrefix();
    if (debugPrefix.load()) {
        line += where.file_name();
        line += ':';
        line += std::to_string(where.line());
        line += ": ";
    }
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    emit(line);
}

void Write(std::string_view text) {
    if (!text.empty()) emit(text);
}

bool Flush(std::chrono::milliseconds wait) {
    Output& out = output();
    std::unique_lock lock(out.mu);
    if (out.writerPid != ::getpid()) return out.pending.empty();
    return out.idle.wait_for(lock, wait, [&] { return out.pending.empty() && !out.writing; });
}

void Fatal(std::string_view message, std::source_location where) {
    Print(message, where);
    (void)Flush(std::chrono::seconds(2));
    std::exit(1);
}

void SetSink(Sink s, void* context) {
    Output& out = output();
    std::lock_guard lock(out.mu);
    out.sink = s;
    out.sinkContext = context;
}

}  // namespace qrv::platform::log
