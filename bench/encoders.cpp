// The encoders compared on WAV files: for each, the measure (sonbit_quality)
// of the greedy encoder at 0 dB and at its best gain (swept in 1 dB steps),
// and of the optimal one at 0 dB, at the greedy's best gain and with
// --gain auto; then the optimal encoder's speed in output samples a second.
//   encoders [--lowpass HZ] FILE...
#include "sonbit/sonbit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Run {
    double quality = 0;
    double gain = 0;
    double seconds = 0;
    std::size_t bytes = 0;
};

Run encode(const std::vector<std::uint8_t>& wav, sonbit_encoding encoding)
{
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    sonbit_report report{};
    const auto started = std::chrono::steady_clock::now();
    const sonbit_outcome outcome = sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &encoded, &report);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (outcome != SONBIT_CONVERTED) {
        std::fprintf(stderr, "encoders: %s %s\n", sonbit_outcome_line(outcome), report.reason);
        std::exit(1);
    }
    Run run{encoded.quality_db, encoded.gain_db, took.count(), stream.size};
    sonbit_buffer_free(&stream);
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint32_t lowpass = 0;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--lowpass") == 0) {
        lowpass = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    std::printf(
        "| File | greedy 0 dB | greedy best (gain) | optimal 0 dB | optimal at greedy's best | optimal auto (gain) | "
        "auto - greedy best | optimal Msamples/s |\n|---|---|---|---|---|---|---|---|\n");
    double sumGain = 0;
    int files = 0;
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        const Run greedy0 = encode(wav, encoding);
        Run greedyBest = greedy0;
        for (int db = -24; db <= 12; ++db) {
            encoding.gain_db = db;
            const Run run = encode(wav, encoding);
            if (run.quality > greedyBest.quality)
                greedyBest = run;
        }
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.lowpass_hz = lowpass;
        encoding.gain_db = 0;
        const Run optimal0 = encode(wav, encoding);
        encoding.gain_db = greedyBest.gain;
        const Run optimalAtBest = encode(wav, encoding);
        encoding.gain_auto = 1;
        const Run optimalAuto = encode(wav, encoding);
        const char* name = std::strrchr(argv[i], '/') != nullptr ? std::strrchr(argv[i], '/') + 1 : argv[i];
        std::printf("| %s | %.2f | %.2f (%+.0f dB) | %.2f | %.2f | %.2f (%+.2f dB) | %+.2f | %.1f |\n", name,
                    greedy0.quality, greedyBest.quality, greedyBest.gain, optimal0.quality, optimalAtBest.quality,
                    optimalAuto.quality, optimalAuto.gain, optimalAuto.quality - greedyBest.quality,
                    8.0 * static_cast<double>(optimal0.bytes) / optimal0.seconds / 1e6);
        sumGain += optimalAuto.quality - greedyBest.quality;
        ++files;
    }
    if (files > 0)
        std::printf("\nmean of optimal auto - greedy at its best gain: %+.2f dB\n", sumGain / files);
    return 0;
}
