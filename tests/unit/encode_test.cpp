// The encoders beside the conversion's rule: the optimal search against an
// exhaustive one, the first and last index, loop, trim, gain and the
// measure on signals whose figure is known.
#include "batch/run.h"
#include "chip.h"
#include "encode.h"
#include "helpers.h"
#include "kernels/kernels.h"
#include "quality.h"
#include "sinc.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

// The cost the search minimises, from bits as a decoder reads them.
std::uint64_t pairCost(const std::vector<std::uint16_t>& target, const std::uint8_t* bits, std::int32_t start,
                       std::int32_t* finalIndex = nullptr)
{
    std::uint64_t sum = 0;
    std::int32_t index = start;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const std::int32_t before = thresholds[static_cast<std::size_t>(index)];
        index = nextIndex(index, ((bits[i / 8] >> (i % 8)) & 1) != 0);
        // The pair sums' difference, squared in steps of 64 levels, rounded.
        const std::int64_t q =
            (before + thresholds[static_cast<std::size_t>(index)] - target[i] - target[i == 0 ? 0 : i - 1] + 32) >> 6;
        sum += static_cast<std::uint64_t>(q * q);
    }
    if (finalIndex != nullptr)
        *finalIndex = index;
    return sum;
}

std::vector<std::uint16_t> noiseTarget(std::size_t count, std::uint32_t seed, std::uint32_t spread)
{
    std::vector<std::uint16_t> target(count);
    for (std::uint16_t& t : target) {
        seed = seed * 1664525u + 1013904223u; // wraps modulo 2^32 by design
        t = static_cast<std::uint16_t>(32768 - spread / 2 + (seed >> 8) % spread);
    }
    return target;
}

TEST(Optimal, FindsTheLeastCostOfEveryBitSequence)
{
    // Every one of the 2^16 sequences of 16 bits, against the search, from
    // starts in the middle and at both rails, ending anywhere or where asked.
    for (const std::uint32_t spread : {4000u, 60000u}) {
        const std::vector<std::uint16_t> target = noiseTarget(16, spread, spread);
        for (const std::int32_t start : {0, 1, 32, 62, 63}) {
            for (const std::int32_t end : {noEndIndex, start, start + 2 <= indexMax ? start + 2 : start - 2}) {
                std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
                for (std::uint32_t pattern = 0; pattern < (1u << 16); ++pattern) {
                    const std::uint8_t bits[2] = {static_cast<std::uint8_t>(pattern),
                                                  static_cast<std::uint8_t>(pattern >> 8)};
                    std::int32_t last = 0;
                    const std::uint64_t cost = pairCost(target, bits, start, &last);
                    if (end == noEndIndex || last == end)
                        best = std::min(best, cost);
                }
                std::uint8_t out[2] = {};
                std::int32_t finalIndex = -1;
                std::uint64_t searched = 0;
                ASSERT_TRUE(optimalBits(target.data(), 16, start, end, out, finalIndex, &searched));
                std::int32_t decodedEnd = 0;
                EXPECT_EQ(pairCost(target, out, start, &decodedEnd), best) << start << " " << end;
                EXPECT_EQ(searched, best);
                EXPECT_EQ(decodedEnd, finalIndex);
                if (end != noEndIndex) {
                    EXPECT_EQ(finalIndex, end);
                }
            }
        }
    }
}

TEST(Optimal, LongSamplesDecodeToWhatTheSearchCosted)
{
    // Across the search's blocks of 65536 samples: the bits decode to the
    // cost found, end where asked, and cost no more than the greedy rule's.
    const std::vector<std::uint16_t> target = noiseTarget(3 * 65536 + 808, 7, 30000);
    std::vector<std::uint8_t> out(target.size() / 8);
    std::int32_t finalIndex = -1;
    std::uint64_t searched = 0;
    ASSERT_TRUE(optimalBits(target.data(), target.size(), 20, 24, out.data(), finalIndex, &searched));
    std::int32_t decodedEnd = 0;
    EXPECT_EQ(pairCost(target, out.data(), 20, &decodedEnd), searched);
    EXPECT_EQ(decodedEnd, 24);
    std::vector<std::uint8_t> greedy(target.size() / 8);
    std::int32_t index = 20;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const bool up = target[i] >= thresholds[static_cast<std::size_t>(index)];
        index = nextIndex(index, up);
        greedy[i / 8] = static_cast<std::uint8_t>(greedy[i / 8] | (up ? 1u << (i % 8) : 0u));
    }
    EXPECT_LT(searched, pairCost(target, greedy.data(), 20));
    // Searched again block by block on the way back, as for long files:
    // the same bits; and the portable step makes the same ways as the one
    // the processor runs.
    const batch::Kernels& fast = batch::selectKernels(true);
    const batch::Kernels& plain = batch::portableKernels();
    alignas(32) std::array<std::int32_t, 64> in{}, a{}, b{};
    for (std::size_t j = 0; j < in.size(); ++j)
        in[j] = static_cast<std::int32_t>((j * 7919) % 5000) + (j == 10 ? (1 << 30) : 0);
    for (const std::int32_t targets : {0, 1000, 65535, 131070, 70001}) {
        EXPECT_EQ(fast.searchStep(in.data(), a.data(), targets), plain.searchStep(in.data(), b.data(), targets));
        EXPECT_EQ(a, b);
        if (const batch::Kernels* narrow = batch::kernels128()) {
            EXPECT_EQ(narrow->searchStep(in.data(), a.data(), targets), plain.searchStep(in.data(), b.data(), targets));
            EXPECT_EQ(a, b);
        }
    }
    std::vector<std::uint8_t> again(out.size());
    ASSERT_TRUE(optimalBits(target.data(), target.size(), 20, 24, again.data(), finalIndex, &searched, 0));
    EXPECT_EQ(again, out);
    // Eight samples cannot climb from 32 to 48.
    EXPECT_FALSE(optimalBits(target.data(), 8, 32, 48, out.data(), finalIndex));
}

// A 16-bit mono file of levels (0..65535, offset binary).
Bytes levelsWav(const std::vector<std::int32_t>& levels)
{
    Bytes samples;
    for (const std::int32_t level : levels) {
        const auto word = static_cast<std::uint16_t>(level - 32768); // two's complement
        samples.push_back(static_cast<std::uint8_t>(word & 0xFF));
        samples.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return test::canonicalWav(1, 16, samples);
}

std::vector<std::int32_t> sine(std::size_t count, double amplitude, double period)
{
    std::vector<std::int32_t> levels(count);
    for (std::size_t i = 0; i < count; ++i)
        levels[i] = 32768 + static_cast<std::int32_t>(
                                std::lround(amplitude * std::sin(6.283185307179586 * static_cast<double>(i) / period)));
    return levels;
}

struct Encoded {
    sonbit_outcome outcome = SONBIT_BAD_ARGUMENT;
    Bytes stream;
    sonbit_encoded info{};
    std::string reason;
};

Encoded encode(const Bytes& wav, const sonbit_encoding& encoding)
{
    Encoded e;
    sonbit_buffer stream{};
    sonbit_report report{};
    e.outcome = sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &e.info, &report);
    e.stream.assign(stream.data, stream.data + stream.size);
    e.reason = report.reason;
    sonbit_buffer_free(&stream);
    return e;
}

sonbit_encoding defaults()
{
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    return encoding;
}

double quality(const Bytes& wav, const Bytes& stream, const sonbit_encoding& encoding)
{
    double figure = -1;
    EXPECT_EQ(sonbit_quality(wav.data(), wav.size(), &encoding, stream.data(), stream.size(), &figure, nullptr),
              SONBIT_CONVERTED);
    return figure;
}

TEST(Encode, EndsWhereAskedWithEitherEncoder)
{
    const Bytes wav = levelsWav(sine(4000, 20000, 90));
    struct Case {
        std::int32_t encoder, start, end, loop;
    };
    for (const Case c :
         {Case{SONBIT_ENCODER_OPTIMAL, 32, 40, 0}, Case{SONBIT_ENCODER_GREEDY, 32, 12, 0},
          Case{SONBIT_ENCODER_OPTIMAL, 20, SONBIT_NO_END_INDEX, 1},
          Case{SONBIT_ENCODER_GREEDY, 5, SONBIT_NO_END_INDEX, 1}, Case{SONBIT_ENCODER_OPTIMAL, 63, 63, 1}}) {
        sonbit_encoding encoding = defaults();
        encoding.encoder = c.encoder;
        encoding.start_index = c.start;
        encoding.end_index = c.end;
        encoding.loop = c.loop;
        const Encoded e = encode(wav, encoding);
        ASSERT_EQ(e.outcome, SONBIT_CONVERTED) << e.reason;
        const std::int32_t wanted = c.loop != 0 ? c.start : c.end;
        EXPECT_EQ(sonbit_stream_index_from(e.stream.data(), e.stream.size(), c.start), wanted);
        EXPECT_EQ(e.info.final_index, wanted);
        EXPECT_EQ(e.stream.size(), 500u);
    }
    // An end of the other parity would need a jump to a rail: refused.
    sonbit_encoding odd = defaults();
    odd.end_index = 33;
    const Encoded refused = encode(wav, odd);
    EXPECT_EQ(refused.outcome, SONBIT_BAD_ARGUMENT);
    EXPECT_NE(refused.reason.find("end on 32 or 34, or start from 33"), std::string::npos) << refused.reason;
    odd.end_index = 30;
    odd.loop = 1;
    EXPECT_EQ(encode(wav, odd).outcome, SONBIT_BAD_ARGUMENT);
    odd = defaults();
    odd.start_index = 64;
    EXPECT_EQ(sonbit_encoding_check(&odd, nullptr), SONBIT_BAD_ARGUMENT);
    EXPECT_EQ(sonbit_encoding_at_rest(&odd), 0);

    // At rest: the defaults at any pitch and offset, and nothing else.
    sonbit_encoding rest = defaults();
    rest.pitch = 37;
    rest.offset = -300;
    EXPECT_EQ(sonbit_encoding_at_rest(&rest), 1);
    const auto moved = [&](auto change) {
        sonbit_encoding e = defaults();
        change(e);
        return sonbit_encoding_at_rest(&e);
    };
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.encoder = SONBIT_ENCODER_OPTIMAL; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.gain_db = -6; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.gain_auto = 1; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.lowpass_hz = 5000; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.start_index = 30; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.end_index = 32; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.loop = 1; }), 0);
    EXPECT_EQ(moved([](sonbit_encoding& e) { e.trim = 1; }), 0);
}

// The target a long sample's encoders follow, made whole as a reference:
// the sound (optimal) or the conversion's levels (greedy), low-passed,
// gained (clipping counted) and shifted, then for the optimal encoder
// low-passed to the measure's band.
std::vector<std::uint16_t> wholeTarget(const CheckedWav& wav, const EncodeSettings& settings, double outputRate,
                                       std::uint64_t& clipped)
{
    const auto pitch = static_cast<std::uint32_t>(settings.pitch);
    std::vector<std::uint16_t> target;
    if (settings.encoder == Encoder::optimal) {
        const SincResampler sound(wav, pitch);
        target.resize(static_cast<std::size_t>(windowsOf(framesOf(boundedWav(wav).region, wav.format), pitch)));
        sound.levels(0, target.size(), target.data());
    } else {
        EXPECT_TRUE(resampledLevels(wav, pitch, target));
    }
    target.resize(target.size() / 8 * 8);
    if (settings.lowpassHertz != 0)
        filterInPlace(target, lowpassTaps(settings.lowpassHertz / outputRate, 31));
    const std::int64_t gain = gainFactor(settings.gainDecibels);
    std::int32_t acc = 0;
    clipped = 0;
    for (std::uint16_t& t : target) {
        std::int32_t gained = 0;
        clipped += gainLevel(t, gain, gained) ? 0 : 1;
        t = static_cast<std::uint16_t>(shiftLevel(acc, gained, settings.offset));
    }
    if (settings.encoder == Encoder::optimal)
        filterInPlace(target, bandTaps());
    return target;
}

TEST(Encode, ALongSampleIsMadeABlockAtATimeAsIfWhole)
{
    // Over three blocks of 65536 samples, with a low-pass, a gain that
    // clips and an offset that carries from sample to sample: the target
    // made and searched a block at a time on the helpers (each block
    // reading across into its neighbours) gives the stream the whole
    // target gives, and the same with no helper free.
    std::vector<std::int32_t> levels = sine(320000, 26000, 57.3);
    std::uint32_t seed = 7;
    for (std::int32_t& level : levels) {
        seed = seed * 1664525u + 1013904223u; // wraps modulo 2^32 by design
        level = std::clamp<std::int32_t>(level + static_cast<std::int32_t>(seed >> 20) - 2048, 0, 65535);
    }
    const Bytes wav = levelsWav(levels);
    FileImage image;
    const std::int32_t loaded = imageFromBytes(image, wav.data(), wav.size());
    CheckedWav checked;
    ASSERT_EQ(checkImage(loaded, image, checked, nullptr, "in.wav"), Outcome::converted);
    // (A small offset: its accumulator takes thousands of samples to reach
    // a rail, so a block that started from the wrong one would differ.)
    struct Case {
        Encoder encoder;
        std::int32_t pitch, offset;
        std::uint32_t lowpass;
        double gain;
    };
    for (const Case c : {Case{Encoder::optimal, 100, 0, 0, 4.5}, Case{Encoder::optimal, 150, 3, 3000, -3},
                         Case{Encoder::greedy, 100, -3, 4000, 4.5}, Case{Encoder::greedy, 37, 0, 0, 4.5}}) {
        EncodeSettings settings;
        settings.encoder = c.encoder;
        settings.pitch = c.pitch;
        settings.offset = c.offset;
        settings.lowpassHertz = c.lowpass;
        settings.gainDecibels = c.gain;
        const double outputRate = 22050 * 100.0 / c.pitch;
        std::uint64_t clipped = 0;
        const std::vector<std::uint16_t> target = wholeTarget(checked, settings, outputRate, clipped);
        ASSERT_GT(target.size(), 3 * std::size_t{65536});
        Bytes wanted(target.size() / 8);
        std::int32_t finalIndex = 0;
        if (c.encoder == Encoder::optimal) {
            ASSERT_TRUE(optimalBits(target.data(), target.size(), indexStart, noEndIndex, wanted.data(), finalIndex));
        } else {
            std::int32_t index = indexStart;
            for (std::size_t i = 0; i < target.size(); ++i) {
                const bool bit = target[i] >= thresholds[static_cast<std::size_t>(index)];
                index = nextIndex(index, bit);
                wanted[i / 8] = static_cast<std::uint8_t>(wanted[i / 8] | (bit ? 1u << (i % 8) : 0u));
            }
            finalIndex = index;
        }
        for (const bool starved : {false, true}) {
            // Every helper of the budget held: the run makes its blocks
            // itself; the search then keeps no ways, and makes each block
            // again on its way back.
            const HelperGrant held(starved ? helpersMax : 0);
            settings.waysMax = starved ? 0 : searchWaysMax;
            EncodeResult result;
            std::string reason;
            ASSERT_EQ(encodeImage(checked, settings, result, reason), Outcome::converted);
            const std::string what = "pitch " + std::to_string(c.pitch) + (starved ? ", no helpers" : "");
            ASSERT_EQ(result.encoder, c.encoder) << what; // the optimal stream measures better here
            EXPECT_EQ(Bytes(result.stream.begin(), result.stream.end()), wanted) << what;
            // The measure, filtered in pieces (on helpers, or beside the
            // greedy stream's), is the one of the whole sound in order, to
            // the last bit.
            const SincResampler resampler(checked, static_cast<std::uint32_t>(c.pitch));
            std::vector<std::uint16_t> sound(target.size());
            resampler.levels(0, sound.size(), sound.data());
            std::vector<std::int32_t> decoded(sound.size());
            for (std::int32_t i = 0, index = indexStart; static_cast<std::size_t>(i) < decoded.size(); ++i) {
                index = nextIndex(index, ((result.stream.data()[static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1) != 0);
                decoded[static_cast<std::size_t>(i)] = thresholds[static_cast<std::size_t>(index)];
            }
            QualityMeasure whole;
            const std::int32_t* decodedOf = decoded.data();
            whole.addMany(sound.data(), &decodedOf, sound.size());
            EXPECT_EQ(result.qualityRatio, whole.ratio()) << what;
            EXPECT_EQ(result.finalIndex, finalIndex) << what;
            EXPECT_EQ(result.clipped, clipped) << what;
            EXPECT_TRUE(c.gain < 0 || clipped > 0);
        }
    }
}

TEST(Encode, AnImageIsEncodedInPlaceAsItsBytesAre)
{
    const Bytes wav = levelsWav(sine(20000, 20000, 90));
    sonbit_encoding encoding = defaults();
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.gain_db = -3;
    const Encoded copied = encode(wav, encoding);
    ASSERT_EQ(copied.outcome, SONBIT_CONVERTED) << copied.reason;
    Bytes image = wav;
    image.push_back(SONBIT_IMAGE_FILLER);
    sonbit_buffer stream{};
    sonbit_encoded info{};
    sonbit_report report{};
    ASSERT_EQ(sonbit_encode_image(image.data(), image.size(), &encoding, &stream, &info, &report), SONBIT_CONVERTED);
    EXPECT_EQ(Bytes(stream.data, stream.data + stream.size), copied.stream);
    EXPECT_EQ(info.quality_db, copied.info.quality_db);
    sonbit_buffer_free(&stream);
    // Without the filler it is no image, and nothing is read past it.
    EXPECT_EQ(sonbit_encode_image(wav.data(), wav.size(), &encoding, &stream, &info, &report), SONBIT_BAD_ARGUMENT);
    EXPECT_NE(std::string(report.reason).find("filler"), std::string::npos);
    EXPECT_EQ(sonbit_encode_image(nullptr, 0, &encoding, &stream, &info, &report), SONBIT_BAD_ARGUMENT);
    sonbit_buffer_free(&stream);
}

TEST(Encode, TrimAndGainSayWhatTheyDid)
{
    // 1000 silent frames, 803 loud ones, 500 silent.
    std::vector<std::int32_t> levels(1000, 32768 + 100);
    for (int i = 0; i < 803; ++i)
        levels.push_back(i % 40 < 20 ? 32768 + 30000 : 32768 - 30000);
    levels.insert(levels.end(), 500, 32768 - 100);
    const Bytes wav = levelsWav(levels);
    sonbit_encoding encoding = defaults();
    encoding.trim = 1;
    const Encoded trimmed = encode(wav, encoding);
    ASSERT_EQ(trimmed.outcome, SONBIT_CONVERTED) << trimmed.reason;
    EXPECT_EQ(trimmed.info.trimmed_start, 1000u);
    EXPECT_EQ(trimmed.stream.size(), 101u); // the loud part in whole bytes: 808 samples
    EXPECT_EQ(trimmed.info.trimmed_end, 2303u - 1000u - 808u);
    EXPECT_EQ(trimmed.info.clipped, 0u);
    // All silence trims to nothing.
    const Encoded silent = encode(levelsWav(std::vector<std::int32_t>(800, 32768)), encoding);
    EXPECT_EQ(silent.outcome, SONBIT_CONVERTED);
    EXPECT_TRUE(silent.stream.empty());

    // +6 dB holds every loud sample at a rail, and says so; -6 dB none.
    encoding = defaults();
    encoding.gain_db = 6;
    EXPECT_EQ(encode(wav, encoding).info.clipped, 803u);
    encoding.gain_db = -6;
    const Encoded quieter = encode(wav, encoding);
    EXPECT_EQ(quieter.info.clipped, 0u);
    EXPECT_EQ(quieter.info.gain_db, -6);
    EXPECT_NE(quieter.stream, encode(wav, defaults()).stream);
    encoding.gain_db = 61;
    EXPECT_EQ(encode(wav, encoding).outcome, SONBIT_BAD_ARGUMENT);
}

TEST(Encode, AutoGainIsAtLeastAsGoodAsEveryGainItTried)
{
    bool found = false;
    const std::string text = test::readFile(test::hostPath(SONBIT_EXAMPLE), &found);
    ASSERT_TRUE(found);
    const Bytes wav(text.begin(), text.end());
    for (const std::int32_t encoder : {SONBIT_ENCODER_GREEDY, SONBIT_ENCODER_OPTIMAL}) {
        sonbit_encoding encoding = defaults();
        encoding.encoder = encoder;
        encoding.gain_auto = 1;
        const Encoded automatic = encode(wav, encoding);
        ASSERT_EQ(automatic.outcome, SONBIT_CONVERTED);
        EXPECT_DOUBLE_EQ(quality(wav, automatic.stream, encoding), automatic.info.quality_db);
        encoding.gain_auto = 0;
        for (double decibels = -24; decibels <= 12; decibels += 3) {
            encoding.gain_db = decibels;
            EXPECT_GE(automatic.info.quality_db, encode(wav, encoding).info.quality_db) << decibels;
        }
    }
    // The optimal bits at a gain are no worse than the greedy ones at it.
    for (const double decibels : {0.0, -6.0, -12.0}) {
        sonbit_encoding encoding = defaults();
        encoding.gain_db = decibels;
        const double greedy = encode(wav, encoding).info.quality_db;
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        EXPECT_GT(encode(wav, encoding).info.quality_db, greedy - 0.1) << decibels;
    }
}

Encoded encodeHeard(const Bytes& wav, const sonbit_encoding& encoding, sonbit_hearing& hearing)
{
    Encoded e;
    sonbit_buffer stream{};
    sonbit_report report{};
    e.outcome = sonbit_encode_heard(wav.data(), wav.size(), &encoding, &hearing, &stream, &e.info, &report);
    e.stream.assign(stream.data, stream.data + stream.size);
    e.reason = report.reason;
    sonbit_buffer_free(&stream);
    return e;
}

double qualityHeard(const Bytes& wav, const Bytes& stream, const sonbit_encoding& encoding,
                    const sonbit_hearing& hearing)
{
    double figure = -1;
    EXPECT_EQ(sonbit_quality_heard(wav.data(), wav.size(), &encoding, &hearing, stream.data(), stream.size(), &figure,
                                   nullptr),
              SONBIT_CONVERTED);
    return figure;
}

sonbit_hearing hearingOf(std::int32_t output, bool centre)
{
    sonbit_hearing hearing;
    sonbit_hearing_init(&hearing);
    hearing.output = output;
    hearing.centre = centre ? 1 : 0;
    return hearing;
}

TEST(Hearing, TheChipsCurveKeepsItsEndsAndIsFollowedBack)
{
    const auto& chip = heardLevels(Output::chip);
    EXPECT_EQ(heardLevels(Output::linear), thresholds);
    EXPECT_EQ(chip[0], 512);
    EXPECT_EQ(chip[indexMax], thresholds[indexMax]);
    const auto& target = chipTargetLevels();
    for (std::size_t j = 1; j <= indexMax; ++j) {
        EXPECT_GT(chip[j], chip[j - 1]) << j;
        // The top is compressed: every inner index is heard above its
        // linear level, and steps less near the top than near the bottom.
        if (j < indexMax) {
            EXPECT_GT(chip[j], thresholds[j]) << j;
        }
        // The target's table takes each index's heard level back to the
        // linear model's level of that index.
        EXPECT_NEAR(target[static_cast<std::size_t>(chip[j])], thresholds[j], 2) << j;
        const std::int32_t between = chipLevelBetween(static_cast<std::int32_t>(j));
        EXPECT_TRUE(chip[j - 1] < between && between < chip[j]) << j;
        EXPECT_NEAR(target[static_cast<std::size_t>(between)], 1024 * static_cast<std::int32_t>(j), 2) << j;
    }
    EXPECT_LT(chip[indexMax] - chip[indexMax - 1], chip[1] - chip[0]);
    EXPECT_TRUE(std::is_sorted(target.begin(), target.end()));
    EXPECT_EQ(target[65535], 65535); // past index 63's level, held at the top
}

TEST(Hearing, TheChipsOutputIsFollowedAndMeasuredThroughItsCurve)
{
    // A loud bass line, up where the curve compresses most.
    const Bytes wav = levelsWav(sine(6000, 28000, 400));
    sonbit_encoding encoding = defaults();
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    const sonbit_hearing chip = hearingOf(SONBIT_OUTPUT_CHIP, false);
    sonbit_hearing linear = hearingOf(SONBIT_OUTPUT_LINEAR, false);
    const Encoded plain = encode(wav, encoding);
    const Encoded linearHeard = encodeHeard(wav, encoding, linear);
    EXPECT_EQ(linearHeard.stream, plain.stream); // the linear output is sonbit_encode's
    EXPECT_EQ(linear.source_middle, 32768);
    for (const std::int32_t encoder : {SONBIT_ENCODER_OPTIMAL, SONBIT_ENCODER_GREEDY}) {
        encoding.encoder = encoder;
        sonbit_hearing asked = chip;
        const Encoded followed = encodeHeard(wav, encoding, asked);
        ASSERT_EQ(followed.outcome, SONBIT_CONVERTED) << followed.reason;
        const double heard = qualityHeard(wav, followed.stream, encoding, chip);
        EXPECT_DOUBLE_EQ(followed.info.quality_db, heard);
        // Heard through the curve, the stream made for it is the better by
        // far; on a linear output, the other.
        const Bytes made = encode(wav, encoding).stream;
        EXPECT_GT(heard, qualityHeard(wav, made, encoding, chip) + 3) << encoder;
        EXPECT_LT(quality(wav, followed.stream, encoding), quality(wav, made, encoding)) << encoder;
    }
    sonbit_hearing wrong = hearingOf(2, false);
    EXPECT_EQ(encodeHeard(wav, encoding, wrong).outcome, SONBIT_BAD_ARGUMENT);
    double figure = 0;
    EXPECT_EQ(sonbit_quality_heard(wav.data(), wav.size(), &encoding, &wrong, plain.stream.data(), plain.stream.size(),
                                   &figure, nullptr),
              SONBIT_BAD_ARGUMENT);
    EXPECT_STREQ(sonbit_output_name(SONBIT_OUTPUT_CHIP), "chip");
    EXPECT_EQ(sonbit_output_from_name("linear"), SONBIT_OUTPUT_LINEAR);
    EXPECT_EQ(sonbit_output_from_name("Chip"), -1);
}

TEST(Hearing, ACentredGainPutsNoSilenceOnAnIndex)
{
    // A quiet sound, a few index steps either side of its middle, with and
    // without a DC of 0.2% of full scale.
    // Bursts of a quiet tone between pauses, as speech has them.
    std::vector<std::int32_t> clean = sine(12000, 2500, 37);
    const std::vector<std::int32_t> overtone = sine(12000, 900, 13);
    for (std::size_t i = 0; i < clean.size(); ++i)
        clean[i] = (i / 1500) % 2 == 0 ? clean[i] + overtone[i] - 32768 : 32768 + static_cast<std::int32_t>(i % 7) - 3;
    std::vector<std::int32_t> shifted = clean;
    for (std::int32_t& level : shifted)
        level += 131;
    const Bytes without = levelsWav(clean), with = levelsWav(shifted);
    for (const std::int32_t output : {SONBIT_OUTPUT_LINEAR, SONBIT_OUTPUT_CHIP}) {
        sonbit_encoding encoding = defaults();
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.gain_auto = 1;
        sonbit_hearing plain = hearingOf(output, false), centred = hearingOf(output, true);
        sonbit_hearing cleanHearing = centred;
        const double reference = encodeHeard(without, encoding, plain).info.quality_db;
        const double off = encodeHeard(with, encoding, plain).info.quality_db;
        const double centredFigure = encodeHeard(with, encoding, centred).info.quality_db;
        const double cleanCentred = encodeHeard(without, encoding, cleanHearing).info.quality_db;
        // The mean found is the source's own, the DC with it.
        EXPECT_NEAR(centred.source_middle - cleanHearing.source_middle, 131, 1);
        EXPECT_GT(centredFigure, std::max(reference, cleanCentred) - 0.2) << output;
        EXPECT_LT(off, centredFigure - 0.3) << output; // the DC costs where nothing centres it
    }
}

TEST(Quality, KnownSignals)
{
    // A source that is its stream's own decode scores the ceiling; a copy
    // delayed by a sample or three scores less, and less the more it is
    // delayed; silence has nothing to reproduce.
    const Bytes music = levelsWav(sine(6000, 15000, 70));
    const Encoded made = encode(music, defaults());
    std::vector<std::int32_t> decoded;
    std::int32_t index = indexStart;
    for (std::size_t i = 0; i < 8 * made.stream.size(); ++i) {
        index = nextIndex(index, ((made.stream[i / 8] >> (i % 8)) & 1) != 0);
        decoded.push_back(thresholds[static_cast<std::size_t>(index)]);
    }
    const sonbit_encoding encoding = defaults();
    EXPECT_EQ(quality(levelsWav(decoded), made.stream, encoding), qualityCeiling);
    double last = qualityCeiling;
    for (const std::size_t delay : {1u, 3u}) {
        std::vector<std::int32_t> delayed(delay, decoded.front());
        delayed.insert(delayed.end(), decoded.begin(), decoded.end() - static_cast<std::ptrdiff_t>(delay));
        const double figure = quality(levelsWav(delayed), made.stream, encoding);
        EXPECT_LT(figure, last) << delay;
        EXPECT_GT(figure, 0) << delay;
        last = figure;
    }
    EXPECT_EQ(quality(levelsWav(std::vector<std::int32_t>(800, 40000)), Bytes(100, 0xAA), encoding), 0);
    // The same stream measured against a louder or quieter source: the
    // figure does not depend on the level.
    std::vector<std::int32_t> half;
    half.reserve(decoded.size());
    for (const std::int32_t level : decoded)
        half.push_back(32768 + (level - 32768) / 2);
    EXPECT_GT(quality(levelsWav(half), made.stream, encoding), 60);
}

TEST(Quality, TheLowPassIsFixedWhereverItRuns)
{
    // The measure's filter: 63 taps summing to 2^16, symmetric, zero at every
    // even distance from the centre but the centre (a quarter-rate cut).
    const std::vector<std::int32_t> taps = lowpassTaps(0.25, 63);
    ASSERT_EQ(taps.size(), 63u);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        sum += taps[i];
        EXPECT_EQ(taps[i], taps[62 - i]);
        if (i != 31 && i % 2 == 1) {
            EXPECT_EQ(taps[i], 0) << i;
        }
    }
    EXPECT_EQ(sum, 65536);
    EXPECT_NEAR(fixedCosine(1.0), std::cos(1.0), 1e-15);
    EXPECT_NEAR(fixedCosine(-40.0), std::cos(-40.0), 1e-13);
    EXPECT_NEAR(decibelsToFactor(-6.0), std::pow(10.0, -6.0 / 20), 1e-12);
    EXPECT_EQ(decibelsToFactor(0), 1.0);
}

TEST(Hearing, AnExactRatePlaysTheSourceAtThatRate)
{
    // A tone at 22050 Hz for the table's NTSC 15: both encoders follow the
    // band-limited resampler at the exact ratio, as many samples as start
    // within the file at that rate, measured at the same step.
    const Bytes wav = levelsWav(sine(30000, 9000, 61.3));
    constexpr double rate = 1789773.0 / 54;
    sonbit_hearing exact = hearingOf(SONBIT_OUTPUT_LINEAR, false);
    exact.rate_hz = rate;
    sonbit_encoding encoding = defaults();
    encoding.pitch = 67; // the whole PITCH nearest it, which the rate replaces
    const auto samples = static_cast<std::size_t>(std::ceil(30000 * rate / 22050));
    for (const std::int32_t encoder : {SONBIT_ENCODER_GREEDY, SONBIT_ENCODER_OPTIMAL}) {
        encoding.encoder = encoder;
        sonbit_hearing asked = exact;
        const Encoded made = encodeHeard(wav, encoding, asked);
        ASSERT_EQ(made.outcome, SONBIT_CONVERTED) << made.reason;
        EXPECT_EQ(made.stream.size(), samples / 8) << encoder;
        // The hearing gives the final index back, with no record asked for
        // too: where the stream's bits lead.
        sonbit_hearing bare = exact;
        sonbit_buffer stream{};
        ASSERT_EQ(sonbit_encode_heard(wav.data(), wav.size(), &encoding, &bare, &stream, nullptr, nullptr),
                  SONBIT_CONVERTED);
        EXPECT_EQ(Bytes(stream.data, stream.data + stream.size), made.stream);
        sonbit_buffer_free(&stream);
        EXPECT_EQ(bare.final_index, made.info.final_index);
        EXPECT_EQ(asked.final_index, sonbit_stream_index_from(made.stream.data(), made.stream.size(), 32));
        // Within 10^-8 of the rate: far inside a tenth of a cent.
        EXPECT_NEAR(made.info.output_rate, rate, rate * 1e-8);
        EXPECT_DOUBLE_EQ(qualityHeard(wav, made.stream, encoding, exact), made.info.quality_db);
        EXPECT_GT(made.info.quality_db, 8) << encoder;
        // Not the PITCH's stream, which is shorter by the 12 cents it is flat.
        const Encoded byPitch = encode(wav, encoding);
        EXPECT_LT(byPitch.stream.size(), made.stream.size());
        // Another offset moves the greedy stream as at a PITCH.
        if (encoder == SONBIT_ENCODER_GREEDY) {
            sonbit_encoding shifted = encoding;
            shifted.offset = 300;
            EXPECT_NE(encodeHeard(wav, shifted, asked).stream, made.stream);
        }
    }
    // The same rate by the PITCH it is (44100 Hz is PITCH 50 of 22050) is
    // the PITCH's sound: any stream measures the same against either.
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.pitch = 50;
    sonbit_hearing twice = exact;
    twice.rate_hz = 44100;
    const Encoded atPitch = encode(wav, encoding);
    EXPECT_EQ(qualityHeard(wav, atPitch.stream, encoding, twice), atPitch.info.quality_db);
    // Refused: a rate that is no rate, and one this file's rate cannot step to.
    for (const auto& [hz, reason] : std::vector<std::pair<double, std::string>>{
             {-1, "an exact rate above 0 Hz, or 0 for the PITCH's"},
             {std::nan(""), "an exact rate above 0 Hz, or 0 for the PITCH's"},
             {22050.0 * 101, "an exact rate from 172 to 2205000 Hz for a source of 22050 Hz"},
             {100, "an exact rate from 172 to 2205000 Hz for a source of 22050 Hz"}}) {
        sonbit_hearing wrong = exact;
        wrong.rate_hz = hz;
        const Encoded refused = encodeHeard(wav, encoding, wrong);
        EXPECT_EQ(refused.outcome, SONBIT_BAD_ARGUMENT) << hz;
        EXPECT_EQ(refused.reason, reason);
        double figure = 0;
        EXPECT_EQ(sonbit_quality_heard(wav.data(), wav.size(), &encoding, &wrong, nullptr, 0, &figure, nullptr),
                  SONBIT_BAD_ARGUMENT);
    }
    // A view at the rate makes the same stream, at the rate, and its
    // resampled lane is the sound the encoders followed.
    sonbit_view* view = nullptr;
    ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
    encoding.pitch = 67;
    sonbit_hearing asked = exact;
    const Encoded made = encodeHeard(wav, encoding, asked);
    sonbit_view_result viewed{};
    sonbit_report report{};
    ASSERT_EQ(sonbit_view_encode_heard(view, &encoding, &exact, 0, &viewed, &report), SONBIT_CONVERTED)
        << report.reason;
    std::size_t size = 0;
    const std::uint8_t* stream = sonbit_view_stream(view, &size);
    EXPECT_EQ(Bytes(stream, stream + size), made.stream);
    EXPECT_DOUBLE_EQ(viewed.output_rate, made.info.output_rate);
    EXPECT_EQ(viewed.preview_rate, 33144u);
    {
        const FileImage file = test::imageOf(wav);
        CheckedWav checked;
        ASSERT_EQ(checkImage(file.length, file, checked), Outcome::converted);
        const SincResampler sound(
            checked, OutputStep{67, static_cast<std::uint64_t>(std::llround(22050 * 4294967296.0 / rate))});
        std::vector<std::uint16_t> levels(5000);
        sound.levels(0, levels.size(), levels.data());
        std::vector<float> lane(levels.size());
        ASSERT_EQ(sonbit_view_sound(view, SONBIT_SERIES_RESAMPLED, 0, lane.size(), lane.data()), lane.size());
        for (std::size_t n = 0; n < lane.size(); ++n)
            ASSERT_EQ(lane[n], static_cast<float>(levels[n] - 32768) / 32768.0f) << n;
    }
    sonbit_hearing wrong = exact;
    wrong.rate_hz = 100;
    EXPECT_EQ(sonbit_view_encode_heard(view, &encoding, &wrong, 0, &viewed, &report), SONBIT_BAD_ARGUMENT);
    EXPECT_STREQ(report.reason, "an exact rate from 172 to 2205000 Hz for a source of 22050 Hz");
    sonbit_view_free(view);
}

} // namespace
} // namespace sonbit
