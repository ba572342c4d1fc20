// The C++ header over the C API: the same bytes as the C calls, memory
// that is freed however a call ends, refusals thrown with their outcome,
// line and reason, and a caller's exception carried through the library.
#include "run_tool.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cmath>

#include <sonbit/sonbit.hpp>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using sonbit::test::Bytes;

// Holds sonbit.hpp to the C API: convert goes whole and in pieces against streamOfC, and the
// results then go through encode, decode, previewWav and View. Both sides get the same parsed
// settings, so a difference lies in the wrapper and not in the arguments. Refusals come from two
// kinds of built input, bytes that are no WAV file and the float file of floatWav, which prepare
// can still turn into something convertible. The View test is one sequence on one object, where
// later checks rely on the conversion made near its start.
Bytes example()
{
    const std::string text = sonbit::test::readFile(sonbit::test::hostPath(SONBIT_EXAMPLE));
    return Bytes(text.begin(), text.end());
}

// The C call's stream, for comparison.
Bytes streamOfC(const Bytes& wav, std::int32_t pitch, std::int32_t offset)
{
    const sonbit_settings settings{pitch, offset, nullptr};
    sonbit_buffer stream{};
    EXPECT_EQ(sonbit_convert_to_buffer(wav.data(), wav.size(), &settings, &stream, nullptr), SONBIT_CONVERTED);
    // Copied out first, because sonbit_buffer_free releases the memory that data points to.
    Bytes bytes(stream.data, stream.data + stream.size);
    sonbit_buffer_free(&stream);
    return bytes;
}

// A file the conversion refuses, and the prepare step reads: 32-bit float.
Bytes floatWav()
{
    // Eight bytes a frame, two channels of four bytes, so 500 frames hold 1000 floats.
    Bytes floats = sonbit::test::canonicalWav(2, 32, Bytes(std::size_t{8} * 500, 0));
    // Byte 20 is the low byte of the format tag, and 3 stands for IEEE float where 1 is PCM.
    floats[20] = 3;
    for (std::size_t i = 0; i < 1000; ++i) {
        // Values run from -0.4 to about 0.417, inside full scale. Even i is the first channel and
        // odd i the second, so in each frame the second is 1/60 higher: -0.4 and -0.383 in frame
        // 0. A mix therefore cannot equal the first channel.
        const float value = static_cast<float>(i % 50) / 60.0f - 0.4f;
        std::memcpy(&floats[44 + 4 * i], &value, 4);
    }
    return floats;
}

TEST(CxxApi, ConvertsAsTheCCallsDoWholeAndInPieces)
{
    const Bytes wav = example();
    struct Case {
        const char* pitch;
        const char* offset;
    };
    for (const Case c : {Case{"100", "0"}, Case{"150", "-3"}, Case{"x25", "+300"}, Case{"0", "-20000"}}) {
        const sonbit::Settings settings{sonbit::pitchFromText(c.pitch), sonbit::offsetFromText(c.offset), nullptr};
        const Bytes expected = streamOfC(wav, settings.pitch, settings.offset);
        // Without this, two empty results would compare equal and the case would pass having
        // tested nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(sonbit::convert(wav, settings), expected) << c.pitch << " " << c.offset;
        Bytes pieces;
        int calls = 0;
        // The number of pieces is left open. Joined in call order they must give the whole stream.
        sonbit::convert(wav, settings, [&](std::span<const std::uint8_t> bytes) {
            pieces.insert(pieces.end(), bytes.begin(), bytes.end());
            ++calls;
        });
        EXPECT_EQ(pieces, expected) << c.pitch << " " << c.offset;
        EXPECT_GT(calls, 0);
        // The default encoding writes the conversion's bytes, and the
        // measure of a stream is the same figure through either header.
        sonbit_encoding encoding = sonbit::defaultEncoding();
        encoding.pitch = settings.pitch;
        encoding.offset = settings.offset;
        const sonbit::Encoded encoded = sonbit::encode(wav, encoding);
        EXPECT_EQ(encoded.stream, expected);
        EXPECT_EQ(encoded.what.final_index, sonbit::streamIndex(expected));
        // Compared exactly, not within a tolerance: measuring the finished stream must give the
        // very double that encode reported.
        EXPECT_EQ(sonbit::quality(wav, expected, encoding), encoded.what.quality_db);
    }
    // Left out, the settings mean pitch 100 and offset 0.
    EXPECT_EQ(sonbit::convert(wav), streamOfC(wav, 100, 0));
    EXPECT_EQ(sonbit::version(), sonbit_version_string());
}

TEST(CxxApi, RefusalsAreThrownWithOutcomeLineAndReason)
{
    struct Case {
        Bytes wav;
        sonbit_outcome outcome;
        const char* line;
    };
    for (const Case& c : {Case{Bytes{'n', 'o', 't'}, SONBIT_READ_ERROR, "FILE READ ERROR!"},
                          Case{Bytes(64, 'x'), SONBIT_NOT_WAV, "THIS IS NOT A .WAV FILE!"},
                          Case{floatWav(), SONBIT_FORMAT_ERROR, "FILE FORMAT ERROR!"}}) {
        try {
            sonbit::convert(c.wav);
            // Reached only if convert returned, which would otherwise skip the checks in the
            // handler and pass.
            ADD_FAILURE() << c.line << ": not thrown";
        } catch (const sonbit::Refused& refused) {
            EXPECT_EQ(refused.outcome(), c.outcome);
            EXPECT_STREQ(refused.line(), c.line);
            // rfind from position 0 can only match at the start, so this asks that what() begins
            // with the line; the reason may follow it.
            EXPECT_EQ(std::string(refused.what()).rfind(c.line, 0), 0u) << refused.what();
            // The header says the same without throwing.
            const sonbit::Header header = sonbit::header(c.wav);
            EXPECT_FALSE(header.convertible());
            EXPECT_EQ(header.outcome, c.outcome);
            EXPECT_EQ(header.reason, refused.reason());
        }
    }
    EXPECT_THROW(sonbit::previewWav(Bytes{0x55}, 0), sonbit::Refused); // rate 0
    const sonbit::Header header = sonbit::header(example());
    EXPECT_TRUE(header.convertible());
    EXPECT_EQ(header.fields.format_tag, 1);
}

TEST(CxxApi, WhatTheCallersSinkThrowsComesOutUnchanged)
{
    const Bytes wav = example();
    int calls = 0;
    try {
        sonbit::convert(wav, {}, [&](std::span<const std::uint8_t>) {
            ++calls;
            throw std::runtime_error("disk full");
        });
        ADD_FAILURE() << "not thrown";
    } catch (const sonbit::Refused& refused) {
        // Handlers are tried in order, so this one stands first to catch a Refused even if it is
        // also a runtime_error.
        ADD_FAILURE() << "the sink's exception became " << refused.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
    EXPECT_EQ(calls, 1); // the conversion stopped at the first refused write
}

TEST(CxxApi, DecodePreviewAndPrepare)
{
    const Bytes stream = sonbit::convert(example(), {150, -3, nullptr});
    const std::vector<std::uint16_t> levels = sonbit::decode(stream);
    // One level for each bit of the stream, eight a byte.
    ASSERT_EQ(levels.size(), 8 * stream.size());
    // The last level is the middle of a step 1024 wide: index 0 gives 512, index 1 gives 1536, and
    // 63 gives 65024, the highest that fits 16 bits.
    EXPECT_EQ(levels.back(), 512 + 1024 * sonbit::streamIndex(stream));
    EXPECT_TRUE(sonbit::decode(Bytes{}).empty());

    sonbit_buffer preview{};
    // 14700 is the example's 22050 Hz divided by the pitch of 150 percent.
    ASSERT_EQ(sonbit_preview_wav_to_buffer(stream.data(), stream.size(), 14700, &preview, nullptr), SONBIT_CONVERTED);
    EXPECT_EQ(sonbit::previewWav(stream, 14700), Bytes(preview.data, preview.data + preview.size));
    sonbit_buffer_free(&preview);
    EXPECT_TRUE(sonbit::isWav(sonbit::previewWav(stream, 14700)));

    // A refused file's copy converts; each channel and the mix differ.
    const Bytes floats = floatWav();
    const Bytes first = sonbit::prepare(floats, 0);
    const Bytes mixed = sonbit::prepare(floats);
    EXPECT_TRUE(sonbit::header(first).convertible());
    EXPECT_NE(first, mixed);
    EXPECT_FALSE(sonbit::convert(first).empty());
    // prepare accepts other sample formats, but the input must still be a WAV file.
    EXPECT_THROW(sonbit::prepare(Bytes(64, 'x')), sonbit::Refused);
}

TEST(CxxApi, ViewOwnsItsMemoryAndMoves)
{
    const Bytes wav = example();
    sonbit::View view(wav);
    EXPECT_EQ(view.describe().first.header.channels, 1);
    const sonbit::ViewResult result = view.convert({150, -3, nullptr});
    ASSERT_TRUE(result.converted()) << result.reason;
    // begin and end come from two calls, which is valid only while both refer to the same memory
    // in the view.
    EXPECT_EQ(Bytes(view.stream().begin(), view.stream().end()), streamOfC(wav, 150, -3));
    EXPECT_EQ(view.lines().substr(view.lines().size() - 7), "FINISH\n");
    // A 44-byte header, then eight 16-bit samples for each stream byte.
    EXPECT_EQ(view.previewWav().size(), 44 + std::size_t{16} * view.stream().size());
    // Two values a column, so 64 columns give 128. Zero columns are an empty answer, not a
    // refusal.
    EXPECT_EQ(view.columns(SONBIT_SERIES_DECODED, 0, 1, 64).size(), 128u);
    EXPECT_TRUE(view.columns(SONBIT_SERIES_DECODED, 0, 1, 0).empty());
    EXPECT_THROW(view.columns(static_cast<sonbit_series>(6), 0, 1, 4), sonbit::Refused);
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        try {
            // The try is inside the loop so that each non-finite start is tested, and its outcome
            // checked, after the one before has thrown.
            view.columns(SONBIT_SERIES_DECODED, bad, 1, 4);
            ADD_FAILURE() << bad;
        } catch (const sonbit::Refused& refused) {
            EXPECT_EQ(refused.outcome(), SONBIT_BAD_ARGUMENT);
        }
    }
    EXPECT_EQ(view.sound(SONBIT_SERIES_DECODED, 0, 100).size(), 100u);

    // A copy, taken before the move because the moved-from view throws when asked for its lines.
    const std::string lines = view.lines();
    sonbit::View moved(std::move(view));
    EXPECT_EQ(moved.lines(), lines);
    EXPECT_THROW(static_cast<void>(view.lines()), std::logic_error); // NOLINT(bugprone-use-after-move)
    // A moved-from view can be assigned to again, and the stream converted earlier comes back with
    // it.
    view = std::move(moved);
    EXPECT_EQ(Bytes(view.stream().begin(), view.stream().end()), streamOfC(wav, 150, -3));

    // A refused file opens, and says why without throwing.
    sonbit::View refused(Bytes(64, 'x'));
    const sonbit::ViewResult notWav = refused.convert();
    EXPECT_EQ(notWav.outcome, SONBIT_NOT_WAV);
    EXPECT_TRUE(refused.stream().empty());
}

} // namespace
