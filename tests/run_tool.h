// Runs a built program as a user would: arguments, standard input through
// a pipe, and everything it prints. POSIX systems fork and exec (through the
// emulator that runs the tests, in a cross build); Windows uses
// CreateProcess.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonbit::test {

// Exit status -1 as the platform reports it to a parent.
#ifdef _WIN32
constexpr std::int64_t failureStatus = 0xFFFFFFFF;
#else
constexpr std::int64_t failureStatus = 255;
#endif

// What the platform's text mode writes for a line end.
#ifdef _WIN32
constexpr const char* lineEnd = "\r\n";
#else
constexpr const char* lineEnd = "\n";
#endif

struct RunResult {
    std::int64_t status = -1; // exit status; -1 when the process did not exit normally
    std::string out;          // standard output, line ends as "\n"
    std::string rawOut;       // standard output as the program wrote it
    std::string err;          // everything on standard error, line ends as "\n"
    int signal = 0;           // POSIX: the signal that ended the child, 0 for none
};

struct RunOptions {
    std::string input;               // standard input
    bool closedInput = false;        // standard input at end at once (the null device)
    std::uint64_t addressLimit = 0;  // memory the child may have (RLIMIT_AS, a job limit), 0 for none
    std::uint64_t fileSizeLimit = 0; // POSIX: RLIMIT_FSIZE for the child (writes beyond it fail), 0 for none
    std::uint64_t stackLimit = 0;    // POSIX: RLIMIT_STACK for the child, 0 for none (qemu keeps its own)
    bool closedOutput = false;       // the child starts with no standard output at all
    bool outputReaderGone = false;   // standard output is a pipe that nobody reads: writes fail
    int timeoutSeconds = 60;         // then the child is killed (status -1)
    // POSIX: once a file of this path exists (the child has made it), the
    // child is sent interruptSignal, once.
    std::string interruptWhenExists;
    int interruptSignal = 15;
};

// Whether RunOptions::addressLimit holds the child to it: wine takes a job's
// memory limit and does not enforce it.
bool memoryLimitsHold();

// Runs exe in directory cwd with the given arguments, each passed as it is.
RunResult runTool(const std::string& exe, const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Runs exe with the text after the program name as a user types it at the
// platform's command line: words split, quotes removed and wildcard
// patterns expanded the platform's way (the shell on POSIX, the program's
// runtime on Windows).
RunResult runTyped(const std::string& exe, const std::string& cwd, const std::string& typed,
                   const RunOptions& options = {});

// An output path whose writes fail, as on a full disk, once `accepted`
// bytes have gone through: /dev/full (accepted 0) on POSIX; on Windows a
// named pipe whose reader takes that many bytes and leaves. (Under wine a
// write that was waiting when the reader left still reports success, so a
// test sends more than two 4 KiB stream buffers: the later writes fail.)
class FailingOutput {
public:
    explicit FailingOutput(std::size_t accepted);
    ~FailingOutput();
    FailingOutput(const FailingOutput&) = delete;
    FailingOutput& operator=(const FailingOutput&) = delete;
    const std::string& path() const { return path_; }
    std::string received(); // what went through, once the writer is done

private:
    std::string path_;
    struct Reader;
    Reader* reader_ = nullptr;
};

// An output path that a tool writes through a pipe (a FIFO on POSIX, a
// named pipe on Windows) whose reader takes pauseAt bytes, calls atPause,
// then takes the rest: a test can act at a known point of a run.
class PausedOutput {
public:
    PausedOutput(const std::string& folder, std::size_t pauseAt, std::function<void()> atPause);
    ~PausedOutput();
    PausedOutput(const PausedOutput&) = delete;
    PausedOutput& operator=(const PausedOutput&) = delete;
    const std::string& path() const { return path_; }
    std::string received(); // everything, once the writer has closed

private:
    std::string path_;
    struct Reader;
    Reader* reader_ = nullptr;
};

// A path that reads as a pipe holding bytes, not as a regular file: a FIFO
// in folder on POSIX, a named pipe on Windows.
class PipeInput {
public:
    PipeInput(const std::string& folder, const std::string& bytes);
    ~PipeInput();
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    struct Writer;
    Writer* writer_ = nullptr;
};

} // namespace sonbit::test
