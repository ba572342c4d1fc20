#include "quality.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace sonbit {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::size_t measureTaps = 63;
constexpr std::size_t measureHalf = measureTaps / 2;

} // namespace

double fixedCosine(double x)
{
    // Into [-pi, pi], then the Taylor series: its terms fall below 2^-60
    // by the 20th.
    const double turns = std::floor(x / (2 * pi) + 0.5);
    x -= turns * (2 * pi);
    const double x2 = x * x;
    double term = 1, sum = 1;
    for (int k = 1; k <= 20; ++k) {
        term = -term * x2 / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

double decibelsToFactor(double decibels)
{
    // e^y with y = dB ln(10) / 20: the series at y / 1024, squared ten times.
    const double y = decibels * 2.302585092994045684 / 20 / 1024;
    double term = 1, sum = 1;
    for (int k = 1; k <= 12; ++k) {
        term = term * y / k;
        sum += term;
    }
    for (int i = 0; i < 10; ++i)
        sum *= sum;
    return sum;
}

std::vector<std::int32_t> lowpassTaps(double cutoff, std::size_t count)
{
    assert(count % 2 == 1 && cutoff > 0 && cutoff < 0.5);
    const auto half = static_cast<std::int64_t>(count / 2);
    std::vector<double> shape(count);
    double total = 0;
    for (std::int64_t n = -half; n <= half; ++n) {
        const double t = static_cast<double>(n);
        // sin(2 pi f n) / (pi n) = cos(2 pi f n - pi / 2) / (pi n)
        const double sinc = n == 0 ? 2 * cutoff : fixedCosine(2 * pi * cutoff * t - pi / 2) / (pi * t);
        const double window = half == 0 ? 1 : 0.54 + 0.46 * fixedCosine(pi * t / static_cast<double>(half));
        shape[static_cast<std::size_t>(n + half)] = sinc * window;
        total += sinc * window;
    }
    std::vector<std::int32_t> taps(count);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        taps[i] = static_cast<std::int32_t>(std::floor(shape[i] / total * 65536 + 0.5));
        sum += taps[i];
    }
    // What rounding left over goes to the centre, so that a steady level
    // passes unchanged.
    taps[count / 2] += static_cast<std::int32_t>(65536 - sum);
    return taps;
}

std::vector<std::uint16_t> filterLevels(const std::vector<std::uint16_t>& levels,
                                        const std::vector<std::int32_t>& taps)
{
    assert(taps.size() % 2 == 1);
    const std::size_t n = levels.size();
    std::vector<std::uint16_t> out(n);
    const auto half = static_cast<std::int64_t>(taps.size() / 2);
    const auto last = static_cast<std::int64_t>(n) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t sum = 0;
        for (std::int64_t k = -half; k <= half; ++k) {
            const std::int64_t at = std::clamp(static_cast<std::int64_t>(i) + k, std::int64_t{0}, last);
            sum += std::int64_t{taps[static_cast<std::size_t>(k + half)]} * levels[static_cast<std::size_t>(at)];
        }
        out[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>((sum + 32768) >> 16, 0, 65535));
    }
    return out;
}

QualityMeasure::QualityMeasure() : taps(lowpassTaps(0.25, measureTaps)) {}

void QualityMeasure::add(std::int32_t source, std::int32_t decoded)
{
    assert(!finished);
    // The first pair also stands for the samples before the start.
    if (count == 0) {
        sourceHistory.fill(source);
        decodedHistory.fill(decoded);
    }
    const std::size_t slot = static_cast<std::size_t>(count % sourceHistory.size());
    sourceHistory[slot] = source;
    decodedHistory[slot] = decoded;
    ++count;
    if (count > measureHalf) {
        // The output centred on sample count - 1 - half.
        std::int64_t x = 0, y = 0;
        for (std::size_t k = 0; k < measureTaps; ++k) {
            // Sample count - 1 - (measureTaps - 1 - k), earlier samples before the first held.
            const std::uint64_t back = measureTaps - 1 - k;
            const std::uint64_t at = count - 1 >= back ? count - 1 - back : 0;
            const std::size_t s = static_cast<std::size_t>(at % sourceHistory.size());
            x += std::int64_t{taps[k]} * sourceHistory[s];
            y += std::int64_t{taps[k]} * decodedHistory[s];
        }
        filtered(x, y);
    }
}

void QualityMeasure::filtered(std::int64_t x, std::int64_t y)
{
    // Back to levels with 4 fractional bits, around the middle level so
    // that the centred sums lose little to cancellation. The same additions
    // in the same order everywhere, so the same sums.
    const double fx = static_cast<double>(((x + 2048) >> 12) - (32768 << 4));
    const double fy = static_cast<double>(((y + 2048) >> 12) - (32768 << 4));
    sx += fx;
    sy += fy;
    sxx += fx * fx;
    sxy += fx * fy;
    syy += fy * fy;
    n += 1;
}

void QualityMeasure::flush()
{
    if (finished)
        return;
    finished = true;
    if (count == 0)
        return;
    // The last half of the outputs, the last pair held after the end.
    const std::size_t lastSlot = static_cast<std::size_t>((count - 1) % sourceHistory.size());
    const std::int32_t lastSource = sourceHistory[lastSlot];
    const std::int32_t lastDecoded = decodedHistory[lastSlot];
    const std::uint64_t real = count;
    const std::uint64_t firstMissing = real > measureHalf ? real - measureHalf : 0;
    for (std::uint64_t centre = firstMissing; centre < real; ++centre) {
        std::int64_t x = 0, y = 0;
        for (std::size_t k = 0; k < measureTaps; ++k) {
            const std::int64_t at = static_cast<std::int64_t>(centre) + static_cast<std::int64_t>(k) -
                                    static_cast<std::int64_t>(measureHalf);
            if (at >= static_cast<std::int64_t>(real)) {
                x += std::int64_t{taps[k]} * lastSource;
                y += std::int64_t{taps[k]} * lastDecoded;
                continue;
            }
            const std::uint64_t held = at < 0 ? 0 : static_cast<std::uint64_t>(at);
            const std::size_t s = static_cast<std::size_t>(held % sourceHistory.size());
            x += std::int64_t{taps[k]} * sourceHistory[s];
            y += std::int64_t{taps[k]} * decodedHistory[s];
        }
        filtered(x, y);
    }
}

double QualityMeasure::ratio()
{
    flush();
    if (n == 0)
        return 0;
    // Centred sums; the residual of the best a y + b.
    const double cxx = sxx - sx * sx / n;
    const double cxy = sxy - sx * sy / n;
    const double cyy = syy - sy * sy / n;
    if (cxx <= 0)
        return 0;
    const double residual = cyy > 0 ? cxx - cxy * cxy / cyy : cxx;
    const double ceiling = 1e12;
    if (residual <= cxx / ceiling)
        return ceiling;
    return cxx / residual;
}

double QualityMeasure::finish()
{
    const double r = ratio();
    if (r <= 0)
        return 0;
    return std::min(qualityCeiling, 10 * std::log10(r));
}

} // namespace sonbit
