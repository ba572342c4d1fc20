// The run plan: every decision about how a run goes, made once from the
// format, the settings and the number of frames. The batch loop (run.cpp)
// only follows it.
#pragma once

#include "convert.h"
#include "frames.h"
#include "kernels/kernels.h"
#include "window_levels.h"

#include <cstddef>
#include <cstdint>

namespace sonbit::batch {

// A batch is whole 512-byte blocks of output, and its frames fit 2 MiB.
#ifdef SONBIT_SMALL_BATCHES
// The fuzz build: one block a batch, so that every fuzz case, whose output
// is capped at 2^16 samples, crosses batch boundaries. The code is the same.
constexpr std::uint64_t batchWindowsMax = 8 * blockSize;
constexpr std::uint64_t batchFramesMax = 8 * blockSize;
#else
constexpr std::uint64_t batchWindowsMax = 65536;
constexpr std::uint64_t batchFramesMax = std::uint64_t{1} << 20;
#endif
static_assert(batchWindowsMax % (8 * blockSize) == 0, "a batch is whole blocks of output");

enum class Route {
    frameBands,     // each window lies in one frame and no offset: the frames' bands, repeated
    frameLevels,    // pitch 100 with an offset: the frames' levels are the window levels
    plannedWindows, // the window plan; bands straight from the pass where there is no offset
    resampler,      // pitches beyond the plan: the definition's resampler, window by window
};

struct RunPlan {
    Route route = Route::resampler;
    Layout layout = Layout::byteMono;
    std::uint32_t pitch = 0;
    std::uint64_t frames = 0;
    std::uint64_t windows = 0;         // output samples, the last one perhaps cut short
    std::uint64_t completeWindows = 0; // those that the data end does not cut short
    std::uint64_t batch = 0;           // windows per batch, a multiple of 8
    bool bandsInPass = false;          // plannedWindows may give bands straight away
    WindowPlan windowPlan;             // for frameBands and plannedWindows
    // Buffer sizes, in entries, no larger than the run needs.
    std::size_t levelCount = 0;       // bands of one batch, and its window levels where the route has them
    std::size_t windowLevelCount = 0; // levelCount, or 0 where frameBands gives the bands straight away
    std::size_t frameLevelCount = 0;  // a batch's frame levels, and what a vector of windows loads past them
    std::size_t frameBandCount = 0;   // a batch's frame bands, before they are repeated
};

RunPlan planRun(const SampleFormat& format, const ConvertSettings& settings, std::uint64_t frames,
                const Kernels& kernels);

} // namespace sonbit::batch
