// The C API over the library: each call checks its arguments, runs the
// library's own functions and turns what they say into an outcome and a
// report. Nothing here throws out: a C caller cannot catch.
#include "sonbit/sonbit.h"

#include "batch/run.h"
#include "convert.h"
#include "encode.h"
#include "hardware.h"
#include "helpers.h"
#include "kernels/kernels.h"
#include "numbers.h"
#include "outcome.h"
#include "prepare.h"
#include "preview.h"
#include "stream.h"
#include "view.h"
#include "wav.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

// Puts a plain C interface over the C++ library. One-shot calls turn the caller's bytes into an
// image (the bytes plus one filler byte), check it, then convert, encode or measure it; results
// leave through a write callback or a malloc'd sonbit_buffer. What lasts between calls here lives
// in two handles: sonbit_conversion keeps a checked file with its prepared run, and sonbit_view
// keeps an opened file with the result of its last conversion, which the view's readers then look
// into. The caller's settings records pass through settingsOf, encodeSettingsOf and hearingOf
// before library code sees them, and most calls end in finish, which fills the report and hands
// back the outcome.
struct sonbit_conversion {
    // Owns its bytes when sonbit_convert made the copy; under sonbit_conversion_new it only
    // borrows the caller's. It must live as long as wav, which refers to these bytes.
    sonbit::FileImage image;
    sonbit::CheckedWav wav; // of image
    // Filled by prepareConversion from wav; the run, the stream size and the final index are all
    // taken from it.
    sonbit::PreparedConversion prepared;
    // Worked out once in makeConversion, so that a program can ask for the output's size before
    // any byte is written.
    std::uint64_t streamBytes = 0;
};

// One opened file and the result of its last conversion or encoding. A new run replaces the result
// but keeps the file, so the same file can be converted again and again with other settings.
struct sonbit_view {
    // Read at the first call after an unfilled open, once the caller has
    // written the bytes.
    mutable sonbit::ViewFile file;
    // False only between sonbit_view_open_unfilled and the first fileOf. Both this and file are
    // mutable because sonbit_view_describe takes a const view and may be the call that does the
    // late reading.
    mutable bool filled = true;
    // sonbit_view_lines and sonbit_view_stream hand out pointers into this record, so those
    // pointers last until the next conversion or encoding on the view, or until it is freed.
    sonbit::ViewResult result;
};

namespace {

using namespace sonbit;

// The public header spells these two numbers out again for C callers; if either side changed
// alone, images made by a caller would no longer match what checkImage is given, so the build
// stops instead.
static_assert(SONBIT_FILE_SIZE_MAX == imageFileMax && SONBIT_IMAGE_FILLER == fillerByte,
              "the header's limits are the library's");

// The limit leaves room for the filler: the largest file accepted by this wording has 2^31 - 2 =
// 2147483646 bytes, and its image 2147483647, the largest std::int32_t, which is the type image
// lengths are cast to below.
constexpr const char* fileTooLarge = "a file of 2^31 - 1 bytes or more";

// The value of an enum as the caller passed it: a C caller may pass any
// int, which must not be loaded as the enum itself (so by reference, read
// as bytes).
template <typename Enum> std::int64_t rawOf(const Enum& value)
{
    // Copying the bytes into the underlying integer gives the caller's number even when no
    // enumerator has it. Range checks have to be made on this result and not on the enum.
    std::underlying_type_t<Enum> raw{};
    static_assert(sizeof raw == sizeof value);
    std::memcpy(&raw, &value, sizeof raw);
    return static_cast<std::int64_t>(raw);
}

// Gives the view's file, first reading it if the view was opened unfilled. Reach the file through
// here and not through view.file, or an unfilled view shows fields that were never read from its
// bytes. The first call writes to the view although it is const, so it must not run beside another
// use of the same view.
const ViewFile& fileOf(const sonbit_view& view)
{
    if (!view.filled) {
        // Taken before the assignment below, which replaces the whole of view.file. The image is
        // moved, not copied, so the bytes that the caller wrote stay in the one allocation.
        const std::int32_t length = view.file.length;
        view.file = openView(std::move(view.file.image), length);
        // Set after openView has returned, so later calls give the file as it was read here and do
        // not look at the bytes again.
        view.filled = true;
    }
    return view.file;
}

// Guards the casts to PlotSeries in sonbit_view_columns and sonbit_view_sound: numbers from 0 to
// plotSeriesCount - 1 pass, and a negative number is turned away before the unsigned comparison
// could make it a large one.
bool isSeries(const sonbit_series& series)
{
    const std::int64_t raw = rawOf(series);
    return raw >= 0 && static_cast<std::uint64_t>(raw) < plotSeriesCount;
}

// A cast by number, so the library's Outcome and the public sonbit_outcome must keep the same
// values in the same order. An outcome added to one has to be added to the other.
sonbit_outcome toApi(Outcome outcome)
{
    return static_cast<sonbit_outcome>(outcome);
}

// The common exit: fills the report, if the caller wants one, and returns the outcome so that a
// check can refuse in one statement. Left at its default, the reason becomes an empty string, so a
// report used before does not keep its old text.
sonbit_outcome finish(sonbit_report* report, sonbit_outcome outcome, const std::string& reason = {},
                      int errorNumber = 0)
{
    if (report != nullptr) {
        report->outcome = outcome;
        report->error_number = errorNumber;
        // A long reason is cut to leave one byte for the terminator: a field of 8 bytes would keep
        // 7 of a reason of 10. The text in a report is therefore terminated whatever its length.
        const std::size_t kept = std::min(reason.size(), sizeof report->reason - 1);
        std::memcpy(report->reason, reason.data(), kept);
        report->reason[kept] = '\0';
    }
    return outcome;
}

// The sink's failure: ENOMEM from the buffer is no memory, anything else a
// refused write.
sonbit_outcome sinkFailure(sonbit_report* report, int error)
{
    if (error == ENOMEM)
        return finish(report, SONBIT_NO_MEMORY, "no memory for the output", error);
    // With an error of 0 there is no code to explain, so the reason stays empty and only the
    // outcome speaks.
    return finish(report, SONBIT_WRITE_ERROR, error != 0 ? "the output refused bytes" : "", error);
}

// NULL settings give a ConvertSettings as it is constructed. The name in the record is not carried
// over: makeConversion and sonbit_view_convert take it themselves.
ConvertSettings settingsOf(const sonbit_settings* settings)
{
    ConvertSettings converted;
    if (settings != nullptr) {
        converted.pitch = pitchOrDefault(settings->pitch);
        converted.offset = settings->offset;
    }
    return converted;
}

// Everything a conversion needs, checked and had; the image stays the
// caller's or is the copy the conversion owns.
sonbit_outcome makeConversion(FileImage image, const sonbit_settings* settings, sonbit_conversion** out,
                              sonbit_report* report)
{
    *out = nullptr;
    // A failed new throws to the caller's catch, which reports no memory.
    auto* conversion = new sonbit_conversion;
    // Moved into its final place before the check, because checkImage makes wav refer to the image
    // it is given. Checking first and moving afterwards would tie wav to the local parameter.
    conversion->image = std::move(image);
    std::string reason;
    const char* name = settings != nullptr && settings->name != nullptr ? settings->name : "in.wav";
    const Outcome checked = checkImage(conversion->image.length, conversion->image, conversion->wav, &reason, name);
    if (checked != Outcome::converted) {
        // On both failure paths the half-made conversion is deleted here and the caller's pointer
        // stays NULL, so there is nothing for the caller to free after a refusal.
        delete conversion;
        return finish(report, toApi(checked), reason);
    }
    const ConvertSettings converted = settingsOf(settings);
    if (!prepareConversion(conversion->wav, converted, conversion->prepared)) {
        delete conversion;
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
    // Needs the prepared conversion, so it comes after prepareConversion. The pointer is handed
    // out only once this last field is filled.
    conversion->streamBytes = streamBytesOf(conversion->prepared);
    *out = conversion;
    return finish(report, SONBIT_CONVERTED);
}

// A file's bytes as a checked image, for the calls that encode. It stays
// where it is made: wav points into it.
struct Checked {
    Checked() = default;
    // Deleting the copies also keeps the compiler from adding moves, so wav cannot be carried away
    // from the image it points into. A Checked is declared where it is used and passed by
    // reference.
    Checked(const Checked&) = delete;
    Checked& operator=(const Checked&) = delete;
    FileImage image;
    CheckedWav wav;
};

// Checks file.image, which the caller must have filled, either borrowed or copied. On success the
// report is left untouched, since the caller still has steps that can fail and finishes the report
// itself.
sonbit_outcome checkedImage(const char* name, Checked& file, sonbit_report* report)
{
    std::string reason;
    const Outcome checked =
        checkImage(file.image.length, file.image, file.wav, &reason, name != nullptr ? name : "in.wav");
    if (checked != Outcome::converted)
        return finish(report, toApi(checked), reason);
    return SONBIT_CONVERTED;
}

// Copies the caller's bytes into an image first, as a plain file has no filler byte after it. The
// size is refused before any memory is asked for, so a file that is too large gives a read error
// and not a lack of memory.
sonbit_outcome checkedFile(const uint8_t* wav, size_t size, const char* name, Checked& file, sonbit_report* report)
{
    if (size > imageFileMax)
        return finish(report, SONBIT_READ_ERROR, fileTooLarge);
    if (imageFromBytes(file.image, wav, size) == 0)
        return finish(report, SONBIT_NO_MEMORY, "no memory for the file");
    return checkedImage(name, file, report);
}

// The encoding's settings, or why they cannot be used.
std::string encodeSettingsOf(const sonbit_encoding& encoding, EncodeSettings& settings)
{
    // Has to come before the mapping below, which takes every number but the optimal one for
    // greedy: without this check an encoder of 7 would quietly encode as greedy.
    if (encoding.encoder != SONBIT_ENCODER_GREEDY && encoding.encoder != SONBIT_ENCODER_OPTIMAL)
        return "an encoder that is greedy (0) or optimal (1)";
    settings.pitch = pitchOrDefault(encoding.pitch);
    settings.offset = encoding.offset;
    settings.encoder = encoding.encoder == SONBIT_ENCODER_OPTIMAL ? Encoder::optimal : Encoder::greedy;
    // The flags are C ints and any value but 0 switches them on; the same goes for loop and trim
    // below.
    settings.gainAuto = encoding.gain_auto != 0;
    settings.gainDecibels = encoding.gain_db;
    settings.lowpassHertz = encoding.lowpass_hz;
    settings.startIndex = encoding.start_index;
    settings.endIndex = encoding.end_index;
    settings.loop = encoding.loop != 0;
    settings.trim = encoding.trim != 0;
    // Run last, over the filled settings, because it judges them as a whole. An empty string means
    // that they can be used, and callers test for just that.
    return settingsProblem(settings);
}

// Runs one conversion or encoding on the view and keeps what it gave in view->result. Callers pass
// settings that have already been checked; result and report may both be NULL.
sonbit_outcome viewRun(sonbit_view* view, const ViewSettings& wanted, sonbit_view_result* result, sonbit_report* report)
{
    try {
        view->result = ViewResult{}; // the last stream goes first
        view->result = runView(fileOf(*view), wanted);
    } catch (...) {
        // Whatever the throw left behind is dropped, so the view has no stream to show, and lines
        // is given the text of a failed conversion for sonbit_view_lines to return.
        view->result = ViewResult{};
        view->result.lines = "Read...\n" + std::string(outcomeLine(Outcome::noMemory)) + "\n";
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
    const ViewResult& r = view->result;
    // Filled for every outcome that runView returns, failures included; only the throw above
    // leaves the caller's record untouched.
    if (result != nullptr) {
        // The values below are matched to the record's fields by position, so a field added to
        // sonbit_view_result or sonbit_encoded in the header needs its value added here at the
        // same place. The final index goes into both records.
        const EncodeResult& e = r.encoded;
        *result = sonbit_view_result{r.outputRate,
                                     r.previewRate,
                                     r.finalIndex,
                                     r.flatSource ? 1 : 0,
                                     r.frames,
                                     r.samples,
                                     sonbit_encoded{e.gainDecibels, e.quality, r.outputRate, e.clipped, e.trimmedStart,
                                                    e.trimmedEnd, r.finalIndex, static_cast<int32_t>(e.encoder)},
                                     r.greedyQuality};
    }
    // The outcome and reason come from the run itself, so a file that cannot be converted reaches
    // the caller as an outcome and not as an error of this call.
    return finish(report, toApi(r.outcome), r.reason);
}

// The settings of an encoding (NULL: the defaults), checked before the
// file, then the file: the outcome that refuses either, or converted.
// A hearing's settings into settings: why when one is out of range.
std::string hearingOf(const sonbit_hearing* hearing, EncodeSettings& settings)
{
    // No hearing is not an error: output, centre and rateHertz keep the values EncodeSettings was
    // made with, which is how the calls without a hearing share the code of those with one.
    if (hearing == nullptr)
        return {};
    if (hearing->output != SONBIT_OUTPUT_LINEAR && hearing->output != SONBIT_OUTPUT_CHIP)
        return "an output that is linear (0) or chip (1)";
    // The number has been checked above, so all that is not chip here is linear. encodeSettingsOf
    // sets none of the three fields set here, so the two functions can fill the same settings in
    // either order.
    settings.output = hearing->output == SONBIT_OUTPUT_CHIP ? Output::chip : Output::linear;
    settings.centre = hearing->centre != 0;
    settings.rateHertz = hearing->rate_hz;
    return settingsProblem(settings);
}

// Used by the calls that measure or search and do not encode. Settings and file are both ready on
// SONBIT_CONVERTED, but the report is not yet filled then; the caller does that at its own end.
sonbit_outcome checkedEncoding(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                               EncodeSettings& settings, Checked& file, sonbit_report* report)
{
    sonbit_encoding defaults;
    // A NULL encoding is measured under the same defaults that a caller gets from
    // sonbit_encoding_init, so the two ways of asking for the defaults cannot drift apart.
    sonbit_encoding_init(&defaults);
    if (const std::string problem = encodeSettingsOf(encoding != nullptr ? *encoding : defaults, settings);
        !problem.empty())
        return finish(report, SONBIT_BAD_ARGUMENT, problem);
    return checkedFile(wav, size, encoding != nullptr ? encoding->name : nullptr, file, report);
}

// The prepared copy of a file into out (which the caller gave): every
// frame where span is null (an empty file's too), else the span's frames,
// faded. The copy is made straight into the caller's buffer: the file and
// the copy are all the memory the call holds.
sonbit_outcome preparedCopy(const uint8_t* wav, size_t size, int32_t channel, bool normalise, const sonbit_span* span,
                            sonbit_buffer* out, sonbit_report* report)
{
    *out = sonbit_buffer{nullptr, 0, 0};
    // Only the lower bound can be judged before the file is read. What writePrepared refuses later
    // comes back as a format error.
    if (channel < -1)
        return finish(report, SONBIT_BAD_ARGUMENT, "a channel from 0 (the first), or -1 to mix them all");
    if (size > imageFileMax)
        return finish(report, SONBIT_READ_ERROR, fileTooLarge);
    std::string error;
    PreparableWav layout;
    // Reads the layout from the caller's bytes where they stand; no image is made, because this
    // path never goes through checkImage.
    if (!readPreparable(wav, size, layout, error))
        return finish(report, SONBIT_FORMAT_ERROR, error);
    FrameSpan frames;
    if (span != nullptr) {
        const std::uint64_t held = framesOf(layout);
        // With 1000 frames held, from 999 to the end passes and gives one frame, while from 1000
        // to 2000 and from 10 to 10 are refused. Only the start is held against the file's length
        // here. An empty file holds 0 frames, so any span of it is refused.
        if (span->from >= span->to || span->from >= held)
            return finish(report, SONBIT_BAD_ARGUMENT,
                          "frames from " + std::to_string(span->from) + " to " +
                              (span->to == SONBIT_TO_END ? std::string("the end") : std::to_string(span->to)) +
                              " of a file of " + std::to_string(held) + ": none");
        frames = FrameSpan{span->from, span->to, span->fade_in, span->fade_out};
    }
    // Must be asked with the same layout and frames as writePrepared below: the buffer has exactly
    // this size, and the writer is given no size of its own.
    const std::size_t bytes = preparedSize(layout, frames);
    out->data = static_cast<uint8_t*>(std::malloc(bytes));
    if (out->data == nullptr)
        return finish(report, SONBIT_NO_MEMORY, "no memory for the copy");
    // Capacity is set once the memory is there and size only after the copy is complete, so size
    // never counts bytes that were not written.
    out->capacity = bytes;
    if (!writePrepared(layout, channel, normalise, out->data, error, frames)) {
        // Frees the memory and empties the caller's record, so a failed copy leaves nothing to
        // release.
        sonbit_buffer_free(out);
        return finish(report, SONBIT_FORMAT_ERROR, error);
    }
    out->size = bytes;
    return finish(report, SONBIT_CONVERTED);
}

} // namespace

extern "C" {

uint32_t sonbit_version_number(void)
{
    return SONBIT_VERSION_NUMBER;
}

const char* sonbit_version_string(void)
{
    return SONBIT_VERSION_STRING;
}

// Takes a plain number, unlike sonbit_outcome_line, so it can be compared directly. The comparison
// assumes that the outcomes are numbered without gaps from converted to bad argument; anything
// outside gives NULL.
const char* sonbit_outcome_name(int32_t outcome)
{
    return outcome >= SONBIT_CONVERTED && outcome <= SONBIT_BAD_ARGUMENT ? outcomeName(static_cast<Outcome>(outcome))
                                                                         : nullptr;
}

// Never NULL for a number out of range, as sonbit_outcome_name is: it falls back to the read
// error's line, so the result can be printed without a check.
const char* sonbit_outcome_line(sonbit_outcome outcome)
{
    const std::int64_t raw = rawOf(outcome);
    return raw >= SONBIT_CONVERTED && raw <= SONBIT_BAD_ARGUMENT ? outcomeLine(static_cast<Outcome>(raw))
                                                                 : outcomeLine(Outcome::readError);
}

// A sonbit_write_fn whose context is a sonbit_buffer, used by the calls that write to a buffer. It
// returns 0 or an errno value, and its ENOMEM is what sinkFailure turns into a memory outcome.
int sonbit_buffer_write(void* context, const uint8_t* bytes, size_t count)
{
    auto* buffer = static_cast<sonbit_buffer*>(context);
    if (count == 0)
        return 0; // nothing to copy, and bytes may be NULL
    // Keeps the sums below from wrapping round: a wrapped sum would look small, skip the growth
    // and let the copy run past the block.
    if (count > SIZE_MAX - buffer->size)
        return ENOMEM;
    if (buffer->size + count > buffer->capacity) {
        // Growth starts at 4096 and doubles, which keeps many small writes from each moving the
        // block. An empty buffer given 5000 bytes goes to 4096, then 8192; 4000 more make 9000,
        // and it grows to 16384. Where doubling would overflow, it takes just the size needed.
        size_t capacity = buffer->capacity < 4096 ? 4096 : buffer->capacity;
        while (capacity < buffer->size + count)
            capacity = capacity > SIZE_MAX / 2 ? buffer->size + count : capacity * 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block in
        // place: the buffer still owns it and its bytes, and sonbit_buffer_free still releases
        // them.
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer->data, capacity));
        if (grown == nullptr)
            return ENOMEM;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->data + buffer->size, bytes, count);
    buffer->size += count;
    return 0;
}

// Releases the bytes, not the record itself, and empties the record, so a second call frees a null
// pointer, which does nothing. Since it uses free, a buffer's data has to come from malloc or
// realloc.
void sonbit_buffer_free(sonbit_buffer* buffer)
{
    if (buffer == nullptr)
        return;
    std::free(buffer->data);
    *buffer = sonbit_buffer{nullptr, 0, 0};
}

// No text means the default pitch, while sonbit_offset_from_text and sonbit_str2num give 0 for it.
int32_t sonbit_pitch_from_text(const char* text)
{
    return text == nullptr ? defaultPitch : pitchFromText(text);
}

int32_t sonbit_offset_from_text(const char* text)
{
    return text == nullptr ? 0 : offsetFromText(text);
}

int32_t sonbit_str2num(const char* text, int8_t mode)
{
    return text == nullptr ? 0 : str2num(text, mode);
}

// The image is borrowed, not copied, so the conversion is tied to the caller's memory. *conversion
// is set to NULL before the image is looked at, so it is NULL after every refusal but that of a
// NULL conversion itself.
sonbit_outcome sonbit_conversion_new(const uint8_t* image, size_t length, const sonbit_settings* settings,
                                     sonbit_conversion** conversion, sonbit_report* report)
{
    if (conversion == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no place for the conversion");
    *conversion = nullptr;
    // The length counts the filler: a file of 100 bytes comes as 101 with 0x20 last, and an empty
    // file as that one byte. The upper bound is also what lets the length be cast to std::int32_t
    // below.
    if (image == nullptr || length == 0 || length > imageFileMax + 1 || image[length - 1] != fillerByte)
        return finish(report, SONBIT_BAD_ARGUMENT, "an image is the file's bytes and one filler byte 0x20");
    try {
        return makeConversion(borrowedImage(image, static_cast<std::int32_t>(length)), settings, conversion, report);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
}

sonbit_outcome sonbit_conversion_run(sonbit_conversion* conversion, sonbit_write_fn write, void* context,
                                     sonbit_report* report)
{
    if (conversion == nullptr || write == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no conversion or no sink");
    // The sink lives for this call only and its error starts at 0; after a failed run it holds the
    // code that sinkFailure reports.
    ByteSink sink{write, context, 0};
    try {
        if (!runConversion(conversion->prepared, sink))
            return sinkFailure(report, sink.error);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
    return finish(report, SONBIT_CONVERTED);
}

// 0 for no conversion, where sonbit_conversion_final_index gives -1, as 0 is itself a valid index.
uint64_t sonbit_conversion_stream_size(const sonbit_conversion* conversion)
{
    return conversion == nullptr ? 0 : conversion->streamBytes;
}

int32_t sonbit_conversion_final_index(const sonbit_conversion* conversion)
{
    return conversion == nullptr ? -1 : finalIndexOf(conversion->prepared);
}

void sonbit_conversion_free(sonbit_conversion* conversion)
{
    delete conversion;
}

// sonbit_conversion_new and sonbit_conversion_run in one call, but on a copy of the file. wav may
// be NULL when size is 0, and the empty file is then judged like any other.
sonbit_outcome sonbit_convert(const uint8_t* wav, size_t size, const sonbit_settings* settings, sonbit_write_fn write,
                              void* context, sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || write == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file or no sink");
    try {
        FileImage image;
        if (size > imageFileMax)
            return finish(report, SONBIT_READ_ERROR, fileTooLarge);
        if (imageFromBytes(image, wav, size) == 0)
            return finish(report, SONBIT_NO_MEMORY, "no memory for the file");
        sonbit_conversion* conversion = nullptr;
        // The copy moves into the conversion, which owns it from here. On failure the report
        // already says why and no conversion exists, so the outcome is passed on as it is.
        const sonbit_outcome made = makeConversion(std::move(image), settings, &conversion, report);
        if (made != SONBIT_CONVERTED)
            return made;
        const sonbit_outcome ran = sonbit_conversion_run(conversion, write, context, report);
        // Freed whether the run succeeded or not. The run has filled the report by then and its
        // outcome is kept in ran.
        sonbit_conversion_free(conversion);
        return ran;
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
}

// The record is overwritten, not freed: a buffer that still holds an earlier result must be freed
// first. If the run fails part way, the bytes written so far stay in the buffer and are the
// caller's to free.
sonbit_outcome sonbit_convert_to_buffer(const uint8_t* wav, size_t size, const sonbit_settings* settings,
                                        sonbit_buffer* stream, sonbit_report* report)
{
    if (stream == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no buffer");
    *stream = sonbit_buffer{nullptr, 0, 0};
    return sonbit_convert(wav, size, settings, sonbit_buffer_write, stream, report);
}

namespace {

// The header's fields of the file's size bytes at wav.
sonbit_header headerFields(const uint8_t* wav, size_t size)
{
    // A field that does not lie wholly within the file reads as 0. In a file of 30 bytes the
    // sample rate at 24 to 27 is read, but the bits per sample at 34 would need 36 bytes and give
    // 0.
    const auto le16 = [&](size_t at) { return at + 2 <= size ? readLe16(wav + at) : std::uint16_t{0}; };
    const auto le32 = [&](size_t at) { return at + 4 <= size ? readLe32(wav + at) : std::uint32_t{0}; };
    // Read at fixed places without walking the chunks, so a file that the check refuses still
    // shows what stands there. The order is that of sonbit_header's fields, not of the bytes.
    return sonbit_header{le16(20), le16(22), le32(24), le16(34), le32(16)};
}

// Whether the tool converts the image's file, and why not.
sonbit_outcome imageVerdict(const FileImage& image, sonbit_report* report)
{
    CheckedWav wav;
    std::string reason;
    const Outcome checked = checkImage(image.length, image, wav, &reason);
    return finish(report, toApi(checked), reason);
}

} // namespace

// Answers two things: the header's fields, and in the outcome whether the file would convert. The
// fields are filled before the size and the check are looked at, so they are there for a refused
// file too; only a NULL argument leaves the record unset.
sonbit_outcome sonbit_read_header(const uint8_t* wav, size_t size, sonbit_header* header, sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || header == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file or no header");
    *header = headerFields(wav, size);
    if (size > imageFileMax)
        return finish(report, SONBIT_READ_ERROR, fileTooLarge);
    try {
        FileImage image;
        if (imageFromBytes(image, wav, size) == 0)
            return finish(report, SONBIT_NO_MEMORY, "no memory for the file");
        return imageVerdict(image, report);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the file");
    }
}

// The same answers as sonbit_read_header without the copy. The fields are read from length - 1
// bytes, so that the filler is never taken for a byte of a short file.
sonbit_outcome sonbit_read_header_image(const uint8_t* image, size_t length, sonbit_header* header,
                                        sonbit_report* report)
{
    if (image == nullptr || length == 0 || length > imageFileMax + 1 || image[length - 1] != fillerByte ||
        header == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "an image is the file's bytes and one filler byte 0x20");
    *header = headerFields(image, length - 1);
    try {
        return imageVerdict(borrowedImage(image, static_cast<std::int32_t>(length)), report);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the file");
    }
}

// The count is checked before the signature, as startsAsWav is asked about wavSignatureLength
// bytes; fewer bytes, or NULL, simply are not a WAV file.
int sonbit_is_wav(const uint8_t* bytes, size_t count)
{
    static_assert(SONBIT_WAV_SIGNATURE_SIZE == wavSignatureLength, "one signature length");
    return bytes != nullptr && count >= wavSignatureLength && startsAsWav(bytes, wavSignatureLength) ? 1 : 0;
}

// Writes one level for each bit, so levels needs room for 8 x size of them: 3 bytes give 24
// levels. Returns the index after the last bit, which can serve as the start for the bytes that
// follow. A start out of range gives -1 and writes nothing.
int32_t sonbit_decode_from(const uint8_t* stream, size_t size, int32_t start, uint16_t* levels)
{
    if (start < indexMin || start > indexMax)
        return -1;
    DeltaDecoder decoder;
    decoder.levelIndex = start;
    // With no stream or no place for the levels nothing is decoded and the start comes back
    // unchanged.
    if (stream == nullptr || levels == nullptr)
        return decoder.levelIndex;
    // Counted in 64 bits because a stream has eight times as many bits as bytes: 2^29 bytes are
    // already 2^32 bits, one more than a 32-bit counter can hold.
    for (std::uint64_t i = 0; i < 8 * std::uint64_t{size}; ++i)
        levels[i] = static_cast<uint16_t>(decodeBit(decoder, streamBit(stream, i)));
    return decoder.levelIndex;
}

int32_t sonbit_decode(const uint8_t* stream, size_t size, uint16_t* levels)
{
    return sonbit_decode_from(stream, size, indexStart, levels);
}

// Follows the index alone, a byte at a time, where no levels are wanted. Unlike sonbit_decode_from
// it does not refuse a start out of range but moves it to the nearest valid index. A NULL stream
// gives that index back.
int32_t sonbit_stream_index_from(const uint8_t* stream, size_t size, int32_t start)
{
    std::int32_t index = std::clamp(start, indexMin, indexMax);
    for (size_t i = 0; stream != nullptr && i < size; ++i)
        index = indexAfterByte(index, stream[i]);
    return index;
}

int32_t sonbit_stream_index(const uint8_t* stream, size_t size)
{
    return sonbit_stream_index_from(stream, size, indexStart);
}

uint64_t sonbit_preview_stream_max(void)
{
    return maxStreamBytes;
}

// The other preview calls on a stream, with or without a buffer, lead to sonbit_preview_wav_heard,
// some of them through here, so its checks are the one place where the arguments' ranges are held.
sonbit_outcome sonbit_preview_wav_from(const uint8_t* stream, size_t size, uint32_t rate, int32_t startIndex,
                                       sonbit_write_fn write, void* context, sonbit_report* report)
{
    return sonbit_preview_wav_heard(stream, size, rate, startIndex, SONBIT_OUTPUT_LINEAR, write, context, report);
}

// The buffer is emptied before the other arguments are checked, so a refusal leaves it empty. It
// is not freed, so an earlier result has to be freed by the caller.
sonbit_outcome sonbit_preview_wav_to_buffer_heard(const uint8_t* stream, size_t size, uint32_t rate, int32_t startIndex,
                                                  int32_t output, sonbit_buffer* wav, sonbit_report* report)
{
    if (wav == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no buffer");
    *wav = sonbit_buffer{nullptr, 0, 0};
    return sonbit_preview_wav_heard(stream, size, rate, startIndex, output, sonbit_buffer_write, wav, report);
}

// All arguments are checked before the sink is made, so a refused call has written nothing to the
// caller's output.
sonbit_outcome sonbit_preview_wav_heard(const uint8_t* stream, size_t size, uint32_t rate, int32_t startIndex,
                                        int32_t output, sonbit_write_fn write, void* context, sonbit_report* report)
{
    if ((stream == nullptr && size > 0) || write == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no stream or no sink");
    if (output != SONBIT_OUTPUT_LINEAR && output != SONBIT_OUTPUT_CHIP)
        return finish(report, SONBIT_BAD_ARGUMENT, "an output that is linear (0) or chip (1)");
    if (startIndex < indexMin || startIndex > indexMax)
        return finish(report, SONBIT_BAD_ARGUMENT, "a start index from 0 to 63");
    if (rate < 1 || rate > previewRateMax)
        return finish(report, SONBIT_RATE_ERROR,
                      "not a whole number of samples per second from 1 to " + std::to_string(previewRateMax));
    // Bounded here because a WAV file's sizes are 32-bit fields. sonbit_view_preview holds its
    // stream to the same limit, and sonbit_preview_stream_max tells callers what it is.
    if (size > maxStreamBytes)
        return finish(report, SONBIT_TOO_LARGE,
                      "a stream of more than " + std::to_string(maxStreamBytes) +
                          " bytes: its preview would pass the 4 GiB that a WAV file can hold");
    ByteSink sink{write, context, 0};
    if (!previewWav(stream, size, rate, sink, startIndex, output == SONBIT_OUTPUT_CHIP ? Output::chip : Output::linear))
        return sinkFailure(report, sink.error);
    return finish(report, SONBIT_CONVERTED);
}

uint32_t sonbit_cores_given(void)
{
    return coresGiven();
}

int sonbit_preview_recognise(const uint8_t* head, size_t size, uint64_t fileSize)
{
    return head != nullptr && looksLikePreview(head, size, fileSize) ? 1 : 0;
}

sonbit_outcome sonbit_preview_wav(const uint8_t* stream, size_t size, uint32_t rate, sonbit_write_fn write,
                                  void* context, sonbit_report* report)
{
    return sonbit_preview_wav_from(stream, size, rate, indexStart, write, context, report);
}

sonbit_outcome sonbit_preview_wav_to_buffer_from(const uint8_t* stream, size_t size, uint32_t rate, int32_t startIndex,
                                                 sonbit_buffer* wav, sonbit_report* report)
{
    if (wav == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no buffer");
    *wav = sonbit_buffer{nullptr, 0, 0};
    return sonbit_preview_wav_from(stream, size, rate, startIndex, sonbit_buffer_write, wav, report);
}

sonbit_outcome sonbit_preview_wav_to_buffer(const uint8_t* stream, size_t size, uint32_t rate, sonbit_buffer* wav,
                                            sonbit_report* report)
{
    return sonbit_preview_wav_to_buffer_from(stream, size, rate, indexStart, wav, report);
}

// Passes no span, which means every frame and lets an empty file through, whereas
// sonbit_prepare_span refuses an empty file because no frame lies in any span of it.
sonbit_outcome sonbit_prepare(const uint8_t* wav, size_t size, int32_t channel, int normalise, sonbit_buffer* out,
                              sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || out == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file or no buffer");
    return preparedCopy(wav, size, channel, normalise != 0, nullptr, out, report);
}

// The default span is the whole file, from 0 to SONBIT_TO_END, of the first channel, with no
// levelling and no fades. A record that is merely zeroed would not do: its from and to are equal,
// which is refused as no frames.
void sonbit_span_init(sonbit_span* span)
{
    if (span != nullptr)
        *span = sonbit_span{0, 0, 0, SONBIT_TO_END, 0, 0};
}

// Channel and levelling are taken from the span, and the span goes along as well for its frames
// and fades.
sonbit_outcome sonbit_prepare_span(const uint8_t* wav, size_t size, const sonbit_span* span, sonbit_buffer* out,
                                   sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || out == nullptr || span == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file, no span or no buffer");
    return preparedCopy(wav, size, span->channel, span->normalise != 0, span, out, report);
}

// A span without fades, for callers who do not want to fill a record.
sonbit_outcome sonbit_prepare_region(const uint8_t* wav, size_t size, int32_t channel, int normalise, uint64_t from,
                                     uint64_t to, sonbit_buffer* out, sonbit_report* report)
{
    const sonbit_span span{channel, normalise, from, to, 0, 0};
    return sonbit_prepare_span(wav, size, &span, out, report);
}

// Returns 1 when the file holds a loop that lies within its frames. A loop whose end is past them
// is still written to *loop, but the result is 0, so the result has to be tested before the record
// is used.
int sonbit_read_loop(const uint8_t* wav, size_t size, sonbit_loop* loop)
{
    std::string error;
    PreparableWav layout;
    if (wav == nullptr || loop == nullptr || size > imageFileMax || !readPreparable(wav, size, layout, error))
        return 0;
    const std::uint64_t frames = framesOf(layout);
    // Writers that give the frame count as the last frame played (one
    // past it) mean the loop to the end.
    if (layout.loopEnd == frames + 1 && layout.loopStart < frames)
        layout.loopEnd = frames;
    // An end of 0 stands for no loop, as the end is one past the last frame played and no loop
    // that plays anything can end at 0. *loop is left as it was.
    if (layout.loopEnd == 0)
        return 0;
    *loop = sonbit_loop{layout.loopStart, layout.loopEnd};
    return layout.loopEnd <= frames ? 1 : 0;
}

double sonbit_table_rate(int32_t table, int32_t index)
{
    return tableRate(table, index);
}

const char* sonbit_rate_table_name(int32_t table)
{
    return rateTableName(table);
}

sonbit_outcome sonbit_rate_from_text(const char* text, double maxHz, sonbit_rate* rate, sonbit_report* report)
{
    // Written as a negated comparison so that a maxHz that is not a number is refused too; maxHz
    // <= 0 would be false for it and let it through.
    if (text == nullptr || rate == nullptr || !(maxHz > 0))
        return finish(report, SONBIT_BAD_ARGUMENT, "no text, no record or no largest rate");
    RateChoice choice;
    std::string why;
    if (!rateFromText(text, maxHz, choice, why))
        return finish(report, SONBIT_BAD_ARGUMENT, why);
    *rate = sonbit_rate{choice.hz, choice.table, choice.index, choice.named ? 1 : 0};
    return finish(report, SONBIT_CONVERTED);
}

int32_t sonbit_pitch_for_rate(uint32_t sourceRate, double hz)
{
    return pitchForRate(sourceRate, hz);
}

// Copes without a report: the outcome is the only answer. A file that cannot be converted still
// opens, and its failure shows when it is converted.
sonbit_outcome sonbit_view_open(const uint8_t* wav, size_t size, sonbit_view** view)
{
    if (view == nullptr)
        return SONBIT_BAD_ARGUMENT;
    *view = nullptr;
    if (wav == nullptr && size > 0)
        return SONBIT_BAD_ARGUMENT;
    try {
        // A file too large for an image opens empty, and converts to the
        // tool's read error with why.
        *view = new sonbit_view{openView(wav, size), true, {}};
        return SONBIT_CONVERTED;
    } catch (...) {
        return SONBIT_NO_MEMORY;
    }
}

// Lets the caller read a file straight into the view's own memory instead of having it copied. The
// caller writes size bytes at *bytes before the next call on the view, as that call may read them.
// *bytes is NULL on SONBIT_CONVERTED when the size is too large or the image could not be had, so
// it has to be tested as well.
sonbit_outcome sonbit_view_open_unfilled(size_t size, sonbit_view** view, uint8_t** bytes)
{
    if (view == nullptr || bytes == nullptr)
        return SONBIT_BAD_ARGUMENT;
    *view = nullptr;
    *bytes = nullptr;
    try {
        auto* made = new sonbit_view;
        made->filled = false;
        if (size <= imageFileMax && allocateImage(made->file.image, static_cast<std::int32_t>(size) + 1)) {
            // The length includes the filler, which is put in place now: the caller writes bytes 0
            // to size - 1 and has no need to know of the one after them.
            made->file.length = static_cast<std::int32_t>(size) + 1;
            made->file.image.data[size] = fillerByte;
            *bytes = made->file.image.data.get();
        }
        *view = made;
        return SONBIT_CONVERTED;
    } catch (...) {
        return SONBIT_NO_MEMORY;
    }
}

void sonbit_view_free(sonbit_view* view)
{
    delete view;
}

// Tells what the file is without converting it. For a view opened unfilled this may be the call
// that reads the bytes.
sonbit_outcome sonbit_view_describe(const sonbit_view* view, sonbit_view_file* file, sonbit_report* report)
{
    if (view == nullptr || file == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no view or no record");
    const ViewFile& f = fileOf(*view);
    *file = sonbit_view_file{};
    file->header = sonbit_header{f.formatTag, f.channels, f.sampleRate, f.bitsPerSample, f.formatSize};
    file->is_wav = f.isWav ? 1 : 0;
    file->preparable = f.preparable ? 1 : 0;
    // The outcome is converted even for a file that cannot be prepared; the report's reason then
    // carries the file's prepareError text, so a reason beside this outcome is not a failure of
    // the call.
    return finish(report, SONBIT_CONVERTED, f.prepareError);
}

// Converts with the tool's own settings and leaves wanted.encoding as it is constructed;
// sonbit_view_encode_heard is the call that fills it. Settings may be NULL, and the limit on
// memory is passed on to runView.
sonbit_outcome sonbit_view_convert(sonbit_view* view, const sonbit_settings* settings, uint64_t memoryLimit,
                                   sonbit_view_result* result, sonbit_report* report)
{
    if (view == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no view");
    try {
        ViewSettings wanted;
        const ConvertSettings converted = settingsOf(settings);
        wanted.pitch = converted.pitch;
        wanted.offset = converted.offset;
        wanted.memoryMax = memoryLimit;
        if (settings != nullptr && settings->name != nullptr)
            wanted.name = settings->name;
        return viewRun(view, wanted, result, report);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
}

sonbit_outcome sonbit_view_encode(sonbit_view* view, const sonbit_encoding* encoding, uint64_t memoryLimit,
                                  sonbit_view_result* result, sonbit_report* report)
{
    return sonbit_view_encode_heard(view, encoding, nullptr, memoryLimit, result, report);
}

// Both records are checked before viewRun, so bad settings are refused with the view's last result
// still in place. hearing may be NULL; when given, it is read for the settings and written with
// the answers.
sonbit_outcome sonbit_view_encode_heard(sonbit_view* view, const sonbit_encoding* encoding, sonbit_hearing* hearing,
                                        uint64_t memoryLimit, sonbit_view_result* result, sonbit_report* report)
{
    if (view == nullptr || encoding == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no view or no encoding");
    try {
        ViewSettings wanted;
        if (const std::string problem = encodeSettingsOf(*encoding, wanted.encoding); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        if (const std::string problem = hearingOf(hearing, wanted.encoding); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        // Pitch and offset stand twice in the view's settings, in the encoding and beside it. Both
        // are set from the checked encoding so that they agree.
        wanted.pitch = wanted.encoding.pitch;
        wanted.offset = wanted.encoding.offset;
        wanted.memoryMax = memoryLimit;
        if (encoding->name != nullptr)
            wanted.name = encoding->name;
        const sonbit_outcome outcome = viewRun(view, wanted, result, report);
        // Written whatever the outcome, from the result that viewRun has just replaced. After a
        // failure they are the values that result holds, so the outcome decides whether they mean
        // anything.
        if (hearing != nullptr) {
            hearing->source_middle = view->result.sourceMiddle;
            hearing->final_index = view->result.finalIndex;
        }
        return outcome;
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the conversion");
    }
}

// The text belongs to the view and is not to be freed; copy it if it has to outlast the next run.
// No view gives an empty string, so the result can always be printed.
const char* sonbit_view_lines(const sonbit_view* view)
{
    return view == nullptr ? "" : view->result.lines.c_str();
}

// Gives the bytes in place, not a copy. The size is set to 0 for no view, so a caller who looks at
// the size first never reads through the NULL.
const uint8_t* sonbit_view_stream(const sonbit_view* view, size_t* size)
{
    if (size != nullptr)
        *size = view == nullptr ? 0 : view->result.stream.size();
    return view == nullptr ? nullptr : view->result.stream.data();
}

// Makes a WAV file in memory from the view's last stream and copies it into the caller's buffer,
// so the buffer stays good after the view changes or is freed.
sonbit_outcome sonbit_view_preview(const sonbit_view* view, sonbit_buffer* wav, sonbit_report* report)
{
    if (view == nullptr || wav == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no view or no buffer");
    *wav = sonbit_buffer{nullptr, 0, 0};
    if (!view->result.converted)
        return finish(report, SONBIT_BAD_ARGUMENT, "no stream: the last conversion failed");
    if (view->result.stream.size() > maxStreamBytes)
        return finish(report, SONBIT_TOO_LARGE,
                      "a stream of more than " + std::to_string(maxStreamBytes) +
                          " bytes: its preview would pass the 4 GiB that a WAV file can hold");
    std::vector<std::uint8_t> made;
    try {
        made = viewPreview(view->result);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the preview");
    }
    // An empty vector means that the preview could not be had. It is tested here because
    // sonbit_buffer_write takes 0 bytes as a success and would leave the caller an empty file.
    if (made.empty())
        return finish(report, SONBIT_NO_MEMORY, "no memory for the preview");
    if (sonbit_buffer_write(wav, made.data(), made.size()) != 0)
        return finish(report, SONBIT_NO_MEMORY, "no memory for the preview");
    return finish(report, SONBIT_CONVERTED);
}

// The series is checked before it is cast to the library's enum. The difference is checked besides
// the two ends because it can overflow where they do not: from -1e308 to 1e308 is 2e308, more than
// a double holds.
sonbit_outcome sonbit_view_columns(const sonbit_view* view, sonbit_series series, double t0, double t1,
                                   uint32_t columns, int32_t* out)
{
    if (view == nullptr || out == nullptr || !isSeries(series))
        return SONBIT_BAD_ARGUMENT;
    // Every column's time is t0 + (t1 - t0) x part: each must be a number.
    if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(t1 - t0))
        return SONBIT_BAD_ARGUMENT;
    try {
        const std::vector<std::int32_t> values =
            plotColumns(view->result, static_cast<PlotSeries>(rawOf(series)), t0, t1, columns);
        // Values are computed into a vector first, so running out of memory while they are made
        // leaves out untouched. The caller's array must have room for all that plotColumns gives
        // for the asked columns.
        std::copy(values.begin(), values.end(), out);
        return SONBIT_CONVERTED;
    } catch (...) {
        return SONBIT_NO_MEMORY;
    }
}

// Returns how many samples were written to out. 0 stands for a bad argument and for no memory as
// well as for nothing to give, so a caller cannot tell these apart by the result.
uint64_t sonbit_view_sound(const sonbit_view* view, sonbit_series series, uint64_t from, uint64_t count, float* out)
{
    if (view == nullptr || out == nullptr || !isSeries(series))
        return 0;
    try {
        const std::vector<float> values =
            seriesSound(view->result, static_cast<PlotSeries>(rawOf(series)), from, count);
        std::copy(values.begin(), values.end(), out);
        return values.size();
    } catch (...) {
        return 0;
    }
}

const char* sonbit_encoder_name(int32_t encoder)
{
    return encoder == SONBIT_ENCODER_GREEDY ? "greedy" : encoder == SONBIT_ENCODER_OPTIMAL ? "optimal" : nullptr;
}

// Compares with the names that sonbit_encoder_name gives, so the two cannot disagree. The match is
// exact, case included; an unknown name or NULL gives -1, which encodeSettingsOf refuses.
int32_t sonbit_encoder_from_name(const char* name)
{
    for (const int32_t encoder : {SONBIT_ENCODER_GREEDY, SONBIT_ENCODER_OPTIMAL}) {
        if (name != nullptr && std::strcmp(name, sonbit_encoder_name(encoder)) == 0)
            return encoder;
    }
    return -1;
}

// Zeroes the record first, so the name is NULL, the gains and filter 0 and the switches off, and
// then sets what has another default. Start from here before setting fields of your own: a zeroed
// record would carry a real end index of 0 where SONBIT_NO_END_INDEX is wanted.
void sonbit_encoding_init(sonbit_encoding* encoding)
{
    if (encoding == nullptr)
        return;
    *encoding = sonbit_encoding{};
    encoding->pitch = defaultPitch;
    encoding->encoder = SONBIT_ENCODER_GREEDY;
    encoding->start_index = indexStart;
    encoding->end_index = SONBIT_NO_END_INDEX;
}

// Runs the checks that the encoding calls make before they look at a file. Passing is no promise
// for a given file: rateProblem needs the file's own header and is asked later.
sonbit_outcome sonbit_encoding_check(const sonbit_encoding* encoding, sonbit_report* report)
{
    if (encoding == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no encoding");
    EncodeSettings settings;
    const std::string problem = encodeSettingsOf(*encoding, settings);
    return finish(report, problem.empty() ? SONBIT_CONVERTED : SONBIT_BAD_ARGUMENT, problem);
}

// Settings that are missing or out of range give 0, the same as settings not at rest; use
// sonbit_encoding_check to tell them apart.
int sonbit_encoding_at_rest(const sonbit_encoding* encoding)
{
    EncodeSettings settings;
    return encoding != nullptr && encodeSettingsOf(*encoding, settings).empty() && encodingAtRest(settings) ? 1 : 0;
}

namespace {

// sonbit_encode's work on a file as the caller has it: its bytes to copy
// (image false) or an image to read in place.
sonbit_outcome encodeFrom(const uint8_t* bytes, size_t size, bool image, const sonbit_encoding* encoding,
                          sonbit_hearing* hearing, sonbit_buffer* stream, sonbit_encoded* encoded,
                          sonbit_report* report)
{
    // The test for NULL with a size lets NULL with size 0 through. As a plain file that is an
    // empty one; as an image it is refused below, since even an empty file's image has its filler
    // byte.
    if ((bytes == nullptr && size > 0) || encoding == nullptr || stream == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file, no encoding or no buffer");
    *stream = sonbit_buffer{nullptr, 0, 0};
    try {
        // The settings before the file: an argument error is one whatever file.
        EncodeSettings settings;
        if (const std::string problem = encodeSettingsOf(*encoding, settings); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        if (const std::string problem = hearingOf(hearing, settings); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        Checked file;
        sonbit_outcome checked = SONBIT_CONVERTED;
        if (image) {
            if (bytes == nullptr || size == 0 || size > imageFileMax + 1 || bytes[size - 1] != fillerByte)
                return finish(report, SONBIT_BAD_ARGUMENT, "an image is the file's bytes and one filler byte 0x20");
            // The image refers to the caller's memory, which must stay unchanged until this call
            // returns. It need not last longer, since the stream is made in memory of its own.
            file.image = borrowedImage(bytes, static_cast<std::int32_t>(size));
            checked = checkedImage(encoding->name, file, report);
        } else {
            checked = checkedFile(bytes, size, encoding->name, file, report);
        }
        if (checked != SONBIT_CONVERTED)
            return checked;
        // Asked only now because it weighs the settings against the file's header, which
        // checkImage has just read.
        if (const std::string problem = rateProblem(file.wav, settings); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        EncodeResult result;
        std::string reason;
        // The figures where they are asked for (encoded) or choose something.
        settings.measure = encoded != nullptr || settings.gainAuto || settings.encoder != Encoder::greedy;
        const Outcome outcome = encodeImage(file.wav, settings, result, reason);
        if (outcome != Outcome::converted)
            return finish(report, toApi(outcome), reason);
        // The encoder's own bytes, from malloc as a sonbit_buffer's are:
        // handed over, not copied.
        const std::size_t bytes = result.stream.size();
        *stream = sonbit_buffer{result.stream.release(), bytes, bytes};
        // Reached only after a successful encoding: on every earlier return the hearing's two
        // answers keep what the caller had in them, unlike in sonbit_view_encode_heard.
        if (hearing != nullptr) {
            hearing->source_middle = result.sourceMiddle;
            hearing->final_index = result.finalIndex;
        }
        if (encoded != nullptr)
            *encoded = sonbit_encoded{
                result.gainDecibels, result.quality,    result.outputRate, result.clipped,
                result.trimmedStart, result.trimmedEnd, result.finalIndex, static_cast<int32_t>(result.encoder)};
        return finish(report, SONBIT_CONVERTED);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the encoding");
    }
}

} // namespace

sonbit_outcome sonbit_encode(const uint8_t* wav, size_t size, const sonbit_encoding* encoding, sonbit_buffer* stream,
                             sonbit_encoded* encoded, sonbit_report* report)
{
    return encodeFrom(wav, size, false, encoding, nullptr, stream, encoded, report);
}

// The image form saves the copy of the file that sonbit_encode makes, at the price that the caller
// has to append the filler byte.
sonbit_outcome sonbit_encode_image(const uint8_t* image, size_t length, const sonbit_encoding* encoding,
                                   sonbit_buffer* stream, sonbit_encoded* encoded, sonbit_report* report)
{
    return encodeFrom(image, length, true, encoding, nullptr, stream, encoded, report);
}

const char* sonbit_output_name(int32_t output)
{
    return output == SONBIT_OUTPUT_LINEAR ? "linear" : output == SONBIT_OUTPUT_CHIP ? "chip" : nullptr;
}

// Same rule as sonbit_encoder_from_name: an exact match, or -1, which hearingOf and the preview
// calls refuse as an output.
int32_t sonbit_output_from_name(const char* name)
{
    for (const int32_t output : {SONBIT_OUTPUT_LINEAR, SONBIT_OUTPUT_CHIP}) {
        if (name != nullptr && std::strcmp(name, sonbit_output_name(output)) == 0)
            return output;
    }
    return -1;
}

// Output, centre and rate_hz are what hearingOf reads. source_middle and final_index are answers
// that an encoding fills in, so what they start as has no effect on it.
void sonbit_hearing_init(sonbit_hearing* hearing)
{
    if (hearing != nullptr)
        *hearing = sonbit_hearing{SONBIT_OUTPUT_LINEAR, 0, 32768, SONBIT_START_INDEX, 0};
}

sonbit_outcome sonbit_encode_heard(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                   sonbit_hearing* hearing, sonbit_buffer* stream, sonbit_encoded* encoded,
                                   sonbit_report* report)
{
    return encodeFrom(wav, size, false, encoding, hearing, stream, encoded, report);
}

sonbit_outcome sonbit_encode_image_heard(const uint8_t* image, size_t length, const sonbit_encoding* encoding,
                                         sonbit_hearing* hearing, sonbit_buffer* stream, sonbit_encoded* encoded,
                                         sonbit_report* report)
{
    return encodeFrom(image, length, true, encoding, hearing, stream, encoded, report);
}

sonbit_outcome sonbit_quality(const uint8_t* wav, size_t size, const sonbit_encoding* encoding, const uint8_t* stream,
                              size_t streamSize, double* decibels, sonbit_report* report)
{
    return sonbit_quality_heard(wav, size, encoding, nullptr, stream, streamSize, decibels, report);
}

// Measures a stream that already exists against the file, under the settings it is to be judged
// by; nothing is encoded. The figure is 0 after any refusal that follows the first check, so the
// outcome must be read to know a real 0.
sonbit_outcome sonbit_quality_heard(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                    const sonbit_hearing* hearing, const uint8_t* stream, size_t streamSize,
                                    double* decibels, sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || (stream == nullptr && streamSize > 0) || decibels == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file, no stream or no place for the figure");
    *decibels = 0;
    try {
        EncodeSettings settings;
        Checked file;
        // The hearing is filled in before the encoding, the other way round from encodeFrom. The
        // result is the same, but with both records wrong it is the hearing's fault that is
        // reported here.
        if (const std::string problem = hearingOf(hearing, settings); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        if (const sonbit_outcome checked = checkedEncoding(wav, size, encoding, settings, file, report);
            checked != SONBIT_CONVERTED)
            return checked;
        if (const std::string problem = rateProblem(file.wav, settings); !problem.empty())
            return finish(report, SONBIT_BAD_ARGUMENT, problem);
        *decibels = streamQuality(file.wav, settings, stream, streamSize).decibels;
        return finish(report, SONBIT_CONVERTED);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the measure");
    }
}

// Gives the bounds that gainSearchRange finds for this file and these settings. Both are set to 0
// before the work starts, so a refused file leaves an empty range and not old numbers.
sonbit_outcome sonbit_gain_search_range(const uint8_t* wav, size_t size, const sonbit_encoding* encoding, double* lowDb,
                                        double* highDb, sonbit_report* report)
{
    if ((wav == nullptr && size > 0) || lowDb == nullptr || highDb == nullptr)
        return finish(report, SONBIT_BAD_ARGUMENT, "no file or no place for the range");
    *lowDb = *highDb = 0;
    try {
        EncodeSettings settings;
        Checked file;
        if (const sonbit_outcome checked = checkedEncoding(wav, size, encoding, settings, file, report);
            checked != SONBIT_CONVERTED)
            return checked;
        gainSearchRange(file.wav, settings, *lowDb, *highDb);
        return finish(report, SONBIT_CONVERTED);
    } catch (...) {
        return finish(report, SONBIT_NO_MEMORY, "no memory for the search");
    }
}

const char* sonbit_kernels(void)
{
    return batch::selectKernels(true).name;
}

// Tells a caller that lays out these records by itself, as a binding in another language does,
// where each field lies in this build. A NULL field asks for the record's size; an unknown record
// or field gives -1. For example, "sonbit_buffer" with "data" gives 0, as data comes first.
int32_t sonbit_field_offset(const char* record, const char* field)
{
    struct Field {
        const char* record;
        const char* field; // nullptr: the record's size
        std::size_t offset;
    };
// The name and the size come from the same token, so an entry cannot name one record and measure
// another.
#define SONBIT_SIZE(r)                                                                                                 \
    Field                                                                                                              \
    {                                                                                                                  \
#r, nullptr, sizeof(r)                                                                                         \
    }
#define SONBIT_FIELD(r, f)                                                                                             \
    Field                                                                                                              \
    {                                                                                                                  \
#r, #f, offsetof(r, f)                                                                                         \
    }
    // Written by hand: a field added to a record in the header has to be added here too, or asking
    // for it gives -1. Records inside others have their place listed only as a whole, so a field
    // of encoded is found by adding its own offset within sonbit_encoded.
    static const Field fields[] = {
        SONBIT_SIZE(sonbit_buffer),
        SONBIT_FIELD(sonbit_buffer, data),
        SONBIT_FIELD(sonbit_buffer, size),
        SONBIT_FIELD(sonbit_buffer, capacity),
        SONBIT_SIZE(sonbit_report),
        SONBIT_FIELD(sonbit_report, outcome),
        SONBIT_FIELD(sonbit_report, error_number),
        SONBIT_FIELD(sonbit_report, reason),
        SONBIT_SIZE(sonbit_settings),
        SONBIT_FIELD(sonbit_settings, pitch),
        SONBIT_FIELD(sonbit_settings, offset),
        SONBIT_FIELD(sonbit_settings, name),
        SONBIT_SIZE(sonbit_header),
        SONBIT_FIELD(sonbit_header, format_tag),
        SONBIT_FIELD(sonbit_header, channels),
        SONBIT_FIELD(sonbit_header, sample_rate),
        SONBIT_FIELD(sonbit_header, bits_per_sample),
        SONBIT_FIELD(sonbit_header, format_size),
        SONBIT_SIZE(sonbit_encoding),
        SONBIT_FIELD(sonbit_encoding, pitch),
        SONBIT_FIELD(sonbit_encoding, offset),
        SONBIT_FIELD(sonbit_encoding, name),
        SONBIT_FIELD(sonbit_encoding, encoder),
        SONBIT_FIELD(sonbit_encoding, gain_auto),
        SONBIT_FIELD(sonbit_encoding, gain_db),
        SONBIT_FIELD(sonbit_encoding, lowpass_hz),
        SONBIT_FIELD(sonbit_encoding, start_index),
        SONBIT_FIELD(sonbit_encoding, end_index),
        SONBIT_FIELD(sonbit_encoding, loop),
        SONBIT_FIELD(sonbit_encoding, trim),
        SONBIT_SIZE(sonbit_hearing),
        SONBIT_FIELD(sonbit_hearing, output),
        SONBIT_FIELD(sonbit_hearing, centre),
        SONBIT_FIELD(sonbit_hearing, source_middle),
        SONBIT_FIELD(sonbit_hearing, final_index),
        SONBIT_FIELD(sonbit_hearing, rate_hz),
        SONBIT_SIZE(sonbit_encoded),
        SONBIT_FIELD(sonbit_encoded, gain_db),
        SONBIT_FIELD(sonbit_encoded, quality_db),
        SONBIT_FIELD(sonbit_encoded, output_rate),
        SONBIT_FIELD(sonbit_encoded, clipped),
        SONBIT_FIELD(sonbit_encoded, trimmed_start),
        SONBIT_FIELD(sonbit_encoded, trimmed_end),
        SONBIT_FIELD(sonbit_encoded, final_index),
        SONBIT_FIELD(sonbit_encoded, encoder_used),
        SONBIT_SIZE(sonbit_view_file),
        SONBIT_FIELD(sonbit_view_file, header),
        SONBIT_FIELD(sonbit_view_file, is_wav),
        SONBIT_FIELD(sonbit_view_file, preparable),
        SONBIT_SIZE(sonbit_view_result),
        SONBIT_FIELD(sonbit_view_result, output_rate),
        SONBIT_FIELD(sonbit_view_result, preview_rate),
        SONBIT_FIELD(sonbit_view_result, final_index),
        SONBIT_FIELD(sonbit_view_result, flat_source),
        SONBIT_FIELD(sonbit_view_result, frames),
        SONBIT_FIELD(sonbit_view_result, samples),
        SONBIT_FIELD(sonbit_view_result, encoded),
        SONBIT_FIELD(sonbit_view_result, greedy_quality_db),
        SONBIT_SIZE(sonbit_span),
        SONBIT_FIELD(sonbit_span, channel),
        SONBIT_FIELD(sonbit_span, normalise),
        SONBIT_FIELD(sonbit_span, from),
        SONBIT_FIELD(sonbit_span, to),
        SONBIT_FIELD(sonbit_span, fade_in),
        SONBIT_FIELD(sonbit_span, fade_out),
        SONBIT_SIZE(sonbit_loop),
        SONBIT_FIELD(sonbit_loop, start),
        SONBIT_FIELD(sonbit_loop, end),
        SONBIT_SIZE(sonbit_rate),
        SONBIT_FIELD(sonbit_rate, hz),
        SONBIT_FIELD(sonbit_rate, table),
        SONBIT_FIELD(sonbit_rate, index),
        SONBIT_FIELD(sonbit_rate, named),
    };
#undef SONBIT_SIZE
#undef SONBIT_FIELD
    if (record == nullptr)
        return -1;
    for (const Field& f : fields) {
        // Either both names are absent, which picks the size entry, or both are present and equal.
        // The test for a null f.field must come before strcmp, which cannot take the size entry's
        // null.
        const bool sameField =
            field == nullptr ? f.field == nullptr : f.field != nullptr && std::strcmp(field, f.field) == 0;
        if (std::strcmp(record, f.record) == 0 && sameField)
            return static_cast<int32_t>(f.offset);
    }
    return -1;
}

} // extern "C"
