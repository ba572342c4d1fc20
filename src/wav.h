// WAV input: the file loaded whole, the header test, the two format fields
// and the chunk walk that finds the sample data.
#pragma once

#include "outcome.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sonbit {

// Frees an image buffer, or unmaps a private mapping of the file.
struct ImageRelease {
    std::size_t mappedBytes = 0; // 0 for a buffer
    void operator()(std::uint8_t* buffer) const;
};

// The whole input file in one heap buffer, plus one filler byte 0x20.
struct FileImage {
    std::unique_ptr<std::uint8_t[], ImageRelease> data;
    std::int32_t length = 0;   // file size + 1
    std::int32_t position = 0; // 0 after loading; nothing moves it
};

struct SampleFormat {
    std::uint8_t bytesPerSample = 0; // low byte of bits per sample >> 3
    std::uint8_t channels = 0;       // low byte of the channel count
    std::int32_t frameStride = 0;    // channels * bytesPerSample
    std::uint16_t formatTag = 0;     // offset 20: 1 for integer PCM
};

// Byte offsets into FileImage::data, as the data chunk declares them.
struct DataRegion {
    std::uint32_t start = 0;
    // start + declared size, counted without wrapping: a size that would
    // reach past 2^32 (0xFFFFFFFF from a writer that could not seek back to
    // fill it in) ends at 2^32 - 1, beyond any image, like any other size
    // that reaches past the file.
    std::uint32_t end = 0;
};

constexpr std::uint8_t fillerByte = 0x20;

inline std::uint16_t readLe16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t readLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void writeLe16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeLe32(std::uint8_t* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Gives image a buffer of length bytes, contents unset; false when there is
// no memory for it.
bool allocateImage(FileImage& image, std::int32_t length);

// Length of an open stream in bytes, leaving its position unchanged; -1 when
// the stream cannot seek or does not fit a signed 32-bit count.
std::int32_t size(std::FILE* stream);

// What getFile returns when the file cannot be opened; the caller reports it
// (the tool prints "File Open error [path]"). Nothing here prints.
constexpr std::int32_t cannotOpen = -1;

// Loads the file at path (UTF-8) into image. Returns the new length (file
// size + 1), cannotOpen, or 0 when it cannot be loaded (not a seekable
// regular file, too large for the 32-bit length, or no memory for the
// buffer).
//
// With mayMap the image may be a private mapping of the file rather than a
// copy, which saves filling fresh memory; it holds the same bytes. The file
// must then not be cut short while the image is in use: where the system
// maps it, reading a page that has gone ends the process with
// "FILE READ ERROR!" and status -1.
std::int32_t getFile(FileImage& image, const char* path, bool mayMap = false);

// Whether the image still holds the file as it was loaded: a copy always
// does; a mapping does while the file keeps its size and change times.
bool imageStillLoaded(const FileImage& image);

// The shortest image the fixed-offset header reads need: a 44-byte file.
constexpr std::int32_t minimumLength = 45;

bool checkWavHeader(const FileImage& image);

// Whether bytes begin as a RIFF/WAVE file: "RIFF", four bytes, "WAVE". The
// tool does not write its stream over such a file.
constexpr int wavSignatureLength = 12;
bool startsAsWav(const std::uint8_t* bytes, int count);
SampleFormat readSampleFormat(const FileImage& image);

// Walks the chunks from offset 36 to the first "data" chunk.
bool findDataChunk(const FileImage& image, DataRegion& region);

// A frame stride of 0 would never move through the samples.
bool usableFormat(const SampleFormat& format);

// Samples that are not integers, whatever their size: IEEE float (tag 3),
// A-law (6) and mu-law (7) would convert to noise. No other tag is looked at.
bool refusedEncoding(const SampleFormat& format);

// The checks between loading and converting, in the order a run makes them:
// the length test on getFile's result (loaded), the header, the format and
// the chunk walk. Returns Outcome::converted when the image can be
// converted, with format and region filled; otherwise the outcome that ends
// the run, and in reason (where given) what was read that refuses the file
// and how to make one that converts. inputName stands for the file in the
// advice's commands.
Outcome checkImage(std::int32_t loaded, const FileImage& image, SampleFormat& format, DataRegion& region,
                   std::string* reason = nullptr, const char* inputName = "in.wav");

} // namespace sonbit
