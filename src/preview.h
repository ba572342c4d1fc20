// The preview: decodes a packed 1-bit stream back into levels, the way the
// sound hardware follows it, and writes them as a 16-bit mono WAV file.
#pragma once

#include "chip.h"
#include "stream.h"

#include <cstdint>
#include <vector>

namespace sonbit {

// Follows the encoder's tracking index through the bits of a stream.
struct DeltaDecoder {
    std::int32_t levelIndex = indexStart;
};

// Applies one bit and returns the level of that sample: the middle of the
// band the index moved to.
std::int32_t decodeBit(DeltaDecoder& decoder, bool bit);

// The eight signed 16-bit samples of one stream byte, bit 0 first.
void decodeByte(DeltaDecoder& decoder, std::uint8_t byte, std::int16_t* samples);

// Signed 16-bit samples of a whole stream, eight per byte, bit 0 first.
std::vector<std::int16_t> decodeStream(const std::vector<std::uint8_t>& stream);

constexpr std::size_t wavHeaderSize = 44;

// The header of a canonical PCM WAV file of 16-bit mono samples.
std::vector<std::uint8_t> wavHeaderFor(std::uint32_t sampleCount, std::uint32_t rate);

// Largest stream whose preview still fits the 32-bit sizes of a WAV file.
constexpr std::uint64_t maxStreamBytes = (0xFFFFFFFFull - 36) / 16;

// The largest preview rate, samples a second.
constexpr std::uint32_t previewRateMax = 1000000;

struct ByteSink;

// The preview WAV file of a stream at rate (1 to previewRateMax), a stream
// of at most maxStreamBytes: the header of wavHeaderFor, then each bit's
// level - 32768 as a 16-bit sample, decoded from index start, each index
// heard on output (chip.h). False when the sink refused bytes or there was
// no memory (sink.error ENOMEM).
bool previewWav(const std::uint8_t* stream, std::size_t size, std::uint32_t rate, ByteSink& sink,
                std::int32_t start = indexStart, Output output = Output::linear);

// Whether the first size bytes of a file of fileSize bytes are those of a
// preview previewWav wrote: its header for that size and a rate it takes,
// then levels of the decoder's bands, on either output, that step one band
// at a time (or hold at a rail), as no recording does. A program replaces such a file
// as its own.
bool looksLikePreview(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize);

} // namespace sonbit
