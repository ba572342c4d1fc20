// Test fixtures: WAV files built byte by byte, images made from them, and
// the files and folders that tests work in.
#pragma once

#include "convert.h"
#include "wav.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonbit::test {

using Bytes = std::vector<std::uint8_t>;

void putLe16(Bytes& out, std::uint16_t value);
void putLe32(Bytes& out, std::uint32_t value);
void putText(Bytes& out, const char* text);
void putChunk(Bytes& out, const char* id, std::uint32_t declaredSize);
void writeLe32Into(Bytes& out, std::size_t at, std::uint32_t value);

// The 36 bytes before the first chunk of a canonical file: RIFF header and a
// format chunk with a 16-byte body.
Bytes wavHeader(std::uint16_t channels, std::uint16_t bitsPerSample);

// A canonical file: header, then a data chunk holding samples.
Bytes canonicalWav(std::uint16_t channels, std::uint16_t bitsPerSample, const Bytes& samples);

// What getFile makes of a file holding bytes: the bytes and one filler byte.
FileImage imageOf(const Bytes& bytes);

// An image's format fields, data chunk and rate as the checks read them,
// without the checks: a fixture that checkImage would refuse converts too.
// Throws where the image has no data chunk.
CheckedWav wavOf(const FileImage& image);

// An 8-bit mono file whose frames are the given bytes.
Bytes mono8(const Bytes& frames);

// Files by UTF-8 name, through the tool's own openFile.
std::string readFile(const std::string& path, bool* exists = nullptr);
void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
void makeFolder(const std::string& path);
void makeHardLink(const std::string& existing, const std::string& newName);
void makeReadOnly(const std::string& path);
bool mayWrite(const std::string& path);                       // as the tools ask before replacing it
void resizeFile(const std::string& path, std::uint64_t size); // sparse where the system can
void overwriteAt(const std::string& path, std::uint64_t offset, const Bytes& bytes); // in place, same size
std::vector<std::string> listFolder(const std::string& path);                        // names, sorted
#ifndef _WIN32
void makeFifo(const std::string& path);
#endif

// A sink that refuses every write, as a full device does (ENOSPC).
ByteSink refusingSink();

// A path as the system names it from here: absolute, with the separators and
// drive that the platform writes (under wine, the unix root is drive Z:).
std::string hostPath(const std::string& path);

// A name no other test process is using, for files in the temporary folder.
std::string uniqueName(const char* prefix);

// A sink that the code under test writes, and the bytes it took.
class Capture {
public:
    Capture() : sink_(vectorSink(bytes_)) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ByteSink& sink() { return sink_; }
    std::string bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    std::vector<std::uint8_t> bytes_;
    ByteSink sink_;
};

// A fresh directory, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

enum class Conversion {
    fast,   // convert, with vector code where the processor has it
    scalar, // convert, portable code only
    plain,  // convertPlain, one sample at a time
};

// The output the library itself makes for a whole file at pitch and offset
// (with helpers threads making batches ahead; -1 as the run decides). It
// also checks that the run's final index is its stream's.
std::string convertBytes(const Bytes& file, std::int32_t pitch, std::int32_t offset, Conversion how = Conversion::fast,
                         std::int32_t helpers = -1);

} // namespace sonbit::test
