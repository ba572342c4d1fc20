#include "wav.h"

#include "platform.h"

#include <algorithm>
#include <cstdint>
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

// The image as a private mapping of the file, the filler written into the
// mapping only.
bool mapInto(FileImage& image, std::FILE* file, std::int32_t fileSize)
{
    std::size_t mappedBytes = 0;
    std::uint8_t* bytes = mapImage(file, static_cast<std::size_t>(fileSize), mappedBytes);
    if (bytes == nullptr)
        return false;
    bytes[fileSize] = fillerByte;
    image.data = std::unique_ptr<std::uint8_t[], ImageRelease>(bytes, ImageRelease{mappedBytes});
    image.length = fileSize + 1;
    return true;
}

} // namespace

void ImageRelease::operator()(std::uint8_t* buffer) const
{
    if (mappedBytes != 0)
        unmapImage(buffer, mappedBytes);
    else
        freeImageBuffer(buffer);
}

bool allocateImage(FileImage& image, std::int32_t length)
{
    std::uint8_t* buffer = allocateImageBuffer(static_cast<std::size_t>(length));
    if (buffer == nullptr)
        return false;
    image.data.reset(buffer);
    image.length = length;
    return true;
}

std::int32_t size(std::FILE* stream)
{
    const std::int64_t length = regularFileSize(stream);
    // The image adds a filler byte, so its length must still fit 32 bits.
    if (length < 0 || length > INT32_MAX - 1)
        return -1;
    return static_cast<std::int32_t>(length);
}

std::int32_t getFile(FileImage& image, const char* path, bool mayMap)
{
    std::FILE* file = openForLoading(path);
    if (file == nullptr)
        return cannotOpen;
    const std::int32_t fileSize = size(file);
    if (fileSize < 0) {
        std::fclose(file);
        return 0;
    }
    const std::int32_t length = fileSize + 1;
    FileImage loaded;
    if (mayMap && fileSize > 0 && mapInto(loaded, file, fileSize)) {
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

bool imageStillLoaded(const FileImage& image)
{
    return image.data.get_deleter().mappedBytes == 0 || mappedFileUnchanged(image.data.get());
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
    format.formatTag = readLe16(&image.data[20]);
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
        const std::uint32_t declared = readLe32(&image.data[at + 4u]);
        if (matches(image, p, "data")) {
            region.start = at + 8u;
            region.end =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{region.start} + declared, UINT32_MAX));
            return true;
        }
        // The walk's sizes wrap modulo 2^32 on purpose: a wrapped position
        // fails the bounds above.
        const std::uint32_t next = at + 8u + declared;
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

bool refusedEncoding(const SampleFormat& format)
{
    return format.formatTag == 3 || format.formatTag == 6 || format.formatTag == 7;
}

} // namespace sonbit
