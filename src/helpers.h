// The helper threads of the process: how many a long run may have, and
// the one budget every run takes them from (the conversion's batches made
// ahead, the optimal search's second pass, sonbit-pack's jobs side by
// side), so that runs together start no more than one run would.
#pragma once

#include <cstdint>

namespace sonbit {

#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool threadsBuilt = false; // the page's module: no threads
#else
constexpr bool threadsBuilt = true;
#endif

// How many helper threads a long run may have, decided here alone: one fewer
// than the cores given, at most seven (more were slower: their page faults on a
// mapped file meet on the same page tables), none in a build without
// threads (the page's module).
constexpr std::uint32_t helpersMax = 7;
// The cores the process is given: the machine's, fewer under a CPU set
// (taskset, a container's cpuset) or a cgroup's CPU quota, at least 1.
std::uint32_t coresGiven();
std::uint32_t helpersAvailable();

// Every run of the process takes its helpers from one budget of
// helpersAvailable(): up to wanted of those free when it starts (perhaps
// none), given back when it ends. Runs side by side (sonbit-pack's jobs)
// so start no more helpers together than one run would.
std::uint32_t takeHelpers(std::uint32_t wanted);
void giveBackHelpers(std::uint32_t count);

// Helpers taken for as long as it lives.
struct HelperGrant {
    explicit HelperGrant(std::uint32_t wanted = 0) : count(takeHelpers(wanted)) {}
    HelperGrant(const HelperGrant&) = delete;
    HelperGrant& operator=(const HelperGrant&) = delete;
    ~HelperGrant() { giveBackHelpers(count); }
    std::uint32_t count;
};

} // namespace sonbit
