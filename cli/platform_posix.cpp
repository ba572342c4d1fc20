// The platform seam on POSIX systems: names are bytes and pass through as
// they are; the input is privately mapped, with a guard against a file cut
// short under the run.
#include "platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace sonbit {

namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

// The file behind each live mapping, held open, and what it was when mapped;
// the line that names it where the page guard speaks for sonbit-pack.
// sonbit-pack's workers map at once: the lock keeps the slots.
struct MappedFile {
    const std::uint8_t* mapping = nullptr;
    std::size_t bytes = 0;
    int fd = -1;
    struct stat when {};
    char line[1024];
    std::size_t lineLength = 0;
};
MappedFile mappedFiles[8];
std::mutex mappedLock;

// Who speaks when a mapped page is lost: sonbit ("FILE READ ERROR!", -1)
// unless a program names itself.
const char* lostProgram = nullptr;
int lostStatus = 255;

void removeArmedTemporaries();

// A mapped page that the file no longer backs: the file was cut short under
// the run. Only async-signal-safe calls here.
extern "C" void onLostPage(int, siginfo_t* info, void*)
{
    if (lostProgram == nullptr) {
        static const char line[] = "FILE READ ERROR!\n";
        const ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
        (void)ignored;
        _exit(255);
    }
    // The files being written go first, as on an interrupt; then the line
    // of the file whose page went (read without the lock: the run ends here).
    removeArmedTemporaries();
    const auto* at = static_cast<const std::uint8_t*>(info != nullptr ? info->si_addr : nullptr);
    for (const MappedFile& slot : mappedFiles) {
        if (slot.mapping != nullptr && at >= slot.mapping && at < slot.mapping + slot.bytes && slot.lineLength > 0) {
            const ssize_t ignored = write(STDERR_FILENO, slot.line, slot.lineLength);
            (void)ignored;
            _exit(lostStatus);
        }
    }
    static const char line[] = ": an input was cut short while it was read\n";
    ssize_t ignored = write(STDERR_FILENO, lostProgram, std::strlen(lostProgram));
    ignored = write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    _exit(lostStatus);
}

void guardMappedPages()
{
    struct sigaction guard {};
    guard.sa_sigaction = onLostPage;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGBUS, &guard, nullptr);
    // A parent may have left it blocked, which would make a lost page end
    // the process without the line.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &bus, nullptr);
}

bool sameStamp(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isRegularFile(std::FILE* stream)
{
    struct stat info {};
    return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::FILE* openFile(const char* path, const char* mode)
{
    return std::fopen(path, mode);
}

std::FILE* openForLoading(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Blocking again for everything read later; a regular file never blocks.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

int readFileStart(const char* path, std::uint8_t* bytes, int count)
{
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int got = 0;
    while (got < count) {
        const ssize_t n = read(fd, bytes + got, static_cast<std::size_t>(count - got));
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    close(fd);
    return got;
}

bool makeFolders(const char* path, bool* made)
{
    std::string folder = path;
    bool madeLast = false;
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/')
            continue;
        if (at == folder.size() && at > 1 && folder[at - 1] == '/')
            break; // the last folder, made already with its separator left off
        const std::string part = folder.substr(0, at);
        madeLast = mkdir(part.c_str(), 0777) == 0;
        if (!madeLast && errno != EEXIST)
            return false;
    }
    if (made != nullptr)
        *made = madeLast;
    return true;
}

bool errorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool removeFile(const char* path)
{
    return std::remove(path) == 0;
}

bool touchIfSame(const char* path, const std::uint8_t* bytes, std::size_t size)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
    std::vector<std::uint8_t> block(same ? std::min(size, compareBlock) : 0);
    for (std::size_t at = 0; same && at < size;) {
        const ssize_t got = read(fd, block.data(), std::min(block.size(), size - at));
        same = got > 0 && std::memcmp(block.data(), bytes + at, static_cast<std::size_t>(got)) == 0;
        at += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // Nothing after the bytes, and the times made now.
    std::uint8_t extra = 0;
    same = same && read(fd, &extra, 1) == 0 && futimens(fd, nullptr) == 0;
    close(fd);
    return same;
}

bool nothingAt(const char* path)
{
    struct stat info {};
    return *path != '\0' && lstat(path, &info) != 0 && errno == ENOENT;
}

bool isSpecialPath(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && !S_ISREG(info.st_mode);
}

std::string resolvedPath(const char* path)
{
    struct stat info {};
    if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    if (char* real = realpath(path, nullptr)) {
        std::string resolved = real;
        std::free(real);
        return resolved;
    }
    // A link that leads nowhere: its chain followed by hand, each target read
    // from beside its link, to the name that does not exist yet.
    // (On the heap: the programs run on a small stack.)
    std::string at = path;
    std::vector<char> target(4096);
    for (int hop = 0; hop < 40; ++hop) {
        const ssize_t length = readlink(at.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            return at;
        const std::string named(target.data(), static_cast<std::size_t>(length));
        const std::size_t slash = at.find_last_of('/');
        if (named[0] == '/' || slash == std::string::npos) {
            at = named;
        } else {
            at.erase(slash + 1);
            at += named;
        }
        if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return at;
    }
    return path; // a loop of links: the rename then fails with its reason
}

bool mayReplace(const char* path, int& errorNumber)
{
    if (access(path, W_OK) == 0 || errno == ENOENT)
        return true;
    errorNumber = errno;
    return false;
}

void keepPermissions(std::FILE* stream, const char* target)
{
    struct stat info {};
    if (stat(target, &info) != 0)
        return;
    const int fd = fileno(stream);
    // Nothing to change where the new file has them already (a target this
    // user made with the same umask), as a build's outputs mostly are.
    struct stat made {};
    if (fstat(fd, &made) == 0 && made.st_uid == info.st_uid && made.st_gid == info.st_gid &&
        (made.st_mode & 07777) == (info.st_mode & 07777))
        return;
    // The owner first: changing it may clear the set-id bits.
    const int ignored = fchown(fd, info.st_uid, info.st_gid);
    (void)ignored;
    fchmod(fd, info.st_mode & 07777);
}

namespace {

// The temporary files to remove on an interrupt, one slot a writing thread
// (sonbit-pack's workers write at once); each a copy, so that the handler
// reads no memory that the run may free.
struct InterruptSlot {
    char path[4096];
    volatile sig_atomic_t armed;
};
constexpr int interruptSlots = 64;
InterruptSlot interruptible[interruptSlots];
std::atomic<int> slotsTaken{0};
thread_local int ownSlot = -1;

void removeArmedTemporaries()
{
    for (InterruptSlot& slot : interruptible) {
        if (slot.armed != 0)
            unlink(slot.path);
    }
}

extern "C" void onInterrupt(int signalNumber)
{
    removeArmedTemporaries();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// This thread's slot; nullptr past the last, whose files are made without
// the guard.
InterruptSlot* slotOfThread()
{
    if (ownSlot < 0)
        ownSlot = std::min(slotsTaken++, interruptSlots);
    return ownSlot < interruptSlots ? &interruptible[ownSlot] : nullptr;
}

void installInterruptHandlers()
{
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        sigaction(signalNumber, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue; // started ignoring it, as under nohup: left so
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

std::FILE* createNewFile(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

std::FILE* createUnnamedFile(const char* folder, UnnamedFile& unnamed)
{
#ifdef O_TMPFILE
    // The file is named through its entry in /proc: linking the handle
    // itself (AT_EMPTY_PATH) asks for a privilege a user lacks.
    static const bool linkable = access("/proc/self/fd", X_OK) == 0;
    if (!linkable)
        return nullptr;
    const int fd = open(*folder == '\0' ? "." : folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr; // an older system or a file system without them
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = kept < 0 ? nullptr : fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        if (kept >= 0)
            close(kept);
        return nullptr;
    }
    unnamed.handle = kept;
    return stream;
#else
    (void)folder;
    (void)unnamed;
    return nullptr;
#endif
}

bool nameUnnamedFile(const UnnamedFile& unnamed, const char* path)
{
    char entry[40];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", unnamed.handle);
    return linkat(AT_FDCWD, entry, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

void closeUnnamedFile(UnnamedFile& unnamed)
{
    if (unnamed.handle >= 0)
        close(unnamed.handle);
    unnamed.handle = -1;
}

bool replaceFile(const char* from, const char* to)
{
    return std::rename(from, to) == 0;
}

bool backslashSeparates()
{
    return false;
}

bool renameNew(const char* from, const char* to)
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // A second name made, which fails where the name is taken, then the
    // first removed; where the file system has no links, a look and a
    // rename.
    if (link(from, to) == 0) {
        unlink(from);
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (!nothingAt(to)) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from, to) == 0;
}

std::FILE* createTemporaryFile(const char* path)
{
    InterruptSlot* slot = slotOfThread();
    if (slot != nullptr)
        slot->armed = 0;
    if (slot == nullptr || std::strlen(path) >= sizeof slot->path)
        return createNewFile(path); // no slot, or too long to keep: made without the guard
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&interrupts, signalNumber);
    // The handlers once a run: they stay, and remove only armed files.
    static std::once_flag handled;
    std::call_once(handled, installInterruptHandlers);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    std::FILE* file = createNewFile(path);
    if (file != nullptr) {
        std::memcpy(slot->path, path, std::strlen(path) + 1);
        slot->armed = 1;
    }
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return file;
}

void keepTemporaryFile()
{
    if (InterruptSlot* slot = slotOfThread())
        slot->armed = 0;
}

std::int64_t regularFileSize(std::FILE* stream)
{
    // Pipes, terminals and directories have no length that a seek can tell.
    if (!isRegularFile(stream))
        return -1;
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    const off_t length = ftello(stream);
    fseeko(stream, here, SEEK_SET);
    return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

bool sameFile(const char* a, const char* b)
{
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool identityOf(const char* path, FileIdentity& identity)
{
    struct stat info {};
    if (stat(path, &info) != 0)
        return false;
    identity = FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

bool stampOf(std::FILE* stream, FileStamp& stamp)
{
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0)
        return false;
    const auto nanoseconds = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    stamp = FileStamp{static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
    return true;
}

std::int64_t stampClockNow()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + static_cast<std::int64_t>(now.tv_nsec);
}

std::uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
}

std::uint64_t processNumber()
{
    return static_cast<std::uint64_t>(getpid());
}

std::uint8_t* allocateImageBuffer(std::size_t bytes)
{
    void* buffer = nullptr;
    if (bytes >= 2 * hugePage) {
        // Rounded up to whole huge pages: less than 2 MiB more than the file.
        // Filling huge pages is far cheaper than filling small ones.
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        buffer = std::aligned_alloc(hugePage, rounded);
#ifdef MADV_HUGEPAGE
        if (buffer != nullptr)
            madvise(buffer, rounded, MADV_HUGEPAGE);
#endif
    } else {
        buffer = std::malloc(bytes);
    }
    return static_cast<std::uint8_t*>(buffer);
}

void freeImageBuffer(std::uint8_t* buffer)
{
    std::free(buffer);
}

void setLostPageExit(const char* program, int status)
{
    lostProgram = program;
    lostStatus = status;
}

std::uint8_t* mapImage(std::FILE* stream, std::size_t fileSize, std::size_t& mappedBytes, const char* name)
{
    // The file's pages, privately mapped and writable, over an anonymous
    // reservation that also holds the byte after the file when the file ends
    // on a page boundary.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t rounded = (fileSize + 1 + page - 1) / page * page;
    void* reserved = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return nullptr;
    void* mapped = mmap(reserved, fileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fileno(stream), 0);
    if (mapped == MAP_FAILED) {
        munmap(reserved, rounded);
        return nullptr;
    }
    madvise(mapped, fileSize, MADV_SEQUENTIAL);
    guardMappedPages();
    mappedBytes = rounded;
    const std::lock_guard<std::mutex> held(mappedLock);
    for (MappedFile& slot : mappedFiles) {
        if (slot.mapping != nullptr)
            continue;
        const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
        if (fd >= 0 && fstat(fd, &slot.when) == 0) {
            slot.lineLength = 0;
            if (lostProgram != nullptr && name != nullptr) {
                const int n = std::snprintf(slot.line, sizeof slot.line, "%s: %s: cut short while it was read\n",
                                            lostProgram, name);
                slot.lineLength =
                    n > 0 && static_cast<std::size_t>(n) < sizeof slot.line ? static_cast<std::size_t>(n) : 0;
            }
            slot.bytes = rounded;
            slot.fd = fd;
            slot.mapping = static_cast<std::uint8_t*>(mapped);
            return static_cast<std::uint8_t*>(mapped);
        }
        if (fd >= 0)
            close(fd);
        break;
    }
    // No way to tell later whether the file moved under the mapping: none.
    munmap(mapped, rounded);
    mappedBytes = 0;
    return nullptr;
}

void unmapImage(std::uint8_t* mapping, std::size_t mappedBytes)
{
    const std::lock_guard<std::mutex> held(mappedLock);
    for (MappedFile& slot : mappedFiles) {
        if (slot.mapping == mapping) {
            close(slot.fd);
            slot = MappedFile{};
        }
    }
    munmap(mapping, mappedBytes);
}

bool mappedFileUnchanged(const std::uint8_t* mapping)
{
    const std::lock_guard<std::mutex> held(mappedLock);
    for (const MappedFile& slot : mappedFiles) {
        if (slot.mapping != nullptr && slot.mapping == mapping) {
            struct stat now {};
            return fstat(slot.fd, &now) == 0 && sameStamp(now, slot.when);
        }
    }
    return true;
}

int enter(const char* program, ProgramBody body, int argc, char** argv)
{
    // A closed descriptor 0, 1 or 2 is taken by the null device, which open
    // gives the lowest free number.
    bool outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        outputClosed = outputClosed || fd == STDOUT_FILENO;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    int status = -1;
    try {
        status = body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: no memory for the run\n", program);
        status = -1;
    } catch (const std::exception&) {
        status = -1; // nothing in a run throws by design
    }
    const bool delivered = std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && !outputClosed;
    return delivered ? status : -1;
}

} // namespace sonbit
