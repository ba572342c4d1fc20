#include "load.h"

#include "output.h"
#include "platform.h"

#include <cerrno>
#include <cstring>

namespace sonbit {

namespace {

void releaseBuffer(std::uint8_t* buffer, std::size_t)
{
    freeImageBuffer(buffer);
}

void releaseMapping(std::uint8_t* mapping, std::size_t mappedBytes)
{
    unmapImage(mapping, mappedBytes);
}

// The image as a private mapping of the file, the filler written into the
// mapping only.
bool mapInto(LoadedImage& image, std::FILE* file, std::int32_t fileSize)
{
    std::size_t mappedBytes = 0;
    std::uint8_t* bytes = mapImage(file, static_cast<std::size_t>(fileSize), mappedBytes);
    if (bytes == nullptr)
        return false;
    bytes[fileSize] = SONBIT_IMAGE_FILLER;
    image.data = std::unique_ptr<std::uint8_t[], LoadedRelease>(bytes, LoadedRelease{releaseMapping, mappedBytes});
    image.length = fileSize + 1;
    return true;
}

// A buffer from the platform, which puts large ones on huge pages.
bool allocateInto(LoadedImage& image, std::int32_t length)
{
    std::uint8_t* buffer = allocateImageBuffer(static_cast<std::size_t>(length));
    if (buffer == nullptr)
        return false;
    image.data = std::unique_ptr<std::uint8_t[], LoadedRelease>(buffer, LoadedRelease{releaseBuffer, 0});
    image.length = length;
    return true;
}

} // namespace

std::int32_t size(std::FILE* stream)
{
    const std::int64_t length = regularFileSize(stream);
    // The image adds a filler byte, so its length must still fit 32 bits.
    if (length < 0 || static_cast<std::uint64_t>(length) > SONBIT_FILE_SIZE_MAX)
        return -1;
    return static_cast<std::int32_t>(length);
}

std::int32_t getFile(LoadedImage& image, const char* path, bool mayMap, const char** why)
{
    const char* ignored = nullptr;
    const char*& reason = why != nullptr ? *why : ignored;
    std::FILE* file = openForLoading(path);
    if (file == nullptr)
        return cannotOpen;
    const std::int32_t fileSize = size(file);
    if (fileSize < 0) {
        reason = regularFileSize(file) < 0 ? "not a regular file (a folder, a pipe or a device)"
                                           : "a file of 2^31 - 1 bytes or more";
        std::fclose(file);
        return 0;
    }
    const std::int32_t length = fileSize + 1;
    LoadedImage loaded;
    if (mayMap && fileSize > 0 && mapInto(loaded, file, fileSize)) {
        std::fclose(file); // the mapping stays
        image = std::move(loaded);
        return length;
    }
    if (!allocateInto(loaded, length)) {
        reason = "no memory for the file";
        std::fclose(file);
        return 0;
    }
    // A file that another program changes while it is read is not converted
    // half and half.
    const bool unchanged = readUnchanged(file, loaded.data.get(), static_cast<std::size_t>(fileSize), reason);
    std::fclose(file);
    if (!unchanged)
        return 0;
    loaded.data[static_cast<std::size_t>(fileSize)] = SONBIT_IMAGE_FILLER;
    image = std::move(loaded);
    return length;
}

bool readUnchanged(std::FILE* file, std::uint8_t* bytes, std::size_t size, const char*& reason)
{
    FileStamp before, after;
    if (!stampOf(file, before)) {
        reason = "not a regular file";
        return false;
    }
    const long start = std::ftell(file);
    const std::size_t got = std::fread(bytes, 1, size, file);
    if (got != size && std::ferror(file) != 0) {
        reason = systemMessage(errno);
        return false;
    }
    reason = "the file changed while it was read";
    if (got != size || std::fgetc(file) != EOF || !stampOf(file, after) || !(after == before))
        return false;
    const std::int64_t now = stampClockNow();
    if (now - before.modified > stampTicksPerSecond && now - before.changed > stampTicksPerSecond)
        return true;
    if (start < 0 || std::fseek(file, start, SEEK_SET) != 0)
        return false;
    // (A small block on the stack: no allocation, and the programs run on a
    // small stack.)
    std::uint8_t block[4096];
    std::size_t at = 0;
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0; at += n) {
        if (n > size - at || std::memcmp(block, bytes + at, n) != 0)
            return false;
    }
    return at == size && std::ferror(file) == 0;
}

bool imageStillLoaded(const LoadedImage& image)
{
    return image.data.get_deleter().release != releaseMapping || mappedFileUnchanged(image.data.get());
}

} // namespace sonbit
