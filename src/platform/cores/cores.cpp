#include "platform/cores/cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qrv::platform::cores {

namespace {

// The CPUs of this process's affinity mask; 0 when the system does not tell.
std::size_t affinityCount() {
    // Masks for machines of more CPUs than cpu_set_t holds are asked for with a larger set.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const std::size_t count = rc == 0 ? static_cast<std::size_t>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

std::string readSmallFile(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string text;
    std::getline(in, text);
    return text;
}

bool parseNumber(std::string_view s, std::size_t& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::size_t FromSources(std::size_t affinity, std::size_t machine, std::string_view cpuMax) {
    std::size_t n = affinity != 0 ? affinity : std::max<std::size_t>(machine, 1);
    // "quota period" in microseconds; "max" or anything unreadable is no cap.
    const auto blank = cpuMax.find(' ');
    if (blank != std::string_view::npos) {
        std::string_view period = cpuMax.substr(blank + 1);
        while (!period.empty() && (period.back() == '\n' || period.back() == ' ')) period.remove_suffix(1);
        std::size_t quota = 0, per = 0;
        if (parseNumber(cpuMax.substr(0, blank), quota) && parseNumber(period, per) && per != 0 && quota != 0) {
            // A quota of 1.5 periods lets 2 threads run at once part of the time: rounded up.
            const std::size_t capped = quota / per + (quota % per != 0 ? 1 : 0);
            n = std::min(n, capped);
        }
    }
    return std::max<std::size_t>(n, 1);
}

std::size_t Usable() {
    return FromSources(affinityCount(), std::thread::hardware_concurrency(), readSmallFile("/sys/fs/cgroup/cpu.max"));
}

}  // namespace qrv::platform::cores
