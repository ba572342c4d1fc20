#include "wav_builder.h"

#include "convert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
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

void putChunk(Bytes& out, const char* id, std::uint32_t declaredSize)
{
    putText(out, id);
    putLe32(out, declaredSize);
}

void writeLe32Into(Bytes& out, std::size_t at, std::uint32_t value)
{
    writeLe32(&out.at(at + 3) - 3, value);
}

Bytes wavHeader(std::uint16_t channels, std::uint16_t bitsPerSample)
{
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
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 8);
    writeLe32(&out[4], riffSize);
    return out;
}

FileImage imageOf(const Bytes& bytes)
{
    FileImage image;
    if (!allocateImage(image, static_cast<std::int32_t>(bytes.size() + 1)))
        throw std::bad_alloc();
    if (!bytes.empty())
        std::memcpy(image.data.get(), bytes.data(), bytes.size());
    image.data[bytes.size()] = fillerByte;
    return image;
}

Bytes mono8(const Bytes& frames)
{
    return canonicalWav(1, 8, frames);
}

std::string readFile(const std::string& path, bool* exists)
{
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr)
        *exists = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sonbit-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string convertBytes(const Bytes& file, std::int32_t pitch, std::int32_t offset, Conversion how)
{
    const FileImage image = imageOf(file);
    DataRegion region;
    if (!findDataChunk(image, region))
        throw std::runtime_error("fixture has no data chunk");
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&buffer, &length);
    ConvertSettings settings;
    settings.pitch = pitch;
    settings.offset = offset;
    const SampleFormat format = readSampleFormat(image);
    const bool ok = how == Conversion::plain
                        ? convertPlain(image, format, region, settings, stream)
                        : convert(image, format, region, settings, stream, how == Conversion::fast);
    std::string bytes(buffer, length);
    std::free(buffer);
    if (!ok)
        throw std::runtime_error("conversion into memory failed");
    return bytes;
}

} // namespace sonbit::test
