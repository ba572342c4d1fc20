/*
 * Reads one sample per frame as an offset binary level or as its band. Each request is split in
 * two: the leading frames whose sample bytes lie inside the image go through a loop or kernel
 * chosen by layout, and the rest go one at a time through frameLevel. directFrames decides where
 * the split falls, and both parts write to the same output index k. The layout passed in must be
 * the one layoutOf gives for the same format, since it fixes how the bytes are read.
 */
#include "frames.h"

#include "convert.h"

#include <algorithm>
#include <cassert>

namespace sonbit::batch {

namespace {

// The one frame reader per layout: the level of frame k from p, where p is
// the first frame's sample (its top two bytes for the word layouts).
template <Layout L> inline unsigned levelAt(const std::uint8_t* p, std::size_t k, std::uint64_t stride)
{
    // An 8-bit sample becomes the high byte of the level, so 0x80 gives 0x8000. Words are
    // little-endian and signed, and flipping the top bit makes them offset binary: -32768 gives 0,
    // 0 gives 0x8000 and 32767 gives 0xFFFF.
    if constexpr (L == Layout::byteMono)
        return static_cast<unsigned>(p[k]) << 8;
    else if constexpr (L == Layout::byteFrames)
        return static_cast<unsigned>(p[k * stride]) << 8;
    else if constexpr (L == Layout::wordMono)
        return (p[2 * k] | static_cast<unsigned>(p[2 * k + 1]) << 8) ^ 0x8000;
    else
        return (p[k * stride] | static_cast<unsigned>(p[k * stride + 1]) << 8) ^ 0x8000;
}

// Where a layout's reader starts for the frame at firstPos.
const std::uint8_t* sampleStart(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos)
{
    // Skips the less significant bytes of a wide sample: 0 for 2 bytes, 1 for 3 bytes and 2 for 4
    // bytes.
    const std::size_t top = format.bytesPerSample == 1 ? 0 : format.bytesPerSample - 2u;
    return image.data.get() + firstPos + top;
}

template <Layout L, typename Level>
void readLevels(const std::uint8_t* p, std::uint64_t stride, std::size_t from, std::size_t to, Level* out)
{
    for (std::size_t k = from; k < to; ++k)
        out[k] = static_cast<Level>(levelAt<L>(p, k, stride));
}

template <Layout L>
void readBands(const std::uint8_t* p, std::uint64_t stride, std::size_t from, std::size_t to, std::int8_t* out)
{
    for (std::size_t k = from; k < to; ++k)
        out[k] = static_cast<std::int8_t>(bandOfLevel(levelAt<L>(p, k, stride)));
}

// Serves both output widths. The choice between the 16-bit and 32-bit kernels is made at compile
// time, as it has to be: a kernel of the other width would not accept this out pointer.
template <typename Level>
void levelsOf(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
              std::uint64_t firstPos, std::size_t count, Level* out)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::size_t direct = directFrames(image, format, firstPos, count);
    if (direct > 0) {
        const std::uint8_t* p = sampleStart(image, format, firstPos);
        switch (layout) {
        case Layout::byteMono:
            readLevels<Layout::byteMono>(p, stride, 0, direct, out);
            break;
        case Layout::byteFrames:
            // Only frames of two bytes have a kernel here; other strides take the plain loop.
            if (stride != 2)
                readLevels<Layout::byteFrames>(p, stride, 0, direct, out);
            else if constexpr (sizeof(Level) == 2)
                kernels.stereoByteLevels16(p, direct, out);
            else
                kernels.stereoByteLevels32(p, direct, out);
            break;
        case Layout::wordMono:
            if constexpr (sizeof(Level) == 2)
                kernels.wordLevels16(p, direct, out);
            else
                kernels.wordLevels32(p, direct, out);
            break;
        case Layout::topWords:
            // The kernel table has bands for this layout but no levels, so the plain loop reads
            // them.
            readLevels<Layout::topWords>(p, stride, 0, direct, out);
            break;
        }
    }
    // Starts at direct, which is 0 when not even the first sample fits, so that every output is
    // written in either case.
    for (std::size_t k = direct; k < count; ++k)
        out[k] = static_cast<Level>(
            frameLevel(image, static_cast<std::uint32_t>(firstPos + k * stride), format.bytesPerSample));
}

} // namespace

Layout layoutOf(const SampleFormat& format)
{
    // A stride at least as long as the sample is also never 0, which the division in directFrames
    // relies on.
    assert(format.bytesPerSample >= 1 && format.frameStride >= format.bytesPerSample);
    if (format.bytesPerSample == 1)
        return format.frameStride == 1 ? Layout::byteMono : Layout::byteFrames;
    // Packed 16-bit mono alone is wordMono. 16-bit stereo (2 bytes, stride 4) and 24-bit mono (3
    // bytes, stride 3) both become topWords.
    return format.bytesPerSample == 2 && format.frameStride == 2 ? Layout::wordMono : Layout::topWords;
}

std::size_t directFrames(const FileImage& image, const SampleFormat& format, std::uint64_t firstPos, std::size_t count)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint8_t bps = format.bytesPerSample;
    const auto length = static_cast<std::uint64_t>(image.length);
    // Must come before the subtraction below, which is unsigned and would wrap for a first sample
    // that reaches past the end.
    if (firstPos + bps > length)
        return 0;
    // Only the sample has to fit, not the whole frame. With length 100, firstPos 44, 2 bytes and
    // stride 4, 54 / 4 + 1 = 14 frames are direct: the last sample takes bytes 96 and 97, and the
    // next would start at 100.
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, (length - bps - firstPos) / stride + 1));
}

void readFrameLevels(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                     std::uint64_t firstPos, std::size_t count, std::uint16_t* out)
{
    levelsOf(image, format, layout, kernels, firstPos, count, out);
}

void readFrameLevels(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                     std::uint64_t firstPos, std::size_t count, std::int32_t* out)
{
    levelsOf(image, format, layout, kernels, firstPos, count, out);
}

// Splits the frames as levelsOf does, but goes straight to bands, so the caller needs no buffer of
// levels in between.
void frameBands(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                std::uint64_t firstPos, std::size_t count, std::int8_t* out)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::size_t direct = directFrames(image, format, firstPos, count);
    if (direct > 0) {
        const std::uint8_t* p = sampleStart(image, format, firstPos);
        switch (layout) {
        case Layout::byteMono:
            kernels.byteBands(p, direct, out);
            break;
        case Layout::byteFrames:
            if (stride == 2)
                kernels.stereoByteBands(p, direct, out);
            else
                readBands<Layout::byteFrames>(p, stride, 0, direct, out);
            break;
        case Layout::wordMono:
            kernels.wordBands(p, direct, out);
            break;
        case Layout::topWords:
            // p already points at the top two bytes, so the last word read ends where its sample
            // ends, inside what directFrames counted.
            kernels.topBands(p, static_cast<std::size_t>(stride), direct, out);
            break;
        }
    }
    // The same fallback as for levels, with the band taken from each level as it is read.
    for (std::size_t k = direct; k < count; ++k)
        out[k] = static_cast<std::int8_t>(
            bandOf(frameLevel(image, static_cast<std::uint32_t>(firstPos + k * stride), format.bytesPerSample)));
}

} // namespace sonbit::batch
