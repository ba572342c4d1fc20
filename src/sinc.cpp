#include "sinc.h"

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

// I0, the Kaiser window's Bessel function, by its series.
double besselI0(double x)
{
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
    const double halfWidth = zeroCrossings / (2 * cutoff);
    const double windowScale = besselI0(kaiserBeta);
    std::vector<double> shape(static_cast<std::size_t>(2 * reach));
    double total = 0;
    for (std::int64_t j = 0; j < 2 * reach; ++j) {
        const double x = static_cast<double>(j - reach + 1) - fraction;
        double value = 0;
        if (std::fabs(x) < halfWidth) {
            const double y = 2 * cutoff * x;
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

SincResampler::SincResampler(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                             std::uint32_t pitchIn)
    : pitch(pitchIn)
{
    assert(pitch != 0);
    const DataRegion bounded = clampToImage(region, image);
    const std::uint64_t count = usableFormat(format) ? framesOf(bounded, format) : 0;
    frames.resize(static_cast<std::size_t>(count));
    std::uint64_t at = bounded.start;
    for (std::uint16_t& frame : frames) {
        frame = static_cast<std::uint16_t>(frameLevel(image, static_cast<std::uint32_t>(at), format.bytesPerSample));
        at += static_cast<std::uint64_t>(format.frameStride);
    }
    // Cut off at half the lower rate: the output's where it is lower.
    const std::uint32_t kernelPitch = std::min(pitch, kernelPitchMax);
    cutoff = kernelPitch > 100 ? 0.5 * 100.0 / kernelPitch : 0.5;
    reach = static_cast<std::int64_t>(std::ceil(zeroCrossings / (2 * cutoff))) + 1;
    {
        const auto width = static_cast<std::size_t>(2 * reach);
        std::vector<std::int32_t> taps(width);
        phases.resize(100 * width);
        firstTap.assign(100, 0);
        endTap.assign(100, 0);
        for (std::size_t phase = 0; phase < 100; ++phase) {
            sincTaps(cutoff, reach, static_cast<double>(phase) / 100.0, taps.data());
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
}

std::uint16_t SincResampler::level(std::uint64_t n) const
{
    if (frames.empty())
        return 32768;
    const std::uint64_t hundredths = n * pitch; // below 2^32 x 2^31: no wrap
    return levelAt(static_cast<std::int64_t>(hundredths / 100), static_cast<std::int64_t>(hundredths % 100));
}

void SincResampler::levels(std::uint64_t first, std::size_t count, std::uint16_t* out) const
{
    if (frames.empty()) {
        std::fill(out, out + count, std::uint16_t{32768});
        return;
    }
    const std::uint64_t hundredths = first * pitch; // below 2^32 x 2^31: no wrap
    auto frame = static_cast<std::int64_t>(hundredths / 100);
    auto phase = static_cast<std::int64_t>(hundredths % 100);
    const std::int64_t frameStep = pitch / 100, phaseStep = pitch % 100;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = levelAt(frame, phase);
        frame += frameStep;
        phase += phaseStep;
        if (phase >= 100) {
            phase -= 100;
            ++frame;
        }
    }
}

std::uint16_t SincResampler::levelAt(std::int64_t frame, std::int64_t phase) const
{
    assert(!frames.empty() && phase >= 0 && phase < 100);
    const double* taps = phases.data() + phase * 2 * reach;
    const std::int64_t first = firstTap[static_cast<std::size_t>(phase)];
    const std::int64_t end = endTap[static_cast<std::size_t>(phase)];
    // The ends held: the first frame stands for those before it, the last
    // for those after. Each product is below 2^37 and the sum below 2^46:
    // exact in doubles, so the order of the additions does not matter.
    const auto last = static_cast<std::int64_t>(frames.size()) - 1;
    const std::int64_t from = frame - reach + 1;
    double sum = 0;
    if (from + first >= 0 && from + end - 1 <= last) {
        const std::uint16_t* values = frames.data() + from;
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
        sum = (a + b) + (c + d);
    } else {
        for (std::int64_t j = first; j < end; ++j)
            sum += taps[j] * frames[static_cast<std::size_t>(std::clamp<std::int64_t>(from + j, 0, last))];
    }
    const std::int64_t rounded =
        (static_cast<std::int64_t>(sum) + (std::int64_t{1} << (tapScaleBits - 1))) >> tapScaleBits;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(rounded, 0, 65535));
}

} // namespace sonbit
