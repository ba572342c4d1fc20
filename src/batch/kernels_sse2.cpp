// The 128-bit kernels for x86-64 without AVX2: SSE2, which every x86-64
// has. So far the encoder (the batch's largest stage), the offset chain,
// the doubling of bands and the optimal encoder's search step; the frame
// readers and the two-frame windows are the portable loops.
#include "kernels.h"

#if defined(__x86_64__) && !defined(SONBIT_SCALAR_ONLY)

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

namespace sonbit::batch::sse2 {

namespace {

// Two chains of 16 segments, side by side: from a first guess and from a
// second of opposite parity, so that one of them meets the true chain
// (an index changes parity at every step that is not clamped).
constexpr std::size_t segments = 16;
constexpr std::size_t laneBytes = 32;    // a guess of each kind per segment
constexpr std::size_t warmUp = 64;       // samples a guessed chain runs before its segment
constexpr std::size_t segmentMin = 128;  // shortest segment worth the set-up
constexpr std::size_t segmentMax = 4096; // a batch's samples, 65536, over the segments
static_assert(segmentMin % 128 == 0 && segmentMax % segmentMin == 0 && warmUp <= segmentMin);

std::size_t scratchBytes(std::size_t segmentLength)
{
    return segments * segmentLength + (2 * (segmentLength / 8) + 1) * laneBytes;
}

std::vector<std::uint8_t>& encodeScratch()
{
    thread_local std::vector<std::uint8_t> scratch;
    return scratch;
}

// A 16 x 16 byte tile: rotating its eight address bits by one, four times
// over, swaps row and column.
inline void transpose16(__m128i* rows)
{
    for (int round = 0; round < 4; ++round) {
        __m128i next[16];
        for (std::size_t i = 0; i < 8; ++i) {
            next[2 * i] = _mm_unpacklo_epi8(rows[i], rows[i + 8]);
            next[2 * i + 1] = _mm_unpackhi_epi8(rows[i], rows[i + 8]);
        }
        for (std::size_t i = 0; i < 16; ++i)
            rows[i] = next[i];
    }
}

inline __m128i stepIndex(__m128i index, __m128i band, __m128i& down)
{
    // Down where the band is below the index: index + 1 - 2, else index + 1;
    // then held in 0..63 (-1 to 0, 64 to 63).
    down = _mm_cmpgt_epi8(index, band);
    const __m128i moved = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(index, _mm_set1_epi8(1)), down), down);
    const __m128i floored = _mm_and_si128(moved, _mm_cmpgt_epi8(moved, _mm_set1_epi8(-1)));
    return _mm_min_epu8(floored, _mm_set1_epi8(indexMax));
}

// Up bits, the first sample in bit 0: each step shifts them down a place and
// puts its up bit on top.
inline __m128i addUpBit(__m128i bits, __m128i down)
{
    const __m128i shifted = _mm_and_si128(_mm_srli_epi16(bits, 1), _mm_set1_epi8(0x7F));
    return _mm_or_si128(shifted, _mm_andnot_si128(down, _mm_set1_epi8(static_cast<char>(0x80))));
}

inline __m128i select(__m128i a, __m128i b, __m128i takeB)
{
    return _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, a));
}

// Encodes 16 segments of length samples each (a multiple of 128): every
// segment from two guesses at once, then a scalar pass follows the true
// chain from the true start of each segment until it meets a guessed chain
// at a byte boundary; from there the guessed chain's bits are the true ones.
std::int32_t encodeSegments(const std::int8_t* q, std::size_t length, std::int32_t index, std::uint8_t* out,
                            std::uint8_t* scratch)
{
    assert(length % segmentMin == 0 && length <= segmentMax);
    const std::size_t bytes = length / 8;
    std::uint8_t* transposed = scratch; // band of segment s at time t: [t * segments + s]
    std::uint8_t* snapshots = transposed + segments * length;
    std::uint8_t* bits = snapshots + (bytes + 1) * laneBytes;

    const auto* bands = reinterpret_cast<const std::uint8_t*>(q);
    for (std::size_t t0 = 0; t0 < length; t0 += 16) {
        __m128i rows[16];
        for (std::size_t s = 0; s < 16; ++s)
            rows[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bands + s * length + t0));
        transpose16(rows);
        for (std::size_t i = 0; i < 16; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(transposed + (t0 + i) * segments), rows[i]);
    }

    alignas(16) std::int8_t start[laneBytes] = {};
    for (std::size_t s = 1; s < segments; ++s) {
        const auto guess = static_cast<std::int8_t>(std::clamp<int>(q[s * length - warmUp], indexMin, indexMax));
        start[s] = guess;
        start[s + 16] = static_cast<std::int8_t>(guess == indexMax ? indexMax - 1 : guess + 1);
    }
    __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(start));
    __m128i second = _mm_load_si128(reinterpret_cast<const __m128i*>(start + 16));
    __m128i downFirst, downSecond;
    // Each guessed chain first runs over the samples just before its
    // segment: the tail of the segment below, one lane down.
    for (std::size_t w = 0; w < warmUp; ++w) {
        const __m128i row = _mm_slli_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(transposed + (length - warmUp + w) * segments)), 1);
        first = stepIndex(first, row, downFirst);
        second = stepIndex(second, row, downSecond);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(start), first);
    _mm_store_si128(reinterpret_cast<__m128i*>(start + 16), second);
    start[0] = start[16] = static_cast<std::int8_t>(index); // the first segment's start is known
    first = _mm_load_si128(reinterpret_cast<const __m128i*>(start));
    second = _mm_load_si128(reinterpret_cast<const __m128i*>(start + 16));

    for (std::size_t k = 0; k < bytes; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(snapshots + k * laneBytes), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(snapshots + k * laneBytes + 16), second);
        __m128i upsFirst = _mm_setzero_si128(), upsSecond = _mm_setzero_si128();
        for (std::size_t u = 0; u < 8; ++u) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(transposed + (8 * k + u) * segments));
            first = stepIndex(first, row, downFirst);
            second = stepIndex(second, row, downSecond);
            upsFirst = addUpBit(upsFirst, downFirst);
            upsSecond = addUpBit(upsSecond, downSecond);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + k * laneBytes), upsFirst);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + k * laneBytes + 16), upsSecond);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(snapshots + bytes * laneBytes), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(snapshots + bytes * laneBytes + 16), second);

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
            if (snapshots[k * laneBytes + s + 16] == index) {
                lane = s + 16;
                break;
            }
            std::uint8_t unused = 0;
            index = portable::encode(q + s * length + 8 * k, 8, index, &unused);
        }
        meet[s] = k;
        chosenSecond[s] = lane == s + 16 ? 0xFF : 0;
        if (lane < laneBytes)
            index = snapshots[bytes * laneBytes + lane];
    }
    // The chosen lanes' bytes, back in segment order.
    const __m128i choice = _mm_load_si128(reinterpret_cast<const __m128i*>(chosenSecond));
    for (std::size_t k0 = 0; k0 < bytes; k0 += 16) {
        __m128i rows[16];
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint8_t* row = bits + (k0 + i) * laneBytes;
            rows[i] = select(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)), choice);
        }
        transpose16(rows);
        for (std::size_t s = 0; s < 16; ++s)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s * bytes + k0), rows[s]);
    }
    for (std::size_t s = 0; s < segments; ++s)
        portable::encode(q + s * length, 8 * meet[s], startIndex[s], out + s * bytes);
    return index;
}

inline __m128i max32(__m128i a, __m128i b)
{
    return select(b, a, _mm_cmpgt_epi32(a, b));
}

inline __m128i min32(__m128i a, __m128i b)
{
    return select(a, b, _mm_cmpgt_epi32(a, b));
}

// A 4 x 4 tile of 32-bit values: row s, lane t becomes row t, lane s.
inline void transpose4(__m128i* r)
{
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
}

// Eight segments of the offset accumulator, four to a vector, side by
// side, as the AVX2 kernel runs sixteen: the steps "add the offset, then
// clamp into a range" compose into one of the same kind, so a first pass
// composes each segment's, a short serial pass chains the segments' starts,
// and a second pass steps every segment from its true start.
constexpr std::size_t offsetVectors = 2;
constexpr std::size_t offsetSegments = 4 * offsetVectors;
constexpr std::size_t offsetSegmentMax = 512;
static_assert(std::uint64_t{offsetSegmentMax} * offsetReach < (std::uint64_t{1} << 31));

std::vector<std::int32_t>& offsetScratch()
{
    thread_local std::vector<std::int32_t> scratch;
    return scratch;
}

// Bands of the shifted levels of 8 segments of length samples (a multiple
// of 4), in the same order as levels. scratch holds each vector's levels
// step-major: [v][t][lane].
void offsetSegments4(const std::int32_t* levels, std::size_t length, std::int32_t offset, std::int32_t& offsetAcc,
                     std::int8_t* bands, std::int32_t* scratch)
{
    assert(length % 4 == 0 && length > 0 && length <= offsetSegmentMax);
    const auto row = [&](std::size_t v, std::size_t t) { return scratch + (v * length + t) * 4; };
    const auto load = [](const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        for (std::size_t t0 = 0; t0 < length; t0 += 4) {
            __m128i rows[4];
            for (std::size_t s = 0; s < 4; ++s)
                rows[s] = load(levels + (4 * v + s) * length + t0);
            transpose4(rows);
            for (std::size_t i = 0; i < 4; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row(v, t0 + i)), rows[i]);
        }
    }
    const __m128i top = _mm_set1_epi32(levelMax);
    const __m128i step = _mm_set1_epi32(offset);
    // The first step clamps any start into its range.
    __m128i low[offsetVectors];
    __m128i high[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        const __m128i level = load(row(v, 0));
        low[v] = _mm_sub_epi32(_mm_setzero_si128(), level);
        high[v] = _mm_sub_epi32(top, level);
    }
    for (std::size_t t = 1; t < length; ++t) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            const __m128i level = load(row(v, t));
            const __m128i floor = _mm_sub_epi32(_mm_setzero_si128(), level);
            const __m128i ceiling = _mm_sub_epi32(top, level);
            low[v] = min32(max32(_mm_add_epi32(low[v], step), floor), ceiling);
            high[v] = min32(max32(_mm_add_epi32(high[v], step), floor), ceiling);
        }
    }
    // Every segment adds length offsets in all.
    const auto sum = static_cast<std::int32_t>(length) * offset;
    alignas(16) std::int32_t lows[offsetSegments], highs[offsetSegments], starts[offsetSegments];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(lows + 4 * v), low[v]);
        _mm_store_si128(reinterpret_cast<__m128i*>(highs + 4 * v), high[v]);
    }
    std::int32_t acc = offsetAcc;
    for (std::size_t s = 0; s < offsetSegments; ++s) {
        starts[s] = acc;
        acc = std::clamp(acc + sum, lows[s], highs[s]);
    }
    offsetAcc = acc;

    __m128i lanes[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v)
        lanes[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(starts + 4 * v));
    // Four steps at a time, their bands put back in sample order by a tile
    // transpose.
    for (std::size_t t0 = 0; t0 < length; t0 += 4) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            __m128i band[4];
            for (std::size_t i = 0; i < 4; ++i) {
                const __m128i level = load(row(v, t0 + i));
                const __m128i floor = _mm_sub_epi32(_mm_setzero_si128(), level);
                lanes[v] = min32(max32(_mm_add_epi32(lanes[v], step), floor), _mm_sub_epi32(top, level));
                // bandOf the shifted level.
                band[i] = _mm_srai_epi32(_mm_sub_epi32(_mm_add_epi32(lanes[v], level), _mm_set1_epi32(bandMiddle)),
                                         bandShift);
            }
            transpose4(band); // band[s]: segment 4v + s, steps t0 .. t0 + 3
            for (std::size_t s = 0; s < 4; ++s) {
                const int packed = _mm_cvtsi128_si32(_mm_packs_epi16(_mm_packs_epi32(band[s], band[s]), band[s]));
                std::memcpy(bands + (4 * v + s) * length + t0, &packed, 4);
            }
        }
    }
}

// searchError of sums[0..3] - t: the rounded quotients fit 16 bits, so a
// multiply-add of 16-bit halves (the upper ones 0) squares them.
inline __m128i searchErrors(const std::int32_t* sums, __m128i t)
{
    const __m128i d = _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(sums)), t);
    const __m128i q = _mm_srai_epi32(_mm_add_epi32(d, _mm_set1_epi32(32)), 6);
    const __m128i low = _mm_and_si128(q, _mm_set1_epi32(0xFFFF));
    return _mm_madd_epi16(low, low);
}

} // namespace

std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out)
{
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i / 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(x, x));
    }
    return i + portable::doubleBands(in + i / 2, count - i, out + i);
}

void offsetBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                 std::int8_t* bands)
{
    assert(offset >= -offsetReach && offset <= offsetReach);
    std::size_t done = 0;
    if (count >= offsetSegments * 64) {
        std::vector<std::int32_t>& scratch = offsetScratch();
        scratch.resize(offsetSegments * offsetSegmentMax); // had already where reserve ran
        while (count - done >= offsetSegments * 64) {
            const std::size_t length = std::min(offsetSegmentMax, (count - done) / offsetSegments / 4 * 4);
            offsetSegments4(levels + done, length, offset, offsetAcc, bands + done, scratch.data());
            done += offsetSegments * length;
        }
    }
    portable::offsetBands(levels + done, count - done, offset, offsetAcc, bands + done);
}

std::int32_t encode(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    assert(count % 8 == 0);
    std::size_t done = 0;
    if (count >= segments * segmentMin) {
        std::vector<std::uint8_t>& scratch = encodeScratch();
        scratch.resize(scratchBytes(segmentMax)); // had already where reserve ran
        while (count - done >= segments * segmentMin) {
            const std::size_t length = std::min(segmentMax, (count - done) / segments / 128 * 128);
            index = encodeSegments(q + done, length, index, out + done / 8, scratch.data());
            done += segments * length;
        }
    }
    return portable::encode(q + done, count - done, index, out + done / 8);
}

std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out, std::int32_t targets)
{
    alignas(16) static constexpr auto sums = [] {
        std::array<std::int32_t, indexMax + 1 + 4> table{}; // a whole vector past the last
        for (std::size_t k = 0; k < indexMax + 2; ++k)
            table[k] = stepSum(static_cast<std::int32_t>(k));
        return table;
    }();
    assert(reinterpret_cast<std::uintptr_t>(in) % 16 == 0 && reinterpret_cast<std::uintptr_t>(out) % 16 == 0);
    const __m128i t = _mm_set1_epi32(targets);
    __m128i previous = _mm_set1_epi32(in[0]);
    __m128i current = _mm_load_si128(reinterpret_cast<const __m128i*>(in));
    __m128i square = searchErrors(sums.data(), t);
    std::uint64_t fromBelow = 0;
    for (std::size_t j = 0; j <= indexMax; j += 4) {
        const __m128i next = j + 4 <= indexMax ? _mm_load_si128(reinterpret_cast<const __m128i*>(in + j + 4))
                                               : _mm_set1_epi32(in[indexMax]);
        const __m128i nextSquare = searchErrors(sums.data() + j + 4, t);
        // [previous3, current0..2] and [current1..3, next0].
        const __m128i up =
            _mm_add_epi32(_mm_or_si128(_mm_slli_si128(current, 4), _mm_srli_si128(previous, 12)), square);
        const __m128i down = _mm_add_epi32(_mm_or_si128(_mm_srli_si128(current, 4), _mm_slli_si128(next, 12)),
                                           _mm_or_si128(_mm_srli_si128(square, 4), _mm_slli_si128(nextSquare, 12)));
        const __m128i downCheaper = _mm_cmpgt_epi32(up, down);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + j), select(up, down, downCheaper));
        const auto taken = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(downCheaper)));
        fromBelow |= (~taken & 0xF) << j;
        previous = current;
        current = next;
        square = nextSquare;
    }
    return fromBelow;
}

bool reserve()
{
    try {
        encodeScratch().resize(scratchBytes(segmentMax));
        offsetScratch().resize(offsetSegments * offsetSegmentMax);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace sonbit::batch::sse2

namespace sonbit::batch {

const Kernels* sse2Kernels()
{
    static const Kernels table{
        portable::wordLevels16, portable::wordLevels32, portable::wordBands,    portable::byteBands,
        sse2::doubleBands,      portable::noPairTables, portable::noPairLevels, portable::noPairBands,
        sse2::offsetBands,      sse2::encode,           sse2::searchStep,       sse2::reserve,
    };
    return &table;
}

} // namespace sonbit::batch

#endif
