// The encoders compared on WAV files, each at a PITCH, by two measures: the
// library's (sonbit_quality) and one written apart from it (the stream
// decoded here, against the source as sox "rate -v" resamples it, both
// low-passed at a quarter of the output rate by a 4th-order Butterworth
// filter, least-squares gain and offset). For each row: the greedy encoder
// at its best gain (swept from -30 to +20 dB in 1 dB steps) and with
// --gain auto, the optimal encoder at the greedy's best gain (never below
// it) and with --gain auto; then the means.
//   encoders [--lowpass HZ] FILE PITCH REFERENCE...
// With --chip: the optimal encoder with --gain auto for a linear output
// (today's) and for the chip's, both heard through the chip's curve (the
// library's measure and the independent one, which decodes through the
// curve as written here); and each with the centre; then the means and
// the least difference, of all rows and of the rows held out.
//   encoders --chip [--held-out NAME,NAME...] FILE PITCH REFERENCE...
#include "sonbit/sonbit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::uint8_t> readAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples of a 16-bit mono WAV file (its data chunk found by the RIFF
// rules).
std::vector<double> samplesOf(const std::vector<std::uint8_t>& wav)
{
    std::vector<double> out;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::uint32_t size = std::uint32_t{wav[at + 4]} | std::uint32_t{wav[at + 5]} << 8 |
                                   std::uint32_t{wav[at + 6]} << 16 | std::uint32_t{wav[at + 7]} << 24;
        if (std::memcmp(&wav[at], "data", 4) == 0) {
            for (std::size_t i = at + 8; i + 1 < wav.size() && i + 1 < at + 8 + size; i += 2)
                out.push_back(static_cast<std::int16_t>(std::uint32_t{wav[i]} | std::uint32_t{wav[i + 1]} << 8));
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// A 4th-order Butterworth low-pass cut at a fraction of the rate: two
// biquads (bilinear, the cut prewarped), started as if x[0] had always
// been.
void butterworth(std::vector<double>& x, double cut)
{
    const double w = std::tan(3.14159265358979323846 * cut);
    for (const double q : {0.54119610, 1.30656296}) {
        const double norm = 1 / (1 + w / q + w * w);
        const double b0 = w * w * norm, b1 = 2 * b0, b2 = b0;
        const double a1 = 2 * (w * w - 1) * norm, a2 = (1 - w / q + w * w) * norm;
        double x1 = x.empty() ? 0 : x[0], x2 = x1, y1 = x1, y2 = x1;
        for (double& v : x) {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
}

// The chip's output for index j alone on its mixer: its 7-bit level 2 j
// as a fraction of full scale.
double chipOutput(std::int32_t index)
{
    return index == 0 ? 0 : 159.79 / (22638.0 / (2.0 * index) + 100.0);
}

// The IEC A-weighting curve at rate fs (its analog poles at 20.6, 107.7,
// 737.9 and 12194 Hz, four zeros at 0, by the bilinear transform), then a
// 4th-order Butterworth low-pass at 16 kHz where half the rate lies above
// it: the band an A-weighted figure hears. Its gain is left as it falls,
// which the least-squares fit takes out.
void aWeighted(std::vector<double>& x, double fs)
{
    constexpr double pi = 3.14159265358979323846;
    const auto firstOrder = [&](double b0, double b1, double a1) {
        double x1 = 0, y1 = 0;
        for (double& v : x) {
            const double y = b0 * v + b1 * x1 - a1 * y1;
            x1 = v;
            y1 = y;
            v = y;
        }
    };
    const double k = 2 * fs;
    for (const double f : {20.598997, 20.598997, 107.65265, 737.86223}) {
        const double a = 2 * pi * f; // s / (s + a)
        firstOrder(k / (k + a), -k / (k + a), (a - k) / (k + a));
    }
    for (int i = 0; i < 2; ++i) {
        const double a = 2 * pi * 12194.217; // a / (s + a)
        firstOrder(a / (k + a), a / (k + a), (a - k) / (k + a));
    }
    if (fs / 2 > 16000)
        butterworth(x, 16000 / fs);
}

// The independent measure of a stream against the reference, the stream
// heard on a linear output or through the chip's curve; with weightedAt
// (the output rate), A-weighted instead of low-passed at a quarter of it.
double independent(const std::vector<std::uint8_t>& stream, std::int32_t start, std::vector<double> reference,
                   bool chip = false, double weightedAt = 0)
{
    std::vector<double> decoded;
    std::int32_t index = start;
    for (std::size_t i = 0; i < 8 * stream.size(); ++i) {
        index = (stream[i / 8] >> (i % 8) & 1) != 0 ? std::min(63, index + 1) : std::max(0, index - 1);
        decoded.push_back(chip ? chipOutput(index) : 512 + 1024 * index - 32768.0);
    }
    const std::size_t n = std::min(decoded.size(), reference.size());
    decoded.resize(n);
    reference.resize(n);
    if (weightedAt > 0) {
        aWeighted(decoded, weightedAt);
        aWeighted(reference, weightedAt);
    } else {
        butterworth(decoded, 0.25);
        butterworth(reference, 0.25);
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += reference[i];
        sy += decoded[i];
        sxx += reference[i] * reference[i];
        sxy += reference[i] * decoded[i];
        syy += decoded[i] * decoded[i];
    }
    const auto count = static_cast<double>(n);
    const double cxx = sxx - sx * sx / count, cxy = sxy - sx * sy / count, cyy = syy - sy * sy / count;
    if (cxx <= 0)
        return 0;
    const double residual = cyy > 0 ? cxx - cxy * cxy / cyy : cxx;
    return 10 * std::log10(cxx / std::max(residual, cxx * 1e-12));
}

struct Run {
    double quality = 0;     // the library's measure
    double independent = 0; // the one written here
    double gain = 0;
    std::int32_t used = 0;
    double weighted = 0; // the one written here, A-weighted
};

Run encode(const std::vector<std::uint8_t>& wav, const std::vector<double>& reference, sonbit_encoding encoding)
{
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    sonbit_report report{};
    const sonbit_outcome outcome = sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &encoded, &report);
    if (outcome != SONBIT_CONVERTED) {
        std::fprintf(stderr, "encoders: %s %s\n", sonbit_outcome_line(outcome), report.reason);
        std::exit(1);
    }
    const std::vector<std::uint8_t> bytes(stream.data, stream.data + stream.size);
    sonbit_buffer_free(&stream);
    return Run{encoded.quality_db, independent(bytes, encoding.start_index, reference), encoded.gain_db,
               encoded.encoder_used, independent(bytes, encoding.start_index, reference, false, encoded.output_rate)};
}

// One optimal encoding with --gain auto for a hearing, measured through
// the chip's curve.
Run heardRun(const std::vector<std::uint8_t>& wav, const std::vector<double>& reference, std::int32_t pitch,
             std::int32_t output, bool centre)
{
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.pitch = pitch;
    encoding.encoder = SONBIT_ENCODER_OPTIMAL;
    encoding.gain_auto = 1;
    sonbit_hearing hearing;
    sonbit_hearing_init(&hearing);
    hearing.output = output;
    hearing.centre = centre ? 1 : 0;
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    sonbit_report report{};
    if (sonbit_encode_heard(wav.data(), wav.size(), &encoding, &hearing, &stream, &encoded, &report) !=
        SONBIT_CONVERTED) {
        std::fprintf(stderr, "encoders: %s\n", report.reason);
        std::exit(1);
    }
    sonbit_hearing chip;
    sonbit_hearing_init(&chip);
    chip.output = SONBIT_OUTPUT_CHIP;
    Run run;
    if (sonbit_quality_heard(wav.data(), wav.size(), &encoding, &chip, stream.data, stream.size, &run.quality,
                             &report) != SONBIT_CONVERTED) {
        std::fprintf(stderr, "encoders: %s\n", report.reason);
        std::exit(1);
    }
    const std::vector<std::uint8_t> bytes(stream.data, stream.data + stream.size);
    sonbit_buffer_free(&stream);
    run.independent = independent(bytes, encoding.start_index, reference, true);
    run.gain = encoded.gain_db;
    return run;
}

// The chip's table: each row's four encodings, heard through the curve.
int chipTable(int argc, char** argv, int first, const std::string& heldOut)
{
    std::printf("| Sound | PITCH | linear | chip | chip - linear | linear centred | chip centred | "
                "chip centred - linear |\n|---|---|---|---|---|---|---|---|\n");
    std::printf("(optimal, --gain auto; each figure heard through the chip's curve: the library's measure / the "
                "independent one, dB)\n");
    struct Sums {
        double chip[2] = {}, centred[2] = {}, worst = 1e9;
        int rows = 0;
    } all, held;
    for (int i = first; i + 2 < argc; i += 3) {
        const std::vector<std::uint8_t> wav = readAll(argv[i]);
        const auto pitch = static_cast<std::int32_t>(std::strtol(argv[i + 1], nullptr, 10));
        const std::vector<double> reference = samplesOf(readAll(argv[i + 2]));
        const Run linear = heardRun(wav, reference, pitch, SONBIT_OUTPUT_LINEAR, false);
        const Run chip = heardRun(wav, reference, pitch, SONBIT_OUTPUT_CHIP, false);
        const Run linearCentred = heardRun(wav, reference, pitch, SONBIT_OUTPUT_LINEAR, true);
        const Run chipCentred = heardRun(wav, reference, pitch, SONBIT_OUTPUT_CHIP, true);
        const char* name = std::strrchr(argv[i], '/') != nullptr ? std::strrchr(argv[i], '/') + 1 : argv[i];
        std::string base(name);
        base = base.substr(0, base.rfind('.'));
        const bool out = ("," + heldOut + ",").find("," + base + ",") != std::string::npos;
        std::printf("| %s%s | %d | %.2f / %.2f | %.2f / %.2f | %+.2f / %+.2f | %.2f / %.2f | %.2f / %.2f | "
                    "%+.2f / %+.2f |\n",
                    name, out ? " (held out)" : "", pitch, linear.quality, linear.independent, chip.quality,
                    chip.independent, chip.quality - linear.quality, chip.independent - linear.independent,
                    linearCentred.quality, linearCentred.independent, chipCentred.quality, chipCentred.independent,
                    chipCentred.quality - linear.quality, chipCentred.independent - linear.independent);
        for (Sums* sums : {&all, out ? &held : nullptr}) {
            if (sums == nullptr)
                continue;
            sums->chip[0] += chip.quality - linear.quality;
            sums->chip[1] += chip.independent - linear.independent;
            sums->centred[0] += chipCentred.quality - linear.quality;
            sums->centred[1] += chipCentred.independent - linear.independent;
            sums->worst = std::min(sums->worst, chip.independent - linear.independent);
            ++sums->rows;
        }
    }
    for (const auto& [what, sums] : {std::pair{"all", &all}, {"held out", &held}}) {
        if (sums->rows == 0)
            continue;
        std::printf("\nmeans over %d rows, %s (library / independent):\n", sums->rows, what);
        std::printf("  chip - linear, through the curve:          %+.2f / %+.2f dB (target >= +0.5)\n",
                    sums->chip[0] / sums->rows, sums->chip[1] / sums->rows);
        std::printf("  chip centred - linear, through the curve:  %+.2f / %+.2f dB\n", sums->centred[0] / sums->rows,
                    sums->centred[1] / sums->rows);
        std::printf("  chip - linear, the least (independent):    %+.2f dB (target >= -0.1)\n", sums->worst);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint32_t lowpass = 0;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--chip") == 0) {
        std::string heldOut;
        first = 2;
        if (argc > 3 && std::strcmp(argv[2], "--held-out") == 0) {
            heldOut = argv[3];
            first = 4;
        }
        return chipTable(argc, argv, first, heldOut);
    }
    if (argc > 2 && std::strcmp(argv[1], "--lowpass") == 0) {
        lowpass = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    std::printf("| Sound | PITCH | greedy best (gain) | greedy auto | optimal at greedy's best | optimal auto (gain) | "
                "auto - greedy best | auto - greedy auto | A-weighted: greedy best, optimal auto, apart |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    std::printf("(each figure: the library's measure / the independent one, dB; A-weighted: the independent "
                "one)\n");
    double overBest[2] = {}, overAuto[2] = {}, apartOptimal = 0, apartGreedy = 0, worst = 1e9;
    double weightedOver = 0, weightedOver218 = 0;
    int rows = 0, rows218 = 0;
    for (int i = first; i + 2 < argc; i += 3) {
        const std::vector<std::uint8_t> wav = readAll(argv[i]);
        const auto pitch = static_cast<std::int32_t>(std::strtol(argv[i + 1], nullptr, 10));
        const std::vector<double> reference = samplesOf(readAll(argv[i + 2]));
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.pitch = pitch;
        Run greedyBest;
        greedyBest.quality = -1e9;
        for (int db = -30; db <= 20; ++db) {
            encoding.gain_db = db;
            const Run run = encode(wav, reference, encoding);
            if (run.quality > greedyBest.quality)
                greedyBest = run;
        }
        encoding.gain_auto = 1;
        const Run greedyAuto = encode(wav, reference, encoding);
        encoding.gain_auto = 0;
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.lowpass_hz = lowpass;
        encoding.gain_db = greedyBest.gain;
        const Run optimalAtBest = encode(wav, reference, encoding);
        encoding.gain_auto = 1;
        const Run optimalAuto = encode(wav, reference, encoding);
        const char* name = std::strrchr(argv[i], '/') != nullptr ? std::strrchr(argv[i], '/') + 1 : argv[i];
        std::printf("| %s | %d | %.2f / %.2f (%+.0f dB) | %.2f / %.2f | %.2f / %.2f%s | %.2f / %.2f (%+.2f dB) | "
                    "%+.2f / %+.2f | %+.2f / %+.2f | %.2f, %.2f, %+.2f |\n",
                    name, pitch, greedyBest.quality, greedyBest.independent, greedyBest.gain, greedyAuto.quality,
                    greedyAuto.independent, optimalAtBest.quality, optimalAtBest.independent,
                    optimalAtBest.used == SONBIT_ENCODER_GREEDY ? " (greedy kept)" : "", optimalAuto.quality,
                    optimalAuto.independent, optimalAuto.gain, optimalAuto.quality - greedyBest.quality,
                    optimalAuto.independent - greedyBest.independent, optimalAuto.quality - greedyAuto.quality,
                    optimalAuto.independent - greedyAuto.independent, greedyBest.weighted, optimalAuto.weighted,
                    optimalAuto.weighted - greedyBest.weighted);
        weightedOver += optimalAuto.weighted - greedyBest.weighted;
        if (pitch == 218) {
            weightedOver218 += optimalAuto.weighted - greedyBest.weighted;
            ++rows218;
        }
        overBest[0] += optimalAuto.quality - greedyBest.quality;
        overBest[1] += optimalAuto.independent - greedyBest.independent;
        overAuto[0] += optimalAuto.quality - greedyAuto.quality;
        overAuto[1] += optimalAuto.independent - greedyAuto.independent;
        apartOptimal += optimalAuto.quality - optimalAuto.independent;
        apartGreedy += greedyBest.quality - greedyBest.independent;
        worst = std::min(worst, optimalAtBest.quality - greedyBest.quality);
        ++rows;
    }
    if (rows > 0) {
        std::printf("\nmeans over %d rows (library / independent):\n", rows);
        std::printf("  optimal auto - greedy at its best gain: %+.2f / %+.2f dB\n", overBest[0] / rows,
                    overBest[1] / rows);
        std::printf("  optimal auto - greedy auto:             %+.2f / %+.2f dB\n", overAuto[0] / rows,
                    overAuto[1] / rows);
        std::printf("  library - independent, optimal auto:    %+.2f dB; greedy at its best: %+.2f dB\n",
                    apartOptimal / rows, apartGreedy / rows);
        std::printf("  optimal - greedy at the same gain, the least: %+.2f dB\n", worst);
        std::printf("  optimal auto - greedy at its best gain, A-weighted (independent): %+.2f dB",
                    weightedOver / rows);
        if (rows218 > 0)
            std::printf("; at PITCH 218: %+.2f dB", weightedOver218 / rows218);
        std::printf("\n");
    }
    return 0;
}
