// The load-to-output path on arbitrary file bytes. The first eight input
// bytes pick the pitch and the offset; the rest is the file.
#include "batch/run.h"
#include "check.h"
#include "convert.h"
#include "wav.h"
#include "wav_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Keeps one case cheap: a pitch that would make more output samples than
// this is widened until it does not. Every code path stays reachable.
constexpr std::uint64_t sampleCap = 1u << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace sonbit;
    if (size < 8 || size - 8 > 1u << 24)
        return 0;
    auto pitch = static_cast<std::int32_t>(readLe32(data));
    const auto offset = static_cast<std::int32_t>(readLe32(data + 4));
    const std::size_t fileSize = size - 8;

    // The image as getFile leaves it: the file's bytes and one filler byte.
    FileImage image;
    check(allocateImage(image, static_cast<std::int32_t>(fileSize + 1)), "image allocates");
    std::memcpy(image.data.get(), data + 8, fileSize);
    image.data[fileSize] = fillerByte;

    CheckedWav wav;
    // The reason is built for every refused case too: it reads the header at
    // its offsets.
    std::string reason;
    if (checkImage(image.length, image, wav, &reason) != Outcome::converted)
        return 0;
    const SampleFormat& format = wav.format;
    const DataRegion& region = wav.region;
    check(region.start >= 44 && region.start <= fileSize, "data starts inside the file");
    check(format.frameStride > 0, "a usable format has a stride");

    if (pitch == 0)
        pitch = 100;
    const DataRegion bounded = clampToImage(region, image);
    const std::uint64_t span = bounded.end > bounded.start ? bounded.end - bounded.start : 0;
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    const std::uint64_t frames = (span + stride - 1) / stride;
    std::uint64_t width = static_cast<std::uint32_t>(pitch);
    if (frames * 100 > sampleCap * width)
        width = (frames * 100 + sampleCap - 1) / sampleCap;
    const std::uint64_t samples = frames == 0 ? 0 : (frames * 100 + width - 1) / width;

    ConvertSettings settings;
    settings.pitch = static_cast<std::int32_t>(static_cast<std::uint32_t>(width));
    settings.offset = offset;
    // The batch conversion, with and without vector code, against the
    // one-sample-at-a-time definition.
    test::Capture plain, fast, scalar;
    check(convertPlain(wav, settings, plain.sink()), "plain conversion succeeds");
    check(convert(wav, settings, fast.sink()), "conversion succeeds");
    check(convert(wav, settings, scalar.sink(), false), "scalar conversion succeeds");
    const std::string plainBytes = plain.bytes();
    check(plainBytes.size() == samples / 8, "one byte per eight output samples");
    check(fast.bytes() == plainBytes, "the batch conversion makes the same bytes");
    check(scalar.bytes() == plainBytes, "the scalar batch conversion makes the same bytes");
    return 0;
}
