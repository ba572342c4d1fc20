#include "convert.h"
#include "platform.h"
#include "preview.h"
#include "preview_run.h"
#include "run_tool.h"
#include "wav.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit_tool.h>

#include <cerrno>
#include <numbers>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>

namespace sonbit {
namespace {

using test::Bytes;

TEST(Preview, DecodesTheBitsLikeTheEncoderStepsItsIndex)
{
    // 0x8E is the byte of the encoder's worked example: indices 31, 32, 33,
    // 34, 33, 32, 31, 32.
    const std::vector<std::int16_t> samples = decodeStream({0x8E});
    const std::vector<std::int32_t> indices = {31, 32, 33, 34, 33, 32, 31, 32};
    ASSERT_EQ(samples.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(samples[i], 512 + 1024 * indices[i] - 32768) << i;

    // The index stops at both ends of its range.
    const auto top = decodeStream(Bytes(8, 0xFF));
    EXPECT_EQ(top.back(), thresholds[63] - 32768);
    const auto bottom = decodeStream(Bytes(8, 0x00));
    EXPECT_EQ(bottom.back(), thresholds[0] - 32768);
    EXPECT_TRUE(decodeStream({}).empty());
}

TEST(Preview, RoundTripFollowsTheSource)
{
    // A slow sine, converted at pitch 100 and decoded again, stays within a
    // few bands once the index has had its 32 steps to reach the signal.
    Bytes samples;
    std::vector<std::int32_t> source;
    for (int i = 0; i < 8000; ++i) {
        const auto value =
            static_cast<std::int16_t>(std::lround(20000.0 * std::sin(i * 2 * std::numbers::pi / 2000.0)));
        source.push_back(value + 32768);
        test::putLe16(samples, static_cast<std::uint16_t>(value));
    }
    const std::string stream = test::convertBytes(test::canonicalWav(1, 16, samples), 100, 0);
    const auto decoded = decodeStream(Bytes(stream.begin(), stream.end()));
    ASSERT_EQ(decoded.size(), source.size());
    for (std::size_t i = 40; i < decoded.size(); ++i)
        ASSERT_LE(std::abs(decoded[i] + 32768 - source[i]), 3 * 1024) << "sample " << i;
}

TEST(Preview, HeaderOfACanonicalWavFile)
{
    const Bytes header = wavHeaderFor(1000, 22050);
    ASSERT_EQ(header.size(), 44u);
    Bytes expected;
    test::putChunk(expected, "RIFF", 36 + 2000);
    test::putText(expected, "WAVE");
    test::putChunk(expected, "fmt ", 16);
    test::putLe16(expected, 1);
    test::putLe16(expected, 1);
    test::putLe32(expected, 22050);
    test::putLe32(expected, 44100);
    test::putLe16(expected, 2);
    test::putLe16(expected, 16);
    test::putChunk(expected, "data", 2000);
    EXPECT_EQ(header, expected);
}

TEST(Preview, RateIsADecimalInRangeOrATableEntry)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"22050", true, 22050},
        {"1", true, 1},
        {"1000000", true, 1000000},
        {"0", false, 0},
        {"1000001", false, 0},
        {"", false, 0},
        {"44100x", false, 0},
        {"-8000", false, 0},
        {"x100", false, 0},
        {" 100", false, 0},
        {"99999999999999", false, 0},
        // Decimals are rounded to a WAV file's whole Hz; the table's entries too.
        {"33143.9", true, 33144},
        {"0.4", false, 0},
        {"0.5", true, 1},
        {"1000000.4", true, 1000000},
        {"ntsc:15", true, 33144},
        {"pal:0", true, 4177},
        {"ntsc:16", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t rate = 7;
        EXPECT_EQ(parseRate(c.text, rate), c.ok) << c.text;
        EXPECT_EQ(rate, c.ok ? c.rate : 7u) << c.text;
    }
}

class PreviewRun : public testing::Test {
protected:
    test::RunResult run(const std::vector<std::string>& args, const test::RunOptions& options = {})
    {
        return test::runTool(exe, dir.path(), args, options);
    }
    const std::string exe = test::hostPath(SONBIT_PREVIEW_EXE);
    test::TempDir dir;
};

TEST_F(PreviewRun, WritesAWavFileOfTheDecodedStream)
{
    test::writeFile(dir / "in.pcm", Bytes{0x8E, 0xFF});
    auto r = run({"in.pcm", "8000"});
    EXPECT_EQ(r.out, "Read...\nDecode...\nFINISH\n");
    EXPECT_EQ(r.status, 0);
    const std::string wav = test::readFile(dir / "preview.wav");
    ASSERT_EQ(wav.size(), 44u + 32u);
    Bytes expected = wavHeaderFor(16, 8000);
    for (std::int16_t s : decodeStream({0x8E, 0xFF}))
        test::putLe16(expected, static_cast<std::uint16_t>(s));
    EXPECT_EQ(Bytes(wav.begin(), wav.end()), expected);

    // The preview is a WAV file that sonbit itself accepts.
    const FileImage image = test::imageOf(expected);
    DataRegion region;
    EXPECT_TRUE(checkWavHeader(image));
    EXPECT_TRUE(findDataChunk(image, region));
    EXPECT_EQ(region.end - region.start, 32u);

    // An empty stream gives a valid file with no samples.
    test::writeFile(dir / "empty.pcm", Bytes{});
    r = run({"empty.pcm", "22050", "empty.wav"});
    EXPECT_EQ(r.status, 0);
    const std::string empty = test::readFile(dir / "empty.wav");
    EXPECT_EQ(Bytes(empty.begin(), empty.end()), wavHeaderFor(0, 22050));
}

TEST_F(PreviewRun, AFileCutShortIsRemoved)
{
    // With writes failing past 1000 bytes the header and data cannot all be
    // written; no WAV file whose sizes lie is left behind.
    test::writeFile(dir / "in.pcm", Bytes(1000, 0xAA));
#ifdef _WIN32
    // No file-size limit here: a pipe whose reader leaves after 1000 bytes,
    // which is no regular file and so is left alone.
    test::FailingOutput cut(1000);
    const auto r = run({"in.pcm", "8000", cut.path()});
    EXPECT_EQ(cut.received().size(), 1000u);
#else
    test::RunOptions options;
    options.fileSizeLimit = 1000;
    const auto r = run({"in.pcm", "8000", "cut.wav"}, options);
#endif
    EXPECT_EQ(r.out, "Read...\nDecode...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(r.status, test::failureStatus);
    EXPECT_FALSE(test::fileExists(dir / "cut.wav"));
}

TEST_F(PreviewRun, AFailedWriteLeavesTheOldFileAsItWas)
{
    // The new file is written beside the old one and replaces it only once
    // it is whole: when it cannot be, the old file stays as it was and
    // nothing else is left behind, also when the target is the stream.
    const Bytes stream(1000, 0xAA);
    test::writeFile(dir / "in.pcm", stream);
    test::writeFile(dir / "out.wav", std::string("keep these bytes"));
    for (const char* target : {"out.wav", "in.pcm"}) {
#ifdef _WIN32
        // No file-size limit here: the old file is held open without leave
        // to replace it, so the last step fails.
        std::FILE* held = openFile((dir / target).c_str(), "rb");
        ASSERT_NE(held, nullptr);
        const auto r = run({"in.pcm", "8000", target});
        std::fclose(held);
#else
        test::RunOptions options;
        options.fileSizeLimit = 1000;
        const auto r = run({"in.pcm", "8000", target}, options);
#endif
        EXPECT_EQ(r.out, "Read...\nDecode...\nFILE WRITE ERROR!\n") << target;
        EXPECT_EQ(r.status, test::failureStatus) << target;
        EXPECT_EQ(test::readFile(dir / "out.wav"), "keep these bytes") << target;
        EXPECT_EQ(test::readFile(dir / "in.pcm"), std::string(stream.begin(), stream.end())) << target;
        EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"in.pcm", "out.wav"})) << target;
    }
}

TEST_F(PreviewRun, AWholeWriteReplacesTheOldFile)
{
    // A file of the first name the new one would take is someone else's.
    test::writeFile(dir / "in.pcm", Bytes(100, 0xAA));
    test::writeFile(dir / "out.wav", std::string("old"));
    test::writeFile(dir / "out.wav.tmp", std::string("not ours"));
    const auto r = run({"in.pcm", "8000", "out.wav"});
    EXPECT_EQ(r.out, "Read...\nDecode...\nFINISH\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::readFile(dir / "out.wav").size(), 44u + 1600u);
    EXPECT_EQ(test::readFile(dir / "out.wav.tmp"), "not ours");
    EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"in.pcm", "out.wav", "out.wav.tmp"}));

    // The stream itself as the target is refused: the stream would be lost.
    const auto same = run({"in.pcm", "8000", "in.pcm"});
    EXPECT_EQ(same.out, "Read...\nDecode...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(same.err, "sonbit-preview: in.pcm: is an input of this run; not overwritten\n");
    EXPECT_EQ(test::readFile(dir / "in.pcm"), std::string(100, '\xAA'));
}

TEST_F(PreviewRun, ANewNameTakesNoFileThatCameThere)
{
    // The last step of writing a new output: named only where nothing is,
    // so a file that came there since the guard looked is never replaced.
    test::writeFile(dir / "new.tmp", std::string("new"));
    test::writeFile(dir / "came.wav", std::string("came"));
    errno = 0;
    EXPECT_FALSE(renameNew((dir / "new.tmp").c_str(), (dir / "came.wav").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::readFile(dir / "came.wav"), "came");
    EXPECT_EQ(test::readFile(dir / "new.tmp"), "new");
    EXPECT_TRUE(renameNew((dir / "new.tmp").c_str(), (dir / "free.wav").c_str()));
    EXPECT_EQ(test::readFile(dir / "free.wav"), "new");
    EXPECT_FALSE(test::fileExists(dir / "new.tmp"));
}

TEST_F(PreviewRun, ARecordingIsNeverReplacedAPreviewIs)
{
    // kick.wav is the recording the stream was made from: a mistyped output
    // name must not lose it.
    test::writeFile(dir / "kick.pcm", Bytes{0x8E, 0xFF, 0x0F, 0xAA});
    Bytes recording = wavHeaderFor(64, 22050);
    for (int i = 0; i < 64; ++i)
        test::putLe16(recording, static_cast<std::uint16_t>(i * 300 - 9000));
    const std::string original(recording.begin(), recording.end());
    test::writeFile(dir / "kick.wav", recording);
    auto r = run({"kick.pcm", "22050", "kick.wav"});
    EXPECT_EQ(r.out, "Read...\nDecode...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(r.err, "sonbit-preview: kick.wav: is a WAV file; not overwritten\n");
    EXPECT_EQ(r.status, test::failureStatus);
    EXPECT_EQ(test::readFile(dir / "kick.wav"), original);
    // Its own preview, made before, is replaced, at any rate and start index.
    r = run({"kick.pcm", "8000", "heard.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"kick.pcm", "ntsc:15", "heard.wav"}, {"--start-index", "63", "kick.pcm", "22050", "heard.wav"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(test::readFile(dir / "heard.wav").size(), 44u + 64u);
    // Any WAV file with --force.
    r = run({"--force", "kick.pcm", "22050", "kick.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::readFile(dir / "kick.wav"), original);
    // The recogniser: a preview's header and bands, nothing like them.
    const std::string heard = test::readFile(dir / "heard.wav");
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    EXPECT_EQ(sonbit_preview_recognise(bytes(heard), heard.size(), heard.size()), 1);
    EXPECT_EQ(sonbit_preview_recognise(bytes(original), original.size(), original.size()), 0);
    EXPECT_EQ(sonbit_preview_recognise(bytes(heard), heard.size(), heard.size() + 16), 0); // sizes that lie
    std::string stepped = heard;
    stepped[44 + 2 * 10] = static_cast<char>(stepped[44 + 2 * 10] + 4); // off its band
    EXPECT_EQ(sonbit_preview_recognise(bytes(stepped), stepped.size(), stepped.size()), 0);
}

TEST_F(PreviewRun, TheChipsOutputIsHeardThroughItsCurve)
{
    // A stream that climbs from 32 and comes back: each sample of the
    // preview is its index's level as the chip's curve gives it.
    test::writeFile(dir / "ramp.pcm", Bytes{0xFF, 0xFF, 0x00, 0x00});
    auto r = run({"--output", "chip", "ramp.pcm", "8000", "chip.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string heard = test::readFile(dir / "chip.wav");
    ASSERT_EQ(heard.size(), 44u + 64u);
    const auto& levels = heardLevels(Output::chip);
    std::int32_t index = 32;
    for (std::size_t i = 0; i < 32; ++i) {
        index += i < 16 ? 1 : -1;
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(heard[44 + 2 * i]) |
                                                      static_cast<std::uint8_t>(heard[45 + 2 * i]) << 8);
        EXPECT_EQ(sample + 32768, levels[static_cast<std::size_t>(index)]) << i;
    }
    sonbit_buffer library{};
    ASSERT_EQ(sonbit_preview_wav_to_buffer_heard(reinterpret_cast<const std::uint8_t*>("\xFF\xFF\x00\x00"), 4, 8000, 32,
                                                 SONBIT_OUTPUT_CHIP, &library, nullptr),
              SONBIT_CONVERTED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(library.data), library.size), heard);
    sonbit_buffer_free(&library);
    // Its own preview on either output is replaced; the linear one differs.
    r = run({"ramp.pcm", "8000", "chip.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::readFile(dir / "chip.wav"), heard);
    EXPECT_EQ(run({"--output=chip", "ramp.pcm", "8000", "chip.wav"}).status, 0);
    EXPECT_EQ(test::readFile(dir / "chip.wav"), heard);
    r = run({"--output", "loud", "ramp.pcm", "8000"});
    EXPECT_EQ(r.err, "sonbit-preview: --output takes linear or chip, not 'loud'\n");
    EXPECT_NE(r.status, 0);
}

#ifndef _WIN32
TEST_F(PreviewRun, ALinkedTargetIsReplacedBehindItsLink)
{
    // The file behind a symbolic link is replaced as a plain file is: the
    // new one is written beside it and renamed over it, and the link stays.
    // When the write fails, the file behind it (even the stream itself)
    // stays as it was.
    const Bytes stream(1000, 0xAA);
    test::writeFile(dir / "in.pcm", stream);
    test::makeFolder(dir / "real");
    test::writeFile(dir / "real/target.wav", std::string("keep these bytes"));
    ASSERT_EQ(symlink("real/target.wav", (dir / "link.wav").c_str()), 0);
    ASSERT_EQ(symlink("in.pcm", (dir / "self.wav").c_str()), 0);
    test::RunOptions limited;
    limited.fileSizeLimit = 1000;
    const auto r = run({"in.pcm", "8000", "link.wav"}, limited);
    EXPECT_EQ(r.out, "Read...\nDecode...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(r.err, "sonbit-preview: link.wav: File too large\n");
    // A link to the stream itself is the stream: never replaced.
    const auto self = run({"in.pcm", "8000", "self.wav"});
    EXPECT_EQ(self.err, "sonbit-preview: self.wav: is an input of this run; not overwritten\n");
    EXPECT_EQ(test::readFile(dir / "real/target.wav"), "keep these bytes");
    EXPECT_EQ(test::readFile(dir / "in.pcm"), std::string(stream.begin(), stream.end()));
    EXPECT_EQ(test::listFolder(dir / "real"), std::vector<std::string>{"target.wav"});

    const auto whole = run({"in.pcm", "8000", "link.wav"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(test::readFile(dir / "real/target.wav").size(), 44u + 16000u);
    struct stat info {};
    ASSERT_EQ(lstat((dir / "link.wav").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(PreviewRun, AReplacedFileKeepsItsPermissions)
{
    test::writeFile(dir / "in.pcm", Bytes(100, 0xAA));
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        test::writeFile(dir / "out.wav", std::string("old"));
        ASSERT_EQ(chmod((dir / "out.wav").c_str(), mode), 0);
        const auto r = run({"in.pcm", "8000", "out.wav"});
        EXPECT_EQ(r.status, 0);
        struct stat info {};
        ASSERT_EQ(stat((dir / "out.wav").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_size, 44 + 1600);
    }
}

TEST_F(PreviewRun, AnInterruptLeavesNoTemporaryFile)
{
    // 256 MiB of WAV take long enough to be interrupted while written.
    test::writeFile(dir / "in.pcm", Bytes(16u << 20, 0x5A));
    const std::uint64_t whole = 44 + (std::uint64_t{16} << 20) * 16;
    int interrupted = 0;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        // A file replaced: the temporary one beside it goes, the old one stays.
        test::writeFile(dir / "out.wav", std::string("old"));
        test::RunOptions options;
        options.interruptWhenExists = ".sonbit-preview-%PID%-0.tmp";
        options.interruptSignal = signalNumber;
        const auto replaced = run({"in.pcm", "8000", "out.wav"}, options);
        if (replaced.status != 0) {
            ++interrupted;
            EXPECT_EQ(replaced.signal, signalNumber);
            EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"in.pcm", "out.wav"})) << signalNumber;
            EXPECT_EQ(test::readFile(dir / "out.wav"), "old");
        }
        // A new file (written with no name until it is whole), interrupted
        // at once: nothing is left but the whole file, if it was done.
        ASSERT_TRUE(removeFile((dir / "out.wav").c_str()));
        options.interruptWhenExists = "in.pcm";
        const auto made = run({"in.pcm", "8000", "out.wav"}, options);
        const std::vector<std::string> files = test::listFolder(dir.path());
        if (made.status != 0) {
            ++interrupted;
            EXPECT_EQ(files, std::vector<std::string>{"in.pcm"}) << signalNumber;
        } else {
            EXPECT_EQ(files, (std::vector<std::string>{"in.pcm", "out.wav"})) << signalNumber;
            EXPECT_EQ(test::readFile(dir / "out.wav").size(), whole);
        }
    }
    EXPECT_GT(interrupted, 0);
}
#endif

TEST_F(PreviewRun, AReadOnlyTargetIsRefused)
{
    test::writeFile(dir / "in.pcm", Bytes(100, 0xAA));
    test::writeFile(dir / "locked.wav", std::string("keep these bytes"));
    test::makeReadOnly(dir / "locked.wav");
    if (test::mayWrite(dir / "locked.wav"))
        GTEST_SKIP() << "this user may write any file";
    const auto r = run({"in.pcm", "8000", "locked.wav"});
    EXPECT_EQ(r.out, "Read...\nDecode...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(r.err, "sonbit-preview: locked.wav: Permission denied; not replaced\n");
    EXPECT_EQ(test::readFile(dir / "locked.wav"), "keep these bytes");
    EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"in.pcm", "locked.wav"}));
}

TEST_F(PreviewRun, TheLongestNameCanBeReplaced)
{
    // The temporary file has a short name of its own, so a target of the
    // longest name a folder holds is written too.
    test::writeFile(dir / "in.pcm", Bytes(100, 0xAA));
    const std::string name = std::string(251, 'n') + ".wav";
    test::writeFile(dir / name, std::string("old"));
    const auto r = run({"in.pcm", "8000", name});
    EXPECT_EQ(r.out, "Read...\nDecode...\nFINISH\n");
    EXPECT_EQ(test::readFile(dir / name).size(), 44u + 1600u);
}

#ifndef SONBIT_SANITIZED
TEST_F(PreviewRun, ASmallStackIsEnough)
{
    // No large buffer on the stack: a 32 KiB stack runs it (a 64 KiB read buffer there would
    // not fit). At 16 KiB about one start in 40 failed before anything ran, the program's
    // arguments, environment and the randomised stack start taking their share. (The
    // sanitizers need more than that for themselves.)
    test::writeFile(dir / "in.pcm", Bytes(100000, 0x5A));
    test::RunOptions options;
    options.stackLimit = 32 << 10;
    const auto r = run({"in.pcm", "8000"}, options);
    EXPECT_EQ(r.out, "Read...\nDecode...\nFINISH\n");
    EXPECT_EQ(r.status, 0);
}
#endif

TEST_F(PreviewRun, LinesThatCannotBeDeliveredEndWithFailure)
{
    test::writeFile(dir / "in.pcm", Bytes(1000, 0xAA));
    test::RunOptions gone;
    gone.outputReaderGone = true;
    auto r = run({"in.pcm", "8000", "out.wav"}, gone);
    EXPECT_EQ(r.status, test::failureStatus);
    EXPECT_EQ(test::readFile(dir / "out.wav").size(), 44u + 16000u);

    test::RunOptions closed;
    closed.closedOutput = true;
    r = run({"in.pcm", "8000", "closed.wav"}, closed);
    EXPECT_EQ(r.status, test::failureStatus);
    EXPECT_EQ(test::readFile(dir / "closed.wav"), test::readFile(dir / "out.wav"));
}

TEST_F(PreviewRun, AStreamPlaysFromItsStartIndexAsThePageShowsIt)
{
    // A stream made from index 10 (a looped one, so it ends there too): the
    // program's preview with --start-index is the view's, and the library's.
    Bytes frames;
    for (int i = 0; i < 4000; ++i)
        frames.push_back(static_cast<std::uint8_t>(128 + 90 * std::sin(i / 9.0)));
    const Bytes wav = test::mono8(frames);
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.start_index = 10;
    encoding.loop = 1;
    sonbit_view* view = nullptr;
    ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
    sonbit_view_result result{};
    ASSERT_EQ(sonbit_view_encode(view, &encoding, 0, &result, nullptr), SONBIT_CONVERTED);
    std::size_t size = 0;
    const std::uint8_t* stream = sonbit_view_stream(view, &size);
    test::writeFile(dir / "looped.pcm", Bytes(stream, stream + size));
    sonbit_buffer shown{};
    ASSERT_EQ(sonbit_view_preview(view, &shown, nullptr), SONBIT_CONVERTED);
    const std::string page(reinterpret_cast<const char*>(shown.data), shown.size);
    sonbit_buffer_free(&shown);
    sonbit_buffer library{};
    ASSERT_EQ(sonbit_preview_wav_to_buffer_from(stream, size, result.preview_rate, 10, &library, nullptr),
              SONBIT_CONVERTED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(library.data), library.size), page);
    sonbit_buffer_free(&library);
    sonbit_view_free(view);

    const std::string rate = std::to_string(result.preview_rate);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--start-index", "10", "looped.pcm", rate},
                                                 std::vector<std::string>{"looped.pcm", rate, "--start-index=10"}}) {
        std::remove((dir / "preview.wav").c_str());
        const auto r = run(args);
        EXPECT_EQ(r.out, "Read...\nDecode...\nFINISH\n");
        EXPECT_EQ(test::readFile(dir / "preview.wav"), page);
    }
    // Played three times over, as the chip loops it: the preview of the
    // stream written out three times, each pass from where the last ended.
    const std::string once = test::readFile(dir / "looped.pcm");
    std::string thrice;
    for (int t = 0; t < 3; ++t)
        thrice += once;
    test::writeFile(dir / "thrice.pcm", thrice);
    ASSERT_EQ(run({"--start-index", "10", "thrice.pcm", rate, "thrice.wav"}).status, 0);
    ASSERT_EQ(run({"--start-index", "10", "--loop", "3", "looped.pcm", rate, "looped.wav"}).status, 0);
    EXPECT_TRUE(test::readFile(dir / "looped.wav") == test::readFile(dir / "thrice.wav"));
    for (const char* bad : {"0", "1001", "x"})
        EXPECT_EQ(run({"--loop", bad, "looped.pcm", rate}).err,
                  std::string("sonbit-preview: --loop takes a whole number from 1 to 1000, not '") + bad + "'\n");
    // From 32, as before, it is not the page's.
    EXPECT_EQ(run({"looped.pcm", rate}).status, 0);
    EXPECT_NE(test::readFile(dir / "preview.wav"), page);
    for (const char* bad : {"64", "-1", "x", ""}) {
        const auto r = run({"--start-index", bad, "looped.pcm", rate});
        EXPECT_EQ(r.status, test::failureStatus) << bad;
        EXPECT_EQ(r.err,
                  std::string("sonbit-preview: --start-index takes a whole number from 0 to 63, not '") + bad + "'\n");
    }
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Version ") + sonbit_version_string()), std::string::npos);
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("sonbit-preview ") + sonbit_version_string() + "\n");
}

TEST_F(PreviewRun, Failures)
{
    // 16044 bytes of WAV: more than one write reaches the full output.
    test::writeFile(dir / "in.pcm", Bytes(1000, 0xAA));
    test::makeFolder(dir / "folder");
    const test::FailingOutput full(0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"in.pcm", "0"}, "RATE ERROR!\n"},
        {{"in.pcm", "abc"}, "RATE ERROR!\n"},
        {{"in.pcm", "1000001"}, "RATE ERROR!\n"},
        {{"missing.pcm", "8000"}, "Read...\nFile Open error [missing.pcm]\nFILE READ ERROR!\n"},
#ifdef _WIN32
        {{"folder", "8000"}, "Read...\nFile Open error [folder]\nFILE READ ERROR!\n"},
#else
        {{"folder", "8000"}, "Read...\nFILE READ ERROR!\n"},
#endif
        {{"in.pcm", "8000", "folder"}, "Read...\nDecode...\nFILE WRITE ERROR!\n"},
        {{"in.pcm", "8000", full.path()}, "Read...\nDecode...\nFILE WRITE ERROR!\n"},
        {{"in.pcm", "8000", ""}, "Read...\nDecode...\nFILE WRITE ERROR!\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, test::failureStatus) << testing::PrintToString(c.args);
    }
    EXPECT_FALSE(test::fileExists(dir / "preview.wav"));

#ifndef _WIN32
    // The device is written to, failed and left as it is. (On Windows the
    // failing output is a pipe, which no removal could reach.)
    EXPECT_TRUE(test::fileExists(full.path()));
#endif

    const auto usage = run({"in.pcm"});
    EXPECT_EQ(usage.status, test::failureStatus);
    EXPECT_NE(usage.out.find("  sonbit-preview [--start-index N] [--loop K] PCM_FILE RATE [OUTPUT_WAV]\n"),
              std::string::npos);
}

} // namespace
} // namespace sonbit
