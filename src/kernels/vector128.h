// The 128-bit operations that kernels_128.cpp is written in, for the three
// instruction sets that have them everywhere they run: SSE2 (every x86-64),
// NEON (every arm64) and WebAssembly's SIMD128. Each is a line or two of one
// set; where a set lacks an instruction (SSE2 has no signed byte or 32-bit
// min and max) the same result is made from others. Lanes are little-endian
// on all three.
#pragma once

#if !defined(SONBIT_SCALAR_ONLY) && (defined(__x86_64__) || defined(__aarch64__) || defined(__wasm_simd128__))
#define SONBIT_VECTOR128 1

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#include <wasm_simd128.h>
#endif

namespace sonbit::batch::v128 {

#if defined(__x86_64__)
constexpr const char* name = "sse2";
using V = __m128i;
#elif defined(__aarch64__)
constexpr const char* name = "neon";
using V = uint8x16_t;
#else
constexpr const char* name = "wasm";
using V = v128_t;
#endif

inline V load(const void* p)
{
#if defined(__x86_64__)
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
#elif defined(__aarch64__)
    return vld1q_u8(static_cast<const std::uint8_t*>(p));
#else
    return wasm_v128_load(p);
#endif
}

// Four 32-bit values, one from each address.
inline V load4x32(const void* a, const void* b, const void* c, const void* d)
{
    std::int32_t lanes[4];
    std::memcpy(lanes, a, 4);
    std::memcpy(lanes + 1, b, 4);
    std::memcpy(lanes + 2, c, 4);
    std::memcpy(lanes + 3, d, 4);
#if defined(__x86_64__)
    // movd loads joined by unpacks, not a store and a reload.
    const auto lane = [](std::int32_t x) { return _mm_cvtsi32_si128(x); };
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(lane(lanes[0]), lane(lanes[1])),
                              _mm_unpacklo_epi32(lane(lanes[2]), lane(lanes[3])));
#else
    return load(lanes);
#endif
}

inline void store(void* p, V x)
{
#if defined(__x86_64__)
    _mm_storeu_si128(static_cast<__m128i*>(p), x);
#elif defined(__aarch64__)
    vst1q_u8(static_cast<std::uint8_t*>(p), x);
#else
    wasm_v128_store(p, x);
#endif
}

#if defined(__aarch64__)
// NEON's types are per lane width; these views are free.
inline int8x16_t s8(V x)
{
    return vreinterpretq_s8_u8(x);
}
inline uint16x8_t u16(V x)
{
    return vreinterpretq_u16_u8(x);
}
inline int16x8_t s16(V x)
{
    return vreinterpretq_s16_u8(x);
}
inline int32x4_t s32(V x)
{
    return vreinterpretq_s32_u8(x);
}
inline uint32x4_t u32(V x)
{
    return vreinterpretq_u32_u8(x);
}
inline V bytes(int8x16_t x)
{
    return vreinterpretq_u8_s8(x);
}
inline V bytes(uint16x8_t x)
{
    return vreinterpretq_u8_u16(x);
}
inline V bytes(int16x8_t x)
{
    return vreinterpretq_u8_s16(x);
}
inline V bytes(int32x4_t x)
{
    return vreinterpretq_u8_s32(x);
}
inline V bytes(uint32x4_t x)
{
    return vreinterpretq_u8_u32(x);
}
inline V bytes(uint64x2_t x)
{
    return vreinterpretq_u8_u64(x);
}
#endif

inline V zero()
{
#if defined(__x86_64__)
    return _mm_setzero_si128();
#elif defined(__aarch64__)
    return vdupq_n_u8(0);
#else
    return wasm_i32x4_splat(0);
#endif
}

inline V splat8(std::int8_t x)
{
#if defined(__x86_64__)
    return _mm_set1_epi8(x);
#elif defined(__aarch64__)
    return bytes(vdupq_n_s8(x));
#else
    return wasm_i8x16_splat(x);
#endif
}

inline V splat16(std::uint16_t x)
{
#if defined(__x86_64__)
    return _mm_set1_epi16(static_cast<short>(x));
#elif defined(__aarch64__)
    return bytes(vdupq_n_u16(x));
#else
    return wasm_i16x8_splat(static_cast<std::int16_t>(x));
#endif
}

inline V splat32(std::int32_t x)
{
#if defined(__x86_64__)
    return _mm_set1_epi32(x);
#elif defined(__aarch64__)
    return bytes(vdupq_n_s32(x));
#else
    return wasm_i32x4_splat(x);
#endif
}

// ---- bits

inline V orBits(V a, V b)
{
#if defined(__x86_64__)
    return _mm_or_si128(a, b);
#elif defined(__aarch64__)
    return vorrq_u8(a, b);
#else
    return wasm_v128_or(a, b);
#endif
}

inline V xorBits(V a, V b)
{
#if defined(__x86_64__)
    return _mm_xor_si128(a, b);
#elif defined(__aarch64__)
    return veorq_u8(a, b);
#else
    return wasm_v128_xor(a, b);
#endif
}

// b where mask is set, else a.
inline V select(V a, V b, V mask)
{
#if defined(__x86_64__)
    return _mm_or_si128(_mm_and_si128(mask, b), _mm_andnot_si128(mask, a));
#elif defined(__aarch64__)
    return vbslq_u8(mask, b, a);
#else
    return wasm_v128_bitselect(b, a, mask);
#endif
}

// ---- bytes

inline V add8(V a, V b) // wraps
{
#if defined(__x86_64__)
    return _mm_add_epi8(a, b);
#elif defined(__aarch64__)
    return vaddq_u8(a, b);
#else
    return wasm_i8x16_add(a, b);
#endif
}

// All ones where a > b, as signed bytes.
inline V greater8(V a, V b)
{
#if defined(__x86_64__)
    return _mm_cmpgt_epi8(a, b);
#elif defined(__aarch64__)
    return vcgtq_s8(s8(a), s8(b));
#else
    return wasm_i8x16_gt(a, b);
#endif
}

// Signed bytes held in 0..top (top >= 0).
inline V clamp8(V x, std::int8_t top)
{
#if defined(__x86_64__)
    const V floored = _mm_and_si128(x, _mm_cmpgt_epi8(x, _mm_set1_epi8(-1)));
    return _mm_min_epu8(floored, _mm_set1_epi8(top));
#elif defined(__aarch64__)
    return bytes(vminq_s8(vmaxq_s8(s8(x), vdupq_n_s8(0)), vdupq_n_s8(top)));
#else
    return wasm_i8x16_min(wasm_i8x16_max(x, wasm_i8x16_splat(0)), wasm_i8x16_splat(top));
#endif
}

// Each byte shifted down one bit, a zero on top.
inline V halve8(V x)
{
#if defined(__x86_64__)
    return _mm_and_si128(_mm_srli_epi16(x, 1), _mm_set1_epi8(0x7F));
#elif defined(__aarch64__)
    return vshrq_n_u8(x, 1);
#else
    return wasm_u8x16_shr(x, 1);
#endif
}

// The bytes of a's and b's low halves, alternating from a; the high halves.
inline V interleaveLow8(V a, V b)
{
#if defined(__x86_64__)
    return _mm_unpacklo_epi8(a, b);
#elif defined(__aarch64__)
    return vzip1q_u8(a, b);
#else
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
#endif
}

inline V interleaveHigh8(V a, V b)
{
#if defined(__x86_64__)
    return _mm_unpackhi_epi8(a, b);
#elif defined(__aarch64__)
    return vzip2q_u8(a, b);
#else
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
#endif
}

// The even bytes of a, then of b.
inline V evenBytes(V a, V b)
{
#if defined(__x86_64__)
    const V low = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
#elif defined(__aarch64__)
    return vuzp1q_u8(a, b);
#else
    return wasm_i8x16_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
#endif
}

// ---- 16-bit lanes

// The even 16-bit lanes of a, then of b.
inline V evenWords(V a, V b)
{
#if defined(__x86_64__)
    // Each even lane sign-extended into its 32-bit lane, then packed back:
    // no value saturates.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
#elif defined(__aarch64__)
    return vreinterpretq_u8_u16(vuzp1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
#else
    return wasm_i8x16_shuffle(a, b, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
#endif
}

inline V add16(V a, V b) // wraps
{
#if defined(__x86_64__)
    return _mm_add_epi16(a, b);
#elif defined(__aarch64__)
    return bytes(vaddq_u16(u16(a), u16(b)));
#else
    return wasm_i16x8_add(a, b);
#endif
}

// Unsigned 16-bit sums and differences held in 0..65535.
inline V addSaturate16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_adds_epu16(a, b);
#elif defined(__aarch64__)
    return bytes(vqaddq_u16(u16(a), u16(b)));
#else
    return wasm_u16x8_add_sat(a, b);
#endif
}

inline V subSaturate16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_subs_epu16(a, b);
#elif defined(__aarch64__)
    return bytes(vqsubq_u16(u16(a), u16(b)));
#else
    return wasm_u16x8_sub_sat(a, b);
#endif
}

// The 16-bit lanes of a's and b's low halves, alternating from a; the high
// halves.
inline V interleaveLow16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_unpacklo_epi16(a, b);
#elif defined(__aarch64__)
    return bytes(vzip1q_u16(u16(a), u16(b)));
#else
    return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
#endif
}

inline V interleaveHigh16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_unpackhi_epi16(a, b);
#elif defined(__aarch64__)
    return bytes(vzip2q_u16(u16(a), u16(b)));
#else
    return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
#endif
}

// Transposes a square tile of n rows of n lanes: each round sends the
// address bits (row, lane) one place round, so log2(n) rounds swap row and
// column. low and high interleave the lanes of two rows.
template <std::size_t n, V (*low)(V, V), V (*high)(V, V)> inline void transposeTile(V* rows)
{
    static_assert(std::has_single_bit(n));
    for (int round = 0; round < std::countr_zero(n); ++round) {
        V next[n];
        for (std::size_t i = 0; i < n / 2; ++i) {
            next[2 * i] = low(rows[i], rows[i + n / 2]);
            next[2 * i + 1] = high(rows[i], rows[i + n / 2]);
        }
        for (std::size_t i = 0; i < n; ++i)
            rows[i] = next[i];
    }
}

// A 16 x 16 byte tile, and an 8 x 8 tile of 16-bit lanes.
inline void transpose16(V* rows)
{
    transposeTile<16, interleaveLow8, interleaveHigh8>(rows);
}
inline void transpose8(V* rows)
{
    transposeTile<8, interleaveLow16, interleaveHigh16>(rows);
}

template <int n> inline V shiftRight16(V x) // unsigned
{
#if defined(__x86_64__)
    return _mm_srli_epi16(x, n);
#elif defined(__aarch64__)
    return bytes(vshrq_n_u16(u16(x), n));
#else
    return wasm_u16x8_shr(x, n);
#endif
}

// The 16-bit lanes of a then b as bytes, held in -128..127.
inline V narrow16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_packs_epi16(a, b);
#elif defined(__aarch64__)
    return bytes(vcombine_s8(vqmovn_s16(s16(a)), vqmovn_s16(s16(b))));
#else
    return wasm_i8x16_narrow_i16x8(a, b);
#endif
}

// The low four (high four) 16-bit lanes, zero-extended to 32 bits.
inline V widenLow16(V x)
{
#if defined(__x86_64__)
    return _mm_unpacklo_epi16(x, _mm_setzero_si128());
#elif defined(__aarch64__)
    return bytes(vmovl_u16(vget_low_u16(u16(x))));
#else
    return wasm_u32x4_extend_low_u16x8(x);
#endif
}

inline V widenHigh16(V x)
{
#if defined(__x86_64__)
    return _mm_unpackhi_epi16(x, _mm_setzero_si128());
#elif defined(__aarch64__)
    return bytes(vmovl_high_u16(u16(x)));
#else
    return wasm_u32x4_extend_high_u16x8(x);
#endif
}

// ---- 32-bit lanes

inline V add32(V a, V b) // wraps
{
#if defined(__x86_64__)
    return _mm_add_epi32(a, b);
#elif defined(__aarch64__)
    return bytes(vaddq_s32(s32(a), s32(b)));
#else
    return wasm_i32x4_add(a, b);
#endif
}

inline V sub32(V a, V b) // wraps
{
#if defined(__x86_64__)
    return _mm_sub_epi32(a, b);
#elif defined(__aarch64__)
    return bytes(vsubq_s32(s32(a), s32(b)));
#else
    return wasm_i32x4_sub(a, b);
#endif
}

// All ones where a > b, signed.
inline V greater32(V a, V b)
{
#if defined(__x86_64__)
    return _mm_cmpgt_epi32(a, b);
#elif defined(__aarch64__)
    return bytes(vcgtq_s32(s32(a), s32(b)));
#else
    return wasm_i32x4_gt(a, b);
#endif
}

template <int n> inline V shiftRight32(V x) // arithmetic: rounds down
{
#if defined(__x86_64__)
    return _mm_srai_epi32(x, n);
#elif defined(__aarch64__)
    return bytes(vshrq_n_s32(s32(x), n));
#else
    return wasm_i32x4_shr(x, n);
#endif
}

// The square of each lane, the lanes in -32768..32767.
inline V square32(V x)
{
#if defined(__x86_64__)
    // A multiply-add of 16-bit halves, the upper ones 0.
    const V low = _mm_and_si128(x, _mm_set1_epi32(0xFFFF));
    return _mm_madd_epi16(low, low);
#elif defined(__aarch64__)
    return bytes(vmulq_s32(s32(x), s32(x)));
#else
    return wasm_i32x4_mul(x, x);
#endif
}

// Lanes n .. n + 3 of a followed by b (1 <= n <= 3).
template <int n> inline V lanesFrom(V a, V b)
{
    static_assert(n >= 1 && n <= 3);
#if defined(__x86_64__)
    return _mm_or_si128(_mm_srli_si128(a, 4 * n), _mm_slli_si128(b, 16 - 4 * n));
#elif defined(__aarch64__)
    return bytes(vextq_s32(s32(a), s32(b), n));
#else
    return wasm_i32x4_shuffle(a, b, n, n + 1, n + 2, n + 3);
#endif
}

// Bit i: lane i's top bit.
inline unsigned topBits32(V x)
{
#if defined(__x86_64__)
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(x)));
#elif defined(__aarch64__)
    static const std::int32_t places[4] = {0, 1, 2, 3};
    return vaddvq_u32(vshlq_u32(vshrq_n_u32(u32(x), 31), vld1q_s32(places)));
#else
    return wasm_i32x4_bitmask(x);
#endif
}

// ---- the two-frame windows' arithmetic

#if !defined(__x86_64__)
// A byte shuffle, which SSE2 lacks (its two-frame kernel loads each
// window's pair on its own instead).
#define SONBIT_VECTOR128_SHUFFLE 1

// Byte i of the result: byte at[i] of x (at[i] < 16).
inline V shuffleBytes(V x, V at)
{
#if defined(__aarch64__)
    return vqtbl1q_u8(x, at);
#else
    return wasm_i8x16_swizzle(x, at);
#endif
}
#endif

// Signed 16-bit lanes multiplied, each pair of products summed: four 32-bit
// lanes.
inline V dot16(V a, V b)
{
#if defined(__x86_64__)
    return _mm_madd_epi16(a, b);
#elif defined(__aarch64__)
    const int32x4_t low = vmull_s16(vget_low_s16(s16(a)), vget_low_s16(s16(b)));
    return bytes(vpaddq_s32(low, vmull_high_s16(s16(a), s16(b))));
#else
    return wasm_i32x4_dot_i16x8(a, b);
#endif
}

// (x * factor) >> (32 + extra) of unsigned 32-bit lanes, the products 64-bit.
template <int extra> inline V multiplyHigh32(V x, V factor)
{
#if defined(__x86_64__)
    // Lanes 0 and 2, then 1 and 3; each quotient is below 2^32, so it fills
    // the low half of its 64-bit lane.
    const V evens = _mm_srli_epi64(_mm_mul_epu32(x, factor), 32 + extra);
    const V odds = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), factor), 32 + extra);
    return _mm_or_si128(evens, _mm_slli_epi64(odds, 32));
#elif defined(__aarch64__)
    const uint64x2_t low = vmull_u32(vget_low_u32(u32(x)), vget_low_u32(u32(factor)));
    const uint64x2_t high = vmull_high_u32(u32(x), u32(factor));
    return bytes(vuzp1q_u32(vreinterpretq_u32_u64(vshrq_n_u64(low, 32 + extra)),
                            vreinterpretq_u32_u64(vshrq_n_u64(high, 32 + extra))));
#else
    const V low = wasm_u64x2_shr(wasm_u64x2_extmul_low_u32x4(x, factor), 32 + extra);
    const V high = wasm_u64x2_shr(wasm_u64x2_extmul_high_u32x4(x, factor), 32 + extra);
    return wasm_i32x4_shuffle(low, high, 0, 2, 4, 6);
#endif
}

// The 32-bit lanes of a then b as 16-bit lanes, held in -32768..32767.
inline V narrow32(V a, V b)
{
#if defined(__x86_64__)
    return _mm_packs_epi32(a, b);
#elif defined(__aarch64__)
    return bytes(vcombine_s16(vqmovn_s32(s32(a)), vqmovn_s32(s32(b))));
#else
    return wasm_i16x8_narrow_i32x4(a, b);
#endif
}

} // namespace sonbit::batch::v128

#endif
