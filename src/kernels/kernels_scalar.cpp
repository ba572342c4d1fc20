// The portable kernels: plain loops, the same on every processor.
#include "kernels.h"
#include "vector128.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

namespace sonbit::batch {

namespace portable {

// A 16-bit sample's bytes, sign bit flipped into offset binary.
inline unsigned wordLevel(const std::uint8_t* p)
{
    return (p[0] | static_cast<unsigned>(p[1]) << 8) ^ 0x8000;
}

void wordLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint16_t>(wordLevel(p + 2 * k));
}

void wordLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int32_t>(wordLevel(p + 2 * k));
}

void wordBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int8_t>(bandOfLevel(wordLevel(p + 2 * k)));
}

void byteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int8_t>(bandOfLevel(static_cast<std::uint32_t>(p[k]) << 8));
}

void stereoByteLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint16_t>(p[2 * k] << 8);
}

void stereoByteLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int32_t>(p[2 * k]) << 8;
}

void stereoByteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int8_t>(bandOfLevel(static_cast<std::uint32_t>(p[2 * k]) << 8));
}

void topBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::int8_t>(bandOfLevel(wordLevel(p + k * stride)));
}

std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out)
{
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2)
        out[i] = out[i + 1] = in[i / 2];
    return i;
}

void offsetBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                 std::int8_t* bands)
{
    // The clamp of each sample re-pins the accumulator so that it plus the
    // level is the clamped value.
    std::int32_t acc = offsetAcc;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t level = levels[i];
        acc = std::min(std::max(acc + offset, -level), levelMax - level);
        bands[i] = static_cast<std::int8_t>(bandOf(acc + level));
    }
    offsetAcc = acc;
}

void offsetSteps(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t* low,
                 std::int32_t* high)
{
    // Sixteen chains that do not wait on one another.
    const std::size_t length = count / offsetStepsLanes;
    std::array<std::int32_t, offsetStepsLanes> l, h;
    l.fill(-offsetStepsFar);
    h.fill(offsetStepsFar);
    for (std::size_t i = 0; i < length; ++i) {
        for (std::size_t k = 0; k < offsetStepsLanes; ++k) {
            const std::int32_t level = levels[k * length + i];
            l[k] = std::min(std::max(l[k] + offset, -level), levelMax - level);
            h[k] = std::min(std::max(h[k] + offset, -level), levelMax - level);
        }
    }
    std::copy(l.begin(), l.end(), low);
    std::copy(h.begin(), h.end(), high);
}

std::int32_t encode(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    // A band reaches the index exactly when the level reaches its threshold.
    for (std::size_t b = 0; b < count / 8; ++b) {
        unsigned byte = 0;
        for (unsigned u = 0; u < 8; ++u) {
            const bool up = q[8 * b + u] >= index;
            byte |= static_cast<unsigned>(up) << u;
            index = nextIndex(index, up);
        }
        out[b] = static_cast<std::uint8_t>(byte);
    }
    return index;
}

std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out, std::int32_t targets)
{
    // Straight loops over padded copies, which a compiler can vectorise
    // (wasm SIMD in the page's build): padded[j] is the way up into j,
    // padded[j + 2] the way down.
    std::array<std::int32_t, indexMax + 3> padded;
    padded[0] = in[0];
    std::copy(in, in + indexMax + 1, padded.begin() + 1);
    padded[indexMax + 2] = in[indexMax];
    std::array<std::int32_t, indexMax + 2> edge;
    for (std::size_t k = 0; k < edge.size(); ++k)
        edge[k] = searchError(stepSum(static_cast<std::int32_t>(k)) - targets);
    std::array<std::int32_t, indexMax + 1> below;
    for (std::size_t j = 0; j <= indexMax; ++j) {
        const std::int32_t up = padded[j] + edge[j];
        const std::int32_t down = padded[j + 2] + edge[j + 1];
        below[j] = up <= down ? 1 : 0;
        out[j] = up <= down ? up : down;
    }
    std::uint64_t fromBelow = 0;
    for (std::size_t j = 0; j <= indexMax; ++j)
        fromBelow |= static_cast<std::uint64_t>(below[j]) << j;
    return fromBelow;
}

namespace {

// A pass over the outputs a pair of taps, which the compiler runs in its
// vectors (the 128-bit tables use these loops as they are).
template <typename Value>
void foldedSumsOf(const FoldedFilter& filter, const Value* values, std::size_t outputs, double* sums)
{
    for (std::size_t i = 0; i < outputs; ++i)
        sums[i] = filter.centre * values[i];
    for (std::size_t k = 0; k < filter.pairs; ++k) {
        const double tap = filter.sides[k];
        const Value* before = values - filter.distances[k];
        const Value* after = values + filter.distances[k];
        for (std::size_t i = 0; i < outputs; ++i)
            sums[i] += tap * (before[i] + after[i]);
    }
}

} // namespace

void foldedSumsOfInts(const FoldedFilter& filter, const std::int32_t* values, std::size_t outputs, double* sums)
{
    foldedSumsOf(filter, values, outputs, sums);
}

void foldedSumsOfDoubles(const FoldedFilter& filter, const double* values, std::size_t outputs, double* sums)
{
    foldedSumsOf(filter, values, outputs, sums);
}

bool reserve(std::size_t, bool)
{
    return true; // the portable loops need no memory of their own
}

PairTables noPairTables(std::uint64_t, std::uint64_t, std::uint64_t, const TwoTaps*)
{
    return {};
}

std::size_t noPairLevels(const PairTables&, const std::uint8_t*, std::uint16_t, std::uint64_t, std::uint64_t,
                         std::size_t, std::int32_t*)
{
    return 0;
}

std::size_t noPairBands(const PairTables&, const std::uint8_t*, std::uint16_t, std::uint64_t, std::uint64_t,
                        std::size_t, std::int8_t*)
{
    return 0;
}

} // namespace portable

// The shuffle tables of the two-frame kernels (AVX2, and the 128-bit ones
// that have a byte shuffle), 128 bits of 8 frames at a time. Per half of a
// group: the frame of its first window, from the cycle's first frame. Per
// window: a byte shuffle picking its frame pair out of the 8 frames from
// that one, and both weights packed as 16-bit halves.
PairTables pairShuffleTables(std::uint64_t pitch, std::uint64_t period, std::uint64_t framesPerPeriod,
                             const TwoTaps* phases)
{
    PairTables tables;
    tables.pitch = pitch;
    const std::uint64_t cycle = std::lcm(period, std::uint64_t{8});
    tables.groups = cycle / 8;
    tables.framesPerCycle = cycle / period * framesPerPeriod;
    bool fit = pitch <= pairPitchMax;
    for (std::uint64_t h = 0; h < 2 * tables.groups; ++h) {
        const std::uint64_t base = 4 * h * pitch / 100;
        tables.halfFrame.push_back(static_cast<std::int32_t>(base));
        for (std::uint64_t j = 4 * h; j < 4 * h + 4; ++j) {
            const TwoTaps& taps = phases[j % period];
            const std::uint64_t offset = j * pitch / 100 - base;
            fit = fit && offset <= 6; // the pair lies within the 8 frames loaded
            for (std::uint64_t b = 0; b < 4; ++b)
                tables.pairShuffle.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(2 * offset + b, 15)));
            tables.pairWeights.push_back(static_cast<std::int32_t>(taps.first | taps.second << 16));
        }
    }
    tables.fit = fit;
    return tables;
}

const Kernels& portableKernels()
{
    static const Kernels table{
        .name = "portable",
        .wordLevels16 = portable::wordLevels16,
        .wordLevels32 = portable::wordLevels32,
        .wordBands = portable::wordBands,
        .byteBands = portable::byteBands,
        .stereoByteLevels16 = portable::stereoByteLevels16,
        .stereoByteLevels32 = portable::stereoByteLevels32,
        .stereoByteBands = portable::stereoByteBands,
        .topBands = portable::topBands,
        .doubleBands = portable::doubleBands,
        .pairTables = portable::noPairTables,
        .pairLevels = portable::noPairLevels,
        .pairBands = portable::noPairBands,
        .offsetBands = portable::offsetBands,
        .offsetSteps = portable::offsetSteps,
        .encode = portable::encode,
        .searchStep = portable::searchStep,
        .foldedSumsOfInts = portable::foldedSumsOfInts,
        .foldedSumsOfDoubles = portable::foldedSumsOfDoubles,
        .reserve = portable::reserve,
    };
    return table;
}

#if !defined(__x86_64__) || defined(SONBIT_SCALAR_ONLY)
const Kernels* avx2Kernels()
{
    return nullptr;
}
#endif

#if !defined(SONBIT_VECTOR128)
const Kernels* kernels128()
{
    return nullptr;
}
#endif

} // namespace sonbit::batch
