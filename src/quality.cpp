#include "quality.h"

#include "kernels/kernels.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace sonbit {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::size_t measureTaps = 63;
constexpr std::size_t measureHalf = measureTaps / 2;
static_assert(measureHalf == measureReach, "the reach the header gives");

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

FoldedTaps foldedTaps(const std::vector<std::int32_t>& taps)
{
    assert(taps.size() % 2 == 1);
    const std::size_t half = taps.size() / 2;
    FoldedTaps folded;
    folded.centre = taps[half];
    for (std::size_t d = 1; d <= half; ++d) {
        assert(taps[half - d] == taps[half + d]);
        if (taps[half + d] != 0) {
            folded.distances.push_back(d);
            folded.sides.push_back(taps[half + d]);
        }
    }
    return folded;
}

namespace {

// sums[i] = the filter's output centred on values[i], for i < outputs;
// values readable as far either side as the filter reaches. The products
// and their sums are whole numbers below 2^40, exact in doubles whatever
// the order, so the kernel table runs it across outputs in vectors: the
// same on every target as in 64-bit integers.
batch::FoldedFilter filterOf(const FoldedTaps& taps)
{
    assert(taps.distances.size() == taps.sides.size());
    return {taps.centre, taps.distances.data(), taps.sides.data(), taps.sides.size()};
}

void foldedSums(const FoldedTaps& taps, const std::int32_t* values, std::size_t outputs, double* sums)
{
    batch::selectKernels(true).foldedSumsOfInts(filterOf(taps), values, outputs, sums);
}

void foldedSums(const FoldedTaps& taps, const double* values, std::size_t outputs, double* sums)
{
    batch::selectKernels(true).foldedSumsOfDoubles(filterOf(taps), values, outputs, sums);
}

} // namespace

void filterPiece(const FoldedTaps& taps, const double* values, std::size_t outputs, double* sums, std::uint16_t* out)
{
    foldedSums(taps, values, outputs, sums);
    for (std::size_t i = 0; i < outputs; ++i) {
        const auto sum = static_cast<std::int64_t>(sums[i]);
        out[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>((sum + 32768) >> 16, 0, 65535));
    }
}

// A block at a time through a small window: the originals of the half
// before the block (overwritten by then) are carried over, the rest read in
// place.
void filterInPlace(std::vector<std::uint16_t>& levels, const std::vector<std::int32_t>& taps)
{
    assert(taps.size() % 2 == 1);
    constexpr std::size_t block = 4096;
    const std::size_t n = levels.size();
    const std::size_t half = taps.size() / 2;
    assert(half <= block); // the filters here have 31 or 63 taps
    if (n == 0 || half > block)
        return;
    const FoldedTaps folded = foldedTaps(taps);
    std::vector<double> window(block + 2 * half), sums(block);
    std::vector<double> carry(half, levels[0]); // originals of the half before the block
    for (std::size_t b = 0; b < n; b += block) {
        const std::size_t count = std::min(block, n - b);
        std::copy(carry.begin(), carry.end(), window.begin());
        for (std::size_t j = 0; j < count + half; ++j)
            window[half + j] = levels[std::min(b + j, n - 1)];
        filterPiece(folded, window.data() + half, count, sums.data(), levels.data() + b);
        if (half > 0)
            std::copy(window.begin() + static_cast<std::ptrdiff_t>(count),
                      window.begin() + static_cast<std::ptrdiff_t>(count + half), carry.begin());
    }
}

std::vector<std::int32_t> bandTaps()
{
    return lowpassTaps(0.25, measureTaps);
}

// Outputs filtered at a time.
constexpr std::size_t measureBlock = 4096;

QualityMeasure::QualityMeasure(std::size_t streamCount) : streams(streamCount)
{
    assert(streams >= 1 && streams <= maxStreams);
    taps = foldedTaps(bandTaps());
    sources.reserve(measureBlock + measureTaps);
    for (std::size_t k = 0; k < streams; ++k)
        decodeds[k].reserve(measureBlock + measureTaps);
}

void QualityMeasure::add(std::int32_t source, std::int32_t decoded)
{
    assert(streams == 1);
    const auto level = static_cast<std::uint16_t>(source);
    const std::int32_t* one = &decoded;
    addMany(&level, &one, 1);
}

void QualityMeasure::addMany(const std::uint16_t* source, const std::int32_t* const* decoded, std::size_t count)
{
    assert(!finished);
    if (count == 0)
        return;
    if (!started) {
        // The first value also stands for those before the start.
        sources.assign(measureHalf, source[0]);
        for (std::size_t k = 0; k < streams; ++k)
            decodeds[k].assign(measureHalf, decoded[k][0]);
        started = true;
    }
    const std::size_t full = measureBlock + measureTaps - 1;
    for (std::size_t at = 0; at < count;) {
        const std::size_t take = std::min(count - at, full - sources.size());
        sources.insert(sources.end(), source + at, source + at + take);
        for (std::size_t k = 0; k < streams; ++k)
            decodeds[k].insert(decodeds[k].end(), decoded[k] + at, decoded[k] + at + take);
        at += take;
        if (sources.size() >= full)
            filterPending(measureBlock);
    }
    lastSource = source[count - 1];
    for (std::size_t k = 0; k < streams; ++k)
        lastDecoded[k] = decoded[k][count - 1];
}

void QualityMeasure::filterPiece(const std::int32_t* values, std::size_t outputs, double* sums, std::int32_t* out) const
{
    foldedSums(taps, values, outputs, sums);
    // Back to levels with 4 fractional bits, around the middle level so that
    // the centred sums lose little to cancellation.
    for (std::size_t i = 0; i < outputs; ++i) {
        const auto x = static_cast<std::int64_t>(sums[i]);
        out[i] = static_cast<std::int32_t>(((x + 2048) >> 12) - (32768 << 4));
    }
}

void QualityMeasure::addFiltered(const std::int32_t* source, const std::int32_t* const* decoded, std::size_t count)
{
    // The same additions in the same order everywhere, so the same sums.
    for (std::size_t i = 0; i < count; ++i) {
        const auto fx = static_cast<double>(source[i]);
        sx += fx;
        sxx += fx * fx;
    }
    n += static_cast<double>(count);
    for (std::size_t k = 0; k < streams; ++k) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto fx = static_cast<double>(source[i]);
            const auto fy = static_cast<double>(decoded[k][i]);
            sy[k] += fy;
            sxy[k] += fx * fy;
            syy[k] += fy * fy;
        }
    }
}

void QualityMeasure::filterPending(std::size_t outputs)
{
    assert(sources.size() >= outputs + measureTaps - 1);
    // Output i is centred on pending value measureHalf + i.
    filteredSums.resize(outputs);
    filteredSource.resize(outputs);
    filterPiece(sources.data() + measureHalf, outputs, filteredSums.data(), filteredSource.data());
    const std::int32_t* filtered[maxStreams] = {};
    for (std::size_t k = 0; k < streams; ++k) {
        filteredDecoded[k].resize(outputs);
        filterPiece(decodeds[k].data() + measureHalf, outputs, filteredSums.data(), filteredDecoded[k].data());
        filtered[k] = filteredDecoded[k].data();
    }
    addFiltered(filteredSource.data(), filtered, outputs);
    // Keep what the next outputs still need.
    sources.erase(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(outputs));
    for (std::size_t k = 0; k < streams; ++k)
        decodeds[k].erase(decodeds[k].begin(), decodeds[k].begin() + static_cast<std::ptrdiff_t>(outputs));
}

void QualityMeasure::flush()
{
    if (finished)
        return;
    finished = true;
    if (!started)
        return;
    // The last values held after the end, for the last outputs' windows.
    sources.insert(sources.end(), measureHalf, lastSource);
    for (std::size_t k = 0; k < streams; ++k)
        decodeds[k].insert(decodeds[k].end(), measureHalf, lastDecoded[k]);
    filterPending(sources.size() - (measureTaps - 1));
}

double QualityMeasure::ratio(std::size_t stream)
{
    assert(stream < streams);
    flush();
    if (n == 0)
        return 0;
    // Centred sums; the residual of the best a y + b.
    const double cxx = sxx - sx * sx / n;
    const double cxy = sxy[stream] - sx * sy[stream] / n;
    const double cyy = syy[stream] - sy[stream] * sy[stream] / n;
    if (cxx <= 0)
        return 0;
    const double residual = cyy > 0 ? cxx - cxy * cxy / cyy : cxx;
    const double ceiling = 1e12;
    if (residual <= cxx / ceiling)
        return ceiling;
    return cxx / residual;
}

double QualityMeasure::finish(std::size_t stream)
{
    const double r = ratio(stream);
    if (r <= 0)
        return 0;
    return std::min(qualityCeiling, 10 * std::log10(r));
}

} // namespace sonbit
