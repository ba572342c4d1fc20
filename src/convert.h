// Conversion: the pitch resampler turns the first channel's samples into one
// level per output sample; the delta encoder makes each level one bit and
// writes the bits packed eight to a byte.
#pragma once

#include "stream.h"
#include "wav.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace sonbit {

struct ConvertSettings {
    std::int32_t pitch = SONBIT_DEFAULT_PITCH; // hundredths of a source frame per output sample, taken unsigned
    std::int32_t offset = 0;                   // added to the offset accumulator for every output sample
};

// Where a conversion's bytes go. write takes count bytes and returns 0, or a
// non-zero errno value when it could not take them; the first failure is
// kept in error, and nothing more is written after it. The sink is the
// caller's: a conversion never opens or closes what is behind it.
struct ByteSink {
    int (*write)(void* context, const std::uint8_t* bytes, std::size_t count) = nullptr;
    void* context = nullptr;
    int error = 0;
};

// Passes bytes to the sink unless an earlier write failed; false when
// they were not taken.
bool sinkWrite(ByteSink& sink, const std::uint8_t* bytes, std::size_t count);

// A sink that appends to out (ENOMEM when it cannot grow).
ByteSink vectorSink(std::vector<std::uint8_t>& out);

// Resampler state carried from one window to the next.
struct Resampler {
    std::uint32_t framePos = 0; // offset of the current frame in the image
    std::uint32_t carry = 0;    // hundredths of that frame already taken
};

constexpr std::size_t blockSize = 512;

struct DeltaEncoder {
    std::int32_t offsetAcc = 0;
    std::int32_t levelIndex = indexStart;
    std::uint8_t bitAcc = 0;
    std::int32_t bitCount = 0;
    std::array<std::uint8_t, blockSize> outBuffer{};
    std::uint32_t outFill = 0;
    ByteSink* output = nullptr; // after a failed write (its error set) nothing more is written
};

// Level (0..65535, offset binary) of the first channel's sample of the frame
// at p. Bytes past the image read as filler.
std::int32_t frameLevel(const FileImage& image, std::uint32_t p, std::uint8_t bytesPerSample);

// The region with its end cut to the image, filler byte included.
DataRegion clampToImage(const DataRegion& region, const FileImage& image);

// The same file with its region so cut: what the resamplers read.
CheckedWav boundedWav(const CheckedWav& wav);

// The frames whose first byte lies in a bounded region: a last frame cut
// short is read too, filler and all. 0 for a zero stride.
std::uint64_t framesOf(const DataRegion& bounded, const SampleFormat& format);

// The output samples of frames at pitch hundredths of a frame each, the
// last one perhaps cut short by the data's end. pitch is not 0.
constexpr std::uint64_t windowsOf(std::uint64_t frames, std::uint32_t pitch)
{
    assert(pitch != 0);
    return (100 * frames + pitch - 1) / pitch;
}

bool atEnd(const Resampler& resampler, const DataRegion& region);

// The mean level of the next window of pitch hundredths of a frame of a
// bounded file (boundedWav).
std::int32_t nextLevel(Resampler& resampler, const CheckedWav& bounded, std::uint32_t pitch);

// A level (0..65535) shifted by the offset accumulator, which moves by
// offset first and is clamped so that it plus the level stays a level.
std::int32_t shiftLevel(std::int32_t& offsetAcc, std::int32_t level, std::int32_t offset);

DeltaEncoder makeEncoder(ByteSink& output);
void encodeLevel(DeltaEncoder& encoder, std::int32_t level, std::int32_t offset);

// Writes the bytes still buffered and drops a partial byte. False when any
// write failed.
bool finishOutput(DeltaEncoder& encoder);

// Converts the whole region into output, one window and one sample at a
// time: the definition of the output. False when a write failed.
bool convertPlain(const CheckedWav& wav, const ConvertSettings& settings, ByteSink& output);

} // namespace sonbit
