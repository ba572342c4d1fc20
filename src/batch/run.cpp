// The conversion a batch of output samples at a time. Every stage gives the
// bytes that the one-sample-at-a-time definition in convert.cpp gives:
//   1. frame levels for the batch, read in place (frames.cpp);
//   2. window levels from the window plan (window_levels.cpp);
//   3. the offset accumulator and the band of each shifted level, and
//   4. the tracking index and the packed bits (chain.cpp).
// The route through them is planned once per run (plan.cpp), the kernels
// chosen once (kernels.h), and every buffer is had before the output opens.
#include "batch/run.h"
#include "ahead.h"
#include "chain.h"
#include "convert.h"
#include "frames.h"
#include "kernels/kernels.h"
#include "kernels/scratch.h"
#include "plan.h"
#include "stream.h"
#include "window_levels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <new>
#include <vector>

namespace sonbit {

namespace {

// Room for values that every stage writes before it reads them, left unset:
// a slot then holds only the pages its route writes (a vector would zero
// them all, and keep them), so that a route whose bands come straight from
// the frames holds no levels.
template <typename T> class Room {
public:
    void resize(std::size_t size)
    {
        values_.reset(size == 0 ? nullptr : new T[size]);
        size_ = size;
    }
    T* data() { return values_.get(); }
    const T* data() const { return values_.get(); }
    T& operator[](std::size_t i)
    {
        assert(i < size_);
        return values_[i];
    }

private:
    std::unique_ptr<T[]> values_;
    std::size_t size_ = 0;
};

// The buffers of a group of batches: what the stages before the offset
// accumulator and the index write, batch j's levels and bands at j times
// a batch's, and one batch's frame levels and bands on the way.
struct BatchBuffers {
    Room<std::uint16_t> frameLevels;
    Room<std::int32_t> levels;
    Room<std::int8_t> bands;
    Room<std::int8_t> frameBands;
    std::vector<std::size_t> banded; // of each batch, the windows from its first that have bands; the rest have levels
    // Where every window of the group has its band, a helper encodes the
    // group as well, from a guessed start index of each parity, since two
    // chains of opposite parity meet only at a rail: the first guess's
    // bytes (batch j's at j times a batch's), the second's up to where it
    // meets the first (guessDiffer of them; the rest are the first's), and
    // the index each ends on. The run takes the guess of its own index's
    // parity and mends its bytes up to where the two chains meet.
    bool guessed = false;
    std::array<std::int32_t, 2> guessStart{}, guessEnd{};
    std::array<std::vector<std::uint8_t>, 2> guessBytes;
    std::size_t guessDiffer = 0;
    bool secondWhole = false;     // the second guess met the first, or ran to the end
    std::int32_t offsetStart = 0; // the offset accumulator at the group's first window
};

// The offset accumulator's steps, acc -> clamp(acc + offset, -level,
// levelMax - level) a window, composed into one of the same kind,
// acc -> clamp(acc + sum, low, high): a group's steps are known before its
// start is, so the starts of the groups follow one another at once.
struct OffsetSteps {
    std::int64_t sum = 0;
    std::int64_t low = -(std::int64_t{1} << 40); // no clamp yet
    std::int64_t high = std::int64_t{1} << 40;
};

// a, then b.
OffsetSteps then(const OffsetSteps& a, const OffsetSteps& b)
{
    return {a.sum + b.sum, std::clamp(a.low + b.sum, b.low, b.high), std::clamp(a.high + b.sum, b.low, b.high)};
}

// The steps of count windows: eight stretches side by side in the kernels
// (the two bounds are the accumulator's own chain from below every clamp
// and from above), then the rest one by one.
OffsetSteps stepsOf(const batch::Kernels& kernels, const std::int32_t* levels, std::size_t count, std::int32_t offset)
{
    constexpr std::size_t lanes = batch::offsetStepsLanes;
    const std::size_t length = count / lanes;
    OffsetSteps steps;
    if (length > 0) {
        std::array<std::int32_t, lanes> low, high;
        kernels.offsetSteps(levels, count, offset, low.data(), high.data());
        for (std::size_t k = 0; k < lanes; ++k)
            steps = then(steps, OffsetSteps{static_cast<std::int64_t>(length) * offset, low[k], high[k]});
    }
    for (std::size_t i = lanes * length; i < count; ++i)
        steps = then(steps, OffsetSteps{offset, -levels[i], levelMax - levels[i]});
    return steps;
}

std::int32_t afterSteps(const OffsetSteps& steps, std::int32_t acc)
{
    // Within -levelMax .. levelMax once any step was taken.
    return static_cast<std::int32_t>(std::clamp(acc + steps.sum, steps.low, steps.high));
}

void sizeBuffers(BatchBuffers& buffers, const batch::RunPlan& plan, std::size_t batches, bool guesses)
{
    buffers.frameLevels.resize(plan.frameLevelCount);
    buffers.levels.resize(batches * plan.windowLevelCount);
    buffers.bands.resize(batches * plan.levelCount);
    buffers.frameBands.resize(plan.frameBandCount);
    buffers.banded.resize(batches);
    for (std::vector<std::uint8_t>& bytes : buffers.guessBytes)
        bytes.resize(guesses ? batches * static_cast<std::size_t>(plan.batch / 8) : 0);
}

// A chain that has not met the one it follows within this many bytes is
// encoded on by the kernels instead, a batch at a time.
constexpr std::size_t walkBytesMax = 64;

// A group's bands, byte k's eight at bands + k / batchBytes * stride +
// 8 * (k % batchBytes).
struct GroupBands {
    const std::int8_t* bands;
    std::size_t stride, batchBytes;
    const std::int8_t* of(std::size_t k) const { return bands + k / batchBytes * stride + 8 * (k % batchBytes); }
};

// What following a chain gave: out's first differ bytes are its own (the
// rest the followed chain's where they met), end is the index after the
// last byte, and whole says that all size bytes are known.
struct Followed {
    std::int32_t end = 0;
    std::size_t differ = 0;
    bool whole = false;
};

// The group's size bytes from index start into out, following the bytes
// ref made from index refStart to refEnd (out may be ref): a byte at a time
// until the two chains meet at a byte's end, from where ref's bytes are the
// chain's own, or past walkBytesMax bytes the rest by the kernels (where
// finish says so; else it stops there, not whole).
Followed follow(const batch::Kernels& kernels, const GroupBands& group, std::size_t size, std::int32_t start,
                const std::uint8_t* ref, std::int32_t refStart, std::int32_t refEnd, std::uint8_t* out,
                bool finish = true)
{
    std::int32_t index = start, other = refStart;
    std::size_t k = 0;
    for (; k < size && k < walkBytesMax && index != other; ++k) {
        other = indexAfterByte(other, ref[k]); // before out[k], which may be ref[k], is written
        index = batch::portable::encode(group.of(k), 8, index, out + k);
    }
    if (index == other)
        return {refEnd, k, true}; // met: ref's bytes from here are the chain's
    if (k == size || !finish)
        return {index, k, k == size};
    // Not met: the rest, a batch's part at a time.
    for (std::size_t j = k / group.batchBytes; j * group.batchBytes < size; ++j) {
        const std::size_t from = std::max(k, j * group.batchBytes);
        const std::size_t to = std::min(size, (j + 1) * group.batchBytes);
        index = kernels.encode(group.of(from), 8 * (to - from), index, out + from);
    }
    return {index, size, true};
}

// Helper threads: the stages before the index have no state that carries
// from batch to batch (but the resampler's position), so batches ahead are
// made on other cores while the calling thread runs the offset accumulator
// and the index, which carry, and writes. A run shorter than this many
// windows is over before threads would pay for their start.
constexpr std::uint64_t helpedFrom = std::uint64_t{1} << 20;
// The helpers hand over groups of batches of about this many bytes (at most
// eight batches), so that the threads meet a few thousand times in a run
// of a gigabyte rather than once a batch.
constexpr std::size_t groupBytes = std::size_t{1} << 18;
constexpr std::size_t groupBatchesMax = 8;

} // namespace

struct BatchState {
    CheckedWav file; // its region cut to the image (boundedWav)
    ConvertSettings settings;
    const batch::Kernels* kernels = nullptr;
    bool empty = true; // nothing to convert: no frames, no pitch, no stride
    batch::RunPlan plan;
    BatchBuffers own;                // the batch in hand where no helper is asked for
    std::vector<BatchBuffers> ahead; // the helpers' slots, a group of batches each
    std::uint32_t helpers = 0;
    std::unique_ptr<HelperGrant> grant; // those from the process's budget
    std::size_t groupBatches = 1;
    std::vector<std::uint8_t> packed;
    std::int32_t finalIndex = indexStart; // after the last bit of the last run
};

namespace {

// How many helper threads a run has, decided here alone: none for the
// resampler route or a short run, else as many as the machine has
// (helpersAvailable); asked (0 and up, at most that many) overrides
// the run's length.
std::uint32_t helpersFor(const batch::RunPlan& plan, std::int32_t asked)
{
    if (plan.route == batch::Route::resampler)
        return 0;
    if (asked >= 0)
        return std::min(static_cast<std::uint32_t>(asked), helpersMax);
    // (The cores are asked only then: a short run makes no system call for them.)
    return plan.windows < helpedFrom ? 0 : helpersAvailable();
}

// Where windows are made: their levels and bands, and the frames' bands
// and levels a batch reads (room for the batch's frames and groupReach + 1
// more); the bands only where the route makes them.
struct WindowSlots {
    std::int32_t* levels;
    std::int8_t* bands;
    std::int8_t* frameBands;
    std::uint16_t* frameLevels;
};

// Windows first .. first + count - 1 up to their bands, or their levels
// where an offset comes first (or wantBands is false): every stage but
// those that carry from batch to batch. Returns how many from the first
// have bands; the rest have levels. Reads only the image and the plan, so
// batches may be made on several threads at once; not for the resampler
// route.
std::size_t windowsInto(const BatchState& state, std::uint64_t first, std::size_t count, const WindowSlots& slots,
                        bool wantBands)
{
    using namespace batch;
    const FileImage& image = *state.file.image;
    const SampleFormat& format = state.file.format;
    const DataRegion& bounded = state.file.region;
    const Kernels& kernels = *state.kernels;
    const RunPlan& plan = state.plan;
    const std::uint32_t pitch = plan.pitch;
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const auto complete = static_cast<std::size_t>(
        first < plan.completeWindows ? std::min<std::uint64_t>(count, plan.completeWindows - first) : 0);
    std::size_t banded = 0;
    switch (plan.route) {
    case Route::frameBands: {
        // Every window is complete: pitch divides 100.
        const std::uint64_t firstFrame = first * pitch / 100;
        const std::uint64_t firstPos = bounded.start + firstFrame * stride;
        if (pitch == 100) {
            frameBands(image, format, plan.layout, kernels, firstPos, count, slots.bands);
        } else {
            const auto frameCount = static_cast<std::size_t>(((first + count) * pitch - 1) / 100 - firstFrame + 1);
            frameBands(image, format, plan.layout, kernels, firstPos, frameCount, slots.frameBands);
            repeatPerWindow(kernels, slots.frameBands, first, pitch, count, slots.bands);
        }
        banded = count;
        break;
    }
    case Route::frameLevels:
        readFrameLevels(image, format, plan.layout, kernels, bounded.start + first * stride, count, slots.levels);
        break;
    case Route::plannedWindows:
        if (complete > 0) {
            const FrameSource source{image, format, plan.layout, bounded.start};
            const WindowBuffers windows{slots.levels, slots.bands, slots.frameLevels};
            banded = plannedWindows(source, plan.windowPlan, kernels, first, complete, windows, wantBands);
        }
        if (complete < count)
            slots.levels[complete] = cutShortLevel(state.file, first + complete, pitch, plan.frames);
        break;
    case Route::resampler:
        assert(false && "the resampler carries its position from batch to batch");
        break;
    }
    return banded;
}

// The same for batch j of a group's slot.
void windowsOf(const BatchState& state, std::uint64_t first, std::size_t count, BatchBuffers& buffers,
               std::size_t j = 0)
{
    const batch::RunPlan& plan = state.plan;
    const WindowSlots slots{buffers.levels.data() + j * plan.windowLevelCount,
                            buffers.bands.data() + j * plan.levelCount, buffers.frameBands.data(),
                            buffers.frameLevels.data()};
    buffers.banded[j] = windowsInto(state, first, count, slots, plan.bandsInPass);
}

// What the run and its helpers share beyond the plan: the offset
// accumulator's start of the group whose turn it is, which only that
// group's helper reads and passes on, and the parity of the run's index
// (against a run that never held at a rail) where it took its last group.
struct AheadShared {
    std::int32_t nextStart = 0;
    std::atomic<std::uint32_t> parity{0};
};

// The windows of batch j of group g.
std::size_t countOf(const BatchState& state, std::uint64_t g, std::size_t j)
{
    const batch::RunPlan& plan = state.plan;
    const std::uint64_t first = (g * state.groupBatches + j) * plan.batch;
    return static_cast<std::size_t>(std::min(plan.batch, plan.windows - first));
}

// A helper's group g into slot: its windows' bands (through the offset
// accumulator from its start, which the helpers pass on in turn) and its
// guessed streams. False when the run stopped under it.
bool makeGroup(const BatchState& state, BatchBuffers& slot, std::uint64_t g, batch::Ahead& ahead, AheadShared& shared)
{
    const batch::RunPlan& plan = state.plan;
    const batch::Kernels& kernels = *state.kernels;
    // The encoder's and the offset chain's working memory is the thread's
    // own (had once); without it this helper makes levels and bands alone.
    const std::int32_t offset = std::clamp(state.settings.offset, -batch::offsetReach, batch::offsetReach);
    const bool mayEncode = kernels.reserve(plan.levelCount, offset != 0);
    slot.guessed = mayEncode;
    std::size_t batches = 0;
    for (std::size_t j = 0; j < state.groupBatches; ++j) {
        const std::uint64_t first = (g * state.groupBatches + j) * plan.batch;
        if (first >= plan.windows)
            break;
        windowsOf(state, first, countOf(state, g, j), slot, j);
        ++batches;
    }
    slot.offsetStart = 0;
    if (offset != 0) {
        // The group's steps, then its start from the group before, passed
        // on to the next; then its bands from that start.
        OffsetSteps steps;
        for (std::size_t j = 0; j < batches; ++j)
            steps = then(steps, stepsOf(kernels, slot.levels.data() + j * plan.windowLevelCount + slot.banded[j],
                                        countOf(state, g, j) - slot.banded[j], offset));
        if (!ahead.awaitTurn(g))
            return false;
        slot.offsetStart = shared.nextStart;
        shared.nextStart = afterSteps(steps, shared.nextStart);
        ahead.passTurn(g + 1);
        std::int32_t acc = slot.offsetStart;
        for (std::size_t j = 0; mayEncode && j < batches; ++j) {
            const std::size_t count = countOf(state, g, j);
            batch::toBands(kernels, slot.levels.data() + j * plan.windowLevelCount + slot.banded[j],
                           count - slot.banded[j], offset, acc,
                           slot.bands.data() + j * plan.levelCount + slot.banded[j]);
            slot.banded[j] = count;
        }
    }
    for (std::size_t j = 0; j < batches; ++j)
        slot.guessed = slot.guessed && slot.banded[j] == countOf(state, g, j);
    if (!slot.guessed)
        return true;
    // Near the first band, where the run's index is likely to be, first of
    // the parity the run's index had in the last group it took (it changes
    // only where the index is held at a rail). The other is followed only
    // until it meets the first, which it soon does after a rail; where it
    // does not, the run seldom needs it, and then encodes the group itself.
    const std::int32_t near = std::clamp<std::int32_t>(slot.bands[0], indexMin, indexMax);
    const std::uint64_t first = g * state.groupBatches * plan.batch;
    const auto parity = static_cast<std::int32_t>((indexStart + first + shared.parity.load()) & 1);
    const std::int32_t likely = (near & 1) == parity ? near : (near == indexMax ? indexMax - 1 : near + 1);
    slot.guessStart = {likely, likely == indexMax ? indexMax - 1 : likely + 1};
    std::int32_t index = slot.guessStart[0];
    std::size_t size = 0;
    for (std::size_t j = 0; j < batches; ++j) {
        const std::size_t whole = countOf(state, g, j) / 8;
        index = kernels.encode(slot.bands.data() + j * plan.levelCount, whole * 8, index,
                               slot.guessBytes[0].data() + j * static_cast<std::size_t>(plan.batch / 8));
        size += whole;
    }
    slot.guessEnd[0] = index;
    // The other parity until it meets the first at a rail.
    const GroupBands bands{slot.bands.data(), plan.levelCount, static_cast<std::size_t>(plan.batch / 8)};
    const Followed second = follow(kernels, bands, size, slot.guessStart[1], slot.guessBytes[0].data(),
                                   slot.guessStart[0], slot.guessEnd[0], slot.guessBytes[1].data(), false);
    slot.guessEnd[1] = second.end;
    slot.guessDiffer = second.differ;
    slot.secondWhole = second.whole;
    return true;
}

} // namespace

PreparedConversion::PreparedConversion() = default;
PreparedConversion::~PreparedConversion() = default;
PreparedConversion::PreparedConversion(PreparedConversion&&) noexcept = default;
PreparedConversion& PreparedConversion::operator=(PreparedConversion&&) noexcept = default;

bool prepareConversion(const CheckedWav& wav, const ConvertSettings& settings, PreparedConversion& prepared,
                       bool vectorOk, std::int32_t helpers)
{
    using namespace batch;
    try {
        auto state = std::make_unique<BatchState>();
        state->file = boundedWav(wav);
        state->settings = settings;
        const SampleFormat& format = wav.format;
        state->kernels = &selectKernels(vectorOk);
        const auto pitch = static_cast<std::uint32_t>(settings.pitch);
        const std::uint64_t frames = framesOf(state->file.region, format);
        // A zero stride never leaves its frame; such formats are refused
        // before this point, and the test keeps the run finite for any caller.
        state->empty = !usableFormat(format) || pitch == 0 || frames == 0;
        if (!state->empty) {
            state->plan = planRun(format, settings, frames, *state->kernels);
            const RunPlan& plan = state->plan;
            state->helpers = helpersFor(plan, helpers);
            // Those not asked for by number come from the process's budget,
            // held until the conversion is done with.
            if (helpers < 0) {
                state->grant = std::make_unique<HelperGrant>(state->helpers);
                state->helpers = state->grant->count;
            }
            const std::size_t batchBytes = plan.levelCount + sizeof(std::int32_t) * plan.windowLevelCount;
            state->groupBatches =
                std::clamp<std::size_t>(groupBytes / std::max<std::size_t>(batchBytes, 1), 1, groupBatchesMax);
            // A slot a helper and two more: the run seldom waits on a group
            // while another is being made.
            state->ahead.resize(state->helpers == 0 ? 0 : std::size_t{state->helpers} + 2);
            for (BatchBuffers& slot : state->ahead)
                sizeBuffers(slot, plan, state->groupBatches, true);
            // Its own where no helper is asked for; a run whose helpers
            // cannot start takes the first slot, which holds a batch.
            if (state->ahead.empty())
                sizeBuffers(state->own, plan, 1, false);
            state->packed.resize(plan.levelCount / 8);
            if (!state->kernels->reserve(plan.levelCount, settings.offset != 0))
                return false;
        }
        prepared.state = std::move(state);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::uint64_t streamBytesOf(const PreparedConversion& prepared)
{
    return prepared.state == nullptr || prepared.state->empty ? 0 : prepared.state->plan.windows / 8;
}

std::int32_t finalIndexOf(const PreparedConversion& prepared)
{
    return prepared.state == nullptr ? indexStart : prepared.state->finalIndex;
}

bool runConversion(PreparedConversion& prepared, ByteSink& output)
{
    using namespace batch;
    BatchState& state = *prepared.state;
    if (!state.empty) {
        const DataRegion& bounded = state.file.region;
        const Kernels& kernels = *state.kernels;
        const RunPlan& plan = state.plan;
        Resampler resampler{bounded.start, 0};
        std::int32_t offsetAcc = 0;
        std::int32_t levelIndex = indexStart;
        AheadShared shared;
        const std::uint64_t group = plan.batch * state.groupBatches;
        batch::Ahead ahead(
            (plan.windows + group - 1) / group, state.ahead.size(), state.helpers,
            [&](std::uint64_t g, std::size_t s) { return makeGroup(state, state.ahead[s], g, ahead, shared); });
        const auto batchBytes = static_cast<std::size_t>(plan.batch / 8);
        // Batch j of a group from its bands, or its levels through the
        // offset accumulator, into out.
        const auto encodeBatch = [&](BatchBuffers& batch, std::size_t j, std::size_t count, std::uint8_t* out) {
            const std::size_t banded = batch.banded[j];
            std::int8_t* bands = batch.bands.data() + j * plan.levelCount;
            if (banded < count)
                toBands(kernels, batch.levels.data() + j * plan.windowLevelCount + banded, count - banded,
                        state.settings.offset, offsetAcc, bands + banded);
            // Bits of a last partial byte are dropped.
            levelIndex = kernels.encode(bands, count / 8 * 8, levelIndex, out);
        };
        // A group a helper encoded: the guess of the run's index's parity,
        // its bytes mended from the run's index up to where the chains meet.
        const auto takeGuess = [&](BatchBuffers& batch, std::uint64_t first, std::size_t batches) {
            const std::size_t c = ((levelIndex - batch.guessStart[0]) & 1) == 0 ? 0 : 1;
            std::uint8_t* bytes = batch.guessBytes[0].data();
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(plan.batch * batches, plan.windows - first) / 8);
            std::int32_t refStart = batch.guessStart[0], refEnd = batch.guessEnd[0];
            if (c == 1 && batch.secondWhole) {
                // The second guess: its own bytes, then the first's.
                std::copy(batch.guessBytes[1].begin(),
                          batch.guessBytes[1].begin() + static_cast<std::ptrdiff_t>(batch.guessDiffer), bytes);
                refStart = batch.guessStart[1];
                refEnd = batch.guessEnd[1];
            }
            // (Of the other parity where the second is not whole: then the
            // chains do not meet unless at a rail, and the kernels encode
            // the group from the run's index.)
            const GroupBands bands{batch.bands.data(), plan.levelCount, batchBytes};
            levelIndex = follow(kernels, bands, size, levelIndex, bytes, refStart, refEnd, bytes).end;
            sinkWrite(output, bytes, size);
        };
        if (ahead.running()) {
            for (std::uint64_t g = 0; g * group < plan.windows && output.error == 0; ++g) {
                BatchBuffers& batch = state.ahead[ahead.wait(g)];
                offsetAcc = batch.offsetStart;
                const std::uint64_t first = g * group;
                const std::size_t batches = static_cast<std::size_t>(
                    std::min<std::uint64_t>(state.groupBatches, (plan.windows - first + plan.batch - 1) / plan.batch));
                shared.parity.store(
                    static_cast<std::uint32_t>((static_cast<std::uint64_t>(levelIndex - indexStart) + first) & 1));
                if (batch.guessed) {
                    takeGuess(batch, first, batches);
                } else {
                    for (std::size_t j = 0; j < batches && output.error == 0; ++j) {
                        const std::uint64_t at = first + j * plan.batch;
                        const auto count = static_cast<std::size_t>(std::min(plan.batch, plan.windows - at));
                        encodeBatch(batch, j, count, state.packed.data());
                        sinkWrite(output, state.packed.data(), count / 8);
                    }
                }
                ahead.release(g);
            }
        } else {
            BatchBuffers& own = state.ahead.empty() ? state.own : state.ahead[0];
            for (std::uint64_t first = 0; first < plan.windows && output.error == 0; first += plan.batch) {
                const auto count = static_cast<std::size_t>(std::min(plan.batch, plan.windows - first));
                if (plan.route == Route::resampler) {
                    for (std::size_t i = 0; i < count; ++i)
                        own.levels[i] = nextLevel(resampler, state.file, plan.pitch);
                    own.banded[0] = 0;
                } else {
                    windowsOf(state, first, count, own);
                }
                encodeBatch(own, 0, count, state.packed.data());
                sinkWrite(output, state.packed.data(), count / 8);
            }
        }
        state.finalIndex = levelIndex;
    }
    return output.error == 0;
}

bool prepareLevels(const CheckedWav& wav, std::uint32_t pitch, PreparedConversion& prepared, bool vectorOk)
{
    // Planned as a run with an offset, whose routes all make levels: a
    // frame's own at PITCH 100, the window plan's, or the resampler's. No
    // helpers: the callers read pieces on threads of their own.
    return prepareConversion(wav, ConvertSettings{static_cast<std::int32_t>(pitch), 1}, prepared, vectorOk, 0);
}

std::uint64_t levelCountOf(const PreparedConversion& prepared)
{
    return prepared.state->empty ? 0 : prepared.state->plan.windows;
}

bool levelsAt(const PreparedConversion& prepared, std::uint64_t first, std::size_t count, std::uint16_t* out)
{
    using namespace batch;
    const BatchState& state = *prepared.state;
    assert(!state.empty && first + count <= state.plan.windows);
    try {
        const RunPlan& plan = state.plan;
        const DataRegion& bounded = state.file.region;
        const auto stride = static_cast<std::uint64_t>(state.file.format.frameStride);
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(plan.batch, count));
        // Each thread's buffers kept from call to call: fresh ones each time
        // would be fresh pages each time.
        struct LevelsTag;
        struct BandsTag;
        struct FramesTag;
        std::vector<std::int32_t>& levels = threadScratch<std::int32_t, LevelsTag>();
        std::vector<std::int8_t>& bands = threadScratch<std::int8_t, BandsTag>();
        std::vector<std::uint16_t>& frameLevels = threadScratch<std::uint16_t, FramesTag>();
        levels.resize(piece);
        if (plan.route == Route::plannedWindows) {
            // The frames a piece of windows spans, and the reach past them.
            const std::uint64_t spanned = std::uint64_t{piece} * plan.pitch / 100 + 4;
            frameLevels.resize(
                std::min<std::size_t>(plan.frameLevelCount, static_cast<std::size_t>(spanned) + groupReach + 1));
            bands.resize(piece);
        }
        const WindowSlots slots{levels.data(), bands.data(), nullptr, frameLevels.data()};
        for (std::size_t done = 0; done < count;) {
            const std::uint64_t at = first + done;
            const std::size_t n = std::min(piece, count - done);
            if (plan.route == Route::frameBands)
                return false; // not planned with an offset
            if (plan.route == Route::resampler) {
                // Window at takes the hundredths from at x PITCH on: its frame
                // and what of it earlier windows took. Below 2^32 x 100: no wrap.
                const std::uint64_t hundredths = at * plan.pitch;
                Resampler resampler{static_cast<std::uint32_t>(bounded.start + hundredths / 100 * stride),
                                    static_cast<std::uint32_t>(hundredths % 100)};
                for (std::size_t i = 0; i < n; ++i)
                    levels[i] = nextLevel(resampler, state.file, plan.pitch);
            } else {
                windowsInto(state, at, n, slots, false);
            }
            for (std::size_t i = 0; i < n; ++i)
                out[done + i] = static_cast<std::uint16_t>(levels[i]);
            done += n;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool resampledLevels(const CheckedWav& wav, std::uint32_t pitch, std::vector<std::uint16_t>& out, bool vectorOk)
{
    out.clear();
    PreparedConversion prepared;
    if (!prepareLevels(wav, pitch, prepared, vectorOk))
        return false;
    try {
        out.resize(static_cast<std::size_t>(levelCountOf(prepared)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return out.empty() || levelsAt(prepared, 0, out.size(), out.data());
}

bool convert(const CheckedWav& wav, const ConvertSettings& settings, ByteSink& output, bool vectorOk)
{
    PreparedConversion prepared;
    if (!prepareConversion(wav, settings, prepared, vectorOk))
        return false;
    return runConversion(prepared, output);
}

} // namespace sonbit
