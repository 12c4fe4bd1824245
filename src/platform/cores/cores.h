// How many cores this process may run on: what the scheduler lets it use (its CPU affinity) and,
// where the control group caps it, that group's CPU quota. Threads and slots sized by the whole
// machine would crowd a process held to a few of its cores.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrv::platform::cores {

// The cores the process may use now, at least 1: the count of its affinity mask, lowered to
// the control group's quota (rounded up) when one is set.
std::size_t Usable();

// The same from its sources, for tests: the affinity count (0: unknown, the machine's count is
// taken) and the text of a cgroup v2 "cpu.max" file ("max 100000", "150000 100000"; empty when
// there is none).
std::size_t FromSources(std::size_t affinity, std::size_t machine, std::string_view cpuMax);

}  // namespace qrv::platform::cores
