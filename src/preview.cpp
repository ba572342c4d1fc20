/*
 * Walks a level index up or down one band for each bit of a packed stream and turns the levels it
 * lands on into signed 16-bit samples or a whole mono WAV file. The index is the only state
 * carried from bit to bit, so bytes must be decoded in stream order. decodeStream looks levels up
 * in thresholds, while previewWav runs its own loop over the table heardLevels gives for the
 * chosen output. looksLikePreview reverses that path, rebuilding the header with wavHeaderFor and
 * checking the samples against the same tables, so a change to what previewWav writes must be
 * matched there.
 */
#include "preview.h"

#include "convert.h"
#include "stream.h"
#include "wav.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace sonbit {

std::int32_t decodeBit(DeltaDecoder& decoder, bool bit)
{
    // The index moves before the lookup, so a sample shows its own bit's effect and the starting
    // index is not output.
    decoder.levelIndex = nextIndex(decoder.levelIndex, bit);
    return thresholds[static_cast<std::size_t>(decoder.levelIndex)];
}

void decodeByte(DeltaDecoder& decoder, std::uint8_t byte, std::int16_t* samples)
{
    for (int bit = 0; bit < 8; ++bit)
        samples[bit] =
            static_cast<std::int16_t>(decodeBit(decoder, streamBit(&byte, static_cast<std::uint64_t>(bit))) - 32768);
}

std::vector<std::int16_t> decodeStream(const std::vector<std::uint8_t>& stream)
{
    std::vector<std::int16_t> samples(stream.size() * 8);
    // One decoder serves the whole stream, since each byte continues from the index the last one
    // left.
    DeltaDecoder decoder;
    for (std::size_t i = 0; i < stream.size(); ++i)
        decodeByte(decoder, stream[i], samples.data() + 8 * i);
    return samples;
}

std::vector<std::uint8_t> wavHeaderFor(std::uint32_t sampleCount, std::uint32_t rate)
{
    std::vector<std::uint8_t> header(wavHeaderSize);
    // Wraps above 2^31 - 1 samples, so callers must bound the count first.
    const std::uint32_t dataSize = sampleCount * 2;
    std::uint8_t* p = header.data();
    std::copy_n("RIFF", 4, p);
    // The RIFF size leaves out its own 8 bytes of tag and size: 8 samples give 36 + 16 = 52.
    writeLe32(p + 4, 36 + dataSize);
    std::copy_n("WAVEfmt ", 8, p + 8);
    writeLe32(p + 16, 16);
    writeLe16(p + 20, 1); // PCM
    writeLe16(p + 22, 1); // mono
    writeLe32(p + 24, rate);
    writeLe32(p + 28, rate * 2);
    writeLe16(p + 32, 2);
    writeLe16(p + 34, 16);
    std::copy_n("data", 4, p + 36);
    writeLe32(p + 40, dataSize);
    return header;
}

bool previewWav(const std::uint8_t* stream, std::size_t size, std::uint32_t rate, ByteSink& sink, std::int32_t start,
                Output output)
{
    const std::array<std::int32_t, indexMax + 1>& heard = heardLevels(output);
    assert(size <= maxStreamBytes && rate >= 1 && rate <= previewRateMax);
    const std::vector<std::uint8_t> header = wavHeaderFor(static_cast<std::uint32_t>(size * 8), rate);
    if (!sinkWrite(sink, header.data(), header.size()))
        return false;
    // Decoded a block at a time, on the heap: a small stack must not end the
    // run. Eight 16-bit samples for every stream byte.
    std::vector<std::uint8_t> block;
    try {
        block.resize(std::size_t{16} * 1024);
    } catch (const std::bad_alloc&) {
        sink.error = ENOMEM;
        return false;
    }
    DeltaDecoder decoder;
    decoder.levelIndex = start;
    // Each stream byte becomes 16 output bytes, so a block takes 1024: a 2500-byte stream goes out
    // as 1024, 1024 and 452.
    const std::size_t perBlock = block.size() / 16;
    for (std::size_t i = 0; i < size;) {
        const std::size_t count = std::min(size - i, perBlock);
        std::uint8_t* p = block.data();
        for (std::size_t j = 0; j < count; ++j) {
            for (int bit = 0; bit < 8; ++bit) {
                decoder.levelIndex =
                    nextIndex(decoder.levelIndex, streamBit(stream + i + j, static_cast<std::uint64_t>(bit)));
                const std::int32_t level = heard[static_cast<std::size_t>(decoder.levelIndex)];
                writeLe16(p, static_cast<std::uint16_t>(level - 32768)); // two's complement, as a WAV holds it
                p += 2;
            }
        }
        if (!sinkWrite(sink, block.data(), 16 * count))
            return false;
        i += count;
    }
    return true;
}

bool looksLikePreview(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize)
{
    // The length checks come first because the unsigned subtraction would wrap; the upper limit
    // keeps the sample count within 32 bits.
    if (size < wavHeaderSize || fileSize < wavHeaderSize || (fileSize - wavHeaderSize) % 16 != 0 ||
        fileSize - wavHeaderSize > 16 * maxStreamBytes)
        return false;
    const std::uint32_t rate = readLe32(head + 24);
    if (rate < 1 || rate > previewRateMax)
        return false;
    const auto samples = static_cast<std::uint32_t>((fileSize - wavHeaderSize) / 2);
    const std::vector<std::uint8_t> header = wavHeaderFor(samples, rate);
    if (!std::equal(header.begin(), header.end(), head))
        return false;
    // Every level an index heard on one output, each a step from the last.
    const auto steps = [&](const std::array<std::int32_t, indexMax + 1>& levels) {
        // -1 means no sample yet, so the first may have any level in the table.
        std::int32_t last = -1;
        for (std::size_t at = wavHeaderSize; at + 2 <= std::min<std::uint64_t>(size, fileSize); at += 2) {
            const std::int32_t level = static_cast<std::int16_t>(readLe16(head + at)) + 32768;
            const auto found = std::find(levels.begin(), levels.end(), level);
            if (found == levels.end())
                return false;
            const auto index = static_cast<std::int32_t>(found - levels.begin());
            // At a rail a further push leaves the index where it is, so a repeat passes there and
            // nowhere else.
            const bool held = index == last && (index == indexMin || index == indexMax);
            if (last >= 0 && std::abs(index - last) != 1 && !held)
                return false;
            last = index;
        }
        return true;
    };
    // One table must explain the whole run of samples; levels mixed from both fail.
    return steps(heardLevels(Output::linear)) || steps(heardLevels(Output::chip));
}

} // namespace sonbit
