// The tool in memory, as the web page uses it: the same lines and bytes as
// the command-line tools, and the copy that "prepare" makes.
#include "page.h"
#include "prepare.h"
#include "run_tool.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sonbit {
namespace {

using test::Bytes;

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
    const PageResult r = runPage(example.data(), example.size(), "150", "-3");
    EXPECT_EQ(r.lines, "Read...\nConvert...\nFINISH\n");
    EXPECT_TRUE(r.converted);
    const std::string stream = test::convertBytes(example, 150, -3);
    EXPECT_EQ(std::string(r.stream.begin(), r.stream.end()), stream);
    EXPECT_EQ(r.outputRate, r.sampleRate * 100.0 / 150);
    EXPECT_EQ(r.decodedLevels.size(), 8 * r.stream.size());
    EXPECT_EQ(r.decodedLevels.back(), 512 + 1024 * r.finalIndex);
    EXPECT_EQ(r.outputLevels.size(), (r.sourceLevels.size() * 100 + 149) / 150);

    // The preview is byte for byte what sonbit-preview writes at that rate.
    test::TempDir dir;
    test::writeFile(dir / "s.pcm", Bytes(r.stream.begin(), r.stream.end()));
    const auto run = test::runTool(test::hostPath(SONBIT_PREVIEW_EXE), dir.path(),
                                   {"s.pcm", std::to_string(r.previewRate), "p.wav"});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(test::readFile(dir / "p.wav") == std::string(r.preview.begin(), r.preview.end()));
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
        const PageResult r = runPage(file.data(), file.size(), c.pitch, c.offset);
        EXPECT_EQ(r.pitch, c.pitchRead) << c.pitch;
        EXPECT_EQ(r.offset, c.offsetRead) << c.offset;
        EXPECT_EQ(std::string(r.stream.begin(), r.stream.end()), test::convertBytes(file, c.pitchRead, c.offsetRead));
    }
}

TEST(Page, FailuresAndRefusals)
{
    const Bytes short40(40, 0);
    PageResult r = runPage(short40.data(), short40.size(), "100", "0");
    EXPECT_EQ(r.lines, "Read...\nFILE READ ERROR!\n");
    EXPECT_FALSE(r.refused);

    Bytes floats = test::canonicalWav(1, 32, Bytes(400, 0));
    floats[20] = 3;
    r = runPage(floats.data(), floats.size(), "100", "0");
    EXPECT_EQ(r.lines, "Read...\nFILE FORMAT ERROR!\n");
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(r.isWav);
    EXPECT_TRUE(r.preparable);
    EXPECT_NE(r.reason.find("IEEE float samples (format tag 3 at offset 20)"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.stream.empty());

    // Text is no WAV file: the tool's line and why, no header fields to
    // trust, and nothing that the prepare step could read.
    const std::string text = "This is a text file, not a sound. It has more than forty-four bytes in it.";
    r = runPage(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "100", "0");
    EXPECT_EQ(r.lines, "Read...\nTHIS IS NOT A .WAV FILE!\n");
    EXPECT_FALSE(r.isWav);
    EXPECT_FALSE(r.preparable);
    EXPECT_EQ(r.prepareError, "not a RIFF/WAVE file");
    EXPECT_EQ(r.reason, "bytes 0-3 are \"This\", not \"RIFF\": no RIFF/WAVE file");
}

TEST(Page, AnOutputThatCannotFitIsRefusedBeforeItIsMade)
{
    // PITCH 1 on 10 MB of 16-bit mono: 500 million samples, whose stream,
    // preview and decoded levels would need some 3 GiB.
    const Bytes file = test::canonicalWav(1, 16, Bytes(10u << 20, 0x40));
    const PageResult r = runPage(file.data(), file.size(), "1", "0");
    EXPECT_EQ(r.lines, "Read...\nFILE READ ERROR!\n");
    EXPECT_NE(r.reason.find("more than a page can hold"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.stream.empty());
    EXPECT_TRUE(r.preview.empty());
    // The same file at PITCH 100 converts.
    EXPECT_EQ(runPage(file.data(), file.size(), "100", "0").lines, "Read...\nConvert...\nFINISH\n");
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
    EXPECT_EQ(samplesOf(copy), (std::vector<std::int16_t>{-32767, 8192, 0}));

    // The copy is a file the tool takes.
    const PageResult r = runPage(copy.data(), copy.size(), "100", "0");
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
