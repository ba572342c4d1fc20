#include "pack.h"

#include "load.h"
#include "output.h"
#include "platform.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sonbit::pack {

void StreamBuffer::reserve(std::size_t capacity)
{
    if (capacity <= buffer_.capacity)
        return;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer_.data, capacity));
    if (grown == nullptr)
        throw std::bad_alloc();
    buffer_.data = grown;
    buffer_.capacity = capacity;
}

void StreamBuffer::resize(std::size_t size, std::uint8_t fill)
{
    reserve(size);
    if (size > buffer_.size)
        std::fill(buffer_.data + buffer_.size, buffer_.data + size, fill);
    buffer_.size = size;
}

void StreamBuffer::assign(const std::uint8_t* first, const std::uint8_t* last)
{
    const auto count = static_cast<std::size_t>(last - first);
    buffer_.size = 0;
    reserve(count);
    std::copy(first, last, buffer_.data);
    buffer_.size = count;
}

namespace {

// --- converting ------------------------------------------------------------

// A refusal in words: the tool's line and the reason, or for a setting out
// of its range the reason alone (no file is at fault).
std::string reasonOf(sonbit_outcome outcome, const sonbit_report& report)
{
    if (outcome == SONBIT_BAD_ARGUMENT && report.reason[0] != '\0')
        return report.reason;
    std::string reason = sonbit_outcome_line(outcome);
    if (report.reason[0] != '\0')
        reason += std::string(" ") + report.reason;
    return reason;
}

// How much memory the inputs being converted may hold at once: the larger of
// 2 GiB and a quarter of the machine's. A file takes its size and a quarter
// while it converts (its bytes, read in place, and the stream twice: at most
// an eighth of the file each), with the encoder's working memory beside
// (memoryPerInput); an input waits until its share fits, or until it is the
// only one, so that no file is refused for the budget alone.
class MemoryBudget {
public:
    MemoryBudget() : limit_(std::max<std::uint64_t>(std::uint64_t{2} << 30, physicalMemory() / 4)) {}

    void take(std::uint64_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
        used_ += bytes;
    }

    void give(std::uint64_t bytes)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// What one input holds of the budget, given back whichever way its
// conversion ends.
struct BudgetShare {
    explicit BudgetShare(MemoryBudget& from) : budget(from) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { budget.give(taken); }
    MemoryBudget& budget;
    std::uint64_t taken = 0;
};

// The optimal search keeps up to 32 MiB of ways; the blocks it, the measure
// and the target are made in take a few MiB more.
constexpr std::uint64_t memoryPerInput = std::uint64_t{48} << 20;

// A piece's final index not known from its encoder.
constexpr std::int32_t unknownIndex = -1;

// An input's bytes, followed by the filler byte, so that the conversion reads
// them in place; freed with the record.
struct InputBytes {
    sonbit_buffer buffer{};
    std::size_t size = 0;   // without the filler
    bool platform = false;  // the file's own buffer, from allocateImageBuffer (huge pages where it is large)
    std::size_t mapped = 0; // the file privately mapped (mapImage), this many bytes
    InputBytes() = default;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    ~InputBytes()
    {
        if (mapped != 0)
            unmapImage(buffer.data, mapped);
        else if (platform)
            freeImageBuffer(buffer.data);
        else
            sonbit_buffer_free(&buffer);
    }
    const std::uint8_t* data() const { return buffer.data; }
    // Whether the bytes are still the file's as it was when they were had:
    // a mapping follows its file, so its size and times are asked again.
    bool stillTheFile() const { return mapped == 0 || mappedFileUnchanged(buffer.data); }
};

// A file this large, unchanged for over a second, is mapped rather than
// read into fresh memory, whose filling by the system was most of a long
// sample's run. Smaller ones are read: a mapping costs more calls than
// their pages.
constexpr std::size_t mapFrom = std::size_t{4} << 20;

// Maps the open file of size bytes into input where that is sound: large,
// not changed within the last second (a file still being written is read,
// and read twice), and the same before and after it is mapped.
bool mapInput(std::FILE* file, const std::string& path, std::size_t size, InputBytes& input)
{
    FileStamp before, after;
    const std::int64_t now = stampClockNow();
    if (size < mapFrom || !stampOf(file, before) || now - before.modified <= stampTicksPerSecond ||
        now - before.changed <= stampTicksPerSecond)
        return false;
    std::size_t mapped = 0;
    std::uint8_t* bytes = mapImage(file, size, mapped, path.c_str());
    if (bytes == nullptr)
        return false;
    if (!stampOf(file, after) || !(after == before)) {
        unmapImage(bytes, mapped);
        return false;
    }
    input.buffer.data = bytes;
    input.mapped = mapped;
    input.buffer.data[size] = SONBIT_IMAGE_FILLER; // the mapping's writable byte after the file
    input.buffer.size = input.buffer.capacity = size + 1;
    input.size = size;
    return true;
}

// Reads the file at path whole, within the budget: false with why when it
// cannot be read, is too large to convert, or changed while it was read.
bool readInput(const std::string& path, MemoryBudget& budget, std::uint64_t& taken, InputBytes& input,
               std::string& reason, bool mayMap)
{
    errno = 0;
    std::FILE* file = openForLoading(path.c_str());
    if (file == nullptr) {
        reason = systemMessage(errno);
        return false;
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    const std::int64_t length = regularFileSize(file);
    if (length < 0) {
        reason = "not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(length) > SONBIT_FILE_SIZE_MAX) {
        reason = std::string(sonbit_outcome_line(SONBIT_READ_ERROR)) + " a file of 2^31 - 1 bytes or more; not read";
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    taken = size + 1 + size / 4 + memoryPerInput;
    budget.take(taken);
    if (mayMap && mapInput(file, path, size, input))
        return true;
    // Not zeroed first: every byte is read over. Huge pages for a large
    // file: far fewer faults while the read fills it.
    input.buffer.data = allocateImageBuffer(size + 1);
    input.platform = true;
    if (input.buffer.data == nullptr) {
        reason = "no memory for the file";
        return false;
    }
    input.buffer.capacity = size + 1;
    const char* why = "";
    if (!readUnchanged(file, input.buffer.data, size, why)) {
        reason = why;
        return false;
    }
    input.buffer.data[size] = SONBIT_IMAGE_FILLER;
    input.buffer.size = size + 1;
    input.size = size;
    return true;
}

// The stream of the tool's own conversion of the input, read in place, and
// the index it ends on. Its room is had at once, with the hardware's
// padding, so that it neither moves as it grows nor when it is padded.
sonbit_outcome convertInPlace(const InputBytes& wav, const sonbit_settings& settings, const PackLayout& layout,
                              StreamBuffer& stream, std::int32_t& finalIndex, sonbit_report& report)
{
    sonbit_conversion* conversion = nullptr;
    const sonbit_outcome checked = sonbit_conversion_new(wav.data(), wav.size + 1, &settings, &conversion, &report);
    if (checked != SONBIT_CONVERTED)
        return checked;
    const std::unique_ptr<sonbit_conversion, void (*)(sonbit_conversion*)> freer(conversion, sonbit_conversion_free);
    const std::uint64_t room = paddedLength(sonbit_conversion_stream_size(conversion), layout);
    if (room <= SIZE_MAX)
        stream.reserve(static_cast<std::size_t>(room));
    const sonbit_outcome ran = sonbit_conversion_run(conversion, sonbit_buffer_write, stream.raw(), &report);
    finalIndex = sonbit_conversion_final_index(conversion);
    return ran;
}

// A copy of the frames from up to to of the asked channel, followed by the
// filler byte; false with why.
bool preparedCopy(const InputBytes& wav, const SampleSettings& s, std::uint64_t from, std::uint64_t to,
                  InputBytes& copy, std::string& why)
{
    sonbit_report prepared{};
    const std::uint8_t filler = SONBIT_IMAGE_FILLER;
    const sonbit_span span{s.channel, s.normalise ? 1 : 0, from, to, s.fadeIn, s.fadeOut};
    const sonbit_outcome made = from == 0 && to == SONBIT_TO_END && !s.normalise && s.fadeIn == 0 && s.fadeOut == 0
                                    ? sonbit_prepare(wav.data(), wav.size, s.channel, 0, &copy.buffer, &prepared)
                                    : sonbit_prepare_span(wav.data(), wav.size, &span, &copy.buffer, &prepared);
    if (made != SONBIT_CONVERTED) {
        why = prepared.reason;
        return false;
    }
    copy.size = copy.buffer.size;
    if (sonbit_buffer_write(&copy.buffer, &filler, 1) != 0) {
        why = "no memory for the copy";
        return false;
    }
    return true;
}

// --- fitting a loop ---------------------------------------------------------

// The output samples a fitted loop has: the stream of 16L + 1 bytes (the
// layout's unit and extra where it has them) nearest the loop's own length.
std::uint64_t fittedSamples(double samples, const PackLayout& layout)
{
    const double unit = layout.lengthUnit != 0 ? static_cast<double>(layout.lengthUnit) : 16.0;
    const double extra = layout.lengthUnit != 0 ? static_cast<double>(layout.lengthExtra) : 1.0;
    const double units = std::max(0.0, std::round((samples / 8.0 - extra) / unit));
    return 8 * static_cast<std::uint64_t>(units * unit + extra);
}

// A canonical 16-bit mono WAV file of samples at rate, with the filler
// byte after it, into out.
bool canonicalCopy(const std::vector<std::int16_t>& samples, std::uint32_t rate, InputBytes& out)
{
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(2 * samples.size());
    std::vector<std::uint8_t> bytes(44 + std::size_t{dataBytes} + 1, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    std::memcpy(bytes.data(), "RIFF", 4);
    put(4, 36 + dataBytes, 4);
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2); // PCM
    put(22, 1, 2); // mono
    put(24, rate, 4);
    put(28, 2 * rate, 4);
    put(32, 2, 2);
    put(34, 16, 2);
    std::memcpy(bytes.data() + 36, "data", 4);
    put(40, dataBytes, 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
        put(44 + 2 * i, static_cast<std::uint16_t>(samples[i]), 2); // two's complement, as the file holds it
    bytes.back() = SONBIT_IMAGE_FILLER;
    if (sonbit_buffer_write(&out.buffer, bytes.data(), bytes.size()) != 0)
        return false;
    out.size = bytes.size() - 1;
    return true;
}

// A loop's prepared copy (canonical 16-bit mono, as sonbit_prepare makes
// it) resampled, as one period of a sound that repeats, to the output
// samples of fittedSamples at its PITCH: encoded at PITCH 100, its stream
// is 16L + 1 bytes with no padding, and each pass of the chip's loop is as
// long as the loop's frames, to the nearest whole stream. A windowed sinc
// band-limits the step, its taps read around the loop's end.
bool fitLoop(const InputBytes& loop, std::int32_t pitch, const PackLayout& layout, InputBytes& fitted, Converted& out,
             std::string& why)
{
    sonbit_header header{};
    sonbit_report report{};
    if (sonbit_read_header_image(loop.data(), loop.size + 1, &header, &report) != SONBIT_CONVERTED ||
        header.bits_per_sample != 16 || header.channels != 1 || loop.size < 44 ||
        std::memcmp(loop.data() + 36, "data", 4) != 0) {
        why = "the loop's copy is not the canonical one";
        return false;
    }
    const std::size_t frames = (loop.size - 44) / 2;
    const auto frame = [&](std::size_t i) {
        const std::uint8_t* at = loop.data() + 44 + 2 * i;
        return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | at[1] << 8)));
    };
    const double samples = static_cast<double>(frames) * 100.0 / pitch;
    assert(samples >= 8); // a loop shorter than one byte is refused before
    const std::uint64_t target = fittedSamples(samples, layout);
    if (target > (std::uint64_t{1} << 27)) {
        why = "the smpl loop is too long to fit";
        return false;
    }
    // Frames a sample, and the filter's cut as a share of the source's
    // band: the lower of the two rates' halves.
    const double step = static_cast<double>(frames) / static_cast<double>(target);
    const double cut = std::min(1.0, 1.0 / step);
    const double halfWidth = 16.0 / cut;
    constexpr double pi = 3.14159265358979323846;
    std::vector<std::int16_t> fittedFrames(static_cast<std::size_t>(target));
    for (std::size_t k = 0; k < fittedFrames.size(); ++k) {
        const double centre = static_cast<double>(k) * step;
        const auto first = static_cast<std::int64_t>(std::ceil(centre - halfWidth));
        const auto last = static_cast<std::int64_t>(std::floor(centre + halfWidth));
        double sum = 0, weights = 0;
        for (std::int64_t j = first; j <= last; ++j) {
            const double x = centre - static_cast<double>(j);
            const double sinc = x == 0 ? 1.0 : std::sin(pi * cut * x) / (pi * cut * x);
            const double window = 0.5 + 0.5 * std::cos(pi * x / halfWidth); // Hann
            const double weight = sinc * window;
            const auto n = static_cast<std::int64_t>(frames);
            sum += weight * frame(static_cast<std::size_t>(((j % n) + n) % n)); // around the loop
            weights += weight;
        }
        const double value = std::round(sum / weights);
        fittedFrames[k] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
    // It plays at the intro's output rate, one frame a sample.
    const double rate = std::round(header.sample_rate * 100.0 / pitch);
    if (!canonicalCopy(fittedFrames, static_cast<std::uint32_t>(std::clamp(rate, 1.0, 4.0e9)), fitted)) {
        why = "no memory for the fitted loop";
        return false;
    }
    out.loopFitted = true;
    out.loopSamples = samples;
    out.loopFitSamples = static_cast<double>(target);
    out.loopFitCents = 1200.0 * std::log2(samples / static_cast<double>(target));
    return true;
}

// The stream of one piece of an input (the whole sample, or an intro or a
// loop) into stream, with what the encoding did; false with the reason in
// out.
bool encodePiece(const InputBytes& wav, const Input& input, const Options& options, const sonbit_encoding& encoding,
                 Converted& out, StreamBuffer& stream, sonbit_encoded& encoded)
{
    sonbit_report report{};
    sonbit_outcome converted = SONBIT_CONVERTED;
    encoded = sonbit_encoded{};
    encoded.final_index = unknownIndex;
    const sonbit_hearing& asked = input.settings.hearing; // and the exact rate, from the settings
    sonbit_hearing hearing = asked;
    hearing.rate_hz = input.settings.exactRate ? input.settings.rate->hz : 0;
    if (sonbit_encoding_at_rest(&encoding) != 0 && hearing.output == SONBIT_OUTPUT_LINEAR && hearing.centre == 0 &&
        hearing.rate_hz == 0) {
        // sonbit's own conversion, on the bytes in place; the measure only
        // where the manifest shows it.
        const sonbit_settings settings{encoding.pitch, encoding.offset, input.path.c_str()};
        converted = convertInPlace(wav, settings, options.layout, stream, encoded.final_index, report);
        encoded.output_rate = out.outputRate;
        if (converted == SONBIT_CONVERTED && !options.json.empty())
            sonbit_quality(wav.data(), wav.size, &encoding, stream.data(), stream.size(), &encoded.quality_db, &report);
    } else {
        // The figures only where the manifest shows them or they choose the
        // gain: without them the greedy encoder needs no measure.
        const bool figures = !options.json.empty() || encoding.gain_auto != 0;
        sonbit_buffer encodedStream{};
        // The image in place (the filler follows the bytes): a long file is
        // held once.
        converted = sonbit_encode_image_heard(wav.data(), wav.size + 1, &encoding, &hearing, &encodedStream,
                                              figures ? &encoded : nullptr, &report);
        out.sourceMiddle = hearing.source_middle;
        // The library's bytes taken over, not copied: a long stream is
        // held once.
        stream.adopt(encodedStream);
        if (!figures) {
            encoded.gain_db = encoding.gain_db; // the loop of a split sample plays at it
            encoded.output_rate = out.outputRate;
            encoded.final_index = hearing.final_index; // given without the record too
        }
    }
    if (converted != SONBIT_CONVERTED) {
        out.reason = reasonOf(converted, report);
        out.outcome = converted;
        return false;
    }
    return true;
}

// The parts of a piece's stream: at most maxBytes each, each continuing
// where the last ended, each padded to a length the hardware plays. The
// last part ends where the encoder left the index (encoded.final_index),
// read from the stream only where that is unknownIndex.
void addParts(Converted& out, const Options& options, const std::string& name, StreamBuffer&& stream,
              std::int32_t startIndex, bool loops, const sonbit_encoded& encoded)
{
    const std::uint64_t size = stream.size();
    const std::uint64_t partMax =
        options.layout.maxBytes == 0 ? std::max<std::uint64_t>(size, 1) : options.layout.maxBytes;
    const std::uint64_t count = size <= partMax ? 1 : (size + partMax - 1) / partMax;
    std::int32_t index = startIndex; // where each part starts, the last one's end
    for (std::uint64_t p = 0; p < count; ++p) {
        Part part;
        part.name = count == 1 ? name : name + "_" + std::to_string(p);
        const std::uint64_t from = p * partMax;
        const std::uint64_t to = std::min(size, from + partMax);
        if (count == 1)
            part.bytes.swap(stream); // the whole stream (the only part), not a copy
        else
            part.bytes.assign(stream.begin() + from, stream.begin() + to);
        part.rawBytes = to - from;
        part.startIndex = index;
        index = p + 1 == count && encoded.final_index != unknownIndex
                    ? encoded.final_index
                    : sonbit_stream_index_from(part.bytes.data(), part.bytes.size(), index);
        part.finalIndex = index;
        part.loops = loops && count == 1;
        part.loopSplit = loops && count > 1;
        part.encoded = encoded;
        part.bytes.resize(static_cast<std::size_t>(paddedLength(part.rawBytes, options.layout)), idleByte);
        out.parts.push_back(std::move(part));
    }
}

// A piece of an input encoded as one stream: the whole sample, its frames
// from..to, or the intro or the loop of a sampler's loop.
struct Piece {
    std::string name;
    std::uint64_t from, to;
    bool loop;
};

// The pieces of a sample read into wav, with its smpl loop in loop where
// it is split there.
std::vector<Piece> piecesOf(const SampleSettings& s, const InputBytes& wav, sonbit_loop& loop, Converted& out)
{
    std::vector<Piece> pieces{{s.name, s.from, s.to, false}};
    loop = sonbit_loop{};
    const bool looped = s.splitLoop && sonbit_read_loop(wav.data(), wav.size, &loop) != 0;
    if (s.splitLoop && !looped && loop.end != 0) {
        // A loop past the data is left out, and said where the run reports.
        out.loopIgnored = "the smpl loop (frames " + std::to_string(loop.start) + " to " + std::to_string(loop.end) +
                          ") reaches past the data: the file converted whole";
    }
    if (looped) {
        out.split = true;
        pieces.clear();
        if (loop.start > 0)
            pieces.push_back({s.name + "_intro", 0, loop.start, false});
        pieces.push_back({s.name + "_loop", loop.start, loop.end, true});
    }
    return pieces;
}

// The PITCH of a sample from a source of sampleRate: its own, or the one
// that plays its rate; false with why for a source rate of 0.
bool pitchOf(const SampleSettings& s, std::uint32_t sampleRate, Converted& out)
{
    out.sourceRate = sampleRate;
    if (s.rate) {
        out.pitch = sonbit_pitch_for_rate(sampleRate, s.rate->hz);
        if (out.pitch == 0) {
            out.reason = "a source rate of 0: give --pitch";
            return false;
        }
    } else {
        out.pitch = s.pitch.value_or(SONBIT_DEFAULT_PITCH);
    }
    // An exact rate is the rate asked (the stream plays within 10^-8 of it).
    out.outputRate = s.exactRate ? s.rate->hz : static_cast<double>(sampleRate) * 100.0 / out.pitch;
    return true;
}

// What each piece is encoded from: the file's own bytes where the tool
// takes it and its first channel whole, else each piece's prepared copy.
struct PieceBytes {
    const InputBytes* file = nullptr; // where no copy is made
    std::vector<std::unique_ptr<InputBytes>>* copies = nullptr;
    const PackLayout* layout = nullptr;
    const InputBytes& operator()(std::size_t i) const { return file != nullptr ? *file : *(*copies)[i]; }
    // The loop piece i fitted to whole units in place of its copy.
    bool fit(std::size_t i, Converted& out) const
    {
        auto fitted = std::make_unique<InputBytes>();
        if (!fitLoop(*(*copies)[i], out.pitch, *layout, *fitted, out, out.reason))
            return false;
        (*copies)[i] = std::move(fitted);
        return true;
    }
};

// Each piece encoded from its bytes (bytesOf(i)), into out's parts: a split
// sample's loop starts where its intro ended and plays at its gain, and a
// loop fitted to whole units is its own copy at the output rate. False,
// with no part kept, where any piece fails: a sample is written whole or
// not at all.
template <typename BytesOf>
bool encodePieces(const Input& input, const Options& options, const std::vector<Piece>& pieces, const sonbit_loop& loop,
                  BytesOf&& bytesOf, Converted& out)
{
    const SampleSettings& s = input.settings;
    std::int32_t startIndex = s.encoding.start_index;
    const auto shortLoop = [&] {
        return "the smpl loop (frames " + std::to_string(loop.start) + " to " + std::to_string(loop.end) +
               ") is shorter than one byte at PITCH " + std::to_string(out.pitch);
    };
    std::optional<double> gainFound; // a split sample's loop plays at its intro's gain
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        sonbit_encoding encoding = encodingOf(input, out.pitch);
        if (out.split && pieces[i].loop && s.loopFit) {
            // One shorter than a byte has no pitch to keep.
            if (static_cast<double>(loop.end - loop.start) * 100.0 / out.pitch < 8) {
                out.reason = shortLoop();
                out.parts.clear();
                return false;
            }
            if (!bytesOf.fit(i, out)) {
                out.parts.clear();
                return false;
            }
            encoding.pitch = SONBIT_DEFAULT_PITCH;
        }
        if (out.split) {
            // The intro ends wherever it ends; the loop starts there and
            // ends there again, so the pair plays without a step.
            encoding.start_index = startIndex;
            encoding.end_index = SONBIT_NO_END_INDEX;
            encoding.loop = pieces[i].loop ? 1 : 0;
            encoding.trim = 0;
            if (gainFound) {
                encoding.gain_auto = 0;
                encoding.gain_db = *gainFound;
            }
        }
        const InputBytes& bytes = bytesOf(i);
        StreamBuffer stream;
        sonbit_encoded encoded{};
        const bool made = encodePiece(bytes, input, options, encoding, out, stream, encoded);
        if (made && out.split && pieces[i].loop && stream.empty())
            out.reason = shortLoop();
        if (!made || !out.reason.empty()) {
            out.parts.clear();
            return false;
        }
        if (i == 0)
            out.encoded = encoded;
        if (i == 0 && encoding.gain_auto != 0 && !options.json.empty())
            out.gainSearched = sonbit_gain_search_range(bytes.data(), bytes.size, &encoding, &out.gainLow,
                                                        &out.gainHigh, nullptr) == SONBIT_CONVERTED;
        gainFound = encoded.gain_db;
        addParts(out, options, pieces[i].name, std::move(stream), startIndex,
                 pieces[i].loop || (!out.split && s.encoding.loop != 0), encoded);
        startIndex = out.parts.back().finalIndex;
    }
    return true;
}

// One input read into wav: its pieces, their copies where it is prepared
// (the file let go once they are made: moved says whether it changed
// before), and each piece encoded.
void convertRead(const Input& input, const Options& options, std::unique_ptr<InputBytes>& wav, Converted& out,
                 bool& moved)
{
    const SampleSettings& s = input.settings;
    sonbit_loop loop{};
    const std::vector<Piece> pieces = piecesOf(s, *wav, loop, out);
    sonbit_header header{};
    sonbit_report report{};
    // In place: the file's bytes are followed by the filler byte already.
    const sonbit_outcome accepted = sonbit_read_header_image(wav->data(), wav->size + 1, &header, &report);
    // The tool's own bytes where it takes the file and its first channel,
    // whole; the prepared 16-bit copy of the asked channel and frames
    // otherwise.
    const bool prepare = accepted != SONBIT_CONVERTED || s.channel != 0 || out.split || s.edited();
    std::vector<std::unique_ptr<InputBytes>> copies;
    if (prepare) {
        for (const Piece& piece : pieces) {
            auto copy = std::make_unique<InputBytes>();
            std::string why;
            if (!preparedCopy(*wav, s, piece.from, piece.to, *copy, why)) {
                out.reason = accepted != SONBIT_CONVERTED ? reasonOf(accepted, report) + "; the copy: " + why : why;
                return;
            }
            copies.push_back(std::move(copy));
        }
        if (!wav->stillTheFile())
            moved = true;
        wav.reset(); // the file goes once the copies are made
        sonbit_read_header_image(copies[0]->data(), copies[0]->size + 1, &header, &report);
        out.prepared = true;
    }
    if (!pitchOf(s, header.sample_rate, out))
        return;
    const PieceBytes bytesOf{prepare ? nullptr : wav.get(), &copies, &options.layout};
    out.ok = encodePieces(input, options, pieces, loop, bytesOf, out);
}

// One input, from its file mapped where mayMap lets it; moved says that
// the mapped file changed before its bytes were done with, and the result
// is then not to be used.
Converted convertFrom(const Input& input, const Options& options, MemoryBudget& budget, bool mayMap, bool& moved)
{
    Converted out;
    if (!input.problem.empty()) {
        out.reason = input.problem;
        out.outcome = SONBIT_BAD_ARGUMENT;
        return out;
    }
    BudgetShare share(budget);
    auto wav = std::make_unique<InputBytes>();
    if (readInput(input.path, budget, share.taken, *wav, out.reason, mayMap))
        convertRead(input, options, wav, out, moved);
    // Whatever the way out, the file is asked before its mapping goes.
    if (wav && !wav->stillTheFile())
        moved = true;
    return out;
}

// One input: from its mapping where it may be mapped, and read again, as
// one version of it, where the file changed under the mapping.
Converted convertOne(const Input& input, const Options& options, MemoryBudget& budget)
{
    bool moved = false;
    Converted out = convertFrom(input, options, budget, true, moved);
    if (moved)
        out = convertFrom(input, options, budget, false, moved);
    return out;
}

} // namespace

// Every input, on jobs threads at once; the results in input order.
std::vector<Converted> convertAll(const Options& options, Writing& writing)
{
    std::vector<Converted> results(options.inputs.size());
    MemoryBudget budget;
    const bool early = streamsWrittenEarly(options);
    // A sample's streams, written by the worker that made them.
    const auto writeStreams = [&](Converted& result) {
        result.writtenEarly = true;
        for (Part& part : result.parts) {
            part.path = streamPath(options, part.name);
            // The guard is asked once, as the file is written.
            part.failure = writeOutput(
                part.path, std::string_view(reinterpret_cast<const char*>(part.bytes.data()), part.bytes.size()),
                writing, part.written, &part.refused);
        }
    };
    // As many jobs as the cores the process is given (its CPU set, its
    // quota), and the conversions' helpers come from the same budget.
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, sonbit_cores_given());
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(results.size()));
    std::atomic<std::size_t> next{0}, done{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < results.size();) {
            try {
                results[i] = convertOne(options.inputs[i], options, budget);
                if (early && results[i].ok)
                    writeStreams(results[i]);
            } catch (const std::bad_alloc&) {
                results[i].reason = "no memory for it";
            }
            ++done;
        }
    };
    // Where the system starts fewer threads (none in a build without
    // them), the ones started share the work.
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    // The calling thread works too, and draws the progress where it may.
    const bool progress = !options.quiet && errorIsTerminal();
    const auto started = std::chrono::steady_clock::now();
    std::thread painter;
    std::atomic<bool> finished{false};
    if (progress) {
        // No thread to draw it, no progress: the run goes on without.
        try {
            painter = std::thread([&] {
                bool drawn = false;
                while (!finished) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1))
                        continue;
                    const std::size_t n = done, total = results.size();
                    const int width = 30;
                    const int filled = static_cast<int>(width * n / total);
                    std::fprintf(stderr, "\r%s: [%.*s%*s] %zu/%zu", program, filled,
                                 "==============================", width - filled, "", n, total);
                    std::fflush(stderr);
                    drawn = true;
                }
                if (drawn)
                    std::fprintf(stderr, "\r%*s\r", 60, "");
            });
        } catch (const std::system_error&) {
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    finished = true;
    if (painter.joinable())
        painter.join();
    return results;
}

} // namespace sonbit::pack
