// WAV input: the file loaded whole, the header test, the two format fields
// and the chunk walk that finds the sample data.
#pragma once

#include "outcome.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sonbit {

// Gives an image's memory back the way it was had: release(buffer, bytes),
// or nothing for an image that only lends its bytes.
struct ImageRelease {
    void (*release)(std::uint8_t* buffer, std::size_t bytes) = nullptr;
    std::size_t bytes = 0;
    void operator()(std::uint8_t* buffer) const
    {
        if (release != nullptr)
            release(buffer, bytes);
    }
};

// The whole input file in one buffer, plus one filler byte 0x20.
struct FileImage {
    std::unique_ptr<std::uint8_t[], ImageRelease> data;
    std::int32_t length = 0; // file size + 1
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

// Gives image a heap buffer of length bytes, contents unset; false when
// there is no memory for it.
bool allocateImage(FileImage& image, std::int32_t length);

// The largest file an image holds: its length, the file and the filler,
// must fit a signed 32-bit count.
constexpr std::size_t imageFileMax = INT32_MAX - 1;

// An image of a file's bytes: a copy followed by the filler byte. Returns
// the length (size + 1), or 0 when the file is too large for an image or
// there is no memory for it.
std::int32_t imageFromBytes(FileImage& image, const std::uint8_t* bytes, std::size_t size);

// An image that reads the caller's bytes in place, which must already end
// in the filler byte; nothing is freed with it.
FileImage borrowedImage(const std::uint8_t* image, std::int32_t length);

// The shortest image the fixed-offset header reads need: a 44-byte file.
constexpr std::int32_t minimumLength = 45;

bool checkWavHeader(const FileImage& image);

// Whether bytes begin as a RIFF/WAVE file: "RIFF", four bytes, "WAVE". The
// tool does not write its stream over such a file.
constexpr int wavSignatureLength = 12;
bool startsAsWav(const std::uint8_t* bytes, int count);
SampleFormat readSampleFormat(const FileImage& image);

// Walks the chunks from offset 36 to the first "data" chunk. oddChunk, where
// given, tells whether the walk passed a chunk of odd size (whose pad byte
// it does not skip).
bool findDataChunk(const FileImage& image, DataRegion& region, bool* oddChunk = nullptr);

// A frame stride of 0 would never move through the samples.
bool usableFormat(const SampleFormat& format);

// Samples that are not integers, whatever their size: IEEE float (tag 3),
// A-law (6) and mu-law (7) would convert to noise. No other tag is looked at.
bool refusedEncoding(const SampleFormat& format);

// An image that passed checkImage, with what the checks read from it. It
// lends the image, which must outlive it.
struct CheckedWav {
    const FileImage* image = nullptr;
    SampleFormat format;
    DataRegion region;
    std::uint32_t sampleRate = 0; // offset 24
};

// The checks between loading and converting, in the order a run makes them:
// the length test on getFile's result (loaded), the header, the format and
// the chunk walk. Returns Outcome::converted when the image can be
// converted, with wav filled; otherwise the outcome that ends the run, and
// in reason (where given) what was read that refuses the file and how to
// make one that converts. inputName stands for the file in the advice's
// commands.
Outcome checkImage(std::int32_t loaded, const FileImage& image, CheckedWav& wav, std::string* reason = nullptr,
                   const char* inputName = "in.wav");

} // namespace sonbit
