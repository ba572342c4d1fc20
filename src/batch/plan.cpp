#include "plan.h"

#include <algorithm>
#include <cassert>

namespace sonbit::batch {

// Which route serves which run:
//
//   pitch 100, offset 0                  -> frameBands: the band of each frame
//                                           (a vector pass for 8-bit and 16-bit mono)
//   pitch 50, 25, 20 ..., offset 0       -> frameBands, each band repeated 100 / pitch times
//   pitch 100, offset -3                 -> frameLevels, then the offset chain
//   16-bit mono, pitch 37, offset 0      -> plannedWindows: two-frame windows read in
//                                           place, bands in the pass
//   8-bit or stereo, pitch 150, offset 0 -> plannedWindows: frame levels buffered,
//                                           two-frame windows, bands in the pass
//   pitch 37, offset -3                  -> plannedWindows: two-frame windows give levels,
//                                           then the offset chain
//   pitch 50 with an offset, pitch 300   -> plannedWindows without a vector pass
//                                           (one frame, or more than two, per window)
//   pitch above 32768                    -> resampler
//
// Whether a vector pass runs at all is the kernel table's choice.
RunPlan planRun(const SampleFormat& format, const ConvertSettings& settings, std::uint64_t frames,
                const Kernels& kernels)
{
    assert(usableFormat(format) && settings.pitch != 0 && frames != 0);
    RunPlan plan;
    plan.layout = layoutOf(format);
    plan.pitch = static_cast<std::uint32_t>(settings.pitch);
    plan.frames = frames;
    plan.windows = windowsOf(frames, plan.pitch);
    plan.completeWindows = 100 * frames / plan.pitch;
    const bool planned = plan.pitch <= exactPitchMax;
    if (!planned) {
        plan.route = Route::resampler;
    } else if (settings.offset == 0 && 100 % plan.pitch == 0) {
        plan.route = Route::frameBands;
    } else if (plan.pitch == 100) {
        plan.route = Route::frameLevels;
    } else {
        plan.route = Route::plannedWindows;
    }
    if (planned)
        plan.windowPlan = planWindows(plan.pitch, kernels);
    plan.bandsInPass = plan.route == Route::plannedWindows && settings.offset == 0;
    plan.batch = planned ? std::clamp<std::uint64_t>(batchFramesMax * 100 / plan.pitch / 8 * 8, 8, batchWindowsMax)
                         : batchWindowsMax;

    plan.levelCount = static_cast<std::size_t>(std::min(plan.batch, plan.windows));
    plan.windowLevelCount = plan.route == Route::frameBands ? 0 : plan.levelCount;
    // The frames a batch's windows span (the batch keeps them within
    // batchFramesMax), and one either side: no more is read or held.
    const std::uint64_t spanned = (plan.batch * plan.pitch + 99) / 100;
    const std::size_t batchFrames = static_cast<std::size_t>(std::min({frames, batchFramesMax, spanned}) + 2);
    if (plan.route == Route::plannedWindows)
        plan.frameLevelCount = batchFrames + groupReach + 1;
    if (plan.route == Route::frameBands && plan.pitch != 100)
        plan.frameBandCount = batchFrames;
    return plan;
}

} // namespace sonbit::batch
