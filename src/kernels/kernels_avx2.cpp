// The vector kernels for x86-64 with AVX2 (and the SSE2 that every x86-64
// has). Each function carries its own target attribute: no whole-file
// -mavx2, which would let the linker keep AVX2 copies of inline code shared
// with the portable path.
#include "kernels.h"
#include "scratch.h"

#if defined(__x86_64__) && !defined(SONBIT_SCALAR_ONLY)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

namespace sonbit::batch {

namespace {

// Two 16-byte loads, one into each 128-bit half.
__attribute__((target("avx2"), always_inline)) inline __m256i loadTwo(const std::uint8_t* low, const std::uint8_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// 16-bit mono frames to levels, 16 at a time.
template <typename Level>
__attribute__((target("avx2"))) std::size_t monoWordLevelsAvx2(const std::uint8_t* p, std::size_t count, Level* out)
{
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i words = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * k)), flip);
        if constexpr (sizeof(Level) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), words);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                                _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 8),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1)));
        }
    }
    return k;
}

// The bands of 16 words (16-bit samples, the sign bit not yet flipped), as
// 16-bit lanes: bandOfLevel(w ^ 0x8000) = ((w >> 9 ^ 0x40) + 1 >> 1) - 1.
__attribute__((target("avx2"), always_inline)) inline __m256i bandsOfWords(__m256i words)
{
    const __m256i flip = _mm256_set1_epi16(0x40); // the sign bit, after the shift by 9
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i half = _mm256_xor_si256(_mm256_srli_epi16(words, 9), flip);
    return _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(half, one), 1), one);
}

// 16-bit mono frames straight to bands, 32 at a time.
__attribute__((target("avx2"))) std::size_t monoWordBandsAvx2(const std::uint8_t* p, std::size_t count,
                                                              std::int8_t* out)
{
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i bands[2];
        for (std::size_t h = 0; h < 2; ++h)
            bands[h] = bandsOfWords(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * k + 32 * h)));
        // packs works within 128-bit halves; the permute puts them in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(bands[0], bands[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
    }
    return k;
}
// The top words of 16 frames of 3 or 6 bytes (24-bit mono, stereo) from p,
// picked by byte shuffles, in order: frames 0-7 in the low half, 8-15 in
// the high. Reads up to 17 frames on, inside the frames where k + 18 <= count.
// Two loads, low + low and p + high, each shuffled within its half.
__attribute__((target("avx2"), always_inline)) inline __m256i shuffledTwo(const std::uint8_t* low,
                                                                          const std::uint8_t* high, __m256i at)
{
    return _mm256_shuffle_epi8(loadTwo(low, high), at);
}

template <std::size_t S> __attribute__((target("avx2"), always_inline)) inline __m256i topWords16(const std::uint8_t* p)
{
    static_assert(S == 3 || S == 6);
    constexpr char z = -1; // a lane the shuffle clears
    if constexpr (S == 3) {
        // Frames 0-3 from the first load, 4-7 from the second, 12 bytes on.
        const __m256i first = _mm256_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, z, z, z, z, z, z, z, z, 0, 1, 3, 4, 6, 7, 9, 10,
                                               z, z, z, z, z, z, z, z);
        const __m256i second = _mm256_setr_epi8(z, z, z, z, z, z, z, z, 0, 1, 3, 4, 6, 7, 9, 10, z, z, z, z, z, z, z, z,
                                                0, 1, 3, 4, 6, 7, 9, 10);
        return _mm256_or_si256(shuffledTwo(p + 0, p + 24, first), shuffledTwo(p + 12, p + 36, second));
    } else {
        // Frames 0-2, 3-5 and 6-7 from three loads, 18 bytes apart.
        const __m256i first = _mm256_setr_epi8(0, 1, 6, 7, 12, 13, z, z, z, z, z, z, z, z, z, z, 0, 1, 6, 7, 12, 13, z,
                                               z, z, z, z, z, z, z, z, z);
        const __m256i second = _mm256_setr_epi8(z, z, z, z, z, z, 0, 1, 6, 7, 12, 13, z, z, z, z, z, z, z, z, z, z, 0,
                                                1, 6, 7, 12, 13, z, z, z, z);
        const __m256i third = _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 0, 1, 6, 7, z, z, z, z, z, z, z, z,
                                               z, z, z, z, 0, 1, 6, 7);
        return _mm256_or_si256(_mm256_or_si256(shuffledTwo(p + 0, p + 48, first), shuffledTwo(p + 18, p + 66, second)),
                               shuffledTwo(p + 36, p + 84, third));
    }
}

// Bands of the top words of 3- or 6-byte frames, 32 at a time; returns how
// many were done.
template <std::size_t S>
__attribute__((target("avx2"))) std::size_t topBandsAvx2(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    std::size_t k = 0;
    for (; k + 34 <= count; k += 32) {
        __m256i bands[2];
        for (std::size_t h = 0; h < 2; ++h)
            bands[h] = bandsOfWords(topWords16<S>(p + S * (k + 16 * h)));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(bands[0], bands[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
    }
    return k;
}

// 8-bit mono frames straight to bands, 32 at a time: a byte b is the level
// b * 256, whose band is ((b >> 1) + 1 >> 1) - 1.
__attribute__((target("avx2"))) std::size_t monoByteBandsAvx2(const std::uint8_t* p, std::size_t count,
                                                              std::int8_t* out)
{
    const __m256i low7 = _mm256_set1_epi8(0x7F);
    const __m256i one = _mm256_set1_epi8(1);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        // Byte-wise shifts by one: 16-bit shifts with the carried-in bit masked off.
        const __m256i half = _mm256_and_si256(_mm256_srli_epi16(bytes, 1), low7);
        const __m256i rounded = _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi8(half, one), 1), low7);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_sub_epi8(rounded, one));
    }
    return k;
}

// The vector tables of a plan, as plain pointers: the loops below store
// bytes, which could alias the plan's own fields.
struct TwoTapTables {
    const std::int32_t* halfFrame;
    const __m256i* pairShuffle;
    const __m256i* pairWeights;
};

// Eight windows of at most two frames. Each 128-bit half loads the 8 frames
// from its first window's frame, a byte shuffle picks each window's pair of
// frames, and a multiply-add weighs them as signed 16-bit values.
//
// Both divisions are a multiply: with m = ceil(2^32 / pitch), s * m / 2^32
// is (s + e) / pitch with e = s * (m * pitch - 2^32) / 2^32 < 2^24 * 200 /
// 2^32 < 1 for a sum s below 2^24 (a pitch of at most 200), and a whole
// number plus less than one divides to the same floor. So the mean
// floor(s / pitch) is (s * m) >> 32 (extra 0), and the band
// floor((mean - 512) / 1024) = floor((s + 512 * pitch) / (1024 * pitch)) - 1
// is ((s + 512 * pitch) * m) >> 42 (extra 10), less one.
__attribute__((target("avx2"), always_inline)) inline __m256i
twoTapEight(const TwoTapTables& tables, const std::uint8_t* frames, std::int64_t cycleAt, std::uint64_t group,
            __m256i flips, __m256i bias, __m256i factor, int extra)
{
    const std::uint8_t* low = frames + (cycleAt + 2 * std::int64_t{tables.halfFrame[2 * group]});
    const std::uint8_t* high = frames + (cycleAt + 2 * std::int64_t{tables.halfFrame[2 * group + 1]});
    const __m256i pairs = _mm256_shuffle_epi8(loadTwo(low, high), _mm256_loadu_si256(tables.pairShuffle + group));
    const __m256i sums = _mm256_add_epi32(
        _mm256_madd_epi16(_mm256_xor_si256(pairs, flips), _mm256_loadu_si256(tables.pairWeights + group)), bias);
    // 32 x 32 -> 64-bit products of the even lanes, then of the odd ones.
    const __m256i evens = _mm256_mul_epu32(sums, factor);
    const __m256i odds = _mm256_mul_epu32(_mm256_srli_epi64(sums, 32), factor);
    return _mm256_blend_epi32(_mm256_srli_epi64(evens, 32 + extra), _mm256_srli_epi64(odds, extra), 0xAA);
}

// Windows first .. first + count - 1 of at most two frames, eight at a
// time, or as bands 32 at a time. frames holds the 16-bit values of the
// frames from firstFrame on, each xor flip giving the signed level - 32768;
// a group of eight reads at most 17 of them from its first window's frame.
// first is a multiple of 8. Returns the windows done.
template <bool Bands>
__attribute__((target("avx2"))) std::size_t
twoTapAvx2(const PairTables& plan, const std::uint8_t* frames, std::uint16_t flip, std::uint64_t firstFrame,
           std::uint64_t first, std::size_t count, std::conditional_t<Bands, std::int8_t, std::int32_t>* out)
{
    assert(plan.fit && plan.pitch <= pairPitchMax && first % 8 == 0);
    const std::uint64_t groups = plan.groups;
    const auto cycleFrames = static_cast<std::int64_t>(plan.framesPerCycle);
    std::uint64_t group = first % (8 * groups) / 8;
    // Byte offset in frames of the first frame of the cycle holding window
    // first: at or before frames' start.
    std::int64_t cycleAt =
        2 * (static_cast<std::int64_t>(first / (8 * groups)) * cycleFrames - static_cast<std::int64_t>(firstFrame));
    const TwoTapTables tables{plan.halfFrame.data(), reinterpret_cast<const __m256i*>(plan.pairShuffle.data()),
                              reinterpret_cast<const __m256i*>(plan.pairWeights.data())};
    const __m256i flips = _mm256_set1_epi16(static_cast<short>(flip));
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(plan.pitch * (Bands ? 32768 + bandMiddle : 32768)));
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(((std::uint64_t{1} << 32) - 1) / plan.pitch + 1));
    const auto eight = [&]() __attribute__((target("avx2")))
    {
        const __m256i means = twoTapEight(tables, frames, cycleAt, group, flips, bias, factor, Bands ? bandShift : 0);
        if (++group == groups) {
            group = 0;
            cycleAt += 2 * cycleFrames;
        }
        return means;
    };
    std::size_t i = 0;
    if constexpr (Bands) {
        // Narrowed to bytes: the packs interleave the four vectors' halves
        // by four, which the permute puts back in order; then less one.
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const __m256i one = _mm256_set1_epi8(1);
        for (; i + 32 <= count; i += 32) {
            const __m256i a = eight();
            const __m256i b = eight();
            const __m256i c = eight();
            const __m256i d = eight();
            const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                _mm256_sub_epi8(_mm256_permutevar8x32_epi32(bytes, order), one));
        }
    } else {
        for (; i + 8 <= count; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), eight());
    }
    return i;
}

// Two vectors of 16 segments each run side by side, so that the latency of
// one chain step hides behind the other.
constexpr std::size_t vectors = 2;
constexpr std::size_t segments = 16 * vectors;
constexpr std::size_t warmUp = 64;       // samples a guessed chain runs before its segment
constexpr std::size_t segmentMin = 128;  // shortest segment worth the set-up
constexpr std::size_t segmentMax = 2048; // a batch's samples, 65536, over the segments
constexpr std::size_t laneBytes = 32 * vectors;
// Segments go through 16 x 16 tiles of samples and of their bytes, and the
// warm-up reads the tail of the segment below.
static_assert(segmentMin % 128 == 0 && segmentMax % segmentMin == 0 && warmUp <= segmentMin);

std::size_t scratchBytes(std::size_t segmentLength)
{
    return segments * segmentLength + (2 * (segmentLength / 8) + 1) * laneBytes;
}

// Two 16 x 16 byte tiles, one in each 128-bit half of the rows: rotating
// the eight address bits of a tile by one, four times over, swaps row and
// column.
__attribute__((target("avx2"), always_inline)) inline void transpose16(__m256i* rows)
{
    for (int round = 0; round < 4; ++round) {
        __m256i next[16];
        for (std::size_t i = 0; i < 8; ++i) {
            next[2 * i] = _mm256_unpacklo_epi8(rows[i], rows[i + 8]);
            next[2 * i + 1] = _mm256_unpackhi_epi8(rows[i], rows[i + 8]);
        }
        for (std::size_t i = 0; i < 16; ++i)
            rows[i] = next[i];
    }
}

__attribute__((target("avx2"))) inline __m256i stepIndex(__m256i index, __m256i band, __m256i& down)
{
    // Down where the band is below the index: index + 1 - 2, else index + 1.
    down = _mm256_cmpgt_epi8(index, band);
    const __m256i moved = _mm256_add_epi8(_mm256_add_epi8(_mm256_add_epi8(index, _mm256_set1_epi8(1)), down), down);
    return _mm256_min_epi8(_mm256_max_epi8(moved, _mm256_set1_epi8(indexMin)), _mm256_set1_epi8(indexMax));
}

__attribute__((target("avx2"))) inline __m256i bandRow(const std::uint8_t* row)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// Encodes 32 segments of length samples each, length a multiple of 128. In each vector the low 16
// lanes and the high 16 run 16 segments from two guesses of opposite parity
// (an index changes parity at every step that is not clamped, so chains of
// opposite parity never meet). A scalar pass then follows the true chain
// from the true start of each segment until it meets a guessed chain at a
// byte boundary; from there the guessed chain's bits are the true ones.
__attribute__((target("avx2"))) std::int32_t
encodeSegments(const std::int8_t* q, std::size_t length, std::int32_t index, std::uint8_t* out, std::uint8_t* scratch)
{
    assert(length % segmentMin == 0 && length <= segmentMax);
    const std::size_t bytes = length / 8;
    std::uint8_t* transposed = scratch; // band of segment s at time t: [t * segments + s]
    std::uint8_t* snapshots = transposed + segments * length;
    std::uint8_t* bits = snapshots + (bytes + 1) * laneBytes;

    // Segments s and s + 16 side by side in a row, 16 samples of each.
    const auto* bands = reinterpret_cast<const std::uint8_t*>(q);
    for (std::size_t t0 = 0; t0 < length; t0 += 16) {
        __m256i rows[16];
        for (std::size_t s = 0; s < 16; ++s)
            rows[s] = loadTwo(bands + s * length + t0, bands + (s + 16) * length + t0);
        transpose16(rows);
        for (std::size_t i = 0; i < 16; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(transposed + (t0 + i) * segments), rows[i]);
    }

    alignas(32) std::int8_t start[laneBytes];
    for (std::size_t s = 1; s < segments; ++s) {
        const auto guess = static_cast<std::int8_t>(std::clamp<int>(q[s * length - warmUp], indexMin, indexMax));
        const std::size_t at = s / 16 * 32 + s % 16;
        start[at] = guess;
        start[at + 16] = static_cast<std::int8_t>(guess == indexMax ? indexMax - 1 : guess + 1);
    }
    start[0] = start[16] = 0;
    __m256i lanes[vectors];
    __m256i down[vectors];
    for (std::size_t v = 0; v < vectors; ++v)
        lanes[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start + 32 * v));
    // Each guessed chain first runs over the samples just before its
    // segment: the tail of the segment below, one lane down.
    for (std::size_t w = 0; w < warmUp; ++w) {
        const std::uint8_t* row = transposed + (length - warmUp + w) * segments;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
        lanes[0] = stepIndex(lanes[0], _mm256_broadcastsi128_si256(_mm_slli_si128(low, 1)), down[0]);
        lanes[1] = stepIndex(lanes[1], _mm256_broadcastsi128_si256(_mm_alignr_epi8(high, low, 15)), down[1]);
    }
    for (std::size_t v = 0; v < vectors; ++v)
        _mm256_store_si256(reinterpret_cast<__m256i*>(start + 32 * v), lanes[v]);
    start[0] = start[16] = static_cast<std::int8_t>(index); // the first segment's start is known
    lanes[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));

    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    const __m256i reversed =
        _mm256_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF, 0x0, 0x8, 0x4,
                         0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
    for (std::size_t k = 0; k < bytes; ++k) {
        __m256i downs[vectors]; // the first sample's bit ends up on top
        for (std::size_t v = 0; v < vectors; ++v) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(snapshots + k * laneBytes + 32 * v), lanes[v]);
            downs[v] = _mm256_setzero_si256();
        }
        for (std::size_t u = 0; u < 8; ++u) {
            const std::uint8_t* row = transposed + (8 * k + u) * segments;
            for (std::size_t v = 0; v < vectors; ++v) {
                lanes[v] = stepIndex(lanes[v], bandRow(row + 16 * v), down[v]);
                downs[v] = _mm256_sub_epi8(_mm256_add_epi8(downs[v], downs[v]), down[v]);
            }
        }
        for (std::size_t v = 0; v < vectors; ++v) {
            // Up bits, reversed so that the first sample is bit 0.
            const __m256i ups = _mm256_xor_si256(downs[v], _mm256_set1_epi8(-1));
            const __m256i low = _mm256_shuffle_epi8(reversed, _mm256_and_si256(ups, lowNibble));
            const __m256i high = _mm256_shuffle_epi8(reversed, _mm256_and_si256(_mm256_srli_epi16(ups, 4), lowNibble));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits + k * laneBytes + 32 * v),
                                _mm256_or_si256(_mm256_slli_epi16(low, 4), high));
        }
    }
    for (std::size_t v = 0; v < vectors; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(snapshots + bytes * laneBytes + 32 * v), lanes[v]);

    // Where each segment's true chain meets a guessed one: from byte meet[s]
    // on its bytes are that guess's (the second one where chosenB[s] is
    // set); the bytes before it are the scalar pass's.
    std::size_t meet[segments];
    std::int32_t startIndex[segments];
    alignas(32) std::uint8_t chosenB[segments]; // 0xFF where the second guess was met
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t guessA = s / 16 * 32 + s % 16;
        const std::size_t guessB = guessA + 16;
        startIndex[s] = index;
        std::size_t k = 0;
        std::size_t lane = laneBytes;
        for (; k < bytes; ++k) {
            if (snapshots[k * laneBytes + guessA] == index) {
                lane = guessA;
                break;
            }
            if (snapshots[k * laneBytes + guessB] == index) {
                lane = guessB;
                break;
            }
            std::uint8_t unused = 0;
            index = portable::encode(q + s * length + 8 * k, 8, index, &unused);
        }
        meet[s] = k;
        chosenB[s] = lane == guessB ? 0xFF : 0;
        if (lane < laneBytes)
            index = snapshots[bytes * laneBytes + lane];
    }
    // The chosen lanes' bytes, back in segment order: a row holds byte k of
    // segments 0..15 and, in its high half, of segments 16..31.
    const __m256i choice = _mm256_load_si256(reinterpret_cast<const __m256i*>(chosenB));
    for (std::size_t k0 = 0; k0 < bytes; k0 += 16) {
        __m256i rows[16];
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint8_t* row = bits + (k0 + i) * laneBytes;
            rows[i] = _mm256_blendv_epi8(loadTwo(row, row + 32), loadTwo(row + 16, row + 48), choice);
        }
        transpose16(rows);
        for (std::size_t s = 0; s < 16; ++s) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s * bytes + k0), _mm256_castsi256_si128(rows[s]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (s + 16) * bytes + k0),
                             _mm256_extracti128_si256(rows[s], 1));
        }
    }
    for (std::size_t s = 0; s < segments; ++s)
        portable::encode(q + s * length, 8 * meet[s], startIndex[s], out + s * bytes);
    return index;
}

// Sixteen segments of the offset accumulator, eight to a vector, side by
// side. The accumulator steps by "add the offset, then clamp into a range", and such steps compose
// into one of the same kind, x -> clamp(x + sum, low, high). A first pass
// composes each segment's steps, a short serial pass chains the segments'
// starts, and a second pass steps every segment from its true start.
//
// An 8 x 8 tile of 32-bit values: row s, lane t becomes row t, lane s.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256i* r)
{
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2"))) inline __m256i loadEight(const std::int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Two vectors of eight segments each run side by side, so that the latency
// of one chain step hides behind the other.
constexpr std::size_t offsetVectors = 2;
constexpr std::size_t offsetSegments = 8 * offsetVectors;
constexpr std::size_t offsetSegmentMax = 512; // a pass stays in cache; sums stay far below 2^31
// A segment's offsets sum to at most offsetSegmentMax * offsetReach.
static_assert(std::uint64_t{offsetSegmentMax} * offsetReach < (std::uint64_t{1} << 31));

// Bands of the shifted levels of 16 segments of length samples (length a
// multiple of 8), in the same order as levels. scratch holds each vector's
// levels step-major: [v][t][lane].
__attribute__((target("avx2"))) void offsetSegmentsAvx2(const std::int32_t* levels, std::size_t length,
                                                        std::int32_t offset, std::int32_t& offsetAcc,
                                                        std::int8_t* bands, std::int32_t* scratch)
{
    assert(length % 8 == 0 && length > 0 && length <= offsetSegmentMax);
    const auto row = [&](std::size_t v, std::size_t t) { return scratch + (v * length + t) * 8; };
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        for (std::size_t t0 = 0; t0 < length; t0 += 8) {
            __m256i rows[8];
            for (std::size_t s = 0; s < 8; ++s)
                rows[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + (8 * v + s) * length + t0));
            transpose8(rows);
            for (std::size_t i = 0; i < 8; ++i)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row(v, t0 + i)), rows[i]);
        }
    }
    const __m256i top = _mm256_set1_epi32(levelMax);
    const __m256i step = _mm256_set1_epi32(offset);
    // The first step clamps any start into its range.
    __m256i low[offsetVectors];
    __m256i high[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        const __m256i level = loadEight(row(v, 0));
        low[v] = _mm256_sub_epi32(_mm256_setzero_si256(), level);
        high[v] = _mm256_sub_epi32(top, level);
    }
    for (std::size_t t = 1; t < length; ++t) {
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            const __m256i level = loadEight(row(v, t));
            const __m256i floor = _mm256_sub_epi32(_mm256_setzero_si256(), level);
            const __m256i ceiling = _mm256_sub_epi32(top, level);
            low[v] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(low[v], step), floor), ceiling);
            high[v] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(high[v], step), floor), ceiling);
        }
    }
    // Every segment adds length offsets in all.
    const auto sum = static_cast<std::int32_t>(length) * offset;
    alignas(32) std::int32_t lows[offsetSegments], highs[offsetSegments], starts[offsetSegments];
    for (std::size_t v = 0; v < offsetVectors; ++v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lows + 8 * v), low[v]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(highs + 8 * v), high[v]);
    }
    std::int32_t acc = offsetAcc;
    for (std::size_t s = 0; s < offsetSegments; ++s) {
        starts[s] = acc;
        acc = std::clamp(acc + sum, lows[s], highs[s]);
    }
    offsetAcc = acc;

    __m256i lanes[offsetVectors];
    for (std::size_t v = 0; v < offsetVectors; ++v)
        lanes[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(starts + 8 * v));
    // Bands of eight steps at a time, narrowed to bytes and put back in
    // sample order: after the packs a 128-bit half holds steps 0..3 (or
    // 4..7) of four segments, step-major; the shuffle makes it
    // segment-major, and the unpacks join each segment's two halves into
    // its eight bytes.
    const __m256i bySegment = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                               9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (std::size_t t0 = 0; t0 < length; t0 += 8) {
        __m256i band[offsetVectors][8];
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t v = 0; v < offsetVectors; ++v) {
                const __m256i level = loadEight(row(v, t0 + i));
                const __m256i floor = _mm256_sub_epi32(_mm256_setzero_si256(), level);
                lanes[v] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(lanes[v], step), floor),
                                            _mm256_sub_epi32(top, level));
                // bandOf the shifted level.
                band[v][i] = _mm256_srai_epi32(
                    _mm256_sub_epi32(_mm256_add_epi32(lanes[v], level), _mm256_set1_epi32(bandMiddle)), bandShift);
            }
        }
        for (std::size_t v = 0; v < offsetVectors; ++v) {
            const __m256i* b = band[v];
            const __m256i early = _mm256_shuffle_epi8(
                _mm256_packs_epi16(_mm256_packs_epi32(b[0], b[1]), _mm256_packs_epi32(b[2], b[3])), bySegment);
            const __m256i late = _mm256_shuffle_epi8(
                _mm256_packs_epi16(_mm256_packs_epi32(b[4], b[5]), _mm256_packs_epi32(b[6], b[7])), bySegment);
            // Segments 0, 1, 4, 5 of the vector in the first, 2, 3, 6, 7 in the second.
            const __m256i pairs[2] = {_mm256_unpacklo_epi32(early, late), _mm256_unpackhi_epi32(early, late)};
            for (std::size_t h = 0; h < 2; ++h) {
                const __m128i lower = _mm256_castsi256_si128(pairs[h]);
                const __m128i upper = _mm256_extracti128_si256(pairs[h], 1);
                std::int8_t* at = bands + (8 * v + 2 * h) * length + t0;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), lower);
                _mm_storeh_pd(reinterpret_cast<double*>(at + length), _mm_castsi128_pd(lower));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 4 * length), upper);
                _mm_storeh_pd(reinterpret_cast<double*>(at + 5 * length), _mm_castsi128_pd(upper));
            }
        }
    }
}

void wordLevels16(const std::uint8_t* p, std::size_t count, std::uint16_t* out)
{
    const std::size_t k = monoWordLevelsAvx2(p, count, out);
    portable::wordLevels16(p + 2 * k, count - k, out + k);
}

void wordLevels32(const std::uint8_t* p, std::size_t count, std::int32_t* out)
{
    const std::size_t k = monoWordLevelsAvx2(p, count, out);
    portable::wordLevels32(p + 2 * k, count - k, out + k);
}

void wordBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    const std::size_t k = monoWordBandsAvx2(p, count, out);
    portable::wordBands(p + 2 * k, count - k, out + k);
}

void byteBands(const std::uint8_t* p, std::size_t count, std::int8_t* out)
{
    const std::size_t k = monoByteBandsAvx2(p, count, out);
    portable::byteBands(p + k, count - k, out + k);
}

void topBands(const std::uint8_t* p, std::size_t stride, std::size_t count, std::int8_t* out)
{
    if (stride != 3 && stride != 6) {
        lanes128::topBands(p, stride, count, out);
        return;
    }
    const std::size_t k = stride == 3 ? topBandsAvx2<3>(p, count, out) : topBandsAvx2<6>(p, count, out);
    portable::topBands(p + k * stride, stride, count - k, out + k);
}

std::size_t pairLevels(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                       std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int32_t* out)
{
    return twoTapAvx2<false>(tables, frames, flip, firstFrame, first, count, out);
}

std::size_t pairBands(const PairTables& tables, const std::uint8_t* frames, std::uint16_t flip,
                      std::uint64_t firstFrame, std::uint64_t first, std::size_t count, std::int8_t* out)
{
    return twoTapAvx2<true>(tables, frames, flip, firstFrame, first, count, out);
}

// Working memory of the two chains, per thread, had once.
std::vector<std::int32_t>& offsetScratch()
{
    return threadScratch<std::int32_t, struct OffsetScratchAvx2>();
}

std::vector<std::uint8_t>& encodeScratch()
{
    return threadScratch<std::uint8_t, struct EncodeScratchAvx2>();
}

// This table's segment rounds, for the drivers in kernels.h.
struct Segments {
    static constexpr std::size_t segments = sonbit::batch::segments;
    static constexpr std::size_t segmentMin = sonbit::batch::segmentMin;
    static constexpr std::size_t segmentMax = sonbit::batch::segmentMax;
    static auto& encodeScratch() { return sonbit::batch::encodeScratch(); }
    static std::size_t encodeScratchSize(std::size_t length) { return scratchBytes(length); }
    static std::int32_t encodeRound(const std::int8_t* q, std::size_t length, std::int32_t index, std::uint8_t* out,
                                    std::uint8_t* scratch)
    {
        return encodeSegments(q, length, index, out, scratch);
    }
    static constexpr std::size_t offsetSegments = sonbit::batch::offsetSegments;
    static constexpr std::size_t offsetSegmentMax = sonbit::batch::offsetSegmentMax;
    static auto& offsetScratch() { return sonbit::batch::offsetScratch(); }
    static std::size_t offsetScratchSize(std::size_t length) { return sonbit::batch::offsetSegments * length; }
    static void offsetRound(const std::int32_t* levels, std::size_t length, std::int32_t offset,
                            std::int32_t& offsetAcc, std::int8_t* bands, std::int32_t* scratch)
    {
        offsetSegmentsAvx2(levels, length, offset, offsetAcc, bands, scratch);
    }
};

// Eight stretches side by side, a lane each, their levels gathered.
__attribute__((target("avx2"))) void offsetSteps(const std::int32_t* levels, std::size_t count, std::int32_t offset,
                                                 std::int32_t* low, std::int32_t* high)
{
    static_assert(offsetStepsLanes == 8);
    const std::size_t length = count / offsetStepsLanes;
    assert(length <= std::size_t{INT32_MAX} / offsetStepsLanes);
    const auto stretch = static_cast<int>(length);
    const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stretch));
    const __m256i step = _mm256_set1_epi32(offset);
    const __m256i top = _mm256_set1_epi32(levelMax);
    __m256i l = _mm256_set1_epi32(-offsetStepsFar);
    __m256i h = _mm256_set1_epi32(offsetStepsFar);
    for (std::size_t i = 0; i < length; ++i) {
        const __m256i level = _mm256_i32gather_epi32(reinterpret_cast<const int*>(levels + i), at, 4);
        const __m256i floor = _mm256_sub_epi32(_mm256_setzero_si256(), level);
        const __m256i ceiling = _mm256_sub_epi32(top, level);
        l = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(l, step), floor), ceiling);
        h = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(h, step), floor), ceiling);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low), l);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high), h);
}

void offsetBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                 std::int8_t* bands)
{
    offsetBandsBySegments<Segments>(levels, count, offset, offsetAcc, bands);
}

std::int32_t encode(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    return encodeBySegments<Segments>(q, count, index, out);
}

// searchError of sums[0..7] - t, eight at a time.
__attribute__((target("avx2"), always_inline)) inline __m256i searchErrors(const std::int32_t* sums, __m256i t)
{
    const __m256i d = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(sums)), t);
    const __m256i q = _mm256_srai_epi32(_mm256_add_epi32(d, _mm256_set1_epi32(searchRound)), searchShift);
    return _mm256_mullo_epi32(q, q);
}

// [a7, b0, ..., b6] of the 32-bit lanes of a and b.
__attribute__((target("avx2"), always_inline)) inline __m256i lastAndFirstSeven(__m256i a, __m256i b)
{
    return _mm256_alignr_epi8(b, _mm256_permute2x128_si256(a, b, 0x21), 12);
}

// [b1, ..., b7, c0] of the 32-bit lanes of b and c.
__attribute__((target("avx2"), always_inline)) inline __m256i lastSevenAndFirst(__m256i b, __m256i c)
{
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(b, c, 0x21), b, 4);
}

// The folded filter over eight outputs at a time, their sums kept in two
// registers across the taps (no pass over the sums a tap), each pair of
// values added before its product as the portable loops add them.
__attribute__((target("avx2"), always_inline)) inline __m256d pairOf(const std::int32_t* before,
                                                                     const std::int32_t* after)
{
    return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(before)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(after))));
}

__attribute__((target("avx2"), always_inline)) inline __m256d pairOf(const double* before, const double* after)
{
    return _mm256_add_pd(_mm256_loadu_pd(before), _mm256_loadu_pd(after));
}

__attribute__((target("avx2"), always_inline)) inline __m256d fourOf(const std::int32_t* values)
{
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
}

__attribute__((target("avx2"), always_inline)) inline __m256d fourOf(const double* values)
{
    return _mm256_loadu_pd(values);
}

template <typename Value>
__attribute__((target("avx2"))) void foldedSumsAvx2(const FoldedFilter& filter, const Value* values,
                                                    std::size_t outputs, double* sums)
{
    const __m256d centre = _mm256_set1_pd(filter.centre);
    std::size_t i = 0;
    for (; i + 8 <= outputs; i += 8) {
        __m256d low = _mm256_mul_pd(centre, fourOf(values + i));
        __m256d high = _mm256_mul_pd(centre, fourOf(values + i + 4));
        for (std::size_t k = 0; k < filter.pairs; ++k) {
            const __m256d tap = _mm256_set1_pd(filter.sides[k]);
            const Value* before = values + i - filter.distances[k];
            const Value* after = values + i + filter.distances[k];
            low = _mm256_add_pd(low, _mm256_mul_pd(tap, pairOf(before, after)));
            high = _mm256_add_pd(high, _mm256_mul_pd(tap, pairOf(before + 4, after + 4)));
        }
        _mm256_storeu_pd(sums + i, low);
        _mm256_storeu_pd(sums + i + 4, high);
    }
    if (i < outputs) {
        if constexpr (std::is_same_v<Value, std::int32_t>)
            portable::foldedSumsOfInts(filter, values + i, outputs - i, sums + i);
        else
            portable::foldedSumsOfDoubles(filter, values + i, outputs - i, sums + i);
    }
}

void foldedSumsOfInts(const FoldedFilter& filter, const std::int32_t* values, std::size_t outputs, double* sums)
{
    foldedSumsAvx2(filter, values, outputs, sums);
}

void foldedSumsOfDoubles(const FoldedFilter& filter, const double* values, std::size_t outputs, double* sums)
{
    foldedSumsAvx2(filter, values, outputs, sums);
}

// The search a sample at a time: eight indices to a vector; the
// neighbours' costs come from the vectors either side by shuffles, not by
// loads across the last step's stores. The clamped moves: the way up into
// 0 is from 0, the way down into 63 from 63.
__attribute__((target("avx2"))) std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out,
                                                         std::int32_t targets)
{
    alignas(32) static constexpr auto sums = [] {
        std::array<std::int32_t, indexMax + 1 + 8> table{}; // a whole vector past the last
        for (std::size_t k = 0; k < indexMax + 2; ++k)
            table[k] = stepSum(static_cast<std::int32_t>(k));
        return table;
    }();
    assert(reinterpret_cast<std::uintptr_t>(in) % 32 == 0 && reinterpret_cast<std::uintptr_t>(out) % 32 == 0);
    const __m256i t = _mm256_set1_epi32(targets);
    __m256i previous = _mm256_set1_epi32(in[0]);
    __m256i current = _mm256_load_si256(reinterpret_cast<const __m256i*>(in));
    __m256i square = searchErrors(sums.data(), t);
    std::uint64_t fromBelow = 0;
    for (std::size_t j = 0; j <= indexMax; j += 8) {
        const __m256i next = j + 8 <= indexMax ? _mm256_load_si256(reinterpret_cast<const __m256i*>(in + j + 8))
                                               : _mm256_set1_epi32(in[indexMax]);
        const __m256i nextSquare = searchErrors(sums.data() + j + 8, t);
        const __m256i up = _mm256_add_epi32(lastAndFirstSeven(previous, current), square);
        const __m256i down = _mm256_add_epi32(lastSevenAndFirst(current, next), lastSevenAndFirst(square, nextSquare));
        const __m256i downCheaper = _mm256_cmpgt_epi32(up, down);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + j), _mm256_blendv_epi8(up, down, downCheaper));
        const auto taken = static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(downCheaper)));
        fromBelow |= (~taken & 0xFF) << j;
        previous = current;
        current = next;
        square = nextSquare;
    }
    return fromBelow;
}

} // namespace

const Kernels* avx2Kernels()
{
    static const Kernels table{
        .name = "avx2",
        .wordLevels16 = wordLevels16,
        .wordLevels32 = wordLevels32,
        .wordBands = wordBands,
        .byteBands = byteBands,
        .stereoByteLevels16 = lanes128::stereoByteLevels16,
        .stereoByteLevels32 = lanes128::stereoByteLevels32,
        .stereoByteBands = lanes128::stereoByteBands,
        .topBands = topBands,
        .doubleBands = lanes128::doubleBands,
        .pairTables = pairShuffleTables,
        .pairLevels = pairLevels,
        .pairBands = pairBands,
        .offsetBands = offsetBands,
        .offsetSteps = offsetSteps,
        .encode = encode,
        .searchStep = searchStep,
        .foldedSumsOfInts = foldedSumsOfInts,
        .foldedSumsOfDoubles = foldedSumsOfDoubles,
        .reserve = reserveSegments<Segments>,
    };
    static const bool have = __builtin_cpu_supports("avx2") != 0;
    return have ? &table : nullptr;
}

} // namespace sonbit::batch

#endif
