#include "sinc.h"

#include "batch/frames.h"
#include "kernels/kernels.h"
#include "kernels/scratch.h"
#include "quality.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace sonbit {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double kaiserBeta = 7.857; // 0.1102 (80 - 8.7): 80 dB
constexpr double zeroCrossings = 10; // either side, in periods of the lower rate
constexpr int tapScaleBits = 20;
// The widest kernel: PITCH 12800's, cut at 1/256 of the source's rate,
// 2562 taps a phase. A higher PITCH (an output rate below any the chip
// plays) takes it too, so the taps of every phase stay a table of 2 MB made
// once, and a call costs its frames and outputs, never its PITCH.
constexpr std::uint32_t kernelPitchMax = 12800;
// An exact step's phases: at most 2^10 of them, at most 2^18 taps in all.
constexpr int exactPhaseBitsMax = 10;
constexpr std::size_t exactTapsMax = std::size_t{1} << 18;

// I0, the Kaiser window's Bessel function, by its series.
double besselI0(double x)
{
    // Term k is q^k / (k!)^2, so each follows from the one before by a factor of q / k^2.
    const double q = x * x / 4;
    double term = 1, sum = 1;
    for (int k = 1; k < 60 && term > sum * 1e-18; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

} // namespace

void sincTaps(double cutoff, std::int64_t reach, double fraction, std::int32_t* taps)
{
    // Ten zero crossings span 10 frames at a cutoff of 0.5, and 20 at 0.25, the cutoff for PITCH
    // 200.
    const double halfWidth = zeroCrossings / (2 * cutoff);
    const double windowScale = besselI0(kaiserBeta);
    std::vector<double> shape(static_cast<std::size_t>(2 * reach));
    double total = 0;
    for (std::int64_t j = 0; j < 2 * reach; ++j) {
        // Tap j belongs to frame j - reach + 1, so tap reach - 1 sits on frame 0; x is that
        // frame's distance from the output's time.
        const double x = static_cast<double>(j - reach + 1) - fraction;
        double value = 0;
        if (std::fabs(x) < halfWidth) {
            const double y = 2 * cutoff * x;
            // The sine is fixedCosine a quarter turn back, which keeps the taps equal on every
            // target. At y = 0 the quotient would be 0 / 0, so its limit 1 is used.
            const double sinc = y == 0 ? 1 : fixedCosine(pi * y - pi / 2) / (pi * y);
            const double u = x / halfWidth;
            value = 2 * cutoff * sinc * besselI0(kaiserBeta * std::sqrt(1 - u * u)) / windowScale;
        }
        shape[static_cast<std::size_t>(j)] = value;
        total += value;
    }
    std::int64_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t j = 0; j < shape.size(); ++j) {
        taps[j] = static_cast<std::int32_t>(std::floor(shape[j] / total * (1 << tapScaleBits) + 0.5));
        sum += taps[j];
        if (shape[j] > shape[largest])
            largest = j;
    }
    // What rounding left goes to the largest tap: a steady level passes
    // unchanged.
    taps[largest] += static_cast<std::int32_t>((std::int64_t{1} << tapScaleBits) - sum);
}

std::uint64_t outputsOf(std::uint64_t frames, const OutputStep& step)
{
    if (step.exact == 0)
        return windowsOf(frames, step.pitch);
    assert(step.exact >= exactStepMin && step.exact <= exactStepMax);
    // Output n starts at n x step: those below frames x 2^32 (frames below
    // 2^32, so no wrap).
    assert(frames < exactStepUnit);
    const std::uint64_t length = frames * exactStepUnit;
    const std::uint64_t whole = length / step.exact;
    return whole * step.exact < length ? whole + 1 : whole;
}

double outputRateOf(std::uint32_t sourceRate, const OutputStep& step)
{
    return step.exact == 0
               ? static_cast<double>(sourceRate) * 100.0 / step.pitch
               : static_cast<double>(sourceRate) * static_cast<double>(exactStepUnit) / static_cast<double>(step.exact);
}

SincResampler::SincResampler(const CheckedWav& wav, std::uint32_t pitchIn) : SincResampler(wav, OutputStep{pitchIn, 0})
{
}

SincResampler::SincResampler(const CheckedWav& wav, const OutputStep& step)
    : pitch(step.exact == 0 ? step.pitch : 0), image(wav.image), format(wav.format),
      bounded(clampToImage(wav.region, *wav.image))
{
    frameCount = usableFormat(format) ? framesOf(bounded, format) : 0;
    std::vector<double> fractions;
    if (step.exact == 0) {
        assert(pitch != 0);
        // Cut off at half the lower rate: the output's where it is lower.
        const std::uint32_t kernelPitch = std::min(pitch, kernelPitchMax);
        cutoff = kernelPitch > 100 ? 0.5 * 100.0 / kernelPitch : 0.5;
        stepUnits = pitch;
        for (std::size_t phase = 0; phase < 100; ++phase)
            fractions.push_back(static_cast<double>(phase) / 100.0);
    } else {
        assert(step.exact >= exactStepMin && step.exact <= exactStepMax);
        const double frames = static_cast<double>(step.exact) / static_cast<double>(exactStepUnit);
        cutoff = frames > 1 ? 0.5 / frames : 0.5;
        unitsPerFrame = exactStepUnit;
        stepUnits = step.exact;
    }
    reach = static_cast<std::int64_t>(std::ceil(zeroCrossings / (2 * cutoff))) + 1;
    const auto width = static_cast<std::size_t>(2 * reach);
    if (step.exact != 0) {
        // Up to 1024 phases, fewer for a wider kernel so that the table
        // stays within 2 MB: the kernel widens with the step, so each
        // position is off by at most the same 4 x 10^-5 of an output
        // sample's time.
        int bits = exactPhaseBitsMax;
        while (bits > 1 && (std::size_t{1} << bits) * width > exactTapsMax)
            --bits;
        phaseCount = std::size_t{1} << bits;
        phaseShift = 32 - bits;
        for (std::size_t phase = 0; phase < phaseCount; ++phase)
            fractions.push_back(static_cast<double>(phase) / static_cast<double>(phaseCount));
    }
    std::vector<std::int32_t> taps(width);
    phases.resize(phaseCount * width);
    firstTap.assign(phaseCount, 0);
    endTap.assign(phaseCount, 0);
    for (std::size_t phase = 0; phase < phaseCount; ++phase) {
        sincTaps(cutoff, reach, fractions[phase], taps.data());
        std::size_t first = width, end = 0;
        for (std::size_t j = 0; j < width; ++j) {
            phases[phase * width + j] = taps[j];
            if (taps[j] != 0) {
                first = std::min(first, j);
                end = j + 1;
            }
        }
        firstTap[phase] = static_cast<std::int64_t>(std::min(first, end));
        endTap[phase] = static_cast<std::int64_t>(end);
    }
}

void SincResampler::readFrames(std::int64_t lo, std::size_t count, std::uint16_t* out) const
{
    assert(frameCount > 0);
    const auto last = static_cast<std::int64_t>(frameCount) - 1;
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    // Frames within the region by the conversion's own readers; those
    // before and after it held at the first and last.
    const std::int64_t hi = lo + static_cast<std::int64_t>(count); // one past
    const std::int64_t inLo = std::min(std::max<std::int64_t>(lo, 0), hi);
    const std::int64_t inHi = std::max(std::min(hi, last + 1), inLo);
    if (inHi > inLo)
        batch::readFrameLevels(*image, format, batch::layoutOf(format), batch::selectKernels(true),
                               bounded.start + static_cast<std::uint64_t>(inLo) * stride,
                               static_cast<std::size_t>(inHi - inLo), out + (inLo - lo));
    const auto levelOf = [&](std::int64_t frame) {
        // Within the bounded region, so below the image's 32-bit length.
        const std::uint64_t at = bounded.start + static_cast<std::uint64_t>(frame) * stride;
        return static_cast<std::uint16_t>(frameLevel(*image, static_cast<std::uint32_t>(at), format.bytesPerSample));
    };
    if (inLo > lo)
        std::fill(out, out + (inLo - lo), levelOf(0));
    if (hi > inHi)
        std::fill(out + (inHi - lo), out + count, levelOf(last));
}

bool SincResampler::identityAt(std::int64_t phase) const
{
    // One tap that is the whole (a sample on a frame, where the rates are
    // the same) gives that frame's level: the sum rounded back.
    const auto p = static_cast<std::size_t>(phase);
    return endTap[p] - firstTap[p] == 1 &&
           phases[p * static_cast<std::size_t>(2 * reach) + static_cast<std::size_t>(firstTap[p])] ==
               static_cast<double>(1 << tapScaleBits);
}

std::uint16_t SincResampler::level(std::uint64_t n) const
{
    std::uint16_t out = 32768;
    levels(n, 1, &out);
    return out;
}

void SincResampler::levels(std::uint64_t first, std::size_t count, std::uint16_t* out) const
{
    if (frameCount == 0) {
        std::fill(out, out + count, std::uint16_t{32768});
        return;
    }
    std::int64_t frame = 0;
    std::uint64_t units = 0; // past frame
    if (pitch != 0) {
        const std::uint64_t hundredths = first * pitch; // below 2^32 x 2^31: no wrap
        frame = static_cast<std::int64_t>(hundredths / 100);
        units = hundredths % 100;
    } else {
        // first x step in 2^-32 of a frame, in halves that do not wrap: the
        // step is below 2^39 and first below 2^41.
        const std::uint64_t whole = stepUnits >> 32, part = stepUnits & (exactStepUnit - 1);
        const std::uint64_t high = first >> 32, low = first & (exactStepUnit - 1);
        const std::uint64_t lowPart = low * part;
        frame = static_cast<std::int64_t>(first * whole + high * part + (lowPart >> 32));
        units = lowPart & (exactStepUnit - 1);
    }
    const auto frameStep = static_cast<std::int64_t>(stepUnits / unitsPerFrame);
    const std::uint64_t unitStep = stepUnits % unitsPerFrame;
    // The frames read a piece of outputs at a time: as many as span at most
    // windowFrames frames past the taps' reach (one output at least), so the
    // window is bounded for any step and count.
    constexpr std::uint64_t windowFrames = 1 << 16;
    // Kept from call to call on each thread: a fresh window each time
    // would be fresh pages each time.
    struct WindowTag;
    std::vector<std::uint16_t>& window = batch::threadScratch<std::uint16_t, WindowTag>();
    for (std::size_t i = 0; i < count;) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - i, windowFrames * unitsPerFrame / stepUnits + 1));
        // The last output of the piece lies at most (piece - 1) x step + 1 frames on.
        const std::int64_t lastFrame =
            frame +
            static_cast<std::int64_t>((static_cast<std::uint64_t>(piece - 1) * stepUnits + unitsPerFrame - 1) /
                                      unitsPerFrame) +
            1;
        const std::int64_t lo = frame - reach + 1;
        const auto width = static_cast<std::size_t>(lastFrame + reach - lo + 1);
        window.resize(width);
        readFrames(lo, width, window.data());
        if (pitch != 0 && unitStep == 0 && identityAt(static_cast<std::int64_t>(units))) {
            // Every output on a frame, read as it is (PITCH 100).
            const std::int64_t at = frame - reach + 1 + firstTap[static_cast<std::size_t>(units)] - lo;
            for (std::size_t k = 0; k < piece; ++k, ++i)
                out[i] = window[static_cast<std::size_t>(at + static_cast<std::int64_t>(k) * frameStep)];
            frame += static_cast<std::int64_t>(piece) * frameStep;
            continue;
        }
        if (pitch != 0) {
            // Hundredths: the phase is the units past the frame.
            for (std::size_t k = 0; k < piece; ++k, ++i) {
                out[i] = levelAt(frame, static_cast<std::int64_t>(units), window.data(), lo);
                frame += frameStep;
                units += unitStep;
                if (units >= 100) {
                    units -= 100;
                    ++frame;
                }
            }
            continue;
        }
        for (std::size_t k = 0; k < piece; ++k, ++i) {
            // The nearest phase, the next frame's first past the last.
            const std::uint64_t nearest = (units + (std::uint64_t{1} << (phaseShift - 1))) >> phaseShift;
            const bool next = nearest == phaseCount;
            out[i] = levelAt(frame + (next ? 1 : 0), next ? 0 : static_cast<std::int64_t>(nearest), window.data(), lo);
            frame += frameStep;
            units += unitStep;
            if (units >= exactStepUnit) {
                units -= exactStepUnit;
                ++frame;
            }
        }
    }
}

std::uint16_t SincResampler::levelAt(std::int64_t frame, std::int64_t phase, const std::uint16_t* window,
                                     std::int64_t windowFirst) const
{
    assert(frameCount > 0 && phase >= 0 && static_cast<std::uint64_t>(phase) < phaseCount);
    const double* taps = phases.data() + phase * 2 * reach;
    const std::int64_t first = firstTap[static_cast<std::size_t>(phase)];
    const std::int64_t end = endTap[static_cast<std::size_t>(phase)];
    const std::int64_t from = frame - reach + 1;
    assert(from >= windowFirst);
    const std::uint16_t* values = window + (from - windowFirst);
    if (identityAt(phase))
        return values[first];
    // Each product is below 2^37 and the sum below 2^46: exact in doubles,
    // so the order of the additions does not matter.
    double a = 0, b = 0, c = 0, d = 0;
    std::int64_t j = first;
    for (; j + 4 <= end; j += 4) {
        a += taps[j] * values[j];
        b += taps[j + 1] * values[j + 1];
        c += taps[j + 2] * values[j + 2];
        d += taps[j + 3] * values[j + 3];
    }
    for (; j < end; ++j)
        a += taps[j] * values[j];
    const double sum = (a + b) + (c + d);
    const std::int64_t rounded =
        (static_cast<std::int64_t>(sum) + (std::int64_t{1} << (tapScaleBits - 1))) >> tapScaleBits;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(rounded, 0, 65535));
}

} // namespace sonbit
