// The conversion stage on generated data: output samples per second by
// pitch, offset and sample format. Files are made in memory, the output
// goes to /dev/null.
#include "batch/run.h"
#include "convert.h"
#include "wav.h"
#include "wav_builder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using namespace sonbit;

// A canonical WAV image of frames frames: a tune on the first channel.
FileImage makeImage(int bits, int channels, std::size_t frames)
{
    const auto bytes = static_cast<std::size_t>(bits / 8);
    test::Bytes samples;
    samples.reserve(frames * bytes * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 22050.0;
        // A 440 Hz tone that decays and starts afresh every half second (11025 frames). Its
        // magnitude stays within 0.8, so no sample overflows: at 16 bits it lies within ±26214.
        const double value = 0.8 * std::sin(2 * M_PI * 440 * t) * std::exp(-3 * std::fmod(t, 0.5));
        const auto sample = static_cast<std::int64_t>(std::ldexp(value, bits - 1));
        for (int c = 0; c < channels; ++c) {
            // 8-bit WAV samples are unsigned around 128, so -100 is stored as 28; wider ones are
            // two's complement, whose low bytes survive the cast to unsigned.
            const std::uint64_t word =
                bits == 8 ? static_cast<std::uint64_t>(sample + 128) : static_cast<std::uint64_t>(sample);
            // Low byte first, as WAV stores samples.
            for (std::size_t b = 0; b < bytes; ++b)
                samples.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
        }
    }
    return test::imageOf(
        test::canonicalWav(static_cast<std::uint16_t>(channels), static_cast<std::uint16_t>(bits), samples));
}

// Builds the input once, outside the timed loop, then times whole conversions of it, through
// convertPlain where plain is set and convert otherwise. The pitch must be above 0, since the
// sample count is divided by it.
void run(benchmark::State& state, int bits, int channels, std::int32_t pitch, std::int32_t offset, bool plain)
{
    const std::size_t frames = std::size_t{1} << 22;
    const FileImage image = makeImage(bits, channels, frames);
    // Points at image, which must outlive it; the region starts empty and is filled by
    // findDataChunk before any conversion.
    CheckedWav wav{&image, readSampleFormat(image), {}, 0};
    findDataChunk(image, wav.region);
    const DataRegion& region = wav.region;
    ConvertSettings settings;
    settings.pitch = pitch;
    settings.offset = offset;
    for (auto _ : state) {
        // A new sink each iteration; its callback drops the bytes and returns 0, so no output cost
        // enters the timing.
        ByteSink sink{[](void*, const std::uint8_t*, std::size_t) { return 0; }, nullptr, 0};
        const bool ok = plain ? convertPlain(wav, settings, sink) : convert(wav, settings, sink);
        benchmark::DoNotOptimize(ok);
    }
    // Output samples of one pass, rounded down: 4194304 frames at pitch 150 give 2796202, at pitch
    // 50 give 8388608.
    const auto samples = static_cast<std::int64_t>(frames * 100 / static_cast<std::uint32_t>(pitch));
    state.SetItemsProcessed(state.iterations() * samples);
    // Counts input bytes of the data chunk, not the stream produced.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(region.end - region.start));
}

void byPitch(benchmark::State& state)
{
    run(state, 16, 1, static_cast<std::int32_t>(state.range(0)), 0, false);
}
BENCHMARK(byPitch)->Arg(100)->Arg(150)->Arg(50)->Arg(37)->Arg(1)->Unit(benchmark::kMillisecond);

void byOffset(benchmark::State& state)
{
    run(state, 16, 1, 100, static_cast<std::int32_t>(state.range(0)), false);
}
BENCHMARK(byOffset)->Arg(0)->Arg(300)->Arg(-300)->Arg(20000)->Unit(benchmark::kMillisecond);

void byFormat(benchmark::State& state)
{
    run(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 100, 0, false);
}
// Each pair is bits, then channels.
BENCHMARK(byFormat)->Args({16, 1})->Args({16, 2})->Args({8, 1})->Args({24, 1})->Unit(benchmark::kMillisecond);

// The one-sample-at-a-time definition, for scale.
void plainDefinition(benchmark::State& state)
{
    run(state, 16, 1, static_cast<std::int32_t>(state.range(0)), 0, true);
}
// Both pitches also appear in byPitch, so the rows compare directly.
BENCHMARK(plainDefinition)->Arg(100)->Arg(37)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
