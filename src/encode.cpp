#include "encode.h"

#include "batch/ahead.h"
#include "batch/run.h"
#include "convert.h"
#include "kernels/kernels.h"
#include "numbers.h"
#include "quality.h"
#include "sinc.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace sonbit {

namespace {

constexpr std::int32_t middleLevel = 32768;

// Gains --gain auto tries: every 3 dB from 30 dB below the gain that
// brings the source's peak to full scale to 6 dB above it, then finer
// steps around the best. Loud sounds want about -6 to -26 dB, quiet ones
// as much above.
constexpr double autoGainStep = 3;
constexpr double autoGainBelowPeak = 30;
constexpr double autoGainAbovePeak = 6;
// A sample longer than this many output samples (47 s at 44.1 kHz)
// searches its gain on every proxyEvery-th block of proxyBlock samples.
constexpr std::size_t proxyMinimum = std::size_t{1} << 21;
constexpr std::size_t proxyBlock = 8192;
constexpr std::size_t proxyEvery = 8;
// From this many output samples the optimal encoder's greedy stream beside
// it is made on a thread of its own, at the same time as the search.
constexpr std::size_t besideFrom = std::size_t{1} << 20;

// Each resampled level of the first channel, in order, the first limit.
template <typename Each>
void eachLevel(const FileImage& image, const SampleFormat& format, const DataRegion& region, std::uint32_t pitch,
               Each&& each, std::uint64_t limit = UINT64_MAX)
{
    if (!usableFormat(format) || pitch == 0)
        return;
    const DataRegion bounded = clampToImage(region, image);
    Resampler resampler{bounded.start, 0};
    for (std::uint64_t n = 0; n < limit && !atEnd(resampler, bounded); ++n)
        each(nextLevel(resampler, image, format, bounded, pitch));
}

// The output samples a stream covers: every one in whole bytes (whole,
// counted as they are read), or from first, count of them (a multiple of 8)
// once silence is trimmed.
struct Span {
    bool whole = true;
    std::uint64_t total = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

Span spanOf(const FileImage& image, const SampleFormat& format, const DataRegion& region, std::uint32_t pitch,
            bool trim)
{
    Span span;
    if (!trim)
        return span; // no pass needed
    span.whole = false;
    std::uint64_t firstLoud = UINT64_MAX, lastLoud = 0;
    eachLevel(image, format, region, pitch, [&](std::int32_t level) {
        if (trim && (level - middleLevel >= trimThreshold || middleLevel - level >= trimThreshold)) {
            firstLoud = std::min(firstLoud, span.total);
            lastLoud = span.total + 1;
        }
        ++span.total;
    });
    if (firstLoud == UINT64_MAX)
        return span; // all silence: nothing left
    span.first = firstLoud;
    // Whole bytes: the last loud sample's byte kept where the file goes on.
    span.count = (lastLoud - firstLoud + 7) / 8 * 8;
    if (span.first + span.count > span.total)
        span.count -= 8;
    return span;
}

// Each level of the span, in order, the first limit of them.
template <typename Each>
void eachSpanLevel(const FileImage& image, const SampleFormat& format, const DataRegion& region, std::uint32_t pitch,
                   const Span& span, Each&& each, std::uint64_t limit = UINT64_MAX)
{
    if (span.whole) {
        eachLevel(image, format, region, pitch, each, limit);
        return;
    }
    std::uint64_t at = 0;
    const std::uint64_t end = span.first + std::min(span.count, limit);
    eachLevel(
        image, format, region, pitch,
        [&](std::int32_t level) {
            if (at >= span.first)
                each(level);
            ++at;
        },
        end);
}

// Levels made a target: low-passed, gained around the middle (clipping
// counted), then shifted by the offset accumulator as the conversion shifts
// them.
void shapeTarget(std::vector<std::uint16_t>& target, const EncodeSettings& settings,
                 const std::vector<std::int32_t>& taps, double decibels, std::uint64_t& clipped)
{
    if (!taps.empty())
        filterInPlace(target, taps);
    const std::int64_t gain = gainFactor(decibels);
    clipped = 0;
    std::int32_t acc = 0;
    for (std::uint16_t& value : target) {
        std::int32_t gained = 0;
        if (!gainLevel(value, gain, gained))
            ++clipped;
        // The offset accumulator, as the conversion runs it.
        value = static_cast<std::uint16_t>(shiftLevel(acc, gained, settings.offset));
    }
}

// What the encoder follows: the span's levels (the conversion's own, or
// the band-limited resampler's where one is given), low-passed, gained
// around the middle (clipping counted), then shifted by the offset
// accumulator as the conversion shifts them.
std::vector<std::uint16_t> targetOf(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                                    const EncodeSettings& settings, const Span& span,
                                    const std::vector<std::int32_t>& taps, double decibels, std::uint64_t& clipped,
                                    const std::vector<std::uint16_t>* sound)
{
    const auto pitch = static_cast<std::uint32_t>(settings.pitch);
    std::vector<std::uint16_t> target;
    if (sound != nullptr) {
        target = *sound;
    } else if (!span.whole) {
        target.reserve(static_cast<std::size_t>(span.count));
    } else if (usableFormat(format) && pitch != 0) {
        // The output samples of the region, as the batch plan counts them:
        // a hint that spares the growing vector its copies (a ten-minute
        // file's target is 53 MB).
        const std::uint64_t frames = framesOf(clampToImage(region, image), format);
        target.reserve(static_cast<std::size_t>(windowsOf(frames, pitch) + 8));
    }
    if (sound == nullptr && resampledLevels(image, format, region, pitch, target)) {
        // The conversion's levels a batch at a time; the span's part of them.
        if (!span.whole) {
            const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(span.first, target.size()));
            const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(span.first + span.count, target.size()));
            target.erase(target.begin() + static_cast<std::ptrdiff_t>(end), target.end());
            target.erase(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(first));
        }
    } else if (sound == nullptr) {
        target.clear();
        eachSpanLevel(image, format, region, pitch, span,
                      [&](std::int32_t level) { target.push_back(static_cast<std::uint16_t>(level)); });
    }
    target.resize(target.size() / 8 * 8); // whole bytes: a last partial one is not written
    shapeTarget(target, settings, taps, decibels, clipped);
    return target;
}

// The conversion's rule from index start: a 1 where the target reaches
// the current index's threshold.
// A level reaches threshold j exactly when its band is at least j
// (stream.h), so the conversion's batch encoder runs it on the target's
// bands; count is a multiple of 8.
std::int32_t greedyBits(const std::uint16_t* target, std::size_t count, std::int32_t start, std::uint8_t* out)
{
    assert(count % 8 == 0);
    constexpr std::size_t block = 8192;
    std::vector<std::int8_t> bands(std::min(count, block));
    std::int32_t index = start;
    for (std::size_t from = 0; from < count; from += block) {
        const std::size_t n = std::min(block, count - from);
        for (std::size_t i = 0; i < n; ++i)
            bands[i] = static_cast<std::int8_t>(bandOf(target[from + i]));
        index = encodeBands(bands.data(), n, index, out + from / 8, true);
    }
    return index;
}

using Costs = std::array<std::int32_t, indexMax + 1>;

// The costs are 32-bit: each sample adds at most (131072 / 64)^2 = 2^22
// (batch::searchError), the cheapest is taken off every rebaseEvery
// samples, and no index is more than 63 samples of cost from the cheapest
// (2^28), so a reachable cost stays below 2^29 and unreachable marks the
// rest, far from overflow.
constexpr std::int32_t unreachable = std::int32_t{1} << 30;
constexpr std::size_t rebaseEvery = 64;

// Keeps costs far from overflow: the cheapest made 0, the unreachable kept so.
std::int32_t rebase(Costs& costs)
{
    const std::int32_t least = *std::min_element(costs.begin(), costs.end());
    for (std::int32_t& c : costs)
        c = c - least >= unreachable / 2 ? unreachable : c - least;
    return least;
}

// Samples per block: the search keeps the costs at each block's start and
// one block's ways at a time, so its memory is bounded for any length.
constexpr std::size_t searchBlock = std::size_t{1} << 16;

} // namespace

bool optimalBits(const std::uint16_t* target, std::size_t count, std::int32_t start, std::int32_t end,
                 std::uint8_t* out, std::int32_t& finalIndex, std::uint64_t* cost, std::size_t waysMax)
{
    assert(count % 8 == 0 && start >= indexMin && start <= indexMax);
    assert(end == noEndIndex || (end >= indexMin && end <= indexMax));
    const batch::Kernels& kernels = batch::selectKernels(true);
    // Aligned for the vector kernels.
    alignas(32) Costs first;
    first.fill(unreachable);
    first[static_cast<std::size_t>(start)] = 0;
    alignas(32) Costs second{};
    Costs* costs = &first;
    Costs* next = &second;
    const auto step = [&](std::size_t i) {
        const std::uint64_t ways =
            kernels.searchStep(costs->data(), next->data(), target[i] + target[i == 0 ? 0 : i - 1]);
        std::swap(costs, next);
        return ways;
    };
    // Forward: the costs at each block's start, and every way where they
    // all fit (then the backward pass needs no second search).
    const std::size_t blocks = (count + searchBlock - 1) / searchBlock;
    const bool keepAll = count <= waysMax / sizeof(std::uint64_t);
    std::vector<Costs> atBlock(blocks);
    std::vector<std::uint64_t> ways(keepAll ? count : std::min(count, searchBlock));
    std::uint64_t taken = 0; // what rebasing took off every cost
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t to = std::min(count, (b + 1) * searchBlock);
        for (std::size_t i = b * searchBlock; i < to; ++i) {
            if (i % rebaseEvery == 0) {
                taken += static_cast<std::uint64_t>(rebase(*costs));
                if (i == b * searchBlock)
                    atBlock[b] = *costs;
            }
            const std::uint64_t way = step(i);
            if (keepAll)
                ways[i] = way;
        }
    }
    // The end: the cheapest index, or the one asked for.
    std::int32_t index = start;
    if (count > 0) {
        index = static_cast<std::int32_t>(std::min_element(costs->begin(), costs->end()) - costs->begin());
        if (end != noEndIndex)
            index = end;
        if ((*costs)[static_cast<std::size_t>(index)] >= unreachable)
            return false;
    }
    const std::int32_t endCost = count > 0 ? (*costs)[static_cast<std::size_t>(index)] : 0;
    finalIndex = index;
    // Backward, a block at a time: its ways (searched again from its start
    // where they were not kept), then the path traced from the index it
    // ends on. The searches again have all they need (the block's first
    // costs, the target), so helper threads make them ahead, last block
    // first, while the path is traced.
    const auto searchAgain = [&](std::size_t b, std::uint64_t* into) {
        // The same steps and rebases as the forward pass, so the same ways.
        alignas(32) Costs at = atBlock[b];
        alignas(32) Costs after{};
        Costs* now = &at;
        Costs* then = &after;
        const std::size_t from = b * searchBlock, to = std::min(count, from + searchBlock);
        for (std::size_t i = from; i < to; ++i) {
            if (i % rebaseEvery == 0 && i != from)
                rebase(*now);
            into[i - from] = kernels.searchStep(now->data(), then->data(), target[i] + target[i == 0 ? 0 : i - 1]);
            std::swap(now, then);
        }
    };
    const HelperGrant grant(keepAll ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(blocks, helpersMax)));
    std::uint32_t helpers = grant.count;
    std::vector<std::vector<std::uint64_t>> slots;
    try {
        slots.assign(helpers == 0 ? 0 : helpers + 2, std::vector<std::uint64_t>(searchBlock));
    } catch (const std::bad_alloc&) {
        helpers = 0; // searched again here, as without threads
        slots.clear();
    }
    batch::Ahead ahead(blocks, slots.size(), helpers, [&](std::uint64_t n, std::size_t s) {
        searchAgain(blocks - 1 - static_cast<std::size_t>(n), slots[s].data());
        return true;
    });
    std::fill(out, out + count / 8, std::uint8_t{0});
    for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t from = b * searchBlock;
        const std::size_t to = std::min(count, from + searchBlock);
        const std::uint64_t n = blocks - 1 - b;
        const std::uint64_t* blockWays = ways.data();
        if (keepAll)
            blockWays = ways.data() + from;
        else if (ahead.running())
            blockWays = slots[ahead.wait(n)].data();
        else
            searchAgain(b, ways.data());
        for (std::size_t i = to; i-- > from;) {
            const bool below = ((blockWays[i - from] >> index) & 1) != 0;
            // The bit that led into index, and the index before it.
            const bool up = index == indexMax || (index != indexMin && below);
            if (up)
                out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
            if (index == indexMin)
                index = below ? indexMin : indexMin + 1;
            else if (index == indexMax)
                index = below ? indexMax - 1 : indexMax;
            else
                index = below ? index - 1 : index + 1;
        }
        if (ahead.running())
            ahead.release(n);
    }
    assert(count == 0 || index == start);
    if (cost != nullptr)
        *cost = taken + static_cast<std::uint64_t>(endCost);
    return true;
}

std::string settingsProblem(const EncodeSettings& settings)
{
    const auto isIndex = [](std::int32_t i) { return i >= indexMin && i <= indexMax; };
    if (!isIndex(settings.startIndex))
        return "a start index from 0 to 63";
    if (settings.endIndex != noEndIndex && !isIndex(settings.endIndex))
        return "an end index from 0 to 63";
    if (settings.loop && settings.endIndex != noEndIndex && settings.endIndex != settings.startIndex)
        return "a loop ends on its start index: no other end index";
    // Every byte is 8 steps of one index each, so a stream ends on an index
    // of its start's parity unless it is held at 0 or 63 on the way: a jump
    // to the rail and back, heard as a click, is never made to meet an end.
    if (settings.endIndex != noEndIndex && (settings.endIndex - settings.startIndex) % 2 != 0)
        return "a stream of whole bytes from index " + std::to_string(settings.startIndex) +
               " ends on an index of the same parity: end on " +
               (settings.endIndex == indexMin ? std::to_string(indexMin + 1)
                : settings.endIndex == indexMax
                    ? std::to_string(indexMax - 1)
                    : std::to_string(settings.endIndex - 1) + " or " + std::to_string(settings.endIndex + 1)) +
               ", or start from " +
               std::to_string(settings.startIndex == indexMax ? indexMax - 1 : settings.startIndex + 1);
    if (!settings.gainAuto &&
        !(settings.gainDecibels >= SONBIT_GAIN_MIN_DB && settings.gainDecibels <= SONBIT_GAIN_MAX_DB))
        return "a gain from -60 to 60 dB";
    static_assert(SONBIT_GAIN_MIN_DB == -60 && SONBIT_GAIN_MAX_DB == 60, "the reason names the range");
    return {};
}

namespace {

// The sound at each output sample of the span, as the band-limited
// resampler has it.
std::vector<std::uint16_t> soundOf(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                                   std::uint32_t pitch, const Span& span)
{
    const SincResampler resampler(image, format, region, pitch);
    std::vector<std::uint16_t> sound;
    if (!span.whole) {
        sound.resize(static_cast<std::size_t>(span.count));
    } else if (usableFormat(format) && pitch != 0) {
        // Every output sample of the region, as the conversion counts them.
        sound.resize(static_cast<std::size_t>(windowsOf(framesOf(clampToImage(region, image), format), pitch)));
#ifndef NDEBUG
        std::uint64_t counted = 0;
        eachLevel(image, format, region, pitch, [&](std::int32_t) { ++counted; });
        assert(counted == sound.size());
#endif
    }
    resampler.levels(span.first, sound.size(), sound.data());
    return sound;
}

// Streams of size bytes from index start (one, or two that share the
// sound's filtering) against the sound of the output samples they cover.
std::array<QualityFigure, 2> measureAgainst(const std::vector<std::uint16_t>& sound, std::int32_t start,
                                            std::size_t size, const std::uint8_t* stream,
                                            const std::uint8_t* other = nullptr)
{
    const std::size_t streams = other != nullptr ? 2 : 1;
    const std::uint8_t* bits[2] = {stream, other};
    QualityMeasure measure(streams);
    std::int32_t index[2] = {start, start};
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(sound.size(), 8 * std::uint64_t{size}));
    constexpr std::size_t block = 4096;
    std::vector<std::int32_t> decoded(streams * block);
    const std::int32_t* decodedOf[2] = {decoded.data(), decoded.data() + (streams - 1) * block};
    for (std::size_t from = 0; from < count; from += block) {
        const std::size_t n = std::min(block, count - from);
        for (std::size_t k = 0; k < streams; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                index[k] = nextIndex(index[k], streamBit(bits[k], from + i));
                decoded[k * block + i] = thresholds[static_cast<std::size_t>(index[k])];
            }
        }
        measure.addMany(sound.data() + from, decodedOf, n);
    }
    std::array<QualityFigure, 2> figures{};
    for (std::size_t k = 0; k < streams; ++k) {
        figures[k].ratio = measure.ratio(k);
        figures[k].decibels = measure.finish(k);
    }
    return figures;
}

} // namespace

QualityFigure streamQuality(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                            const EncodeSettings& settings, const std::uint8_t* stream, std::size_t size)
{
    assert(settings.pitch != 0);                                   // the API's door made 0 PITCH 100
    const auto pitch = static_cast<std::uint32_t>(settings.pitch); // a negative PITCH is a window wider than any file
    const Span span = spanOf(image, format, region, pitch, settings.trim);
    return measureAgainst(soundOf(image, format, region, pitch, span), settings.startIndex, size, stream)[0];
}

void gainSearchRange(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                     const EncodeSettings& settings, double& low, double& high)
{
    assert(settings.pitch != 0);                                   // the API's door made 0 PITCH 100
    const auto pitch = static_cast<std::uint32_t>(settings.pitch); // a negative PITCH is a window wider than any file
    const Span span = spanOf(image, format, region, pitch, settings.trim);
    std::int64_t peak = 0;
    eachSpanLevel(image, format, region, pitch, span,
                  [&](std::int32_t level) { peak = std::max<std::int64_t>(peak, std::abs(level - middleLevel)); });
    // The largest gain on the step grid that keeps the peak within full
    // scale, found by the same fixed arithmetic as the gain itself (no
    // logarithm, whose last bit differs between systems).
    double atPeak = 0;
    if (peak > 0) {
        atPeak = SONBIT_GAIN_MIN_DB;
        for (double g = SONBIT_GAIN_MAX_DB; g >= SONBIT_GAIN_MIN_DB; g -= autoGainStep) {
            if (static_cast<double>(peak) * decibelsToFactor(g) <= middleLevel - 1.0) {
                atPeak = g;
                break;
            }
        }
    }
    low = std::max<double>(SONBIT_GAIN_MIN_DB, atPeak - autoGainBelowPeak);
    high = std::min<double>(SONBIT_GAIN_MAX_DB, atPeak + autoGainAbovePeak);
}

std::int64_t gainFactor(double decibels)
{
    // 0 dB is exactly 65536, which leaves each level as it is.
    return std::llround(decibelsToFactor(decibels) * 65536);
}

bool gainLevel(std::int32_t level, std::int64_t factor, std::int32_t& gained)
{
    const std::int64_t scaled = middleLevel + (((level - std::int64_t{middleLevel}) * factor + 32768) >> 16);
    gained = static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, 0, levelMax));
    return scaled == gained;
}

bool encodingAtRest(const EncodeSettings& s)
{
    return s.encoder == Encoder::greedy && !s.gainAuto && s.gainDecibels == 0 && s.lowpassHertz == 0 &&
           s.startIndex == indexStart && s.endIndex == noEndIndex && !s.loop && !s.trim;
}

Outcome encodeImage(const FileImage& image, const SampleFormat& format, const DataRegion& region,
                    std::uint32_t sampleRate, const EncodeSettings& wanted, EncodeResult& result, std::string& reason)
{
    EncodeSettings settings = wanted;
    assert(settings.pitch != 0);                                   // the API's door made 0 PITCH 100
    const auto pitch = static_cast<std::uint32_t>(settings.pitch); // a negative PITCH is a window wider than any file
    result = EncodeResult{};
    result.outputRate = static_cast<double>(sampleRate) * 100.0 / pitch;
    const Span span = spanOf(image, format, region, pitch, settings.trim);
    result.trimmedStart = span.first;
    result.trimmedEnd = span.whole ? 0 : span.total - span.first - span.count;
    std::vector<std::int32_t> taps;
    if (settings.lowpassHertz != 0 && static_cast<double>(settings.lowpassHertz) < result.outputRate / 2)
        taps = lowpassTaps(static_cast<double>(settings.lowpassHertz) / result.outputRate, 31);
    const std::int32_t end = settings.loop ? settings.startIndex : settings.endIndex;
    // The optimal encoder follows its target within the band the measure
    // hears: what lies above a quarter of the output rate is filtered out of
    // the target, so that the search spends no steps on it.
    const std::vector<std::int32_t> band =
        settings.encoder == Encoder::optimal ? bandTaps() : std::vector<std::int32_t>{};
    // It follows the sound as the band-limited resampler has it, centred on
    // each output sample's time; the greedy encoder keeps the conversion's
    // own levels, and so its bytes.
    // The sound once: the measure of every stream tried, and the optimal
    // target, read it.
    const std::vector<std::uint16_t> sound =
        settings.measure ? soundOf(image, format, region, pitch, span) : std::vector<std::uint16_t>{};
    std::size_t count = 0;

    // One encoding at one gain: its stream, end index and clipped count.
    // (counts: it notes its number of samples in count; one made beside
    // another on a thread of its own does not.)
    const auto encodeOnce = [&](double decibels, EncodeResult& into, Encoder encoder, bool counts) {
        const bool optimal = encoder == Encoder::optimal;
        std::vector<std::uint16_t> target =
            targetOf(image, format, region, settings, span, taps, decibels, into.clipped, optimal ? &sound : nullptr);
        if (optimal)
            filterInPlace(target, band);
        const std::size_t n = target.size();
        if (counts)
            count = n;
        into.gainDecibels = decibels;
        into.encoder = encoder;
        into.stream.assign(n / 8, 0);
        if (optimal)
            return optimalBits(target.data(), n, settings.startIndex, end, into.stream.data(), into.finalIndex);
        // Greedy; an end asked for is met by searching the last stretch
        // from where the greedy bits left the index.
        const std::size_t tail = end == noEndIndex ? 0 : std::min<std::size_t>(n, 1024);
        into.finalIndex = greedyBits(target.data(), n - tail, settings.startIndex, into.stream.data());
        if (tail == 0)
            return true;
        return optimalBits(target.data() + (n - tail), tail, into.finalIndex, end, into.stream.data() + (n - tail) / 8,
                           into.finalIndex);
    };
    // One encoding at one gain: its stream, end index and clipped count;
    // false when the stream does not end on the index asked for (one of
    // fewer than 8 samples has no bit to move it).
    const auto encodeAt = [&](double decibels, EncodeResult& into, Encoder encoder, bool counts = true) {
        return encodeOnce(decibels, into, encoder, counts) && (end == noEndIndex || into.finalIndex == end);
    };
    const auto measured = [&](EncodeResult& into) {
        const QualityFigure figure =
            measureAgainst(sound, settings.startIndex, into.stream.size(), into.stream.data())[0];
        into.quality = figure.decibels;
        into.qualityRatio = figure.ratio;
    };

    const bool optimal = settings.encoder == Encoder::optimal;
    // The optimal stream and the greedy one at the same gain, measured
    // together (they share the sound's filtering); the better is kept.
    EncodeResult greedy;
    bool greedyMeasured = false;
    // (made: the greedy stream was made already, and whether it ends as asked.)
    const auto measuredWithGreedy = [&](EncodeResult& into, std::optional<bool> made = std::nullopt) {
        if (!(made ? *made : encodeAt(into.gainDecibels, greedy, Encoder::greedy)) ||
            greedy.stream.size() != into.stream.size()) {
            measured(into);
            return;
        }
        const std::array<QualityFigure, 2> figures =
            measureAgainst(sound, settings.startIndex, into.stream.size(), into.stream.data(), greedy.stream.data());
        into.quality = figures[0].decibels;
        into.qualityRatio = figures[0].ratio;
        greedy.quality = figures[1].decibels;
        greedy.qualityRatio = figures[1].ratio;
        greedyMeasured = true;
    };

    EncodeResult best;
    if (!settings.gainAuto) {
        // A long sample's greedy stream is made beside the search, on a
        // thread of its own where there are threads.
        std::optional<bool> greedyMade;
        bool greedyFailed = false;
        std::thread beside;
        const HelperGrant besideGrant(optimal && sound.size() >= besideFrom ? 1 : 0);
        if (besideGrant.count > 0) {
            try {
                beside = std::thread([&] {
                    try {
                        greedyMade = encodeAt(settings.gainDecibels, greedy, Encoder::greedy, false);
                    } catch (const std::bad_alloc&) {
                        greedyFailed = true;
                    }
                });
            } catch (const std::system_error&) {
            }
        }
        const bool made = encodeAt(settings.gainDecibels, best, settings.encoder);
        if (beside.joinable())
            beside.join();
        if (greedyFailed)
            throw std::bad_alloc();
        if (!made) {
            reason = "end index: no stream of " + std::to_string(count) + " samples from index " +
                     std::to_string(settings.startIndex) + " ends on index " + std::to_string(end);
            return Outcome::badArgument;
        }
        if (optimal)
            measuredWithGreedy(best, greedyMade);
        else if (settings.measure)
            measured(best);
    } else {
        // A search, not a peak rule: each gain's measure, every 3 dB, then
        // 1.5 and 0.75 dB either side of the best. Ties keep the first.
        double low = 0, high = 0;
        gainSearchRange(image, format, region, settings, low, high);
        // tried(dB) gives a gain's source energy / residual, or 0 where no
        // stream ends as asked; the gain with the most.
        const auto searched = [&](const auto& tried) {
            double bestGain = 0, bestRatio = -1;
            const auto tryGain = [&](double decibels) {
                const double ratio = tried(decibels);
                if (ratio > bestRatio) {
                    bestRatio = ratio;
                    bestGain = decibels;
                }
            };
            for (double decibels = low; decibels <= high; decibels += autoGainStep)
                tryGain(decibels);
            for (const double step : {1.5, 0.75}) {
                const double centre = bestGain;
                tryGain(centre - step);
                tryGain(centre + step);
            }
            return bestGain;
        };
        bool found = false;
        const std::size_t samples = sound.size() / 8 * 8;
        if (samples > proxyMinimum) {
            // A long sample searches on a part of itself: every 8th block of
            // its levels, encoded and measured as one sample; then one
            // encoding of the whole at the gain found.
            std::vector<std::uint16_t> levels;
            if (optimal) {
                levels = sound;
            } else {
                levels.reserve(sound.size());
                eachSpanLevel(image, format, region, pitch, span,
                              [&](std::int32_t level) { levels.push_back(static_cast<std::uint16_t>(level)); });
            }
            std::vector<std::uint16_t> partLevels, partSound;
            for (std::size_t from = 0; from + proxyBlock <= samples; from += proxyEvery * proxyBlock) {
                partLevels.insert(partLevels.end(), levels.begin() + static_cast<std::ptrdiff_t>(from),
                                  levels.begin() + static_cast<std::ptrdiff_t>(from + proxyBlock));
                partSound.insert(partSound.end(), sound.begin() + static_cast<std::ptrdiff_t>(from),
                                 sound.begin() + static_cast<std::ptrdiff_t>(from + proxyBlock));
            }
            levels = {};
            std::vector<std::uint8_t> bits(partLevels.size() / 8);
            const double gain = searched([&](double decibels) {
                std::vector<std::uint16_t> target = partLevels;
                std::uint64_t clipped = 0;
                shapeTarget(target, settings, taps, decibels, clipped);
                std::fill(bits.begin(), bits.end(), std::uint8_t{0});
                std::int32_t index = settings.startIndex;
                if (optimal) {
                    filterInPlace(target, band);
                    optimalBits(target.data(), target.size(), settings.startIndex, noEndIndex, bits.data(), index);
                } else {
                    greedyBits(target.data(), target.size(), settings.startIndex, bits.data());
                }
                return measureAgainst(partSound, settings.startIndex, bits.size(), bits.data())[0].ratio;
            });
            found = encodeAt(gain, best, settings.encoder);
            if (found)
                measured(best);
        } else {
            std::optional<EncodeResult> top;
            searched([&](double decibels) {
                EncodeResult candidate;
                if (!encodeAt(decibels, candidate, settings.encoder))
                    return -1.0; // never taken over a stream
                measured(candidate);
                const double ratio = candidate.qualityRatio;
                if (!top || ratio > top->qualityRatio)
                    top = std::move(candidate);
                return ratio;
            });
            found = top.has_value();
            if (found)
                best = std::move(*top);
        }
        if (!found) {
            reason = "end index: no stream of " + std::to_string(count) + " samples from index " +
                     std::to_string(settings.startIndex) + " ends on index " + std::to_string(end);
            return Outcome::badArgument;
        }
    }
    // Never worse than the greedy encoder at the same gain: where the
    // search's stream measures below the greedy one's (a lone click it
    // meets early), the greedy stream is kept, and the result says so.
    if (optimal) {
        if (!greedyMeasured && encodeAt(best.gainDecibels, greedy, Encoder::greedy)) {
            measured(greedy);
            greedyMeasured = true;
        }
        if (greedyMeasured && greedy.qualityRatio > best.qualityRatio)
            best = std::move(greedy);
    }
    best.outputRate = result.outputRate;
    best.trimmedStart = result.trimmedStart;
    best.trimmedEnd = result.trimmedEnd;
    result = std::move(best);
    return Outcome::converted;
}

} // namespace sonbit
