// The tool in memory, as the web page uses it: the same lines and bytes as
// the command-line tools, and the copy that "prepare" makes.
#include "convert.h"
#include "numbers.h"
#include "prepare.h"
#include "preview.h"
#include "run_tool.h"
#include "sonbit/sonbit.h"
#include "view.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace sonbit {
namespace {

using test::Bytes;

// PITCH and OFFSET as typed, and the page's limit.
ViewSettings typed(const char* pitch, const char* offset)
{
    ViewSettings settings;
    settings.pitch = pitchFromText(pitch);
    settings.offset = offsetFromText(offset);
    settings.memoryMax = std::uint64_t{3} << 29;
    return settings;
}

// A file opened as the page opens it, and one conversion of it.
struct Opened {
    Opened(const std::uint8_t* bytes, std::size_t size, const char* pitch, const char* offset)
        : file(openView(bytes, size)), result(runView(file, typed(pitch, offset)))
    {
    }
    Opened(const Bytes& bytes, const char* pitch, const char* offset)
        : Opened(bytes.data(), bytes.size(), pitch, offset)
    {
    }
    ViewFile file;
    ViewResult result;
};

Bytes exampleBytes()
{
    bool found = false;
    const std::string text = test::readFile(test::hostPath(SONBIT_EXAMPLE), &found);
    EXPECT_TRUE(found);
    return Bytes(text.begin(), text.end());
}

TEST(Page, GivesWhatBothToolsWrite)
{
    const Bytes example = exampleBytes();
    const Opened opened(example, "150", "-3");
    const ViewResult& r = opened.result;
    EXPECT_EQ(r.lines, "Read...\nConvert...\nFINISH\n");
    EXPECT_TRUE(r.converted);
    const std::string stream = test::convertBytes(example, 150, -3);
    EXPECT_EQ(std::string(r.stream.begin(), r.stream.end()), stream);
    EXPECT_EQ(r.outputRate, opened.file.sampleRate * 100.0 / 150);
    EXPECT_EQ(r.frames, (example.size() - 44) / 2);
    EXPECT_EQ(r.samples, 8 * r.stream.size());

    // The preview is byte for byte what sonbit-preview writes at that rate.
    test::TempDir dir;
    test::writeFile(dir / "s.pcm", Bytes(r.stream.begin(), r.stream.end()));
    const auto run = test::runTool(test::hostPath(SONBIT_PREVIEW_EXE), dir.path(),
                                   {"s.pcm", std::to_string(r.previewRate), "p.wav"});
    ASSERT_EQ(run.status, 0);
    const std::vector<std::uint8_t> preview = viewPreview(r);
    EXPECT_TRUE(test::readFile(dir / "p.wav") == std::string(preview.begin(), preview.end()));
}

TEST(Page, ReadsPitchAndOffsetAsTheCommandLineDoes)
{
    const Bytes file = test::mono8(Bytes(2000, 0x90));
    struct Case {
        const char *pitch, *offset;
        std::int32_t pitchRead, offsetRead;
    };
    const Case cases[] = {{"x96", "-x12C", 150, -300}, {"0", "abc", 100, 0}, {"abc", "-+5", 100, 5}};
    for (const auto& c : cases) {
        const Opened opened(file, c.pitch, c.offset);
        const ViewResult& r = opened.result;
        EXPECT_EQ(r.pitch, c.pitchRead) << c.pitch;
        EXPECT_EQ(r.offset, c.offsetRead) << c.offset;
        EXPECT_EQ(std::string(r.stream.begin(), r.stream.end()), test::convertBytes(file, c.pitchRead, c.offsetRead));
    }
}

TEST(Page, FailuresAndRefusals)
{
    const Bytes short40(40, 0);
    {
        const Opened opened(short40, "100", "0");
        EXPECT_EQ(opened.result.lines, "Read...\nFILE READ ERROR!\n");
        EXPECT_FALSE(opened.result.refused);
    }

    Bytes floats = test::canonicalWav(1, 32, Bytes(400, 0));
    floats[20] = 3;
    {
        const Opened opened(floats, "100", "0");
        const ViewResult& r = opened.result;
        EXPECT_EQ(r.lines, "Read...\nFILE FORMAT ERROR!\n");
        EXPECT_TRUE(r.refused);
        EXPECT_TRUE(opened.file.isWav);
        EXPECT_TRUE(opened.file.preparable);
        EXPECT_NE(r.reason.find("IEEE float samples (format tag 3 at offset 20)"), std::string::npos) << r.reason;
        EXPECT_TRUE(r.stream.empty());
    }

    // Text is no WAV file: the tool's line and why, no header fields to
    // trust, and nothing that the prepare step could read.
    const std::string text = "This is a text file, not a sound. It has more than forty-four bytes in it.";
    const Opened opened(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "100", "0");
    const ViewResult& r = opened.result;
    EXPECT_EQ(r.lines, "Read...\nTHIS IS NOT A .WAV FILE!\n");
    EXPECT_FALSE(opened.file.isWav);
    EXPECT_FALSE(opened.file.preparable);
    EXPECT_EQ(opened.file.prepareError, "not a RIFF/WAVE file");
    EXPECT_EQ(r.reason, "bytes 0-3 are \"This\", not \"RIFF\": no RIFF/WAVE file");

    // The same through the C API: the outcome, the lines, and why.
    sonbit_view* view = nullptr;
    ASSERT_EQ(sonbit_view_open(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &view),
              SONBIT_CONVERTED);
    sonbit_report report{};
    sonbit_view_file described{};
    EXPECT_EQ(sonbit_view_describe(view, &described, &report), SONBIT_CONVERTED);
    EXPECT_EQ(described.is_wav, 0);
    EXPECT_EQ(described.preparable, 0);
    EXPECT_STREQ(report.reason, "not a RIFF/WAVE file");
    EXPECT_EQ(sonbit_view_convert(view, nullptr, 0, nullptr, &report), SONBIT_NOT_WAV);
    EXPECT_STREQ(sonbit_view_lines(view), r.lines.c_str());
    EXPECT_EQ(report.reason, r.reason);
    sonbit_buffer preview{};
    EXPECT_EQ(sonbit_view_preview(view, &preview, &report), SONBIT_BAD_ARGUMENT);
    sonbit_view_free(view);
}

TEST(Page, AnOutputThatCannotFitIsRefusedBeforeItIsMade)
{
    // PITCH 1 on 10 MB of 16-bit mono: 500 million samples, whose stream,
    // preview and decoded levels would need some 3 GiB.
    const Bytes file = test::canonicalWav(1, 16, Bytes(10u << 20, 0x40));
    const ViewFile opened = openView(file.data(), file.size());
    const ViewResult r = runView(opened, typed("1", "0"));
    EXPECT_EQ(r.lines, "Read...\nFILE READ ERROR!\n");
    EXPECT_NE(r.reason.find("more than the 1536 MiB allowed here"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.stream.empty());
    EXPECT_TRUE(viewPreview(r).empty());
    // The same file at PITCH 100 converts.
    EXPECT_EQ(runView(opened, typed("100", "0")).lines, "Read...\nConvert...\nFINISH\n");
}

// A file with a format chunk of the given body and the given sample bytes.
Bytes wavWithFormat(const Bytes& format, const Bytes& samples)
{
    Bytes file;
    test::putChunk(file, "RIFF", static_cast<std::uint32_t>(20 + format.size() + samples.size()));
    test::putText(file, "WAVE");
    test::putChunk(file, "fmt ", static_cast<std::uint32_t>(format.size()));
    file.insert(file.end(), format.begin(), format.end());
    test::putChunk(file, "data", static_cast<std::uint32_t>(samples.size()));
    file.insert(file.end(), samples.begin(), samples.end());
    return file;
}

Bytes formatBody(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::size_t extra)
{
    Bytes body;
    test::putLe16(body, tag);
    test::putLe16(body, channels);
    test::putLe32(body, 8000);
    test::putLe32(body, 8000u * channels * bits / 8);
    test::putLe16(body, static_cast<std::uint16_t>(channels * bits / 8));
    test::putLe16(body, bits);
    body.resize(body.size() + extra, 0);
    return body;
}

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& canonical)
{
    std::vector<std::int16_t> out;
    for (std::size_t at = 44; at + 1 < canonical.size(); at += 2)
        out.push_back(static_cast<std::int16_t>(canonical[at] | canonical[at + 1] << 8));
    return out;
}

TEST(Prepare, MakesACanonicalSixteenBitCopy)
{
    // 32-bit float stereo with the 18-byte format chunk such writers use.
    Bytes floats;
    for (const float value : {0.5f, -1.0f, 0.25f, 0.25f, 2.0f, 0.0f}) {
        std::uint8_t raw[4];
        std::memcpy(raw, &value, 4);
        floats.insert(floats.end(), raw, raw + 4);
    }
    const Bytes file = wavWithFormat(formatBody(3, 2, 32, 2), floats);
    std::string error;
    auto copy = prepareCanonical(file.data(), file.size(), 0, false, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(copy.size(), 44u + 6u);
    EXPECT_EQ(samplesOf(copy), (std::vector<std::int16_t>{16384, 8192, 32767})); // clipped at full scale
    copy = prepareCanonical(file.data(), file.size(), -1, false, error);
    EXPECT_EQ(samplesOf(copy), (std::vector<std::int16_t>{-8192, 8192, 32767}));
    copy = prepareCanonical(file.data(), file.size(), 1, true, error);
    EXPECT_EQ(samplesOf(copy), (std::vector<std::int16_t>{-32768, 8192, 0}));

    // The copy is a file the tool takes.
    const Opened opened(copy, "100", "0");
    const ViewResult& r = opened.result;
    EXPECT_TRUE(r.converted) << r.lines;

    // Extensible 24-bit mono (a 40-byte format chunk, PCM sub-format).
    Bytes extensible = formatBody(0xFFFE, 1, 24, 24);
    extensible[24] = 1; // the sub-format's first two bytes: PCM
    const Bytes wide = wavWithFormat(extensible, Bytes{0x00, 0x00, 0x40, 0x00, 0x00, 0xC0});
    EXPECT_EQ(samplesOf(prepareCanonical(wide.data(), wide.size(), 0, false, error)),
              (std::vector<std::int16_t>{16384, -16384}));

    // A-law and mu-law: the codes of silence and of small values.
    const Bytes alaw = wavWithFormat(formatBody(6, 1, 8, 0), Bytes{0xD5, 0x55});
    EXPECT_EQ(samplesOf(prepareCanonical(alaw.data(), alaw.size(), 0, false, error)),
              (std::vector<std::int16_t>{8, -8}));
    const Bytes mulaw = wavWithFormat(formatBody(7, 1, 8, 0), Bytes{0xFF, 0x7F});
    EXPECT_EQ(samplesOf(prepareCanonical(mulaw.data(), mulaw.size(), 0, false, error)),
              (std::vector<std::int16_t>{0, 0}));
}

TEST(Prepare, SaysWhyItCannot)
{
    std::string error;
    const Bytes notRiff(60, 0);
    EXPECT_TRUE(prepareCanonical(notRiff.data(), notRiff.size(), 0, false, error).empty());
    EXPECT_EQ(error, "not a RIFF/WAVE file");
    Bytes noData = wavWithFormat(formatBody(1, 1, 16, 0), {});
    noData[noData.size() - 8] = 'D';
    EXPECT_TRUE(prepareCanonical(noData.data(), noData.size(), 0, false, error).empty());
    EXPECT_EQ(error, "no data chunk");
    const Bytes mono = wavWithFormat(formatBody(1, 1, 16, 0), Bytes{1, 2});
    EXPECT_TRUE(prepareCanonical(mono.data(), mono.size(), 1, false, error).empty());
    EXPECT_EQ(error, "no such channel");
}

} // namespace
} // namespace sonbit

namespace sonbit {
namespace {

// The series by their definitions, whole: the first channel's frame levels,
// the resampler's levels, the decoded levels and their running mean.
std::array<std::vector<std::int32_t>, plotSeriesCount> seriesOf(const Bytes& wav, std::uint32_t pitch,
                                                                const std::vector<std::uint8_t>& stream)
{
    const FileImage image = test::imageOf(wav);
    const CheckedWav file = boundedWav(test::wavOf(image));
    const SampleFormat& format = file.format;
    const DataRegion& bounded = file.region;
    std::array<std::vector<std::int32_t>, plotSeriesCount> all;
    for (std::uint64_t at = bounded.start; at < bounded.end; at += static_cast<std::uint64_t>(format.frameStride))
        all[0].push_back(frameLevel(image, static_cast<std::uint32_t>(at), format.bytesPerSample));
    Resampler resampler{bounded.start, 0};
    while (!atEnd(resampler, bounded) && all[1].size() < 8 * stream.size())
        all[1].push_back(nextLevel(resampler, file, pitch));
    for (const std::int16_t sample : decodeStream(stream))
        all[2].push_back(sample + 32768);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < all[2].size(); ++i) {
        sum += all[2][i];
        if (i >= 64)
            sum -= all[2][i - 64];
        const auto width = static_cast<std::int64_t>(std::min<std::size_t>(i + 1, 64));
        all[3].push_back(static_cast<std::int32_t>((sum + width / 2) / width));
    }
    // The error against the resampled level (no gain), and the greedy
    // stream's decode, which is the stream itself here.
    for (std::size_t i = 0; i < all[2].size(); ++i)
        all[4].push_back(std::clamp(32768 + all[2][i] - all[1][i], 0, 65535));
    all[5] = all[2];
    return all;
}

TEST(Page, PlotAndSoundCoverTheWholeFileAtEveryZoom)
{
    // 40,000 frames of 16-bit stereo at 8000 Hz, at pitches that take the
    // plan's every route; no series is held, and every column and sample
    // reads what the definitions give.
    Bytes samples;
    for (int i = 0; i < 40000; ++i) {
        test::putLe16(samples, static_cast<std::uint16_t>(static_cast<int>(20000 * std::sin(i / 30.0)) + (i % 7) * 50));
        test::putLe16(samples, static_cast<std::uint16_t>(i));
    }
    Bytes wav = test::canonicalWav(2, 16, samples);
    test::writeLe32Into(wav, 24, 8000);
    for (const char* pitchText : {"100", "37", "150", "250"}) {
        const Opened opened(wav, pitchText, "-3");
        const ViewResult& r = opened.result;
        ASSERT_TRUE(r.converted);
        const auto all = seriesOf(wav, static_cast<std::uint32_t>(r.pitch), r.stream);
        for (std::size_t s = 0; s < plotSeriesCount; ++s) {
            const auto series = static_cast<PlotSeries>(s);
            const std::vector<std::int32_t>& values = all[s];
            ASSERT_EQ(seriesLength(r, series), values.size()) << pitchText << " series " << s;
            const double rate = seriesRate(r, series);
            // Narrow views, read value by value: exact, here and at the end.
            for (const double t0 : {0.0, 1.2345, static_cast<double>(values.size()) / rate - 0.01}) {
                const double t1 = t0 + 0.01;
                const std::uint32_t columns = 40;
                const std::vector<std::int32_t> got = plotColumns(r, series, t0, t1, columns);
                for (std::uint32_t x = 0; x < columns; ++x) {
                    const auto from = static_cast<std::size_t>(std::floor((t0 + (t1 - t0) * x / columns) * rate));
                    const auto to = std::max(
                        from + 1, static_cast<std::size_t>(std::floor((t0 + (t1 - t0) * (x + 1) / columns) * rate)));
                    std::int32_t low = -1, high = -1;
                    if (from < values.size()) {
                        const auto end = values.begin() + static_cast<std::ptrdiff_t>(std::min(to, values.size()));
                        low = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(from), end);
                        high = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(from), end);
                    }
                    EXPECT_EQ(got[2 * std::size_t{x}], low)
                        << pitchText << " series " << s << " at " << t0 << " column " << x;
                    EXPECT_EQ(got[2 * std::size_t{x} + 1], high) << pitchText << " series " << s << " at " << t0;
                }
            }
            // The whole file in one column, and in many: nothing is cut off.
            const double total = static_cast<double>(values.size()) / rate;
            const std::vector<std::int32_t> one = plotColumns(r, series, 0, total, 1);
            EXPECT_EQ(one[0], *std::min_element(values.begin(), values.end())) << pitchText << " series " << s;
            EXPECT_EQ(one[1], *std::max_element(values.begin(), values.end())) << pitchText << " series " << s;
            const std::vector<std::int32_t> wide = plotColumns(r, series, 0, total, 100);
            EXPECT_NE(wide[198], -1) << "the last column reaches the end";
            // The sound: every value, from anywhere.
            for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{4095}, std::uint64_t{values.size() / 3}}) {
                const std::vector<float> sound = seriesSound(r, series, from, 5000);
                ASSERT_EQ(sound.size(), std::min<std::size_t>(5000, values.size() - from));
                for (std::size_t i = 0; i < sound.size(); ++i)
                    ASSERT_EQ(sound[i], static_cast<float>(values[from + i] - 32768) / 32768.0f)
                        << pitchText << " series " << s << " at " << from + i;
            }
        }
    }
}

} // namespace
} // namespace sonbit

namespace sonbit {
namespace {

TEST(Page, AnEncodedViewShowsItsStreamAndTheGreedyOneBeside)
{
    // Silence, a tone, silence; optimal bits from index 20 at -6 dB, trimmed
    // and looped: the view's stream is sonbit_encode's, its decoded series
    // starts where the trimmed silence ends, and the greedy stream at the
    // same settings and gain sits beside it.
    Bytes samples(std::size_t{2} * 300, 0);
    for (int i = 0; i < 3000; ++i)
        test::putLe16(samples, static_cast<std::uint16_t>(static_cast<int>(25000 * std::sin(i / 9.0))));
    samples.resize(samples.size() + std::size_t{2} * 200, 0);
    const Bytes wav = test::canonicalWav(1, 16, samples);
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.gain_db = -6;
    encoding.start_index = 20;
    encoding.loop = 1;
    encoding.trim = 1;
    sonbit_buffer expected{};
    sonbit_encoded info{};
    ASSERT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &expected, &info, nullptr), SONBIT_CONVERTED);
    sonbit_encoding greedy = encoding;
    greedy.encoder = SONBIT_ENCODER_GREEDY;
    sonbit_buffer besideExpected{};
    sonbit_encoded besideInfo{};
    ASSERT_EQ(sonbit_encode(wav.data(), wav.size(), &greedy, &besideExpected, &besideInfo, nullptr), SONBIT_CONVERTED);

    sonbit_view* view = nullptr;
    ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
    sonbit_view_result result{};
    ASSERT_EQ(sonbit_view_encode(view, &encoding, 0, &result, nullptr), SONBIT_CONVERTED);
    std::size_t size = 0;
    const std::uint8_t* stream = sonbit_view_stream(view, &size);
    EXPECT_EQ(Bytes(stream, stream + size), Bytes(expected.data, expected.data + expected.size));
    EXPECT_EQ(result.encoded.trimmed_start, info.trimmed_start);
    EXPECT_EQ(result.encoded.trimmed_start, 301u); // the tone starts at 0 too
    EXPECT_EQ(result.encoded.quality_db, info.quality_db);
    EXPECT_EQ(result.greedy_quality_db, besideInfo.quality_db);
    EXPECT_EQ(result.final_index, 20);
    EXPECT_GT(result.encoded.quality_db, result.greedy_quality_db);

    const auto levelsOf = [](const sonbit_buffer& bits) {
        std::vector<float> levels;
        std::int32_t index = 20;
        for (std::size_t i = 0; i < 8 * bits.size; ++i) {
            index = nextIndex(index, ((bits.data[i / 8] >> (i % 8)) & 1) != 0);
            levels.push_back(static_cast<float>(thresholds[static_cast<std::size_t>(index)] - 32768) / 32768.0f);
        }
        return levels;
    };
    std::vector<float> sound(8 * size);
    ASSERT_EQ(sonbit_view_sound(view, SONBIT_SERIES_DECODED, 0, sound.size(), sound.data()), sound.size());
    EXPECT_EQ(sound, levelsOf(expected));
    ASSERT_EQ(sonbit_view_sound(view, SONBIT_SERIES_GREEDY, 0, sound.size(), sound.data()), sound.size());
    EXPECT_EQ(sound, levelsOf(besideExpected));
    // In time the decoded series begins after the silence: a column over
    // the first 300 output samples has none of it; the resampled one has.
    std::int32_t column[2] = {};
    ASSERT_EQ(sonbit_view_columns(view, SONBIT_SERIES_DECODED, 0, 299.0 / 22050, 1, column), SONBIT_CONVERTED);
    EXPECT_EQ(column[0], -1);
    ASSERT_EQ(sonbit_view_columns(view, SONBIT_SERIES_RESAMPLED, 0, 299.0 / 22050, 1, column), SONBIT_CONVERTED);
    EXPECT_EQ(column[0], 32768);
    sonbit_view_free(view);
    sonbit_buffer_free(&expected);
    sonbit_buffer_free(&besideExpected);
}

TEST(Page, AViewHeardThroughTheChipsCurveHearsItsStreamThere)
{
    // A tone on 0.4% of DC, optimal with the chip's output and the centre:
    // the view's stream and source middle are sonbit_encode_heard's, its
    // decoded sound is each index heard through the curve, and its preview
    // is the heard preview; an output that is none is refused.
    Bytes samples;
    for (int i = 0; i < 4000; ++i)
        test::putLe16(samples, static_cast<std::uint16_t>(static_cast<int>(131 + 9000 * std::sin(i / 7.0))));
    const Bytes wav = test::canonicalWav(1, 16, samples);
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.gain_db = 3;
    sonbit_hearing hearing;
    sonbit_hearing_init(&hearing);
    hearing.output = SONBIT_OUTPUT_CHIP;
    hearing.centre = 1;
    sonbit_buffer expected{};
    sonbit_encoded info{};
    sonbit_hearing heardThere = hearing;
    ASSERT_EQ(sonbit_encode_heard(wav.data(), wav.size(), &encoding, &heardThere, &expected, &info, nullptr),
              SONBIT_CONVERTED);
    sonbit_buffer linear{};
    ASSERT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &linear, nullptr, nullptr), SONBIT_CONVERTED);
    ASSERT_NE(Bytes(linear.data, linear.data + linear.size), Bytes(expected.data, expected.data + expected.size));

    sonbit_view* view = nullptr;
    ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
    sonbit_view_result result{};
    sonbit_hearing heardHere = hearing;
    ASSERT_EQ(sonbit_view_encode_heard(view, &encoding, &heardHere, 0, &result, nullptr), SONBIT_CONVERTED);
    std::size_t size = 0;
    const std::uint8_t* stream = sonbit_view_stream(view, &size);
    EXPECT_EQ(Bytes(stream, stream + size), Bytes(expected.data, expected.data + expected.size));
    EXPECT_EQ(heardHere.source_middle, heardThere.source_middle);
    EXPECT_GT(heardHere.source_middle, 32768 + 100); // the DC, taken out
    EXPECT_EQ(result.encoded.quality_db, info.quality_db);

    std::vector<float> sound(8 * size), heard;
    ASSERT_EQ(sonbit_view_sound(view, SONBIT_SERIES_DECODED, 0, sound.size(), sound.data()), sound.size());
    for (std::int32_t i = 0, index = indexStart; static_cast<std::size_t>(i) < sound.size(); ++i) {
        index = nextIndex(index, ((stream[i / 8] >> (i % 8)) & 1) != 0);
        heard.push_back(static_cast<float>(heardLevels(Output::chip)[static_cast<std::size_t>(index)] - 32768) /
                        32768.0f);
    }
    EXPECT_EQ(sound, heard);
    sonbit_buffer preview{}, heardPreview{};
    ASSERT_EQ(sonbit_view_preview(view, &preview, nullptr), SONBIT_CONVERTED);
    ASSERT_EQ(sonbit_preview_wav_to_buffer_heard(stream, size, result.preview_rate, indexStart, SONBIT_OUTPUT_CHIP,
                                                 &heardPreview, nullptr),
              SONBIT_CONVERTED);
    EXPECT_EQ(Bytes(preview.data, preview.data + preview.size),
              Bytes(heardPreview.data, heardPreview.data + heardPreview.size));

    sonbit_hearing none = hearing;
    none.output = 7;
    sonbit_report report{};
    EXPECT_EQ(sonbit_view_encode_heard(view, &encoding, &none, 0, &result, &report), SONBIT_BAD_ARGUMENT);
    EXPECT_STREQ(report.reason, "an output that is linear (0) or chip (1)");
    sonbit_view_free(view);
    for (sonbit_buffer* buffer : {&expected, &linear, &preview, &heardPreview})
        sonbit_buffer_free(buffer);
}

} // namespace
} // namespace sonbit
