// The 128-bit kernel table, written once over vector128.h's operations: SSE2
// on x86-64 (where AVX2 is missing, or forced), NEON on arm64 and SIMD128 in
// the page's WebAssembly build. Every entry of the table.
#include "kernels.h"
#include "scratch.h"
#include "vector128.h"

#if defined(SONBIT_VECTOR128)

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace sonbit::batch::lanes128 {

using namespace v128;

namespace {

// ---- frame readers: packed 16-bit and 8-bit mono frames

// Levels of 8 frames: the sign bit flipped into offset binary.
inline V wordLevels8(const std::uint8_t* p)
{
    return xorBits(load(p), splat16(0x8000));
}

// bandOfLevel of 8 levels, as 16-bit lanes -1..63.
inline V levelBands8(V levels)
{
    return add16(shiftRight16<1>(add16(shiftRight16<bandShift - 1>(levels), splat16(1))), splat16(0xFFFF));
}

// bandOfLevel(b << 8) of 16 bytes: ((b >> 1) + 1 >> 1) - 1, which stays in
// a byte.
inline V byteBandsOf(V bytes)
{
    return add8(halve8(add8(halve8(bytes), splat8(1))), splat8(-1));
}

// ---- the encoder

// Chains of 32 segments, two vectors of 16, each from a first guess and
// from a second of opposite parity, so that one of them meets the true
// chain (an index changes parity at every step that is not clamped): four
// chains side by side, so that the latency of a step hides behind the
// others.
constexpr std::size_t vectors = 2;
constexpr std::size_t segments = 16 * vectors;
constexpr std::size_t laneBytes = 2 * segments; // a guess of each kind per segment
constexpr std::size_t warmUp = 64;              // samples a guessed chain runs before its segment
constexpr std::size_t segmentMin = 128;         // shortest segment worth the set-up
constexpr std::size_t segmentMax = 2048;        // a batch's samples, 65536, over the segments
static_assert(segmentMin % 128 == 0 && segmentMax % segmentMin == 0 && warmUp <= segmentMin);

std::size_t scratchBytes(std::size_t segmentLength)
{
    return segments * segmentLength + (2 * (segmentLength / 8) + 1) * laneBytes;
}

std::vector<std::uint8_t>& encodeScratch()
{
    return threadScratch<std::uint8_t, struct EncodeScratch128>();
}

inline V stepIndex(V index, V band, V& down)
{
    // Down where the band is below the index: index + 1 - 2, else index + 1;
    // then held in 0..63 (-1 to 0, 64 to 63).
    down = greater8(index, band);
    return clamp8(add8(add8(add8(index, splat8(1)), down), down), indexMax);
}

// Up bits, the first sample in bit 0: each step shifts them down a place and
// puts its up bit on top.
inline V addUpBit(V bits, V down)
{
    return orBits(halve8(bits), select(splat8(-128), zero(), down));
}

// Encodes 32 segments of length samples each (a multiple of 128): every
// segment from two guesses at once, then a scalar pass follows the true
// chain from the true start of each segment until it meets a guessed chain
// at a byte boundary; from there the guessed chain's bits are the true ones.
std::int32_t encodeSegments(const std::int8_t* q, std::size_t length, std::int32_t index, std::uint8_t* out,
                            std::uint8_t* scratch)
{
    assert(length % segmentMin == 0 && length <= segmentMax && length > warmUp);
    const std::size_t bytes = length / 8;
    std::uint8_t* transposed = scratch; // band of segment s at time t: [t * segments + s]
    std::uint8_t* snapshots = transposed + segments * length;
    std::uint8_t* bits = snapshots + (bytes + 1) * laneBytes;

    const auto* bands = reinterpret_cast<const std::uint8_t*>(q);
    for (std::size_t v = 0; v < vectors; ++v) {
        for (std::size_t t0 = 0; t0 < length; t0 += 16) {
            V rows[16];
            for (std::size_t s = 0; s < 16; ++s)
                rows[s] = load(bands + (16 * v + s) * length + t0);
            transpose16(rows);
            for (std::size_t i = 0; i < 16; ++i)
                store(transposed + (t0 + i) * segments + 16 * v, rows[i]);
        }
    }

    // Guesses: lane s (segment s) first, then lane segments + s.
    alignas(16) std::int8_t start[laneBytes] = {};
    for (std::size_t s = 1; s < segments; ++s) {
        const auto guess = static_cast<std::int8_t>(std::clamp<int>(q[s * length - warmUp], indexMin, indexMax));
        start[s] = guess;
        start[s + segments] = static_cast<std::int8_t>(guess == indexMax ? indexMax - 1 : guess + 1);
    }
    V chains[2 * vectors]; // the first guesses' vectors, then the second's
    V down[2 * vectors];
    for (std::size_t c = 0; c < 2 * vectors; ++c)
        chains[c] = load(start + 16 * c);
    // Each guessed chain first runs over the samples just before its
    // segment: the tail of the segment below, one lane down (read a byte
    // early; segment 0's lane reads the row before, and its start is known).
    for (std::size_t w = 0; w < warmUp; ++w) {
        const std::uint8_t* row = transposed + (length - warmUp + w) * segments - 1;
        for (std::size_t v = 0; v < vectors; ++v) {
            const V shifted = load(row + 16 * v);
            chains[v] = stepIndex(chains[v], shifted, down[v]);
            chains[v + vectors] = stepIndex(chains[v + vectors], shifted, down[v + vectors]);
        }
    }
    for (std::size_t c = 0; c < 2 * vectors; ++c)
        store(start + 16 * c, chains[c]);
    start[0] = start[segments] = static_cast<std::int8_t>(index); // the first segment's start is known
    for (std::size_t c = 0; c < 2 * vectors; ++c)
        chains[c] = load(start + 16 * c);

    for (std::size_t k = 0; k < bytes; ++k) {
        V ups[2 * vectors];
        for (std::size_t c = 0; c < 2 * vectors; ++c) {
            store(snapshots + k * laneBytes + 16 * c, chains[c]);
            ups[c] = zero();
        }
        for (std::size_t u = 0; u < 8; ++u) {
            const std::uint8_t* row = transposed + (8 * k + u) * segments;
            for (std::size_t v = 0; v < vectors; ++v) {
                const V band = load(row + 16 * v);
                chains[v] = stepIndex(chains[v], band, down[v]);
                chains[v + vectors] = stepIndex(chains[v + vectors], band, down[v + vectors]);
                ups[v] = addUpBit(ups[v], down[v]);
                ups[v + vectors] = addUpBit(ups[v + vectors], down[v + vectors]);
            }
        }
        for (std::size_t c = 0; c < 2 * vectors; ++c)
            store(bits + k * laneBytes + 16 * c, ups[c]);
    }
    for (std::size_t c = 0; c < 2 * vectors; ++c)
        store(snapshots + bytes * laneBytes + 16 * c, chains[c]);

    // Where each segment's true chain meets a guessed one: from byte meet[s]
    // on its bytes are that guess's; the bytes before are the scalar pass's.
    std::size_t meet[segments];
    std::int32_t startIndex[segments];
    alignas(16) std::uint8_t chosenSecond[segments]; // 0xFF where the second guess was met
    for (std::size_t s = 0; s < segments; ++s) {
        startIndex[s] = index;
        std::size_t k = 0;
        std::size_t lane = laneBytes;
        for (; k < bytes; ++k) {
            if (snapshots[k * laneBytes + s] == index) {
                lane = s;
                break;
            }
            if (snapshots[k * laneBytes + s + segments] == index) {
                lane = s + segments;
                break;
            }
            std::uint8_t unused = 0;
            index = portable::encode(q + s * length + 8 * k, 8, index, &unused);
        }
        meet[s] = k;
        chosenSecond[s] = lane == s + segments ? 0xFF : 0;
        if (lane < laneBytes)
            index = snapshots[bytes * laneBytes + lane];
    }
    // The chosen lanes' bytes, back in segment order.
    for (std::size_t v = 0; v < vectors; ++v) {
        const V choice = load(chosenSecond + 16 * v);
        for (std::size_t k0 = 0; k0 < bytes; k0 += 16) {
            V rows[16];
            for (std::size_t i = 0; i < 16; ++i) {
                const std::uint8_t* row = bits + (k0 + i) * laneBytes + 16 * v;
                rows[i] = select(load(row), load(row + segments), choice);
            }
            transpose16(rows);
            for (std::size_t s = 0; s < 16; ++s)
                store(out + (16 * v + s) * bytes + k0, rows[s]);
        }
    }
    for (std::size_t s = 0; s < segments; ++s)
        portable::encode(q + s * length, 8 * meet[s], startIndex[s], out + s * bytes);
    return index;
}

// ---- the offset chain

// The chain in the shifted level v = accumulator + level, which is held in
// 0..65535 at every sample: v_i = clamp(v_(i-1) + d_i) with d_i = level_i -
// level_(i-1) + offset, so that a step is an unsigned 16-bit saturating add
// of d's positive part and subtract of its negative part (at most one is
// not 0). Such steps compose into one of the same kind, clamp(v + sum of
// d, image of 0, image of 65535): a first pass composes each segment's,
// 16 segments side by side, 8 to a vector; a short serial pass chains the
// segments' starts; a second pass steps every segment from its true start.
constexpr std::size_t offsetVectors = 2;
constexpr std::size_t offsetSegments = 8 * offsetVectors;
constexpr std::size_t offsetSegmentMax = 512;
static_assert(std::uint64_t{offsetSegmentMax} * offsetReach + 3 * std::uint64_t{levelMax + 1} <
                  (std::uint64_t{1} << 31),
              "a segment's sum of d fits 32 bits");

std::vector<std::uint16_t>& offsetScratch()
{
    return threadScratch<std::uint16_t, struct OffsetScratch128>();
}

// Bands of the shifted levels of 16 segments of length samples (a multiple
// of 8), in the same order as levels. scratch holds the parts of d step-
// major: ups [t][segment], then downs.
void offsetSegments16(const std::int32_t* levels, std::size_t length, std::int32_t offset, std::int32_t& offsetAcc,
                      std::int8_t* bands, std::uint16_t* scratch)
{
    assert(length % 8 == 0 && length > 0 && length <= offsetSegmentMax);
    std::uint16_t* ups = scratch;
    std::uint16_t* downs = scratch + offsetSegments * length;
    // The level before the first is taken as -offsetAcc, so that v is 0
    // there and the first step is clamp(offsetAcc + offset + level).
    const std::int32_t before = -offsetAcc;
    const auto previous = [&](std::size_t i) { return i == 0 ? before : levels[i - 1]; };
    const V step = splat32(offset);
    const V half = splat32(32768);
    const V flip = splat16(0x8000);
    alignas(16) std::int32_t first8[8] = {before};
    std::memcpy(first8 + 1, levels, 7 * sizeof(std::int32_t));
    // d's parts, clamped to 0..65535: d - 32768 and -d - 32768 narrowed
    // with saturation, then back to unsigned.
    for (std::size_t t0 = 0; t0 < length; t0 += 8) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            V up[8], down[8];
            for (std::size_t s = 0; s < 8; ++s) {
                const std::size_t i = (8 * v + s) * length + t0;
                const std::int32_t* before8 = i == 0 ? first8 : levels + i - 1;
                const V d0 = add32(sub32(load(levels + i), load(before8)), step);
                const V d1 = add32(sub32(load(levels + i + 4), load(before8 + 4)), step);
                up[s] = xorBits(narrow32(sub32(d0, half), sub32(d1, half)), flip);
                down[s] = xorBits(narrow32(sub32(sub32(zero(), d0), half), sub32(sub32(zero(), d1), half)), flip);
            }
            transpose8(up);
            transpose8(down);
            for (std::size_t t = 0; t < 8; ++t) {
                store(ups + (t0 + t) * offsetSegments + 8 * v, up[t]);
                store(downs + (t0 + t) * offsetSegments + 8 * v, down[t]);
            }
        }
    }
    V low[offsetVectors], high[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        low[v] = zero();
        high[v] = splat16(0xFFFF);
    }
    for (std::size_t t = 0; t < length; ++t) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            const V up = load(ups + t * offsetSegments + 8 * v);
            const V down = load(downs + t * offsetSegments + 8 * v);
            low[v] = subSaturate16(addSaturate16(low[v], up), down);
            high[v] = subSaturate16(addSaturate16(high[v], up), down);
        }
    }
    alignas(16) std::uint16_t lows[offsetSegments], highs[offsetSegments], starts[offsetSegments];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        store(lows + 8 * v, low[v]);
        store(highs + 8 * v, high[v]);
    }
    std::int32_t shifted = 0; // v before the first sample
    for (std::size_t s = 0; s < offsetSegments; ++s) {
        starts[s] = static_cast<std::uint16_t>(shifted);
        // The sum of d over the segment: its last level less the one before
        // its first, and length offsets.
        const std::int32_t sum =
            levels[(s + 1) * length - 1] - previous(s * length) + static_cast<std::int32_t>(length) * offset;
        shifted = std::clamp(shifted + sum, std::int32_t{lows[s]}, std::int32_t{highs[s]});
    }
    offsetAcc = shifted - levels[offsetSegments * length - 1];

    V lanes[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v)
        lanes[v] = load(starts + 8 * v);
    // Eight steps at a time, their bands put back in sample order by a tile
    // transpose.
    for (std::size_t t0 = 0; t0 < length; t0 += 8) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            V band[8];
            for (std::size_t t = 0; t < 8; ++t) {
                const std::size_t at = (t0 + t) * offsetSegments + 8 * v;
                lanes[v] = subSaturate16(addSaturate16(lanes[v], load(ups + at)), load(downs + at));
                band[t] = levelBands8(lanes[v]);
            }
            transpose8(band); // band[s]: segment 8v + s, steps t0 .. t0 + 7
            for (std::size_t s = 0; s < 8; s += 2) {
                alignas(16) std::int8_t two[16];
                store(two, narrow16(band[s], band[s + 1]));
                std::memcpy(bands + (8 * v + s) * length + t0, two, 8);
                std::memcpy(bands + (8 * v + s + 1) * length + t0, two + 8, 8);
            }
        }
    }
}

// ---- the optimal encoder's search step

// searchError of sums[0..3] - t: the rounded quotients fit 16 bits.
inline V searchErrors(const std::int32_t* sums, V t)
{
    return square32(shiftRight32<searchShift>(add32(sub32(load(sums), t), splat32(searchRound))));
}

// ---- two-frame windows

// Windows first .. first + count - 1 of at most two frames, four to a
// vector, as kernels_avx2.cpp runs eight: each window's pair of frames is
// weighed as signed 16-bit values by a multiply-add, and a multiply by
// ceil(2^32 / pitch) divides (the bounds are with the AVX2 kernel). With a
// byte shuffle the pairs are picked out of the 8 frames from the vector's
// first window's frame; SSE2 loads each pair on its own. Levels go 8 at a
// time, bands 32.
template <bool Bands>
std::size_t twoTap(const PairTables& plan, const std::uint8_t* frames, std::uint16_t flip, std::uint64_t firstFrame,
                   std::uint64_t first, std::size_t count, std::conditional_t<Bands, std::int8_t, std::int32_t>* out)
{
    assert(plan.fit && plan.pitch <= pairPitchMax && first % 8 == 0);
    const std::uint64_t halves = 2 * plan.groups;
    const auto cycleFrames = static_cast<std::int64_t>(plan.framesPerCycle);
    std::uint64_t half = first % (4 * halves) / 4;
    // Byte offset in frames of the first frame of the cycle holding window
    // first: at or before frames' start.
    std::int64_t cycleAt =
        2 * (static_cast<std::int64_t>(first / (4 * halves)) * cycleFrames - static_cast<std::int64_t>(firstFrame));
    const std::int32_t* halfFrame = plan.halfFrame.data();
    const std::int32_t* weights = plan.pairWeights.data();
    const V flips = splat16(flip);
    const V bias = splat32(static_cast<std::int32_t>(plan.pitch * (Bands ? 32768 + bandMiddle : 32768)));
    const V factor = splat32(static_cast<std::int32_t>(((std::uint64_t{1} << 32) - 1) / plan.pitch + 1));
    constexpr int extra = Bands ? bandShift : 0; // bands divide by 1024 more
    const auto four = [&] {
#if defined(SONBIT_VECTOR128_SHUFFLE)
        const V loaded = load(frames + (cycleAt + 2 * std::int64_t{halfFrame[half]}));
        const V pairs = xorBits(shuffleBytes(loaded, load(plan.pairShuffle.data() + 16 * half)), flips);
#else
        // Each window's pair, a 32-bit load at its frame.
        const std::int32_t* at = halfFrame + 4 * half;
        const auto pairAt = [&](std::size_t k) { return frames + (cycleAt + 2 * std::int64_t{at[k]}); };
        const V pairs = xorBits(load4x32(pairAt(0), pairAt(1), pairAt(2), pairAt(3)), flips);
#endif
        const V sums = add32(dot16(pairs, load(weights + 4 * half)), bias);
        if (++half == halves) {
            half = 0;
            cycleAt += 2 * cycleFrames;
        }
        return multiplyHigh32<extra>(sums, factor);
    };
    std::size_t i = 0;
    if constexpr (Bands) {
        for (; i + 32 <= count; i += 32) {
            for (std::size_t h = 0; h < 2; ++h) {
                const V a = four(), b = four(), c = four(), d = four();
                store(out + i + 16 * h, add8(narrow16(narrow32(a, b), narrow32(c, d)), splat8(-1)));
            }
        }
    } else {
        for (; i + 8 <= count; i += 8) {
            store(out + i, four());
            store(out + i + 4, four());
        }
    }
    return i;
}

#if !defined(SONBIT_VECTOR128_SHUFFLE)
// The shuffle tables with, in place of the frame of each vector's first
// window, the frame of each window: SSE2 loads every pair from its frame.
PairTables gatherPairTables(std::uint64_t pitch, std::uint64_t period, std::uint64_t framesPerPeriod,
                            const TwoTaps* phases)
{
    PairTables tables = pairShuffleTables(pitch, period, framesPerPeriod, phases);
    if (!tables.fit)
        return tables;
    std::vector<std::int32_t> frameOf(tables.pairWeights.size());
    for (std::size_t w = 0; w < frameOf.size(); ++w)
        frameOf[w] = tables.halfFrame[w / 4] + tables.pairShuffle[4 * w] / 2;
    tables.halfFrame = std::move(frameOf);
    tables.pairShuffle.clear();
    return tables;
}
#endif

} // namespace

void wordLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out)
{
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        store(out + k, wordLevels8(p + 2 * k));
    portable::wordLevels16(p + 2 * k, count - k, out + k);
}

void wordLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out)
{
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const V levels = wordLevels8(p + 2 * k);
        store(out + k, widenLow16(levels));
        store(out + k + 4, widenHigh16(levels));
    }
    portable::wordLevels32(p + 2 * k, count - k, out + k);
}

void wordBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16)
        store(out + k, narrow16(levelBands8(wordLevels8(p + 2 * k)), levelBands8(wordLevels8(p + 2 * k + 16))));
    portable::wordBands(p + 2 * k, count - k, out + k);
}

void byteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16)
        store(out + k, byteBandsOf(load(p + k)));
    portable::byteBands(p + k, count - k, out + k);
}

// Bands of the top words of 4- and 8-byte frames (16-bit stereo, 32-bit
// mono; 32-bit stereo), gathered by halving the lanes; other strides
// gather through a block. The last frame is read to its word alone.
void topBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out)
{
    std::size_t k = 0;
    if (stride == 4) {
        for (; k + 17 <= count; k += 16) {
            const std::uint8_t* at = p + 4 * k;
            const V low = evenWords(load(at), load(at + 16)), high = evenWords(load(at + 32), load(at + 48));
            store(out + k,
                  narrow16(levelBands8(xorBits(low, splat16(0x8000))), levelBands8(xorBits(high, splat16(0x8000)))));
        }
    } else if (stride == 8) {
        for (; k + 17 <= count; k += 16) {
            const std::uint8_t* at = p + 8 * k;
            const V low = evenWords(evenWords(load(at), load(at + 16)), evenWords(load(at + 32), load(at + 48)));
            const V high = evenWords(evenWords(load(at + 64), load(at + 80)), evenWords(load(at + 96), load(at + 112)));
            store(out + k,
                  narrow16(levelBands8(xorBits(low, splat16(0x8000))), levelBands8(xorBits(high, splat16(0x8000)))));
        }
    } else {
        gatheredTopBands<wordBands>(p, stride, count, out);
        return;
    }
    portable::topBands(p + k * stride, stride, count - k, out + k);
}

// 16 stereo frames' first bytes from 32 bytes, whose last is the next
// frame's first: inside the frames, where k + 17 <= count.
inline V stereoFirstBytes(const std::uint8_t* p, std::size_t k)
{
    return evenBytes(load(p + 2 * k), load(p + 2 * k + 16));
}

void stereoByteLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out)
{
    std::size_t k = 0;
    for (; k + 17 <= count; k += 16) {
        const V first = stereoFirstBytes(p, k);
        store(out + k, interleaveLow8(zero(), first)); // each byte << 8
        store(out + k + 8, interleaveHigh8(zero(), first));
    }
    portable::stereoByteLevels16(p + 2 * k, count - k, out + k);
}

void stereoByteLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out)
{
    std::size_t k = 0;
    for (; k + 17 <= count; k += 16) {
        const V first = stereoFirstBytes(p, k);
        const V low = interleaveLow8(zero(), first), high = interleaveHigh8(zero(), first);
        store(out + k, widenLow16(low));
        store(out + k + 4, widenHigh16(low));
        store(out + k + 8, widenLow16(high));
        store(out + k + 12, widenHigh16(high));
    }
    portable::stereoByteLevels32(p + 2 * k, count - k, out + k);
}

void stereoByteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    std::size_t k = 0;
    for (; k + 17 <= count; k += 16)
        store(out + k, byteBandsOf(stereoFirstBytes(p, k)));
    portable::stereoByteBands(p + 2 * k, count - k, out + k);
}

std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out)
{
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const V x = load(in + i / 2);
        store(out + i, interleaveLow8(x, x));
        store(out + i + 16, interleaveHigh8(x, x));
    }
    return i + portable::doubleBands(in + i / 2, count - i, out + i);
}

// This table's segment rounds, for the drivers in kernels.h.
struct Segments {
    static constexpr std::size_t segments = lanes128::segments;
    static constexpr std::size_t segmentMin = lanes128::segmentMin;
    static constexpr std::size_t segmentMax = lanes128::segmentMax;
    static auto& encodeScratch() { return lanes128::encodeScratch(); }
    static std::size_t encodeScratchSize(std::size_t length) { return scratchBytes(length); }
    static std::int32_t encodeRound(const std::int8_t* q, std::size_t length, std::int32_t index, std::uint8_t* out,
                                    std::uint8_t* scratch)
    {
        return encodeSegments(q, length, index, out, scratch);
    }
    static constexpr std::size_t offsetSegments = lanes128::offsetSegments;
    static constexpr std::size_t offsetSegmentMax = lanes128::offsetSegmentMax;
    static auto& offsetScratch() { return lanes128::offsetScratch(); }
    static std::size_t offsetScratchSize(std::size_t length) { return 2 * lanes128::offsetSegments * length; }
    static void offsetRound(const std::int32_t* levels, std::size_t length, std::int32_t offset,
                            std::int32_t& offsetAcc, std::int8_t* bands, std::uint16_t* scratch)
    {
        offsetSegments16(levels, length, offset, offsetAcc, bands, scratch);
    }
};

void offsetBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                 std::int8_t* bands)
{
    offsetBandsBySegments<Segments>(levels, count, offset, offsetAcc, bands);
}

std::int32_t encode(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    return encodeBySegments<Segments>(q, count, index, out);
}

std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out, std::int32_t targets)
{
    alignas(16) static constexpr auto sums = [] {
        std::array<std::int32_t, indexMax + 1 + 4> table{}; // a whole vector past the last
        for (std::size_t k = 0; k < indexMax + 2; ++k)
            table[k] = stepSum(static_cast<std::int32_t>(k));
        return table;
    }();
    const V t = splat32(targets);
    V previous = splat32(in[0]);
    V current = load(in);
    V square = searchErrors(sums.data(), t);
    std::uint64_t fromBelow = 0;
    for (std::size_t j = 0; j <= indexMax; j += 4) {
        const V next = j + 4 <= indexMax ? load(in + j + 4) : splat32(in[indexMax]);
        const V nextSquare = searchErrors(sums.data() + j + 4, t);
        // [previous3, current0..2] and [current1..3, next0].
        const V up = add32(lanesFrom<3>(previous, current), square);
        const V down = add32(lanesFrom<1>(current, next), lanesFrom<1>(square, nextSquare));
        const V downCheaper = greater32(up, down);
        store(out + j, select(up, down, downCheaper));
        fromBelow |= static_cast<std::uint64_t>(~topBits32(downCheaper) & 0xFU) << j;
        previous = current;
        current = next;
        square = nextSquare;
    }
    return fromBelow;
}

std::size_t pairLevels(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                       std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int32_t* out)
{
    return twoTap<false>(tables, frames, flip, firstFrame, first, count, out);
}

std::size_t pairBands(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                      std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int8_t* out)
{
    return twoTap<true>(tables, frames, flip, firstFrame, first, count, out);
}

} // namespace sonbit::batch::lanes128

namespace sonbit::batch {

const Kernels* kernels128()
{
#if defined(SONBIT_VECTOR128_SHUFFLE)
    const auto pairTables = pairShuffleTables;
#else
    const auto pairTables = lanes128::gatherPairTables;
#endif
    static const Kernels table{
        .name = v128::name,
        .wordLevels16 = lanes128::wordLevels16,
        .wordLevels32 = lanes128::wordLevels32,
        .wordBands = lanes128::wordBands,
        .byteBands = lanes128::byteBands,
        .stereoByteLevels16 = lanes128::stereoByteLevels16,
        .stereoByteLevels32 = lanes128::stereoByteLevels32,
        .stereoByteBands = lanes128::stereoByteBands,
        .topBands = lanes128::topBands,
        .doubleBands = lanes128::doubleBands,
        .pairTables = pairTables,
        .pairLevels = lanes128::pairLevels,
        .pairBands = lanes128::pairBands,
        .offsetBands = lanes128::offsetBands,
        .offsetSteps = portable::offsetSteps, // the compiler's vectors of the portable loop
        .encode = lanes128::encode,
        .searchStep = lanes128::searchStep,
        .foldedSumsOfInts = portable::foldedSumsOfInts, // the compiler's vectors of the portable loops
        .foldedSumsOfDoubles = portable::foldedSumsOfDoubles,
        .reserve = reserveSegments<lanes128::Segments>,
    };
    return &table;
}

} // namespace sonbit::batch

#endif
