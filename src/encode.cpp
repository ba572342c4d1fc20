#include "encode.h"

#include "batch/ahead.h"
#include "batch/run.h"
#include "convert.h"
#include "kernels/kernels.h"
#include "kernels/scratch.h"
#include "numbers.h"
#include "quality.h"
#include "sinc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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
void eachLevel(const CheckedWav& wav, std::uint32_t pitch, Each&& each, std::uint64_t limit = UINT64_MAX)
{
    if (!usableFormat(wav.format) || pitch == 0)
        return;
    const CheckedWav bounded = boundedWav(wav);
    Resampler resampler{bounded.region.start, 0};
    for (std::uint64_t n = 0; n < limit && !atEnd(resampler, bounded.region); ++n)
        each(nextLevel(resampler, bounded, pitch));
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

// Whether a level is silence to --trim.
bool loud(std::int32_t level)
{
    return level - middleLevel >= trimThreshold || middleLevel - level >= trimThreshold;
}

// The span of total output samples from their loud ones' first and one
// past the last (firstLoud UINT64_MAX for none).
Span trimmedSpan(std::uint64_t total, std::uint64_t firstLoud, std::uint64_t lastLoud)
{
    Span span;
    span.whole = false;
    span.total = total;
    if (firstLoud == UINT64_MAX)
        return span; // all silence: nothing left
    span.first = firstLoud;
    // Whole bytes: the last loud sample's byte kept where the file goes on.
    span.count = (lastLoud - firstLoud + 7) / 8 * 8;
    if (span.first + span.count > span.total)
        span.count -= 8;
    return span;
}

// The span of an exact step: trimmed by the band-limited resampler's
// levels, which are the levels both encoders follow there.
Span exactSpanOf(const CheckedWav& wav, const OutputStep& step)
{
    const SincResampler resampler(wav, step);
    const std::uint64_t total = outputsOf(resampler.frameCount, step);
    std::uint64_t firstLoud = UINT64_MAX, lastLoud = 0;
    std::vector<std::uint16_t> piece;
    for (std::uint64_t from = 0; from < total; from += 65536) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(65536, total - from)));
        resampler.levels(from, piece.size(), piece.data());
        for (std::size_t k = 0; k < piece.size(); ++k) {
            if (loud(piece[k])) {
                firstLoud = std::min(firstLoud, from + k);
                lastLoud = from + k + 1;
            }
        }
    }
    return trimmedSpan(total, firstLoud, lastLoud);
}

Span spanOf(const CheckedWav& wav, const OutputStep& step, bool trim)
{
    if (!trim)
        return Span{}; // no pass needed
    if (step.exact != 0)
        return exactSpanOf(wav, step);
    std::uint64_t total = 0, firstLoud = UINT64_MAX, lastLoud = 0;
    eachLevel(wav, step.pitch, [&](std::int32_t level) {
        if (loud(level)) {
            firstLoud = std::min(firstLoud, total);
            lastLoud = total + 1;
        }
        ++total;
    });
    return trimmedSpan(total, firstLoud, lastLoud);
}

// Samples a target is made, searched and measured in at a time: the
// search keeps the costs at each block's start and one block's ways at a
// time, so its memory is bounded for any length.
constexpr std::size_t searchBlock = std::size_t{1} << 16;

// The span's levels a piece at a time: count of them from index first of
// the span on; false when there is no memory for it. Called on several
// threads at once.
using LevelsAt = std::function<bool(std::uint64_t first, std::size_t count, std::uint16_t* out)>;

// What the encoder follows, made a block of searchBlock samples at a time
// from its levels (the conversion's own, or the band-limited resampler's):
// low-passed, gained around the middle (clipping counted), shifted by the
// offset accumulator as the conversion shifts them, and for the optimal
// encoder low-passed again to the band the measure hears. The ends are
// held, as filterInPlace holds them over the whole target.
struct TargetPlan {
    LevelsAt levels;
    std::size_t count = 0; // target samples, whole bytes
    FoldedTaps lowpass;
    std::size_t lowHalf = 0; // 0 for no low-pass
    std::int64_t gain = 65536;
    std::int32_t sourceMiddle = middleLevel; // the source level the gain is taken around
    std::int32_t targetMiddle = middleLevel; // and where it goes
    // The linear model's level for each level heard, where the chip's
    // curve is followed (applied last); null for the linear model.
    const std::array<std::uint16_t, levelMax + 1>* heard = nullptr;
    std::int32_t offset = 0;
    FoldedTaps band;
    std::size_t bandHalf = 0; // 0 for no band
    // The offset accumulator before the first sample each block shifts,
    // noted as the blocks are first made, in order.
    std::vector<std::int32_t> accAt;
    std::atomic<std::uint64_t> clipped{0}; // counted as the blocks are first made

    std::size_t blocks() const { return (count + searchBlock - 1) / searchBlock; }
};

} // namespace

std::int32_t targetMiddleOf(const EncodeSettings& settings)
{
    return settings.output == Output::chip ? chipLevelBetween(indexStart) : middleLevel;
}

namespace {

std::unique_ptr<TargetPlan> targetPlan(LevelsAt levels, std::size_t count, const EncodeSettings& settings,
                                       const std::vector<std::int32_t>& taps, double decibels, bool band,
                                       std::int32_t sourceMiddle)
{
    auto plan = std::make_unique<TargetPlan>();
    plan->levels = std::move(levels);
    plan->count = count / 8 * 8; // whole bytes: a last partial one is not written
    plan->sourceMiddle = sourceMiddle;
    plan->targetMiddle = targetMiddleOf(settings);
    if (settings.output == Output::chip)
        plan->heard = &chipTargetLevels();
    if (!taps.empty()) {
        plan->lowpass = foldedTaps(taps);
        plan->lowHalf = taps.size() / 2;
    }
    plan->gain = gainFactor(decibels);
    plan->offset = settings.offset;
    if (band) {
        const std::vector<std::int32_t> bandFilter = bandTaps();
        plan->band = foldedTaps(bandFilter);
        plan->bandHalf = bandFilter.size() / 2;
    }
    plan->accAt.assign(std::max<std::size_t>(plan->blocks(), 1), 0);
    return plan;
}

// Where the chip's curve is followed, each of count target levels as the
// linear model's level of the index heard there: last, so that the band
// and the gain act on what is heard.
void followHeard(const TargetPlan& plan, std::uint16_t* levels, std::size_t count)
{
    if (plan.heard == nullptr)
        return;
    for (std::size_t i = 0; i < count; ++i)
        levels[i] = (*plan.heard)[levels[i]];
}

// Block b of the target into out: out[k] = t[from - 1 + k] for k = 0 ..
// to - from, t[-1] standing for t[0]. ordered: the block's first making,
// in block order (turns, where given, keeps that order across helpers),
// which notes the next block's accumulator and counts the clipped samples.
bool makeTarget(TargetPlan& plan, std::size_t b, std::uint16_t* out, bool ordered, batch::Ahead* turns)
{
    const std::size_t count = plan.count;
    const std::size_t from = b * searchBlock, to = std::min(count, from + searchBlock);
    assert(from < to);
    const std::size_t hB = plan.bandHalf, hL = plan.lowHalf;
    // The target from jLo, the shifted levels its band reads, and the
    // levels their low-pass reads, each within the target.
    const std::size_t jLo = from == 0 ? 0 : from - 1;
    const std::size_t sLo = jLo > hB ? jLo - hB : 0, sHi = std::min(count, to + hB);
    const std::size_t lLo = sLo > hL ? sLo - hL : 0, lHi = std::min(count, sHi + hL);
    const auto held = [&](std::size_t lo, std::size_t k, std::size_t reach) {
        // Index lo - reach + k, the ends held.
        const std::int64_t i = static_cast<std::int64_t>(lo + k) - static_cast<std::int64_t>(reach);
        return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(count) - 1));
    };
    // Each thread's buffers kept from block to block: fresh ones each time
    // would be fresh pages each time.
    struct LevelsTag;
    struct ShapedTag;
    struct WindowTag;
    struct SumsTag;
    std::vector<std::uint16_t>& levels = batch::threadScratch<std::uint16_t, LevelsTag>();
    std::vector<std::uint16_t>& shaped = batch::threadScratch<std::uint16_t, ShapedTag>();
    std::vector<double>& window = batch::threadScratch<double, WindowTag>();
    std::vector<double>& sums = batch::threadScratch<double, SumsTag>();
    levels.resize(lHi - lLo);
    if (!plan.levels(lLo, levels.size(), levels.data()))
        return false;
    if (hL == 0 && hB == 0 && plan.offset == 0) {
        // Nothing reads across: each target sample is its level gained.
        std::uint64_t clipped = 0;
        for (std::size_t j = jLo; j < to; ++j) {
            std::int32_t gained = 0;
            if (!gainAround(levels[j - lLo], plan.gain, plan.sourceMiddle, plan.targetMiddle, gained) && j >= from)
                ++clipped;
            out[j - jLo + (from == 0 ? 1 : 0)] = static_cast<std::uint16_t>(gained);
        }
        followHeard(plan, out + (from == 0 ? 1 : 0), to - jLo);
        if (from == 0)
            out[0] = out[1];
        if (ordered)
            plan.clipped += clipped;
        return true;
    }
    shaped.resize(sHi - sLo);
    if (hL > 0) {
        window.resize(shaped.size() + 2 * hL);
        sums.resize(shaped.size());
        for (std::size_t k = 0; k < window.size(); ++k)
            window[k] = levels[held(sLo, k, hL) - lLo];
        filterPiece(plan.lowpass, window.data() + hL, shaped.size(), sums.data(), shaped.data());
    } else {
        std::copy(levels.begin() + static_cast<std::ptrdiff_t>(sLo - lLo),
                  levels.begin() + static_cast<std::ptrdiff_t>(sHi - lLo), shaped.begin());
    }
    std::uint64_t clipped = 0;
    for (std::size_t j = sLo; j < sHi; ++j) {
        std::int32_t gained = 0;
        if (!gainAround(shaped[j - sLo], plan.gain, plan.sourceMiddle, plan.targetMiddle, gained) && j >= from &&
            j < to)
            ++clipped;
        shaped[j - sLo] = static_cast<std::uint16_t>(gained);
    }
    if (plan.offset != 0) {
        // The accumulator carries from sample to sample: the blocks take
        // their turns, each starting where the last noted.
        if (turns != nullptr && !turns->awaitTurn(b))
            return false;
        std::int32_t acc = plan.accAt[b];
        const bool last = b + 1 >= plan.blocks();
        const std::size_t nextLo = to - 1 - hB; // the next block's sLo
        for (std::size_t j = sLo; j < sHi; ++j) {
            if (ordered && !last && j == nextLo)
                plan.accAt[b + 1] = acc;
            shaped[j - sLo] = static_cast<std::uint16_t>(shiftLevel(acc, shaped[j - sLo], plan.offset));
        }
        if (turns != nullptr)
            turns->passTurn(b + 1);
    }
    std::uint16_t* into = out + (from == 0 ? 1 : 0);
    if (hB > 0) {
        const std::size_t outputs = to - jLo;
        window.resize(outputs + 2 * hB);
        sums.resize(outputs);
        for (std::size_t k = 0; k < window.size(); ++k)
            window[k] = shaped[held(jLo, k, hB) - sLo];
        filterPiece(plan.band, window.data() + hB, outputs, sums.data(), into);
    } else {
        std::copy(shaped.begin() + static_cast<std::ptrdiff_t>(jLo - sLo),
                  shaped.begin() + static_cast<std::ptrdiff_t>(to - sLo), into);
    }
    followHeard(plan, into, to - jLo);
    if (from == 0)
        out[0] = out[1];
    if (ordered)
        plan.clipped += clipped;
    return true;
}

// Items 0 .. items - 1 made into slots (copies of prototype) by make(item,
// slot, turns), on helpers ahead of the taker where there are any (turns
// then orders them), and given to take(item, slot) in order. Throws
// bad_alloc where an item could not be made.
template <typename Slot, typename Make, typename Take>
void eachAhead(std::size_t items, const Slot& prototype, std::uint32_t helpersWanted, Make&& make, Take&& take)
{
    if (items == 0)
        return;
    const HelperGrant grant(static_cast<std::uint32_t>(std::min<std::size_t>(helpersWanted, items - 1)));
    std::vector<Slot> slots;
    std::uint32_t helpers = grant.count;
    try {
        slots.assign(helpers == 0 ? 1 : helpers + 2, prototype);
    } catch (const std::bad_alloc&) {
        helpers = 0;
        slots.assign(1, prototype);
    }
    std::atomic<bool> failed{false};
    batch::Ahead ahead(items, slots.size(), helpers, [&](std::uint64_t n, std::size_t s) {
        try {
            if (!make(static_cast<std::size_t>(n), slots[s], &ahead))
                failed = true;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        return true; // marked made, so that the taker wakes and sees the failure
    });
    for (std::size_t n = 0; n < items; ++n) {
        if (ahead.running()) {
            const std::size_t s = ahead.wait(n);
            if (failed)
                throw std::bad_alloc();
            take(n, static_cast<const Slot&>(slots[s]));
            ahead.release(n);
        } else {
            if (!make(n, slots[0], nullptr))
                throw std::bad_alloc();
            take(n, static_cast<const Slot&>(slots[0]));
        }
    }
}

// job(i, together) for i = 0 .. count - 1, on this thread and up to count - 1
// helpers at once (together: how many run side by side); returns when all
// are done. Rethrows bad_alloc where a job ran out of memory.
template <typename Job> void eachAtOnce(std::size_t count, Job&& job)
{
    if (count == 0)
        return;
    const HelperGrant grant(static_cast<std::uint32_t>(std::min<std::size_t>(count - 1, helpersMax)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    std::size_t together = 1;
    const auto work = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                job(i, together);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    };
    // How many run is known before any starts; a thread that cannot be
    // started leaves its jobs to the others.
    together += threadsBuilt ? grant.count : 0;
    try {
        for (std::uint32_t h = 0; h < grant.count && threadsBuilt; ++h)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (failed)
        throw std::bad_alloc();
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

// Where the search reads its target: block b into out, as makeTarget
// gives it (ordered and turns as there).
using TargetMaker = std::function<bool(std::size_t b, std::uint16_t* out, bool ordered, batch::Ahead* turns)>;

TargetMaker makerOf(TargetPlan& plan)
{
    return [&plan](std::size_t b, std::uint16_t* out, bool ordered, batch::Ahead* turns) {
        return makeTarget(plan, b, out, ordered, turns);
    };
}

// optimalBits on a target made a block at a time: the forward pass takes
// the blocks made ahead on helpers; the way back makes each block again
// where its ways were not kept.
bool searchBits(const TargetMaker& make, std::size_t count, std::int32_t start, std::int32_t end, std::uint8_t* out,
                std::int32_t& finalIndex, std::uint64_t* cost, std::size_t waysMax)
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
    // Forward: the costs at each block's start, and every way where they
    // all fit (then the backward pass needs no second search).
    const std::size_t blocks = (count + searchBlock - 1) / searchBlock;
    const bool keepAll = count <= waysMax / sizeof(std::uint64_t);
    std::vector<Costs> atBlock(blocks);
    std::vector<std::uint64_t> ways(keepAll ? count : 0);
    std::uint64_t taken = 0; // what rebasing took off every cost
    eachAhead(
        blocks, std::vector<std::uint16_t>(searchBlock + 1), helpersMax,
        [&](std::size_t b, std::vector<std::uint16_t>& block, batch::Ahead* turns) {
            return make(b, block.data(), true, turns);
        },
        [&](std::size_t b, const std::vector<std::uint16_t>& block) {
            const std::uint16_t* t = block.data();
            const std::size_t from = b * searchBlock, to = std::min(count, from + searchBlock);
            for (std::size_t i = from; i < to; ++i) {
                if (i % rebaseEvery == 0) {
                    taken += static_cast<std::uint64_t>(rebase(*costs));
                    if (i == from)
                        atBlock[b] = *costs;
                }
                // t[k] is target sample from - 1 + k.
                const std::uint64_t way =
                    kernels.searchStep(costs->data(), next->data(), t[i - from + 1] + t[i - from]);
                std::swap(costs, next);
                if (keepAll)
                    ways[i] = way;
            }
        });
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
    // costs, its target made again), so helper threads make them ahead,
    // last block first, while the path is traced.
    struct Again {
        std::vector<std::uint64_t> ways;
        std::vector<std::uint16_t> target;
    };
    const auto searchAgain = [&](std::size_t b, Again& into) {
        if (!make(b, into.target.data(), false, nullptr))
            return false;
        const std::uint16_t* t = into.target.data();
        // The same steps and rebases as the forward pass, so the same ways.
        alignas(32) Costs at = atBlock[b];
        alignas(32) Costs after{};
        Costs* now = &at;
        Costs* then = &after;
        const std::size_t from = b * searchBlock, to = std::min(count, from + searchBlock);
        for (std::size_t i = from; i < to; ++i) {
            if (i % rebaseEvery == 0 && i != from)
                rebase(*now);
            into.ways[i - from] = kernels.searchStep(now->data(), then->data(), t[i - from + 1] + t[i - from]);
            std::swap(now, then);
        }
        return true;
    };
    const HelperGrant grant(keepAll ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(blocks, helpersMax)));
    std::uint32_t helpers = grant.count;
    std::vector<Again> slots;
    if (!keepAll) {
        try {
            slots.resize(helpers == 0 ? 1 : helpers + 2);
            for (Again& slot : slots) {
                slot.ways.resize(searchBlock);
                slot.target.resize(searchBlock + 1);
            }
        } catch (const std::bad_alloc&) {
            helpers = 0; // searched again here, as without threads
            slots.resize(1);
        }
    }
    std::atomic<bool> failed{false};
    batch::Ahead ahead(
        blocks, helpers == 0 ? 0 : slots.size(), helpers,
        [&](std::uint64_t n, std::size_t s) {
            try {
                if (!searchAgain(blocks - 1 - static_cast<std::size_t>(n), slots[s]))
                    failed = true;
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            return true;
        },
        /*takerHelps=*/true); // the trace is light: this thread searches between blocks too
    std::fill(out, out + count / 8, std::uint8_t{0});
    for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t from = b * searchBlock;
        const std::size_t to = std::min(count, from + searchBlock);
        const std::uint64_t n = blocks - 1 - b;
        const std::uint64_t* blockWays = nullptr;
        if (keepAll) {
            blockWays = ways.data() + from;
        } else if (ahead.running()) {
            blockWays = slots[ahead.wait(n)].ways.data();
            if (failed)
                throw std::bad_alloc();
        } else {
            if (!searchAgain(b, slots[0]))
                throw std::bad_alloc();
            blockWays = slots[0].ways.data();
        }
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

} // namespace

StreamBytes::StreamBytes(StreamBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

StreamBytes& StreamBytes::operator=(StreamBytes&& other) noexcept
{
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

StreamBytes::~StreamBytes()
{
    std::free(data_);
}

void StreamBytes::assignZeros(std::size_t count)
{
    std::free(release());
    if (count == 0)
        return;
    data_ = static_cast<std::uint8_t*>(std::calloc(count, 1));
    if (data_ == nullptr)
        throw std::bad_alloc();
    size_ = count;
}

std::uint8_t* StreamBytes::release()
{
    size_ = 0;
    return std::exchange(data_, nullptr);
}

bool optimalBits(const std::uint16_t* target, std::size_t count, std::int32_t start, std::int32_t end,
                 std::uint8_t* out, std::int32_t& finalIndex, std::uint64_t* cost, std::size_t waysMax)
{
    const TargetMaker fromArray = [&](std::size_t b, std::uint16_t* block, bool, batch::Ahead*) {
        const std::size_t from = b * searchBlock, to = std::min(count, from + searchBlock);
        block[0] = target[from == 0 ? 0 : from - 1];
        std::copy(target + from, target + to, block + 1);
        return true;
    };
    return searchBits(fromArray, count, start, end, out, finalIndex, cost, waysMax);
}

std::string settingsProblem(const EncodeSettings& settings)
{
    if (!(settings.rateHertz == 0 || (std::isfinite(settings.rateHertz) && settings.rateHertz > 0)))
        return "an exact rate above 0 Hz, or 0 for the PITCH's";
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

// The output samples of the span: every one of the region, or the trimmed
// span's.
std::uint64_t spanCount(const CheckedWav& wav, const OutputStep& step, const Span& span)
{
    if (!span.whole)
        return span.count;
    if (!usableFormat(wav.format))
        return 0;
    return outputsOf(framesOf(clampToImage(wav.region, *wav.image), wav.format), step);
}

// The sound at each output sample of the span, as the band-limited
// resampler has it.
LevelsAt soundAt(const SincResampler& resampler, const Span& span)
{
    return [&resampler, first = span.first](std::uint64_t at, std::size_t count, std::uint16_t* out) {
        resampler.levels(first + at, count, out);
        return true;
    };
}

// The conversion's own level at each output sample of the span.
LevelsAt conversionAt(const PreparedConversion& prepared, const Span& span)
{
    return [&prepared, first = span.first](std::uint64_t at, std::size_t count, std::uint16_t* out) {
        return levelsAt(prepared, first + at, count, out);
    };
}

// Streams of size bytes from index start (one, or two that share the
// sound's filtering) against the sound of the output samples they cover
// (soundCount of them at most). The sound and the streams' decoded levels
// are filtered a piece at a time on helpers; the sums, whose rounding
// follows their order, are added here in order.
std::array<QualityFigure, 2> measureAgainst(const LevelsAt& sound, std::uint64_t soundCount, std::int32_t start,
                                            Output output, std::size_t size, const std::uint8_t* stream,
                                            const std::uint8_t* other = nullptr)
{
    const std::array<std::int32_t, indexMax + 1>& levelOf = heardLevels(output);
    const std::size_t streams = other != nullptr ? 2 : 1;
    const std::uint8_t* bits[2] = {stream, other};
    QualityMeasure measure(streams);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(soundCount, 8 * std::uint64_t{size}));
    const std::size_t pieces = (count + searchBlock - 1) / searchBlock;
    // Each piece decodes from lead samples before its first (whole bytes,
    // as far as the filter reaches): the index there, for each stream.
    constexpr std::size_t lead = 32;
    static_assert(lead >= measureReach && lead % 8 == 0, "whole bytes, past the filter's reach");
    const auto decodedFrom = [](std::size_t from) { return from >= lead ? from - lead : 0; };
    std::vector<std::array<std::int32_t, 2>> indexAt(pieces);
    {
        std::array<std::int32_t, 2> index{start, start};
        std::size_t byte = 0;
        for (std::size_t p = 0; p < pieces; ++p) {
            for (; byte < decodedFrom(p * searchBlock) / 8; ++byte)
                for (std::size_t k = 0; k < streams; ++k)
                    index[k] = indexAfterByte(index[k], bits[k][byte]);
            indexAt[p] = index;
        }
    }
    // Values from..to of a series that lo holds from on, read centred, the
    // ends held.
    const auto window = [count](const auto* series, std::size_t lo, std::size_t from, std::size_t to,
                                std::vector<std::int32_t>& into) {
        into.resize(to - from + 2 * measureReach);
        for (std::size_t k = 0; k < into.size(); ++k) {
            const std::int64_t i = static_cast<std::int64_t>(from + k) - static_cast<std::int64_t>(measureReach);
            into[k] = series[std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(count) - 1) -
                             static_cast<std::int64_t>(lo)];
        }
    };
    eachAhead(
        pieces, std::vector<std::int32_t>((1 + streams) * searchBlock), helpersMax,
        [&](std::size_t p, std::vector<std::int32_t>& slot, batch::Ahead*) {
            std::int32_t* filtered = slot.data();
            struct HeardTag;
            struct DecodedTag;
            struct WindowTag;
            struct SumsTag;
            std::vector<std::uint16_t>& heard = batch::threadScratch<std::uint16_t, HeardTag>();
            std::vector<std::int32_t>& decoded = batch::threadScratch<std::int32_t, DecodedTag>();
            std::vector<std::int32_t>& values = batch::threadScratch<std::int32_t, WindowTag>();
            std::vector<double>& sums = batch::threadScratch<double, SumsTag>();
            const std::size_t from = p * searchBlock, to = std::min(count, from + searchBlock);
            const std::size_t lo = from >= measureReach ? from - measureReach : 0;
            const std::size_t hi = std::min(count, to + measureReach);
            sums.resize(to - from);
            heard.resize(hi - lo);
            if (!sound(lo, heard.size(), heard.data()))
                return false;
            window(heard.data(), lo, from, to, values);
            measure.filterPiece(values.data() + measureReach, to - from, sums.data(), filtered);
            const std::size_t first = decodedFrom(from);
            decoded.resize(hi - first);
            for (std::size_t k = 0; k < streams; ++k) {
                std::int32_t index = indexAt[p][k];
                for (std::size_t i = first; i < hi; ++i) {
                    index = nextIndex(index, streamBit(bits[k], i));
                    decoded[i - first] = levelOf[static_cast<std::size_t>(index)];
                }
                window(decoded.data(), first, from, to, values);
                measure.filterPiece(values.data() + measureReach, to - from, sums.data(),
                                    filtered + (1 + k) * searchBlock);
            }
            return true;
        },
        [&](std::size_t p, const std::vector<std::int32_t>& slot) {
            const std::int32_t* filtered = slot.data();
            const std::size_t from = p * searchBlock, to = std::min(count, from + searchBlock);
            const std::int32_t* decodedOf[2] = {filtered + searchBlock, filtered + 2 * searchBlock};
            measure.addFiltered(filtered, decodedOf, to - from);
        });
    std::array<QualityFigure, 2> figures{};
    for (std::size_t k = 0; k < streams; ++k) {
        figures[k].ratio = measure.ratio(k);
        figures[k].decibels = measure.finish(k);
    }
    return figures;
}

// The greedy stream of a target in order, a piece at a time:
// take(first sample, bytes, samples). An end asked for is met by searching
// the last stretch from where the greedy bits left the index; false where
// the stream cannot end there.
template <typename Take>
bool greedyPieces(TargetPlan& plan, std::int32_t start, std::int32_t end, std::int32_t& finalIndex, Take&& take,
                  std::uint32_t helpers = helpersMax)
{
    const std::size_t n = plan.count;
    const std::size_t tail = end == noEndIndex ? 0 : std::min<std::size_t>(n, 1024);
    const std::size_t tailStart = n - tail;
    std::vector<std::uint16_t> tailTarget(tail);
    std::vector<std::uint8_t> bytes(searchBlock / 8);
    std::int32_t index = start;
    // A block's target, and its bands, made on a helper: a level reaches
    // threshold j exactly when its band is at least j (stream.h), so the
    // conversion's batch encoder runs the greedy rule on them here.
    struct Block {
        std::vector<std::uint16_t> target = std::vector<std::uint16_t>(searchBlock + 1);
        std::vector<std::int8_t> bands = std::vector<std::int8_t>(searchBlock);
    };
    eachAhead(
        plan.blocks(), Block{}, helpers,
        [&](std::size_t b, Block& block, batch::Ahead* turns) {
            if (!makeTarget(plan, b, block.target.data(), true, turns))
                return false;
            const std::size_t from = b * searchBlock, to = std::min(n, from + searchBlock);
            for (std::size_t i = 0; i < to - from; ++i)
                block.bands[i] = static_cast<std::int8_t>(bandOf(block.target[i + 1]));
            return true;
        },
        [&](std::size_t b, const Block& block) {
            const std::uint16_t* t = block.target.data();
            const std::size_t from = b * searchBlock, to = std::min(n, from + searchBlock);
            const std::size_t greedyTo = std::min(to, std::max(from, tailStart));
            if (greedyTo > from) {
                index = encodeBands(block.bands.data(), greedyTo - from, index, bytes.data(), true);
                take(from, static_cast<const std::uint8_t*>(bytes.data()), greedyTo - from);
            }
            for (std::size_t i = std::max(from, tailStart); i < to; ++i)
                tailTarget[i - tailStart] = t[i - from + 1];
        });
    finalIndex = index;
    if (tail == 0)
        return true;
    std::vector<std::uint8_t> tailBytes(tail / 8);
    if (!optimalBits(tailTarget.data(), tail, index, end, tailBytes.data(), finalIndex))
        return false;
    take(tailStart, static_cast<const std::uint8_t*>(tailBytes.data()), tail);
    return true;
}

// Samples of a long sample's part the gain is searched on: every
// proxyEvery-th block of proxyBlock samples of the first samples.
std::size_t partCount(std::size_t samples)
{
    std::size_t count = 0;
    for (std::size_t from = 0; from + proxyBlock <= samples; from += proxyEvery * proxyBlock)
        count += proxyBlock;
    return count;
}

// The levels of that part, read from the whole sample's.
LevelsAt partOf(LevelsAt whole)
{
    return [whole = std::move(whole)](std::uint64_t first, std::size_t count, std::uint16_t* out) {
        for (std::size_t done = 0; done < count;) {
            const std::uint64_t at = first + done;
            const std::uint64_t block = at / proxyBlock, within = at % proxyBlock;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(proxyBlock - within, count - done));
            if (!whole(block * proxyEvery * proxyBlock + within, n, out + done))
                return false;
            done += n;
        }
        return true;
    };
}

} // namespace

std::string rateProblem(const CheckedWav& wav, const EncodeSettings& settings)
{
    if (settings.rateHertz == 0)
        return {};
    const double step = static_cast<double>(wav.sampleRate) * static_cast<double>(exactStepUnit) / settings.rateHertz;
    if (step >= static_cast<double>(exactStepMin) && step <= static_cast<double>(exactStepMax))
        return {};
    return "an exact rate from " + std::to_string(wav.sampleRate / 128) + " to " +
           std::to_string(std::uint64_t{wav.sampleRate} * 100) + " Hz for a source of " +
           std::to_string(wav.sampleRate) + " Hz";
}

OutputStep outputStepOf(const CheckedWav& wav, const EncodeSettings& settings)
{
    assert(settings.pitch != 0); // the API's door made 0 PITCH 100
    // A negative PITCH is a window wider than any file.
    OutputStep step{static_cast<std::uint32_t>(settings.pitch), 0};
    if (settings.rateHertz != 0) {
        assert(rateProblem(wav, settings).empty());
        // Division and llround are exact to the last bit everywhere, so the
        // step is the same on every target.
        step.exact = static_cast<std::uint64_t>(std::llround(static_cast<double>(wav.sampleRate) *
                                                             static_cast<double>(exactStepUnit) / settings.rateHertz));
    }
    return step;
}

QualityFigure streamQuality(const CheckedWav& wav, const EncodeSettings& settings, const std::uint8_t* stream,
                            std::size_t size)
{
    const OutputStep step = outputStepOf(wav, settings);
    const Span span = spanOf(wav, step, settings.trim);
    const SincResampler resampler(wav, step);
    return measureAgainst(soundAt(resampler, span), spanCount(wav, step, span), settings.startIndex, settings.output,
                          size, stream)[0];
}

void gainSearchRange(const CheckedWav& wav, const EncodeSettings& settings, double& low, double& high)
{
    const OutputStep step = outputStepOf(wav, settings);
    const Span span = spanOf(wav, step, settings.trim);
    // The span's levels a piece at a time on helpers, each piece's peak
    // apart: the largest is the same in any order. They are the levels the
    // encoders follow: the conversion's, or an exact step's sound.
    const std::uint64_t total = spanCount(wav, step, span);
    PreparedConversion conversion;
    std::optional<SincResampler> resampler;
    if (step.exact != 0)
        resampler.emplace(wav, step);
    else if (total > 0 && !prepareLevels(wav, step.pitch, conversion))
        throw std::bad_alloc();
    const LevelsAt levelsOf = resampler ? soundAt(*resampler, span) : conversionAt(conversion, span);
    const auto pieces = static_cast<std::size_t>((total + searchBlock - 1) / searchBlock);
    std::vector<std::int64_t> peaks(pieces, 0);
    eachAtOnce(pieces, [&](std::size_t p, std::size_t) {
        struct LevelsTag;
        std::vector<std::uint16_t>& levels = batch::threadScratch<std::uint16_t, LevelsTag>();
        const std::uint64_t from = std::uint64_t{p} * searchBlock;
        levels.resize(static_cast<std::size_t>(std::min<std::uint64_t>(searchBlock, total - from)));
        if (!levelsOf(from, levels.size(), levels.data()))
            throw std::bad_alloc();
        for (const std::uint16_t level : levels)
            peaks[p] = std::max<std::int64_t>(peaks[p], std::abs(level - middleLevel));
    });
    const std::int64_t peak = pieces == 0 ? 0 : *std::max_element(peaks.begin(), peaks.end());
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

bool gainAround(std::int32_t level, std::int64_t factor, std::int32_t from, std::int32_t to, std::int32_t& gained)
{
    const std::int64_t scaled = to + (((level - std::int64_t{from}) * factor + 32768) >> 16);
    gained = static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, 0, levelMax));
    return scaled == gained;
}

bool gainLevel(std::int32_t level, std::int64_t factor, std::int32_t& gained)
{
    return gainAround(level, factor, middleLevel, middleLevel, gained);
}

bool encodingAtRest(const EncodeSettings& s)
{
    return s.encoder == Encoder::greedy && !s.gainAuto && s.gainDecibels == 0 && s.lowpassHertz == 0 &&
           s.startIndex == indexStart && s.endIndex == noEndIndex && !s.loop && !s.trim && s.output == Output::linear &&
           !s.centre && s.rateHertz == 0;
}

namespace {

// What the encodings of one call share: the settings, the span's output
// samples, the two ways its levels are read, the low-pass and the level
// the gain is taken around.
struct EncodeJob {
    explicit EncodeJob(const EncodeSettings& wanted) : settings(wanted) {}
    const EncodeSettings& settings;
    std::uint64_t total = 0; // output samples of the span
    // The optimal encoder follows the sound as the band-limited resampler
    // has it, centred on each output sample's time, and the measure of
    // every stream tried reads it; the greedy encoder keeps the
    // conversion's own levels, and so its bytes. Both are read a piece at
    // a time from the image, never held whole.
    LevelsAt sound;
    LevelsAt levels;
    std::vector<std::int32_t> taps;          // the low-pass, or none
    std::int32_t end = noEndIndex;           // the index the stream ends on
    std::int32_t sourceMiddle = middleLevel; // the level the gain is taken around
};

// Why no stream of the job ends as asked.
std::string noEndReason(const EncodeJob& job)
{
    return "end index: no stream of " + std::to_string(job.total / 8 * 8) + " samples from index " +
           std::to_string(job.settings.startIndex) + " ends on index " + std::to_string(job.end);
}

// The source's mean level (rounded), in the conversion's levels: the level
// a centred gain is taken around.
std::int32_t sourceMean(const LevelsAt& levels, std::uint64_t total)
{
    assert(total > 0);
    std::uint64_t sum = 0;
    std::vector<std::uint16_t> piece;
    for (std::uint64_t from = 0; from < total; from += searchBlock) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(searchBlock, total - from)));
        if (!levels(from, piece.size(), piece.data()))
            throw std::bad_alloc();
        for (const std::uint16_t level : piece)
            sum += level;
    }
    return static_cast<std::int32_t>((sum + total / 2) / total);
}

// One encoding at one gain: its stream, end index and clipped count; false
// when the stream does not end on the index asked for (one of fewer than 8
// samples has no bit to move it). The optimal encoder's target is filtered
// to the band the measure hears, so that the search spends no steps on
// what lies above a quarter of the output rate.
bool encodeAt(const EncodeJob& job, double decibels, EncodeResult& into, Encoder encoder)
{
    const EncodeSettings& settings = job.settings;
    const bool searched = encoder == Encoder::optimal;
    const std::unique_ptr<TargetPlan> plan =
        targetPlan(searched ? job.sound : job.levels, static_cast<std::size_t>(job.total), settings, job.taps, decibels,
                   searched, job.sourceMiddle);
    const std::size_t n = plan->count;
    into.gainDecibels = decibels;
    into.encoder = encoder;
    into.stream.assignZeros(n / 8);
    bool made = false;
    if (searched) {
        made = searchBits(makerOf(*plan), n, settings.startIndex, job.end, into.stream.data(), into.finalIndex, nullptr,
                          settings.waysMax);
    } else {
        made = greedyPieces(*plan, settings.startIndex, job.end, into.finalIndex,
                            [&](std::size_t first, const std::uint8_t* bytes, std::size_t samples) {
                                std::copy(bytes, bytes + samples / 8, into.stream.data() + first / 8);
                            });
    }
    into.clipped = plan->clipped;
    return made && (job.end == noEndIndex || into.finalIndex == job.end);
}

// The measure of a stream made, into its figures.
void measured(const EncodeJob& job, EncodeResult& into)
{
    const QualityFigure figure = measureAgainst(job.sound, job.total, job.settings.startIndex, job.settings.output,
                                                into.stream.size(), into.stream.data())[0];
    into.quality = figure.decibels;
    into.qualityRatio = figure.ratio;
}

// The greedy stream at a gain, measured as it is made and not kept (its
// figures, end index and clipped count in into), and with it the optimal
// stream in with where one is given, measured in the same pass (they share
// the sound's filtering). helpers: those its target blocks may be made on
// (none beside the search, which is a helper itself). False where the
// greedy stream does not end as asked; with is measured all the same.
bool greedyMeasured(const EncodeJob& job, double decibels, EncodeResult& into, std::uint32_t helpers,
                    EncodeResult* with = nullptr)
{
    const EncodeSettings& settings = job.settings;
    const std::array<std::int32_t, indexMax + 1>& levelOf = heardLevels(settings.output);
    const std::unique_ptr<TargetPlan> plan = targetPlan(job.levels, static_cast<std::size_t>(job.total), settings,
                                                        job.taps, decibels, false, job.sourceMiddle);
    assert(with == nullptr || with->stream.size() * 8 == plan->count);
    const std::size_t streams = with != nullptr ? 2 : 1;
    QualityMeasure measure(streams);
    std::int32_t index[2] = {settings.startIndex, settings.startIndex};
    std::vector<std::uint16_t> heard;
    std::vector<std::int32_t> decoded[2];
    into.gainDecibels = decibels;
    into.encoder = Encoder::greedy;
    const bool made = greedyPieces(
        *plan, settings.startIndex, job.end, into.finalIndex,
        [&](std::size_t first, const std::uint8_t* bytes, std::size_t samples) {
            heard.resize(samples);
            if (!job.sound(first, samples, heard.data()))
                throw std::bad_alloc();
            const std::uint8_t* bits[2] = {bytes, with != nullptr ? with->stream.data() + first / 8 : nullptr};
            for (std::size_t k = 0; k < streams; ++k) {
                decoded[k].resize(samples);
                for (std::size_t i = 0; i < samples; ++i) {
                    index[k] = nextIndex(index[k], streamBit(bits[k], i));
                    decoded[k][i] = levelOf[static_cast<std::size_t>(index[k])];
                }
            }
            const std::int32_t* decodedOf[2] = {decoded[0].data(), decoded[1].data()};
            measure.addMany(heard.data(), decodedOf, samples);
        },
        helpers);
    into.clipped = plan->clipped;
    if (with != nullptr && made) {
        with->qualityRatio = measure.ratio(1);
        with->quality = measure.finish(1);
    } else if (with != nullptr) {
        measured(job, *with); // the greedy pass stopped short of its last stretch
    }
    if (!made || (job.end != noEndIndex && into.finalIndex != job.end))
        return false;
    into.qualityRatio = measure.ratio(0);
    into.quality = measure.finish(0);
    return true;
}

// The greedy stream beside the encoder's, measured where it was made
// (greedyKnown: whether it ends as asked).
struct Beside {
    EncodeResult greedy;
    std::optional<bool> greedyKnown;
};

// The stream at a gain (the settings' own, or the one --gain auto found)
// into best, measured where it is optimal, a measure is asked for or the
// gain was searched. A long sample's greedy stream is measured beside the
// search, on a thread of its own where there are threads; a shorter one's
// in the same pass as the optimal stream's.
Outcome encodeAtGain(const EncodeJob& job, double decibels, EncodeResult& best, Beside& beside, std::string& reason)
{
    const EncodeSettings& settings = job.settings;
    const bool optimal = settings.encoder == Encoder::optimal;
    bool greedyFailed = false;
    std::thread thread;
    const HelperGrant besideGrant(optimal && job.total >= besideFrom ? 1 : 0);
    if (besideGrant.count > 0) {
        try {
            thread = std::thread([&] {
                try {
                    beside.greedyKnown = greedyMeasured(job, decibels, beside.greedy, 0);
                } catch (const std::bad_alloc&) {
                    greedyFailed = true;
                }
            });
        } catch (const std::system_error&) {
        }
    }
    bool made = false;
    try {
        made = encodeAt(job, decibels, best, settings.encoder);
    } catch (...) {
        if (thread.joinable())
            thread.join();
        throw;
    }
    if (thread.joinable())
        thread.join();
    if (greedyFailed)
        throw std::bad_alloc();
    if (!made) {
        reason = noEndReason(job);
        return Outcome::badArgument;
    }
    if (optimal && !beside.greedyKnown)
        beside.greedyKnown = greedyMeasured(job, best.gainDecibels, beside.greedy, helpersMax, &best);
    else if (optimal || settings.measure || settings.gainAuto)
        measured(job, best);
    return Outcome::converted;
}

// A search, not a peak rule: each gain's measure, every 3 dB from low to
// high, then 1.5 and 0.75 dB either side of the best. triedAll(gains)
// gives each gain's source energy / residual in order, or 0 (or less)
// where no stream ends as asked; the gain with the most, ties keeping the
// first.
template <typename TriedAll> double bestGain(double low, double high, const TriedAll& triedAll)
{
    double best = 0, bestRatio = -1;
    const auto tryGains = [&](const std::vector<double>& gains) {
        const std::vector<double> ratios = triedAll(gains);
        for (std::size_t i = 0; i < gains.size(); ++i) {
            if (ratios[i] > bestRatio) {
                bestRatio = ratios[i];
                best = gains[i];
            }
        }
    };
    std::vector<double> grid;
    for (double decibels = low; decibels <= high; decibels += autoGainStep)
        grid.push_back(decibels);
    tryGains(grid);
    for (const double step : {1.5, 0.75}) {
        const double centre = best;
        tryGains({centre - step, centre + step});
    }
    return best;
}

// The gain a long sample's search finds on a part of itself: every 8th
// block of its levels, encoded and measured as one sample. The gains of a
// round are tried at once on helpers, the ways the searches keep shared
// out so that together they keep no more than one would.
double gainOnAPart(const EncodeJob& job, std::size_t samples, double low, double high)
{
    const EncodeSettings& settings = job.settings;
    const bool optimal = settings.encoder == Encoder::optimal;
    const std::size_t part = partCount(samples);
    const LevelsAt partSound = partOf(job.sound);
    const LevelsAt partLevels = optimal ? partSound : partOf(job.levels);
    return bestGain(low, high, [&](const std::vector<double>& gains) {
        std::vector<double> ratios(gains.size());
        eachAtOnce(gains.size(), [&](std::size_t i, std::size_t together) {
            const std::unique_ptr<TargetPlan> plan =
                targetPlan(partLevels, part, settings, job.taps, gains[i], optimal, job.sourceMiddle);
            std::vector<std::uint8_t> bits(part / 8);
            std::int32_t index = settings.startIndex;
            if (optimal) {
                searchBits(makerOf(*plan), plan->count, settings.startIndex, noEndIndex, bits.data(), index, nullptr,
                           settings.waysMax / together);
            } else {
                greedyPieces(*plan, settings.startIndex, noEndIndex, index,
                             [&](std::size_t first, const std::uint8_t* bytes, std::size_t n) {
                                 std::copy(bytes, bytes + n / 8, bits.data() + first / 8);
                             });
            }
            ratios[i] =
                measureAgainst(partSound, part, settings.startIndex, settings.output, bits.size(), bits.data())[0]
                    .ratio;
        });
        return ratios;
    });
}

// The stream at the gain --gain auto finds into best: a long sample's
// gain is searched on a part of it and the whole encoded once at it, with
// its greedy stream beside; a shorter one keeps the best stream of those
// tried.
Outcome encodeSearchingGain(const CheckedWav& wav, const EncodeJob& job, EncodeResult& best, Beside& beside,
                            std::string& reason)
{
    double low = 0, high = 0;
    gainSearchRange(wav, job.settings, low, high);
    const auto samples = static_cast<std::size_t>(job.total / 8 * 8);
    if (samples > proxyMinimum)
        return encodeAtGain(job, gainOnAPart(job, samples, low, high), best, beside, reason);
    std::optional<EncodeResult> top;
    bestGain(low, high, [&](const std::vector<double>& gains) {
        std::vector<double> ratios;
        for (const double decibels : gains) {
            EncodeResult candidate;
            if (!encodeAt(job, decibels, candidate, job.settings.encoder)) {
                ratios.push_back(-1.0); // never taken over a stream
                continue;
            }
            measured(job, candidate);
            ratios.push_back(candidate.qualityRatio);
            if (!top || candidate.qualityRatio > top->qualityRatio)
                top = std::move(candidate);
        }
        return ratios;
    });
    if (!top) {
        reason = noEndReason(job);
        return Outcome::badArgument;
    }
    best = std::move(*top);
    return Outcome::converted;
}

// Never worse than the greedy encoder at the same gain: where the search's
// stream measures below the greedy one's (a lone click it meets early),
// the greedy stream is made again and kept, and the result says so.
void keepTheBetter(const EncodeJob& job, EncodeResult& best, Beside& beside)
{
    if (!beside.greedyKnown)
        beside.greedyKnown = greedyMeasured(job, best.gainDecibels, beside.greedy, helpersMax);
    if (*beside.greedyKnown && beside.greedy.qualityRatio > best.qualityRatio) {
        EncodeResult kept;
        if (encodeAt(job, best.gainDecibels, kept, Encoder::greedy)) {
            kept.quality = beside.greedy.quality;
            kept.qualityRatio = beside.greedy.qualityRatio;
            best = std::move(kept);
        }
    }
}

} // namespace

Outcome encodeImage(const CheckedWav& wav, const EncodeSettings& settings, EncodeResult& result, std::string& reason)
{
    const OutputStep step = outputStepOf(wav, settings);
    result = EncodeResult{};
    result.outputRate = outputRateOf(wav.sampleRate, step);
    const Span span = spanOf(wav, step, settings.trim);
    result.trimmedStart = span.first;
    result.trimmedEnd = span.whole ? 0 : span.total - span.first - span.count;
    EncodeJob job(settings);
    if (settings.lowpassHertz != 0 && static_cast<double>(settings.lowpassHertz) < result.outputRate / 2)
        job.taps = lowpassTaps(static_cast<double>(settings.lowpassHertz) / result.outputRate, 31);
    job.end = settings.loop ? settings.startIndex : settings.endIndex;
    const bool optimal = settings.encoder == Encoder::optimal;
    job.total = spanCount(wav, step, span);
    // A stream of more samples than a size_t counts (a 32-bit target's 4 Gi)
    // has no memory to be made in: the count must not wrap.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t))
        if (job.total > std::numeric_limits<std::size_t>::max())
            throw std::bad_alloc();
    std::optional<SincResampler> resampler;
    if (settings.measure || optimal || step.exact != 0)
        resampler.emplace(wav, step);
    job.sound = resampler ? soundAt(*resampler, span) : LevelsAt{};
    // An exact step has no windows of the conversion's: the greedy encoder
    // follows the sound there too.
    PreparedConversion conversion;
    if (step.exact != 0) {
        job.levels = job.sound;
    } else {
        if (job.total > 0 && !prepareLevels(wav, step.pitch, conversion))
            throw std::bad_alloc();
        job.levels = conversionAt(conversion, span);
    }
    if (settings.centre && job.total > 0)
        job.sourceMiddle = sourceMean(job.levels, job.total);
    result.sourceMiddle = job.sourceMiddle;

    EncodeResult best;
    Beside beside;
    const Outcome outcome = settings.gainAuto ? encodeSearchingGain(wav, job, best, beside, reason)
                                              : encodeAtGain(job, settings.gainDecibels, best, beside, reason);
    if (outcome != Outcome::converted)
        return outcome;
    if (optimal)
        keepTheBetter(job, best, beside);
    best.outputRate = result.outputRate;
    best.trimmedStart = result.trimmedStart;
    best.trimmedEnd = result.trimmedEnd;
    best.sourceMiddle = result.sourceMiddle;
    result = std::move(best);
    return Outcome::converted;
}

} // namespace sonbit
