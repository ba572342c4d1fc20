#include "batch/run.h"
#include "convert.h"
#include "wav_builder.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;
using test::canonicalWav;
using test::imageOf;
using test::mono8;

struct Window {
    std::int32_t level;
    std::uint32_t carry;
    bool operator==(const Window&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Window& w)
{
    return out << "{" << w.level << ", carry " << w.carry << "}";
}

// Every window of a run over the file, in order.
std::vector<Window> windows(const Bytes& file, std::uint32_t pitch)
{
    const FileImage image = imageOf(file);
    const CheckedWav bounded = boundedWav(test::wavOf(image));
    Resampler resampler{bounded.region.start, 0};
    std::vector<Window> out;
    while (!atEnd(resampler, bounded.region)) {
        const std::int32_t level = nextLevel(resampler, bounded, pitch);
        out.push_back({level, resampler.carry});
    }
    return out;
}

std::vector<std::int32_t> levels(const Bytes& file, std::uint32_t pitch)
{
    std::vector<std::int32_t> out;
    for (const auto& w : windows(file, pitch))
        out.push_back(w.level);
    return out;
}

TEST(FrameLevel, FirstChannelInOffsetBinary)
{
    struct Case {
        std::uint16_t bits;
        Bytes sample;
        std::int32_t level;
    };
    const Case cases[] = {
        {8, {0x00}, 0},
        {8, {0x80}, 32768},
        {8, {0xFF}, 65280},
        {16, {0x00, 0x00}, 32768},
        {16, {0xFF, 0x7F}, 65535},
        {16, {0x00, 0x80}, 0},
        {16, {0xFF, 0xFF}, 32767},
        {24, {0x56, 0x34, 0x12}, 0x9234},
        {24, {0xFF, 0xFF, 0x7F}, 65535},
        {32, {0x78, 0x56, 0x34, 0x12}, 0x9234},
        {12, {0x40}, 16384}, // 12 bits read as one byte per sample
    };
    for (const auto& c : cases) {
        const FileImage image = imageOf(canonicalWav(1, c.bits, c.sample));
        const SampleFormat format = readSampleFormat(image);
        EXPECT_EQ(frameLevel(image, 44, format.bytesPerSample), c.level) << c.bits << " bits";
    }
}

TEST(FrameLevel, BytesPastTheImageReadAsFiller)
{
    // The image of a 45-byte file ends with the filler at 45; 46 and on are
    // outside it and read as filler too.
    const FileImage image = imageOf(Bytes(45, 0x11));
    EXPECT_EQ(frameLevel(image, 44, 2), (0x20 * 256 + 0x11 + 0x8000) & 0xFFFF);
    EXPECT_EQ(frameLevel(image, 44, 4), (0x20 * 256 + 0x20 + 0x8000) & 0xFFFF);
    EXPECT_EQ(frameLevel(image, 45, 1), 0x20 * 256);
}

TEST(Resampler, WorkedExampleAtEveryPitch)
{
    const Bytes file = mono8({0x10, 0x40, 0x80, 0xC0, 0xF0, 0x20});
    struct Case {
        std::uint32_t pitch;
        std::vector<Window> expected;
    };
    const Case cases[] = {
        {100, {{4096, 0}, {16384, 0}, {32768, 0}, {49152, 0}, {61440, 0}, {8192, 0}}},
        {200, {{10240, 0}, {40960, 0}, {34816, 0}}},
        {50,
         {{4096, 50},
          {4096, 0},
          {16384, 50},
          {16384, 0},
          {32768, 50},
          {32768, 0},
          {49152, 50},
          {49152, 0},
          {61440, 50},
          {61440, 0},
          {8192, 50},
          {8192, 0}}},
        {150, {{8192, 50}, {27306, 0}, {53248, 50}, {25941, 0}}},
        {37,
         {{4096, 37},
          {4096, 74},
          {7749, 11},
          {16384, 48},
          {16384, 85},
          {26125, 22},
          {32768, 59},
          {32768, 96},
          {47380, 33},
          {49152, 70},
          {51476, 7},
          {61440, 44},
          {61440, 81},
          {35535, 18},
          {8192, 55},
          {8192, 92},
          {8192, 29}}},
        {333, {{20861, 33}, {38413, 66}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows(file, c.pitch), c.expected) << "pitch " << c.pitch;
}

TEST(Resampler, WindowsThatTheDataEndCutsShort)
{
    // pitch 1: a hundred equal levels per frame, carry counting up and back to 0.
    const auto fine = windows(mono8({0x40, 0xC0}), 1);
    ASSERT_EQ(fine.size(), 200u);
    for (std::size_t i = 0; i < fine.size(); ++i) {
        EXPECT_EQ(fine[i].level, i < 100 ? 16384 : 49152) << i;
        EXPECT_EQ(fine[i].carry, (i + 1) % 100) << i;
    }
    // pitch 37 on one frame: weights 37, 37 and 26, all the frame's level.
    EXPECT_EQ(levels(mono8({0x33}), 37), (std::vector<std::int32_t>{0x3300, 0x3300, 0x3300}));
    // pitch 333 on four frames: the second window is the fourth frame alone.
    EXPECT_EQ(levels(mono8({0x00, 0x00, 0x00, 0xFF}), 333), (std::vector<std::int32_t>{(65280 * 33) / 333, 65280}));
}

TEST(Resampler, RegionBoundaries)
{
    // A 7-byte 16-bit region has four frames; the last takes its high byte
    // from the byte after the region.
    Bytes file = canonicalWav(1, 16, {0, 0, 0, 0, 0, 0, 0x00, 0x7F});
    file[40] = 7;
    EXPECT_EQ(levels(file, 100), (std::vector<std::int32_t>{32768, 32768, 32768, 65280}));

    // An empty region: nothing at all.
    EXPECT_TRUE(levels(canonicalWav(1, 16, {}), 100).empty());
    // A size of 0xFFFFFFFF reaches past the file like any other, so the
    // frames up to the end of the image are converted, the filler included.
    Bytes unsized = canonicalWav(1, 8, {1, 2, 3});
    unsized[40] = unsized[41] = unsized[42] = unsized[43] = 0xFF;
    EXPECT_EQ(levels(unsized, 100), (std::vector<std::int32_t>{256, 512, 768, fillerByte * 256}));

    // Only the first channel is heard.
    Bytes stereo;
    for (int i = 0; i < 16; ++i)
        stereo.insert(stereo.end(), {0x00, 0x00, 0xFF, 0x7F});
    EXPECT_EQ(levels(canonicalWav(2, 16, stereo), 100), std::vector<std::int32_t>(16, 32768));
}

TEST(Convert, ALastFrameThatEndsTheFileReadsTheFiller)
{
    // 15 bytes of 16-bit data that end the file: the eighth frame's high byte
    // is the filler 0x20, the same as a sixteenth byte of 0x20 in the file.
    const Bytes odd = canonicalWav(1, 16, Bytes(15, 0));
    EXPECT_EQ(test::convertBytes(odd, 100, 0), "\xAA");
    Bytes padded = canonicalWav(1, 16, Bytes(16, 0));
    padded[40] = 15;
    padded.back() = 0x20;
    EXPECT_EQ(test::convertBytes(padded, 100, 0), "\xAA");
    padded.back() = 0x80;
    EXPECT_EQ(test::convertBytes(padded, 100, 0), "\x2A");
}

TEST(Resampler, ADeclaredEndBeyondTheFileStopsAtTheFillerByte)
{
    // Five real frames, then the filler byte counts as a sixth.
    Bytes file = mono8({0x80, 0x80, 0x80, 0x80, 0x80});
    file[40] = 0xE8, file[41] = 0x03; // declares 1000 bytes
    EXPECT_EQ(levels(file, 100), (std::vector<std::int32_t>{32768, 32768, 32768, 32768, 32768, 0x2000}));
    // An end that wraps to a huge value is cut the same way.
    file[40] = file[41] = 0x00, file[42] = file[43] = 0xFF;
    EXPECT_EQ(levels(file, 100), (std::vector<std::int32_t>{32768, 32768, 32768, 32768, 32768, 0x2000}));

    Bytes straddling = canonicalWav(1, 24, {0x00, 0x00, 0x80, 0x11});
    straddling[40] = 0xFF, straddling[41] = 0xFF, straddling[42] = 0xFF, straddling[43] = 0x7F;
    // The second 24-bit frame starts on the last file byte: its top bytes
    // are the filler and one byte past the image, read as filler.
    EXPECT_EQ(levels(straddling, 100), (std::vector<std::int32_t>{0, (0x2020 + 0x8000) & 0xFFFF}));
}

TEST(Resampler, PitchesBeyond32768GiveTheTrueMean)
{
    // 1000 frames at full scale: a 32-bit sum would wrap at pitch 100000.
    const Bytes loud = mono8(Bytes(1000, 0xFF));
    EXPECT_EQ(levels(loud, 100000), (std::vector<std::int32_t>{65280}));
    EXPECT_EQ(levels(loud, 40000), (std::vector<std::int32_t>{65280, 65280, 65280}));

    // A negative pitch taken unsigned spans the whole region in one window.
    Bytes ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back(static_cast<std::uint8_t>(i));
    const auto whole = windows(mono8(ramp), static_cast<std::uint32_t>(-100));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].level, (199 * 200 / 2) * 256 / 200); // weight total 20000
    const auto widest = windows(loud, UINT32_MAX);
    ASSERT_EQ(widest.size(), 1u);
    EXPECT_EQ(widest[0].level, 65280);
}

// Encodes levels into a temporary file; the state after each sample and
// every completed byte, written or still buffered.
struct Encoded {
    std::vector<std::int32_t> indices;
    std::vector<std::int32_t> accumulators;
    std::string bytes;
};

Encoded encode(const std::vector<std::int32_t>& levelsIn, std::int32_t offset)
{
    Encoded result;
    test::Capture written;
    DeltaEncoder encoder = makeEncoder(written.sink());
    for (std::int32_t level : levelsIn) {
        encodeLevel(encoder, level, offset);
        result.indices.push_back(encoder.levelIndex);
        result.accumulators.push_back(encoder.offsetAcc);
    }
    result.bytes = written.bytes();
    // The bytes still buffered in the encoder follow what it has written.
    result.bytes.append(reinterpret_cast<const char*>(encoder.outBuffer.data()), encoder.outFill);
    return result;
}

TEST(StreamFormat, ABandReachesAnIndexExactlyWhenItsLevelReachesTheThreshold)
{
    // Every level against every index: what lets the batch code compare
    // bands, and both forms of the band rule agree.
    for (std::int32_t level = 0; level <= levelMax; ++level) {
        const std::int32_t band = bandOf(level);
        ASSERT_EQ(bandOfLevel(static_cast<std::uint32_t>(level)), band) << level;
        for (std::int32_t index = indexMin; index <= indexMax; ++index)
            ASSERT_EQ(level >= thresholds[static_cast<std::size_t>(index)], band >= index) << level << " " << index;
    }
}

TEST(DeltaEncoder, WorkedExample)
{
    const auto e = encode({32768, 33280, 34304, 65280, 0, 0, 16384, 32256}, 0);
    EXPECT_EQ(e.indices, (std::vector<std::int32_t>{31, 32, 33, 34, 33, 32, 31, 32}));
    EXPECT_EQ(e.bytes, std::string("\x8E"));
    // The same eight levels from 8-bit frames through the whole conversion.
    EXPECT_EQ(test::convertBytes(mono8({0x80, 0x82, 0x86, 0xFF, 0x00, 0x00, 0x40, 0x7E}), 100, 0), std::string("\x8E"));
}

TEST(DeltaEncoder, ConstantLevels)
{
    const auto silence = encode(std::vector<std::int32_t>(64, 32768), 0);
    EXPECT_EQ(silence.bytes, std::string(8, '\xAA'));
    EXPECT_EQ(silence.indices[0], 31);
    EXPECT_EQ(silence.indices[1], 32);

    const auto loud = encode(std::vector<std::int32_t>(64, 65535), 0);
    EXPECT_EQ(loud.bytes, std::string(8, '\xFF'));
    EXPECT_EQ(loud.indices.back(), 63);

    const auto quiet = encode(std::vector<std::int32_t>(64, 0), 0);
    EXPECT_EQ(quiet.bytes, std::string(8, '\x00'));
    EXPECT_EQ(quiet.indices.back(), 0);
}

TEST(DeltaEncoder, TheOffsetAccumulatesAndIsPinnedAtTheClamps)
{
    const std::vector<std::int32_t> silence(120, 32768);
    const auto up = encode(silence, 300);
    EXPECT_EQ(up.accumulators[0], 300);
    EXPECT_EQ(up.accumulators[108], 109 * 300); // shifted level 65468
    EXPECT_EQ(up.accumulators[109], 32767);     // clamped to 65535
    EXPECT_EQ(up.accumulators[119], 32767);

    const auto down = encode(silence, -300);
    EXPECT_EQ(down.accumulators[108], -109 * 300); // shifted level 68
    EXPECT_EQ(down.accumulators[109], -32768);
    EXPECT_EQ(down.accumulators[119], -32768);

    const auto jump = encode({32768, 32768, 8192, 8192, 32768}, 20000);
    EXPECT_EQ(jump.accumulators, (std::vector<std::int32_t>{20000, 32767, 52767, 57343, 32767}));
}

TEST(DeltaEncoder, OffsetsBeyondThe32BitRangeClampLikeAnyOther)
{
    const std::vector<std::int32_t> mixed = {65535, 0, 65535, 32768, 65535, 0, 65535, 0};
    const auto highest = encode(mixed, INT32_MAX);
    EXPECT_EQ(highest.bytes, std::string("\xFF"));
    const auto lowest = encode(mixed, INT32_MIN);
    EXPECT_EQ(lowest.bytes, std::string("\x00", 1));
    for (std::int32_t acc : highest.accumulators)
        EXPECT_GE(acc, 0);
    for (std::int32_t acc : lowest.accumulators)
        EXPECT_LE(acc, 0);
}

TEST(DeltaEncoder, BlocksAndTheDroppedPartialByte)
{
    struct Case {
        std::size_t samples;
        long writtenDuringRun;
        std::uint32_t leftInBuffer;
        std::size_t fileSize;
    };
    const Case cases[] = {
        {7, 0, 0, 0},        {8, 0, 1, 1},        {4095, 0, 511, 511},   {4096, 512, 0, 512},
        {4097, 512, 0, 512}, {4104, 512, 1, 513}, {8192, 1024, 0, 1024},
    };
    for (const auto& c : cases) {
        test::Capture out;
        DeltaEncoder encoder = makeEncoder(out.sink());
        for (std::size_t i = 0; i < c.samples; ++i)
            encodeLevel(encoder, 32768, 0);
        EXPECT_EQ(static_cast<long>(out.bytes().size()), c.writtenDuringRun) << c.samples;
        EXPECT_EQ(encoder.outFill, c.leftInBuffer) << c.samples;
        EXPECT_TRUE(finishOutput(encoder));
        EXPECT_EQ(out.bytes().size(), c.fileSize) << c.samples;
    }
}

TEST(Convert, AFailedWriteIsReported)
{
    ByteSink full = test::refusingSink();
    const Bytes file = mono8(Bytes(100000, 0x80));
    const FileImage image = imageOf(file);
    ConvertSettings settings;
    EXPECT_FALSE(convert(test::wavOf(image), settings, full));
    EXPECT_EQ(full.error, ENOSPC);

    // Nothing to write is no failure, even on a full device.
    full = test::refusingSink();
    const FileImage empty = imageOf(canonicalWav(1, 16, {}));
    EXPECT_TRUE(convert(test::wavOf(empty), settings, full));
}

TEST(Convert, AZeroFrameStrideEndsAtOnce)
{
    Bytes file = canonicalWav(0, 16, {1, 2, 3, 4});
    EXPECT_EQ(test::convertBytes(file, 100, 0), "");
}

} // namespace
} // namespace sonbit
