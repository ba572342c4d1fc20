// The conversion a batch of output samples at a time. Every stage gives the
// bytes that the one-sample-at-a-time definition in convert.cpp gives:
//   1. frame levels for the batch, read in place (frames.cpp);
//   2. window levels from the window plan (windows.cpp);
//   3. the offset accumulator and the band of each shifted level, and
//   4. the tracking index and the packed bits (chain.cpp).
// The route through them is planned once per run (plan.cpp), the kernels
// chosen once (kernels.h).
#include "chain.h"
#include "convert.h"
#include "frames.h"
#include "kernels.h"
#include "plan.h"
#include "windows.h"

#include <algorithm>
#include <vector>

namespace sonbit {

bool convert(const FileImage& image, const SampleFormat& format, const DataRegion& region,
             const ConvertSettings& settings, std::FILE* output, bool vectorOk)
{
    using namespace batch;
    const Kernels& kernels = selectKernels(vectorOk);
    const DataRegion bounded = clampToImage(region, image);
    const auto pitch = static_cast<std::uint32_t>(settings.pitch);
    const std::uint64_t span = bounded.end > bounded.start ? bounded.end - bounded.start : 0;
    bool failed = false;
    // A zero stride never leaves its frame; such formats are refused before
    // this point, and the test keeps the run finite for any caller.
    if (usableFormat(format) && pitch != 0 && span != 0) {
        const auto stride = static_cast<std::uint64_t>(format.frameStride);
        const RunPlan plan = planRun(format, settings, (span + stride - 1) / stride, kernels);
        const FrameSource source{image, format, plan.layout, bounded.start};

        std::vector<std::uint16_t> frameLevels(plan.frameLevelCount);
        std::vector<std::int32_t> levels(plan.levelCount);
        std::vector<std::int8_t> bands(plan.levelCount);
        std::vector<std::int8_t> frameBandBuffer(plan.frameBandCount);
        std::vector<std::uint8_t> packed(plan.levelCount / 8);
        const WindowBuffers buffers{levels.data(), bands.data(), frameLevels.data()};
        Resampler resampler{bounded.start, 0};
        std::int32_t offsetAcc = 0;
        std::int32_t levelIndex = indexStart;

        for (std::uint64_t first = 0; first < plan.windows && !failed; first += plan.batch) {
            const auto count = static_cast<std::size_t>(std::min(plan.batch, plan.windows - first));
            const auto complete = static_cast<std::size_t>(
                first < plan.completeWindows ? std::min<std::uint64_t>(count, plan.completeWindows - first) : 0);
            std::size_t banded = 0; // windows, from the first, that already have bands
            switch (plan.route) {
            case Route::frameBands: {
                // Every window is complete: pitch divides 100.
                const std::uint64_t firstFrame = first * pitch / 100;
                const std::uint64_t firstPos = bounded.start + firstFrame * stride;
                if (pitch == 100) {
                    frameBands(image, format, plan.layout, kernels, firstPos, count, bands.data());
                } else {
                    const auto frameCount =
                        static_cast<std::size_t>(((first + count) * pitch - 1) / 100 - firstFrame + 1);
                    frameBands(image, format, plan.layout, kernels, firstPos, frameCount, frameBandBuffer.data());
                    repeatPerWindow(kernels, frameBandBuffer.data(), first, pitch, count, bands.data());
                }
                banded = count;
                break;
            }
            case Route::frameLevels:
                readFrameLevels(image, format, plan.layout, kernels, bounded.start + first * stride, count,
                                levels.data());
                break;
            case Route::plannedWindows:
                if (complete > 0)
                    banded =
                        plannedWindows(source, plan.windowPlan, kernels, first, complete, buffers, plan.bandsInPass);
                if (complete < count)
                    levels[complete] = cutShortLevel(image, format, bounded, first + complete, pitch, plan.frames);
                break;
            case Route::resampler:
                for (std::size_t i = 0; i < count; ++i)
                    levels[i] = nextLevel(resampler, image, format, bounded, pitch);
                break;
            }
            if (banded < count)
                toBands(kernels, levels.data() + banded, count - banded, settings.offset, offsetAcc,
                        bands.data() + banded);
            // Bits of a last partial byte are dropped.
            const std::size_t whole = count / 8;
            levelIndex = kernels.encode(bands.data(), whole * 8, levelIndex, packed.data());
            if (whole > 0 && std::fwrite(packed.data(), 1, whole, output) != whole)
                failed = true;
        }
    }
    if (std::ferror(output) != 0)
        failed = true;
    if (std::fclose(output) != 0)
        failed = true;
    return !failed;
}

} // namespace sonbit
