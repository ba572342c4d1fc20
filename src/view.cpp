#include "view.h"

#include "batch/run.h"
#include "convert.h"
#include "numbers.h"
#include "prepare.h"
#include "preview.h"
#include "stream.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <new>

namespace sonbit {

namespace {

// The index is noted every this many samples, so that the decoded level
// at any sample is at most that many steps away: a plot column can seek to
// any block cheaply.
constexpr std::uint64_t indexStep = plotBlock;

// A field that does not lie wholly inside the file reads as 0, so a short header needs no separate
// check.
std::uint16_t le16At(const std::uint8_t* wav, std::size_t size, std::size_t at)
{
    return at + 2 <= size ? readLe16(wav + at) : 0;
}

std::uint32_t le32At(const std::uint8_t* wav, std::size_t size, std::size_t at)
{
    return at + 4 <= size ? readLe32(wav + at) : 0;
}

bool bitOf(const std::vector<std::uint8_t>& stream, std::uint64_t i)
{
    return streamBit(stream.data(), i);
}

// The stream a series reads its bits from, and its noted indices.
bool readsGreedy(const ViewResult& r, PlotSeries series)
{
    return series == PlotSeries::greedy && !r.greedyStream.empty();
}

// Without a greedy stream of its own, the greedy series reads the main stream. notedOf makes the
// same choice, and the two must agree: an index noted for one stream is wrong for the other's
// bits.
const std::vector<std::uint8_t>& streamOf(const ViewResult& r, PlotSeries series)
{
    return readsGreedy(r, series) ? r.greedyStream : r.stream;
}

const std::vector<std::int8_t>& notedOf(const ViewResult& r, PlotSeries series)
{
    return readsGreedy(r, series) ? r.greedyIndexAt : r.indexAt;
}

// These series carry a tracking index from sample to sample, so a cursor on them has to be sought.
// The error belongs here although it reads the resampler as well.
bool fromStream(PlotSeries series)
{
    return series == PlotSeries::decoded || series == PlotSeries::drift || series == PlotSeries::error ||
           series == PlotSeries::greedy;
}

// Reads one series from a value on, one value at a time, from the image and
// the stream: no series is held whole.
struct SeriesCursor {
    const ViewResult* result = nullptr;
    PlotSeries series = PlotSeries::source;
    const std::vector<std::uint8_t>* bits = nullptr; // the stream a series from one reads
    std::uint64_t next = 0;                          // the value nextValue gives
    Resampler resampler;
    std::int32_t index = indexStart;                               // before sample next, for the decoded levels
    const std::array<std::int32_t, indexMax + 1>* heard = nullptr; // each index's level, as the stream is heard
    // The drift: the last 64 decoded levels and their sum.
    std::array<std::int32_t, 64> recent{};
    std::int64_t sum = 0;
    // At an exact rate, the sound's levels from output sample soundFirst
    // on, read a piece at a time.
    std::vector<std::uint16_t> sound;
    std::uint64_t soundFirst = 0;
};

// The sound at an exact rate at output sample n, which the cursor reads in
// order.
std::int32_t exactLevel(SeriesCursor& c, std::uint64_t n)
{
    constexpr std::size_t piece = 4096;
    if (n < c.soundFirst || n >= c.soundFirst + c.sound.size()) {
        c.sound.resize(piece);
        c.soundFirst = n;
        c.result->exactSound->levels(n, piece, c.sound.data());
    }
    return c.sound[static_cast<std::size_t>(n - c.soundFirst)];
}

constexpr std::uint64_t driftWidth = 64;

std::int32_t decodedStep(SeriesCursor& c, std::uint64_t at)
{
    c.index = nextIndex(c.index, bitOf(*c.bits, at));
    return (*c.heard)[static_cast<std::size_t>(c.index)];
}

// The resampler at output sample k: window k starts k x pitch hundredths
// of a frame into the data.
Resampler resamplerAt(const ViewResult& r, std::uint64_t k)
{
    const auto stride = static_cast<std::uint64_t>(r.bounded.format.frameStride);
    const std::uint64_t hundredths = k * static_cast<std::uint32_t>(r.pitch);
    Resampler resampler;
    resampler.framePos = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(r.bounded.region.start + hundredths / 100 * stride, r.bounded.region.end));
    resampler.carry = static_cast<std::uint32_t>(hundredths % 100);
    return resampler;
}

SeriesCursor cursorAt(const ViewResult& r, PlotSeries series, std::uint64_t from)
{
    SeriesCursor c;
    c.result = &r;
    c.series = series;
    c.next = from;
    c.bits = &streamOf(r, series);
    c.heard = &heardLevels(r.output);
    if (series == PlotSeries::resampled)
        c.resampler = resamplerAt(r, from);
    if (series == PlotSeries::error)
        c.resampler = resamplerAt(r, r.encoded.trimmedStart + from);
    if (fromStream(series)) {
        // The drift needs the 63 levels before its first.
        const std::uint64_t first = series == PlotSeries::drift ? from - std::min(from, driftWidth - 1) : from;
        const std::uint64_t noted = first / indexStep;
        const std::vector<std::int8_t>& indexAt = notedOf(r, series);
        c.index = indexAt.empty() ? r.startIndex : indexAt[static_cast<std::size_t>(noted)];
        for (std::uint64_t i = noted * indexStep; i < first; ++i)
            c.index = nextIndex(c.index, bitOf(*c.bits, i));
        for (std::uint64_t i = first; i < from; ++i) {
            const std::int32_t level = decodedStep(c, i);
            c.recent[i % driftWidth] = level;
            c.sum += level;
        }
    }
    return c;
}

std::int32_t nextValue(SeriesCursor& c)
{
    const ViewResult& r = *c.result;
    const std::uint64_t at = c.next++;
    switch (c.series) {
    case PlotSeries::source:
        return frameLevel(r.file->image,
                          static_cast<std::uint32_t>(r.bounded.region.start +
                                                     at * static_cast<std::uint64_t>(r.bounded.format.frameStride)),
                          r.bounded.format.bytesPerSample);
    case PlotSeries::resampled:
        if (r.exactSound)
            return exactLevel(c, at);
        return nextLevel(c.resampler, r.bounded, static_cast<std::uint32_t>(r.pitch));
    case PlotSeries::decoded:
    case PlotSeries::greedy:
        return decodedStep(c, at);
    case PlotSeries::error: {
        const std::int32_t level = decodedStep(c, at);
        std::int32_t gained = 0;
        const std::int32_t source = r.exactSound
                                        ? exactLevel(c, r.encoded.trimmedStart + at)
                                        : nextLevel(c.resampler, r.bounded, static_cast<std::uint32_t>(r.pitch));
        gainAround(source, r.gain, r.sourceMiddle, r.targetMiddle, gained);
        return std::clamp(32768 + level - gained, 0, levelMax);
    }
    case PlotSeries::drift: {
        const std::int32_t level = decodedStep(c, at);
        std::int32_t& slot = c.recent[at % driftWidth];
        if (at >= driftWidth)
            c.sum -= slot;
        slot = level;
        c.sum += level;
        const auto width = static_cast<std::int64_t>(std::min(at + 1, driftWidth));
        return static_cast<std::int32_t>((c.sum + width / 2) / width);
    }
    }
    return 0;
}

// One pass over every series: the blocks' lowest and highest values, the
// noted indices, whether the source is flat, the final index.
// The index before every indexStep-th sample of a stream; returns the last.
std::int32_t noteIndices(const std::vector<std::uint8_t>& stream, std::int32_t start, std::vector<std::int8_t>& at)
{
    const std::uint64_t samples = 8 * std::uint64_t{stream.size()};
    at.reserve(static_cast<std::size_t>(samples / indexStep + 1));
    std::int32_t index = start;
    for (std::uint64_t i = 0; i < samples; ++i) {
        // Noted before the step, so entry k is the state needed to decode sample k x indexStep
        // itself. Indices stay in 0..63 and fit in 8 bits.
        if (i % indexStep == 0)
            at.push_back(static_cast<std::int8_t>(index));
        index = nextIndex(index, bitOf(stream, i));
    }
    return index;
}

void survey(ViewResult& r)
{
    // Has to come before the cursors below, which seek through these notes. It also relies on
    // runView having set the format, bounds, counts, start index and gain.
    r.finalIndex = noteIndices(r.stream, r.startIndex, r.indexAt);
    if (!r.greedyStream.empty())
        noteIndices(r.greedyStream, r.startIndex, r.greedyIndexAt);
    for (std::size_t s = 0; s < plotSeriesCount; ++s) {
        const auto series = static_cast<PlotSeries>(s);
        const std::uint64_t length = seriesLength(r, series);
        SeriesBlocks& blocks = r.blocks[s];
        // Rounded up, because a last block that is only partly filled still gets an entry.
        blocks.low.reserve(static_cast<std::size_t>((length + plotBlock - 1) / plotBlock));
        blocks.high.reserve(blocks.low.capacity());
        blocks.fineLow.reserve(static_cast<std::size_t>((length + plotFine - 1) / plotFine));
        blocks.fineHigh.reserve(blocks.fineLow.capacity());
        // One cursor runs through the whole series in order, so nothing is sought again and no
        // series is stored.
        SeriesCursor c = cursorAt(r, series, 0);
        for (std::uint64_t i = 0; i < length; ++i) {
            const std::int32_t value = nextValue(c);
            assert(value >= 0 && value <= levelMax);
            // A block opens with its first value as both lowest and highest, so the comparisons
            // below need no sentinel.
            if (i % plotBlock == 0) {
                blocks.low.push_back(value);
                blocks.high.push_back(value);
            }
            blocks.low.back() = std::min(blocks.low.back(), value);
            blocks.high.back() = std::max(blocks.high.back(), value);
            const auto level = static_cast<std::uint16_t>(value);
            if (i % plotFine == 0) {
                blocks.fineLow.push_back(level);
                blocks.fineHigh.push_back(level);
            }
            blocks.fineLow.back() = std::min(blocks.fineLow.back(), level);
            blocks.fineHigh.back() = std::max(blocks.fineHigh.back(), level);
        }
    }
    const SeriesBlocks& source = r.blocks[static_cast<std::size_t>(PlotSeries::source)];
    // Flat when the lowest value of all equals the highest. A source without frames has no blocks
    // and does not count as flat.
    r.flatSource = !source.low.empty() && *std::min_element(source.low.begin(), source.low.end()) ==
                                              *std::max_element(source.high.begin(), source.high.end());
}

// The stream of a view's encoding into result: the conversion's own bytes
// (prepared) where every control is at rest, else the encoder's, with the
// greedy stream beside an optimal one at the gain it found. converted, or
// the outcome that ends the view with why in reason.
Outcome viewStream(const CheckedWav& wav, const EncodeSettings& wanted, PreparedConversion& prepared,
                   ViewResult& result, std::string& reason)
{
    EncodeSettings encoding = wanted;
    encoding.pitch = result.pitch;
    encoding.offset = result.offset;
    reason = settingsProblem(encoding);
    if (!reason.empty())
        return Outcome::badArgument;
    if (encodingAtRest(encoding)) {
        ByteSink sink = vectorSink(result.stream);
        if (!runConversion(prepared, sink)) {
            reason = "no memory for the stream";
            return sink.error == ENOMEM ? Outcome::noMemory : Outcome::writeError;
        }
        result.encoded.outputRate = result.outputRate;
        result.encoded.quality = streamQuality(wav, encoding, result.stream.data(), result.stream.size()).decibels;
        result.greedyQuality = result.encoded.quality;
        return Outcome::converted;
    }
    if (const Outcome encoded = encodeImage(wav, encoding, result.encoded, reason); encoded != Outcome::converted)
        return encoded;
    result.stream.assign(result.encoded.stream.begin(), result.encoded.stream.end());
    result.encoded.stream = StreamBytes{};
    result.startIndex = encoding.startIndex;
    result.gain = gainFactor(result.encoded.gainDecibels);
    result.output = encoding.output;
    result.sourceMiddle = result.encoded.sourceMiddle;
    result.targetMiddle = targetMiddleOf(encoding);
    result.greedyQuality = result.encoded.quality;
    if (encoding.encoder == Encoder::optimal) {
        // The greedy encoder beside it, at the gain found, for the measure
        // and to listen to.
        EncodeSettings greedy = encoding;
        greedy.encoder = Encoder::greedy;
        greedy.gainAuto = false;
        greedy.gainDecibels = result.encoded.gainDecibels;
        EncodeResult beside;
        std::string why;
        if (encodeImage(wav, greedy, beside, why) == Outcome::converted) {
            result.greedyStream.assign(beside.stream.begin(), beside.stream.end());
            result.greedyQuality = beside.quality;
        }
    }
    return Outcome::converted;
}

// The rate a preview plays an output rate at: rounded, from 1 to the
// preview's top rate.
std::uint32_t previewRateOf(double outputRate)
{
    return static_cast<std::uint32_t>(std::clamp(std::lround(outputRate), 1L, static_cast<long>(previewRateMax)));
}

} // namespace

ViewFile openView(FileImage image, std::int32_t length)
{
    ViewFile file;
    file.image = std::move(image);
    file.length = length;
    // Taken from file.image after the move; the parameter no longer owns the bytes.
    const std::uint8_t* wav = file.image.data.get();
    // length is one more than the bytes to look at: 45 means 44. A length of 0 or less gives size
    // 0, and the header fields below then read as 0.
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length - 1) : 0;
    // Fixed positions of a WAV whose format chunk follows the 12-byte RIFF header directly: chunk
    // size at 16, its contents from 20.
    file.formatTag = le16At(wav, size, 20);
    file.channels = le16At(wav, size, 22);
    file.sampleRate = le32At(wav, size, 24);
    file.bitsPerSample = le16At(wav, size, 34);
    file.formatSize = le32At(wav, size, 16);
    file.isWav = size >= static_cast<std::size_t>(wavSignatureLength) && startsAsWav(wav, wavSignatureLength);
    PreparableWav layout;
    // Only the verdict and prepareError are kept; layout is dropped. With size 0 the reader is not
    // called and prepareError stays as it was.
    file.preparable = size > 0 && readPreparable(wav, size, layout, file.prepareError);
    return file;
}

ViewFile openView(const std::uint8_t* wav, std::size_t size)
{
    FileImage image;
    std::int32_t length = 0;
    try {
        length = imageFromBytes(image, wav, size);
    } catch (const std::bad_alloc&) {
        // Length 0 stands for a file that could not be held; runView turns it into a read error,
        // so this function does not throw for it.
        length = 0;
    }
    return openView(std::move(image), length);
}

ViewResult runView(const ViewFile& file, const ViewSettings& viewSettings)
{
    ViewResult result;
    result.file = &file;
    assert(viewSettings.pitch != 0); // the API's door made 0 PITCH 100
    result.pitch = viewSettings.pitch;
    result.offset = viewSettings.offset;
    const auto pitch = static_cast<std::uint32_t>(result.pitch);
    result.outputRate = static_cast<double>(file.sampleRate) * 100.0 / pitch;
    result.previewRate = previewRateOf(result.outputRate);
    result.finalIndex = indexStart;
    result.lines = "Read...\n";
    const auto fail = [&](Outcome outcome, const std::string& reason) {
        result.outcome = outcome;
        result.lines += outcomeLine(outcome);
        result.lines += '\n';
        result.reason = reason;
        result.stream.clear();
        result.samples = 0;
        result.frames = 0;
        for (SeriesBlocks& blocks : result.blocks)
            blocks = SeriesBlocks{};
        return std::move(result);
    };
    try {
        if (file.length == 0)
            return fail(Outcome::readError, "no memory for the file, or a file of 2 GiB or more");
        CheckedWav wav;
        std::string reason;
        const Outcome checked = checkImage(file.length, file.image, wav, &reason,
                                           viewSettings.name.empty() ? "in.wav" : viewSettings.name.c_str());
        if (checked != Outcome::converted) {
            result.refused = checked == Outcome::notWav || checked == Outcome::formatError;
            return fail(checked, reason);
        }
        OutputStep exactStep;
        if (viewSettings.encoding.rateHertz != 0) {
            // An exact rate: the lanes at its step, and its rate for the
            // time axis and the preview.
            EncodeSettings exact = viewSettings.encoding;
            exact.pitch = viewSettings.pitch;
            if (const std::string problem = rateProblem(wav, exact); !problem.empty())
                return fail(Outcome::badArgument, problem);
            exactStep = outputStepOf(wav, exact);
            result.exactSound = std::make_shared<const SincResampler>(wav, exactStep);
            result.outputRate = outputRateOf(wav.sampleRate, exactStep);
            result.previewRate = previewRateOf(result.outputRate);
        }
        ConvertSettings settings;
        settings.pitch = result.pitch;
        settings.offset = result.offset;
        PreparedConversion prepared;
        if (!prepareConversion(wav, settings, prepared))
            return fail(Outcome::noMemory, "no memory for the conversion");
        // What the caller may come to hold for this stream beside the file:
        // the stream, the preview WAV (16 bytes a stream byte) twice, and a
        // series as sound (32 more): refused before any of it is made.
        // At an exact rate, its own count of samples, not the PITCH's.
        const std::uint64_t streamBytes =
            result.exactSound ? outputsOf(result.exactSound->frameCount, exactStep) / 8 : streamBytesOf(prepared);
        const std::uint64_t needed = 65 * streamBytes + static_cast<std::uint64_t>(file.length);
        if (viewSettings.memoryMax != 0 && needed > viewSettings.memoryMax)
            return fail(Outcome::badArgument,
                        "the stream (" + std::to_string(streamBytes) +
                            " bytes), its preview and its sound need about " + std::to_string(needed >> 20) +
                            " MiB, more than the " + std::to_string(viewSettings.memoryMax >> 20) +
                            " MiB allowed here; raise PITCH, or convert it with the command line");
        result.lines += "Convert...\n";
        std::string why;
        if (const Outcome made = viewStream(wav, viewSettings.encoding, prepared, result, why);
            made != Outcome::converted)
            return fail(made, why);
        result.lines += "FINISH\n";
        result.converted = true;
        result.outcome = Outcome::converted;

        result.bounded = boundedWav(wav);
        result.frames = framesOf(result.bounded.region, wav.format);
        result.samples = 8 * static_cast<std::uint64_t>(result.stream.size());
        survey(result);
    } catch (const std::bad_alloc&) {
        result.converted = false;
        result.lines = "Read...\n";
        return fail(Outcome::noMemory, "no memory for the conversion");
    }
    return result;
}

std::vector<std::uint8_t> viewPreview(const ViewResult& result)
{
    std::vector<std::uint8_t> wav;
    if (!result.converted)
        return wav;
    ByteSink sink = vectorSink(wav);
    if (!previewWav(result.stream.data(), result.stream.size(), result.previewRate, sink, result.startIndex,
                    result.output))
        wav.clear();
    return wav;
}

double seriesRate(const ViewResult& result, PlotSeries series)
{
    return series == PlotSeries::source ? static_cast<double>(result.file->sampleRate) : result.outputRate;
}

std::uint64_t seriesStart(const ViewResult& result, PlotSeries series)
{
    // A position in a stream series counts from the first sample kept; plotColumns subtracts this
    // to turn times into positions.
    return fromStream(series) ? result.encoded.trimmedStart : 0;
}

std::uint64_t seriesLength(const ViewResult& result, PlotSeries series)
{
    if (series == PlotSeries::source)
        return result.frames;
    // The resampled levels without a whole byte of bits are left out too.
    return result.samples;
}

std::vector<std::int32_t> plotColumns(const ViewResult& result, PlotSeries series, double t0, double t1,
                                      std::uint32_t columns)
{
    // Column x has its lowest value at 2x and its highest at 2x + 1. Levels are not negative, so
    // -1 marks a column without a value.
    std::vector<std::int32_t> out(2 * std::size_t{columns}, -1);
    if (!result.converted || result.file == nullptr)
        return out;
    const double rate = seriesRate(result, series);
    const auto length = static_cast<double>(seriesLength(result, series));
    // Columns are times; a series read from a trimmed stream starts later.
    const auto start = static_cast<double>(seriesStart(result, series));
    const SeriesBlocks& blocks = result.blocks[static_cast<std::size_t>(series)];
    SeriesCursor cursor = cursorAt(result, series, 0);
    bool started = false;
    // The values the last narrow column read, and their lowest and highest.
    std::uint64_t readFirst = 0, readEnd = 0;
    std::int32_t readLow = 0, readHigh = 0;
    for (std::uint32_t x = 0; x < columns; ++x) {
        // At 100 values a second, ten columns over one second give column 3 the values 30 to 39.
        // Each column starts where the one before ended, so none is skipped.
        const double from = std::floor((t0 + (t1 - t0) * x / columns) * rate) - start;
        // A column narrower than one value still covers one, so a deep zoom has no gaps.
        const double to = std::max(from + 1, std::floor((t0 + (t1 - t0) * (x + 1) / columns) * rate) - start);
        if (to <= 0 || from >= length)
            continue;
        // A column partly outside the series is cut to the part inside; the test above ensures at
        // least one value is left.
        const auto first = static_cast<std::uint64_t>(std::max(from, 0.0));
        const auto end = static_cast<std::uint64_t>(std::min(to, length));
        std::int32_t low = INT32_MAX, high = INT32_MIN;
        // Every value from begin up to stop read, on from the last read
        // where it can.
        const auto readSpan = [&](std::uint64_t begin, std::uint64_t stop) {
            // More than a shortcut: begin can equal the series length, and seeking there could
            // look past the last noted index.
            if (begin == stop)
                return;
            // Neighbouring narrow columns carry straight on from the cursor; a seek is paid for
            // only after a jump.
            if (!started || cursor.next != begin)
                cursor = cursorAt(result, series, begin);
            started = true;
            for (std::uint64_t i = begin; i < stop; ++i) {
                const std::int32_t value = nextValue(cursor);
                low = std::min(low, value);
                high = std::max(high, value);
            }
        };
        // Whole fine blocks under the column, from firstWhole up to endWhole.
        const std::uint64_t firstWhole = (first + plotFine - 1) / plotFine, endWhole = end / plotFine;
        if (end - first >= 2 * plotBlock) {
            // Wide: the blocks under the column.
            for (std::uint64_t b = first / plotBlock; b <= (end - 1) / plotBlock; ++b) {
                low = std::min(low, blocks.low[static_cast<std::size_t>(b)]);
                high = std::max(high, blocks.high[static_cast<std::size_t>(b)]);
            }
        } else if (firstWhole < endWhole) {
            // A block or so: the whole fine blocks' lowest and highest, and
            // every value beside them read (reading them all took a
            // ten-minute plot past 20 ms a redraw).
            readSpan(first, firstWhole * plotFine);
            for (std::uint64_t b = firstWhole; b < endWhole; ++b) {
                low = std::min<std::int32_t>(low, blocks.fineLow[static_cast<std::size_t>(b)]);
                high = std::max<std::int32_t>(high, blocks.fineHigh[static_cast<std::size_t>(b)]);
            }
            readSpan(endWhole * plotFine, end);
        } else if (started && first == readFirst && end == readEnd) {
            // Zoomed in past one value a column: the same values again, not
            // sought again.
            low = readLow;
            high = readHigh;
        } else {
            // Narrow: every value.
            readSpan(first, end);
            // The cursor has already passed these values, so without the memory each further
            // column on the same ones would have to seek back.
            readFirst = first;
            readEnd = end;
            readLow = low;
            readHigh = high;
        }
        // A column that read nothing (an empty series' blocks) has no value.
        if (low > high)
            continue;
        out[2 * std::size_t{x}] = low;
        out[2 * std::size_t{x} + 1] = high;
    }
    return out;
}

std::vector<float> seriesSound(const ViewResult& result, PlotSeries series, std::uint64_t from, std::uint64_t count)
{
    std::vector<float> out;
    if (!result.converted || result.file == nullptr)
        return out;
    const std::uint64_t length = seriesLength(result, series);
    if (from >= length)
        return out;
    // The check above keeps this subtraction from wrapping, and cutting count first means a huge
    // request allocates no more than the series holds.
    count = std::min(count, length - from);
    out.resize(static_cast<std::size_t>(count));
    SeriesCursor cursor = cursorAt(result, series, from);
    // Maps 0 to -1.0, 32768 to 0 and 65535 to just under 1.0.
    for (float& value : out)
        value = static_cast<float>(nextValue(cursor) - 32768) / 32768.0f;
    return out;
}

} // namespace sonbit
