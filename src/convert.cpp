#include "convert.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

namespace sonbit {

namespace {

// Frames near the end of the image may reach past it; those bytes read as
// if the filler went on.
std::uint8_t byteAt(const FileImage& image, std::int64_t offset)
{
    if (offset < 0 || offset >= image.length)
        return fillerByte;
    return image.data[static_cast<std::size_t>(offset)];
}

int appendTo(void* context, const std::uint8_t* bytes, std::size_t count)
{
    auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
    try {
        out.insert(out.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

} // namespace

bool sinkWrite(ByteSink& sink, const std::uint8_t* bytes, std::size_t count)
{
    assert(sink.write != nullptr);
    if (sink.error == 0 && count > 0)
        sink.error = sink.write(sink.context, bytes, count);
    return sink.error == 0;
}

ByteSink vectorSink(std::vector<std::uint8_t>& out)
{
    return ByteSink{appendTo, &out, 0};
}

std::int32_t frameLevel(const FileImage& image, std::uint32_t p, std::uint8_t bytesPerSample)
{
    if (bytesPerSample == 1)
        return byteAt(image, p) * 256;
    // Wider samples keep their two most significant bytes; the sign bit flips
    // into offset binary, modulo 65536.
    const std::int64_t top = static_cast<std::int64_t>(p) + bytesPerSample - 1;
    const std::int32_t high = byteAt(image, top);
    const std::int32_t low = byteAt(image, top - 1);
    return (high * 256 + low + 0x8000) & 0xFFFF;
}

DataRegion clampToImage(const DataRegion& region, const FileImage& image)
{
    DataRegion bounded = region;
    bounded.end = std::min(region.end, static_cast<std::uint32_t>(image.length));
    return bounded;
}

std::uint64_t framesOf(const DataRegion& bounded, const SampleFormat& format)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    if (stride == 0 || bounded.end <= bounded.start)
        return 0;
    return (std::uint64_t{bounded.end} - bounded.start + stride - 1) / stride;
}

CheckedWav boundedWav(const CheckedWav& wav)
{
    assert(wav.image != nullptr);
    CheckedWav bounded = wav;
    bounded.region = clampToImage(wav.region, *wav.image);
    return bounded;
}

bool atEnd(const Resampler& resampler, const DataRegion& region)
{
    return resampler.framePos >= region.end;
}

std::int32_t nextLevel(Resampler& resampler, const CheckedWav& bounded, std::uint32_t pitch)
{
    const FileImage& image = *bounded.image;
    const SampleFormat& format = bounded.format;
    const DataRegion& region = bounded.region;
    // 64-bit window end, weights and sum: exact means for every pitch, even
    // one that takes in the whole region.
    std::uint64_t n = std::uint64_t{resampler.carry} + pitch;
    std::uint64_t weightTotal = 0;
    std::uint64_t weightedSum = 0;
    for (;;) {
        const auto level = static_cast<std::uint64_t>(frameLevel(image, resampler.framePos, format.bytesPerSample));
        std::uint64_t weight;
        if (n > 99) {
            weight = 100u - resampler.carry;
            resampler.carry = 0;
            resampler.framePos += static_cast<std::uint32_t>(format.frameStride);
            n -= 100;
        } else {
            weight = n - resampler.carry;
        }
        weightedSum += level * weight;
        weightTotal += weight;
        if (weightTotal >= pitch)
            break;
        if (resampler.framePos >= region.end)
            break; // the data end cuts the window short
    }
    // Below 100 for a complete window; a cut-short window is the last one.
    resampler.carry = static_cast<std::uint32_t>(n);
    return static_cast<std::int32_t>(weightedSum / weightTotal);
}

DeltaEncoder makeEncoder(ByteSink& output)
{
    DeltaEncoder encoder;
    encoder.output = &output;
    return encoder;
}

std::int32_t shiftLevel(std::int32_t& offsetAcc, std::int32_t level, std::int32_t offset)
{
    // Summed in 64 bits so the clamp sees the true value for any offset.
    std::int64_t acc = std::int64_t{offsetAcc} + offset;
    std::int64_t shifted = acc + level;
    if (shifted < 0) {
        acc = -level;
        shifted = 0;
    } else if (shifted > levelMax) {
        acc = levelMax - level;
        shifted = levelMax;
    }
    // shifted and level both lie in 0..65535, so acc fits 32 bits again.
    offsetAcc = static_cast<std::int32_t>(acc);
    return static_cast<std::int32_t>(shifted);
}

void encodeLevel(DeltaEncoder& encoder, std::int32_t level, std::int32_t offset)
{
    const std::int32_t shifted = shiftLevel(encoder.offsetAcc, level, offset);
    const bool bit = shifted >= thresholds[static_cast<std::size_t>(encoder.levelIndex)];
    encoder.levelIndex = nextIndex(encoder.levelIndex, bit);
    if (bit)
        encoder.bitAcc = static_cast<std::uint8_t>(encoder.bitAcc | (1u << encoder.bitCount));
    if (++encoder.bitCount < 8)
        return;
    encoder.outBuffer[encoder.outFill] = encoder.bitAcc;
    encoder.bitAcc = 0;
    encoder.bitCount = 0;
    if (encoder.outFill + 1 >= blockSize) {
        sinkWrite(*encoder.output, encoder.outBuffer.data(), blockSize);
        encoder.outFill = 0;
    } else {
        ++encoder.outFill;
    }
}

bool finishOutput(DeltaEncoder& encoder)
{
    if (encoder.outFill != 0)
        sinkWrite(*encoder.output, encoder.outBuffer.data(), encoder.outFill);
    // Bits of a partial byte are dropped.
    encoder.outFill = 0;
    return encoder.output->error == 0;
}

bool convertPlain(const CheckedWav& wav, const ConvertSettings& settings, ByteSink& output)
{
    const CheckedWav bounded = boundedWav(wav);
    Resampler resampler{bounded.region.start, 0};
    DeltaEncoder encoder = makeEncoder(output);
    const auto pitch = static_cast<std::uint32_t>(settings.pitch);
    // A zero stride never leaves its frame; such formats are refused before
    // this point, and the test keeps the loop finite for any caller.
    if (usableFormat(wav.format) && pitch != 0) {
        while (!atEnd(resampler, bounded.region) && encoder.output->error == 0)
            encodeLevel(encoder, nextLevel(resampler, bounded, pitch), settings.offset);
    }
    return finishOutput(encoder);
}

} // namespace sonbit
