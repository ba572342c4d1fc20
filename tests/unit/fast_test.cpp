// The batch conversion against the one-sample-at-a-time definition: the
// same bytes for every format, pitch, offset and region shape.
#include "batch/ahead.h"
#include "batch/run.h"
#include "convert.h"
#include "helpers.h"
#include "kernels/kernels.h"
#include "quality.h"
#include "wav.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit_tool.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <sonbit/sonbit.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

enum class Signal { noise, sine, square, silence, ramp, nyquist };

// count frames of the given format; only the first channel's sample shape
// matters, the other channels get noise.
Bytes samples(Signal signal, std::size_t count, int bytesPerSample, int channels, std::mt19937& random)
{
    Bytes out;
    for (std::size_t f = 0; f < count; ++f) {
        double value = 0;
        switch (signal) {
        case Signal::noise:
            value = std::uniform_real_distribution<double>(-1, 1)(random);
            break;
        case Signal::sine:
            value = 0.9 * std::sin(static_cast<double>(f) * 0.01);
            break;
        case Signal::square:
            value = (f / 300) % 2 == 0 ? 1.0 : -1.0;
            break;
        case Signal::silence:
            break;
        case Signal::ramp:
            value = static_cast<double>(f % 5000) / 2500.0 - 1.0;
            break;
        case Signal::nyquist:
            // Full scale down and up by turns: two index chains never meet.
            value = f % 2 == 0 ? 1.0 : -1.0;
            break;
        }
        for (int c = 0; c < channels; ++c) {
            const double v = c == 0 ? value : std::uniform_real_distribution<double>(-1, 1)(random);
            const auto full = static_cast<std::int64_t>(std::ldexp(v, 8 * bytesPerSample - 1));
            std::uint64_t word =
                bytesPerSample == 1 ? static_cast<std::uint64_t>(full + 128) : static_cast<std::uint64_t>(full);
            if (bytesPerSample == 1 && full >= 128)
                word = 255;
            for (int b = 0; b < bytesPerSample; ++b)
                out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
        }
    }
    return out;
}

using test::Conversion;
using test::convertBytes;

TEST(FastConvert, MatchesThePlainDefinition)
{
    std::mt19937 random(20261222);
    struct Format {
        std::uint16_t bits, channels;
    };
    const Format formats[] = {{8, 1}, {16, 1}, {16, 2}, {24, 1}, {32, 2}, {12, 3}};
    const std::int32_t pitches[] = {100, 1, 37, 50, 150, 200, 333, 99, 101, 32768, 40000, -100};
    const std::int32_t offsets[] = {0, 300, -300, 20000, INT32_MAX, INT32_MIN, 1};
    const Signal signals[] = {Signal::noise, Signal::sine, Signal::square, Signal::silence, Signal::ramp};
    int cases = 0;
    for (const auto& format : formats) {
        const int bps = format.bits / 8;
        for (const Signal signal : signals) {
            // Odd lengths, and a data end that is not a whole frame.
            const std::size_t frames = 9000 + static_cast<std::size_t>(random() % 3000);
            Bytes data = samples(signal, frames, bps, format.channels, random);
            data.resize(data.size() - static_cast<std::size_t>(random() % 3));
            Bytes file = test::canonicalWav(format.channels, format.bits, data);
            if (cases % 3 == 1) {
                // declares more than the file holds: cut at the filler byte
                test::writeLe32Into(file, 40, static_cast<std::uint32_t>(data.size() + 1000));
            }
            for (const std::int32_t pitch : pitches) {
                // Every pitch without an offset, and with one of the others in turn.
                for (const std::int32_t offset :
                     {0, offsets[1 + static_cast<std::size_t>(cases++) % (std::size(offsets) - 1)]}) {
                    const std::string plain = convertBytes(file, pitch, offset, Conversion::plain);
                    const std::string what = "bits " + std::to_string(format.bits) + " channels " +
                                             std::to_string(format.channels) + " signal " +
                                             std::to_string(static_cast<int>(signal)) + " pitch " +
                                             std::to_string(pitch) + " offset " + std::to_string(offset);
                    EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::fast), plain) << what << " (vector)";
                    EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::scalar), plain) << what << " (scalar)";
                }
            }
        }
    }
}

TEST(FastConvert, EveryRegionShapeOfEveryLayout)
{
    // Each way a frame's first sample can lie (8-bit mono, 8-bit frames,
    // packed 16-bit mono, the top bytes of wider or interleaved samples),
    // with the data ending 0 .. bytesPerSample - 1 bytes into a sample, the
    // size declared exactly or beyond the file: the frames that reach past
    // the image go through every stage's tail.
    std::mt19937 random(11);
    struct Format {
        std::uint16_t bits, channels;
    };
    const Format layouts[] = {{8, 1}, {8, 2}, {16, 1}, {16, 2}, {24, 1}};
    for (const auto& format : layouts) {
        const int bps = format.bits / 8;
        const Bytes whole = samples(Signal::noise, 5003, bps, format.channels, random);
        for (int cut = 0; cut < bps; ++cut) {
            for (const bool beyond : {false, true}) {
                Bytes data(whole.begin(), whole.end() - cut);
                Bytes file = test::canonicalWav(format.channels, format.bits, data);
                if (beyond)
                    test::writeLe32Into(file, 40, static_cast<std::uint32_t>(whole.size() + 64));
                for (const std::int32_t pitch : {100, 50, 37, 150, 333, 40000}) {
                    for (const std::int32_t offset : {0, -3}) {
                        const std::string plain = convertBytes(file, pitch, offset, Conversion::plain);
                        const std::string what = "bits " + std::to_string(format.bits) + " channels " +
                                                 std::to_string(format.channels) + " cut " + std::to_string(cut) +
                                                 (beyond ? " declared beyond" : " declared exactly") + " pitch " +
                                                 std::to_string(pitch) + " offset " + std::to_string(offset);
                        EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::fast), plain) << what << " (vector)";
                        EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::scalar), plain) << what << " (scalar)";
                    }
                }
            }
        }
    }
}

TEST(FastConvert, ManyBatches)
{
    // About two and a half batches of 65536 samples each: batches after the
    // first start partway into the window pattern.
    std::mt19937 random(7);
    for (const std::int32_t pitch : {1, 37, 150}) {
        const std::size_t frames = std::size_t{163840} * static_cast<std::size_t>(pitch) / 100 + 3;
        for (const int bits : {16, 8}) {
            const Bytes file = test::canonicalWav(1, static_cast<std::uint16_t>(bits),
                                                  samples(Signal::sine, frames, bits / 8, 1, random));
            for (const std::int32_t offset : {0, -7}) {
                const std::string plain = convertBytes(file, pitch, offset, Conversion::plain);
                ASSERT_EQ(plain.size(),
                          (frames * 100 + static_cast<std::size_t>(pitch) - 1) / static_cast<std::size_t>(pitch) / 8);
                EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::fast), plain)
                    << "pitch " << pitch << " bits " << bits << " offset " << offset;
            }
        }
    }
}

TEST(FastConvert, HelperThreadsMakeTheSameBytes)
{
    // Stretches of 330000 samples, so that groups of batches start in each:
    // where a guessed index meets the run's at once (sine, noise), where
    // the rails change its parity (square), and where it never meets it
    // (full-scale Nyquist). The helpers' slots are used over again.
    std::mt19937 random(2612);
    Bytes data;
    for (const Signal signal : {Signal::sine, Signal::nyquist, Signal::square, Signal::noise, Signal::silence,
                                Signal::nyquist, Signal::ramp, Signal::sine, Signal::square, Signal::noise})
        for (const std::uint8_t b : samples(signal, 330000, 1, 1, random))
            data.push_back(b);
    const Bytes file = test::canonicalWav(1, 8, data);
    // Offsets large enough to clamp at every window, and small ones that
    // carry the accumulator from one group into the next.
    const std::pair<std::int32_t, std::int32_t> runs[] = {{100, 0}, {100, 300}, {100, 1}, {100, -3}, {50, 0},
                                                          {37, 0},  {37, -300}, {37, 7},  {150, 0}};
    for (const auto& [pitch, offset] : runs) {
        const std::string alone = convertBytes(file, pitch, offset, Conversion::fast, 0);
        for (const std::int32_t helpers : {1, 3}) {
            EXPECT_EQ(convertBytes(file, pitch, offset, Conversion::fast, helpers), alone)
                << "pitch " << pitch << " offset " << offset << " helpers " << helpers;
        }
    }
    EXPECT_EQ(convertBytes(file, 100, 0, Conversion::scalar, 2), convertBytes(file, 100, 0, Conversion::scalar, 0));
}

TEST(FastConvert, RunsSideBySideShareOneBudgetOfHelpers)
{
    const std::uint32_t all = helpersAvailable();
    std::mt19937 random(3);
    const Bytes file = test::canonicalWav(1, 8, samples(Signal::noise, 1500000, 1, 1, random));
    const std::string alone = convertBytes(file, 100, 0, Conversion::fast, 0);
    {
        const HelperGrant first(all + 3);
        EXPECT_EQ(first.count, all);
        const HelperGrant second(2);
        EXPECT_EQ(second.count, 0u) << "more helpers at once than the budget";
        // A long run that finds none free makes every batch itself.
        EXPECT_EQ(convertBytes(file, 100, 0, Conversion::fast), alone);
    }
    const HelperGrant again(2);
    EXPECT_EQ(again.count, std::min<std::uint32_t>(2, all)) << "helpers were not given back";
    EXPECT_EQ(convertBytes(file, 100, 0, Conversion::fast), alone);
}

TEST(FastConvert, HelpersCountTheCoresTheProcessIsGiven)
{
#if defined(__linux__)
    // Under a CPU set of two cores (as taskset gives), two cores are given
    // and one helper is the most a run has.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 3)
        GTEST_SKIP() << "this machine gives " << CPU_COUNT(&all) << " cores: a set of two shows nothing fewer";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const std::uint32_t given = coresGiven(), helpers = helpersAvailable();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_LE(given, 2u);
    EXPECT_EQ(helpers, given - 1);
    EXPECT_EQ(sonbit_cores_given(), coresGiven());
#else
    GTEST_SKIP() << "CPU sets are read on Linux";
#endif
}

TEST(FastConvert, AWriteFailingWhileHelpersRunEndsTheRun)
{
    std::mt19937 random(5);
    const Bytes file = test::canonicalWav(1, 8, samples(Signal::sine, 3000000, 1, 1, random));
    const FileImage image = test::imageOf(file);
    const CheckedWav wav = test::wavOf(image);
    // Takes the first writes, then is full.
    struct Filling {
        std::size_t room = 100000;
        std::size_t taken = 0;
    } filling;
    const auto write = [](void* context, const std::uint8_t*, std::size_t count) {
        auto& f = *static_cast<Filling*>(context);
        if (count > f.room - f.taken)
            return ENOSPC;
        f.taken += count;
        return 0;
    };
    for (const std::int32_t helpers : {0, 3}) {
        filling.taken = 0;
        ByteSink sink{write, &filling, 0};
        PreparedConversion prepared;
        ASSERT_TRUE(prepareConversion(wav, ConvertSettings{100, 0}, prepared, true, helpers));
        EXPECT_FALSE(runConversion(prepared, sink)) << helpers;
        EXPECT_EQ(sink.error, ENOSPC);
        EXPECT_LE(filling.taken, filling.room);
    }
}

// A taker that helps makes an item itself while its helper is held in
// another: item 0's make waits until item 1's has started, which only the
// other thread can start, whichever of the two took item 0. Every item is
// made once and taken in order from its slot.
TEST(AheadTaker, MakesAnItemItselfWhileItsHelperIsHeld)
{
    if (!threadsBuilt)
        GTEST_SKIP() << "this build has no threads";
    constexpr std::uint64_t items = 6;
    std::array<std::atomic<int>, items> made{};
    std::array<std::uint64_t, 2> slotHolds{};
    std::atomic<bool> secondStarted{false};
    std::atomic<int> madeByTaker{0};
    const std::thread::id taker = std::this_thread::get_id();
    batch::Ahead ahead(
        items, 2, 1,
        [&](std::uint64_t item, std::size_t slot) {
            if (item == 1)
                secondStarted = true;
            while (item == 0 && !secondStarted)
                std::this_thread::yield();
            ++made[item];
            slotHolds[slot] = item;
            if (std::this_thread::get_id() == taker)
                ++madeByTaker;
            return true;
        },
        /*takerHelps=*/true);
    ASSERT_TRUE(ahead.running());
    for (std::uint64_t n = 0; n < items; ++n) {
        const std::size_t slot = ahead.wait(n);
        EXPECT_EQ(slotHolds[slot], n);
        ahead.release(n);
    }
    for (std::uint64_t n = 0; n < items; ++n)
        EXPECT_EQ(made[n], 1) << n;
    EXPECT_GE(madeByTaker, 1);
}

TEST(EncodeBands, StaysInsideItsInputWhateverTheCount)
{
    // Every count near the vector path's lengths, on an input of exactly
    // that size: a segment length of 8 more than a whole 16-sample tile once
    // read past the end of the input.
    std::mt19937 random(5);
    constexpr std::size_t lanes = 32;
    for (std::size_t count = lanes * 128 - 64; count <= lanes * 160; count += 8) {
        std::vector<std::int8_t> q(count);
        for (auto& band : q)
            band = static_cast<std::int8_t>(static_cast<int>(random() % 65) - 1);
        std::vector<std::uint8_t> vector(count / 8), scalar(count / 8);
        EXPECT_EQ(encodeBands(q.data(), count, 32, vector.data(), true),
                  encodeBands(q.data(), count, 32, scalar.data(), false))
            << count;
        EXPECT_EQ(vector, scalar) << count;
    }
}

TEST(EncodeBands, VectorLanesMatchTheSerialChain)
{
    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round) {
        const std::size_t count = 8 * (2048 + random() % 40000);
        std::vector<std::int8_t> q(count);
        const int kind = round % 5;
        for (std::size_t i = 0; i < count; ++i) {
            switch (kind) {
            case 0: // noise over the whole range
                q[i] = static_cast<std::int8_t>(static_cast<int>(random() % 65) - 1);
                break;
            case 1: // at the clamps, so parities flip
                q[i] = static_cast<std::int8_t>((i / 97) % 2 == 0 ? 63 : -1);
                break;
            case 2: // a slow wave
                q[i] = static_cast<std::int8_t>(31 + std::lround(31 * std::sin(static_cast<double>(i) * 0.002)));
                break;
            case 3: // fast jumps the chains lag behind
                q[i] = static_cast<std::int8_t>((i / 40) % 2 == 0 ? 60 : 2);
                break;
            default: // a constant
                q[i] = 31;
                break;
            }
        }
        const auto start = static_cast<std::int32_t>(random() % 64);
        std::vector<std::uint8_t> vector(count / 8), scalar(count / 8);
        const std::int32_t endVector = encodeBands(q.data(), count, start, vector.data(), true);
        const std::int32_t endScalar = encodeBands(q.data(), count, start, scalar.data(), false);
        EXPECT_EQ(vector, scalar) << "round " << round;
        EXPECT_EQ(endVector, endScalar) << "round " << round;
    }
}

TEST(KernelTables, ByNameTheBestFirstAndForcedByName)
{
    // Every table this processor runs, by a name of its own, the portable
    // loops last; the conversion runs the first unless SONBIT_KERNELS names
    // another of them (as the test runs with a forced table do).
    const std::vector<const batch::Kernels*> tables = batch::runnableKernels();
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(tables.back(), &batch::portableKernels());
    std::set<std::string> names;
    for (const batch::Kernels* table : tables) {
        EXPECT_TRUE(std::set<std::string>({"avx2", "sse2", "neon", "wasm", "portable"}).count(table->name) == 1)
            << table->name;
        names.insert(table->name);
    }
    EXPECT_EQ(names.size(), tables.size());
    const char* forced = std::getenv("SONBIT_KERNELS");
    const bool runs = forced != nullptr && names.count(forced) == 1;
    EXPECT_EQ(std::string(sonbit_kernels()), runs ? std::string(forced) : std::string(tables.front()->name));
}

TEST(KernelTables, EveryEntryMatchesThePortableLoops)
{
    // Each vector table this build has, entry by entry, against the
    // portable loops: counts either side of the vector widths and of the
    // segmented paths, bytes over their whole range.
    const std::vector<const batch::Kernels*> tables = batch::runnableKernels();
    const batch::Kernels& plain = batch::portableKernels();
    std::mt19937 random(21);
    std::vector<std::uint8_t> bytes(2 * 9000 + 64);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    for (const int extreme : {0x00, 0x80, 0xFF, 0x7F}) // at the start, in every reader's first lanes
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(extreme));
    std::vector<std::int32_t> levels(9000);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = i % 700 < 350 ? static_cast<std::int32_t>(random() % 65536) : (i % 3 == 0 ? 0 : levelMax);
    for (const batch::Kernels* table : tables) {
        for (const int count : {0, 1, 7, 8, 15, 16, 17, 31, 33, 511, 512, 4099, 9000}) {
            const auto n = static_cast<std::size_t>(count);
            std::vector<std::uint16_t> words(n + 1), wordsPlain(n + 1);
            std::vector<std::int32_t> wide(n + 1), widePlain(n + 1);
            std::vector<std::int8_t> bands(2 * n + 1), bandsPlain(2 * n + 1);
            table->wordLevels16(bytes.data() + 1, n, words.data());
            plain.wordLevels16(bytes.data() + 1, n, wordsPlain.data());
            EXPECT_EQ(words, wordsPlain) << count;
            table->wordLevels32(bytes.data() + 1, n, wide.data());
            plain.wordLevels32(bytes.data() + 1, n, widePlain.data());
            EXPECT_EQ(wide, widePlain) << count;
            table->wordBands(bytes.data() + 1, n, bands.data());
            plain.wordBands(bytes.data() + 1, n, bandsPlain.data());
            EXPECT_EQ(bands, bandsPlain) << count;
            table->byteBands(bytes.data() + 1, n, bands.data());
            plain.byteBands(bytes.data() + 1, n, bandsPlain.data());
            EXPECT_EQ(bands, bandsPlain) << count;
            // Stereo frames, the last one cut after its first byte.
            const std::vector<std::uint8_t> stereo(bytes.begin(),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(n == 0 ? 0 : 2 * n - 1));
            table->stereoByteBands(stereo.data(), n, bands.data());
            plain.stereoByteBands(stereo.data(), n, bandsPlain.data());
            EXPECT_EQ(bands, bandsPlain) << count;
            table->stereoByteLevels16(stereo.data(), n, words.data());
            plain.stereoByteLevels16(stereo.data(), n, wordsPlain.data());
            EXPECT_EQ(words, wordsPlain) << count;
            table->stereoByteLevels32(stereo.data(), n, wide.data());
            plain.stereoByteLevels32(stereo.data(), n, widePlain.data());
            EXPECT_EQ(wide, widePlain) << count;
            // The top words of wider or interleaved samples, every stride a
            // layout has, the last word the bytes' last.
            for (const std::size_t stride : {3u, 4u, 6u, 8u, 5u}) {
                const std::size_t m = std::min<std::size_t>(n, (bytes.size() - 2) / stride + 1);
                std::vector<std::int8_t> top(m + 1), topPlain(m + 1);
                const std::uint8_t* at = bytes.data() + (bytes.size() - 2 - (m == 0 ? 0 : (m - 1) * stride));
                table->topBands(at, stride, m, top.data());
                plain.topBands(at, stride, m, topPlain.data());
                EXPECT_EQ(top, topPlain) << count << " stride " << stride;
            }
            const auto* in = reinterpret_cast<const std::int8_t*>(bytes.data());
            EXPECT_EQ(table->doubleBands(in, 2 * n, bands.data()), plain.doubleBands(in, 2 * n, bandsPlain.data()));
            EXPECT_EQ(bands, bandsPlain) << count;
            for (const std::int32_t offset : {0, 1, -300, 300, 20000, batch::offsetReach, -batch::offsetReach}) {
                std::int32_t acc = 12345, accPlain = 12345;
                table->offsetBands(levels.data(), n, offset, acc, bands.data());
                plain.offsetBands(levels.data(), n, offset, accPlain, bandsPlain.data());
                EXPECT_EQ(bands, bandsPlain) << count << " " << offset;
                EXPECT_EQ(acc, accPlain) << count << " " << offset;
                std::array<std::int32_t, batch::offsetStepsLanes> low{}, high{}, lowPlain{}, highPlain{};
                table->offsetSteps(levels.data(), n, offset, low.data(), high.data());
                plain.offsetSteps(levels.data(), n, offset, lowPlain.data(), highPlain.data());
                EXPECT_EQ(low, lowPlain) << count << " " << offset;
                EXPECT_EQ(high, highPlain) << count << " " << offset;
            }
            // The measure's filter, over levels and over the same as doubles,
            // every sum exact.
            const std::size_t reach = 31, outputs = std::min(n, levels.size() - 2 * reach);
            const FoldedTaps taps = foldedTaps(bandTaps());
            ASSERT_EQ(taps.distances.back(), reach);
            const batch::FoldedFilter filter{taps.centre, taps.distances.data(), taps.sides.data(), taps.sides.size()};
            const std::vector<double> asDoubles(levels.begin(), levels.end());
            std::vector<double> sums(outputs + 1, -1.0), sumsPlain(outputs + 1, -1.0);
            table->foldedSumsOfInts(filter, levels.data() + reach, outputs, sums.data());
            plain.foldedSumsOfInts(filter, levels.data() + reach, outputs, sumsPlain.data());
            EXPECT_EQ(sums, sumsPlain) << count;
            table->foldedSumsOfDoubles(filter, asDoubles.data() + reach, outputs, sums.data());
            EXPECT_EQ(sums, sumsPlain) << count;
        }
    }
}

} // namespace
} // namespace sonbit
