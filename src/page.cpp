#include "page.h"

#include "convert.h"
#include "preview.h"
#include "sonbit.h"
#include "stream.h"
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sonbit {

namespace {

// The plots take at most this many points of each series.
constexpr std::size_t plotPointsMax = std::size_t{1} << 22;

// Where the conversion writes: memory where the C library has it, else a
// temporary file that is read back.
struct StreamSink {
    std::FILE* file = nullptr;
#ifdef _WIN32
    char name[L_tmpnam] = {};
#else
    char* buffer = nullptr;
    std::size_t size = 0;
#endif

    bool open()
    {
#ifdef _WIN32
        if (std::tmpnam(name) == nullptr)
            return false;
        file = std::fopen(name, "w+b");
#else
        file = open_memstream(&buffer, &size);
#endif
        return file != nullptr;
    }

    // Once the conversion has closed the stream.
    std::vector<std::uint8_t> bytes()
    {
#ifdef _WIN32
        std::vector<std::uint8_t> out;
        if (std::FILE* in = std::fopen(name, "rb")) {
            std::uint8_t block[4096];
            for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;)
                out.insert(out.end(), block, block + got);
            std::fclose(in);
        }
        std::remove(name);
        return out;
#else
        std::vector<std::uint8_t> out;
        if (buffer != nullptr)
            out.assign(buffer, buffer + size);
        std::free(buffer);
        buffer = nullptr;
        return out;
#endif
    }
};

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
    const auto pitch = static_cast<std::uint32_t>(result.pitch);
    result.outputRate = static_cast<double>(result.sampleRate) * 100.0 / pitch;
    result.previewRate = static_cast<std::uint32_t>(std::clamp(std::lround(result.outputRate), 1L, 1000000L));
    result.lines = "Read...\n";
    const auto fail = [&](const char* line) {
        result.lines += line;
        result.lines += '\n';
        return result;
    };
    try {
        // As the tool loads a file: a length that fits 32 bits with the filler.
        if (size > static_cast<std::size_t>(INT32_MAX - 1))
            return fail("FILE READ ERROR!");
        FileImage image;
        const auto length = static_cast<std::int32_t>(size + 1);
        if (!allocateImage(image, length))
            return fail("FILE READ ERROR!");
        if (size > 0)
            std::memcpy(image.data.get(), wav, size);
        image.data[size] = fillerByte;
        SampleFormat format;
        DataRegion region;
        const Outcome checked = checkImage(length, image, format, region, &result.reason);
        if (checked != Outcome::converted) {
            result.refused = checked == Outcome::notWav || checked == Outcome::formatError;
            return fail(outcomeLine(checked));
        }
        ConvertSettings settings;
        settings.pitch = result.pitch;
        settings.offset = result.offset;
        PreparedConversion prepared;
        if (!prepareConversion(image, format, region, settings, prepared))
            return fail("FILE READ ERROR!");
        StreamSink sink;
        if (!sink.open())
            return fail("FILE WRITE ERROR!");
        result.lines += "Convert...\n";
        const bool written = runConversion(prepared, sink.file);
        result.stream = sink.bytes();
        if (!written)
            return fail("FILE WRITE ERROR!");
        result.lines += "FINISH\n";
        result.converted = true;

        // What sonbit-preview writes for this stream at the output rate.
        result.preview = wavHeaderFor(static_cast<std::uint32_t>(result.stream.size() * 8), result.previewRate);
        const std::vector<std::int16_t> samples = decodeStream(result.stream);
        result.preview.reserve(result.preview.size() + 2 * samples.size());
        for (const std::int16_t sample : samples) {
            result.preview.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
            result.preview.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
        }
        fillPlots(result, image, format, region, pitch, samples);
    } catch (const std::bad_alloc&) {
        result = PageResult{};
        result.lines = "Read...\nFILE READ ERROR!\n";
    }
    return result;
}

namespace {

// One sample of a decoded file, as a number in -1 .. 1.
double g711(std::uint8_t code, bool alaw)
{
    if (alaw) {
        code ^= 0x55;
        const int exponent = (code >> 4) & 7;
        const int mantissa = code & 15;
        int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
        return ((code & 0x80) != 0 ? magnitude : -magnitude) / 32768.0;
    }
    code = static_cast<std::uint8_t>(~code);
    const int exponent = (code >> 4) & 7;
    const int mantissa = code & 15;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return ((code & 0x80) != 0 ? -magnitude : magnitude) / 32768.0;
}

} // namespace

std::vector<std::uint8_t> prepareCanonical(const std::uint8_t* wav, std::size_t size, int channel, bool normalise,
                                           std::string& error)
{
    error.clear();
    if (size < 12 || std::memcmp(wav, "RIFF", 4) != 0 || std::memcmp(wav + 8, "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return {};
    }
    // The chunks as RIFF lays them out: each padded to an even size.
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    bool haveFormat = false;
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t chunkSize = readLe32(wav + at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = std::min<std::size_t>(chunkSize, size - body);
        if (std::memcmp(wav + at, "fmt ", 4) == 0 && available >= 16) {
            tag = readLe16(wav + body);
            channels = readLe16(wav + body + 2);
            rate = readLe32(wav + body + 4);
            bits = readLe16(wav + body + 14);
            // The extensible format names its real format in its sub-format.
            if (tag == 0xFFFE && available >= 26)
                tag = readLe16(wav + body + 24);
            haveFormat = true;
        } else if (std::memcmp(wav + at, "data", 4) == 0) {
            data = wav + body;
            dataSize = available; // a size the file cannot hold ends at its end
            break;
        }
        if (chunkSize > size - body)
            break;
        at = body + chunkSize + (chunkSize & 1);
    }
    if (!haveFormat || data == nullptr) {
        error = haveFormat ? "no data chunk" : "no format chunk";
        return {};
    }
    const bool integer = tag == 1 && bits >= 8 && bits <= 32 && bits % 8 == 0;
    const bool floating = tag == 3 && (bits == 32 || bits == 64);
    const bool g711Coded = (tag == 6 || tag == 7) && bits == 8;
    if (channels == 0 || rate == 0 || (!integer && !floating && !g711Coded)) {
        error = "a sample format this page does not read";
        return {};
    }
    if (channel >= static_cast<int>(channels)) {
        error = "no such channel";
        return {};
    }
    const std::size_t bytes = bits / 8u;
    const std::size_t frameBytes = bytes * channels;
    const std::size_t frames = dataSize / frameBytes;
    const auto sampleAt = [&](std::size_t frame, std::size_t c) {
        const std::uint8_t* p = data + frame * frameBytes + c * bytes;
        if (g711Coded)
            return g711(*p, tag == 6);
        if (floating) {
            if (bits == 32) {
                float value = 0;
                std::memcpy(&value, p, 4); // little-endian on every target here
                return static_cast<double>(value);
            }
            double value = 0;
            std::memcpy(&value, p, 8);
            return value;
        }
        if (bytes == 1)
            return (p[0] - 128) / 128.0;
        std::int64_t value = 0;
        for (std::size_t b = 0; b < bytes; ++b)
            value |= static_cast<std::int64_t>(p[b]) << (8 * b);
        const std::int64_t sign = std::int64_t{1} << (8 * bytes - 1);
        return static_cast<double>((value ^ sign) - sign) / static_cast<double>(sign);
    };
    std::vector<double> mono(frames);
    double peak = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double value = 0;
        if (channel >= 0) {
            value = sampleAt(f, static_cast<std::size_t>(channel));
        } else {
            for (std::size_t c = 0; c < channels; ++c)
                value += sampleAt(f, c);
            value /= channels;
        }
        if (!std::isfinite(value))
            value = 0;
        mono[f] = value;
        peak = std::max(peak, std::fabs(value));
    }
    const double gain = normalise && peak > 0 ? 1.0 / peak : 1.0;
    std::vector<std::uint8_t> out = wavHeaderFor(static_cast<std::uint32_t>(frames), rate);
    out.reserve(out.size() + 2 * frames);
    for (const double value : mono) {
        const auto sample = static_cast<std::int16_t>(std::clamp(std::lround(value * gain * 32767.0), -32768L, 32767L));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
    return out;
}

} // namespace sonbit
