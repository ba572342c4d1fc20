/*
 * Starts a child process with redirected standard streams, feeds its input while collecting both
 * outputs, and turns its end into a RunResult; a Windows and a POSIX half implement the same
 * interface. runTool and runTyped build the command in different ways, then hand it to one shared
 * runner per platform, runCommandLine or runArgv. Apart from the POSIX FailingOutput, which names
 * a device, the helper classes create a pipe whose other end a thread or a forked process serves,
 * so constructing one does not block the test. Where a thread collects bytes, received() joins it
 * first, so call it after starting the run that writes the path. The destructors release or kill a
 * server that is still waiting.
 */
#include "run_tool.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <thread>

namespace sonbit::test {

namespace {

// Converts in two passes: the first call has no output buffer and just measures, the second fills
// a string of that size.
std::wstring wide(const std::string& utf8)
{
    // MultiByteToWideChar reports a length of zero as an error, so empty text never reaches it.
    if (utf8.empty())
        return {};
    // With an explicit byte length the count leaves out a terminator; the wstring supplies its
    // own.
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), count);
    return text;
}

// One argument in the quoting that the runtime's command-line parser undoes.
std::string quoted(const std::string& argument)
{
    // An empty argument has to be quoted or it would vanish from the command line. One like a\b,
    // without blanks or quotes, passes unchanged.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string text = "\"";
    std::size_t backslashes = 0;
    // Backslashes are held back until the next character shows what they mean. For a\"b one is
    // pending at the quote, so 2 * 1 + 1 = 3 go out before it: two stand for the backslash, the
    // third escapes the quote.
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

// Runs on a thread of its own for each output. A pipe read fails once the last write handle is
// closed, which is what ends the loop.
void drain(HANDLE from, std::string& into)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0)
        into.append(buffer, got);
}

// A pipe whose end `inherited` goes to the child.
void makePipe(HANDLE& read, HANDLE& write, bool childReads)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (CreatePipe(&read, &write, &inherit, 0) == 0)
        throw std::runtime_error("CreatePipe failed");
    // Both ends were created inheritable; the parent's end loses that here. A child holding the
    // write end of its own standard input would never see that input end.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

// Expects tail to be quoted already. The order matters: the child starts suspended, gets its
// memory limit, is resumed, and then the parent gives up its copies of the child's pipe ends
// before reading.
RunResult runCommandLine(const std::string& exe, const std::string& cwd, const std::string& tail,
                         const RunOptions& options)
{
    HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite, true);
    makePipe(outRead, outWrite, false);
    makePipe(errRead, errWrite, false);
    if (options.outputReaderGone) {
        // No read end anywhere: every write to standard output fails.
        CloseHandle(outRead);
        outRead = nullptr;
    }
    if (options.closedInput) {
        CloseHandle(inRead);
        // The replacement handle must be inheritable too, or the child could not use it as
        // standard input.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        inRead =
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = options.closedOutput ? INVALID_HANDLE_VALUE : outWrite;
    startup.hStdError = errWrite;
    // No application name is passed to CreateProcessW, so the program is found from the first
    // token, hence the quoting of exe. The string is not const because the call may write into its
    // buffer.
    std::wstring commandLine = wide(quoted(exe) + (tail.empty() ? "" : " " + tail));
    PROCESS_INFORMATION process{};
    const std::wstring directory = wide(cwd);
    // Under wine a process now and then fails to start (once in CI, in a
    // fresh prefix whose services were still starting); tries further and
    // further apart, about 6 s in all, ride that out.
    for (DWORD wait = 50;; wait *= 2) {
        // Suspended, so that the job's memory limit is in place before the child's first
        // instruction runs.
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                           directory.c_str(), &startup, &process) != 0)
            break;
        // Read straight away, before another API call can replace the error code.
        const DWORD error = GetLastError();
        // The sleeps are 50, 100, 200, 400, 800, 1600 and 3200 ms, 6350 ms together; the eighth
        // failed try finds wait at 6400 and throws.
        if (wait > 3200)
            throw std::runtime_error("CreateProcess failed for " + exe + ": error " + std::to_string(error));
        Sleep(wait);
    }
    HANDLE job = nullptr;
    if (options.addressLimit != 0) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
        limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limit.ProcessMemoryLimit = static_cast<SIZE_T>(options.addressLimit);
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // While the parent kept a write end open, the drain threads would never see the end of output
    // and the joins below would hang.
    for (HANDLE childEnd : {inRead, outWrite, errWrite})
        CloseHandle(childEnd);

    // Both outputs drain beside the input feed, so that no side can block.
    RunResult result;
    std::thread outReader;
    if (outRead != nullptr)
        outReader = std::thread(drain, outRead, std::ref(result.rawOut));
    std::thread errReader(drain, errRead, std::ref(result.err));
    // A tool that hangs is a failure, not a test that never ends.
    std::atomic<bool> finished{false};
    // A plain bool is enough: the watchdog alone writes it, and it is read after that thread is
    // joined.
    bool killed = false;
    // The wait returns as soon as the process ends, so a quick run is not held up until the
    // timeout. Killing the child closes its pipe ends, which also releases the drain threads and a
    // blocked write of input.
    std::thread watchdog([&] {
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeoutSeconds) * 1000) == WAIT_TIMEOUT &&
            !finished) {
            killed = true;
            TerminateProcess(process.hProcess, 0xFFFFFFFF);
        }
    });
    DWORD put = 0;
    for (std::size_t fed = 0; fed < options.input.size(); fed += put) {
        const auto chunk = static_cast<DWORD>(options.input.size() - fed);
        if (WriteFile(inWrite, options.input.data() + fed, chunk, &put, nullptr) == 0)
            break; // the program ended without reading it all
    }
    // This is how the child sees the end of its input. It must come before the joins: a tool that
    // reads to the end would otherwise keep running with its outputs open.
    CloseHandle(inWrite);
    if (outReader.joinable())
        outReader.join();
    errReader.join();
    if (outRead != nullptr)
        CloseHandle(outRead);
    CloseHandle(errRead);
    // A program can close its outputs before it exits, so the end of both pipes does not yet mean
    // there is an exit code.
    WaitForSingleObject(process.hProcess, INFINITE);
    finished = true;
    watchdog.join();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (job != nullptr)
        CloseHandle(job);
    // The exit code is widened from an unsigned 32-bit value, so 0xFFFFFFFF becomes 4294967295 and
    // stays distinct from the -1 of a killed child.
    result.status = killed ? -1 : static_cast<std::int64_t>(code);
    // Every carriage return is dropped, a lone one included; rawOut keeps the bytes for tests that
    // check line ends.
    for (const char c : result.rawOut) {
        if (c != '\r')
            result.out += c;
    }
    // Standard error is a text stream too: its lines compare as "\n".
    std::string err;
    for (const char c : result.err) {
        if (c != '\r')
            err += c;
    }
    result.err = err;
    return result;
}

} // namespace

bool memoryLimitsHold()
{
    // Wine's ntdll exports this function and the one in Windows does not, so finding it means the
    // job limit will not be enforced.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

RunResult runTool(const std::string& exe, const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options)
{
    // An empty argument becomes a pair of quotes, so tail is empty just before the first argument
    // and the separators stay right: {a b, c} gives "a b" c.
    std::string tail;
    for (const std::string& argument : args)
        tail += (tail.empty() ? "" : " ") + quoted(argument);
    return runCommandLine(exe, cwd, tail, options);
}

// The typed text goes in without quoting, so that the program's own runtime splits and expands it.
RunResult runTyped(const std::string& exe, const std::string& cwd, const std::string& typed, const RunOptions& options)
{
    return runCommandLine(exe, cwd, typed, options);
}

namespace {

// A name no other pipe of this process or another test process has.
std::string newPipeName(const char* kind)
{
    // The process id keeps parallel test processes apart, the counter keeps pipes within one
    // process apart; it is atomic so that threads may create names at once.
    static std::atomic<unsigned> counter{0};
    return "\\\\.\\pipe\\sonbit-" + std::string(kind) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

// One instance of a named pipe that a tool writes into. No buffer: a write
// waits for the reader, so nothing is taken in beyond what it reads.
HANDLE inboundPipe(const std::string& path)
{
    const HANDLE pipe =
        CreateNamedPipeW(wide(path).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateNamedPipe failed");
    return pipe;
}

bool awaitWriter(HANDLE pipe)
{
    // A writer may open the pipe between its creation and this call. ConnectNamedPipe then returns
    // zero with ERROR_PIPE_CONNECTED, which counts as success.
    return ConnectNamedPipe(pipe, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
}

// Appends what the writer sends until bytes holds limit or the writer is done.
void readUpTo(HANDLE pipe, std::string& bytes, std::size_t limit)
{
    char buffer[4096];
    while (bytes.size() < limit) {
        DWORD got = 0;
        // Never asks for more than is still missing, so a limit of 5000 is reached by reads of at
        // most 4096 and then 904 bytes, without overshooting.
        const auto want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
        if (ReadFile(pipe, buffer, want, &got, nullptr) == 0 || got == 0)
            break;
        bytes.append(buffer, got);
    }
}

// The server thread's end: a writer that never came is stood in for, so
// that a thread waiting for one goes on.
void finishServing(const std::string& path, HANDLE pipe, std::thread& thread)
{
    if (thread.joinable()) {
        // Opening the path as a writer completes a pending ConnectNamedPipe; closing it at once
        // makes the following read end. If the open fails, there is nothing to close.
        const HANDLE unblock = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (unblock != INVALID_HANDLE_VALUE)
            CloseHandle(unblock);
        thread.join();
    }
    // Closed after the join, because the thread uses this handle until it ends.
    CloseHandle(pipe);
}

} // namespace

// Lives on the heap because the thread holds a pointer to it. The thread fills bytes and others
// read it after joining, so no lock is needed.
struct FailingOutput::Reader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread thread;
    std::string bytes;
};

FailingOutput::FailingOutput(std::size_t accepted) : path_(newPipeName("full"))
{
    reader_ = new Reader;
    // The pipe is created before the thread starts, so the path can be opened as soon as the
    // constructor returns.
    reader_->pipe = inboundPipe(path_);
    reader_->thread = std::thread([reader = reader_, accepted] {
        if (!awaitWriter(reader->pipe))
            return;
        readUpTo(reader->pipe, reader->bytes, accepted);
        // The reader leaves: every later write fails.
        DisconnectNamedPipe(reader->pipe);
    });
}

FailingOutput::~FailingOutput()
{
    // The thread works on reader_, so it has to be joined before the delete.
    finishServing(path_, reader_->pipe, reader_->thread);
    delete reader_;
}

std::string FailingOutput::received()
{
    // Blocks until the writer has sent the accepted bytes or closed. A second call finds the
    // thread already joined and returns the same bytes.
    if (reader_->thread.joinable())
        reader_->thread.join();
    return reader_->bytes;
}

struct PausedOutput::Reader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread thread;
    std::string bytes;
};

// The folder is ignored, since Windows pipe names live in a namespace of their own.
PausedOutput::PausedOutput(const std::string&, std::size_t pauseAt, std::function<void()> atPause)
    : path_(newPipeName("paused"))
{
    reader_ = new Reader;
    reader_->pipe = inboundPipe(path_);
    reader_->thread = std::thread([reader = reader_, pauseAt, atPause = std::move(atPause)] {
        const bool connected = awaitWriter(reader->pipe);
        if (connected)
            readUpTo(reader->pipe, reader->bytes, pauseAt);
        // Runs on the reader thread, once, even if the writer stopped short of pauseAt or never
        // connected. That can be as late as the destructor, so whatever atPause refers to must
        // outlive this object.
        atPause();
        if (connected)
            readUpTo(reader->pipe, reader->bytes, SIZE_MAX);
    });
}

PausedOutput::~PausedOutput()
{
    finishServing(path_, reader_->pipe, reader_->thread);
    delete reader_;
}

std::string PausedOutput::received()
{
    if (reader_->thread.joinable())
        reader_->thread.join();
    return reader_->bytes;
}

struct PipeInput::Writer {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread thread;
};

PipeInput::PipeInput(const std::string&, const std::string& bytes) : path_(newPipeName("input"))
{
    writer_ = new Writer;
    writer_->pipe = CreateNamedPipeW(wide(path_).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 0,
                                     0, nullptr);
    if (writer_->pipe == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateNamedPipe failed");
    // Captures bytes by value, because the thread can outlast the caller's string.
    writer_->thread = std::thread([writer = writer_, bytes] {
        if (ConnectNamedPipe(writer->pipe, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED)
            return;
        DWORD put = 0;
        WriteFile(writer->pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
        DisconnectNamedPipe(writer->pipe);
    });
}

PipeInput::~PipeInput()
{
    // A reader that never came, or one that left early: let the writer through.
    const HANDLE unblock = CreateFileW(wide(path_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (unblock != INVALID_HANDLE_VALUE)
        CloseHandle(unblock);
    writer_->thread.join();
    CloseHandle(writer_->pipe);
    delete writer_;
}

} // namespace sonbit::test

#else // POSIX

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace sonbit::test {

namespace {

// In a cross build the tools run through the emulator that runs the tests.
// qemu-user takes a guest's address-space limit without applying it, so
// there the limit is set on the emulator's process by prlimit(1).
std::vector<std::string> launcher(std::uint64_t addressLimit = 0)
{
    // Stays empty in a native build, so the tool itself is then the first word of the command.
    std::vector<std::string> words;
#ifdef SONBIT_RUN_PREFIX
    // Placed first, so that prlimit starts the emulator and the limit covers it.
    if (addressLimit != 0)
        words = {"prlimit", "--as=" + std::to_string(addressLimit)};
    std::string list = SONBIT_RUN_PREFIX;
    // Splits at semicolons and skips empty parts: a;;b gives a and b. A missing separator is
    // capped to the list's size, and from then passes the size and ends the loop.
    for (std::size_t from = 0; from <= list.size();) {
        const std::size_t to = std::min(list.find(';', from), list.size());
        if (to > from)
            words.push_back(list.substr(from, to - from));
        from = to + 1;
    }
#else
    (void)addressLimit; // set by the child itself
#endif
    return words;
}

RunResult runArgv(const std::vector<std::string>& argvText, const std::string& cwd, const RunOptions& options)
{
    // A tool that ends before reading its input must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    if (options.outputReaderGone) {
        // No read end anywhere: every write to standard output fails.
        close(out[0]);
        out[0] = -1;
    }
    // execvp takes pointers to writable characters, so argv points into this copy, which must stay
    // unchanged once the pointers are taken.
    std::vector<std::string> words = argvText;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The argument array is complete before the fork. Other threads, such as a PausedOutput
    // reader, may be running, and the child should not need a lock that one of them held.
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
        // The standard streams now have their own descriptors. A leftover in[1] would keep the
        // child's own input from ever ending.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0)
                close(fd);
        }
        if (options.closedOutput)
            close(1);
        // As a shell leaves them: the tool must handle these itself.
        signal(SIGPIPE, SIG_DFL);
        // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE, so the
        // defaults are restored here.
        signal(SIGXFSZ, SIG_DFL);
        // Set after the fork, the limits touch the child alone and survive exec. Soft and hard
        // limit are equal, so an unprivileged tool cannot raise them again.
        if (options.addressLimit != 0) {
            const rlimit limit{options.addressLimit, options.addressLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.stackLimit != 0) {
            const rlimit limit{options.stackLimit, options.stackLimit};
            setrlimit(RLIMIT_STACK, &limit);
        }
        if (options.fileSizeLimit != 0) {
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Comes before exec, so a relative program path containing a slash is resolved against
        // cwd. _exit leaves without running the test program's exit handlers or flushing its
        // copied buffers.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execvp(argv[0], argv.data()); // the emulator is found on PATH
        _exit(127);
    }
    // As long as the parent held the write ends, reading the outputs would never reach their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // One deadline for the whole loop, so a tool that keeps printing a little does not extend its
    // time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool killed = false;
    bool interrupted = false;

    // Feed standard input and drain both outputs together, so that neither
    // side can block the other.
    RunResult result;
    std::size_t fed = 0;
    int inFd = in[1];
    // With nothing to feed, closing at once shows the child the end of its input.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = out[0] >= 0, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        // poll skips entries with a negative descriptor, so finished streams stay in the array as
        // -1.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (!outOpen)
            fds[0].fd = -1;
        if (!errOpen)
            fds[1].fd = -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool watching = !options.interruptWhenExists.empty() && !interrupted;
        // Past the deadline left is negative, which poll would take as waiting forever; zero makes
        // it return at once.
        const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        // While a file is awaited, poll wakes after at most 1 ms to look for it; once the signal
        // is sent the full remaining time is used again.
        const int ready = poll(fds, 3, watching ? std::min(wait, 1) : wait);
        if (ready < 0)
            break;
        if (watching) {
            struct stat made {};
            std::string watched = options.interruptWhenExists;
            // Replaces the first %PID% with the child's process id, which exec keeps: with pid
            // 4242, out.%PID%.tmp is looked for as out.4242.tmp in cwd.
            if (const std::size_t at = watched.find("%PID%"); at != std::string::npos)
                watched.replace(at, 5, std::to_string(pid));
            watched.insert(0, cwd + "/");
            if (stat(watched.c_str(), &made) == 0) {
                kill(pid, options.interruptSignal);
                interrupted = true;
            }
            // No event with time left just means the 1 ms tick has passed, which must not be taken
            // for the timeout below.
            if (ready == 0 && left.count() > 0)
                continue;
        }
        if (ready == 0) {
            // A tool that hangs is a failure, not a test that never ends.
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as an event too; the read then returns what is left and finally 0,
            // which marks the stream closed.
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.rawOut : result.err).append(buffer, static_cast<std::size_t>(got));
        }
        // An event without POLLOUT means that the child's end is gone. It is handled like a failed
        // write: feeding stops, and the run itself is not treated as failed.
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t put = (fds[2].revents & POLLOUT) != 0
                                    ? write(inFd, options.input.data() + fed, options.input.size() - fed)
                                    : -1;
            if (put > 0)
                fed += static_cast<std::size_t>(put);
            if (put <= 0 || fed == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    // The read ends close before the wait, so a child that is still writing gets an error and does
    // not block on a pipe nobody empties.
    if (out[0] >= 0)
        close(out[0]);
    close(err[0]);
    if (inFd >= 0)
        close(inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 3 gives status 3 and signal 0. A child killed at the timeout gives status -1 and
    // signal SIGKILL.
    result.status = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = result.rawOut;
    return result;
}

} // namespace

bool memoryLimitsHold()
{
    return true;
}

RunResult runTool(const std::string& exe, const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options)
{
    // The launcher's words go before exe, so that the emulator receives the tool and its arguments
    // as its own.
    std::vector<std::string> words = launcher(options.addressLimit);
    words.push_back(exe);
    words.insert(words.end(), args.begin(), args.end());
    return runArgv(words, cwd, options);
}

RunResult runTyped(const std::string& exe, const std::string& cwd, const std::string& typed, const RunOptions& options)
{
    // exec replaces the shell with the tool, so the process id, signals and exit status seen by
    // runArgv belong to the tool, or to its emulator.
    std::string command = "exec";
    // These words and exe are single-quoted to keep blanks intact, so they must not contain a
    // single quote; typed stays bare for the shell to interpret.
    for (const std::string& word : launcher())
        command += " '" + word + "'";
    command += " '" + exe + "' " + typed;
    return runArgv({"/bin/sh", "-c", command}, cwd, options);
}

struct PipeInput::Writer {
    pid_t pid = -1;
};

PipeInput::PipeInput(const std::string& folder, const std::string& bytes) : path_(folder + "/pipe.wav")
{
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    writer_ = new Writer;
    // A separate process writes, since opening a FIFO blocks until a reader comes and a process
    // can be killed in that state. The fork also gives it its own copy of bytes.
    writer_->pid = fork();
    if (writer_->pid == 0) {
        const int end = open(path_.c_str(), O_WRONLY);
        if (end >= 0) {
            const ssize_t put = write(end, bytes.data(), bytes.size());
            (void)put;
            close(end);
        }
        // Leaves without returning into the test framework, whose code the forked copy would
        // otherwise go on running.
        _exit(0);
    }
}

PipeInput::~PipeInput()
{
    // After a failed fork pid is -1, and kill with -1 would signal every process it may reach. A
    // writer that has already finished keeps its pid until waitpid collects it.
    if (writer_->pid > 0) {
        kill(writer_->pid, SIGKILL);
        waitpid(writer_->pid, nullptr, 0);
    }
    delete writer_;
}

struct PausedOutput::Reader {
    std::thread thread;
    std::string bytes;
};

PausedOutput::PausedOutput(const std::string& folder, std::size_t pauseAt, std::function<void()> atPause)
    : path_(folder + "/paused.pcm")
{
    // Made before the thread starts, so the path exists once the constructor returns and the
    // reader's open finds it.
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    reader_ = new Reader;
    reader_->thread = std::thread([reader = reader_, path = path_, pauseAt, atPause = std::move(atPause)] {
        const int fd = open(path.c_str(), O_RDONLY);
        char buffer[4096];
        bool paused = false;
        while (fd >= 0) {
            // Checked before each read, so a pauseAt of 0 pauses before anything is read, and 5000
            // pauses with exactly 5000 bytes taken.
            if (!paused && reader->bytes.size() >= pauseAt) {
                atPause();
                paused = true;
            }
            // Before the pause, size is below pauseAt here, so want is at least 1; a read of zero
            // bytes would look like the end of the stream.
            const std::size_t want = paused ? sizeof buffer : std::min(sizeof buffer, pauseAt - reader->bytes.size());
            const ssize_t got = read(fd, buffer, want);
            if (got <= 0)
                break;
            reader->bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (fd >= 0)
            close(fd);
        // A writer that sent less than pauseAt, or a failed open, still triggers the callback, so
        // it runs once in each case.
        if (!paused)
            atPause();
    });
}

PausedOutput::~PausedOutput()
{
    if (reader_->thread.joinable()) {
        // A writer that never came: let the waiting reader through.
        const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0)
            close(unblock);
        reader_->thread.join();
    }
    delete reader_;
}

std::string PausedOutput::received()
{
    if (reader_->thread.joinable())
        reader_->thread.join();
    return reader_->bytes;
}

struct FailingOutput::Reader {};

FailingOutput::FailingOutput(std::size_t accepted) : path_("/dev/full")
{
    // /dev/full refuses every write with a disk-full error, so letting some bytes through first
    // cannot be imitated here.
    if (accepted != 0)
        throw std::logic_error("a full device takes no bytes");
}

FailingOutput::~FailingOutput() = default;

std::string FailingOutput::received()
{
    return {};
}

} // namespace sonbit::test

#endif
