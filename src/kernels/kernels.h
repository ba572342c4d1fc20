// The batch conversion's inner loops, as one table of functions chosen once
// per run: portable loops everywhere, vector ones where the processor has the
// instructions and the caller allows them. A vector file (kernels_avx2.cpp,
// kernels_128.cpp) fills its own table; the stages call only through the
// table.
#pragma once

#include "stream.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace sonbit::batch {

// A window of a planned pitch that covers at most two frames: the first
// frame, from its period's first frame, and the two weights (second 0 for a
// window inside one frame).
struct TwoTaps {
    std::uint32_t frame, first, second;
};

// Tables that a vector kernel for two-frame windows builds for one pitch.
// Windows go in groups of eight; the pattern of groups repeats every
// `groups` groups, `framesPerCycle` frames further on. Their contents are
// the kernel's own business; `fit` is false where it cannot serve the pitch.
struct PairTables {
    bool fit = false;
    std::uint64_t pitch = 0;
    std::uint64_t groups = 0;
    std::uint64_t framesPerCycle = 0;
    std::vector<std::int32_t> halfFrame;
    std::vector<std::uint8_t> pairShuffle;
    std::vector<std::int32_t> pairWeights;
};

// Frames a group of eight two-frame windows loads from its first frame on.
constexpr std::size_t groupReach = 17;
// The two-frame kernels' sums fit their arithmetic up to this pitch.
constexpr std::uint32_t pairPitchMax = 200;

// A symmetric filter folded about its centre (the measure's, quality.cpp):
// the centre tap, and the distance and tap of each pair either side.
struct FoldedFilter {
    double centre = 0;
    const std::size_t* distances = nullptr;
    const double* sides = nullptr;
    std::size_t pairs = 0;
};

struct Kernels {
    // The table's name, as SONBIT_KERNELS and sonbit_kernels() give it:
    // "avx2", "sse2", "neon", "wasm" or "portable".
    const char* name;
    // Levels (offset binary) of count packed 16-bit mono frames at p.
    void (*wordLevels16)(const std::uint8_t* p, std::size_t count, std::uint16_t* out);
    void (*wordLevels32)(const std::uint8_t* p, std::size_t count, std::int32_t* out);
    // Bands of count packed 16-bit mono frames, or 8-bit mono frames, at p.
    void (*wordBands)(const std::uint8_t* p, std::size_t count, std::int8_t* out);
    void (*byteBands)(const std::uint8_t* p, std::size_t count, std::int8_t* out);
    // Levels and bands of the first bytes of count 8-bit frames of two
    // bytes (stereo) at p; the last frame's second byte need not be
    // readable.
    void (*stereoByteLevels16)(const std::uint8_t* p, std::size_t count, std::uint16_t* out);
    void (*stereoByteLevels32)(const std::uint8_t* p, std::size_t count, std::int32_t* out);
    void (*stereoByteBands)(const std::uint8_t* p, std::size_t count, std::int8_t* out);
    // Bands of the 16-bit words at p, p + stride, ... (count of them): the
    // top two bytes of interleaved or wider samples (16-bit stereo, 24 and
    // 32 bits), the last one readable to its second byte.
    void (*topBands)(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out);
    // out[2k] = out[2k + 1] = in[k] for the first count / 2 * 2 outputs;
    // returns that even count.
    std::size_t (*doubleBands)(const std::int8_t* in, std::size_t count, std::int8_t* out);

    // The tables of the two-frame kernels for a pitch whose windows cover at
    // most two frames; phases has period entries.
    PairTables (*pairTables)(std::uint64_t pitch, std::uint64_t period, std::uint64_t framesPerPeriod,
                             const TwoTaps* phases);
    // Means (or their bands) of windows first .. first + count - 1, first a
    // multiple of 8, from frames: the 16-bit values of the frames from
    // firstFrame on, each xor flip giving the signed level - 32768, readable
    // groupReach frames past the last window's frame. Returns how many
    // windows, from the first, were done: a multiple of 8 (of 32 for bands).
    std::size_t (*pairLevels)(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                              std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int32_t* out);
    std::size_t (*pairBands)(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                             std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int8_t* out);

    // Bands of count levels shifted by the accumulating offset, which moves
    // by offset (|offset| <= offsetReach) and is clamped at every sample so
    // that it plus the level stays a level.
    void (*offsetBands)(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                        std::int8_t* bands);
    // The same accumulator over eight stretches of count / 8 levels side by
    // side (stretch k from levels + k * (count / 8)), from below every clamp
    // (-offsetStepsFar) and from above (offsetStepsFar): where each ends, in
    // low[k] and high[k]. A stretch's steps are then one clamp.
    void (*offsetSteps)(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t* low,
                        std::int32_t* high);
    // Packs the bits of count bands (a multiple of 8) from index on; returns
    // the index after them.
    std::int32_t (*encode)(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out);

    // One sample of the optimal encoder's search (encode.cpp): into out[j]
    // the cheaper of in[j - 1] + edge(j) (up; in[0] at 0) and in[j + 1] +
    // edge(j + 1) (down; in[63] at 63), edge(k) = searchError(stepSum(k) -
    // targets). Bit j of the result: up was taken (ties too). in and out
    // are 32-byte aligned.
    std::uint64_t (*searchStep)(const std::int32_t* in, std::int32_t* out, std::int32_t targets);

    // The measure's filter and the optimal target's (quality.cpp): sums[i] =
    // centre * v[i] + the sum over pairs k of sides[k] * (v[i - d_k] + v[i +
    // d_k]), i < outputs, v readable as far either side as it reaches. For
    // whole-number taps and values whose products and sums stay below 2^53
    // (levels and taps of 16 bits), every partial sum is exact, so a table
    // may add in any order and still give the portable loops' sums.
    void (*foldedSumsOfInts)(const FoldedFilter& filter, const std::int32_t* values, std::size_t outputs, double* sums);
    void (*foldedSumsOfDoubles)(const FoldedFilter& filter, const double* values, std::size_t outputs, double* sums);

    // Has the working memory the kernels use on this thread for batches of
    // up to samples, with the offset chain or not, before the output is
    // opened; false when there is no memory for it.
    bool (*reserve)(std::size_t samples, bool offsetChain);
};

// A kernel's working memory, grown to at least size and never shrunk, so
// that a thread's later runs find it had and zeroed already.
template <typename T> void growTo(std::vector<T>& scratch, std::size_t size)
{
    if (scratch.size() < size)
        scratch.resize(size);
}

// An offset beyond twice the level range moves any accumulator to a clamp in
// one step, as the offset itself would: cut to that, every sum fits 32 bits.
constexpr std::int32_t offsetReach = 2 * (levelMax + 1);
// Where offsetSteps starts its chains: beyond any clamp, far from overflow.
constexpr std::int32_t offsetStepsFar = std::int32_t{1} << 30;
constexpr std::size_t offsetStepsLanes = 8;

// topBands for a table whose wordBands is fast: the words gathered, a block
// at a time with the stride known to the compiler for the common layouts
// (3: 24-bit mono, 4: 16-bit stereo and 32-bit mono, 6: 24-bit stereo, 8:
// 32-bit stereo), then that table's bands of packed words.
template <void (*wordBands)(const std::uint8_t*, std::size_t, std::int8_t*)>
void gatheredTopBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out)
{
    constexpr std::size_t block = 2048;
    alignas(32) std::uint8_t words[2 * block];
    const auto gather = [&]<std::size_t S>(std::size_t from, std::size_t n) {
        const std::uint8_t* at = p + from * S;
        for (std::size_t k = 0; k < n; ++k)
            std::memcpy(words + 2 * k, at + k * S, 2); // one 16-bit move each
    };
    for (std::size_t from = 0; from < count; from += block) {
        const std::size_t n = std::min(block, count - from);
        switch (stride) {
        case 3:
            gather.template operator()<3>(from, n);
            break;
        case 4:
            gather.template operator()<4>(from, n);
            break;
        case 6:
            gather.template operator()<6>(from, n);
            break;
        case 8:
            gather.template operator()<8>(from, n);
            break;
        default:
            for (std::size_t k = 0; k < n; ++k) {
                words[2 * k] = p[(from + k) * stride];
                words[2 * k + 1] = p[(from + k) * stride + 1];
            }
        }
        wordBands(words, n, out + from);
    }
}

// The tables of the vector two-frame kernels that pick each window's pair
// of frames with a byte shuffle from 8 frames, four windows at a time.
PairTables pairShuffleTables(std::uint64_t pitch, std::uint64_t period, std::uint64_t framesPerPeriod,
                             const TwoTaps* phases);

// The portable table, and the one a run uses: the best the processor has,
// or the portable one where vectorOk is false.
const Kernels& portableKernels();
// The table the conversion runs (vectorOk false: the portable loops): the
// first of runnableKernels(), unless SONBIT_KERNELS names another of them;
// a name of no table this processor runs keeps the best (sonbit_kernels()
// tells which one runs). Chosen once.
const Kernels& selectKernels(bool vectorOk);

// The portable loops by name, for the vector kernels' tails.
namespace portable {
void wordLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out);
void wordLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out);
void wordBands(const std::uint8_t* p, std::size_t count, std::int8_t* out);
void byteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out);
void stereoByteLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out);
void stereoByteLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out);
void stereoByteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out);
std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out);
void topBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out);
void offsetBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                 std::int8_t* bands);
void offsetSteps(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t* low,
                 std::int32_t* high);
std::int32_t encode(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out);
void foldedSumsOfInts(const FoldedFilter& filter, const std::int32_t* values, std::size_t outputs, double* sums);
void foldedSumsOfDoubles(const FoldedFilter& filter, const double* values, std::size_t outputs, double* sums);
std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out, std::int32_t targets);
bool reserve(std::size_t samples, bool offsetChain);
// No two-frame kernels: tables that fit nothing, and no windows done.
PairTables noPairTables(std::uint64_t pitch, std::uint64_t period, std::uint64_t framesPerPeriod,
                        const TwoTaps* phases);
std::size_t noPairLevels(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                         std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int32_t* out);
std::size_t noPairBands(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                        std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int8_t* out);
} // namespace portable

// The sums of two decoded levels either side of a step into k - 1 .. k,
// the clamped steps at 0 and 63 at either end.
constexpr std::int32_t stepSum(std::int32_t k)
{
    return k == 0         ? 2 * thresholdOf(indexMin)
           : k > indexMax ? 2 * thresholdOf(indexMax)
                          : thresholdOf(k - 1) + thresholdOf(k);
}
// The search's cost of a difference of two-level sums (at most 131070 either
// way): its square in steps of 64 levels, rounded, at most 2^22, so that the
// costs fit 32 bits.
constexpr int searchShift = 6;
constexpr std::int32_t searchRound = 1 << (searchShift - 1);
constexpr std::int32_t searchError(std::int32_t difference)
{
    const std::int32_t q = (difference + searchRound) >> searchShift; // floor: an arithmetic shift
    return q * q;
}
static_assert(searchError(131070) <= (1 << 22) && searchError(-131070) <= (1 << 22) && searchError(31) == 0 &&
                  searchError(-32) == 0 && searchError(-33) == 1,
              "the search's errors");

static_assert(stepSum(0) == 1024 && stepSum(1) == 2048 && stepSum(63) == 2048 * 63 && stepSum(64) == 130048,
              "the sums the search kernels use");

// How long each of a vector table's segments is for count samples: as many
// whole tiles as count gives segments of, at most most; 0 where count is
// too short for the segments. Both vector tables size their rounds by it.
constexpr std::size_t segmentLength(std::size_t count, std::size_t segments, std::size_t most, std::size_t tile)
{
    return std::min(most, count / segments / tile * tile);
}

// The segment drivers the vector tables share: a stage run over segments
// side by side, as many whole rounds as the count holds, then the portable
// loops for the rest. A table (Table) gives what differs between tables:
// for the encoder, segments, segmentMin, segmentMax, encodeScratch(),
// encodeScratchSize(length) and a round, encodeRound(q, length, index, out,
// scratch); for the offset chain, offsetSegments, offsetSegmentMax,
// offsetScratch(), offsetScratchSize(length) and offsetRound(levels,
// length, offset, offsetAcc, bands, scratch). Encoder segments are whole
// 16 x 16 tiles of samples and of bytes; the offset chain's whole tiles of
// steps, of at least 64.
template <typename Table> struct EncodeLayer {
    static constexpr std::size_t segments = Table::segments;
    static constexpr std::size_t minimum = Table::segmentMin;
    static std::size_t length(std::size_t count)
    {
        return segmentLength(count, Table::segments, Table::segmentMax, 128);
    }
    static auto& scratch() { return Table::encodeScratch(); }
    static std::size_t scratchSize(std::size_t length) { return Table::encodeScratchSize(length); }
};

template <typename Table> struct OffsetLayer {
    static constexpr std::size_t segments = Table::offsetSegments;
    static constexpr std::size_t minimum = 64;
    static std::size_t length(std::size_t count)
    {
        return segmentLength(count, Table::offsetSegments, Table::offsetSegmentMax, 8);
    }
    static auto& scratch() { return Table::offsetScratch(); }
    static std::size_t scratchSize(std::size_t length) { return Table::offsetScratchSize(length); }
};

// The rounds of a layer: round(done, length, scratch) for each whole round
// the count holds; returns the samples they covered.
template <typename Layer, typename Round> std::size_t inRounds(std::size_t count, Round round)
{
    std::size_t done = 0;
    if (count >= Layer::segments * Layer::minimum) {
        auto& scratch = Layer::scratch();
        growTo(scratch, Layer::scratchSize(Layer::length(count))); // had already where reserve ran
        while (count - done >= Layer::segments * Layer::minimum) {
            const std::size_t length = Layer::length(count - done);
            round(done, length, scratch.data());
            done += Layer::segments * length;
        }
    }
    return done;
}

template <typename Table>
std::int32_t encodeBySegments(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    assert(count % 8 == 0);
    const std::size_t done =
        inRounds<EncodeLayer<Table>>(count, [&](std::size_t at, std::size_t length, auto* scratch) {
            index = Table::encodeRound(q + at, length, index, out + at / 8, scratch);
        });
    return portable::encode(q + done, count - done, index, out + done / 8);
}

template <typename Table>
void offsetBandsBySegments(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                           std::int8_t* bands)
{
    assert(offset >= -offsetReach && offset <= offsetReach);
    const std::size_t done =
        inRounds<OffsetLayer<Table>>(count, [&](std::size_t at, std::size_t length, auto* scratch) {
            Table::offsetRound(levels + at, length, offset, offsetAcc, bands + at, scratch);
        });
    portable::offsetBands(levels + done, count - done, offset, offsetAcc, bands + done);
}

// The table's scratch for a run of batches of samples had at once (the
// offset chain's too where offsetChain): false when there is no memory.
template <typename Table> bool reserveSegments(std::size_t samples, bool offsetChain)
{
    try {
        using Encode = EncodeLayer<Table>;
        using Offset = OffsetLayer<Table>;
        if (samples >= Encode::segments * Encode::minimum)
            growTo(Encode::scratch(), Encode::scratchSize(Encode::length(samples)));
        if (offsetChain && samples >= Offset::segments * Offset::minimum)
            growTo(Offset::scratch(), Offset::scratchSize(Offset::length(samples)));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The AVX2 table where this build has it and the processor runs it, else
// nullptr.
const Kernels* avx2Kernels();

// The 128-bit table (kernels_128.cpp: SSE2, NEON or wasm SIMD128, by the
// build's target; every processor of that target runs it), else nullptr.
const Kernels* kernels128();

// The tables this build has that the processor runs, the best first: the
// one ordered list the choice is made from (kernel_tables.cpp).
std::vector<const Kernels*> runnableKernels();

namespace lanes128 {
void stereoByteLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out);
void stereoByteLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out);
void stereoByteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out);
void topBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out);
std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out);
} // namespace lanes128

} // namespace sonbit::batch
