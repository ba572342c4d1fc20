// The C API as a caller sees it, on arbitrary file bytes and arbitrary
// arguments: the encodings, the view calls and the raw calls, each checked
// against the one-shot calls where they must agree. The first 48 input
// bytes are the arguments; the rest is the file.
#include "check.h"
#include "enum_calls.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The arguments, read from the front of the input in order.
struct Arguments {
    // Nothing here tests for the end of the input: each read moves this pointer on by its width,
    // so the caller must first make sure of the argument bytes, and the order of the reads is the
    // layout of the input.
    const std::uint8_t* at;
    std::uint32_t u32()
    {
        std::uint32_t value = 0;
        // Copied rather than read through a cast pointer, because the position need not be
        // aligned; the value takes the host's byte order.
        std::memcpy(&value, at, 4);
        at += 4;
        return value;
    }
    double f64()
    {
        double value = 0;
        std::memcpy(&value, at, 8);
        at += 8;
        return value;
    }
    std::uint8_t u8() { return *at++; }
};
// The entry point reads four values of 4 bytes, three of 8 and four of 1, 44 in all, so 4 bytes
// are spare. Arguments that need more must raise this number, which also moves where the file
// begins.
constexpr std::size_t argumentBytes = 48;

// Owns what a call allocates into b and frees it when the block ends. Copying is deleted because
// two copies would free the same memory.
struct Buffer {
    sonbit_buffer b{};
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { sonbit_buffer_free(&b); }
    std::vector<std::uint8_t> bytes() const { return {b.data, b.data + b.size}; }
};

// Keeps one case cheap: a PITCH that would make more output samples than
// cap is widened until it does not.
std::int32_t boundedPitch(std::uint32_t pitch, const sonbit_header& header, std::size_t fileSize, std::uint64_t cap)
{
    // Bytes in a frame, from the low byte of each field: 2 channels of 16 bits give 2 x 2 = 4. A
    // result of 0 counts as no frames and leaves the width alone. The whole file size is divided,
    // header included, so the frame count errs on the high side.
    const auto stride = static_cast<std::uint64_t>(header.channels & 0xFF) *
                        static_cast<std::uint64_t>((header.bits_per_sample & 0xFF) >> 3);
    const std::uint64_t frames = stride == 0 ? 0 : fileSize / stride;
    // Runs from 1 to 100000, so it is never the 0 that an encoding takes as 100.
    std::uint64_t width = pitch % 100000 + 1;
    // The output has about frames x 100 / width samples. Rounding the new width up keeps that
    // within cap: 1048576 one-byte frames at a cap of 8192 give a width of 12800, which makes
    // exactly 8192 samples.
    if (frames * 100 > cap * width)
        width = (frames * 100 + cap - 1) / cap;
    return static_cast<std::int32_t>(width);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The short input is refused first, so the unsigned subtraction after it cannot wrap round to
    // a huge size.
    if (size < argumentBytes || size - argumentBytes > 1u << 20)
        return 0;
    Arguments a{data};
    const std::uint8_t* wav = data + argumentBytes;
    const std::size_t wavSize = size - argumentBytes;

    const std::uint32_t pitchBits = a.u32();
    const auto offset = static_cast<std::int32_t>(a.u32());
    const double gain = a.f64();
    const double t0 = a.f64();
    const double t1 = a.f64();
    const auto channel = static_cast<std::int32_t>(a.u32());
    // 0 to 599, so a request for no columns at all is tried too.
    const std::uint32_t columns = a.u32() % 600;
    const std::int32_t series = static_cast<std::int32_t>(a.u8()) - 128; // below 0 and past the last too
    const std::uint8_t flags = a.u8();
    const std::uint8_t startIndex = a.u8();
    const std::uint8_t endIndex = a.u8();

    sonbit_header header{};
    sonbit_report report{};
    const sonbit_outcome readable = sonbit_read_header(wav, wavSize, &header, &report);
    check(report.reason[sizeof report.reason - 1] == '\0', "a reason is a terminated text");
    // The same, read in place from the image.
    {
        std::vector<std::uint8_t> image(wav, wav + wavSize);
        image.push_back(SONBIT_IMAGE_FILLER);
        sonbit_header inPlace{};
        // Outcome and fields are compared for refused files as well, and the null report exercises
        // the call without one.
        check(sonbit_read_header_image(image.data(), image.size(), &inPlace, nullptr) == readable,
              "a header read in place has the copy's outcome");
        check(inPlace.format_tag == header.format_tag && inPlace.channels == header.channels &&
                  inPlace.sample_rate == header.sample_rate && inPlace.bits_per_sample == header.bits_per_sample &&
                  inPlace.format_size == header.format_size,
              "and its fields");
    }

    // The prepare step, at any channel; its copy is a file the tool takes.
    {
        Buffer copy;
        const sonbit_outcome prepared = sonbit_prepare(wav, wavSize, channel, flags & 1, &copy.b, &report);
        // These checks read as "if the first part fails, the second must hold": a success implies
        // a channel of -1 or more, while a refusal is accepted at any channel.
        check(prepared != SONBIT_CONVERTED || channel >= -1, "no channel below -1");
        if (prepared == SONBIT_CONVERTED) {
            sonbit_header copied{};
            check(sonbit_read_header(copy.b.data, copy.b.size, &copied, nullptr) == SONBIT_CONVERTED,
                  "a prepared copy converts");
        }
    }

    // An encoding of any settings, and the one-shot calls beside it.
    const bool optimal = (flags & 2) != 0;
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    // The lower cap, 1024 output samples against 8192, goes with the flag that normally picks the
    // optimal encoder.
    encoding.pitch = boundedPitch(pitchBits, header, wavSize, optimal ? 1u << 10 : 1u << 13);
    encoding.offset = offset;
    // With bit 0x40 set the number is mostly no encoder: flags of 100 give 0 and 101 give 1, and
    // the rest fall outside the two, so the refusal is exercised.
    encoding.encoder = (flags & 0x40) != 0 ? static_cast<std::int32_t>(flags) - 100 : (optimal ? 1 : 0);
    // The automatic gain is a search, so only files under 1024 bytes ask for it.
    encoding.gain_auto = (flags & 4) != 0 && wavSize < 1024 ? 1 : 0;
    // The gain is eight raw input bytes, so it may be infinite, not a number or far out of range.
    encoding.gain_db = (flags & 8) != 0 ? gain : 0;
    encoding.lowpass_hz = (flags & 0x10) != 0 ? pitchBits % 20000 : 0;
    // Either -64 to 191, which leaves the valid range on both sides, or always within 0 to 63.
    encoding.start_index = (flags & 0x20) != 0 ? static_cast<std::int32_t>(startIndex) - 64 : startIndex % 64;
    // -129 to 126; an endIndex of 128 gives -1, which is SONBIT_NO_END_INDEX again.
    encoding.end_index = (flags & 0x80) != 0 ? static_cast<std::int32_t>(endIndex) - 129 : SONBIT_NO_END_INDEX;
    // Asked for only when bit 0x80 is clear, so a loop and an end index of its own never meet in
    // one encoding.
    encoding.loop = (endIndex & 1) != 0 && (flags & 0x80) == 0;
    encoding.trim = (startIndex & 0x80) != 0;
    const bool valid = sonbit_encoding_check(&encoding, &report) == SONBIT_CONVERTED;
    // Only a refused encoding with a fixed gain that is not finite gets as far as the last term;
    // the others pass before it.
    check(valid || std::isfinite(encoding.gain_db) || encoding.gain_auto != 0 || report.outcome == SONBIT_BAD_ARGUMENT,
          "a gain that is no number is a bad argument");

    Buffer encoded;
    sonbit_encoded result{};
    const sonbit_outcome made = sonbit_encode(wav, wavSize, &encoding, &encoded.b, &result, &report);
    // Neither check runs the other way: valid settings on a readable file can still be refused,
    // for instance when no stream of it can end on the index asked for.
    check(made != SONBIT_CONVERTED || valid, "only valid encodings encode");
    check(made != SONBIT_CONVERTED || readable == SONBIT_CONVERTED, "only files the tool takes encode");
    {
        // The same, read in place from the image.
        std::vector<std::uint8_t> image(wav, wav + wavSize);
        image.push_back(SONBIT_IMAGE_FILLER);
        Buffer inPlace;
        sonbit_encoded inPlaceResult{};
        sonbit_report inPlaceReport{};
        check(sonbit_encode_image(image.data(), image.size(), &encoding, &inPlace.b, &inPlaceResult, &inPlaceReport) ==
                  made,
              "the image encodes as the bytes do");
        // The measures are compared with ==, with no tolerance: both calls must do the same
        // arithmetic on the same samples.
        check(made != SONBIT_CONVERTED ||
                  (inPlace.bytes() == encoded.bytes() && inPlaceResult.quality_db == result.quality_db),
              "the image gives the bytes' stream");
    }
    if (made == SONBIT_CONVERTED) {
        const std::int32_t start = encoding.start_index;
        // Recomputed from the bits alone, so the reported index is checked against the stream
        // itself.
        check(sonbit_stream_index_from(encoded.b.data, encoded.b.size, start) == result.final_index,
              "the final index is the stream's");
        if (start == 32)
            check(sonbit_stream_index(encoded.b.data, encoded.b.size) == result.final_index, "both index calls agree");
        // A loop has to end where it started, so the start index stands in for the end index here.
        const std::int32_t end = encoding.loop != 0 ? start : encoding.end_index;
        check(end == SONBIT_NO_END_INDEX || result.final_index == end, "the stream ends where asked");
        if (sonbit_encoding_at_rest(&encoding) != 0) {
            Buffer converted;
            const sonbit_settings settings{encoding.pitch, offset, nullptr};
            check(sonbit_convert_to_buffer(wav, wavSize, &settings, &converted.b, nullptr) == SONBIT_CONVERTED,
                  "an encoding at rest converts");
            check(converted.bytes() == encoded.bytes(), "at rest, the encoder writes the tool's bytes");
        }
        // The same encoding heard on either output, centred or not (or on
        // an output that is none): it encodes where the linear one does,
        // ends where asked, its measure is the heard one, and the linear
        // hearing without the centre is the plain call.
        {
            sonbit_hearing hearing;
            sonbit_hearing_init(&hearing);
            const std::uint32_t choice = (pitchBits >> 20) % 3;
            // 7 is no output, so a third of the choices must be refused as a bad argument.
            hearing.output = choice == 2 ? 7 : static_cast<std::int32_t>(choice);
            hearing.centre = static_cast<std::int32_t>((pitchBits >> 22) & 1);
            Buffer heard;
            sonbit_encoded heardResult{};
            const sonbit_outcome madeHeard =
                sonbit_encode_heard(wav, wavSize, &encoding, &hearing, &heard.b, &heardResult, nullptr);
            check(madeHeard == (choice == 2 ? SONBIT_BAD_ARGUMENT : SONBIT_CONVERTED), "any hearing encodes");
            if (madeHeard == SONBIT_CONVERTED) {
                // With no end asked for, the heard stream may choose other bits and stop on
                // another index, so the two are compared only when an end is fixed.
                check(heardResult.final_index == result.final_index || end == SONBIT_NO_END_INDEX,
                      "a heard stream ends where asked");
                if (hearing.output == SONBIT_OUTPUT_LINEAR && hearing.centre == 0)
                    check(heard.bytes() == encoded.bytes(), "the linear hearing is the plain encoding");
                double heardDecibels = -1;
                // Measures with the same hearing record that the encoder has just filled in.
                check(sonbit_quality_heard(wav, wavSize, &encoding, &hearing, heard.b.data, heard.b.size,
                                           &heardDecibels, nullptr) == SONBIT_CONVERTED &&
                          heardDecibels == heardResult.quality_db,
                      "the heard measure is the encoder's");
                Buffer heardPreview;
                check(sonbit_preview_wav_to_buffer_heard(heard.b.data, heard.b.size, 8000, start, hearing.output,
                                                         &heardPreview.b, nullptr) == SONBIT_CONVERTED &&
                          sonbit_preview_recognise(heardPreview.b.data, heardPreview.b.size, heardPreview.b.size) == 1,
                      "a heard preview is one the programs know as theirs");
            }
        }
        double decibels = -1;
        check(sonbit_quality(wav, wavSize, &encoding, encoded.b.data, encoded.b.size, &decibels, nullptr) ==
                  SONBIT_CONVERTED,
              "an encoded stream is measured");
        check(decibels == result.quality_db, "the measure is the encoder's");
        // A stream that is not the source's: the file's own bytes.
        check(sonbit_quality(wav, wavSize, &encoding, wav, wavSize, &decibels, nullptr) == SONBIT_CONVERTED,
              "any stream is measured");
        check(std::isfinite(decibels) && decibels <= 120, "a measure is a finite figure");

        // Decoded levels end on the final index.
        std::vector<std::uint16_t> levels(8 * encoded.b.size + 1);
        const std::int32_t decoded = sonbit_decode(encoded.b.data, encoded.b.size, levels.data());
        // sonbit_decode begins at index 32, so its result says nothing about a stream made for
        // another start.
        check(start != 32 || decoded == result.final_index, "decode ends on the final index");
        Buffer preview;
        // 0 to SONBIT_PREVIEW_RATE_MAX + 1, which reaches one rate beyond each end of the range.
        const auto rate = static_cast<std::uint32_t>(pitchBits % (SONBIT_PREVIEW_RATE_MAX + 2));
        const sonbit_outcome previewed =
            sonbit_preview_wav_to_buffer(encoded.b.data, encoded.b.size, rate, &preview.b, nullptr);
        check(previewed == (rate >= 1 && rate <= SONBIT_PREVIEW_RATE_MAX ? SONBIT_CONVERTED : SONBIT_RATE_ERROR),
              "a preview at any rate in range");
    }

    // The view: the same stream, then columns and sound at any arguments.
    sonbit_view* view = nullptr;
    check(sonbit_view_open(wav, wavSize, &view) == SONBIT_CONVERTED, "any bytes open");
    sonbit_view_result viewed{};
    const sonbit_outcome ran = sonbit_view_encode(view, &encoding, 0, &viewed, &report);
    // The view holds more than the one-shot call, so it may run out of memory where that did not.
    // The calls below run whatever the outcome was.
    check(ran == made || ran == SONBIT_NO_MEMORY, "the view encodes as encode does");
    if (ran == SONBIT_CONVERTED && made == SONBIT_CONVERTED) {
        std::size_t streamSize = 0;
        const std::uint8_t* stream = sonbit_view_stream(view, &streamSize);
        check(std::vector<std::uint8_t>(stream, stream + streamSize) == encoded.bytes(), "the view's stream");
        check(viewed.final_index == result.final_index, "the view's final index");
    }
    // The entry after the last pair is a marker: a value other than 7 there means a write past the
    // room given.
    std::vector<std::int32_t> out(2 * std::size_t{columns} + 1, 7);
    const sonbit_outcome drawn = columnsOfAnySeries(view, series, t0, t1, columns, out.data());
    // Two finite times can still lie too far apart: 1e308 minus -1e308 overflows to infinity, and
    // this must be refused too.
    const bool argumentsFit = series >= 0 && series <= SONBIT_SERIES_GREEDY && std::isfinite(t0) && std::isfinite(t1) &&
                              std::isfinite(t1 - t0);
    check(drawn == (argumentsFit ? SONBIT_CONVERTED : SONBIT_BAD_ARGUMENT), "columns refuse what is no time");
    check(out[2 * std::size_t{columns}] == 7, "columns stay in their room");
    if (drawn == SONBIT_CONVERTED) {
        for (std::uint32_t x = 0; x < columns; ++x) {
            const std::int32_t low = out[2 * std::size_t{x}], high = out[2 * std::size_t{x} + 1];
            check((low == -1 && high == -1) || (low >= 0 && low <= high && high <= 65535), "a column's values");
        }
    }
    // At most 32 bits shifted by 31, so it stays below 2^63 while reaching far past the end of a
    // series.
    const std::uint64_t from = static_cast<std::uint64_t>(pitchBits) << (flags & 31);
    const std::uint64_t count = std::uint64_t{columns} * 7;
    // 2.0 lies outside the range of sound, so it marks the end and also exposes an entry that was
    // counted but never written.
    std::vector<float> sound(count + 1, 2.0f);
    const std::uint64_t got = soundOfAnySeries(view, series, from, count, sound.data());
    check(got <= count && sound[count] == 2.0f, "sound stays in its room");
    for (std::uint64_t i = 0; i < got; ++i)
        check(sound[i] >= -1.0f && sound[i] <= 1.0f, "sound is in -1 to 1");
    Buffer viewPreview;
    sonbit_view_preview(view, &viewPreview.b, nullptr);
    sonbit_view_free(view);

    // The view heard through the chip's curve, centred or not, at an exact
    // rate or not, on one input in four (it encodes twice more): the
    // stream and source middle
    // sonbit_encode_heard gives, and its columns and sound in range.
    if (made == SONBIT_CONVERTED && ((pitchBits >> 23) & 3) == 3) {
        sonbit_hearing hearing;
        sonbit_hearing_init(&hearing);
        hearing.output = SONBIT_OUTPUT_CHIP;
        hearing.centre = static_cast<std::int32_t>((pitchBits >> 22) & 1);
        // And at an exact rate on half of them (one the file's rate may not
        // step to, refused alike).
        if (((pitchBits >> 25) & 1) != 0)
            hearing.rate_hz = std::array<double, 4>{8000, 1789773.0 / 54, 4181.7, 96000}[(pitchBits >> 26) & 3];
        // Each call writes source_middle into its own record, so the copy is taken before either
        // runs and the two results can be compared.
        sonbit_hearing there = hearing;
        Buffer heard;
        const sonbit_outcome encodedHeard =
            sonbit_encode_heard(wav, wavSize, &encoding, &there, &heard.b, nullptr, nullptr);
        sonbit_view* heardView = nullptr;
        check(sonbit_view_open(wav, wavSize, &heardView) == SONBIT_CONVERTED, "any bytes open");
        const sonbit_outcome viewedHeard =
            sonbit_view_encode_heard(heardView, &encoding, &hearing, 0, nullptr, nullptr);
        check(viewedHeard == encodedHeard || viewedHeard == SONBIT_NO_MEMORY, "the heard view encodes as encode does");
        if (viewedHeard == SONBIT_CONVERTED && encodedHeard == SONBIT_CONVERTED) {
            std::size_t streamSize = 0;
            const std::uint8_t* stream = sonbit_view_stream(heardView, &streamSize);
            check(std::vector<std::uint8_t>(stream, stream + streamSize) == heard.bytes() &&
                      hearing.source_middle == there.source_middle,
                  "the heard view's stream and middle");
            std::vector<std::int32_t> heardColumns(2 * std::size_t{columns} + 1, 7);
            if (columnsOfAnySeries(heardView, series, t0, t1, columns, heardColumns.data()) == SONBIT_CONVERTED) {
                for (std::uint32_t x = 0; x < 2 * columns; ++x)
                    check(heardColumns[x] >= -1 && heardColumns[x] <= 65535, "a heard column's values");
            }
            check(heardColumns[2 * std::size_t{columns}] == 7, "heard columns stay in their room");
            std::vector<float> heardSound(count + 1, 2.0f);
            const std::uint64_t heardGot = soundOfAnySeries(heardView, series, from, count, heardSound.data());
            check(heardGot <= count && heardSound[count] == 2.0f, "heard sound stays in its room");
            for (std::uint64_t i = 0; i < heardGot; ++i)
                check(heardSound[i] >= -1.0f && heardSound[i] <= 1.0f, "heard sound is in -1 to 1");
        }
        sonbit_view_free(heardView);
    }
    return 0;
}
