// sonbit-pack's parts and what they share: the settings of each input, the
// options of the run, the converted parts. options.cpp reads the command
// line and the list files, convert.cpp converts the inputs, writers.cpp
// places the parts and writes every output; runPack (pack_run.cpp) joins
// them.
#pragma once

#include "pack_run.h"

#include <sonbit/sonbit.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonbit::pack {

constexpr const char* program = "sonbit-pack";

// A usage error: the line, a hint, status 2.
struct UsageError {
    std::string message;
};

// What one input asks for: from the command line, then its list line. The
// encoding is sonbit_encoding_init's, which makes sonbit's own bytes, with
// the settings given; its pitch and name are filled in per input.
struct SampleSettings {
    std::optional<std::int32_t> pitch;
    std::optional<std::uint32_t> rate;
    std::int32_t channel = 0; // 0-based; -1 mixes them all
    std::string name;         // the label, from the file's name unless given
    sonbit_encoding encoding = initialEncoding();

    static sonbit_encoding initialEncoding()
    {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        return encoding;
    }
};

struct Input {
    std::string path;
    SampleSettings settings;
    bool listed = false; // from a list file's line, not the command line
    std::string problem; // a list line's setting that cannot be used: its failure
};

// The library's record of an input's encoding at a PITCH.
inline sonbit_encoding encodingOf(const Input& input, std::int32_t pitch)
{
    sonbit_encoding encoding = input.settings.encoding;
    encoding.pitch = pitch;
    encoding.name = input.path.c_str();
    return encoding;
}

struct Options {
    std::vector<Input> inputs;
    std::vector<std::string> listFiles;
    SampleSettings defaults;
    std::string outputDir = ".";
    PackLayout layout;
    std::string blob, assembly, cHeader, json, depfile;
    bool incbin = false;
    unsigned jobs = 0;
    bool quiet = false, verbose = false;
};

// One stream the run writes: a sample, or a part of a longer one.
struct Part {
    std::string name;
    std::vector<std::uint8_t> bytes; // padded
    std::uint64_t rawBytes = 0;
    std::int32_t finalIndex = SONBIT_START_INDEX;
    std::string path;         // where its .pcm goes
    std::uint64_t blobAt = 0; // where it starts in the blob
};

struct Converted {
    bool ok = false;
    sonbit_outcome outcome = SONBIT_CONVERTED; // why a conversion refused it
    sonbit_encoded encoded{};                  // the gain used, the measure, clipping, trimming
    std::string reason;
    bool prepared = false;
    std::uint32_t sourceRate = 0;
    std::int32_t pitch = SONBIT_DEFAULT_PITCH;
    double outputRate = 0;
    std::vector<Part> parts;
};

// options.cpp: the options and inputs of the command line and its list
// files (false when the run is done already: --help, --version); throws
// UsageError.
bool parseArguments(int argc, const char* const* argv, Options& options);
// The samples of a list file's text, with options' settings as their
// defaults; throws UsageError.
void readListText(Options& options, const std::string& listPath, const std::string& text);
// The folder part of path, with its last separator; empty for a bare name.
std::string folderOf(const std::string& path);

// convert.cpp: every input, on the jobs asked for, within the memory
// budget; the results in input order.
std::vector<Converted> convertAll(const Options& options);

// writers.cpp: places the parts and writes every output, each whole or not
// at all: the status, 0 or 1 (2 for a name two parts share).
int writeOutputs(const Options& options, std::vector<Converted>& results);

} // namespace sonbit::pack
