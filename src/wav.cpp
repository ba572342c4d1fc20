#include "wav.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sonbit {

namespace {

// The chunk walk starts here whatever the size of the format chunk: the
// header is read as if it had the canonical 44-byte layout.
constexpr std::int32_t firstChunk = 36;

bool matches(const FileImage& image, std::int32_t at, const char* text)
{
    const std::uint8_t* bytes = &image.data[static_cast<std::size_t>(at)];
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(text[i]))
            return false;
    }
    return true;
}

constexpr std::size_t hugePage = std::size_t{2} << 20;

// A mapped page that the file no longer backs: the file was cut short under
// the run. Only async-signal-safe calls here.
extern "C" void onLostPage(int)
{
    static const char line[] = "FILE READ ERROR!\n";
    const ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)ignored;
    _exit(255);
}

// The file's pages, privately mapped and writable, then an anonymous byte
// for the filler when the file ends on a page boundary.
bool mapImage(FileImage& image, int fd, std::int32_t fileSize)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto length = static_cast<std::size_t>(fileSize) + 1;
    const std::size_t rounded = (length + page - 1) / page * page;
    void* reserved = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return false;
    void* mapped =
        mmap(reserved, static_cast<std::size_t>(fileSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (mapped == MAP_FAILED) {
        munmap(reserved, rounded);
        return false;
    }
    madvise(mapped, static_cast<std::size_t>(fileSize), MADV_SEQUENTIAL);
    struct sigaction guard {};
    guard.sa_handler = onLostPage;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGBUS, &guard, nullptr);
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    bytes[fileSize] = fillerByte; // past the end of the file: changes only this private copy
    image.data = std::unique_ptr<std::uint8_t[], ImageRelease>(bytes, ImageRelease{rounded});
    image.length = static_cast<std::int32_t>(length);
    return true;
}

} // namespace

void ImageRelease::operator()(std::uint8_t* buffer) const
{
    if (mappedBytes != 0)
        munmap(buffer, mappedBytes);
    else
        std::free(buffer);
}

bool allocateImage(FileImage& image, std::int32_t length)
{
    const auto bytes = static_cast<std::size_t>(length);
    void* buffer = nullptr;
    if (bytes >= 2 * hugePage) {
        // Rounded up to whole huge pages: less than 2 MiB more than the file.
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        buffer = std::aligned_alloc(hugePage, rounded);
        if (buffer != nullptr)
            madvise(buffer, rounded, MADV_HUGEPAGE);
    } else {
        buffer = std::malloc(bytes);
    }
    if (buffer == nullptr)
        return false;
    image.data.reset(static_cast<std::uint8_t*>(buffer));
    image.length = length;
    return true;
}

std::int32_t size(std::FILE* stream)
{
    // Pipes, terminals and directories have no length that a seek can tell.
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    const off_t length = ftello(stream);
    fseeko(stream, here, SEEK_SET);
    // The image adds a filler byte, so its length must still fit 32 bits.
    if (length < 0 || length > INT32_MAX - 1)
        return -1;
    return static_cast<std::int32_t>(length);
}

std::int32_t getFile(FileImage& image, const char* path, bool mayMap)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("File Open error [%s]\n", path);
        return -1;
    }
    const std::int32_t fileSize = size(file);
    if (fileSize < 0) {
        std::fclose(file);
        return 0;
    }
    const std::int32_t length = fileSize + 1;
    FileImage loaded;
    if (mayMap && fileSize > 0 && mapImage(loaded, fileno(file), fileSize)) {
        std::fclose(file); // the mapping stays
        image = std::move(loaded);
        image.position = 0;
        return length;
    }
    if (!allocateImage(loaded, length)) {
        std::fclose(file);
        return 0;
    }
    // Only the bytes that the read leaves unfilled need the filler: the last
    // one always, and more after a short read.
    const std::size_t got = std::fread(loaded.data.get(), 1, static_cast<std::size_t>(length), file);
    std::memset(loaded.data.get() + got, fillerByte, static_cast<std::size_t>(length) - got);
    std::fclose(file);
    image = std::move(loaded);
    image.position = 0;
    return length;
}

bool checkWavHeader(const FileImage& image)
{
    // Byte 15, the space of "fmt ", is not looked at.
    return matches(image, 0, "RIFF") && matches(image, 8, "WAVE") && matches(image, 12, "fmt");
}

SampleFormat readSampleFormat(const FileImage& image)
{
    SampleFormat format;
    format.bytesPerSample = static_cast<std::uint8_t>(image.data[34] >> 3);
    format.channels = image.data[22];
    format.frameStride = format.channels * format.bytesPerSample;
    return format;
}

bool findDataChunk(const FileImage& image, DataRegion& region)
{
    std::int32_t p = firstChunk;
    // Brent's cycle check: a walk that comes back to a position it has passed
    // would go round for ever, so it ends like one that leaves the file.
    std::int32_t checkpoint = p;
    std::uint64_t stepsSinceCheckpoint = 0;
    std::uint64_t checkpointSpan = 1;
    for (;;) {
        // Both bounds together keep the 8-byte header at p inside the file.
        if (p >= image.length - 8)
            return false;
        if (p < firstChunk)
            return false;
        const auto at = static_cast<std::uint32_t>(p);
        // Sizes wrap modulo 2^32 on purpose: a wrapped position fails the bounds above.
        const std::uint32_t next = at + 8u + readLe32(&image.data[at + 4u]);
        if (matches(image, p, "data")) {
            region.start = at + 8u;
            region.end = next;
            return true;
        }
        p = static_cast<std::int32_t>(next);
        if (p == checkpoint)
            return false;
        if (++stepsSinceCheckpoint == checkpointSpan) {
            checkpoint = p;
            checkpointSpan *= 2;
            stepsSinceCheckpoint = 0;
        }
    }
}

bool usableFormat(const SampleFormat& format)
{
    return format.frameStride > 0;
}

} // namespace sonbit
