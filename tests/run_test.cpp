// The built tool run as a user runs it: arguments, standard input through a
// pipe, the exact bytes on standard output, the exit status and the files
// left behind.
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

// Filled by runSonbit from one finished child. Both streams are kept byte for byte, so tests
// compare exact text, and status keeps -1 for a child ended by a signal, a value no normal exit
// can give.
struct RunResult {
    int status = -1;   // exit status, 0 to 255; -1 when the process did not exit normally
    std::string out;   // everything on standard output
    std::string err;   // everything on standard error
};

// A default object gives the child a pipe that is at its end straight away and no memory limit.
// When closedInput is set, the child reads /dev/null and never sees input.
struct RunOptions {
    std::string input;              // standard input
    bool closedInput = false;       // standard input at end at once (from /dev/null)
    std::uint64_t addressLimit = 0; // RLIMIT_AS for the child, 0 for none
};

// Runs the built sonbit in directory cwd with the given arguments.
RunResult runSonbit(const std::string& cwd, const std::vector<std::string>& args, const RunOptions& options = {})
{
    // A tool that ends before reading its input must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    // In each pair, index 0 is the read end and index 1 the write end.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    // argvText owns the strings and argv only points into them, so argvText must not change once
    // the pointers are taken. Both are built before the fork, which leaves the child little more
    // than system calls to make.
    std::vector<std::string> argvText{"sonbit"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.closedInput) {
            const int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The duplicates on 0, 1 and 2 are enough. If the child kept in[1], its own standard input
        // would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        // Set after the fork, so the limit binds the child alone; it stays in force across execv.
        if (options.addressLimit != 0) {
            const rlimit limit{options.addressLimit, options.addressLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Relative file names in the arguments, and the default output name, resolve in cwd. 127
        // marks a child that never became the tool; no test expects it, so such a run cannot pass
        // for a result.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(SONBIT_EXE, argv.data());
        _exit(127);
    }
    // The parent drops the child's ends. While it held out[1] or err[1] itself, the reads below
    // would never report end of file and the loop would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed standard input and drain both outputs together, so that neither
    // side can block the other.
    RunResult result;
    std::size_t fed = 0;
    int inFd = in[1];
    // With nothing to feed, closing at once gives the child end of file on its first read.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        // poll skips an entry whose descriptor is negative and leaves its revents at 0, so a
        // finished stream, or an inFd of -1, drops out of the wait without changing the array's
        // layout.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (!outOpen)
            fds[0].fd = -1;
        if (!errOpen)
            fds[1].fd = -1;
        if (poll(fds, 3, -1) < 0)
            break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included: data still in the pipe is taken
            // first, and only then does read return 0 and end the stream.
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            // Without POLLOUT the event means the reading end is gone. The -1 then takes the same
            // path as a failed write and closes the pipe.
            const ssize_t put = (fds[2].revents & POLLOUT) != 0
                                    ? write(inFd, options.input.data() + fed, options.input.size() - fed)
                                    : -1;
            if (put > 0)
                fed += static_cast<std::size_t>(put);
            // Closing after the last byte is what lets the child see end of file instead of
            // waiting for more input.
            if (put <= 0 || fed == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    // Waiting comes last: a child blocked on a full output pipe could not exit until the loop had
    // drained it.
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}


constexpr int failureStatus = 255; // -1 as an 8-bit exit status

const char* const banner =
    "Sonbit\n"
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

// There is no newline at its end, so what the tool prints next follows on the same line:
// "PITCH?(100):Read...".
const std::string prompt = "PITCH?(100):";
// One line per stage. The failure tests use this to show how far a run came before it stopped.
const std::string success = "Read...\nConvert...\nFINISH\n";

// 2000 frames of a sawtooth that no two pitches or offsets convert alike.
Bytes sawtooth()
{
    Bytes frames;
    // The values run 0, 37, 74 and so on to 222, then 259 wraps to 3. As 37 is odd, all 256 byte
    // values occur before the pattern repeats.
    for (int i = 0; i < 2000; ++i)
        frames.push_back(static_cast<std::uint8_t>((i * 37) % 256));
    return test::mono8(frames);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory
// holding just in.wav and no output.pcm.
class RunTest : public testing::Test {
protected:
    void SetUp() override { test::writeFile(dir / "in.wav", input); }

    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {})
    {
        return runSonbit(dir.path(), args, options);
    }

    std::string output(const std::string& name = "output.pcm") { return test::readFile(dir / name); }
    bool exists(const std::string& name) { return test::fileExists(dir / name); }

    test::TempDir dir;
    // The in-memory copy of in.wav. Expected outputs are computed from it, and damaged variants
    // are made from copies, so it stays valid even when a test overwrites the file.
    Bytes input = sawtooth();
};

// The banner goes to standard output, not standard error, yet the run still counts as a failure.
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
    // Zero, text without digits and no answer fall back to 100. Leading blanks and empty lines are
    // skipped, and digits count up to the first other character, so "50x" gives 50. 4294967446 -
    // 4294967296 = 150.
    const Case cases[] = {
        {"150\n", 150}, {"0\n", 100},      {"abc\n", 100},   {"", 100},
        {"\n\n70\n", 70}, {"50x\n", 50},   {"+7\n", 7},      {"  200", 200},
        {"4294967446\n", 150}, // wraps modulo 2^32
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.input = c.input;
        const auto r = run({"in.wav"}, options);
        EXPECT_EQ(r.out, prompt + success) << "input \"" << c.input << "\"";
        EXPECT_EQ(r.status, 0) << "input \"" << c.input << "\"";
        EXPECT_EQ(output(), test::convertBytes(input, c.pitch, 0)) << "input \"" << c.input << "\"";
    }
    // End of file from /dev/null rather than from a pipe must also mean the default pitch.
    RunOptions closed;
    closed.closedInput = true;
    const auto r = run({"in.wav"}, closed);
    EXPECT_EQ(r.out, prompt + success);
    EXPECT_EQ(output(), test::convertBytes(input, 100, 0));
}

// The prompt passes a negative pitch on, while the same kind of value as an argument becomes 100
// (see "-50" in ArgumentsSettleTheRun).
TEST_F(RunTest, ANegativeAnswerGivesAnEmptyOutput)
{
    RunOptions options;
    options.input = "-5\n";
    const auto r = run({"in.wav"}, options);
    EXPECT_EQ(r.out, prompt + success);
    EXPECT_EQ(r.status, 0);
    // Checked apart from the content, so that an empty file is told from one that was never
    // created.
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
    // Arguments follow other rules than the prompt: a sign on the pitch gives the default, and a
    // leading x means hexadecimal, so "x20" is 32 and "x64" is 100. "0x10" reads as 0 and so gives
    // 100. The offset does take a sign. Arguments after the fourth are ignored, and a leading dash
    // does not make an option.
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
        // Most cases share one output name. Removing the file first keeps an earlier case's result
        // from satisfying this one.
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
    const std::string example = SONBIT_EXAMPLE;
    const auto r = run({example, "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    bool found = false;
    const std::string bytes = test::readFile(example, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(output(), test::convertBytes(Bytes(bytes.begin(), bytes.end()), 100, 0));
    // Equality alone would also hold for two empty results.
    EXPECT_GT(output().size(), 1000u);
}

TEST_F(RunTest, FailuresPrintTheirLineAndLeaveFilesAlone)
{
    // One byte less than the 44-byte header; HeaderSizedFiles covers the other side of that limit.
    test::writeFile(dir / "short.wav", Bytes(input.begin(), input.begin() + 43));
    test::writeFile(dir / "empty.wav", Bytes{});
    Bytes notWav = input;
    // Turns the opening "RIFF" into "RIFX".
    notWav[3] = 'X';
    test::writeFile(dir / "riffx.wav", notWav);
    Bytes noData = input;
    // Offset 36 holds the first letter of the canonical "data" id. "Data" must not match, which
    // leaves the file without a data chunk.
    noData[36] = 'D';
    test::writeFile(dir / "nodata.wav", noData);
    Bytes cycle = test::wavHeader(1, 16);
    // Adding the 8-byte chunk header to 0xFFFFFFF8 gives 0 in 32 bits, so a scan stepping by that
    // sum would come back to this same chunk forever. The padding to 60 bytes keeps the file from
    // being refused for its length instead.
    test::putChunk(cycle, "JUNK", 0xFFFFFFF8u);
    cycle.resize(60, 0);
    test::writeFile(dir / "cycle.wav", cycle);
    test::writeFile(dir / "nochannels.wav", test::canonicalWav(0, 16, Bytes(100, 1)));
    test::writeFile(dir / "fourbits.wav", test::canonicalWav(1, 4, Bytes(100, 1)));
    mkdir((dir / "folder.wav").c_str(), 0755);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Only a file that cannot be opened gets the extra line with its name. The folder fails later,
    // at reading, and so prints the shorter form.
    const Case cases[] = {
        {{"missing.wav", "100"}, "Read...\nFile Open error [missing.wav]\nFILE READ ERROR!\n"},
        {{"", "100"}, "Read...\nFile Open error []\nFILE READ ERROR!\n"},
        {{"short.wav", "100"}, "Read...\nFILE READ ERROR!\n"},
        {{"empty.wav", "100"}, "Read...\nFILE READ ERROR!\n"},
        {{"folder.wav", "100"}, "Read...\nFILE READ ERROR!\n"},
        {{"riffx.wav", "100"}, "Read...\nTHIS IS NOT A .WAV FILE!\n"},
        {{"nodata.wav", "100"}, "Read...\nFILE FORMAT ERROR!\n"},
        {{"cycle.wav", "100"}, "Read...\nFILE FORMAT ERROR!\n"},
        {{"nochannels.wav", "100"}, "Read...\nFILE FORMAT ERROR!\n"},
        {{"fourbits.wav", "100"}, "Read...\nFILE FORMAT ERROR!\n"},
    };
    const std::string kept = "keep these bytes";
    for (const auto& c : cases) {
        // Written anew for each case, under the default output name, so a run that opened its
        // output too early would show as lost bytes.
        test::writeFile(dir / "output.pcm", kept);
        const auto r = run(c.args);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, failureStatus) << what;
        EXPECT_EQ(output(), kept) << what;
    }
}

TEST_F(RunTest, TheMissingFileIsReportedAfterThePrompt)
{
    // "-h" is taken as a file name like any other. The answer is supplied because the tool asks
    // for the pitch before it tries the file.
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

    // A recorder that never wrote its sizes: 0xFFFFFFFF ends before it starts.
    Bytes unsized = input;
    // Bytes 4 to 7 hold the RIFF size and bytes 40 to 43 the data chunk's size.
    for (std::size_t i : {4u, 5u, 6u, 7u, 40u, 41u, 42u, 43u})
        unsized[i] = 0xFF;
    test::writeFile(dir / "unsized.wav", unsized);
    r = run({"unsized.wav", "100"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists("output.pcm"));
    EXPECT_EQ(output(), "");
}

TEST_F(RunTest, OutputsThatCannotBeWritten)
{
    mkdir((dir / "folder").c_str(), 0755);
    struct Case {
        std::string path;
        std::string out;
    };
    // The first three paths fail before "Convert..." is printed. /dev/full opens normally and
    // refuses the written data, so its error comes one stage later. An empty path is an error, not
    // a request for the default name.
    const Case cases[] = {
        {"folder", "Read...\nFILE WRITE ERROR!\n"},
        {"", "Read...\nFILE WRITE ERROR!\n"},
        {"no/such/folder/out.pcm", "Read...\nFILE WRITE ERROR!\n"},
        {"/dev/full", "Read...\nConvert...\nFILE WRITE ERROR!\n"},
    };
    for (const auto& c : cases) {
        const auto r = run({"in.wav", "100", "0", c.path});
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.status, failureStatus) << c.path;
    }
    // Missing parent folders must not be created along the way.
    EXPECT_FALSE(exists("no"));
}

// This holds only if the whole input is in memory before the output is opened, since opening it
// for writing empties the same file.
TEST_F(RunTest, TheOutputMayReplaceTheInput)
{
    const auto r = run({"in.wav", "100", "0", "in.wav"});
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output("in.wav"), test::convertBytes(input, 100, 0));
}

TEST_F(RunTest, InputsThatCannotBeLoaded)
{
    // A file too large for the 32-bit length is refused without reading it.
    const std::string big = dir / "big.wav";
    test::writeFile(big, input);
    // Extending with truncate gives the file a length of 2147483647 without writing that much
    // data. ASSERT stops the test if the file system refuses such a length.
    ASSERT_EQ(truncate(big.c_str(), INT32_MAX), 0);
    auto r = run({"big.wav", "100"});
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);

    // A pipe has no length to load.
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is opened too, so a second process has to hold the
    // writing end while the tool runs.
    const pid_t writer = fork();
    if (writer == 0) {
        std::FILE* end = std::fopen(fifo.c_str(), "wb");
        if (end != nullptr) {
            std::fwrite(input.data(), 1, input.size(), end);
            std::fclose(end);
        }
        // _exit keeps the forked copy from returning into the test framework and running the rest
        // of the tests.
        _exit(0);
    }
    r = run({"pipe.wav", "100"});
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
    // Had the tool refused the FIFO without opening it, the writer would still be blocked in fopen
    // and waitpid would hang. If the writer has already ended, the signal does nothing.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_FALSE(exists("output.pcm"));
}

#ifndef SONBIT_SANITIZED
TEST_F(RunTest, NoMemoryForTheImageIsAReadError)
{
    // A 1 GiB sparse file under a 256 MiB address-space limit. (The
    // sanitizers reserve far more address space than that, so this runs
    // only in plain builds.)
    const std::string big = dir / "big.wav";
    test::writeFile(big, input);
    // 1 GiB is about half of INT32_MAX, so here the length itself fits and the limit on memory has
    // to cause the failure.
    ASSERT_EQ(truncate(big.c_str(), 1 << 30), 0);
    RunOptions options;
    options.addressLimit = 256u << 20;
    const auto r = run({"big.wav", "100"}, options);
    EXPECT_EQ(r.out, "Read...\nFILE READ ERROR!\n");
    EXPECT_EQ(r.status, failureStatus);
    EXPECT_FALSE(exists("output.pcm"));
}
#endif

} // namespace
} // namespace sonbit
