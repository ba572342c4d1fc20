#include "helpers.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace sonbit {

#if defined(__linux__)
namespace {

// A cgroup's CPU quota in whole cores (rounded up), or 0 where none is set:
// cgroup v2's cpu.max ("QUOTA PERIOD", or "max"), else v1's two files.
std::uint32_t quotaCores()
{
    double quota = -1, period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string first;
        if (v2 >> first >> period && first != "max")
            quota = std::strtod(first.c_str(), nullptr);
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (!(q >> quota && p >> period))
            quota = -1;
    }
    if (!(quota > 0 && period > 0))
        return 0;
    return static_cast<std::uint32_t>(std::clamp(std::ceil(quota / period), 1.0, 4096.0));
}

} // namespace
#endif

std::uint32_t coresGiven()
{
    std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    // The CPU set the process may run on (taskset, a container's cpuset).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cores = std::min(cores, static_cast<std::uint32_t>(CPU_COUNT(&set)));
    if (const std::uint32_t quota = quotaCores(); quota != 0)
        cores = std::min(cores, quota);
#endif
    return cores;
}

std::uint32_t helpersAvailable()
{
    if (!threadsBuilt)
        return 0;
    const std::uint32_t cores = coresGiven();
    return cores <= 1 ? 0 : std::min(cores - 1, helpersMax);
}

namespace {
std::atomic<std::uint32_t> helpersInUse{0};
} // namespace

std::uint32_t takeHelpers(std::uint32_t wanted)
{
    if (wanted == 0)
        return 0;
    // Asked once, when a run first wants helpers.
    static const std::uint32_t budget = helpersAvailable();
    std::uint32_t inUse = helpersInUse.load();
    for (;;) {
        const std::uint32_t granted = std::min(wanted, budget - std::min(inUse, budget));
        if (granted == 0 || helpersInUse.compare_exchange_weak(inUse, inUse + granted))
            return granted;
    }
}

void giveBackHelpers(std::uint32_t count)
{
    assert(helpersInUse.load() >= count);
    helpersInUse -= count;
}

} // namespace sonbit
