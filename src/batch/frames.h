// Stage 1: the first channel's sample of each frame, read in place, as a
// level or straight as its band.
#pragma once

#include "kernels/kernels.h"
#include "wav.h"

#include <cstddef>
#include <cstdint>

namespace sonbit::batch {

// How a frame's first sample lies in the image; classified once per run.
enum class Layout {
    byteMono,   // 8-bit, one channel: frame k is byte k
    byteFrames, // 8-bit, frames of several bytes
    wordMono,   // 16-bit, one channel: frames are packed words
    topWords,   // the two most significant bytes of a wider or interleaved sample
};

Layout layoutOf(const SampleFormat& format);

// Levels of count frames from image offset firstPos; frames that reach past
// the image read the filler as the definition does.
void readFrameLevels(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                     std::uint64_t firstPos, std::size_t count, std::uint16_t* out);
void readFrameLevels(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                     std::uint64_t firstPos, std::size_t count, std::int32_t* out);

// Bands of the same frames' levels, for a run without an offset.
void frameBands(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                std::uint64_t firstPos, std::size_t count, std::int8_t* out);

// How many of count frames from firstPos have all their sample bytes inside
// the image, so that they can be read directly.
std::size_t directFrames(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos, std::size_t count);

} // namespace sonbit::batch
