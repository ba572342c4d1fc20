// Writes canonical PCM WAV files of synthetic sound, for the bundled example,
// the tests' larger inputs and the benchmarks.
//
//   wavgen OUTPUT FRAMES [RATE] [BITS] [CHANNELS] [SIGNAL]
//
// SIGNAL is "tune" (a few plucked notes, the default) or "noise".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Appends the low bytes of value, lowest first. A negative sample arrives sign-extended, so
// cutting it short keeps its two's complement form: -2 in 3 bytes is FE FF FF.
void putLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

double tune(std::uint64_t frame, double rate)
{
    static const double notes[] = {261.63, 329.63, 392.00, 523.25, 392.00, 329.63, 261.63, 196.00};
    const double noteLength = 0.25;
    const double t = static_cast<double>(frame) / rate;
    // Each note lasts a quarter of a second and the eight repeat every 2 seconds. Frame 11025 at
    // rate 22050 is t = 0.5, index 2, the 392 Hz note.
    const auto index = static_cast<std::size_t>(t / noteLength) % 8;
    const double local = std::fmod(t, noteLength);
    const double pi = 3.14159265358979323846;
    // The decay restarts with each note, falling from 0.8 to about 0.18 by its end, while the sine
    // runs on the overall time.
    return 0.8 * std::exp(-6.0 * local) * std::sin(2.0 * pi * notes[index] * t);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::puts("usage: wavgen OUTPUT FRAMES [RATE] [BITS] [CHANNELS] [tune|noise]");
        return 2;
    }
    const std::uint64_t frames = std::strtoull(argv[2], nullptr, 10);
    const std::uint32_t rate = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 22050;
    const int bits = argc > 4 ? std::atoi(argv[4]) : 16;
    const int channels = argc > 5 ? std::atoi(argv[5]) : 1;
    const bool noise = argc > 6 && std::strcmp(argv[6], "noise") == 0;
    if (rate == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels < 1 || channels > 16) {
        std::puts("wavgen: bad RATE, BITS or CHANNELS");
        return 2;
    }
    const int bytes = bits / 8;
    const auto frameBytes = static_cast<std::uint64_t>(bytes) * static_cast<std::uint64_t>(channels);
    const std::uint64_t dataSize = frames * frameBytes;
    // The RIFF size field holds 36 more than the data size and must fit in 32 bits.
    if (dataSize > 0xFFFFFFFFull - 36) {
        std::puts("wavgen: too many frames for a WAV file");
        return 2;
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::printf("wavgen: cannot write %s\n", argv[1]);
        return 2;
    }
    // Holds the header first and then samples, so both reach the file through the same writes.
    std::vector<std::uint8_t> chunk;
    chunk.insert(chunk.end(), {'R', 'I', 'F', 'F'});
    putLe(chunk, 36 + dataSize, 4);
    chunk.insert(chunk.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(chunk, 16, 4);
    putLe(chunk, 1, 2);
    putLe(chunk, static_cast<std::uint64_t>(channels), 2);
    putLe(chunk, rate, 4);
    putLe(chunk, rate * frameBytes, 4);
    putLe(chunk, frameBytes, 2);
    putLe(chunk, static_cast<std::uint64_t>(bits), 2);
    chunk.insert(chunk.end(), {'d', 'a', 't', 'a'});
    putLe(chunk, dataSize, 4);

    // A fixed seed makes the noise the same on every run.
    std::uint32_t seed = 12345;
    // The largest positive sample: 32767 for 16 bits, 127 for 8.
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        double value;
        if (noise) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed, scaled from 0..16777215 to -1 up to just under 1.
            value = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        } else {
            value = tune(f, rate);
        }
        const auto sample = static_cast<std::int64_t>(std::lround(value * full));
        // Every channel gets the same sample.
        for (int c = 0; c < channels; ++c) {
            // 8-bit WAV samples are unsigned with silence at 128, so -127..127 becomes 1..255;
            // wider ones are signed.
            if (bits == 8)
                chunk.push_back(static_cast<std::uint8_t>(sample + 128));
            else
                putLe(chunk, static_cast<std::uint64_t>(sample), bytes);
        }
        // Writing out at 1 MiB keeps memory use flat however many frames are asked for.
        if (chunk.size() >= (1u << 20)) {
            std::fwrite(chunk.data(), 1, chunk.size(), out);
            chunk.clear();
        }
    }
    // Writes what is left since the last full block, which for a short file includes the header.
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    if (std::fclose(out) != 0) {
        std::printf("wavgen: write to %s failed\n", argv[1]);
        return 2;
    }
    return 0;
}
