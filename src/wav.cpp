/*
 * Builds the in-memory image of a WAV file and decides from its header whether its samples can be
 * converted. An image is the file's bytes plus one filler byte, so its length is the file size +
 * 1, and 0 stands for no image. checkImage runs the stages in order: length, signature, sample
 * format, chunk walk. Each later stage reads fixed offsets that an earlier one has shown to exist.
 * The outcome goes back as a value and the words for a person through an optional string, with the
 * format and the data region left in the CheckedWav.
 */
#include "wav.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sonbit {

namespace {

// The chunk walk starts here whatever the size of the format chunk: the
// header is read as if it had the canonical 44-byte layout.
constexpr std::int32_t firstChunk = 36;

// Does no bounds check: the caller must know that the text's bytes at this position lie inside the
// image. The closing zero is not compared, so "fmt" tests three bytes.
bool matches(const FileImage& image, std::int32_t at, const char* text)
{
    const std::uint8_t* bytes = &image.data[static_cast<std::size_t>(at)];
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(text[i]))
            return false;
    }
    return true;
}

} // namespace

namespace {

// Pairs with the malloc in allocateImage, since such a buffer must not go to delete[]. The size is
// ignored because free needs none.
void freeBytes(std::uint8_t* buffer, std::size_t)
{
    std::free(buffer);
}

} // namespace

// The bytes are left uninitialised, for the caller to fill up to and including the filler. On
// failure the image passed in stays as it was.
bool allocateImage(FileImage& image, std::int32_t length)
{
    assert(length > 0);
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(length)));
    if (buffer == nullptr)
        return false;
    image.data = std::unique_ptr<std::uint8_t[], ImageRelease>(buffer, ImageRelease{freeBytes, 0});
    image.length = length;
    return true;
}

// Returns 0 both for a file over the limit and for lack of memory. An empty file still makes an
// image of length 1, the filler alone.
std::int32_t imageFromBytes(FileImage& image, const std::uint8_t* bytes, std::size_t size)
{
    if (size > imageFileMax)
        return 0;
    const auto length = static_cast<std::int32_t>(size + 1);
    // Built aside and moved in at the end, so a failed allocation leaves the caller's image
    // untouched.
    FileImage made;
    if (!allocateImage(made, length))
        return 0;
    // With size 0 the pointer may be null, which memcpy does not allow.
    if (size > 0)
        std::memcpy(made.data.get(), bytes, size);
    made.data[size] = fillerByte;
    image = std::move(made);
    return length;
}

// Copies nothing: the bytes must outlive the returned image. The length counts the filler, which
// must already be in place as the last byte.
FileImage borrowedImage(const std::uint8_t* image, std::int32_t length)
{
    assert(length > 0 && image[length - 1] == fillerByte);
    FileImage borrowed;
    // Read only: nothing writes an image once it is made.
    borrowed.data = std::unique_ptr<std::uint8_t[], ImageRelease>(const_cast<std::uint8_t*>(image), ImageRelease{});
    borrowed.length = length;
    return borrowed;
}

bool checkWavHeader(const FileImage& image)
{
    // Byte 15, the space of "fmt ", is not looked at.
    return matches(image, 0, "RIFF") && matches(image, 8, "WAVE") && matches(image, 12, "fmt");
}

bool startsAsWav(const std::uint8_t* bytes, int count)
{
    // The count is tested first, so memcmp never reads past a short buffer. Bytes 4 to 7, the RIFF
    // size, are not compared.
    return count >= wavSignatureLength && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WAVE", 4) == 0;
}

SampleFormat readSampleFormat(const FileImage& image)
{
    SampleFormat format;
    // The shift rounds down: 24 bits give 3 bytes, 12 give 1, and anything below 8 gives 0, which
    // usableFormat turns away.
    format.bytesPerSample = static_cast<std::uint8_t>(image.data[34] >> 3);
    format.channels = image.data[22];
    format.frameStride = format.channels * format.bytesPerSample;
    format.formatTag = readLe16(&image.data[20]);
    return format;
}

bool findDataChunk(const FileImage& image, DataRegion& region, bool* oddChunk)
{
    std::int32_t p = firstChunk;
    // Brent's cycle check: a walk that comes back to a position it has passed
    // would go round for ever, so it ends like one that leaves the file.
    std::int32_t checkpoint = p;
    std::uint64_t stepsSinceCheckpoint = 0;
    std::uint64_t checkpointSpan = 1;
    for (;;) {
        // Both bounds together keep the 8-byte header at p inside the file.
        if (p >= image.length - 8)
            return false;
        // A size can also send the walk backwards or below zero: at 36, a declared 0x80000000
        // gives 0x8000002C, negative as an int32. Stopping here keeps p non-negative for the cast
        // and the indexing below.
        if (p < firstChunk)
            return false;
        const auto at = static_cast<std::uint32_t>(p);
        const std::uint32_t declared = readLe32(&image.data[at + 4u]);
        if (matches(image, p, "data")) {
            // The declared size is not held against the image's length, so end may lie past the
            // file; a reader must cut the region first. The sum is taken in 64 bits and capped:
            // start 44 with 0xFFFFFFFF declared ends at 4294967295 instead of wrapping to 43.
            region.start = at + 8u;
            region.end =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{region.start} + declared, UINT32_MAX));
            return true;
        }
        // Only chunks before the data chunk get here. The flag is raised but never cleared, so the
        // caller sets it to false first. A 5-byte chunk at 36 leads to 49, with no pad byte
        // counted.
        if (oddChunk != nullptr && (declared & 1u) != 0)
            *oddChunk = true;
        // The walk's sizes wrap modulo 2^32 on purpose: a wrapped position
        // fails the bounds above.
        const std::uint32_t next = at + 8u + declared;
        p = static_cast<std::int32_t>(next);
        // A wrapped size can land on a valid earlier position: at 100, a declared 0xFFFFFFD0 leads
        // back to 60. At 36, 0xFFFFFFF8 leads to 36 again and ends the walk at its first step.
        if (p == checkpoint)
            return false;
        // The checkpoint moves after 1, 3, 7, 15 steps and so on. Once it lies on a loop and the
        // span is at least the loop's length, the walk must meet it, without a list of visited
        // positions.
        if (++stepsSinceCheckpoint == checkpointSpan) {
            checkpoint = p;
            checkpointSpan *= 2;
            stepsSinceCheckpoint = 0;
        }
    }
}

bool usableFormat(const SampleFormat& format)
{
    // The stride is channels times bytes per sample, so it is 0 when either is 0.
    return format.frameStride > 0;
}

bool refusedEncoding(const SampleFormat& format)
{
    // Each tag listed here needs a name in encodingName: checkImage builds a std::string from that
    // name, which must not be null.
    return format.formatTag == 3 || format.formatTag == 6 || format.formatTag == 7;
}

} // namespace sonbit

namespace sonbit {

namespace {

// Four bytes as a person reads them: printable ASCII as it is, the rest as
// \xNN.
std::string quoted(const std::uint8_t* bytes, std::size_t count)
{
    std::string text = "\"";
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        // The quote and the backslash are escaped too, so they cannot be taken for the closing
        // quote or the start of an escape. The bytes 52 49 46 0A read as "RIF\x0a".
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return text + "\"";
}

// A name as it can stand in a command: quoted when it holds anything but
// the characters that no shell treats specially.
std::string commandWord(const char* name)
{
    std::string word = name;
    // An empty name counts as not plain, so it becomes "" and keeps its place among the arguments.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789._/-+") == std::string::npos;
    return plain ? word : "\"" + word + "\"";
}

std::string copyAdvice(const char* inputName, bool oneChannel)
{
    const std::string in = commandWord(inputName);
    // Both forms keep the first channel; the second also asks for signed integers, since its input
    // holds another encoding.
    return oneChannel ? "make a 16-bit copy of one channel: sox " + in + " -b 16 out.wav remix 1"
                      : "make a 16-bit integer copy: sox " + in + " -b 16 -e signed-integer out.wav remix 1";
}

const char* encodingName(std::uint16_t tag)
{
    switch (tag) {
    case 1:
        return "integer PCM";
    case 3:
        return "IEEE float";
    case 6:
        return "A-law";
    case 7:
        return "mu-law";
    case 0xFFFE:
        return "extensible";
    default:
        return nullptr;
    }
}

// What the format chunk says, as "extensible, 24-bit, 4 channels".
std::string formatWords(const FileImage& image)
{
    const std::uint16_t tag = readLe16(&image.data[20]);
    const char* name = encodingName(tag);
    std::string words = name != nullptr ? name : "format tag " + std::to_string(tag);
    words += ", " + std::to_string(readLe16(&image.data[34])) + "-bit, ";
    const std::uint16_t channels = readLe16(&image.data[22]);
    words += std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    return words;
}

// Why the walk from offset 36 found no data chunk.
std::string walkWords(const FileImage& image, bool oddChunk)
{
    const std::uint32_t formatSize = readLe32(&image.data[16]);
    // The format chunk's content starts at 20, so only a size of 16 puts the next chunk at 36.
    // With 18 it would start at 38, and the walk would read its header two bytes early.
    if (formatSize != 16)
        return "format chunk of " + std::to_string(formatSize) + " bytes (" + formatWords(image) +
               "): no data chunk where the walk looks";
    std::string words = "no \"data\" chunk found walking the chunks from offset 36";
    if (oddChunk)
        words += " (a chunk of odd size: its pad byte is not skipped)";
    return words;
}

} // namespace

Outcome checkImage(std::int32_t loaded, const FileImage& image, CheckedWav& wav, std::string* reason,
                   const char* inputName)
{
    // The result keeps a pointer to the image, so the image must outlive it. Resetting here also
    // drops whatever an earlier check left.
    wav = CheckedWav{&image, {}, {}, 0};
    SampleFormat& format = wav.format;
    DataRegion& region = wav.region;
    // Every exit goes through this, so a given reason is overwritten each time, with an empty
    // string on success.
    const auto say = [&](Outcome outcome, const std::string& words) {
        if (reason != nullptr)
            *reason = words;
        return outcome;
    };
    if (loaded <= 0)
        return say(Outcome::readError, "");
    if (loaded < minimumLength)
        return say(Outcome::readError, "file of " + std::to_string(loaded - 1) +
                                           " bytes: a WAV file has at least the 44 bytes of its header");
    // The tests are repeated one by one only to name the first that failed; with RIFF and WAVE
    // both present, "fmt" is what is left.
    if (!checkWavHeader(image)) {
        const std::uint8_t* bytes = image.data.get();
        if (!matches(image, 0, "RIFF"))
            return say(Outcome::notWav, "bytes 0-3 are " + quoted(bytes, 4) + ", not \"RIFF\": no RIFF/WAVE file");
        if (!matches(image, 8, "WAVE"))
            return say(Outcome::notWav, "bytes 8-11 are " + quoted(bytes + 8, 4) + ", not \"WAVE\": no WAVE file");
        return say(Outcome::notWav, "bytes 12-15 are " + quoted(bytes + 12, 4) +
                                        ", not \"fmt \": the format chunk is not first; " +
                                        copyAdvice(inputName, true));
    }
    format = readSampleFormat(image);
    bool oddChunk = false;
    // The walk runs before the format is judged, but its failure is reported last: a float file
    // without a data chunk is refused for its encoding.
    const bool found = findDataChunk(image, region, &oddChunk);
    if (refusedEncoding(format))
        return say(Outcome::formatError, std::string(encodingName(format.formatTag)) + " samples (format tag " +
                                             std::to_string(format.formatTag) + " at offset 20) are no integers; " +
                                             copyAdvice(inputName, false));
    if (format.channels == 0)
        return say(Outcome::formatError, "0 channels (offset 22)");
    // Channels are known to be non-zero by now, so a stride of 0 can only come from too few bits.
    if (!usableFormat(format))
        return say(Outcome::formatError,
                   std::to_string(image.data[34]) + " bits per sample (offset 34): at least 8 are needed");
    if (!found)
        return say(Outcome::formatError, walkWords(image, oddChunk) + "; " + copyAdvice(inputName, true));
    // A checked image holds the whole canonical header.
    wav.sampleRate = readLe32(image.data.get() + 24);
    return say(Outcome::converted, "");
}

} // namespace sonbit
