// The conversion a batch of output samples at a time. Every stage gives the
// bytes that the one-sample-at-a-time definition in convert.cpp gives:
//   1. frame levels for the batch, read in place;
//   2. window levels: the window pattern repeats with a period, so the
//      weights of each phase are worked out once;
//   3. the offset accumulator and the band of each shifted level;
//   4. the tracking index, whose serial chain is broken into segments that
//      run side by side in vector lanes where the processor allows.
#include "convert.h"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <vector>

// SONBIT_SCALAR_ONLY builds the portable code alone, as on a machine
// without these instructions.
#if defined(__x86_64__) && !defined(SONBIT_SCALAR_ONLY)
#include <immintrin.h>
#define SONBIT_AVX2 1
#define SONBIT_SSE2 1
#elif defined(__SSE2__) && !defined(SONBIT_SCALAR_ONLY)
#include <emmintrin.h>
#define SONBIT_SSE2 1
#endif

namespace sonbit {

namespace {

// A batch is whole 512-byte blocks of output, and its frames fit 2 MiB.
constexpr std::uint64_t batchWindowsMax = 65536;
constexpr std::uint64_t batchFramesMax = std::uint64_t{1} << 20;
// Up to this pitch a window's weighted sum fits 32 bits and the reciprocal
// division below is exact.
constexpr std::uint32_t exactPitchMax = 32768;
constexpr int reciprocalShift = 48;

// How many of count frames from firstPos have all their sample bytes inside
// the image, so that they can be read directly; the last few may reach past
// it and go through frameLevel.
std::size_t directFrames(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos, std::size_t count)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint8_t bps = format.bytesPerSample;
    const auto length = static_cast<std::uint64_t>(image.length);
    if (firstPos + bps > length)
        return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, (length - bps - firstPos) / stride + 1));
}

#ifdef SONBIT_AVX2
bool haveAvx2();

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
#endif

template <typename Level>
void readFrameLevels(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos, std::size_t count,
                     Level* out, bool vectorOk)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint8_t bps = format.bytesPerSample;
    const std::size_t direct = directFrames(image, format, firstPos, count);
    const std::uint8_t* data = image.data.get();
    if (bps == 1) {
        const std::uint8_t* p = data + firstPos;
        for (std::size_t k = 0; k < direct; ++k)
            out[k] = static_cast<Level>(p[k * stride] << 8);
    } else {
        // The two most significant bytes, sign bit flipped into offset binary.
        const std::uint8_t* p = data + firstPos + bps - 2;
        if (stride == 2) {
            std::size_t k = 0;
#ifdef SONBIT_AVX2
            if (vectorOk && haveAvx2())
                k = monoWordLevelsAvx2(p, direct, out);
#else
            (void)vectorOk;
#endif
            for (; k < direct; ++k)
                out[k] = static_cast<Level>((p[2 * k] | p[2 * k + 1] << 8) ^ 0x8000);
        } else {
            for (std::size_t k = 0; k < direct; ++k)
                out[k] = static_cast<Level>((p[k * stride] | p[k * stride + 1] << 8) ^ 0x8000);
        }
    }
    for (std::size_t k = direct; k < count; ++k)
        out[k] = static_cast<Level>(frameLevel(image, static_cast<std::uint32_t>(firstPos + k * stride), bps));
}

// The band (level - 512) >> 10 of a level, in 16-bit steps:
// floor((level - 512) / 1024) = floor((floor(level / 512) + 1) / 2) - 1.
inline std::int8_t bandOf(unsigned level)
{
    return static_cast<std::int8_t>((((level >> 9) + 1) >> 1) - 1);
}

#ifdef SONBIT_AVX2
// 16-bit mono frames straight to bands, 32 at a time.
__attribute__((target("avx2"))) std::size_t monoWordBandsAvx2(const std::uint8_t* p, std::size_t count,
                                                              std::int8_t* out)
{
    const __m256i flip = _mm256_set1_epi16(0x40); // the sign bit, after the shift by 9
    const __m256i one = _mm256_set1_epi16(1);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i bands[2];
        for (std::size_t h = 0; h < 2; ++h) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * k + 32 * h));
            const __m256i half = _mm256_xor_si256(_mm256_srli_epi16(words, 9), flip);
            bands[h] = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(half, one), 1), one);
        }
        // packs works within 128-bit halves; the permute puts them in order.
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
#endif

// Bands of count frames from firstPos, for an offset of 0: the band of each
// frame's level, without the level itself.
void frameBands(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos, std::size_t count,
                std::int8_t* out, bool vectorOk)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint8_t bps = format.bytesPerSample;
    const std::size_t direct = directFrames(image, format, firstPos, count);
    const std::uint8_t* data = image.data.get();
    std::size_t k = 0;
    if (bps == 1) {
        const std::uint8_t* p = data + firstPos;
        if (stride == 1) {
#ifdef SONBIT_AVX2
            if (vectorOk && haveAvx2())
                k = monoByteBandsAvx2(p, direct, out);
#endif
            for (; k < direct; ++k)
                out[k] = bandOf(static_cast<unsigned>(p[k]) << 8);
        }
        for (; k < direct; ++k)
            out[k] = bandOf(static_cast<unsigned>(p[k * stride]) << 8);
    } else {
        const std::uint8_t* p = data + firstPos + bps - 2;
#ifdef SONBIT_AVX2
        if (stride == 2 && vectorOk && haveAvx2())
            k = monoWordBandsAvx2(p, direct, out);
#else
        (void)vectorOk;
#endif
        for (; k < direct; ++k)
            out[k] = bandOf((p[k * stride] | static_cast<unsigned>(p[k * stride + 1]) << 8) ^ 0x8000);
    }
    for (; k < count; ++k)
        out[k] = bandOf(static_cast<unsigned>(
            frameLevel(image, static_cast<std::uint32_t>(firstPos + k * stride), format.bytesPerSample)));
}

// Each band twice, for a pitch of 50: out[2k] = out[2k + 1] = in[k].
// Returns the even number of bands written.
std::size_t doubleBands(const std::int8_t* in, std::size_t count, std::int8_t* out)
{
    std::size_t i = 0;
#ifdef SONBIT_SSE2
    for (; i + 32 <= count; i += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i / 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(x, x));
    }
#endif
    for (; i + 2 <= count; i += 2)
        out[i] = out[i + 1] = in[i / 2];
    return i;
}

// For a pitch that divides 100 every window lies inside one frame, and its
// mean is that frame's value, each repeated 100 / pitch times. in holds the
// values of the frames from that of window first on. The index is divided
// by a multiply, exact for indices below 2^32 / repeat.
template <typename In, typename Out>
void repeatPerWindow(const In* in, std::uint64_t first, std::uint64_t pitch, std::size_t count, Out* out)
{
    const std::uint64_t repeat = 100 / pitch;
    const std::uint64_t inverse = (std::uint64_t{1} << 32) / repeat + 1;
    const std::uint64_t lead = first % repeat;
    std::size_t i = 0;
    if constexpr (std::is_same_v<In, std::int8_t> && std::is_same_v<Out, std::int8_t>) {
        if (repeat == 2 && lead == 0)
            i = doubleBands(in, count, out);
    }
    for (; i < count; ++i)
        out[i] = in[((i + lead) * inverse) >> 32];
}

// Window i starts at i * pitch hundredths. After `period` windows the
// pattern repeats `framesPerPeriod` frames further on.
struct WindowPlan {
    std::uint64_t pitch = 0;
    std::uint64_t period = 1;
    std::uint64_t framesPerPeriod = 1;
    std::vector<std::uint32_t> firstFrame;  // per phase, from the period's first frame
    std::vector<std::uint32_t> weightStart; // per phase, into weights; period + 1 entries
    std::vector<std::uint32_t> weights;
    std::uint64_t reciprocal = 0; // divides a weighted sum by pitch with a multiply
    std::uint32_t maxTaps = 0;    // frames under the widest window
    struct TwoTaps {
        std::uint32_t frame, first, second; // second is 0 for a window inside one frame
    };
    std::vector<TwoTaps> twoTaps; // per phase, when maxTaps is at most 2
    // The same for vector code, eight windows at a time, four in each
    // 128-bit half. Their pattern repeats every `groups` eights (a common
    // multiple of the period and 8), `framesPerCycle` frames further on. Per
    // half: the frame of its first window, from the cycle's first frame. Per
    // window: a byte shuffle picking its frame pair out of the 8 frames from
    // that one, and both weights packed as 16-bit halves.
    std::uint64_t groups = 0;
    std::uint64_t framesPerCycle = 0;
    std::vector<std::int32_t> halfFrame;
    std::vector<std::uint8_t> pairShuffle;
    std::vector<std::int32_t> pairWeights;
    bool pairsFit = false; // every such pair lies within those 8 frames
};

WindowPlan planWindows(std::uint32_t pitch)
{
    WindowPlan plan;
    plan.pitch = pitch;
    const std::uint32_t common = std::gcd(pitch, 100u);
    plan.period = 100 / common;
    plan.framesPerPeriod = pitch / common;
    for (std::uint64_t j = 0; j < plan.period; ++j) {
        const std::uint64_t begin = j * pitch;
        const std::uint64_t end = begin + pitch;
        plan.firstFrame.push_back(static_cast<std::uint32_t>(begin / 100));
        plan.weightStart.push_back(static_cast<std::uint32_t>(plan.weights.size()));
        for (std::uint64_t f = begin / 100; f <= (end - 1) / 100; ++f)
            plan.weights.push_back(static_cast<std::uint32_t>(std::min(end, 100 * f + 100) - std::max(begin, 100 * f)));
    }
    plan.weightStart.push_back(static_cast<std::uint32_t>(plan.weights.size()));
    for (std::uint64_t j = 0; j < plan.period; ++j)
        plan.maxTaps = std::max(plan.maxTaps, plan.weightStart[j + 1] - plan.weightStart[j]);
    if (plan.maxTaps <= 2) {
        for (std::uint64_t j = 0; j < plan.period; ++j) {
            const std::uint32_t* w = plan.weights.data() + plan.weightStart[j];
            const bool two = plan.weightStart[j + 1] - plan.weightStart[j] == 2;
            plan.twoTaps.push_back({plan.firstFrame[j], w[0], two ? w[1] : 0});
        }
        const std::uint64_t cycle = std::lcm(plan.period, std::uint64_t{8});
        plan.groups = cycle / 8;
        plan.framesPerCycle = cycle / plan.period * plan.framesPerPeriod;
        plan.pairsFit = true;
        for (std::uint64_t h = 0; h < 2 * plan.groups; ++h) {
            const std::uint64_t base = 4 * h * pitch / 100;
            plan.halfFrame.push_back(static_cast<std::int32_t>(base));
            for (std::uint64_t j = 4 * h; j < 4 * h + 4; ++j) {
                const WindowPlan::TwoTaps& taps = plan.twoTaps[j % plan.period];
                const std::uint64_t offset = j * pitch / 100 - base;
                plan.pairsFit = plan.pairsFit && offset <= 6;
                for (std::uint64_t b = 0; b < 4; ++b)
                    plan.pairShuffle.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(2 * offset + b, 15)));
                plan.pairWeights.push_back(static_cast<std::int32_t>(taps.first | taps.second << 16));
            }
        }
    }
    // Exact for sums below 2^31 and pitches below 2^17: the error of the
    // reciprocal stays under 1 / pitch.
    plan.reciprocal = (std::uint64_t{1} << reciprocalShift) / pitch + 1;
    return plan;
}

#ifdef SONBIT_AVX2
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
twoTapAvx2(const WindowPlan& plan, const std::uint8_t* frames, std::uint16_t flip, std::uint64_t firstFrame,
           std::uint64_t first, std::size_t count, std::conditional_t<Bands, std::int8_t, std::int32_t>* out)
{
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
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(plan.pitch * (Bands ? 32768 + 512 : 32768)));
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(((std::uint64_t{1} << 32) - 1) / plan.pitch + 1));
    const auto eight = [&]() __attribute__((target("avx2")))
    {
        const __m256i means = twoTapEight(tables, frames, cycleAt, group, flips, bias, factor, Bands ? 10 : 0);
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
#endif

// Levels of the complete windows first .. first + count - 1; frames holds
// the levels of the frames from firstFrameIndex on, and one frame more.
void windowLevels(const WindowPlan& plan, const std::uint16_t* frames, std::uint64_t firstFrameIndex,
                  std::uint64_t first, std::size_t count, std::int32_t* out)
{
    std::uint64_t phase = first % plan.period;
    // Where in frames the period holding window first starts: at or before
    // frames' start.
    std::int64_t periodAt = static_cast<std::int64_t>(first / plan.period * plan.framesPerPeriod) -
                            static_cast<std::int64_t>(firstFrameIndex);
    const auto advance = [&] {
        if (++phase == plan.period) {
            phase = 0;
            periodAt += static_cast<std::int64_t>(plan.framesPerPeriod);
        }
    };
    if (plan.maxTaps == 1) {
        repeatPerWindow(frames, first, plan.pitch, count, out);
        return;
    }
    if (plan.maxTaps == 2) {
        // A window inside one frame has a second weight of 0.
        for (std::size_t i = 0; i < count; ++i, advance()) {
            const WindowPlan::TwoTaps& taps = plan.twoTaps[phase];
            const std::uint16_t* f = frames + (periodAt + taps.frame);
            const std::uint32_t sum = f[0] * taps.first + f[1] * taps.second;
            out[i] = static_cast<std::int32_t>((std::uint64_t{sum} * plan.reciprocal) >> reciprocalShift);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i, advance()) {
        const std::uint16_t* f = frames + (periodAt + plan.firstFrame[phase]);
        const std::uint32_t* w = plan.weights.data() + plan.weightStart[phase];
        const std::uint32_t n = plan.weightStart[phase + 1] - plan.weightStart[phase];
        std::uint32_t sum = 0;
        for (std::uint32_t m = 0; m < n; ++m)
            sum += f[m] * w[m];
        out[i] = static_cast<std::int32_t>((std::uint64_t{sum} * plan.reciprocal) >> reciprocalShift);
    }
}

// Frames a vector of windows loads from its first frame on.
constexpr std::size_t groupReach = 17;

// Levels of the complete windows first .. first + count - 1 of a planned
// pitch, or their bands where bands is given (no offset). frameLevels has
// room for the windows' frames and groupReach + 1 more. Returns how many
// windows, from the first, got bands; the rest got levels.
std::size_t plannedWindows(const FileImage& image, const SampleFormat& format, std::uint64_t regionStart,
                           const WindowPlan& plan, std::uint64_t first, std::size_t count, std::int32_t* levels,
                           std::int8_t* bands, std::uint16_t* frameLevels, bool vectorOk)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint64_t pitch = plan.pitch;
    const std::uint64_t firstFrame = first * pitch / 100;
    const std::uint64_t lastFrame = ((first + count) * pitch - 1) / 100;
    bool buffered = false;
    std::uint64_t bufferFrame = 0; // where frameLevels starts
    const auto readFrames = [&](std::uint64_t from) {
        const auto frameCount = static_cast<std::size_t>(lastFrame - from + 1);
        readFrameLevels(image, format, regionStart + from * stride, frameCount, frameLevels, vectorOk);
        // Weighed 0 where read: a second frame past the last one, and the
        // rest of the frames a vector of windows loads.
        std::fill_n(frameLevels + frameCount, groupReach + 1, std::uint16_t{0});
        bufferFrame = from;
        buffered = true;
    };
    std::size_t done = 0;
#ifdef SONBIT_AVX2
    if (vectorOk && plan.maxTaps == 2 && plan.pairsFit && pitch <= 200 && first % 8 == 0 && haveAvx2()) {
        const std::uint8_t* source = nullptr;
        std::uint16_t flip = 0;
        std::size_t reach = count;
        const std::uint64_t firstPos = regionStart + firstFrame * stride;
        const auto length = static_cast<std::uint64_t>(image.length);
        if (format.bytesPerSample == 2 && stride == 2) {
            // 16-bit mono frames are read in place, already signed, as far
            // as a vector's loads stay inside the image.
            const std::uint64_t inImage = firstPos < length ? (length - firstPos) / 2 : 0;
            reach = 0;
            if (inImage > groupReach) {
                // The last window whose group's loads end by the last frame
                // inside the image.
                const std::uint64_t lastStart = (100 * (firstFrame + inImage - groupReach) + 99) / pitch;
                reach = static_cast<std::size_t>(std::min<std::uint64_t>(count, lastStart + 1 - first));
                source = image.data.get() + firstPos;
            }
        } else {
            readFrames(firstFrame);
            source = reinterpret_cast<const std::uint8_t*>(frameLevels);
            flip = 0x8000;
        }
        if (reach > 0)
            done = bands != nullptr ? twoTapAvx2<true>(plan, source, flip, firstFrame, first, reach, bands)
                                    : twoTapAvx2<false>(plan, source, flip, firstFrame, first, reach, levels);
    }
#else
    (void)vectorOk;
    (void)firstFrame;
#endif
    if (done < count) {
        if (!buffered)
            readFrames((first + done) * pitch / 100);
        windowLevels(plan, frameLevels, bufferFrame, first + done, count - done, levels + done);
    }
    return bands != nullptr ? done : 0;
}

// The last window when the data end cuts it short: the mean over the
// weights it did get.
std::int32_t cutShortLevel(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                           std::uint64_t window, std::uint64_t pitch, std::uint64_t frames)
{
    const std::uint64_t begin = window * pitch;
    std::uint64_t sum = 0;
    for (std::uint64_t f = begin / 100; f < frames; ++f) {
        const auto pos = static_cast<std::uint32_t>(region.start + f * static_cast<std::uint64_t>(format.frameStride));
        sum += static_cast<std::uint64_t>(frameLevel(image, pos, format.bytesPerSample)) *
               (100 * f + 100 - std::max(begin, 100 * f));
    }
    return static_cast<std::int32_t>(sum / (100 * frames - begin));
}

// An offset beyond twice the level range moves any accumulator to a clamp
// in one step, as the offset itself would: cut to that, every sum below
// fits 32 bits.
constexpr std::int32_t offsetReach = 131072;

// Shifted levels by the accumulating offset, as bands (v - 512) >> 10. The
// clamp of each sample re-pins the accumulator so that it plus the level is
// the clamped value.
void toBandsScalar(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
                   std::int8_t* bands)
{
    std::int32_t acc = offsetAcc;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t level = levels[i];
        acc = std::min(std::max(acc + offset, -level), 65535 - level);
        bands[i] = static_cast<std::int8_t>((acc + level - 512) >> 10);
    }
    offsetAcc = acc;
}

std::int32_t encodeScalar(const std::int8_t* q, std::size_t count, std::int32_t index, std::uint8_t* out)
{
    for (std::size_t b = 0; b < count / 8; ++b) {
        unsigned byte = 0;
        for (unsigned u = 0; u < 8; ++u) {
            const bool up = q[8 * b + u] >= index;
            byte |= static_cast<unsigned>(up) << u;
            index = up ? std::min(index + 1, 63) : std::max(index - 1, 0);
        }
        out[b] = static_cast<std::uint8_t>(byte);
    }
    return index;
}

#ifdef SONBIT_AVX2

// Two vectors of 16 segments each run side by side, so that the latency of
// one chain step hides behind the other.
constexpr std::size_t vectors = 2;
constexpr std::size_t segments = 16 * vectors;
constexpr std::size_t warmUp = 64;       // samples a guessed chain runs before its segment
constexpr std::size_t segmentMin = 128;  // shortest segment worth the set-up
constexpr std::size_t segmentMax = 2048; // batchWindowsMax / segments
constexpr std::size_t laneBytes = 32 * vectors;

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
    return _mm256_min_epi8(_mm256_max_epi8(moved, _mm256_setzero_si256()), _mm256_set1_epi8(63));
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
        const auto guess = static_cast<std::int8_t>(std::clamp<int>(q[s * length - warmUp], 0, 63));
        const std::size_t at = s / 16 * 32 + s % 16;
        start[at] = guess;
        start[at + 16] = static_cast<std::int8_t>(guess == 63 ? 62 : guess + 1);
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
            index = encodeScalar(q + s * length + 8 * k, 8, index, &unused);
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
        encodeScalar(q + s * length, 8 * meet[s], startIndex[s], out + s * bytes);
    return index;
}

// Eight segments of the offset accumulator side by side. The accumulator
// steps by "add the offset, then clamp into a range", and such steps compose
// into one of the same kind, x -> clamp(x + sum, low, high). A first pass
// composes each segment's steps, a short serial pass chains the segments'
// starts, and a second pass steps every segment from its true start.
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

// Bands of the shifted levels of 16 segments of length samples (length a
// multiple of 8), in the same order as levels. scratch holds each vector's
// levels step-major: [v][t][lane].
__attribute__((target("avx2"))) void offsetSegmentsAvx2(const std::int32_t* levels, std::size_t length,
                                                        std::int32_t offset, std::int32_t& offsetAcc,
                                                        std::int8_t* bands, std::int32_t* scratch)
{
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
    const __m256i top = _mm256_set1_epi32(65535);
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
                // The band of the shifted level, (v - 512) >> 10.
                band[v][i] =
                    _mm256_srai_epi32(_mm256_sub_epi32(_mm256_add_epi32(lanes[v], level), _mm256_set1_epi32(512)), 10);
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

bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2") != 0;
    return have;
}

#endif

void toBands(const std::int32_t* levels, std::size_t count, std::int32_t offset, std::int32_t& offsetAcc,
             std::int8_t* bands, bool vectorOk)
{
    if (offset == 0 && offsetAcc == 0) {
        for (std::size_t i = 0; i < count; ++i)
            bands[i] = static_cast<std::int8_t>((levels[i] - 512) >> 10);
        return;
    }
    offset = std::clamp(offset, -offsetReach, offsetReach);
    std::size_t done = 0;
#ifdef SONBIT_AVX2
    if (vectorOk && haveAvx2() && count >= offsetSegments * 64) {
        thread_local std::vector<std::int32_t> scratch(offsetSegments * offsetSegmentMax);
        while (count - done >= offsetSegments * 64) {
            const std::size_t length = std::min(offsetSegmentMax, (count - done) / offsetSegments / 8 * 8);
            offsetSegmentsAvx2(levels + done, length, offset, offsetAcc, bands + done, scratch.data());
            done += offsetSegments * length;
        }
    }
#else
    (void)vectorOk;
#endif
    toBandsScalar(levels + done, count - done, offset, offsetAcc, bands + done);
}

} // namespace

std::int32_t encodeBands(const std::int8_t* q, std::size_t count, std::int32_t levelIndex, std::uint8_t* out,
                         bool vectorOk)
{
    std::size_t done = 0;
#ifdef SONBIT_AVX2
    if (vectorOk && haveAvx2() && count >= segments * segmentMin) {
        thread_local std::vector<std::uint8_t> scratch(scratchBytes(segmentMax));
        while (count - done >= segments * segmentMin) {
            // Whole 16 x 16 tiles of samples and of bytes for the transpositions.
            const std::size_t length = std::min(segmentMax, (count - done) / segments / 128 * 128);
            levelIndex = encodeSegments(q + done, length, levelIndex, out + done / 8, scratch.data());
            done += segments * length;
        }
    }
#else
    (void)vectorOk;
#endif
    return encodeScalar(q + done, count - done, levelIndex, out + done / 8);
}

bool convert(const FileImage& image, const SampleFormat& format, const DataRegion& region,
             const ConvertSettings& settings, std::FILE* output, bool vectorOk)
{
    const DataRegion bounded = clampToImage(region, image);
    const auto pitch = static_cast<std::uint32_t>(settings.pitch);
    const std::uint64_t span = bounded.end > bounded.start ? bounded.end - bounded.start : 0;
    bool failed = false;
    // A zero stride never leaves its frame; such formats are refused before
    // this point, and the test keeps the run finite for any caller.
    if (usableFormat(format) && pitch != 0 && span != 0) {
        const auto stride = static_cast<std::uint64_t>(format.frameStride);
        const std::uint64_t frames = (span + stride - 1) / stride;
        const std::uint64_t windows = (100 * frames + pitch - 1) / pitch;
        const std::uint64_t completeWindows = 100 * frames / pitch;
        const bool planned = pitch <= exactPitchMax;
        const WindowPlan plan = planned ? planWindows(pitch) : WindowPlan{};
        const std::uint64_t batch =
            planned ? std::clamp<std::uint64_t>(batchFramesMax * 100 / pitch / 8 * 8, 8, batchWindowsMax)
                    : batchWindowsMax;

        // Buffers for one batch, no larger than the run needs: a batch's
        // frames, then room for what a vector of windows loads past them.
        const std::size_t batchFrames = static_cast<std::size_t>(std::min(frames, batchFramesMax) + 2);
        std::vector<std::uint16_t> frameLevels(planned ? batchFrames + groupReach + 1 : 0);
        std::vector<std::int32_t> levels(static_cast<std::size_t>(std::min(batch, windows)));
        std::vector<std::int8_t> bands(levels.size());
        std::vector<std::int8_t> frameBandBuffer(planned && plan.maxTaps == 1 && pitch != 100 ? batchFrames : 0);
        std::vector<std::uint8_t> packed(levels.size() / 8);
        Resampler resampler{bounded.start, 0}; // for pitches beyond the plan
        std::int32_t offsetAcc = 0;
        std::int32_t levelIndex = 32;

        for (std::uint64_t first = 0; first < windows && !failed; first += batch) {
            const auto count = static_cast<std::size_t>(std::min(batch, windows - first));
            const auto complete = static_cast<std::size_t>(
                planned && first < completeWindows ? std::min<std::uint64_t>(count, completeWindows - first) : 0);
            // Without an offset a pitch that divides 100 needs no levels: each
            // window's band is the band of the one frame under it.
            if (settings.offset == 0 && planned && plan.maxTaps == 1 && complete == count) {
                const std::uint64_t firstFrame = first * pitch / 100;
                const auto frameCount = static_cast<std::size_t>(((first + count) * pitch - 1) / 100 - firstFrame + 1);
                const std::uint64_t firstPos = bounded.start + firstFrame * stride;
                if (pitch == 100) {
                    frameBands(image, format, firstPos, count, bands.data(), vectorOk);
                } else {
                    frameBands(image, format, firstPos, frameCount, frameBandBuffer.data(), vectorOk);
                    repeatPerWindow(frameBandBuffer.data(), first, pitch, count, bands.data());
                }
            } else {
                std::size_t banded = 0;
                if (!planned) {
                    for (std::size_t i = 0; i < count; ++i)
                        levels[i] = nextLevel(resampler, image, format, bounded, pitch);
                } else if (complete > 0 && pitch == 100) {
                    // One frame per window: the frame levels are the levels.
                    readFrameLevels(image, format, bounded.start + first * stride, complete, levels.data(), vectorOk);
                } else if (complete > 0) {
                    banded =
                        plannedWindows(image, format, bounded.start, plan, first, complete, levels.data(),
                                       settings.offset == 0 ? bands.data() : nullptr, frameLevels.data(), vectorOk);
                }
                if (planned && complete < count)
                    levels[complete] = cutShortLevel(image, format, bounded, first + complete, pitch, frames);
                // Without an offset the accumulator stays 0, so the windows
                // that already have bands are skipped.
                toBands(levels.data() + banded, count - banded, settings.offset, offsetAcc, bands.data() + banded,
                        vectorOk);
            }
            // Bits of a last partial byte are dropped.
            const std::size_t whole = count / 8;
            levelIndex = encodeBands(bands.data(), whole * 8, levelIndex, packed.data(), vectorOk);
            if (whole > 0 && std::fwrite(packed.data(), 1, whole, output) != whole)
                failed = true;
        }
    }
    if (std::ferror(output) != 0)
        failed = true;
    if (std::fclose(output) != 0)
        failed = true;
    return !failed;
}

} // namespace sonbit
