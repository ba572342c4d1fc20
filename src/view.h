// A file opened once and converted again at each PITCH and OFFSET, for a
// front end that shows it (the page, an editor's live preview): out the
// lines the tool prints, the stream, the preview WAV on demand, and the
// plot and the sound of every series at any zoom, over the whole file,
// without holding the series themselves. The same conversion as the
// command line, so the same bytes.
#pragma once

#include "encode.h"
#include "outcome.h"
#include "sinc.h"
#include "wav.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonbit {

// A file as a view holds it: its image, read once, and its header fields.
struct ViewFile {
    FileImage image;
    std::int32_t length = 0;  // getFile's result: file size + 1, 0 when no image could be made
    bool isWav = false;       // begins as RIFF/WAVE: the header fields below mean something
    bool preparable = false;  // the prepare step reads it, so a copy can be made
    std::string prepareError; // why it cannot, where it cannot

    // The header fields at their fixed offsets, where the file has them.
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t formatSize = 0;
};

// An image made elsewhere (the file's bytes and the filler; length 0 when
// there was no memory for it), or a copy of the file's bytes.
ViewFile openView(FileImage image, std::int32_t length);
ViewFile openView(const std::uint8_t* wav, std::size_t size);

// The series a view plots and plays.
enum class PlotSeries {
    source,    // the first channel's level of each frame
    resampled, // the level of each output sample
    decoded,   // 512 + 1024 x index after each bit of the stream
    drift,     // the running mean of the decoded level over 64 samples
    error,     // 32768 + the decoded level - the resampled level with the gain used
    greedy,    // the decoded level of the greedy encoder's stream at the same settings
};
constexpr std::size_t plotSeriesCount = 6;

// Lowest and highest value of each block of a series, for views too wide
// to read every value.
constexpr std::uint64_t plotBlock = 256;
constexpr std::uint64_t plotFine = 64;
static_assert(plotBlock % plotFine == 0, "a block is whole fine blocks");
struct SeriesBlocks {
    std::vector<std::int32_t> low, high;
    // The same of every plotFine values (levels fit 16 bits), for columns
    // of a block or so.
    std::vector<std::uint16_t> fineLow, fineHigh;
};

struct ViewResult {
    std::string lines; // "Read...\n..." as `sonbit FILE PITCH OFFSET` prints them
    Outcome outcome = Outcome::readError;
    bool converted = false; // FINISH
    bool refused = false;   // not a WAV file the tool takes: "prepare" may make one
    std::string reason;     // why the run failed, as the tool says it on standard error

    std::int32_t pitch = 0; // as the command line takes the text
    std::int32_t offset = 0;
    double outputRate = 0; // sampleRate x 100 / pitch, or the exact rate asked
    // At an exact rate, the sound both encoders followed: the resampled
    // and error lanes read it. Null at a PITCH.
    std::shared_ptr<const SincResampler> exactSound;
    std::uint32_t previewRate = 0; // outputRate rounded, from 1 to the preview's top rate

    std::vector<std::uint8_t> stream; // what OUTPUT_FILE receives
    std::int32_t finalIndex = 0;      // the index after the last bit
    bool flatSource = false;          // every frame has one level: a copy may read better

    // What the plot and the sound read, the file's image included.
    const ViewFile* file = nullptr;
    CheckedWav bounded;               // the file, its region cut to the image
    std::uint64_t frames = 0;         // of the source
    std::uint64_t samples = 0;        // output samples with a bit in the stream
    std::vector<std::int8_t> indexAt; // the index before sample plotBlock x j
    std::array<SeriesBlocks, plotSeriesCount> blocks;

    // The encoding: where its stream starts among the output samples (after
    // trimmed silence), its first index and gain, the greedy stream beside
    // it (empty where the stream is the greedy one), and their measures.
    EncodeResult encoded; // its stream moved to stream
    std::int32_t startIndex = indexStart;
    std::int64_t gain = 65536; // gainFactor of the gain used
    // How the stream is heard (its decoded levels, the preview, the sound),
    // and the levels the gain was taken from and to (the error lane's).
    Output output = Output::linear;
    std::int32_t sourceMiddle = 32768; // the middle level where no centre is taken
    std::int32_t targetMiddle = 32768;
    std::vector<std::uint8_t> greedyStream;
    std::vector<std::int8_t> greedyIndexAt;
    double greedyQuality = 0;
};

struct ViewSettings {
    std::int32_t pitch = SONBIT_DEFAULT_PITCH;
    std::int32_t offset = 0;
    // What the caller may hold for a stream: the stream, its preview WAV
    // twice (made, and handed on) and a series as sound, 65 bytes a stream
    // byte, with the file. A conversion needing more is refused before it
    // is made; 0 for no limit.
    std::uint64_t memoryMax = 0;
    // The file's name for the advice in a reason; empty for "in.wav".
    std::string name;
    // The encoder and its controls (pitch and offset from above); at rest,
    // the conversion itself runs.
    EncodeSettings encoding;
};

// Converts the opened file, which must outlive the result.
ViewResult runView(const ViewFile& file, const ViewSettings& settings);

// What `sonbit-preview` writes for the stream at previewRate.
std::vector<std::uint8_t> viewPreview(const ViewResult& result);

// Values of a series per second: the source rate for the source, the output
// rate for the others.
double seriesRate(const ViewResult& result, PlotSeries series);
std::uint64_t seriesLength(const ViewResult& result, PlotSeries series);
// The output sample a series' first value belongs to: after the trimmed
// silence for those read from a stream.
std::uint64_t seriesStart(const ViewResult& result, PlotSeries series);

// The lowest and highest value of the series under each of columns equal
// parts of [t0, t1) seconds: 2 x columns values, -1 for a column with none.
std::vector<std::int32_t> plotColumns(const ViewResult& result, PlotSeries series, double t0, double t1,
                                      std::uint32_t columns);

// count values of the series from value from, as sound in -1 .. 1.
std::vector<float> seriesSound(const ViewResult& result, PlotSeries series, std::uint64_t from, std::uint64_t count);

} // namespace sonbit
