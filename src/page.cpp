#include "page.h"

#include "convert.h"
#include "numbers.h"
#include "prepare.h"
#include "preview.h"
#include "stream.h"
#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

namespace sonbit {

namespace {

// What a page may hold: wasm32 memory ends at 2 GiB.
constexpr std::uint64_t pageMemoryMax = std::uint64_t{3} << 29; // 1.5 GiB

// The plots take at most this many points of each series.
constexpr std::size_t plotPointsMax = std::size_t{1} << 22;

std::uint16_t le16At(const std::uint8_t* wav, std::size_t size, std::size_t at)
{
    return at + 2 <= size ? readLe16(wav + at) : 0;
}

std::uint32_t le32At(const std::uint8_t* wav, std::size_t size, std::size_t at)
{
    return at + 4 <= size ? readLe32(wav + at) : 0;
}

// samples: the stream decoded, as sonbit-preview writes it.
void fillPlots(PageResult& result, const FileImage& image, const SampleFormat& format, const DataRegion& region,
               std::uint32_t pitch, const std::vector<std::int16_t>& samples)
{
    const DataRegion bounded = clampToImage(region, image);
    const auto stride = static_cast<std::uint64_t>(format.frameStride);
    for (std::uint64_t at = bounded.start; at < bounded.end && result.sourceLevels.size() < plotPointsMax; at += stride)
        result.sourceLevels.push_back(frameLevel(image, static_cast<std::uint32_t>(at), format.bytesPerSample));
    Resampler resampler{bounded.start, 0};
    while (!atEnd(resampler, bounded) && result.outputLevels.size() < plotPointsMax)
        result.outputLevels.push_back(nextLevel(resampler, image, format, bounded, pitch));
    // The decoded level is the threshold of the index after each bit.
    const std::size_t shown = std::min(samples.size(), plotPointsMax);
    for (std::size_t i = 0; i < shown; ++i)
        result.decodedLevels.push_back(samples[i] + 32768);
    result.finalIndex = samples.empty() ? indexStart : bandOf(samples.back() + 32768);
}

} // namespace

PageResult runPage(const std::uint8_t* wav, std::size_t size, const char* pitchText, const char* offsetText)
{
    PageResult result;
    result.pitch = pitchFromText(pitchText);
    result.offset = offsetFromText(offsetText);
    result.formatTag = le16At(wav, size, 20);
    result.channels = le16At(wav, size, 22);
    result.sampleRate = le32At(wav, size, 24);
    result.bitsPerSample = le16At(wav, size, 34);
    result.isWav = sonbit::startsAsWav(wav, size >= wavSignatureLength ? wavSignatureLength : 0);
    const auto pitch = static_cast<std::uint32_t>(result.pitch);
    result.outputRate = static_cast<double>(result.sampleRate) * 100.0 / pitch;
    result.previewRate = static_cast<std::uint32_t>(std::clamp(std::lround(result.outputRate), 1L, 1000000L));
    result.lines = "Read...\n";
    const auto fail = [&](const char* line) {
        result.lines += line;
        result.lines += '\n';
        return result;
    };
    PreparableWav layout;
    try {
        FileImage image;
        const std::int32_t length = imageFromBytes(image, wav, size);
        if (length == 0)
            return fail("FILE READ ERROR!");
        SampleFormat format;
        DataRegion region;
        const Outcome checked = checkImage(length, image, format, region, &result.reason);
        if (checked != Outcome::converted) {
            result.refused = checked == Outcome::notWav || checked == Outcome::formatError;
            if (result.refused)
                result.preparable = readPreparable(wav, size, layout, result.prepareError);
            return fail(outcomeLine(checked));
        }
        // Converted as it is, but perhaps not usefully (a long format chunk
        // that the walk passes through): the copy is offered too.
        result.preparable = readPreparable(wav, size, layout, result.prepareError);
        ConvertSettings settings;
        settings.pitch = result.pitch;
        settings.offset = result.offset;
        PreparedConversion prepared;
        if (!prepareConversion(image, format, region, settings, prepared)) {
            result.reason = "no memory for the conversion";
            return fail("FILE READ ERROR!");
        }
        // The stream, its preview (16 bytes a stream byte), the decoded
        // samples (16 more) and the page's own copies of both (17 more) must
        // fit the page's memory beside the file: refused before any of it is
        // made.
        const std::uint64_t streamBytes = streamBytesOf(prepared);
        const std::uint64_t needed = 50 * streamBytes + size;
        if (needed > pageMemoryMax) {
            result.reason = "the stream (" + std::to_string(streamBytes) + " bytes) and its preview need about " +
                            std::to_string(needed >> 20) + " MiB here, more than a page can hold; convert it with " +
                            "the command line, or raise PITCH";
            return fail("FILE READ ERROR!");
        }
        result.lines += "Convert...\n";
        ByteSink sink = vectorSink(result.stream);
        if (!runConversion(prepared, sink))
            return fail(outcomeLine(sink.error == ENOMEM ? Outcome::noMemory : Outcome::writeError));
        result.lines += "FINISH\n";
        result.converted = true;

        // What sonbit-preview writes for this stream at the output rate.
        ByteSink previewSink = vectorSink(result.preview);
        previewWav(result.stream.data(), result.stream.size(), result.previewRate, previewSink);
        const std::vector<std::int16_t> samples = decodeStream(result.stream);
        fillPlots(result, image, format, region, pitch, samples);
    } catch (const std::bad_alloc&) {
        const PageResult asked = result;
        result = PageResult{};
        result.formatTag = asked.formatTag;
        result.channels = asked.channels;
        result.sampleRate = asked.sampleRate;
        result.bitsPerSample = asked.bitsPerSample;
        result.isWav = asked.isWav;
        result.pitch = asked.pitch;
        result.offset = asked.offset;
        result.lines = "Read...\nFILE READ ERROR!\n";
        result.reason = "no memory for the conversion";
    }
    return result;
}

} // namespace sonbit
