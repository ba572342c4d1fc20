#include "load.h"

#include "platform.h"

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
    const std::int64_t fileLength = regularFileSize(file);
    const std::int32_t fileSize = size(file);
    if (fileSize < 0) {
        reason =
            fileLength < 0 ? "not a regular file (a folder, a pipe or a device)" : "a file of 2^31 - 1 bytes or more";
        std::fclose(file);
        return 0;
    }
    const std::int32_t length = fileSize + 1;
    LoadedImage loaded;
    if (mayMap && fileSize > 0 && mapInto(loaded, file, fileSize)) {
        std::fclose(file); // the mapping stays
        image = std::move(loaded);
        image.position = 0;
        return length;
    }
    if (!allocateInto(loaded, length)) {
        reason = "no memory for the file";
        std::fclose(file);
        return 0;
    }
    // Only the bytes that the read leaves unfilled need the filler: the last
    // one always, and more after a short read. A file that another program
    // changes while it is read (its size or change times move) is not
    // converted half and half.
    FileStamp before, after;
    const bool stamped = stampOf(file, before);
    const std::size_t got = std::fread(loaded.data.get(), 1, static_cast<std::size_t>(length), file);
    std::memset(loaded.data.get() + got, SONBIT_IMAGE_FILLER, static_cast<std::size_t>(length) - got);
    const bool unchanged = !stamped || (stampOf(file, after) && after == before);
    std::fclose(file);
    if (!unchanged) {
        reason = "the file changed while it was read";
        return 0;
    }
    image = std::move(loaded);
    image.position = 0;
    return length;
}

bool imageStillLoaded(const LoadedImage& image)
{
    return image.data.get_deleter().release != releaseMapping || mappedFileUnchanged(image.data.get());
}

} // namespace sonbit
