// sonbit-pack's parts and what they share: the settings of each input, the
// options of the run, the converted parts. options.cpp reads the command
// line and the list files, convert.cpp converts the inputs, writers.cpp
// places the parts and writes every output; runPack (pack_run.cpp) joins
// them.
#pragma once

#include "pack_run.h"
#include "replace.h"

#include <sonbit/sonbit.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
    std::optional<sonbit_rate> rate; // Hz, or an entry of the hardware's table
    bool exactRate = false;          // resampled at the exact ratio to that rate, not at a whole PITCH
    std::int32_t channel = 0;        // 0-based; -1 mixes them all
    std::uint64_t from = 0;          // the source's frames converted: from up to to
    std::uint64_t to = SONBIT_TO_END;
    std::uint64_t fadeIn = 0, fadeOut = 0; // frames faded in and out
    bool normalise = false;                // the loudest sample to full scale
    bool splitLoop = false;                // a smpl loop becomes NAME_intro and NAME_loop
    bool loopFit = false;                  // that loop resampled to 16L + 1 bytes exactly
    // Whether the source is edited before it is encoded: a prepared copy.
    bool edited() const { return from != 0 || to != SONBIT_TO_END || fadeIn != 0 || fadeOut != 0 || normalise; }
    std::string name; // the label, from the file's name unless given
    sonbit_encoding encoding = initialEncoding();
    sonbit_hearing hearing = initialHearing(); // the output heard, and the gain's centre

    static sonbit_hearing initialHearing()
    {
        sonbit_hearing hearing;
        sonbit_hearing_init(&hearing);
        return hearing;
    }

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

// What the hardware's registers and banks ask of the run: the register
// values of each sample, a table of them, and samples placed in banks.
struct Hardware {
    bool registers = false;       // NAME_ADDR, NAME_LENGTH, NAME_RATE
    bool table = false;           // a record a sample a driver reads
    bool exportLabels = false;    // the include's labels .export-ed
    std::uint32_t base = 0xC000;  // where the blob (each bank) lies for the chip
    std::uint64_t bankSize = 0;   // 0: one window, no banks
    std::uint64_t banks = 0;      // at most this many; 0 for no limit
    std::uint64_t reserveEnd = 0; // bytes kept free at the end of the window
    bool packTight = false;       // first-fit decreasing rather than input order
    std::string segment = "DPCM_#";
    bool banked() const { return bankSize != 0; }
    bool placed() const { return registers || table || banked(); } // the window is checked
};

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
    Hardware hardware;
    std::string cSource; // the header's arrays once, the header declaring them
    // Whether the names become labels and C identifiers: an include or a
    // header is written.
    bool labelled() const { return !assembly.empty() || !cHeader.empty(); }
};

// A stream's bytes, held once: the library's buffer taken over as it is,
// or bytes the library appends (sonbit_buffer_write on raw()). The
// programs link the library statically, so its malloc and this realloc
// and free share one heap. Throws bad_alloc where memory runs out, as a
// vector would.
class StreamBuffer {
public:
    StreamBuffer() = default;
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    StreamBuffer(StreamBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, sonbit_buffer{})) {}
    StreamBuffer& operator=(StreamBuffer&& other) noexcept
    {
        swap(other); // ours freed with other
        return *this;
    }
    ~StreamBuffer() { sonbit_buffer_free(&buffer_); }
    void swap(StreamBuffer& other) noexcept { std::swap(buffer_, other.buffer_); }
    // The library's buffer, left zeroed there.
    void adopt(sonbit_buffer& taken)
    {
        sonbit_buffer_free(&buffer_);
        buffer_ = std::exchange(taken, sonbit_buffer{});
    }
    sonbit_buffer* raw() { return &buffer_; }
    std::uint8_t* data() { return buffer_.data; }
    const std::uint8_t* data() const { return buffer_.data; }
    std::size_t size() const { return buffer_.size; }
    bool empty() const { return buffer_.size == 0; }
    std::uint8_t operator[](std::size_t i) const { return buffer_.data[i]; }
    const std::uint8_t* begin() const { return buffer_.data; }
    const std::uint8_t* end() const { return buffer_.data + buffer_.size; }
    // Room for capacity bytes, the bytes kept.
    void reserve(std::size_t capacity);
    // size bytes: the first kept, any more fill.
    void resize(std::size_t size, std::uint8_t fill);
    void assign(const std::uint8_t* first, const std::uint8_t* last);

private:
    sonbit_buffer buffer_{};
};

// One stream the run writes: a sample, or a part of a longer one. Each
// stage fills its own fields, in the order they run, and later stages only
// read them.
struct Part {
    // convert.cpp (addParts): the stream and where its index goes.
    std::string name;
    StreamBuffer bytes; // padded
    std::uint64_t rawBytes = 0;
    std::int32_t startIndex = SONBIT_START_INDEX;
    std::int32_t finalIndex = SONBIT_START_INDEX;
    bool loops = false;       // played again and again: the rate register's loop flag
    bool loopSplit = false;   // a part of a looped sample split by --max-bytes: no loop the chip plays
    sonbit_encoded encoded{}; // what its piece's encoding did
    // writers.cpp (partsToPlace), or the worker that writes it early: its
    // input and where its .pcm goes.
    std::size_t input = 0;
    std::string path;
    // place.cpp (placeParts): where it lies, and the chip's register values
    // where they are asked for.
    std::uint64_t blobAt = 0; // where it starts in the blob
    std::uint64_t bank = 0;   // with banks: which, and where in it
    std::uint64_t bankAt = 0;
    std::uint8_t addressRegister = 0, lengthRegister = 0, rateRegister = 0;
    // The worker that wrote it early (convertAll): how that went.
    bool written = false; // its write was made (it may have failed)
    bool refused = false; // the guard refused its path
    std::string failure;  // why it was refused or could not be written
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
    bool split = false; // into an intro and a loop, from the file's smpl chunk
    // With --loop-fit: the loop's output samples a pass before and after it
    // was fitted, and what that moved its pitch (cents, up positive).
    std::string loopIgnored; // why a smpl loop the file declares was not split
    bool loopFitted = false;
    double loopSamples = 0, loopFitSamples = 0, loopFitCents = 0;
    // The gains --gain auto searched, in dB, where it did.
    bool gainSearched = false;
    double gainLow = 0, gainHigh = 0;
    std::int32_t sourceMiddle = 32768; // the source level the gain was taken around
    bool writtenEarly = false;         // its streams written by its worker
};

// What the writers of a run share: the guard, made before anything is
// written, and the folders made so far (each once a run).
struct Writing {
    WriteGuard guard;
    std::mutex mutex;
    std::map<std::string, bool> folders; // each folder written in: whether the run made it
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

// labels.cpp: why a sample's name cannot be a label of the include and
// the header (a word ca65 or C keeps, a symbol a run defines), or empty.
std::string labelProblem(const std::string& name);
// The keys of the symbols the include and the header make of a part's name
// (NAME_LEN, NAME_ADDR, ...): every key writers.cpp writes is here.
constexpr const char* symbolKeys[] = {"LEN",    "UNITS", "RATE_INDEX", "PITCH", "ADDR",
                                      "LENGTH", "RATE",  "BANK",       "LOAD",  "RATE_HZ"};
// The name in names whose symbol name is (kick for kick_LEN), or empty.
std::string symbolOwner(const std::string& name, const std::set<std::string>& names);

// convert.cpp: every input, on the jobs asked for, within the memory
// budget; the results in input order.
// Where a sample can lose nothing by it (no placement that may refuse the
// set, no part name that may meet another's, no setting of the command line
// that a file may refuse), each worker writes its sample's streams as soon
// as they are made.
std::vector<Converted> convertAll(const Options& options, Writing& writing);

// place.cpp: where every part lies: its place in the blob, in a bank, and
// its register values, as the options ask. Each bank's bytes used and the
// room it has; the status (0, or 1 for a set that does not fit, 2 for a
// part the registers cannot name), with the failure printed.
struct Bank {
    std::uint64_t used = 0;
    std::uint64_t room = 0;
};
int placeParts(const Options& options, const std::vector<Part*>& parts, std::vector<Bank>& banks);

// writers.cpp: places the parts and writes every output, each whole or not
// at all: the status, 0 or 1 (2 for a name two parts share).
int writeOutputs(const Options& options, std::vector<Converted>& results, Writing& writing);
// Whether a run's workers may write their streams (see convertAll).
bool streamsWrittenEarly(const Options& options);
// A stream's path in the output folder.
std::string streamPath(const Options& options, const std::string& name);
// Writes a file whole (its folder made as needed): empty, or why not;
// attempted is false where its folder could not be made; refused, where
// given, says whether the guard refused it.
std::string writeOutput(const std::string& path, std::string_view contents, Writing& writing, bool& attempted,
                        bool* refused = nullptr);

} // namespace sonbit::pack
