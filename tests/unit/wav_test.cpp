#include "load.h"
#include "platform.h"
#include "replace.h"
#include "wav.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace sonbit {
namespace {

using test::Bytes;
using test::canonicalWav;
using test::imageOf;
using test::putChunk;
using test::putLe32;
using test::wavHeader;

TEST(GetFile, LoadsTheFileWithOneFillerByte)
{
    test::TempDir dir;
    const Bytes bytes = canonicalWav(1, 16, {1, 2, 3});
    test::writeFile(dir / "in.wav", bytes);
    LoadedImage image;
    ASSERT_EQ(getFile(image, (dir / "in.wav").c_str()), static_cast<std::int32_t>(bytes.size() + 1));
    EXPECT_EQ(image.length, static_cast<std::int32_t>(bytes.size() + 1));
    EXPECT_EQ(std::memcmp(image.data.get(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(image.data[bytes.size()], 0x20);
}

TEST(GetFile, LengthsAroundTheHeaderSize)
{
    test::TempDir dir;
    for (std::size_t fileSize : {0u, 1u, 43u, 44u, 45u}) {
        test::writeFile(dir / "f", Bytes(fileSize, 0));
        LoadedImage image;
        const std::int32_t got = getFile(image, (dir / "f").c_str());
        EXPECT_EQ(got, static_cast<std::int32_t>(fileSize + 1));
        EXPECT_EQ(got >= minimumLength, fileSize >= 44) << fileSize;
    }
}

TEST(GetFile, StreamsWithoutAUsableSizeAreNotLoaded)
{
    test::TempDir dir;
    LoadedImage image;
#ifdef _WIN32
    // A directory does not open as a file here.
    EXPECT_EQ(getFile(image, dir.path().c_str()), cannotOpen);
#else
    // A directory opens for reading here but has no length to load.
    EXPECT_EQ(getFile(image, dir.path().c_str()), 0);
#endif
    EXPECT_EQ(image.data, nullptr);

    // A file whose size + 1 would not fit the signed 32-bit length: refused
    // before any buffer is allocated, so the sparse file costs nothing.
    const std::string big = dir / "big.wav";
    test::writeFile(big, Bytes{});
    test::resizeFile(big, INT32_MAX);
    EXPECT_EQ(getFile(image, big.c_str()), 0);
    test::resizeFile(big, INT32_MAX - 1);
    std::FILE* stream = std::fopen(big.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream, 10, SEEK_SET), 0);
    EXPECT_EQ(size(stream), INT32_MAX - 1);
    EXPECT_EQ(std::ftell(stream), 10); // size leaves the position where it was
    std::fclose(stream);
}

TEST(GetFile, AMappedImageHoldsTheSameBytes)
{
    test::TempDir dir;
    // Around page sizes: the filler lands in the file's last page or in the
    // page after it.
    for (std::size_t fileSize : {1u, 44u, 4095u, 4096u, 4097u, 8192u, 100000u}) {
        Bytes bytes(fileSize);
        for (std::size_t i = 0; i < fileSize; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + fileSize);
        test::writeFile(dir / "f", bytes);
        LoadedImage copied;
        LoadedImage mapped;
        ASSERT_EQ(getFile(copied, (dir / "f").c_str(), false), static_cast<std::int32_t>(fileSize + 1));
        ASSERT_EQ(getFile(mapped, (dir / "f").c_str(), true), static_cast<std::int32_t>(fileSize + 1));
        EXPECT_EQ(std::memcmp(copied.data.get(), mapped.data.get(), fileSize + 1), 0) << fileSize;
        EXPECT_EQ(mapped.data[fileSize], 0x20) << fileSize;
    }
    // The filler is written to the image only, never to the file.
    EXPECT_EQ(test::readFile(dir / "f").size(), 100000u);
}

#ifdef _WIN32
// The image is a copy here, so a file cut short after loading changes
// nothing that the run reads.
TEST(GetFile, AFileCutShortAfterLoadingLeavesTheImageWhole)
{
    test::TempDir dir;
    const std::string path = dir / "f";
    constexpr std::size_t page = 4096;
    test::writeFile(path, Bytes(3 * page, 7));
    LoadedImage image;
    ASSERT_EQ(getFile(image, path.c_str(), true), static_cast<std::int32_t>(3 * page + 1));
    test::resizeFile(path, 0);
    EXPECT_EQ(image.data[2 * page], 7);
    EXPECT_EQ(image.data[3 * page], fillerByte);
}
#else
// What a child that runs body writes on descriptor fd (1 or 2), and how it
// ends: its exit status, or -1 where it did not exit.
struct ChildEnd {
    int status = -1;
    std::string written;
};
ChildEnd inChild(int fd, const std::function<void()>& body)
{
    ChildEnd end;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return end;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], fd);
        body();
        _exit(5); // not reached: body ends the process
    }
    close(pipeEnds[1]);
    char buffer[256] = {};
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    end.written.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    int status = 0;
    waitpid(child, &status, 0);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

TEST(GetFile, AFileCutShortUnderAMappedImageEndsWithAReadError)
{
    test::TempDir dir;
    const std::string path = dir / "f";
    constexpr std::size_t page = 4096;
    // Also where the parent left SIGBUS blocked.
    for (const bool blocked : {false, true}) {
        test::writeFile(path, Bytes(3 * page, 7));
        const ChildEnd end = inChild(1, [&] {
            if (blocked) {
                sigset_t bus;
                sigemptyset(&bus);
                sigaddset(&bus, SIGBUS);
                sigprocmask(SIG_BLOCK, &bus, nullptr);
            }
            LoadedImage image;
            if (getFile(image, path.c_str(), true) != static_cast<std::int32_t>(3 * page + 1))
                _exit(3);
            if (truncate(path.c_str(), 0) != 0)
                _exit(4);
            const volatile std::uint8_t byte = image.data[2 * page]; // the page has gone
            (void)byte;
        });
        EXPECT_EQ(end.status, 255) << blocked;
        EXPECT_EQ(end.written, "FILE READ ERROR!\n") << blocked;
    }
}

// sonbit-pack's form: the program and the file named on standard error,
// its status, and the temporary file being written gone first.
TEST(GetFile, AFileCutShortUnderAPackMappingNamesItAndRemovesTheTemporaries)
{
    test::TempDir dir;
    const std::string path = dir / "long.wav", temporary = dir / ".out.pcm.tmp";
    constexpr std::size_t page = 4096;
    test::writeFile(path, Bytes(3 * page, 7));
    const ChildEnd end = inChild(2, [&] {
        setLostPageExit("sonbit-pack", 1);
        std::FILE* written = createTemporaryFile(temporary.c_str());
        std::FILE* file = std::fopen(path.c_str(), "rb");
        std::size_t mapped = 0;
        std::uint8_t* bytes = file == nullptr ? nullptr : mapImage(file, 3 * page, mapped, "long.wav");
        if (written == nullptr || bytes == nullptr || truncate(path.c_str(), 0) != 0)
            _exit(3);
        const volatile std::uint8_t byte = bytes[2 * page]; // the page has gone
        (void)byte;
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.written, "sonbit-pack: long.wav: cut short while it was read\n");
    EXPECT_FALSE(test::fileExists(temporary)) << "the temporary file is left";
}
#endif

TEST(GetFile, AFileThatCannotBeOpenedIsReportedNotPrinted)
{
    test::TempDir dir;
    LoadedImage image;
    testing::internal::CaptureStdout();
    const std::int32_t got = getFile(image, (dir / "missing.wav").c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, cannotOpen);
    EXPECT_EQ(out, ""); // the caller prints the line
}

#ifndef SONBIT_SANITIZED
TEST(GetFile, AnImageBufferThatCannotBeHadIsNull)
{
    // No system has half the address space to give: the loader sees nullptr
    // and reports a read error. (The sanitizers' allocators end the process
    // instead, so this runs only in plain builds.)
    EXPECT_EQ(allocateImageBuffer(SIZE_MAX / 2), nullptr);
}
#endif

TEST(CheckWavHeader, TestsRiffWaveAndFmtExactly)
{
    struct Case {
        std::size_t at;
        const char* bytes;
        bool accepted;
    };
    const Case cases[] = {
        {12, "fmtX", true},  {15, "\0", true},   {4, "\xff\xff\xff\xff", true},
        {12, "fmx ", false}, {0, "RIFX", false}, {0, "riff", false},
        {8, "WAVX", false},  {8, "wave", false}, {12, "FMT ", false},
    };
    for (const auto& c : cases) {
        Bytes file = canonicalWav(1, 16, {});
        std::memcpy(&file[c.at], c.bytes, std::max<std::size_t>(1, std::strlen(c.bytes)));
        EXPECT_EQ(checkWavHeader(imageOf(file)), c.accepted) << c.at << " " << c.bytes;
    }
    EXPECT_TRUE(checkWavHeader(imageOf(canonicalWav(2, 24, {}))));
}

TEST(ReadSampleFormat, OnlyTheLowBytesCount)
{
    struct Case {
        std::uint16_t channels, bits;
        std::uint8_t bytesPerSample, channelsRead;
        std::int32_t stride;
    };
    const Case cases[] = {
        {1, 8, 1, 1, 1},       {1, 16, 2, 1, 2},     {2, 16, 2, 2, 4},          {1, 12, 1, 1, 1},
        {6, 24, 3, 6, 18},     {2, 32, 4, 2, 8},     {1, 4, 0, 1, 0},           {0, 16, 2, 0, 0},
        {0x0102, 16, 2, 2, 4}, {1, 0x0110, 2, 1, 2}, {255, 255, 31, 255, 7905},
    };
    for (const auto& c : cases) {
        Bytes file = wavHeader(c.channels, c.bits);
        putChunk(file, "data", 0);
        const SampleFormat format = readSampleFormat(imageOf(file));
        EXPECT_EQ(format.bytesPerSample, c.bytesPerSample) << c.channels << "/" << c.bits;
        EXPECT_EQ(format.channels, c.channelsRead) << c.channels << "/" << c.bits;
        EXPECT_EQ(format.frameStride, c.stride) << c.channels << "/" << c.bits;
        EXPECT_EQ(usableFormat(format), c.stride != 0);
    }

    // Float, A-law and mu-law are refused; no other tag is looked at.
    for (const int code : {0, 1, 2, 3, 4, 6, 7, 8, 0x0300, 0xFFFE}) {
        const auto tag = static_cast<std::uint16_t>(code);
        Bytes file = wavHeader(1, 16);
        file[20] = static_cast<std::uint8_t>(tag);
        file[21] = static_cast<std::uint8_t>(tag >> 8);
        putChunk(file, "data", 0);
        const SampleFormat format = readSampleFormat(imageOf(file));
        EXPECT_EQ(format.formatTag, tag);
        EXPECT_EQ(refusedEncoding(format), tag == 3 || tag == 6 || tag == 7) << tag;
    }
}

struct WalkCase {
    const char* name;
    Bytes file;
    bool found;
    std::uint32_t start, end;
};

Bytes withChunks(std::initializer_list<std::pair<const char*, std::uint32_t>> chunks, std::size_t payloadAfterEach)
{
    Bytes file = wavHeader(1, 16);
    for (const auto& [id, declared] : chunks) {
        putChunk(file, id, declared);
        file.insert(file.end(), payloadAfterEach, 0);
    }
    return file;
}

Bytes listThenData(std::uint32_t listSize, std::size_t listBytes, std::size_t dataBytes)
{
    Bytes file = wavHeader(1, 16);
    putChunk(file, "LIST", listSize);
    file.insert(file.end(), listBytes, 'i');
    putChunk(file, "data", static_cast<std::uint32_t>(dataBytes));
    file.insert(file.end(), dataBytes, 0);
    return file;
}

Bytes longFormat(std::uint32_t fmtBody, std::size_t dataBytes)
{
    Bytes file;
    putChunk(file, "RIFF", 0);
    test::putText(file, "WAVE");
    putChunk(file, "fmt ", fmtBody);
    Bytes body(fmtBody, 0);
    body[0] = fmtBody == 40 ? 0xFE : 1;
    body[1] = fmtBody == 40 ? 0xFF : 0;
    body[2] = fmtBody == 40 ? 2 : 1;
    body[14] = 16;
    body[16] = fmtBody == 40 ? 22 : 0; // extra size
    if (fmtBody == 40) {
        body[18] = 16; // valid bits
        body[20] = 3;  // channel mask
        body[24] = 1;  // sub-format GUID begins with the PCM tag
        const std::uint8_t guidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        std::memcpy(&body[26], guidTail, sizeof guidTail);
    }
    file.insert(file.end(), body.begin(), body.end());
    putChunk(file, "data", static_cast<std::uint32_t>(dataBytes));
    file.insert(file.end(), dataBytes, 0);
    return file;
}

TEST(FindDataChunk, WalksFromOffset36ToTheFirstDataChunk)
{
    Bytes cycle = withChunks({{"JUNK", 8}, {"JUNK", 0xFFFFFFE8u}}, 8);
    // 36 -> 52 -> 36: the second chunk's size wraps the walk back to the first.
    Bytes selfLoop = withChunks({{"JUNK", 0xFFFFFFF8u}}, 8);
    Bytes fiftyTwo = withChunks({{"JUNK", 0}, {"data", 0}}, 0);
    Bytes cut51(fiftyTwo.begin(), fiftyTwo.end() - 1);
    Bytes cut48(fiftyTwo.begin(), fiftyTwo.begin() + 48);
    Bytes padded = listThenData(25, 26, 10);
    padded.resize(88, 0);
    Bytes longCycle = withChunks({{"JUNK", 8}, {"JUNK", 8}, {"JUNK", 8}, {"JUNK", 0xFFFFFFC8u}}, 8);

    const WalkCase cases[] = {
        {"canonical, empty data", canonicalWav(1, 16, {}), true, 44, 44},
        {"canonical with samples", canonicalWav(2, 16, Bytes(400, 1)), true, 44, 444},
        {"LIST of 26", listThenData(26, 26, 10), true, 78, 88},
        {"LIST of 25 then a pad byte", padded, false, 0, 0},
        {"LIST of 25 without a pad byte", listThenData(25, 25, 10), true, 77, 87},
        {"18-byte format body, 10 bytes", longFormat(18, 10), false, 0, 0},
        {"18-byte format body, 30000 bytes", longFormat(18, 30000), false, 0, 0},
        {"40-byte format body, 10 bytes", longFormat(40, 10), false, 0, 0},
        {"40-byte format body, 30000 bytes", longFormat(40, 30000), false, 0, 0},
        {"empty chunk then empty data", fiftyTwo, true, 52, 52},
        {"cut to 51 bytes", cut51, false, 0, 0},
        {"cut to 48 bytes", cut48, false, 0, 0},
        {"two data chunks", withChunks({{"data", 4}, {"data", 2}}, 4), true, 44, 48},
        {"DATA is not data", withChunks({{"DATA", 0}}, 0), false, 0, 0},
        {"datA is not data", withChunks({{"datA", 0}, {"data", 0}}, 0), true, 52, 52},
        {"declares more than the file", withChunks({{"data", 1000}}, 10), true, 44, 1044},
        // A size that would wrap past 2^32 ends at 2^32 - 1, beyond the file.
        {"declares 0xFFFFFFFF", withChunks({{"data", 0xFFFFFFFFu}}, 10), true, 44, 0xFFFFFFFFu},
        {"declares 2^32 - 44", withChunks({{"data", 0xFFFFFFD4u}}, 10), true, 44, 0xFFFFFFFFu},
        {"declares 2^32 - 45", withChunks({{"data", 0xFFFFFFD3u}}, 10), true, 44, 0xFFFFFFFFu},
        {"declares 2^32 - 46", withChunks({{"data", 0xFFFFFFD2u}}, 10), true, 44, 0xFFFFFFFEu},
        {"size wraps below 36", withChunks({{"JUNK", 0xFFFFFFF0u}, {"data", 0}}, 0), false, 0, 0},
        {"size goes negative", withChunks({{"JUNK", 0x7FFFFFF0u}, {"data", 0}}, 0), false, 0, 0},
        {"size stays in place", selfLoop, false, 0, 0},
        {"36 -> 52 -> 36", cycle, false, 0, 0},
        {"cycle of four chunks", longCycle, false, 0, 0},
        {"back jump that is no cycle",
         [] {
             // 36 jumps ahead to 76, which jumps back to the data chunk at 52.
             Bytes f = withChunks({{"JUNK", 32}, {"JUNK", 8}, {"data", 0}}, 0);
             f.resize(76, 0);
             putChunk(f, "JUNK", 0xFFFFFFE0u);
             f.resize(90, 0);
             return f;
         }(),
         true, 60, 60},
    };
    for (const auto& c : cases) {
        DataRegion region;
        const bool found = findDataChunk(imageOf(c.file), region);
        EXPECT_EQ(found, c.found) << c.name;
        if (found && c.found) {
            EXPECT_EQ(region.start, c.start) << c.name;
            EXPECT_EQ(region.end, c.end) << c.name;
        }
    }
}

TEST(FindDataChunk, ALongChainOfChunksEndsAtTheDataChunk)
{
    Bytes file = wavHeader(1, 8);
    for (int i = 0; i < 100000; ++i)
        putChunk(file, i % 2 == 0 ? "JUNK" : "LIST", 0);
    putChunk(file, "data", 3);
    file.insert(file.end(), {1, 2, 3});
    DataRegion region;
    ASSERT_TRUE(findDataChunk(imageOf(file), region));
    EXPECT_EQ(region.start, 36u + 800000u + 8u);
    EXPECT_EQ(region.end, region.start + 3u);
}

TEST(WriteWhole, WhatIsAlreadyThereIsGuardedWhetherOrNotTheNameIsLookedUpFirst)
{
    // inNewFolder leaves out the first look at the name (the run made the
    // folder): what is there all the same is found as the file is named,
    // and the guard and the replacement go as they would have.
    struct Case {
        const char* name;
        int before; // 0 nothing, 1 a file of other bytes, 2 a WAV file, 3 an input of the run
        const char* problem;
    };
    const Case cases[] = {
        {"nothing there", 0, ""},
        {"another file", 1, ""},
        {"a WAV file", 2, "is a WAV file; not overwritten"},
        {"an input", 3, "is an input of this run; not overwritten"},
    };
    const Bytes wav = canonicalWav(1, 16, {1, 2, 3});
    for (const Case& c : cases) {
        for (const bool inNewFolder : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inNewFolder ? ", in a new folder" : ""));
            test::TempDir dir;
            const std::string path = dir / "out.pcm";
            if (c.before == 1 || c.before == 3)
                test::writeFile(path, std::string("old"));
            if (c.before == 2)
                test::writeFile(path, wav);
            WriteGuard guard;
            if (c.before == 3)
                guard.inputs = {path};
            bool refused = false;
            const std::string why = writeWhole(
                path.c_str(), ".test", [](std::FILE* out) { return writeBytesTo(out, "new", 3); }, guard, false,
                &refused, nullptr, inNewFolder);
            EXPECT_EQ(why, c.problem);
            EXPECT_EQ(refused, *c.problem != '\0');
            EXPECT_EQ(test::listFolder(dir.path()), std::vector<std::string>{"out.pcm"}) << "a temporary file is left";
            const std::string now = test::readFile(path);
            if (c.before == 2)
                EXPECT_EQ(now, std::string(wav.begin(), wav.end()));
            else
                EXPECT_EQ(now, *c.problem != '\0' ? "old" : "new");
        }
    }
}

} // namespace
} // namespace sonbit
