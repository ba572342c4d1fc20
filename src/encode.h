// The encoders beside the conversion's own rule, with the controls around
// them: a gain, a low-pass on the target, the first and last index, a
// loop, trimmed silence, and the measure of what came out. The greedy
// encoder with every control at rest writes the conversion's own bytes.
#pragma once

#include "chip.h"
#include "outcome.h"
#include "sinc.h"
#include "stream.h"
#include "wav.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonbit {

enum class Encoder : std::uint8_t {
    greedy,  // each bit steps toward the current level: the conversion's rule
    optimal, // the bits with the least squared error over the whole sample
};

constexpr std::int32_t noEndIndex = -1;
// Output samples whose level lies within this of the middle are silence to
// --trim: under half of one step of the index.
constexpr std::int32_t trimThreshold = 512;

struct EncodeSettings {
    std::int32_t pitch = SONBIT_DEFAULT_PITCH; // as the conversion takes it, never 0 (the API made it 100)
    std::int32_t offset = 0;
    Encoder encoder = Encoder::greedy;
    bool gainAuto = false;          // search the gain with the best measure
    double gainDecibels = 0;        // around the middle level, before encoding
    std::uint32_t lowpassHertz = 0; // the target's low-pass cut-off; 0 for none
    std::int32_t startIndex = indexStart;
    std::int32_t endIndex = noEndIndex; // the index after the last bit, or free
    bool loop = false;                  // end on startIndex
    bool trim = false;                  // leading and trailing silence removed
    // How the stream is heard: the target follows it and the measure
    // decodes through it (chip.h).
    Output output = Output::linear;
    // The gain taken around the source's mean level, which goes halfway
    // between two indices as heard, rather than around the middle level:
    // a source's DC moves no silence onto an index.
    bool centre = false;
    // An output rate the source is resampled to at the exact ratio of the
    // two rates, in place of the PITCH's whole hundredths of a frame: both
    // encoders then follow the band-limited resampler. 0 for the PITCH.
    double rateHertz = 0;
    // The stream measured: off where no one reads the figure and nothing is
    // chosen by it (the greedy encoder at a fixed gain), so that neither the
    // sound nor the measure is worked out.
    bool measure = true;
    // The optimal search keeps every way up to this many bytes, else it
    // searches each block again on the way back (tests lower it).
    std::size_t waysMax = std::size_t{32} << 20;
};

// A stream's bytes, held from malloc so that the C door hands them to its
// caller as a sonbit_buffer without a copy.
class StreamBytes {
public:
    StreamBytes() = default;
    StreamBytes(StreamBytes&& other) noexcept;
    StreamBytes& operator=(StreamBytes&& other) noexcept;
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;
    ~StreamBytes();

    // count bytes of 0 (fresh pages: no pass over them); throws bad_alloc
    // where there is no memory.
    void assignZeros(std::size_t count);
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    // The bytes, now the caller's to free(); empty after.
    std::uint8_t* release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct EncodeResult {
    StreamBytes stream;
    double gainDecibels = 0;        // the gain used (the one found, for auto)
    std::uint64_t clipped = 0;      // target samples held at 0 or 65535
    std::uint64_t trimmedStart = 0; // output samples of silence left out
    std::uint64_t trimmedEnd = 0;
    std::int32_t finalIndex = indexStart;
    double quality = 0;      // the measure (quality.h), in dB
    double qualityRatio = 0; // the same before its log, to compare exactly
    double outputRate = 0;
    Encoder encoder = Encoder::greedy; // the encoder whose stream it is
    std::int32_t sourceMiddle = 32768; // the source level the gain was taken around (its mean, for centre)
};

// The gains --gain auto searches, in dB: from 30 below to 6 above the one
// that brings the source's peak to full scale (on a 3 dB grid), within
// -60..60.
void gainSearchRange(const CheckedWav& wav, const EncodeSettings& settings, double& low, double& high);

// Settings outside their ranges: why, or empty when they are fine.
std::string settingsProblem(const EncodeSettings& settings);

// A gain in dB as the encoders apply it, in 1/65536 (0 dB is 65536), and
// a level gained around the middle (false where it was clipped).
std::int64_t gainFactor(double decibels);
bool gainLevel(std::int32_t level, std::int64_t factor, std::int32_t& gained);
// The same, the source's level from taken to the level to.
bool gainAround(std::int32_t level, std::int64_t factor, std::int32_t from, std::int32_t to, std::int32_t& gained);

// The level the gain takes a source's middle to: halfway between indices
// 31 and 32 as heard, where the player's start index meets silence. On a
// linear output that is the middle level; through the chip's curve it is
// higher, so that a stream still starts at rest rather than with a step.
std::int32_t targetMiddleOf(const EncodeSettings& settings);

// Where an exact rate is asked for, why it cannot play this file (the
// step it makes lies outside PITCH 1 to 12800), or empty.
std::string rateProblem(const CheckedWav& wav, const EncodeSettings& settings);

// The step the settings take through the file: the PITCH's, or the exact
// rate's (rateProblem empty).
OutputStep outputStepOf(const CheckedWav& wav, const EncodeSettings& settings);

// Whether every control is at rest, so that the greedy encoder writes the
// conversion's own bytes.
bool encodingAtRest(const EncodeSettings& settings);

// Encodes a checked file into result. badArgument with why when an end
// index cannot be reached; throws std::bad_alloc when the work does not fit.
Outcome encodeImage(const CheckedWav& wav, const EncodeSettings& settings, EncodeResult& result, std::string& reason);

// The measure of a stream against the image it was made from (at the
// settings' PITCH, trim and start index).
struct QualityFigure {
    double ratio = 0;    // source energy / residual energy
    double decibels = 0; // the figure
};
QualityFigure streamQuality(const CheckedWav& wav, const EncodeSettings& settings, const std::uint8_t* stream,
                            std::size_t size);

// The bits for count target levels (a multiple of 8) from index start,
// ending on end (or anywhere for noEndIndex), into count / 8 bytes, with
// the least sum over samples i of searchError(L[i] + L[i-1] - t[i] -
// t[i-1]), L the decoded levels (L[-1] the start index's, t[-1] = t[0]),
// searchError(d) the square of d / 64 rounded (batch/kernels.h). False when
// no sequence ends there. cost, when given, receives the least sum the
// search found, which the bits decode to.
//
// The search keeps its costs at the start of each block of 65536 samples,
// and searches each block again on the way back unless all its ways (8
// bytes a sample) fit in waysMax bytes.
constexpr std::size_t searchWaysMax = EncodeSettings{}.waysMax; // 4 Mi samples, 95 s at 44.1 kHz
bool optimalBits(const std::uint16_t* target, std::size_t count, std::int32_t start, std::int32_t end,
                 std::uint8_t* out, std::int32_t& finalIndex, std::uint64_t* cost = nullptr,
                 std::size_t waysMax = searchWaysMax);

} // namespace sonbit
