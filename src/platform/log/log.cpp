#include "platform/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qrv::platform::log {
namespace {

std::atomic<bool> debugPrefix{false};
std::mutex outputLock;
Sink sink = nullptr;
void* sinkContext = nullptr;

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

    std::lock_guard lock(outputLock);
    if (sink != nullptr) {
        sink(line, sinkContext);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Fatal(std::string_view message, std::source_location where) {
    Print(message, where);
    std::exit(1);
}

void SetSink(Sink s, void* context) {
    std::lock_guard lock(outputLock);
    sink = s;
    sinkContext = context;
}

}  // namespace qrv::platform::log
