#include "preview.h"

#include "outcome.h"
#include "platform.h"
#include "stream.h"
#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace sonbit {

namespace {

constexpr std::uint32_t maxRate = 1000000;

void printUsage()
{
    std::puts("Sonbit preview");
    std::puts("Version1.1");
    std::puts("");
    std::puts("Command");
    std::puts("  sonbit-preview PCM_FILE RATE [OUTPUT_WAV]");
    std::puts("");
    std::puts("  PCM_FILE    : packed 1-bit stream made by sonbit");
    std::printf("  RATE        : samples per second the stream plays at (1 to %u)\n", maxRate);
    std::puts("  OUTPUT_WAV  : WAV file to write (default:preview.wav)");
    std::puts("");
}

// A failure's line, then, where there is one, the reason on standard error
// as "sonbit-preview: NAME: reason".
int fail(Outcome outcome, const std::string& name = {}, const std::string& reason = {})
{
    std::puts(outcomeLine(outcome));
    if (!reason.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "sonbit-preview: %s: %s\n", name.c_str(), reason.c_str());
    }
    return -1;
}

// The whole stream; false with why in report when it cannot be read.
bool readStream(const char* path, std::vector<std::uint8_t>& stream, Report& report)
{
    errno = 0;
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) {
        std::printf("File Open error [%s]\n", path);
        report = {Outcome::readError, systemMessage(errno), errno};
        return false;
    }
    std::size_t got = 0;
    bool ok = true;
    try {
        // On the heap: a small stack must not end the run.
        std::vector<std::uint8_t> buffer(65536);
        // Reading stops once the stream is known to be too large to preview.
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0 && stream.size() <= maxStreamBytes)
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    } catch (const std::bad_alloc&) {
        report = {Outcome::noMemory, "no memory for the stream", 0};
        ok = false;
    }
    if (ok && std::ferror(file) != 0) {
        report = {Outcome::readError, systemMessage(errno), errno};
        ok = false;
    }
    std::fclose(file);
    return ok;
}

// The WAV file into out, which is closed, a block of decoded samples at a
// time through block (on the heap: a small stack must not end the run);
// false when a write or the close failed, errno saying why.
bool writeWavTo(std::FILE* out, const std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& stream,
                std::vector<std::uint8_t>& block)
{
    errno = 0;
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
    // Eight 16-bit samples for every stream byte.
    DeltaDecoder decoder;
    const std::size_t perBlock = block.size() / 16;
    for (std::size_t i = 0; ok && i < stream.size();) {
        const std::size_t count = std::min(stream.size() - i, perBlock);
        std::uint8_t* p = block.data();
        for (std::size_t j = 0; j < count; ++j) {
            std::int16_t samples[8];
            decodeByte(decoder, stream[i + j], samples);
            for (const std::int16_t sample : samples) {
                writeLe16(p, static_cast<std::uint16_t>(sample));
                p += 2;
            }
        }
        ok = std::fwrite(block.data(), 1, 16 * count, out) == 16 * count;
        i += count;
    }
    ok = std::fflush(out) == 0 && std::ferror(out) == 0 && ok;
    const int writeError = errno;
    const bool closed = std::fclose(out) == 0;
    if (ok && !closed)
        return false; // errno from the close
    errno = writeError;
    return ok;
}

// The folder part of path, with its last separator; empty for a bare name.
std::string folderOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// A new file in folder with a short name of its own (.sonbit-preview.tmp,
// .sonbit-preview-1.tmp, ...), so that a target of the longest name a
// folder takes can still be replaced; nullptr when none can be made.
std::FILE* createBeside(const std::string& folder, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + ".sonbit-preview" + (attempt == 0 ? std::string() : "-" + std::to_string(attempt)) + ".tmp";
        errno = 0;
        if (std::FILE* file = createNewFile(name.c_str()))
            return file;
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

// A file is replaced only once the whole new one is written: it goes to a
// new file in the target's folder (the target behind its links), which
// takes the target's permissions and is renamed over it at the end, or
// removed on failure or interrupt, leaving the target as it was (also when
// the target is the stream itself). A device, a pipe or the like is written
// in place. A target the user may not write is refused.
bool writeWav(const char* path, const std::vector<std::uint8_t>& stream, std::uint32_t rate, Report& report)
{
    const auto failed = [&](const std::string& reason) {
        report = {Outcome::writeError, reason, errno};
        return false;
    };
    if (*path == '\0') {
        errno = ENOENT;
        return failed(systemMessage(ENOENT));
    }
    // Had before anything is opened.
    const std::vector<std::uint8_t> header = wavHeaderFor(static_cast<std::uint32_t>(stream.size() * 8), rate);
    std::vector<std::uint8_t> block(16 * 1024);
    if (isSpecialPath(path)) {
        errno = 0;
        std::FILE* out = openFile(path, "wb");
        if (out == nullptr || !writeWavTo(out, header, stream, block))
            return failed(systemMessage(errno));
        return true;
    }
    const std::string target = resolvedPath(path);
    int denied = 0;
    if (!mayReplace(target.c_str(), denied)) {
        errno = denied;
        return failed(std::string(systemMessage(denied)) + "; not replaced");
    }
    std::string temporary;
    std::FILE* out = createBeside(folderOf(target), temporary);
    if (out == nullptr)
        return failed(systemMessage(errno));
    removeOnInterrupt(temporary.c_str());
    keepPermissions(out, target.c_str());
    bool ok = writeWavTo(out, header, stream, block);
    if (ok) {
        errno = 0;
        ok = replaceFile(temporary.c_str(), target.c_str());
    }
    const int why = errno;
    if (!ok)
        removeFile(temporary.c_str());
    removeOnInterrupt(nullptr);
    errno = why;
    return ok || failed(systemMessage(why));
}

} // namespace

std::int32_t decodeBit(DeltaDecoder& decoder, bool bit)
{
    decoder.levelIndex = nextIndex(decoder.levelIndex, bit);
    return thresholds[static_cast<std::size_t>(decoder.levelIndex)];
}

void decodeByte(DeltaDecoder& decoder, std::uint8_t byte, std::int16_t* samples)
{
    for (int bit = 0; bit < 8; ++bit)
        samples[bit] = static_cast<std::int16_t>(decodeBit(decoder, ((byte >> bit) & 1) != 0) - 32768);
}

std::vector<std::int16_t> decodeStream(const std::vector<std::uint8_t>& stream)
{
    std::vector<std::int16_t> samples(stream.size() * 8);
    DeltaDecoder decoder;
    for (std::size_t i = 0; i < stream.size(); ++i)
        decodeByte(decoder, stream[i], samples.data() + 8 * i);
    return samples;
}

std::vector<std::uint8_t> wavHeaderFor(std::uint32_t sampleCount, std::uint32_t rate)
{
    std::vector<std::uint8_t> header(wavHeaderSize);
    const std::uint32_t dataSize = sampleCount * 2;
    std::uint8_t* p = header.data();
    std::copy_n("RIFF", 4, p);
    writeLe32(p + 4, 36 + dataSize);
    std::copy_n("WAVEfmt ", 8, p + 8);
    writeLe32(p + 16, 16);
    writeLe16(p + 20, 1); // PCM
    writeLe16(p + 22, 1); // mono
    writeLe32(p + 24, rate);
    writeLe32(p + 28, rate * 2);
    writeLe16(p + 32, 2);
    writeLe16(p + 34, 16);
    std::copy_n("data", 4, p + 36);
    writeLe32(p + 40, dataSize);
    return header;
}

bool parseRate(const char* text, std::uint32_t& rate)
{
    std::uint32_t value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
        if (value > maxRate)
            return false;
    }
    if (value == 0)
        return false;
    rate = value;
    return true;
}

int runPreview(int argc, const char* const* argv)
{
    if (argc < 3) {
        printUsage();
        return -1;
    }
    std::uint32_t rate = 0;
    if (!parseRate(argv[2], rate))
        return fail(Outcome::rateError, std::string("RATE ") + argv[2],
                    "not a whole number of samples per second from 1 to " + std::to_string(maxRate));
    const char* outputPath = argc >= 4 ? argv[3] : "preview.wav";

    std::puts("Read...");
    std::vector<std::uint8_t> stream;
    Report report;
    if (!readStream(argv[1], stream, report))
        return fail(report.outcome, argv[1], report.reason);
    if (stream.size() > maxStreamBytes)
        return fail(Outcome::tooLarge, argv[1],
                    "a stream of more than " + std::to_string(maxStreamBytes) +
                        " bytes: its preview would pass the 4 GiB that a WAV file can hold");
    std::puts("Decode...");
    if (!writeWav(outputPath, stream, rate, report))
        return fail(report.outcome, outputPath, report.reason);
    std::puts("FINISH");
    return 0;
}

} // namespace sonbit
