#include "frames.h"

#include "convert.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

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

// Frames from p, the first frame's sample: the value each output takes
// of a frame's level, a level (16 or 32 bits) or a band (8 bits).
template <typename Out> constexpr bool isBand = std::is_same_v<Out, std::int8_t>;

template <typename Out> inline Out valueOf(unsigned level)
{
    if constexpr (isBand<Out>)
        return static_cast<Out>(bandOfLevel(level));
    else
        return static_cast<Out>(level);
}

template <Layout L, typename Out>
void readValues(const std::uint8_t* p, std::uint64_t stride, std::size_t count, Out* out)
{
    for (std::size_t k = 0; k < count; ++k)
        out[k] = valueOf<Out>(levelAt<L>(p, k, stride));
}

// The layout's reader for frames that lie whole in the image: the
// kernel table's where it has one, else the plain loop.
template <typename Out>
void readDirect(Layout layout, const Kernels& kernels, const std::uint8_t* p, std::uint64_t stride, std::size_t count,
                Out* out)
{
    switch (layout) {
    case Layout::byteMono:
        if constexpr (isBand<Out>)
            kernels.byteBands(p, count, out);
        else
            readValues<Layout::byteMono>(p, stride, count, out);
        break;
    case Layout::byteFrames:
        if (stride != 2) {
            readValues<Layout::byteFrames>(p, stride, count, out);
            break;
        }
        if constexpr (isBand<Out>)
            kernels.stereoByteBands(p, count, out);
        else if constexpr (sizeof(Out) == 2)
            kernels.stereoByteLevels16(p, count, out);
        else
            kernels.stereoByteLevels32(p, count, out);
        break;
    case Layout::wordMono:
        if constexpr (isBand<Out>)
            kernels.wordBands(p, count, out);
        else if constexpr (sizeof(Out) == 2)
            kernels.wordLevels16(p, count, out);
        else
            kernels.wordLevels32(p, count, out);
        break;
    case Layout::topWords:
        if constexpr (isBand<Out>)
            kernels.topBands(p, static_cast<std::size_t>(stride), count, out);
        else
            readValues<Layout::topWords>(p, stride, count, out);
        break;
    }
}

// count frames from image offset firstPos: those whole in the image by
// their layout's reader, those that reach past it through frameLevel,
// filler and all.
template <typename Out>
void framesInto(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                std::uint64_t firstPos, std::size_t count, Out* out)
{
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::size_t direct = directFrames(image, format, firstPos, count);
    if (direct > 0)
        readDirect(layout, kernels, sampleStart(image, format, firstPos), stride, direct, out);
    for (std::size_t k = direct; k < count; ++k)
        out[k] = valueOf<Out>(static_cast<unsigned>(
            frameLevel(image, static_cast<std::uint32_t>(firstPos + k * stride), format.bytesPerSample)));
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
    framesInto(image, format, layout, kernels, firstPos, count, out);
}

void readFrameLevels(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                     std::uint64_t firstPos, std::size_t count, std::int32_t* out)
{
    framesInto(image, format, layout, kernels, firstPos, count, out);
}

void frameBands(const FileImage& image, const SampleFormat& format, Layout layout, const Kernels& kernels,
                std::uint64_t firstPos, std::size_t count, std::int8_t* out)
{
    framesInto(image, format, layout, kernels, firstPos, count, out);
}

} // namespace sonbit::batch
