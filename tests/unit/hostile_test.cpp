// The C API given what a careless or hostile caller passes: numbers that
// are not numbers, enums out of their range, sizes that no buffer has. Each
// call refuses before it does any arithmetic with them, or reads a byte.
#include "enum_calls.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

// Wraps the samples as a one-channel 16-bit WAV through canonicalWav, storing each sample low byte
// first as the format requires.
Bytes sixteenBitMono(const std::vector<std::int16_t>& samples)
{
    Bytes data;
    for (const std::int16_t s : samples) {
        // The cast to unsigned comes before the mask and the shift, so a negative sample is split
        // as its two's complement word: -4 is 0xFFFC and goes out as FC, then FF.
        data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
        data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    return test::canonicalWav(1, 16, data);
}

// Owns a view that has been opened and converted with null settings, and frees it when the test
// ends. A constructor cannot use the ASSERT macros, which return from the function, so a failed
// open is recorded and the test body still runs.
struct OpenedView {
    explicit OpenedView(const Bytes& wav)
    {
        EXPECT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
        EXPECT_EQ(sonbit_view_convert(view, nullptr, 0, nullptr, nullptr), SONBIT_CONVERTED);
    }
    ~OpenedView() { sonbit_view_free(view); }
    // A copy would hold the same pointer, and both destructors would free it.
    OpenedView(const OpenedView&) = delete;
    OpenedView& operator=(const OpenedView&) = delete;
    // The initializer runs before the constructor's body, although it is declared last, so the
    // open call gets the address of a pointer that is already null.
    sonbit_view* view = nullptr;
};

// Each ordered comparison with NaN is false, so a check written as "below the minimum or above the
// maximum" lets it through. That is why it is tried apart from the infinities.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Hostile, OutcomesHaveTheirNamesAndNoOtherNumberHasOne)
{
    const char* const names[] = {"converted",   "cannot open", "read error", "not a WAV file", "format error",
                                 "write error", "no memory",   "too large",  "rate error",     "bad argument"};
    // The outcome number is the index into names, so the array must keep the order of the enum and
    // reach SONBIT_BAD_ARGUMENT. An outcome added without its name here would shift the later ones
    // or read past the array.
    for (std::int32_t n = 0; n <= SONBIT_BAD_ARGUMENT; ++n)
        EXPECT_STREQ(sonbit_outcome_name(n), names[n]) << n;
    for (const std::int32_t n : {-1, SONBIT_BAD_ARGUMENT + 1, INT32_MAX, INT32_MIN})
        EXPECT_EQ(sonbit_outcome_name(n), nullptr) << n;
}

TEST(Hostile, ViewTimesAndSeriesAreCheckedBeforeUse)
{
    const OpenedView opened(sixteenBitMono(std::vector<std::int16_t>(4000, 1000)));
    struct Case {
        double t0, t1;
        std::int32_t series;
    };
    // The first five rows spoil the times and keep a real series; the last three keep good times
    // and spoil the series. In the fifth, t1 - t0 is 2e308, above the largest double of about
    // 1.8e308, so a check of the two ends alone would miss it.
    const Case refused[] = {
        {nan, 1, SONBIT_SERIES_DECODED},
        {0, nan, SONBIT_SERIES_DECODED},
        {-inf, inf, SONBIT_SERIES_DECODED},
        {0, inf, SONBIT_SERIES_SOURCE},
        {-1e308, 1e308, SONBIT_SERIES_RESAMPLED}, // finite ends, no finite width
        {0, 1, -1},
        {0, 1, 6},
        {0, 1, 1 << 30},
    };
    // Four columns take two values each. The 7 is a mark that differs from the -1 of a column with
    // no value, so a write by a refused call shows up.
    std::vector<std::int32_t> out(8, 7);
    for (const Case& c : refused) {
        EXPECT_EQ(columnsOfAnySeries(opened.view, c.series, c.t0, c.t1, 4, out.data()), SONBIT_BAD_ARGUMENT)
            << c.t0 << " " << c.t1 << " " << c.series;
        EXPECT_EQ(out, std::vector<std::int32_t>(8, 7)); // nothing written
    }
    // This call answers with a count, not an outcome, so a refused series shows as 0.
    float sound[4] = {};
    EXPECT_EQ(soundOfAnySeries(opened.view, -1, 0, 4, sound), 0u);
    EXPECT_EQ(soundOfAnySeries(opened.view, 99, 0, 4, sound), 0u);
    // Times far outside the file, but numbers, give columns with no value.
    EXPECT_EQ(sonbit_view_columns(opened.view, SONBIT_SERIES_DECODED, -1e300, -1e299, 4, out.data()), SONBIT_CONVERTED);
    // The buffer still held its 7s before this call, so eight times -1 also shows that both values
    // of each column were written.
    EXPECT_EQ(out, std::vector<std::int32_t>(8, -1));
    // A number outside the outcomes still gets a line of text here, whereas sonbit_outcome_name
    // gives null for one.
    EXPECT_EQ(std::string(lineOfAnyOutcome(-5)), "FILE READ ERROR!");
    EXPECT_EQ(std::string(lineOfAnyOutcome(1000)), "FILE READ ERROR!");
}

TEST(Hostile, EncodingsOutOfRangeAreBadArguments)
{
    const Bytes wav = sixteenBitMono(std::vector<std::int16_t>(4000, 1000));
    // Starts from the defaults and changes one field, so a refusal can only be due to that field.
    const auto with = [](auto change) {
        sonbit_encoding e;
        sonbit_encoding_init(&e);
        change(e);
        return e;
    };
    // Indices are tried just outside 0 to 63. The list has -1 for start_index but not for
    // end_index, where the first negative value expected to be refused is -2.
    const sonbit_encoding refused[] = {
        with([](sonbit_encoding& e) { e.gain_db = nan; }),         with([](sonbit_encoding& e) { e.gain_db = inf; }),
        with([](sonbit_encoding& e) { e.gain_db = -inf; }),        with([](sonbit_encoding& e) { e.gain_db = 60.5; }),
        with([](sonbit_encoding& e) { e.encoder = -1; }),          with([](sonbit_encoding& e) { e.encoder = 2; }),
        with([](sonbit_encoding& e) { e.start_index = -1; }),      with([](sonbit_encoding& e) { e.start_index = 64; }),
        with([](sonbit_encoding& e) { e.end_index = 64; }),        with([](sonbit_encoding& e) { e.end_index = -2; }),
        with([](sonbit_encoding& e) { e.end_index = INT32_MIN; }),
    };
    for (const sonbit_encoding& e : refused) {
        // Zeroed afresh for each case, so a reason found below was written by this call and not
        // left by the one before.
        sonbit_buffer stream{};
        sonbit_report report{};
        EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &e, &stream, nullptr, &report), SONBIT_BAD_ARGUMENT)
            << e.gain_db << " " << e.encoder << " " << e.start_index << " " << e.end_index;
        EXPECT_NE(report.reason[0], '\0');
        EXPECT_EQ(stream.size, 0u);
        sonbit_buffer_free(&stream);
        sonbit_view* view = nullptr;
        // The view opens normally because the WAV itself is good; the bad encoding must be refused
        // later, by the view's own encode call, with the same outcome as the direct one.
        ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
        EXPECT_EQ(sonbit_view_encode(view, &e, 0, nullptr, nullptr), SONBIT_BAD_ARGUMENT);
        sonbit_view_free(view);
    }
}

TEST(Hostile, AHeaderReadInPlaceIsTheHeaderReadFromACopy)
{
    // The same outcome, reason and fields from the image (the bytes and the
    // filler) as from the bytes, for files the tool takes and refuses.
    Bytes floatFile = test::canonicalWav(1, 32, Bytes(64, 0));
    floatFile[20] = 3; // format tag 3: float
    Bytes listFirst = test::canonicalWav(1, 16, Bytes(32, 1));
    const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    // Byte 36 is where the data chunk starts: 12 bytes of RIFF header, 8 of chunk header and 16 of
    // format. The LIST chunk therefore comes between the format and the data, and a reader has to
    // step over it.
    listFirst.insert(listFirst.begin() + 36, list.begin(), list.end());
    const Bytes text(100, 'x');
    for (const Bytes& wav : {sixteenBitMono({1, 2, 3, -4}), test::mono8(Bytes(50, 9)), floatFile, listFirst, text,
                             Bytes(30, 0), test::canonicalWav(2, 24, Bytes(60, 5))}) {
        sonbit_header copied{}, inPlace{};
        sonbit_report fromCopy{}, fromImage{};
        const sonbit_outcome a = sonbit_read_header(wav.data(), wav.size(), &copied, &fromCopy);
        Bytes image = wav;
        image.push_back(SONBIT_IMAGE_FILLER);
        const sonbit_outcome b = sonbit_read_header_image(image.data(), image.size(), &inPlace, &fromImage);
        EXPECT_EQ(a, b) << wav.size();
        EXPECT_STREQ(fromCopy.reason, fromImage.reason);
        // Both headers start zeroed, so fields that a refused file leaves unwritten compare equal
        // too.
        EXPECT_TRUE(copied.format_tag == inPlace.format_tag && copied.channels == inPlace.channels &&
                    copied.sample_rate == inPlace.sample_rate && copied.bits_per_sample == inPlace.bits_per_sample &&
                    copied.format_size == inPlace.format_size)
            << wav.size();
    }
    // An image is its bytes and the filler: anything else is refused unread.
    const Bytes wav = sixteenBitMono({1, 2});
    sonbit_header header{};
    sonbit_report report{};
    // These are the bytes without the filler: the last one is the high byte of sample 2, which is
    // zero.
    EXPECT_EQ(sonbit_read_header_image(wav.data(), wav.size(), &header, &report), SONBIT_BAD_ARGUMENT);
    EXPECT_EQ(sonbit_read_header_image(nullptr, 10, &header, &report), SONBIT_BAD_ARGUMENT);
    EXPECT_EQ(sonbit_read_header_image(wav.data(), 0, &header, &report), SONBIT_BAD_ARGUMENT);
    const std::uint8_t filler = SONBIT_IMAGE_FILLER;
    EXPECT_EQ(sonbit_read_header_image(&filler, 1, nullptr, &report), SONBIT_BAD_ARGUMENT);
    // The largest image is SONBIT_FILE_SIZE_MAX + 1 bytes, so this is one too many. The pointer
    // has a single byte behind it, so the size must be refused before the last byte is looked at.
    EXPECT_EQ(sonbit_read_header_image(&filler, std::size_t{SONBIT_FILE_SIZE_MAX} + 2, &header, &report),
              SONBIT_BAD_ARGUMENT);
}

TEST(Hostile, SizesPastTheLimitAreRefusedUnread)
{
    // A 64-byte buffer that claims to be larger than any file converted:
    // AddressSanitizer sees any read past its end.
    const Bytes wav = sixteenBitMono(std::vector<std::int16_t>(10, 0));
    // Widened to size_t before adding, so the sum is not computed in a narrower signed type.
    const std::size_t size = std::size_t{SONBIT_FILE_SIZE_MAX} + 1;
    sonbit_buffer out{};
    sonbit_report report{};
    // A size past the limit is a read error here, unlike in sonbit_read_header_image, which calls
    // it a bad argument.
    EXPECT_EQ(sonbit_prepare(wav.data(), size, 0, 0, &out, &report), SONBIT_READ_ERROR);
    EXPECT_EQ(std::string(report.reason), "a file of 2^31 - 1 bytes or more");
    EXPECT_EQ(sonbit_convert_to_buffer(wav.data(), size, nullptr, &out, &report), SONBIT_READ_ERROR);
    sonbit_encoding e;
    sonbit_encoding_init(&e);
    EXPECT_EQ(sonbit_encode(wav.data(), size, &e, &out, nullptr, &report), SONBIT_READ_ERROR);
    double decibels = 0;
    EXPECT_EQ(sonbit_quality(wav.data(), size, &e, nullptr, 0, &decibels, &report), SONBIT_READ_ERROR);
    sonbit_buffer_free(&out);
}

TEST(Hostile, PrepareChannels)
{
    // A 16-bit channel comes back as it was, every value, the extremes too.
    const std::vector<std::int16_t> samples{-32768, -32767, -1, 0, 1, 32766, 32767, 12345};
    const Bytes wav = sixteenBitMono(samples);
    sonbit_buffer copy{};
    sonbit_report report{};
    ASSERT_EQ(sonbit_prepare(wav.data(), wav.size(), 0, 0, &copy, &report), SONBIT_CONVERTED);
    ASSERT_EQ(copy.size, wav.size());
    // The whole file is compared, so the header written must also match the one from canonicalWav,
    // byte for byte.
    EXPECT_EQ(Bytes(copy.data, copy.data + copy.size), wav);
    sonbit_buffer_free(&copy);
    // Mixed from one channel, the same; channels it does not have refused.
    struct Case {
        std::int32_t channel;
        sonbit_outcome outcome;
    };
    // Below -1 a channel number is wrong for any file, so it is a bad argument. From 1 up it is
    // only missing from this mono file, so it is a format error.
    for (const Case c :
         {Case{-1, SONBIT_CONVERTED}, Case{-2, SONBIT_BAD_ARGUMENT}, Case{INT32_MIN, SONBIT_BAD_ARGUMENT},
          Case{1, SONBIT_FORMAT_ERROR}, Case{INT32_MAX, SONBIT_FORMAT_ERROR}}) {
        EXPECT_EQ(sonbit_prepare(wav.data(), wav.size(), c.channel, 0, &copy, &report), c.outcome) << c.channel;
        if (c.outcome == SONBIT_CONVERTED) {
            EXPECT_EQ(Bytes(copy.data, copy.data + copy.size), wav);
        }
        // Freed on each pass, because the next one hands the same buffer to sonbit_prepare.
        sonbit_buffer_free(&copy);
    }
}

TEST(Hostile, AnEndIndexAShortStreamCannotMeetIsRefused)
{
    // 5 frames make no whole byte: the stream stays at its start index.
    const Bytes wav = sixteenBitMono(std::vector<std::int16_t>(5, 20000));
    sonbit_encoding e;
    sonbit_encoding_init(&e);
    // One end lies below the start index of 32 and one above it, so neither direction can be met.
    for (const std::int32_t end : {20, 34}) {
        e.end_index = end;
        for (const std::int32_t encoder : {SONBIT_ENCODER_GREEDY, SONBIT_ENCODER_OPTIMAL}) {
            e.encoder = encoder;
            sonbit_buffer stream{};
            sonbit_report report{};
            EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &e, &stream, nullptr, &report), SONBIT_BAD_ARGUMENT)
                << end << " " << encoder;
            // The reason has to name the index asked for, such as "ends on index 20", and not just
            // any failure.
            EXPECT_NE(std::string(report.reason).find("ends on index " + std::to_string(end)), std::string::npos)
                << report.reason;
            sonbit_buffer_free(&stream);
        }
    }
    // Its own start index it meets: an empty stream.
    e.end_index = 32;
    // The encoder is still the optimal one, left by the last pass of the loop. This call passes
    // the encoded result and a null report, the reverse of the calls above.
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &e, &stream, &encoded, nullptr), SONBIT_CONVERTED);
    EXPECT_EQ(stream.size, 0u);
    EXPECT_EQ(encoded.final_index, 32);
    sonbit_buffer_free(&stream);
}

} // namespace
} // namespace sonbit
