#include "preview.h"

#include "platform.h"
#include "stream.h"
#include "wav.h"

#include <algorithm>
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

int fail(const char* line)
{
    std::puts(line);
    return -1;
}

bool readStream(const char* path, std::vector<std::uint8_t>& stream)
{
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) {
        std::printf("File Open error [%s]\n", path);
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
        ok = false;
    }
    ok = ok && std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The WAV file into out, which is closed; false when a write or the close
// failed.
bool writeWavTo(std::FILE* out, const std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& stream)
{
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
    // Decoded a block at a time: eight 16-bit samples for every stream byte.
    DeltaDecoder decoder;
    std::uint8_t block[16 * 1024];
    for (std::size_t i = 0; ok && i < stream.size();) {
        const std::size_t count = std::min(stream.size() - i, sizeof block / 16);
        std::uint8_t* p = block;
        for (std::size_t j = 0; j < count; ++j) {
            std::int16_t samples[8];
            decodeByte(decoder, stream[i + j], samples);
            for (const std::int16_t sample : samples) {
                writeLe16(p, static_cast<std::uint16_t>(sample));
                p += 2;
            }
        }
        ok = std::fwrite(block, 1, 16 * count, out) == 16 * count;
        i += count;
    }
    ok = std::ferror(out) == 0 && ok;
    return std::fclose(out) == 0 && ok;
}

// A new file beside path, named path.tmp, path.tmp1, ...; nullptr when none
// can be made.
std::FILE* createBeside(const std::string& path, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".tmp" + (attempt == 0 ? std::string() : std::to_string(attempt));
        if (std::FILE* file = createNewFile(name.c_str()))
            return file;
    }
    return nullptr;
}

// A file is replaced only once the whole new one is written: it goes to a
// new file beside the target, which is renamed over the target at the end,
// or removed on failure, leaving the target as it was (also when the target
// is the stream itself). A device, a pipe or the like is written in place.
bool writeWav(const char* path, const std::vector<std::uint8_t>& stream, std::uint32_t rate)
{
    if (*path == '\0')
        return false;
    // Had before anything is opened.
    const std::vector<std::uint8_t> header = wavHeaderFor(static_cast<std::uint32_t>(stream.size() * 8), rate);
    if (isSpecialPath(path)) {
        std::FILE* out = openFile(path, "wb");
        return out != nullptr && writeWavTo(out, header, stream);
    }
    std::string temporary;
    std::FILE* out = createBeside(path, temporary);
    if (out == nullptr)
        return false;
    if (writeWavTo(out, header, stream) && replaceFile(temporary.c_str(), path))
        return true;
    removeFile(temporary.c_str());
    return false;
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
        return fail("RATE ERROR!");
    const char* outputPath = argc >= 4 ? argv[3] : "preview.wav";

    std::puts("Read...");
    std::vector<std::uint8_t> stream;
    if (!readStream(argv[1], stream))
        return fail("FILE READ ERROR!");
    if (stream.size() > maxStreamBytes)
        return fail("FILE TOO LARGE!");
    std::puts("Decode...");
    if (!writeWav(outputPath, stream, rate))
        return fail("FILE WRITE ERROR!");
    std::puts("FINISH");
    return 0;
}

} // namespace sonbit
