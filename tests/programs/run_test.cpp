// The built tool run as a user runs it: arguments, standard input through a
// pipe, the exact bytes on standard output, the exit status and the files
// left behind.
#include "run_tool.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;
using test::failureStatus;
using test::RunOptions;
using test::RunResult;

const char* const banner = "Sonbit\n"
                           "Version1.1 [19/01/06]\n"
                           "\n"
                           "Command\n"
                           "  sonbit WAV_FILE [PITCH] [OFFSET] [OUTPUT_FILE]\n"
                           "\n"
                           "  WAV_FILE    : .wav file path\n"
                           "  PITCH       : Pitch (default:100 x2:200 x0.5:50)\n"
                           "  OFFSET      : Offset(default:0 +/-)\n"
                           "\n"
                           "  OUTPUT_FILE : Output DataFile path (default:output.pcm)\n"
                           "\n";

const std::string prompt = "PITCH?(100):";
const std::string success = "Read...\nConvert...\nFINISH\n";

// 2000 frames of a sawtooth that no two pitches or offsets convert alike.
Bytes sawtooth()
{
    Bytes frames;
    for (int i = 0; i < 2000; ++i)
        frames.push_back(static_cast<std::uint8_t>((i * 37) % 256));
    return test::mono8(frames);
}

class RunTest : public testing::Test {
protected:
    void SetUp() override { test::writeFile(dir / "in.wav", input); }

    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {})
    {
        return runTool(exe, dir.path(), args, options);
    }

    std::string output(const std::string& name = "output.pcm") { return test::readFile(dir / name); }
    bool exists(const std::string& name) { return test::fileExists(dir / name); }

    const std::string exe = test::hostPath(SONBIT_EXE);
    test::TempDir dir;
    Bytes input = sawtooth();
};

TEST_F(RunTest, NoArgumentsPrintsTheBanner)
{
    const auto r = run({});
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_FALSE(exists("output.pcm"));
}

TEST_F(RunTest, ThePromptSettlesThePitch)
{
    struct Case {
        const char* input;
        std::int32_t pitch;
    };
    const Case cases[] = {
        {"150\n", 150}, {"0\n", 100},   {"abc\n", 100},        {"", 100}, {"\n\n70\n", 70}, {"50x\n", 50},
        {"+7\n", 7},    {"  200", 200}, {"4294967446\n", 150}, // wraps modulo 2^32
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.input = c.input;
        const auto r = run({"in.wav"}, options);
        EXPECT_EQ(r.out, prompt + success) << "input \"" << c.input << "\"";
        EXPECT_EQ(r.status, 0) << "input \"" << c.input << "\"";
        EXPECT_EQ(output(), test::convertBytes(input, c.pitch, 0)) << "input \"" << c.input << "\"";
    }
    RunOptions closed;
    closed.closedInput = true;
    const auto r = run({"in.wav"}, closed);
    EXPECT_EQ(r.out, prompt + success);
    EXPECT_EQ(output(), test::convertBytes(input, 100, 0));
}

TEST_F(RunTest, ANegativeAnswerGivesAnEmptyOutput)
{
    RunOptions options;
    options.input = "-5\n";
    const auto r = run({"in.wav"}, options);
    EXPECT_EQ(r.out, prompt + success);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists("output.pcm"));
    EXPECT_EQ(output(), "");
}

TEST_F(RunTest, ArgumentsSettleTheRun)
{
    struct Case {
        std::vector<std::string> args;
        std::int32_t pitch, offset;
        const char* outputName;
    };
    const Case cases[] = {
        {{"in.wav", "0"}, 100, 0, "output.pcm"},
        {{"in.wav", "abc"}, 100, 0, "output.pcm"},
        {{"in.wav", "-50"}, 100, 0, "output.pcm"},
        {{"in.wav", "+50"}, 100, 0, "output.pcm"},
        {{"in.wav", "0x10"}, 100, 0, "output.pcm"},
        {{"in.wav", "x64"}, 100, 0, "output.pcm"},
        {{"in.wav", "x20"}, 32, 0, "output.pcm"},
        {{"in.wav", "200"}, 200, 0, "output.pcm"},
        {{"in.wav", "37"}, 37, 0, "output.pcm"},
        {{"in.wav", "200", "-300"}, 200, -300, "output.pcm"},
        {{"in.wav", "200", "abc"}, 200, 0, "output.pcm"},
        {{"in.wav", "100", "x10"}, 100, 16, "output.pcm"},
        {{"in.wav", "200", "-300", "out.pcm"}, 200, -300, "out.pcm"},
        {{"in.wav", "200", "-300", "out.pcm", "a", "b"}, 200, -300, "out.pcm"},
        {{"in.wav", "50", "20000", "-dash.pcm"}, 50, 20000, "-dash.pcm"},
    };
    for (const auto& c : cases) {
        std::remove((dir / c.outputName).c_str());
        const auto r = run(c.args);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, success) << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(output(c.outputName), test::convertBytes(input, c.pitch, c.offset)) << what;
    }
}

TEST_F(RunTest, TheBundledExampleConverts)
{
    const std::string example = test::hostPath(SONBIT_EXAMPLE);
    const auto r = run({example, "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    bool found = false;
    const std::string bytes = test::readFile(example, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(output(), test::convertBytes(Bytes(bytes.begin(), bytes.end()), 100, 0));
    EXPECT_GT(output().size(), 1000u);
}

TEST_F(RunTest, FailuresPrintTheirLineAndLeaveFilesAlone)
{
    test::writeFile(dir / "short.wav", Bytes(input.begin(), input.begin() + 43));
    test::writeFile(dir / "empty.wav", Bytes{});
    Bytes notWav = input;
    notWav[3] = 'X';
    test::writeFile(dir / "riffx.wav", notWav);
    Bytes noData = input;
    noData[36] = 'D';
    test::writeFile(dir / "nodata.wav", noData);
    Bytes cycle = test::wavHeader(1, 16);
    test::putChunk(cycle, "JUNK", 0xFFFFFFF8u);
    cycle.resize(60, 0);
    test::writeFile(dir / "cycle.wav", cycle);
    test::writeFile(dir / "nochannels.wav", test::canonicalWav(0, 16, Bytes(100, 1)));
    test::writeFile(dir / "fourbits.wav", test::canonicalWav(1, 4, Bytes(100, 1)));
    // Samples that are no integers: 32-bit float, A-law, mu-law.
    for (const auto& [name, tag, bits] : {std::tuple{"float.wav", 3, 32}, {"alaw.wav", 6, 8}, {"mulaw.wav", 7, 8}}) {
        Bytes coded = test::canonicalWav(1, static_cast<std::uint16_t>(bits), Bytes(400, 0x3F));
        coded[20] = static_cast<std::uint8_t>(tag);
        test::writeFile(dir / name, coded);
    }
    test::makeFolder(dir / "folder.wav");

    Bytes formatLong = test::wavHeader(4, 24);
    test::writeLe32Into(formatLong, 16, 40); // an extensible format chunk's size
    formatLong[20] = 0xFE;
    formatLong[21] = 0xFF;
    formatLong.resize(100, 0x11);
    test::writeFile(dir / "extensible.wav", formatLong);
    // A LIST chunk of odd size, padded as RIFF pads it: the walk, which skips
    // no pad byte, lands beside the data chunk.
    Bytes odd = test::wavHeader(1, 16);
    test::putChunk(odd, "LIST", 5);
    test::putText(odd, "abcde");
    odd.push_back(0);
    test::putChunk(odd, "data", 4);
    test::putLe32(odd, 0x12345678);
    test::writeFile(dir / "odd.wav", odd);

    // Standard output keeps its fixed lines; standard error says why, from
    // what was read. An empty err is no line at all.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string copy = "; make a 16-bit copy of one channel: sox ";
    const std::string noInteger = "are no integers; make a 16-bit integer copy: sox ";
    const Case cases[] = {
        {{"missing.wav", "100"},
         "Read...\nFile Open error [missing.wav]\nFILE READ ERROR!\n",
         "sonbit: missing.wav: No such file or directory\n"},
        {{"", "100"}, "Read...\nFile Open error []\nFILE READ ERROR!\n", "sonbit: : No such file or directory\n"},
        {{"short.wav", "100"},
         "Read...\nFILE READ ERROR!\n",
         "sonbit: short.wav: file of 43 bytes: a WAV file has at least the 44 bytes of its header\n"},
        {{"empty.wav", "100"},
         "Read...\nFILE READ ERROR!\n",
         "sonbit: empty.wav: file of 0 bytes: a WAV file has at least the 44 bytes of its header\n"},
#ifdef _WIN32
        // A folder does not open as a file here.
        {{"folder.wav", "100"},
         "Read...\nFile Open error [folder.wav]\nFILE READ ERROR!\n",
         "sonbit: folder.wav: Permission denied\n"},
#else
        // A folder opens for reading but has no length; a device neither.
        {{"folder.wav", "100"},
         "Read...\nFILE READ ERROR!\n",
         "sonbit: folder.wav: not a regular file (a folder, a pipe or a device)\n"},
        {{"/dev/null", "100"},
         "Read...\nFILE READ ERROR!\n",
         "sonbit: /dev/null: not a regular file (a folder, a pipe or a device)\n"},
#endif
        {{"riffx.wav", "100"},
         "Read...\nTHIS IS NOT A .WAV FILE!\n",
         "sonbit: riffx.wav: bytes 0-3 are \"RIFX\", not \"RIFF\": no RIFF/WAVE file\n"},
        {{"nodata.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: nodata.wav: no \"data\" chunk found walking the chunks from offset 36" + copy +
             "nodata.wav -b 16 out.wav remix 1\n"},
        {{"cycle.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: cycle.wav: no \"data\" chunk found walking the chunks from offset 36" + copy +
             "cycle.wav -b 16 out.wav remix 1\n"},
        {{"odd.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: odd.wav: no \"data\" chunk found walking the chunks from offset 36 (a chunk of odd size: its pad "
         "byte is not skipped)" +
             copy + "odd.wav -b 16 out.wav remix 1\n"},
        {{"extensible.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: extensible.wav: format chunk of 40 bytes (extensible, 24-bit, 4 channels): no data chunk where "
         "the walk looks" +
             copy + "extensible.wav -b 16 out.wav remix 1\n"},
        {{"nochannels.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: nochannels.wav: 0 channels (offset 22)\n"},
        {{"fourbits.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: fourbits.wav: 4 bits per sample (offset 34): at least 8 are needed\n"},
        {{"float.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: float.wav: IEEE float samples (format tag 3 at offset 20) " + noInteger +
             "float.wav -b 16 -e signed-integer out.wav remix 1\n"},
        {{"alaw.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: alaw.wav: A-law samples (format tag 6 at offset 20) " + noInteger +
             "alaw.wav -b 16 -e signed-integer out.wav remix 1\n"},
        {{"mulaw.wav", "100"},
         "Read...\nFILE FORMAT ERROR!\n",
         "sonbit: mulaw.wav: mu-law samples (format tag 7 at offset 20) " + noInteger +
             "mulaw.wav -b 16 -e signed-integer out.wav remix 1\n"},
    };
    const std::string kept = "keep these bytes";
    for (const auto& c : cases) {
        test::writeFile(dir / "output.pcm", kept);
        const auto r = run(c.args);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, failureStatus) << what;
        EXPECT_EQ(output(), kept) << what;
    }
}

TEST_F(RunTest, TheMissingFileIsReportedAfterThePrompt)
{
    for (const char* name : {"missing.wav", "-h"}) {
        RunOptions options;
        options.input = "70\n";
        const auto r = run({name}, options);
        EXPECT_EQ(r.out, prompt + "Read...\nFile Open error [" + name + "]\nFILE READ ERROR!\n");
        EXPECT_EQ(r.status, failureStatus);
        EXPECT_FALSE(exists("output.pcm"));
    }
}

TEST_F(RunTest, HeaderSizedFiles)
{
    // A 44-byte canonical file with an empty data chunk converts to nothing.
    test::writeFile(dir / "header.wav", test::canonicalWav(1, 16, {}));
    const auto r = run({"header.wav", "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists("output.pcm"));
    EXPECT_EQ(output(), "");
}

TEST_F(RunTest, DeclaredSizesThatDisagreeWithTheFile)
{
    // A download cut off half way: the data chunk declares more than is left.
    Bytes truncated = input;
    truncated.resize(truncated.size() / 2);
    test::writeFile(dir / "cut.wav", truncated);
    auto r = run({"cut.wav", "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    // The frames up to the end of the file, and the filler byte as one more.
    EXPECT_EQ(output().size(), (truncated.size() - 44 + 1) / 8);
    EXPECT_EQ(output(), test::convertBytes(truncated, 100, 0));
}

TEST_F(RunTest, AStreamedFileConvertsToItsEnd)
{
    // A writer that cannot seek back leaves the sizes at 0xFFFFFFFF, as a
    // pipe from a converter gives: RIFF, fmt, a LIST chunk, then data.
    Bytes piped;
    test::putChunk(piped, "RIFF", 0xFFFFFFFFu);
    test::putText(piped, "WAVE");
    test::putChunk(piped, "fmt ", 16);
    test::putLe16(piped, 1); // integer PCM
    test::putLe16(piped, 1); // one channel
    test::putLe32(piped, 22050);
    test::putLe32(piped, 44100);
    test::putLe16(piped, 2);
    test::putLe16(piped, 16);
    test::putChunk(piped, "LIST", 26);
    test::putText(piped, "INFOISFT");
    test::putLe32(piped, 14);
    test::putText(piped, "encoder 1.0.0");
    piped.push_back(0);
    test::putChunk(piped, "data", 0xFFFFFFFFu);
    const std::size_t dataStart = piped.size();
    for (int i = 0; i < 3000; ++i)
        test::putLe16(piped, static_cast<std::uint16_t>(i * 997));

    // The same samples with their true size: the stream has every frame,
    // and the filler byte the image ends with as one frame more.
    Bytes sized = test::canonicalWav(1, 16, Bytes(piped.begin() + static_cast<std::ptrdiff_t>(dataStart), piped.end()));
    sized.push_back(fillerByte); // the frame that the filler completes
    test::writeLe32Into(sized, 40, 6001);
    const std::string expected = test::convertBytes(sized, 100, 0);
    ASSERT_EQ(expected.size(), 3001u / 8);

    test::writeFile(dir / "piped.wav", piped);
    auto r = run({"piped.wav", "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(), expected);

    // Sizes on a canonical header that reach 2^32 or past it: up to the end.
    for (const std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFFu - 43}) {
        Bytes file = input;
        test::writeLe32Into(file, 40, size);
        test::writeFile(dir / "unsized.wav", file);
        r = run({"unsized.wav", "100"});
        EXPECT_EQ(r.out, success) << size;
        EXPECT_EQ(output().size(), (input.size() - 44 + 1) / 8) << size;
        EXPECT_EQ(output(), test::convertBytes(file, 100, 0)) << size;
    }
}

TEST_F(RunTest, OutputsThatCannotBeWritten)
{
    test::makeFolder(dir / "folder");
    // 12500 bytes of stream: more than one write reaches the full output.
    test::writeFile(dir / "long.wav", test::mono8(Bytes(100000, 0x80)));
    struct Case {
        std::string input;
        std::string path;
        std::string out;
        std::string reason; // after "sonbit: PATH: "
    };
    const test::FailingOutput full(0);
#ifdef _WIN32
    const char* folderReason = "Permission denied";
    const char* fullReason = "Invalid argument"; // a pipe whose reader left, as the C runtime names it
#else
    const char* folderReason = "Is a directory";
    const char* fullReason = "No space left on device";
#endif
    const Case cases[] = {
        {"in.wav", "folder", "Read...\nFILE WRITE ERROR!\n", folderReason},
        {"in.wav", "", "Read...\nFILE WRITE ERROR!\n", "No such file or directory"},
        {"in.wav", "no/such/folder/out.pcm", "Read...\nFILE WRITE ERROR!\n", "No such file or directory"},
        {"long.wav", full.path(), "Read...\nConvert...\nFILE WRITE ERROR!\n", fullReason},
    };
    for (const auto& c : cases) {
        const auto r = run({c.input, "100", "0", c.path});
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.err, "sonbit: " + c.path + ": " + c.reason + "\n") << c.path;
        EXPECT_EQ(r.status, failureStatus) << c.path;
    }
#ifndef _WIN32
    // A file the user may not write (as root, every file may be written).
    test::writeFile(dir / "locked.pcm", std::string("old"));
    chmod((dir / "locked.pcm").c_str(), 0444);
    if (access((dir / "locked.pcm").c_str(), W_OK) != 0) {
        const auto r = run({"in.wav", "100", "0", "locked.pcm"});
        EXPECT_EQ(r.out, "Read...\nFILE WRITE ERROR!\n");
        EXPECT_EQ(r.err, "sonbit: locked.pcm: Permission denied\n");
    }
#endif
    EXPECT_FALSE(exists("no"));
}

TEST_F(RunTest, AFailedWriteKeepsWhatWasWritten)
{
    // Writes fail past 4096 bytes, as on a full disk: the failure is
    // reported, and the bytes that did reach the file stay there.
    test::writeFile(dir / "long.wav", test::mono8(Bytes(100000, 0x80)));
#ifdef _WIN32
    // No file-size limit here: a pipe whose reader leaves after 4096 bytes.
    test::FailingOutput sink(4096);
    const auto r = run({"long.wav", "100", "0", sink.path()});
    const std::string written = sink.received();
#else
    RunOptions options;
    options.fileSizeLimit = 4096;
    const auto r = run({"long.wav", "100", "0", "out.pcm"}, options);
    const std::string written = output("out.pcm");
#endif
    EXPECT_EQ(r.out, "Read...\nConvert...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_EQ(written, std::string(4096, '\xAA'));
}

TEST_F(RunTest, LinesEndAsThePlatformWritesThemAndTheStreamIsBinary)
{
    // The example's stream holds line-feed bytes, which a text stream
    // would change.
    const std::string example = test::hostPath(SONBIT_EXAMPLE);
    const auto r = run({example, "100"});
    const std::string end = test::lineEnd;
    EXPECT_EQ(r.rawOut, "Read..." + end + "Convert..." + end + "FINISH" + end);
    const std::string bytes = test::readFile(example);
    const std::string stream = output();
    EXPECT_EQ(stream, test::convertBytes(Bytes(bytes.begin(), bytes.end()), 100, 0));
    EXPECT_NE(stream.find('\n'), std::string::npos);
}

TEST_F(RunTest, WildcardsAreExpandedAsThePlatformDoes)
{
    // By the shell on POSIX, by the program's runtime on Windows; a pattern
    // that matches nothing arrives as it was typed.
    test::writeFile(dir / "only.wav", sawtooth());
    auto r = test::runTyped(exe, dir.path(), "o*.wav 150");
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(output(), test::convertBytes(input, 150, 0));

    r = test::runTyped(exe, dir.path(), "nomatch*.wav 150");
    EXPECT_EQ(r.out, "Read...\nFile Open error [nomatch*.wav]\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
}

TEST_F(RunTest, NamesThatAreNotAsciiOpenAndPrintBack)
{
    const std::string name = "\xC3\xA4\xC3\xB6 \xE9\x9F\xB3.wav";        // äö 音.wav
    const std::string outName = "\xE5\x87\xBA\xE5\x8A\x9B \xC3\xBC.pcm"; // 出力 ü.pcm
    test::writeFile(dir / name, input);
    auto r = run({name, "100", "0", outName});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(outName), test::convertBytes(input, 100, 0));

    const std::string missing = "\xE9\x9F\xB3 missing.wav";
    r = run({missing, "100"});
    EXPECT_EQ(r.out, "Read...\nFile Open error [" + missing + "]\nFILE READ ERROR!\n");
}

TEST_F(RunTest, AClosedStandardOutputKeepsTheLinesOutOfTheFiles)
{
    // The output file must not take the place of standard output, or the
    // lines would be written into the stream (or, as the input, into that).
    RunOptions closed;
    closed.closedOutput = true;
    auto r = run({"in.wav", "100"}, closed);
    EXPECT_EQ(output(), test::convertBytes(input, 100, 0));
    EXPECT_EQ(r.status, failureStatus); // the lines could not be delivered

    test::writeFile(dir / "old.pcm", std::string("an old stream"));
    r = run({"in.wav", "150", "0", "old.pcm"}, closed);
    EXPECT_EQ(output("old.pcm"), test::convertBytes(input, 150, 0));
    EXPECT_EQ(output("in.wav"), std::string(input.begin(), input.end()));
    EXPECT_EQ(r.status, failureStatus);
}

TEST_F(RunTest, LinesThatCannotBeDeliveredEndWithFailure)
{
    // Standard output is a pipe whose reader has gone: the conversion runs
    // as usual and leaves its output, and the status says the lines failed.
    // (The tool must not die of the broken pipe either.)
    RunOptions gone;
    gone.outputReaderGone = true;
    const auto r = run({"in.wav", "37", "-3"}, gone);
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_EQ(output(), test::convertBytes(input, 37, -3));
}

TEST_F(RunTest, AFifoWithoutAWriterIsRefusedAtOnce)
{
    // Opening it must not wait for a writer that never comes.
#ifdef _WIN32
    // A named pipe that never sends anything.
    const test::PipeInput fifo(dir.path(), "");
    const std::string name = fifo.path();
#else
    const std::string name = "fifo.wav";
    test::makeFifo(dir / name);
#endif
    RunOptions options;
    options.timeoutSeconds = 10;
    const auto r = run({name, "100"}, options);
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
#ifndef _WIN32
    EXPECT_EQ(r.err, "sonbit: fifo.wav: not a regular file (a folder, a pipe or a device)\n");
#endif
    EXPECT_FALSE(exists("output.pcm"));
}

TEST_F(RunTest, AnInputChangedDuringTheRunIsNotConvertedHalfAndHalf)
{
    // Once 4096 bytes of stream are out (at pitch 1, before a quarter of the
    // frames are read), another program cuts 100 bytes off the end of the
    // file, inside its last page, or rewrites 1000 bytes in place further on
    // than the run has read. The run either
    // converts the file as it was read (a copy: Windows) or ends with a read
    // error (a mapping that followed the file: POSIX).
    Bytes frames(30000);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    const Bytes original = test::mono8(frames);
    const std::string expected = test::convertBytes(original, 1, 0);
    const std::string path = dir / "long.wav";
    const std::function<void()> changes[] = {
        [&] { test::resizeFile(path, original.size() - 100); },
        [&] { test::overwriteAt(path, 20000, Bytes(1000, 0x00)); },
    };
    for (const auto& change : changes) {
        test::writeFile(path, original);
        test::PausedOutput sink(dir.path(), 4096, change);
        const auto r = run({"long.wav", "1", "0", sink.path()});
        const std::string received = sink.received();
#ifdef _WIN32
        EXPECT_EQ(r.out, success);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(received == expected); // not printed: 375000 bytes
#else
        EXPECT_EQ(r.out, "Read...\nConvert...\nFILE READ ERROR!\n");
        EXPECT_EQ(r.status, failureStatus);
#endif
        std::remove((dir / "paused.pcm").c_str());
    }
}

TEST_F(RunTest, AWavFileIsNeverOverwritten)
{
    // `sonbit *.wav` passes the fourth WAV file as OUTPUT_FILE: a file that
    // begins as RIFF/WAVE is not opened for writing, by whatever name it is
    // reached (the input itself, a hard link, a WAV file that is not the
    // input). Anything else is replaced as before.
    test::makeHardLink(dir / "in.wav", dir / "other-name.wav");
    Bytes riffOnly(input.begin(), input.begin() + 12); // "RIFF", size, "WAVE": nothing more
    test::writeFile(dir / "bare.wav", riffOnly);
    const std::string original(input.begin(), input.end());
    for (const char* target : {"in.wav", "other-name.wav", "bare.wav"}) {
        const auto r = run({"in.wav", "150", "0", target});
        EXPECT_EQ(r.out, "Read...\nFILE WRITE ERROR!\n") << target;
        EXPECT_EQ(r.err, std::string("sonbit: ") + target + ": is a WAV file; not overwritten\n") << target;
        EXPECT_EQ(r.status, failureStatus) << target;
    }
    EXPECT_EQ(output("in.wav"), original);
    EXPECT_EQ(output("bare.wav"), std::string(riffOnly.begin(), riffOnly.end()));

    // The typed form, where the shell or the runtime expands the pattern.
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
        test::writeFile(dir / name, input);
    const auto typed = test::runTyped(exe, dir.path(), "?.wav");
    EXPECT_EQ(typed.out, "Read...\nFILE WRITE ERROR!\n");
    EXPECT_EQ(output("d.wav"), original);

    // Not WAV files: an old stream, a file of RIFF but another form, and a
    // name that does not exist yet.
    Bytes avi = input;
    std::copy_n("AVI ", 4, avi.begin() + 8);
    test::writeFile(dir / "old.pcm", std::string("an old stream"));
    test::writeFile(dir / "movie.avi", avi);
    for (const char* target : {"old.pcm", "movie.avi", "new.pcm"}) {
        const auto r = run({"in.wav", "150", "0", target});
        EXPECT_EQ(r.out, success) << target;
        EXPECT_EQ(r.err, "") << target;
        EXPECT_EQ(output(target), test::convertBytes(input, 150, 0)) << target;
    }
}

TEST_F(RunTest, InputsThatCannotBeLoaded)
{
    // A file too large for the 32-bit length is refused without reading it.
    const std::string big = dir / "big.wav";
    test::writeFile(big, input);
    test::resizeFile(big, INT32_MAX);
    auto r = run({"big.wav", "100"});
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);

    // A pipe has no length to load.
    const test::PipeInput pipe(dir.path(), std::string(input.begin(), input.end()));
    r = run({pipe.path(), "100"});
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_FALSE(exists("output.pcm"));
}

#ifndef SONBIT_SANITIZED
TEST_F(RunTest, NoMemoryForTheImageIsAReadError)
{
    // A 1 GiB sparse file under a 512 MiB address-space limit. (The
    // sanitizers reserve far more address space than that, so this runs
    // only in plain builds.) Where the limit is not enforced, the refused
    // buffer is checked at the seam instead (GetFile.AnImageBufferThatCannotBeHadIsNull).
    if (!test::memoryLimitsHold())
        GTEST_SKIP() << "this platform does not enforce a child's memory limit";
    const std::string big = dir / "big.wav";
    test::writeFile(big, input);
    test::resizeFile(big, 1u << 30);
    RunOptions options;
    options.addressLimit = 512u << 20;
    const auto r = run({"big.wav", "100"}, options);
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_FALSE(exists("output.pcm"));
}
#endif

} // namespace
} // namespace sonbit
