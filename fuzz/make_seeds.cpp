// Writes the seed corpora of the fuzz targets:
//   make_seeds CONVERT_DIR STR2NUM_DIR [API_DIR LIST_DIR]
// Convert seeds are eight parameter bytes (pitch, offset) and a WAV file;
// API seeds 48 argument bytes and a WAV file; list seeds list files.
#include "wav_builder.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using sonbit::test::Bytes;
using namespace sonbit::test;

namespace {

// The name only becomes part of a file name; the file is the bare WAV, before main puts any
// parameter bytes in front of it.
struct Seed {
    const char* name;
    Bytes file;
};

// A repeatable pattern of count x bytesPerFrame bytes: 11, 48, 85 and so on, modulo 256. As 37 is
// odd, all 256 byte values appear before it repeats.
Bytes frames(std::size_t count, std::size_t bytesPerFrame)
{
    Bytes out;
    for (std::size_t i = 0; i < count * bytesPerFrame; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    return out;
}

// The order of the list matters: main numbers the seeds by position and picks their parameters
// from that number, so a seed inserted in the middle renames the later ones and changes their
// parameters.
std::vector<Seed> wavSeeds()
{
    std::vector<Seed> seeds;
    for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{16}, std::uint16_t{24}, std::uint16_t{32}}) {
        for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
            const std::size_t frameBytes = std::size_t{bits} / 8 * channels;
            // These eight seeds share one name; the number main puts before it keeps their files
            // apart.
            seeds.push_back({"canonical", canonicalWav(channels, bits, frames(64, frameBytes))});
        }
    }
    // Long enough for the vector paths of the batch conversion.
    seeds.push_back({"long-16bit", canonicalWav(1, 16, frames(9000, 2))});
    seeds.push_back({"long-8bit-stereo", canonicalWav(2, 8, frames(6000, 2))});
    // Near the longest input a fuzz pass takes (65536 bytes): many batches
    // in a fuzz build, whose batches are small.
    seeds.push_back({"large-16bit", canonicalWav(1, 16, frames(32000, 2))});
    // The 64000 data bytes leave room under 65536 for the header and the 8 or 48 parameter bytes
    // main adds.
    seeds.push_back({"large-8bit", canonicalWav(1, 8, frames(64000, 1))});
    seeds.push_back({"large-24bit-stereo", canonicalWav(2, 24, frames(10000, 6))});
    seeds.push_back({"empty-data", canonicalWav(1, 16, {})});
    // Fifteen bytes at two a frame are seven whole frames and half of an eighth.
    seeds.push_back({"odd-16bit", canonicalWav(1, 16, Bytes(15, 0))});

    // A LIST chunk stands before the data chunk, so the data is found only by walking the chunks.
    Bytes list = wavHeader(1, 16);
    putChunk(list, "LIST", 26);
    list.insert(list.end(), 26, 'i');
    putChunk(list, "data", 32);
    list.insert(list.end(), 32, 0x40);
    seeds.push_back({"list", list});

    // No pad byte follows the 25 bytes, though RIFF pads odd chunks. A walk that adds the plain
    // size lands on the data chunk; one that rounds up to 26 lands a byte too far.
    Bytes oddList = wavHeader(1, 8);
    putChunk(oddList, "LIST", 25);
    oddList.insert(oddList.end(), 25, 'i');
    putChunk(oddList, "data", 16);
    oddList.insert(oddList.end(), 16, 0x90);
    seeds.push_back({"list-odd", oddList});

    // Bytes 40 to 43 hold the data size in little-endian order. E8 03 makes it 1000, while only 15
    // bytes of data follow.
    Bytes beyond = canonicalWav(1, 24, frames(5, 3));
    beyond[40] = 0xE8, beyond[41] = 0x03;
    seeds.push_back({"declared-beyond", beyond});

    Bytes allOnes = canonicalWav(1, 16, frames(4, 2));
    allOnes[40] = allOnes[41] = allOnes[42] = allOnes[43] = 0xFF;
    seeds.push_back({"declared-ffffffff", allOnes});

    // The second size is -24 modulo 2^32. From that chunk, 8 header bytes less 24 lead 16 bytes
    // back, which is the first JUNK chunk again, so a walk in 32-bit arithmetic goes round for
    // ever unless it notices.
    Bytes cycle = wavHeader(1, 16);
    putChunk(cycle, "JUNK", 8);
    cycle.insert(cycle.end(), 8, 0);
    putChunk(cycle, "JUNK", 0xFFFFFFE8u);
    cycle.insert(cycle.end(), 8, 0);
    seeds.push_back({"cycle", cycle});

    // The size is -8 modulo 2^32, which cancels the 8 header bytes: the next chunk is this same
    // one.
    Bytes stay = wavHeader(1, 16);
    putChunk(stay, "JUNK", 0xFFFFFFF8u);
    stay.insert(stay.end(), 8, 0);
    seeds.push_back({"self-loop", stay});

    seeds.push_back({"no-channels", canonicalWav(0, 16, frames(4, 2))});
    seeds.push_back({"four-bits", canonicalWav(1, 4, frames(4, 1))});
    return seeds;
}

// Replaces any file at path. Binary mode keeps Windows from turning each 0x0A byte into two.
// Buffered bytes may reach the disk only at fclose, so its result counts.
bool write(const std::string& path, const Bytes& bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    if (!bytes.empty()) // an empty vector has no buffer to hand to fwrite
        std::fwrite(bytes.data(), 1, bytes.size(), out);
    return std::fclose(out) == 0;
}

// The API target's arguments: pitch, offset, gain, t0, t1, channel,
// columns, series, flags, start and end index (see fuzz_api.cpp).
Bytes apiArguments(std::uint32_t pitch, double gain, double t0, double t1, std::uint32_t channel, std::int32_t series,
                   std::uint8_t flags, std::uint8_t start, std::uint8_t end)
{
    Bytes out;
    // Copies the double's bytes as they lie in memory, so NaN and the infinities pass through
    // unchanged.
    const auto putDouble = [&](double value) {
        std::uint8_t raw[8];
        std::memcpy(raw, &value, 8);
        out.insert(out.end(), raw, raw + 8);
    };
    putLe32(out, pitch);
    putLe32(out, 0);
    putDouble(gain);
    putDouble(t0);
    putDouble(t1);
    putLe32(out, channel);
    putLe32(out, 64);
    out.insert(out.end(), {static_cast<std::uint8_t>(series + 128), flags, start, end}); // the series from -128
    // The fields above take 44 bytes: two words, three doubles, two words and four single bytes.
    // Zeros fill the rest, since the WAV file must start at byte 48.
    while (out.size() < 48)
        out.push_back(0);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::puts("usage: make_seeds CONVERT_DIR STR2NUM_DIR [API_DIR LIST_DIR]");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        // Whatever a folder held is deleted with it, so seeds of an earlier run do not linger.
        // Every folder is ready before the first seed is written.
        std::filesystem::remove_all(argv[i]);
        std::filesystem::create_directories(argv[i]);
    }
    // The large values are negative numbers once read as int32_t: 0xFFFFFF9C is -100 and, among
    // the offsets, 0xFFFFFED4 is -300.
    const std::uint32_t pitches[] = {100, 150, 37, 1, 333, 0xFFFFFF9Cu};
    const std::uint32_t offsets[] = {0, 300, 0xFFFFFED4u, 20000};
    int n = 0;
    bool ok = true;
    for (const auto& seed : wavSeeds()) {
        for (std::size_t i = 0; i < 3; ++i) {
            Bytes input;
            // Each seed gets three neighbouring pairs, and the start moves on with n. Seed 5 takes
            // pitches -100, 100 and 150 with offsets 300, -300 and 20000.
            putLe32(input, pitches[(static_cast<std::size_t>(n) + i) % 6]);
            putLe32(input, offsets[(static_cast<std::size_t>(n) + i) % 4]);
            input.insert(input.end(), seed.file.begin(), seed.file.end());
            // The &= still calls write after a failure, so one bad file does not keep the others
            // from being written.
            ok &= write(std::string(argv[1]) + "/" + std::to_string(n) + "-" + seed.name + "-" + std::to_string(i),
                        input);
        }
        ++n;
    }
    // Includes a value one below the int32_t minimum, and an empty text, which becomes an empty
    // file.
    const char* texts[] = {"123", "x1F", "-+x10", "-2147483649", "99abc", "Ab", "xffffffff", "0x10", ""};
    int t = 0;
    for (const char* text : texts) {
        Bytes input;
        putText(input, text);
        ok &= write(std::string(argv[2]) + "/text-" + std::to_string(t++), input);
    }
    if (argc == 5) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const Bytes arguments[] = {
            apiArguments(100, 0, 0, 0.01, 0, 2, 0, 32, 0),
            apiArguments(150, -6, 0, 1, 1, 1, 2, 20, 1),                 // optimal, loop
            apiArguments(37, 3, -1, 0.5, 0xFFFFFFFFu, 4, 0x88, 32, 163), // gain, end index 34
            apiArguments(100, nan, nan, 1, 0xFFFFFFFEu, -1, 0x0C, 32, 0),
            apiArguments(100, 0, -inf, inf, 0, 6, 0x90, 0xA0, 0), // lowpass, trim
            apiArguments(1, 0, 0, 1e300, 0, 5, 0x06, 10, 0),      // optimal, auto gain
        };
        int a = 0;
        // wavSeeds builds the same list again, so the numbers match the convert seeds. Here each
        // seed gets one argument set, in turn, not three variants.
        for (const auto& seed : wavSeeds()) {
            const Bytes& args = arguments[static_cast<std::size_t>(a) % 6];
            Bytes input = args;
            input.insert(input.end(), seed.file.begin(), seed.file.end());
            ok &= write(std::string(argv[3]) + "/" + std::to_string(a++) + "-" + seed.name, input);
        }
        // Well-formed lines stand beside an unclosed quote, a zero pitch, an unknown key and a
        // list of blanks; one list mixes CRLF and LF line ends.
        const char* lists[] = {
            "tone.wav pitch=150 name=lead\n# a comment\n\"a b.wav\" rate=8000 channel=mix\n",
            "kick.wav encoder=optimal gain=auto lowpass=4000 start-index=20 end-index=free loop=yes trim=no\n",
            "snare.wav gain=-6.5 offset=-300 end-index=34\r\nhat.wav channel=2\n",
            "x.wav \"unclosed\n",
            "x.wav pitch=0\n",
            "x.wav bogus=1\n",
            "\t  \n\n",
        };
        int l = 0;
        for (const char* list : lists) {
            Bytes input;
            putText(input, list);
            ok &= write(std::string(argv[4]) + "/list-" + std::to_string(l++), input);
        }
    }
    return ok ? 0 : 1;
}
