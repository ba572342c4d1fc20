// The sound the measure and the optimal encoder hear: the band-limited
// resampler against sox's, the optimal encoder never below the greedy one
// at the same gain, and --gain auto reaching quiet and loud sources.
#include "quality.h"
#include "sinc.h"
#include "wav.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.h>

#include <cmath>
#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

constexpr double pi = 3.14159265358979323846;

// A canonical 16-bit mono file at rate of the given samples.
Bytes wav16(const std::vector<double>& samples, std::uint32_t rate)
{
    Bytes data;
    for (const double value : samples)
        test::putLe16(data, static_cast<std::uint16_t>(
                                static_cast<std::int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, value))))));
    Bytes wav = test::canonicalWav(1, 16, data);
    test::writeLe32Into(wav, 24, rate);
    test::writeLe32Into(wav, 28, rate * 2);
    return wav;
}

// The levels of a canonical 16-bit mono file, as the tool reads them.
std::vector<std::uint16_t> levelsOf(const std::string& file)
{
    std::vector<std::uint16_t> levels;
    for (std::size_t at = 44; at + 1 < file.size(); at += 2)
        levels.push_back(static_cast<std::uint16_t>(
            (static_cast<std::uint8_t>(file[at]) | static_cast<std::uint8_t>(file[at + 1]) << 8) ^ 0x8000));
    return levels;
}

// The 48 kHz tune of tests/sox, as the tool reads it. It stays where it is
// made: wav points into image.
struct Tune {
    explicit Tune(const std::string& source) : image(test::imageOf(Bytes(source.begin(), source.end())))
    {
        read = checkImage(image.length, image, wav) == Outcome::converted;
    }
    Tune(const Tune&) = delete;
    Tune& operator=(const Tune&) = delete;
    FileImage image;
    CheckedWav wav;
    bool read = false;
};

Tune soxTune()
{
    return Tune(test::readFile(std::string(SONBIT_SOX_DIR) + "/tune-48000.wav"));
}

TEST(Sound, TheResamplerIsSoxs)
{
    // tests/sox: a 48 kHz tune and sox's "rate -v" of it (no dither), down
    // and up; both are low-passed at a quarter of the output rate, as the
    // measure hears them, and must agree within the resampler's 80 dB.
    const Tune tune = soxTune();
    ASSERT_TRUE(tune.read);
    for (const auto& [rate, pitch] :
         std::vector<std::pair<int, std::uint32_t>>{{24000, 200}, {32000, 150}, {64000, 75}}) {
        std::vector<std::uint16_t> sox =
            levelsOf(test::readFile(std::string(SONBIT_SOX_DIR) + "/tune-48000-to-" + std::to_string(rate) + ".wav"));
        const SincResampler ours(tune.wav, pitch);
        std::vector<std::uint16_t> mine(sox.size());
        ours.levels(0, mine.size(), mine.data());
        filterInPlace(sox, bandTaps());
        filterInPlace(mine, bandTaps());
        double signal = 0, error = 0;
        for (std::size_t n = 64; n + 64 < sox.size(); ++n) {
            signal += std::pow(sox[n] - 32768.0, 2);
            error += std::pow(static_cast<double>(sox[n]) - mine[n], 2);
        }
        const double snr = 10 * std::log10(signal / std::max(error, 1.0));
        EXPECT_GT(snr, 70) << rate << " Hz";
        // The conversion's own two-tap means are a sample's fraction late
        // and alias: far from the sound at PITCH 200.
        if (pitch == 200) {
            std::vector<std::uint16_t> tool;
            const CheckedWav bounded = boundedWav(tune.wav);
            Resampler resampler{bounded.region.start, 0};
            while (!atEnd(resampler, bounded.region) && tool.size() < sox.size())
                tool.push_back(static_cast<std::uint16_t>(nextLevel(resampler, bounded, pitch)));
            filterInPlace(tool, bandTaps());
            double toolError = 0;
            for (std::size_t n = 64; n + 64 < sox.size(); ++n)
                toolError += std::pow(static_cast<double>(sox[n]) - tool[n], 2);
            EXPECT_LT(10 * std::log10(signal / toolError), snr - 20);
        }
    }
}

TEST(Sound, TheResamplersLevelsAreItsLevelOfEachSample)
{
    // levels steps the frame and phase that level works out for each
    // sample: the same, from any first sample, at the ends held too, and
    // for a PITCH past the tables, whose taps are made as they are read.
    const Tune tune = soxTune();
    ASSERT_TRUE(tune.read);
    for (const std::uint32_t pitch : {1u, 37u, 100u, 199u, 200u, 333u, 7000u}) {
        const SincResampler ours(tune.wav, pitch);
        const std::uint64_t total = ours.frameCount * 100 / pitch;
        for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{17}, total > 900 ? total - 900 : 0}) {
            const std::size_t count = 1000;
            std::vector<std::uint16_t> bulk(count), each(count);
            ours.levels(first, count, bulk.data());
            for (std::size_t i = 0; i < count; ++i)
                each[i] = ours.level(first + i);
            EXPECT_EQ(bulk, each) << "pitch " << pitch << " from " << first;
            // At the source's own rate every output is its frame's level.
            for (std::size_t i = 0; pitch == 100 && i < count; ++i) {
                const std::uint64_t frame = std::min(first + i, ours.frameCount - 1);
                const SampleFormat& format = tune.wav.format;
                const auto at = static_cast<std::uint32_t>(tune.wav.region.start +
                                                           frame * static_cast<std::uint64_t>(format.frameStride));
                ASSERT_EQ(bulk[i], frameLevel(tune.image, at, format.bytesPerSample)) << "from " << first << ", " << i;
            }
        }
    }
}

// The measure of each encoder at the same settings.
struct Pair {
    double greedy, optimal;
    std::int32_t used;
};

Pair encodeBoth(const Bytes& wav, std::int32_t pitch, double gain)
{
    Pair pair{};
    for (const std::int32_t encoder : {SONBIT_ENCODER_GREEDY, SONBIT_ENCODER_OPTIMAL}) {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.pitch = pitch;
        encoding.encoder = encoder;
        encoding.gain_db = gain;
        sonbit_buffer stream{};
        sonbit_encoded encoded{};
        EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &encoded, nullptr), SONBIT_CONVERTED);
        double again = 0;
        EXPECT_EQ(sonbit_quality(wav.data(), wav.size(), &encoding, stream.data, stream.size, &again, nullptr),
                  SONBIT_CONVERTED);
        EXPECT_EQ(again, encoded.quality_db);
        (encoder == SONBIT_ENCODER_GREEDY ? pair.greedy : pair.optimal) = encoded.quality_db;
        if (encoder == SONBIT_ENCODER_OPTIMAL)
            pair.used = encoded.encoder_used;
        sonbit_buffer_free(&stream);
    }
    return pair;
}

TEST(Sound, TheOptimalEncoderIsNeverBelowTheGreedyOne)
{
    // A lone click, speech-like sound at -18 dB (voiced bursts of formants
    // with pauses), and silence with one sample, at 48 kHz.
    std::vector<double> click(4800, 0.0), blip(4800, 0.0), speech(24000, 0.0);
    click[2400] = 32767;
    blip[1000] = 900;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        const double voiced = std::sin(2 * pi * 3.1 * t) > -0.2 ? 1.0 : 0.0;
        const double pulse = std::pow(0.5 + 0.5 * std::cos(2 * pi * 118 * t), 8);
        const double formants =
            std::sin(2 * pi * 700 * t) + 0.6 * std::sin(2 * pi * 1220 * t) + 0.3 * std::sin(2 * pi * 2600 * t);
        speech[i] = 32767 * 0.126 * voiced * pulse * formants / 1.9; // -18 dB
    }
    struct Case {
        const char* name;
        Bytes wav;
    };
    const Case cases[] = {{"click", wav16(click, 48000)},
                          {"speech at -18 dB", wav16(speech, 48000)},
                          {"one sample in silence", wav16(blip, 48000)}};
    for (const Case& c : cases) {
        for (const std::int32_t pitch : {218, 145, 109, 100}) {
            for (const double gain : {0.0, -6.0, -18.0, 12.0}) {
                const Pair pair = encodeBoth(c.wav, pitch, gain);
                EXPECT_GE(pair.optimal, pair.greedy) << c.name << " at PITCH " << pitch << ", " << gain << " dB";
                EXPECT_TRUE(pair.used == SONBIT_ENCODER_OPTIMAL || pair.optimal == pair.greedy) << c.name;
            }
        }
    }
}

TEST(Sound, AutoGainSearchesFromTheSourcesPeak)
{
    // A tone at full scale, at -30 dBFS and silence: the range follows the
    // peak, and the quiet tone is raised.
    std::vector<double> loud(8000), quiet(8000), silent(8000, 0.0);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = 32767 * std::sin(2 * pi * 440 * static_cast<double>(i) / 22050);
        quiet[i] = loud[i] * 0.0316;
    }
    struct Case {
        const char* name;
        Bytes wav;
        double low, high;
    };
    const Case cases[] = {{"full scale", wav16(loud, 22050), -30, 6},
                          {"-30 dBFS", wav16(quiet, 22050), 0, 36},
                          {"silence", wav16(silent, 22050), -30, 6}};
    for (const Case& c : cases) {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.gain_auto = 1;
        double low = 1, high = 1;
        ASSERT_EQ(sonbit_gain_search_range(c.wav.data(), c.wav.size(), &encoding, &low, &high, nullptr),
                  SONBIT_CONVERTED);
        EXPECT_EQ(low, c.low) << c.name;
        EXPECT_EQ(high, c.high) << c.name;
    }
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.gain_auto = 1;
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    const Bytes wav = wav16(quiet, 22050);
    ASSERT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &encoded, nullptr), SONBIT_CONVERTED);
    EXPECT_GT(encoded.gain_db, 12); // above the 12 dB the search reached before
    sonbit_buffer_free(&stream);
}

TEST(Sound, AnExactStepKeepsTheSourcesPitch)
{
    // A 1 kHz tone at 22050 Hz resampled to the table's NTSC 15, 1789773 /
    // 54 Hz: the whole PITCH nearest it (67) plays 12 cents flat, which
    // after four seconds puts the tone 43 cycles away; the exact step keeps
    // every output on the tone. An exact step that is a PITCH's gives that
    // PITCH's sound, sample for sample.
    constexpr double rate = 1789773.0 / 54, amplitude = 12000, tone = 1000;
    std::vector<double> samples(std::size_t{4} * 22050);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * std::sin(2 * pi * tone * static_cast<double>(i) / 22050);
    const Bytes file = wav16(samples, 22050);
    const Tune sine(std::string(file.begin(), file.end()));
    ASSERT_TRUE(sine.read);
    const OutputStep step{67, static_cast<std::uint64_t>(std::llround(22050.0 * 4294967296.0 / rate))};
    EXPECT_NEAR(outputRateOf(22050, step), rate, rate * 1e-9);
    const std::uint64_t outputs = outputsOf(samples.size(), step);
    // As many outputs as start within the file: n x 22050 / rate below its length.
    EXPECT_EQ(outputs, static_cast<std::uint64_t>(std::ceil(static_cast<double>(samples.size()) * rate / 22050)));
    EXPECT_LT(static_cast<double>(outputs - 1) * static_cast<double>(step.exact),
              static_cast<double>(samples.size()) * 4294967296.0);
    const SincResampler exact(sine.wav, step), whole(sine.wav, 67u);
    std::vector<std::uint16_t> levels(static_cast<std::size_t>(outputs));
    exact.levels(0, levels.size(), levels.data());
    double worst = 0;
    for (std::size_t n = 100; n + 100 < levels.size(); ++n) {
        const double expected = 32768 + amplitude * std::sin(2 * pi * tone * static_cast<double>(n) / rate);
        worst = std::max(worst, std::fabs(levels[n] - expected));
    }
    EXPECT_LT(worst, amplitude * 0.002);
    // From any first sample the same levels.
    for (const std::uint64_t first : {std::uint64_t{1}, std::uint64_t{4097}, outputs - 900}) {
        std::vector<std::uint16_t> from(900);
        exact.levels(first, from.size(), from.data());
        EXPECT_TRUE(std::equal(from.begin(), from.end(), levels.begin() + static_cast<std::ptrdiff_t>(first))) << first;
        EXPECT_EQ(exact.level(first + 5), levels[first + 5]);
    }
    const std::size_t late = levels.size() - 200;
    EXPECT_GT(std::fabs(whole.level(late) - levels[late]) + std::fabs(whole.level(late + 3) - levels[late + 3]), 1000);
    const Tune tune = soxTune();
    ASSERT_TRUE(tune.read);
    for (const std::uint32_t pitch : {75u, 150u, 200u, 325u}) {
        const SincResampler byPitch(tune.wav, pitch);
        const SincResampler byStep(tune.wav, OutputStep{pitch, std::uint64_t{pitch} * 4294967296u / 100});
        ASSERT_EQ(outputsOf(byStep.frameCount, OutputStep{pitch, std::uint64_t{pitch} * 4294967296u / 100}),
                  windowsOf(byPitch.frameCount, pitch));
        std::vector<std::uint16_t> a(20000), b(20000);
        byPitch.levels(0, a.size(), a.data());
        byStep.levels(0, b.size(), b.data());
        EXPECT_EQ(a, b) << pitch;
    }
}

} // namespace
} // namespace sonbit
