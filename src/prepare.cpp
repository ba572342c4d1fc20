// The prepare step: a WAV file that the tool refuses or cannot use well,
// read by the RIFF rules (chunks in any order, each padded to an even
// size), made a canonical 16-bit mono PCM copy that it converts.
#include "prepare.h"

#include "preview.h"
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonbit {

// The smpl chunk as samplers write it: nine 32-bit fields, then a record of
// six 32-bit fields for each loop.
namespace smpl {
// Of the chunk's body: maker, product, sample period (ns), MIDI unity note,
// pitch fraction, SMPTE format, SMPTE offset (0 to 27); then the number of
// loop records (28) and the bytes of sampler data after them (32); the
// records from 36.
constexpr std::size_t loopCountAt = 28;
constexpr std::size_t loopsAt = 36;
// Of a loop record: its id (0), type (4: forward, alternating, backward),
// first frame (8), last frame played (12), fraction (16) and play count
// (20, 0 for ever).
constexpr std::size_t loopStartAt = 8;
constexpr std::size_t loopLastAt = 12;
constexpr std::size_t loopSize = 24;
} // namespace smpl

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

bool readPreparable(const std::uint8_t* wav, std::size_t size, PreparableWav& found, std::string& error)
{
    error.clear();
    if (size < 12 || std::memcmp(wav, "RIFF", 4) != 0 || std::memcmp(wav + 8, "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    // The chunks as RIFF lays them out: each padded to an even size.
    PreparableWav layout;
    bool haveFormat = false;
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t chunkSize = readLe32(wav + at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = std::min<std::size_t>(chunkSize, size - body);
        if (std::memcmp(wav + at, "fmt ", 4) == 0 && available >= 16 && layout.data == nullptr) {
            layout.tag = readLe16(wav + body);
            layout.channels = readLe16(wav + body + 2);
            layout.rate = readLe32(wav + body + 4);
            layout.bits = readLe16(wav + body + 14);
            // The extensible format names its real format in its sub-format.
            if (layout.tag == 0xFFFE && available >= 26)
                layout.tag = readLe16(wav + body + 24);
            haveFormat = true;
        } else if (std::memcmp(wav + at, "data", 4) == 0 && layout.data == nullptr) {
            layout.data = wav + body;
            layout.dataSize = available; // a size the file cannot hold ends at its end
            // Past the data only a sampler's loop is read: the format is the
            // one before it.
            if (!haveFormat)
                break;
        } else if (std::memcmp(wav + at, "smpl", 4) == 0 && layout.loopEnd == 0 &&
                   available >= smpl::loopsAt + smpl::loopSize && readLe32(wav + body + smpl::loopCountAt) > 0) {
            // The first loop record: its start and its end frame (played,
            // so the span ends after it).
            const std::uint8_t* loop = wav + body + smpl::loopsAt;
            const std::uint32_t start = readLe32(loop + smpl::loopStartAt);
            const std::uint32_t last = readLe32(loop + smpl::loopLastAt);
            if (last >= start) {
                layout.loopStart = start;
                layout.loopEnd = std::uint64_t{last} + 1;
            }
        }
        if (chunkSize > size - body)
            break;
        at = body + chunkSize + (chunkSize & 1);
    }
    if (!haveFormat || layout.data == nullptr) {
        error = haveFormat ? "no data chunk" : "no format chunk";
        return false;
    }
    const bool integer = layout.tag == 1 && layout.bits >= 8 && layout.bits <= 32 && layout.bits % 8 == 0;
    const bool floating = layout.tag == 3 && (layout.bits == 32 || layout.bits == 64);
    const bool g711Coded = (layout.tag == 6 || layout.tag == 7) && layout.bits == 8;
    if (layout.channels == 0 || layout.rate == 0 || (!integer && !floating && !g711Coded)) {
        error = "a sample format the prepare step does not read";
        return false;
    }
    found = layout;
    return true;
}

std::size_t framesOf(const PreparableWav& layout)
{
    const std::size_t frameBytes = std::size_t{layout.bits} / 8u * layout.channels;
    return layout.dataSize / frameBytes;
}

namespace {

// The span's frames within the file's: [first, first + count).
void spanWithin(const PreparableWav& layout, FrameSpan span, std::size_t& first, std::size_t& count)
{
    const std::uint64_t frames = framesOf(layout);
    const std::uint64_t from = std::min<std::uint64_t>(span.from, frames);
    const std::uint64_t to = std::clamp<std::uint64_t>(span.to, from, frames);
    first = static_cast<std::size_t>(from);
    count = static_cast<std::size_t>(to - from);
}

} // namespace

std::size_t preparedSize(const PreparableWav& layout, FrameSpan span)
{
    std::size_t first = 0, count = 0;
    spanWithin(layout, span, first, count);
    return 44 + 2 * count;
}

bool writePrepared(const PreparableWav& layout, int channel, bool normalise, std::uint8_t* out, std::string& error,
                   FrameSpan span)
{
    const std::uint16_t tag = layout.tag, channels = layout.channels, bits = layout.bits;
    const std::uint8_t* data = layout.data;
    const bool floating = tag == 3;
    const bool g711Coded = tag == 6 || tag == 7;
    if (channel < -1 || channel >= static_cast<int>(channels)) {
        error = "no such channel";
        return false;
    }
    const std::size_t bytes = bits / 8u;
    const std::size_t frameBytes = bytes * channels;
    std::size_t first = 0, frames = 0;
    spanWithin(layout, span, first, frames);
    if (frames > UINT32_MAX / 2 - 44) {
        error = "a copy of more than 4 GiB";
        return false;
    }
    const auto sampleAt = [&](std::size_t frame, std::size_t c) {
        const std::uint8_t* p = data + (first + frame) * frameBytes + c * bytes;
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
    const auto valueAt = [&](std::size_t f) {
        double value = 0;
        if (channel >= 0) {
            value = sampleAt(f, static_cast<std::size_t>(channel));
        } else {
            for (std::size_t c = 0; c < channels; ++c)
                value += sampleAt(f, c);
            value /= channels;
        }
        return std::isfinite(value) ? value : 0.0;
    };
    // Two passes over the source rather than a copy of every value: the
    // peak only where it is asked for.
    double peak = 0;
    for (std::size_t f = 0; normalise && f < frames; ++f)
        peak = std::max(peak, std::fabs(valueAt(f)));
    const double gain = normalise && peak > 0 ? 1.0 / peak : 1.0;
    // The fades' factor of frame f: rising from 0 over the first fadeIn
    // frames, falling to 0 over the last fadeOut.
    const auto fade = [&](std::size_t f) {
        double factor = 1;
        if (f < span.fadeIn)
            factor = static_cast<double>(f) / static_cast<double>(span.fadeIn);
        if (frames - f <= span.fadeOut)
            factor = std::min(factor, static_cast<double>(frames - 1 - f) / static_cast<double>(span.fadeOut));
        return factor;
    };
    const std::vector<std::uint8_t> header = wavHeaderFor(static_cast<std::uint32_t>(frames), layout.rate);
    std::memcpy(out, header.data(), header.size());
    std::uint8_t* at = out + header.size();
    for (std::size_t f = 0; f < frames; ++f) {
        // Full scale is 32768, so that a 16-bit sample comes back as itself
        // (a value of 1.0 is held at 32767).
        const auto sample =
            static_cast<std::int16_t>(std::clamp(std::lround(valueAt(f) * gain * fade(f) * 32768.0), -32768L, 32767L));
        *at++ = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF);
        *at++ = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
    }
    return true;
}

std::vector<std::uint8_t> prepareCanonical(const std::uint8_t* wav, std::size_t size, int channel, bool normalise,
                                           std::string& error)
{
    PreparableWav layout;
    if (!readPreparable(wav, size, layout, error))
        return {};
    std::vector<std::uint8_t> out(preparedSize(layout));
    if (!writePrepared(layout, channel, normalise, out.data(), error))
        return {};
    return out;
}

} // namespace sonbit
