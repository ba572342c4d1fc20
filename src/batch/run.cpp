// The conversion a batch of output samples at a time. Every stage gives the
// bytes that the one-sample-at-a-time definition in convert.cpp gives:
//   1. frame levels for the batch, read in place (frames.cpp);
//   2. window levels from the window plan (window_levels.cpp);
//   3. the offset accumulator and the band of each shifted level, and
//   4. the tracking index and the packed bits (chain.cpp).
// The route through them is planned once per run (plan.cpp), the kernels
// chosen once (kernels.h), and every buffer is had before the output opens.
#include "chain.h"
#include "convert.h"
#include "frames.h"
#include "kernels.h"
#include "plan.h"
#include "window_levels.h"

#include <algorithm>
#include <new>
#include <vector>

namespace sonbit {

struct BatchState {
    const FileImage* image = nullptr;
    const SampleFormat* format = nullptr;
    DataRegion bounded;
    ConvertSettings settings;
    const batch::Kernels* kernels = nullptr;
    bool empty = true; // nothing to convert: no frames, no pitch, no stride
    batch::RunPlan plan;
    std::vector<std::uint16_t> frameLevels;
    std::vector<std::int32_t> levels;
    std::vector<std::int8_t> bands;
    std::vector<std::int8_t> frameBands;
    std::vector<std::uint8_t> packed;
    std::int32_t finalIndex = indexStart; // after the last bit of the last run
};

PreparedConversion::PreparedConversion() = default;
PreparedConversion::~PreparedConversion() = default;
PreparedConversion::PreparedConversion(PreparedConversion&&) noexcept = default;
PreparedConversion& PreparedConversion::operator=(PreparedConversion&&) noexcept = default;

bool prepareConversion(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                       const ConvertSettings& settings, PreparedConversion& prepared, bool vectorOk)
{
    using namespace batch;
    try {
        auto state = std::make_unique<BatchState>();
        state->image = &image;
        state->format = &format;
        state->bounded = clampToImage(region, image);
        state->settings = settings;
        state->kernels = &selectKernels(vectorOk);
        const auto pitch = static_cast<std::uint32_t>(settings.pitch);
        const DataRegion& bounded = state->bounded;
        const std::uint64_t frames = framesOf(bounded, format);
        // A zero stride never leaves its frame; such formats are refused
        // before this point, and the test keeps the run finite for any caller.
        state->empty = !usableFormat(format) || pitch == 0 || frames == 0;
        if (!state->empty) {
            state->plan = planRun(format, settings, frames, *state->kernels);
            const RunPlan& plan = state->plan;
            state->frameLevels.resize(plan.frameLevelCount);
            state->levels.resize(plan.windowLevelCount);
            state->bands.resize(plan.levelCount);
            state->frameBands.resize(plan.frameBandCount);
            state->packed.resize(plan.levelCount / 8);
            if (!state->kernels->reserve(plan.levelCount, settings.offset != 0))
                return false;
        }
        prepared.state = std::move(state);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::uint64_t streamBytesOf(const PreparedConversion& prepared)
{
    return prepared.state == nullptr || prepared.state->empty ? 0 : prepared.state->plan.windows / 8;
}

std::int32_t finalIndexOf(const PreparedConversion& prepared)
{
    return prepared.state == nullptr ? indexStart : prepared.state->finalIndex;
}

bool runConversion(PreparedConversion& prepared, ByteSink& output)
{
    using namespace batch;
    BatchState& state = *prepared.state;
    if (!state.empty) {
        const FileImage& image = *state.image;
        const SampleFormat& format = *state.format;
        const DataRegion& bounded = state.bounded;
        const Kernels& kernels = *state.kernels;
        const RunPlan& plan = state.plan;
        const std::uint32_t pitch = plan.pitch;
        const auto stride = static_cast<std::uint64_t>(format.frameStride);
        const FrameSource source{image, format, plan.layout, bounded.start};
        std::int32_t* levels = state.levels.data();
        std::int8_t* bands = state.bands.data();
        const WindowBuffers buffers{levels, bands, state.frameLevels.data()};
        Resampler resampler{bounded.start, 0};
        std::int32_t offsetAcc = 0;
        std::int32_t levelIndex = indexStart;

        for (std::uint64_t first = 0; first < plan.windows && output.error == 0; first += plan.batch) {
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
                    frameBands(image, format, plan.layout, kernels, firstPos, count, bands);
                } else {
                    const auto frameCount =
                        static_cast<std::size_t>(((first + count) * pitch - 1) / 100 - firstFrame + 1);
                    frameBands(image, format, plan.layout, kernels, firstPos, frameCount, state.frameBands.data());
                    repeatPerWindow(kernels, state.frameBands.data(), first, pitch, count, bands);
                }
                banded = count;
                break;
            }
            case Route::frameLevels:
                readFrameLevels(image, format, plan.layout, kernels, bounded.start + first * stride, count, levels);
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
                toBands(kernels, levels + banded, count - banded, state.settings.offset, offsetAcc, bands + banded);
            // Bits of a last partial byte are dropped.
            const std::size_t whole = count / 8;
            levelIndex = kernels.encode(bands, whole * 8, levelIndex, state.packed.data());
            sinkWrite(output, state.packed.data(), whole);
        }
        state.finalIndex = levelIndex;
    }
    return output.error == 0;
}

bool resampledLevels(const FileImage& image, const SampleFormat& format, const DataRegion& region, std::uint32_t pitch,
                     std::vector<std::uint16_t>& out, bool vectorOk)
{
    using namespace batch;
    out.clear();
    // Planned as a run with an offset, whose routes all make levels: a
    // frame's own at PITCH 100, the window plan's, or the resampler's.
    PreparedConversion prepared;
    if (!prepareConversion(image, format, region, ConvertSettings{static_cast<std::int32_t>(pitch), 1}, prepared,
                           vectorOk))
        return false;
    BatchState& state = *prepared.state;
    if (state.empty)
        return true;
    try {
        const RunPlan& plan = state.plan;
        const DataRegion& bounded = state.bounded;
        const Kernels& kernels = *state.kernels;
        const auto stride = static_cast<std::uint64_t>(format.frameStride);
        const FrameSource source{image, format, plan.layout, bounded.start};
        std::int32_t* levels = state.levels.data();
        const WindowBuffers buffers{levels, state.bands.data(), state.frameLevels.data()};
        Resampler resampler{bounded.start, 0};
        out.resize(static_cast<std::size_t>(plan.windows));
        for (std::uint64_t first = 0; first < plan.windows; first += plan.batch) {
            const auto count = static_cast<std::size_t>(std::min(plan.batch, plan.windows - first));
            const auto complete = static_cast<std::size_t>(
                first < plan.completeWindows ? std::min<std::uint64_t>(count, plan.completeWindows - first) : 0);
            switch (plan.route) {
            case Route::frameLevels:
                readFrameLevels(image, format, plan.layout, kernels, bounded.start + first * stride, count, levels);
                break;
            case Route::plannedWindows:
                if (complete > 0)
                    plannedWindows(source, plan.windowPlan, kernels, first, complete, buffers, false);
                if (complete < count)
                    levels[complete] = cutShortLevel(image, format, bounded, first + complete, plan.pitch, plan.frames);
                break;
            case Route::resampler:
                for (std::size_t i = 0; i < count; ++i)
                    levels[i] = nextLevel(resampler, image, format, bounded, plan.pitch);
                break;
            case Route::frameBands:
                return false; // not planned with an offset
            }
            for (std::size_t i = 0; i < count; ++i)
                out[static_cast<std::size_t>(first) + i] = static_cast<std::uint16_t>(levels[i]);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool convert(const FileImage& image, const SampleFormat& format, const DataRegion& region,
             const ConvertSettings& settings, ByteSink& output, bool vectorOk)
{
    PreparedConversion prepared;
    if (!prepareConversion(image, format, region, settings, prepared, vectorOk))
        return false;
    return runConversion(prepared, output);
}

} // namespace sonbit
