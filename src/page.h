// The tool in memory, for the web page: a WAV file's bytes and the PITCH and
// OFFSET texts in; out the lines the tool prints, the stream, the preview
// WAV and what the plots need. The same code as the command line, so the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonbit {

struct PageResult {
    std::string lines;        // "Read...\n..." as `sonbit FILE PITCH OFFSET` prints them
    bool converted = false;   // FINISH
    bool refused = false;     // not a WAV file the tool takes: "prepare" may make one
    std::string reason;       // why the run failed, as the tool says it on standard error
    bool isWav = false;       // begins as RIFF/WAVE: the header fields below mean something
    bool preparable = false;  // the prepare step reads it, so a copy can be made
    std::string prepareError; // why it cannot, where it cannot

    // The header fields at their fixed offsets, where the file has them.
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t sampleRate = 0;

    std::int32_t pitch = 0; // as the command line takes the text
    std::int32_t offset = 0;
    double outputRate = 0;         // sampleRate x 100 / pitch
    std::uint32_t previewRate = 0; // outputRate rounded, at least 1

    std::vector<std::uint8_t> stream;  // what OUTPUT_FILE receives
    std::vector<std::uint8_t> preview; // what `sonbit-preview` writes at previewRate

    std::vector<std::int32_t> sourceLevels;  // the first channel's level of each frame
    std::vector<std::int32_t> outputLevels;  // the resampled level of each output sample
    std::vector<std::int32_t> decodedLevels; // 512 + 1024 x index after each bit of the stream
    std::int32_t finalIndex = 0;             // the index after the last bit
};

PageResult runPage(const std::uint8_t* wav, std::size_t size, const char* pitchText, const char* offsetText);

} // namespace sonbit
