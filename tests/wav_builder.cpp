/*
 * Builds WAV files byte by byte in memory, turns them into images like those the loader yields,
 * and wraps the file and conversion calls that tests need. The put functions append to a byte
 * vector; wavHeader and canonicalWav stack them into a header and a whole file; imageOf and wavOf
 * carry that on to convertBytes, which runs a conversion in memory. Paths are UTF-8 strings,
 * converted by fsPath wherever std::filesystem takes them. Setup that fails throws, so a test does
 * not go on with a broken fixture.
 */
#include "wav_builder.h"

#include "batch/run.h"
#include "convert.h"
#include "platform.h"

#include <sonbit/sonbit.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <stdexcept>

namespace sonbit::test {

void putLe16(Bytes& out, std::uint16_t value)
{
    out.resize(out.size() + 2);
    writeLe16(&out[out.size() - 2], value);
}

void putLe32(Bytes& out, std::uint32_t value)
{
    out.resize(out.size() + 4);
    writeLe32(&out[out.size() - 4], value);
}

void putText(Bytes& out, const char* text)
{
    while (*text != '\0')
        out.push_back(static_cast<std::uint8_t>(*text++));
}

// Appends the eight header bytes and no payload. The declared size is taken as given, so a test
// can declare 1000 bytes and append only 10.
void putChunk(Bytes& out, const char* id, std::uint32_t declaredSize)
{
    putText(out, id);
    putLe32(out, declaredSize);
}

void writeLe32Into(Bytes& out, std::size_t at, std::uint32_t value)
{
    // Asking at() for the last of the four bytes checks the whole field: a field that runs past
    // the end throws before anything is written.
    writeLe32(&out.at(at + 3) - 3, value);
}

// Yields 36 bytes, 12 of RIFF and WAVE plus 8 + 16 of format chunk, so the next chunk a caller
// appends starts at offset 36. The RIFF size stays 0 here.
Bytes wavHeader(std::uint16_t channels, std::uint16_t bitsPerSample)
{
    // Whole bytes only: 2 channels of 16 bits give 4, while 12 bits count as one byte and 4 bits
    // as none.
    const auto blockAlign = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    Bytes out;
    putChunk(out, "RIFF", 0);
    putText(out, "WAVE");
    putChunk(out, "fmt ", 16);
    putLe16(out, 1);
    putLe16(out, channels);
    putLe32(out, 22050);
    putLe32(out, 22050u * blockAlign);
    putLe16(out, blockAlign);
    putLe16(out, bitsPerSample);
    return out;
}

Bytes canonicalWav(std::uint16_t channels, std::uint16_t bitsPerSample, const Bytes& samples)
{
    Bytes out = wavHeader(channels, bitsPerSample);
    putChunk(out, "data", static_cast<std::uint32_t>(samples.size()));
    out.insert(out.end(), samples.begin(), samples.end());
    // The RIFF size leaves out its own 8-byte chunk header: 3 sample bytes make a 47-byte file and
    // a size of 39.
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 8);
    writeLe32(&out[4], riffSize);
    return out;
}

// The image is one byte longer than the file and ends in the filler, as getFile leaves it. Empty
// input gives an image of the filler alone.
FileImage imageOf(const Bytes& bytes)
{
    FileImage image;
    if (!allocateImage(image, static_cast<std::int32_t>(bytes.size() + 1)))
        throw std::bad_alloc();
    // An empty vector may hand out a null pointer, which memcpy must not be given even for a count
    // of 0.
    if (!bytes.empty())
        std::memcpy(image.data.get(), bytes.data(), bytes.size());
    image.data[bytes.size()] = fillerByte;
    return image;
}

// The result points at the image instead of owning it, so the image must outlive it. The header is
// not checked here, and the sample rate is read straight from offset 24.
CheckedWav wavOf(const FileImage& image)
{
    CheckedWav wav{&image, readSampleFormat(image), {}, readLe32(image.data.get() + 24)};
    if (!findDataChunk(image, wav.region))
        throw std::runtime_error("fixture has no data chunk");
    return wav;
}

Bytes mono8(const Bytes& frames)
{
    return canonicalWav(1, 8, frames);
}

namespace {

// The char8_t string makes the path read as UTF-8 on each platform; a plain char string would be
// taken in the native narrow encoding on Windows.
std::filesystem::path fsPath(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

void writeBytes(const std::string& path, const void* data, std::size_t count)
{
    std::FILE* out = openFile(path.c_str(), "wb");
    if (out == nullptr)
        throw std::runtime_error("cannot write " + path);
    const bool ok = count == 0 || std::fwrite(data, 1, count, out) == count; // data may be null when empty
    // fclose comes first so that the stream is closed after a short write too, and because
    // buffered bytes may fail only when flushed there.
    if (std::fclose(out) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

// A missing file and an empty one both give an empty string; exists tells them apart.
std::string readFile(const std::string& path, bool* exists)
{
    std::string bytes;
    std::FILE* in = openFile(path.c_str(), "rb");
    if (exists != nullptr)
        *exists = in != nullptr;
    if (in == nullptr)
        return bytes;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        bytes.append(buffer, got);
    std::fclose(in);
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    writeBytes(path, bytes.data(), bytes.size());
}

void writeFile(const std::string& path, const std::string& text)
{
    writeBytes(path, text.data(), text.size());
}

bool fileExists(const std::string& path)
{
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path)));
}

void overwriteAt(const std::string& path, std::uint64_t offset, const Bytes& bytes)
{
    // This mode needs an existing file and keeps the bytes around the overwritten range, where
    // "wb" would empty it.
    std::FILE* file = openFile(path.c_str(), "r+b");
    const bool ok = file != nullptr && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
                    std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file == nullptr || std::fclose(file) != 0 || !ok)
        throw std::runtime_error("cannot overwrite " + path);
}

std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(path)))
        names.push_back(utf8Of(entry.path().filename()));
    // The directory iterator gives no fixed order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
void makeFifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path);
}
#endif

void makeFolder(const std::string& path)
{
    std::filesystem::create_directory(fsPath(path));
}

void makeHardLink(const std::string& existing, const std::string& newName)
{
    std::filesystem::create_hard_link(fsPath(existing), fsPath(newName));
}

void makeReadOnly(const std::string& path)
{
    // Every write permission off; on Windows, the read-only attribute.
    std::filesystem::permissions(fsPath(path),
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
}

bool mayWrite(const std::string& path)
{
    int ignored = 0;
    return mayReplace(path.c_str(), ignored);
}

void resizeFile(const std::string& path, std::uint64_t size)
{
    std::filesystem::resize_file(fsPath(path), size);
}

namespace {

int refuse(void*, const std::uint8_t*, std::size_t)
{
    return ENOSPC;
}

} // namespace

ByteSink refusingSink()
{
    return ByteSink{refuse, nullptr, 0};
}

std::string hostPath(const std::string& path)
{
    return utf8Of(std::filesystem::absolute(fsPath(path)).make_preferred());
}

// Only makes up a name and creates nothing. The random part is drawn once per process and the
// atomic counter sets calls within it apart, even across threads.
std::string uniqueName(const char* prefix)
{
    static std::atomic<unsigned> counter{0};
    static const unsigned processPart = std::random_device{}();
    return utf8Of(std::filesystem::temp_directory_path()) + "/" + prefix + std::to_string(processPart) + "-" +
           std::to_string(counter++);
}

TempDir::TempDir()
{
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::string candidate = uniqueName("sonbit-test-");
        // create_directory returns false where the folder is already there, so the loop tries the
        // next name instead of sharing it.
        if (std::filesystem::create_directory(fsPath(candidate)))
            path_ = candidate;
    }
    if (path_.empty())
        throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fsPath(path_), ignored);
}

// The plain route streams straight into the capture and ignores helpers; the others prepare first,
// then run, and have their final index checked against the bytes written.
std::string convertBytes(const Bytes& file, std::int32_t pitch, std::int32_t offset, Conversion how,
                         std::int32_t helpers)
{
    const FileImage image = imageOf(file);
    const CheckedWav wav = wavOf(image);
    Capture capture;
    ConvertSettings settings;
    settings.pitch = pitch;
    settings.offset = offset;
    if (how == Conversion::plain) {
        if (!convertPlain(wav, settings, capture.sink()))
            throw std::runtime_error("conversion into memory failed");
        return capture.bytes();
    }
    PreparedConversion prepared;
    if (!prepareConversion(wav, settings, prepared, how == Conversion::fast, helpers) ||
        !runConversion(prepared, capture.sink()))
        throw std::runtime_error("conversion into memory failed");
    // The index the batch encoder reports is the one its stream ends on.
    std::string bytes = capture.bytes();
    if (finalIndexOf(prepared) !=
        sonbit_stream_index(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        throw std::runtime_error("the conversion's final index is not its stream's");
    return bytes;
}

} // namespace sonbit::test
