/*
 * Turns source frames into window levels with integer weights, a batch at a time. planWindows
 * works out one period's weights once; plannedWindows then makes a run of complete windows from
 * that plan, first with the vector pair kernel where it applies, then with scalar code for the
 * windows left over. Windows are numbered from the start of the data region, so a batch needs
 * nothing from the one before it. A last window cut short by the data end has weights that add up
 * to less than the pitch, so cutShortLevel works it out apart from the plan, with a real division.
 */
#include "window_levels.h"

#include "convert.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <type_traits>

namespace sonbit::batch {

namespace {

// The index is divided by a multiply, exact for indices below 2^32 / repeat.
template <typename In, typename Out>
void repeatValues(const Kernels& kernels, const In* in, std::uint64_t first, std::uint64_t pitch, std::size_t count,
                  Out* out)
{
    assert(pitch != 0 && 100 % pitch == 0);
    const std::uint64_t repeat = 100 / pitch;
    const std::uint64_t inverse = (std::uint64_t{1} << 32) / repeat + 1;
    // first may fall among the copies of a frame. With pitch 25 (repeat 4) and first 6, lead is 2:
    // in[0] goes out twice, then in[1] four times.
    const std::uint64_t lead = first % repeat;
    std::size_t i = 0;
    if constexpr (std::is_same_v<In, std::int8_t> && std::is_same_v<Out, std::int8_t>) {
        // With lead 1 the first output would be a frame's second copy and the pairs would be out
        // of step, so that case is left to the loop below.
        if (repeat == 2 && lead == 0)
            i = kernels.doubleBands(in, count, out);
    }
    for (; i < count; ++i)
        out[i] = in[((i + lead) * inverse) >> 32];
}

// Levels of the complete windows first .. first + count - 1; frames holds
// the levels of the frames from firstFrameIndex on, and one frame more.
void windowLevels(const Kernels& kernels, const WindowPlan& plan, const std::uint16_t* frames,
                  std::uint64_t firstFrameIndex, std::uint64_t first, std::size_t count, std::int32_t* out)
{
    // With pitch 150 a period is 2 windows over 3 frames. Window 3 is phase 1 of the period
    // starting at frame 3, but frames starts at its own frame 4, so periodAt is -1 and phase 1's
    // first frame, 1, brings the index back to 0. Hence the signed arithmetic.
    auto phase = static_cast<std::size_t>(first % plan.period);
    // Where in frames the period holding window first starts: at or before
    // frames' start.
    std::int64_t periodAt = static_cast<std::int64_t>(first / plan.period * plan.framesPerPeriod) -
                            static_cast<std::int64_t>(firstFrameIndex);
    const auto advance = [&] {
        if (++phase == plan.period) {
            phase = 0;
            periodAt += static_cast<std::int64_t>(plan.framesPerPeriod);
        }
    };
    // One tap at most means that pitch divides 100, as repeatValues requires: any other pitch puts
    // a frame boundary inside some window.
    if (plan.maxTaps == 1) {
        repeatValues(kernels, frames, first, plan.pitch, count, out);
        return;
    }
    if (plan.maxTaps == 2) {
        // A window inside one frame has a second weight of 0.
        for (std::size_t i = 0; i < count; ++i, advance()) {
            const TwoTaps& taps = plan.twoTaps[phase];
            const std::uint16_t* f = frames + (periodAt + taps.frame);
            const std::uint32_t sum = f[0] * taps.first + f[1] * taps.second;
            out[i] = static_cast<std::int32_t>((std::uint64_t{sum} * plan.reciprocal) >> reciprocalShift);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i, advance()) {
        const std::uint16_t* f = frames + (periodAt + plan.firstFrame[phase]);
        const std::uint32_t* w = plan.weights.data() + plan.weightStart[phase];
        const std::uint32_t n = plan.weightStart[phase + 1] - plan.weightStart[phase];
        std::uint32_t sum = 0;
        for (std::uint32_t m = 0; m < n; ++m)
            sum += f[m] * w[m];
        // The sum is at most 65535 * pitch and the reciprocal at most 2^48 / pitch + 1, so the
        // product stays below 2^64.
        out[i] = static_cast<std::int32_t>((std::uint64_t{sum} * plan.reciprocal) >> reciprocalShift);
    }
}

} // namespace

// A weighted sum is at most 65535 * pitch.
static_assert(std::uint64_t{levelMax} * exactPitchMax < (std::uint64_t{1} << 31), "window sums fit 31 bits");

WindowPlan planWindows(std::uint32_t pitch, const Kernels& kernels)
{
    assert(pitch != 0 && pitch <= exactPitchMax);
    WindowPlan plan;
    plan.pitch = pitch;
    const std::uint32_t common = std::gcd(pitch, 100u);
    plan.period = 100 / common;
    plan.framesPerPeriod = pitch / common;
    for (std::size_t j = 0; j < plan.period; ++j) {
        const std::uint64_t begin = j * pitch;
        const std::uint64_t end = begin + pitch;
        plan.firstFrame.push_back(static_cast<std::uint32_t>(begin / 100));
        plan.weightStart.push_back(static_cast<std::uint32_t>(plan.weights.size()));
        // The end is exclusive: a window ending at 300 stops at frame 2, where end / 100 would add
        // frame 3 with weight 0 and raise maxTaps.
        for (std::uint64_t f = begin / 100; f <= (end - 1) / 100; ++f)
            plan.weights.push_back(static_cast<std::uint32_t>(std::min(end, 100 * f + 100) - std::max(begin, 100 * f)));
    }
    // The closing entry lets the last phase find its weight count as weightStart[phase + 1] -
    // weightStart[phase], like the others.
    plan.weightStart.push_back(static_cast<std::uint32_t>(plan.weights.size()));
    for (std::size_t j = 0; j < plan.period; ++j)
        plan.maxTaps = std::max(plan.maxTaps, plan.weightStart[j + 1] - plan.weightStart[j]);
    if (plan.maxTaps == 2) {
        for (std::size_t j = 0; j < plan.period; ++j) {
            const std::uint32_t* w = plan.weights.data() + plan.weightStart[j];
            const bool two = plan.weightStart[j + 1] - plan.weightStart[j] == 2;
            plan.twoTaps.push_back({plan.firstFrame[j], w[0], two ? w[1] : 0});
        }
        plan.pairs = kernels.pairTables(plan.pitch, plan.period, plan.framesPerPeriod, plan.twoTaps.data());
    }
    // Exact for sums below 2^31 and pitches below 2^17: the error of the
    // reciprocal stays under 1 / pitch.
    plan.reciprocal = (std::uint64_t{1} << reciprocalShift) / pitch + 1;
    return plan;
}

// The pair kernel takes a leading run only when first is a multiple of 8 and its tables fit;
// windowLevels does the rest, or the whole batch. With wantBands the result splits the batch:
// bands are filled below it, levels from it on. count must be at least 1, since lastFrame is taken
// from the last window's end.
std::size_t plannedWindows(const FrameSource& source, const WindowPlan& plan, const Kernels& kernels,
                           std::uint64_t first, std::size_t count, const WindowBuffers& buffers, bool wantBands)
{
    const FileImage& image = source.image;
    const auto stride = static_cast<std::uint64_t>(source.format.frameStride);
    const std::uint64_t pitch = plan.pitch;
    const std::uint64_t firstFrame = first * pitch / 100;
    const std::uint64_t lastFrame = ((first + count) * pitch - 1) / 100;
    std::uint16_t* frameLevels = buffers.frameLevels;
    bool buffered = false;
    std::uint64_t bufferFrame = 0; // where frameLevels starts
    const auto readFrames = [&](std::uint64_t from) {
        const auto frameCount = static_cast<std::size_t>(lastFrame - from + 1);
        readFrameLevels(image, source.format, source.layout, kernels, source.regionStart + from * stride, frameCount,
                        frameLevels);
        // Weighed 0 where read: a second frame past the last one, and the
        // rest of the frames a vector of windows loads.
        std::fill_n(frameLevels + frameCount, groupReach + 1, std::uint16_t{0});
        bufferFrame = from;
        buffered = true;
    };
    std::size_t done = 0;
    if (plan.maxTaps == 2 && plan.pairs.fit && first % 8 == 0) {
        const std::uint8_t* frames = nullptr;
        std::uint16_t flip = 0;
        std::size_t reach = count;
        const std::uint64_t firstPos = source.regionStart + firstFrame * stride;
        const auto length = static_cast<std::uint64_t>(image.length);
        if (source.layout == Layout::wordMono) {
            // 16-bit mono frames are read in place, already signed, as far
            // as a vector's loads stay inside the image.
            const std::uint64_t inImage = firstPos < length ? (length - firstPos) / 2 : 0;
            reach = 0;
            // Also keeps the subtractions below from wrapping: the frame they reach lies past
            // firstFrame, so lastStart is never before first.
            if (inImage > groupReach) {
                // The last window whose group's loads end by the last frame
                // inside the image.
                const std::uint64_t lastStart = (100 * (firstFrame + inImage - groupReach) + 99) / pitch;
                // With first 0, pitch 150 and inImage 10 above groupReach, lastStart is 1099 / 150
                // = 7: window 7 starts in frame 10, window 8 only in frame 12, so reach is at most
                // 8.
                reach = static_cast<std::size_t>(std::min<std::uint64_t>(count, lastStart + 1 - first));
                frames = image.data.get() + firstPos;
            }
        } else {
            readFrames(firstFrame);
            frames = reinterpret_cast<const std::uint8_t*>(frameLevels);
            flip = 0x8000;
        }
        if (reach > 0)
            done = wantBands ? kernels.pairBands(plan.pairs, frames, flip, firstFrame, first, reach, buffers.bands)
                             : kernels.pairLevels(plan.pairs, frames, flip, firstFrame, first, reach, buffers.levels);
    }
    // After a run read in place nothing is buffered yet, so only the frames from the first window
    // left are read. Otherwise the buffer already holds them, and bufferFrame tells windowLevels
    // where it starts.
    if (done < count) {
        if (!buffered)
            readFrames((first + done) * pitch / 100);
        windowLevels(kernels, plan, frameLevels, bufferFrame, first + done, count - done, buffers.levels + done);
    }
    return wantBands ? done : 0;
}

void repeatPerWindow(const Kernels& kernels, const std::int8_t* in, std::uint64_t first, std::uint64_t pitch,
                     std::size_t count, std::int8_t* out)
{
    repeatValues(kernels, in, first, pitch, count, out);
}

// Divides by the weight the window did get, rounding down as nextLevel does. With pitch 250 and 4
// frames, window 1 begins at 250: frame 2 weighs 50, frame 3 weighs 100, and the divisor is 400 -
// 250 = 150. The window must begin before the data end, or the divisor would not be positive.
std::int32_t cutShortLevel(const CheckedWav& bounded, std::uint64_t window, std::uint64_t pitch, std::uint64_t frames)
{
    const FileImage& image = *bounded.image;
    const SampleFormat& format = bounded.format;
    const DataRegion& region = bounded.region;
    const std::uint64_t begin = window * pitch;
    std::uint64_t sum = 0;
    for (std::uint64_t f = begin / 100; f < frames; ++f) {
        const auto pos = static_cast<std::uint32_t>(region.start + f * static_cast<std::uint64_t>(format.frameStride));
        sum += static_cast<std::uint64_t>(frameLevel(image, pos, format.bytesPerSample)) *
               (100 * f + 100 - std::max(begin, 100 * f));
    }
    return static_cast<std::int32_t>(sum / (100 * frames - begin));
}

} // namespace sonbit::batch
