#include "pack_run.h"

#include "output.h"
#include "platform.h"
#include "replace.h"
#include "sha256.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace sonbit {

namespace {

constexpr const char* program = "sonbit-pack";

// A usage error: the line, a hint, status 2.
struct UsageError {
    std::string message;
};

// What one input asks for: from the command line, then its list line.
struct SampleSettings {
    std::optional<std::int32_t> pitch;
    std::optional<std::uint32_t> rate;
    std::int32_t offset = 0;
    std::int32_t channel = 0; // 0-based; -1 mixes them all
    std::string name;         // the label, from the file's name unless given
    // The encoding: sonbit_encoding_init's defaults, which are sonbit's bytes.
    std::int32_t encoder = SONBIT_ENCODER_GREEDY;
    bool gainAuto = false;
    double gainDecibels = 0;
    std::uint32_t lowpassHertz = 0;
    std::int32_t startIndex = SONBIT_START_INDEX;
    std::int32_t endIndex = SONBIT_NO_END_INDEX;
    bool loop = false;
    bool trim = false;
};

struct Input {
    std::string path;
    SampleSettings settings;
    bool listed = false; // from a list file's line, not the command line
    std::string problem; // a list line's setting that cannot be used: its failure
};

// The library's record of an input's encoding at a PITCH.
sonbit_encoding encodingOf(const Input& input, std::int32_t pitch)
{
    const SampleSettings& s = input.settings;
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.pitch = pitch;
    encoding.offset = s.offset;
    encoding.name = input.path.c_str();
    encoding.encoder = s.encoder;
    encoding.gain_auto = s.gainAuto ? 1 : 0;
    encoding.gain_db = s.gainDecibels;
    encoding.lowpass_hz = s.lowpassHertz;
    encoding.start_index = s.startIndex;
    encoding.end_index = s.endIndex;
    encoding.loop = s.loop ? 1 : 0;
    encoding.trim = s.trim ? 1 : 0;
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
    std::int32_t pitch = 100;
    double outputRate = 0;
    std::vector<Part> parts;
};

// --- numbers -------------------------------------------------------------

std::uint64_t unsignedOf(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max)
{
    std::uint64_t value = 0;
    bool digits = !text.empty();
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (max - static_cast<std::uint64_t>(c - '0')) / 10) {
            digits = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || value < min || value > max)
        throw UsageError{option + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + text + "'"};
    return value;
}

// sonbit's OFFSET notation, held to its range rather than wrapped: an
// optional sign, then decimal digits or "x" and hexadecimal ones (-300,
// x12C, -x12C).
std::int32_t offsetOf(const std::string& option, const std::string& text)
{
    std::size_t at = 0;
    const bool minus = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++at;
    const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex)
        ++at;
    const std::uint64_t limit = minus ? std::uint64_t{1} << 31 : INT32_MAX;
    std::uint64_t magnitude = 0;
    bool fits = at < text.size();
    for (; fits && at < text.size(); ++at) {
        const char c = text[at];
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        fits = digit >= 0 && magnitude <= limit;
    }
    if (!fits)
        throw UsageError{option + " takes a whole number from -2147483648 to 2147483647, decimal or x and " +
                         "hexadecimal digits (-300, x12C, -x12C), not '" + text + "'"};
    return minus ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int32_t>(magnitude);
}

// A gain in dB, -60 to 60, as a decimal number.
double decibelsOf(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() ||
        !(value >= SONBIT_GAIN_MIN_DB && value <= SONBIT_GAIN_MAX_DB))
        throw UsageError{option + " takes a gain in dB from -60 to 60, or auto, not '" + text + "'"};
    static_assert(SONBIT_GAIN_MIN_DB == -60 && SONBIT_GAIN_MAX_DB == 60, "the message names the range");
    return value;
}

bool switchOf(const std::string& option, const std::string& text)
{
    if (text == "yes" || text.empty())
        return true;
    if (text == "no")
        return false;
    throw UsageError{option + " takes yes or no, not '" + text + "'"};
}

// A setting by its key; shown is how the user wrote it ("--pitch", "pitch").
// given holds the keys set before at the same level (the command line, or
// one list line): a pitch and a rate there are two answers to one question.
void setting(SampleSettings& s, const std::string& key, const std::string& value, const std::string& shown,
             std::set<std::string>& given)
{
    given.insert(key);
    if ((key == "pitch" || key == "rate") && given.count("pitch") != 0 && given.count("rate") != 0)
        throw UsageError{shown + ": a pitch and a rate are both given; give one of them"};
    if (key == "pitch") {
        s.pitch = static_cast<std::int32_t>(unsignedOf(shown, value, 1, INT32_MAX));
        s.rate.reset();
    } else if (key == "rate") {
        s.rate = static_cast<std::uint32_t>(unsignedOf(shown, value, 1, std::uint64_t{SONBIT_PREVIEW_RATE_MAX} * 100));
        s.pitch.reset();
    } else if (key == "offset") {
        s.offset = offsetOf(shown, value);
    } else if (key == "channel") {
        s.channel = value == "mix" ? -1 : static_cast<std::int32_t>(unsignedOf(shown, value, 1, 65535)) - 1;
    } else if (key == "name") {
        if (labelOf(value) != value)
            throw UsageError{"name '" + value + "' is no label (letters, digits and _, not first a digit)"};
        s.name = value;
    } else if (key == "encoder") {
        const std::int32_t encoder = sonbit_encoder_from_name(value.c_str());
        if (encoder < 0)
            throw UsageError{shown + " takes greedy or optimal, not '" + value + "'"};
        s.encoder = encoder;
    } else if (key == "gain") {
        s.gainAuto = value == "auto";
        s.gainDecibels = s.gainAuto ? 0 : decibelsOf(shown, value);
    } else if (key == "lowpass") {
        s.lowpassHertz = value == "off" ? 0 : static_cast<std::uint32_t>(unsignedOf(shown, value, 1, UINT32_MAX));
    } else if (key == "start-index") {
        s.startIndex = static_cast<std::int32_t>(unsignedOf(shown, value, SONBIT_INDEX_MIN, SONBIT_INDEX_MAX));
    } else if (key == "end-index") {
        s.endIndex = value == "free"
                         ? SONBIT_NO_END_INDEX
                         : static_cast<std::int32_t>(unsignedOf(shown, value, SONBIT_INDEX_MIN, SONBIT_INDEX_MAX));
    } else if (key == "loop") {
        s.loop = switchOf(shown, value);
    } else if (key == "trim") {
        s.trim = switchOf(shown, value);
    } else {
        throw UsageError{"no setting '" + key +
                         "' (pitch, rate, offset, channel, name, encoder, gain, lowpass, start-index, end-index, "
                         "loop, trim)"};
    }
}

// --- the command line ------------------------------------------------------

void printHelp()
{
    std::printf("Usage: sonbit-pack [OPTIONS] WAV_FILE...\n"
                "Converts every WAV file into the 1-bit stream that sonbit writes, padded, placed\n"
                "and declared for a game's build.\n"
                "\n"
                "Settings (for every file; a list file sets them per file):\n"
                "  -p, --pitch N          hundredths of a source frame per output sample (default 100)\n"
                "  -r, --rate HZ          the output rate instead: PITCH = round(source rate x 100 / HZ)\n"
                "      --offset N         added to the offset accumulator every sample (default 0)\n"
                "  -c, --channel N|mix    the channel to convert, 1 the first (default), or a mix of all\n"
                "Encoding (sonbit's own bytes unless one is given):\n"
                "      --encoder E        greedy (sonbit's rule, the default) or optimal: the bits\n"
                "                         with the least error over the whole sample\n"
                "      --gain DB|auto     gain around the middle level before encoding (default 0);\n"
                "                         auto searches the gain with the best measure\n"
                "      --lowpass HZ|off   low-pass the level before encoding (default off)\n"
                "      --start-index N    the index the player starts from (default 32)\n"
                "      --end-index N      end the stream on index N, so the next sample starts there\n"
                "      --loop             end on the start index, so a loop joins without a step\n"
                "      --trim             leave out leading and trailing silence\n"
                "  -l, --list FILE        one sample a line: PATH [pitch=N] [rate=HZ] [offset=N]\n"
                "                         [channel=N|mix] [name=LABEL] [encoder=E] [gain=DB|auto]\n"
                "                         [lowpass=HZ|off] [start-index=N] [end-index=N|free]\n"
                "                         [loop=yes|no] [trim=yes|no]; # starts a comment\n"
                "Outputs:\n"
                "  -o, --output-dir DIR   DIR/NAME.pcm for each sample (default .)\n"
                "      --length-unit N    pad each stream with the idle pattern to k x N + M bytes\n"
                "      --length-extra M   (default 0)\n"
                "      --max-bytes N      split longer samples into NAME_0, NAME_1, ...\n"
                "      --blob FILE        every stream in one file, in input order\n"
                "      --align N          each stream starts at a multiple of N bytes (default 1)\n"
                "      --asm FILE         an assembler include (ca65): labels, .byte lines, lengths\n"
                "      --asm-incbin       .incbin each .pcm instead of .byte lines\n"
                "      --c-header FILE    a C header: const arrays and NAME_LEN\n"
                "      --json FILE        a manifest of every sample\n"
                "      --depfile FILE     a Makefile dependency file of every output on every input\n"
                "Running:\n"
                "  -j, --jobs N           files converted at once (default: the number of cores)\n"
                "  -q, --quiet            no progress;  -v, --verbose: a line for each sample\n"
                "  -h, --help             this text;  --version: the version\n"
                "\n"
                "Exit status: 0 when every file converted and every output was written, 1 when\n"
                "any did not (the rest are still written), 2 for a usage error.\n");
}

// Splits a list file's line into words; double quotes keep spaces.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (!quoted && c == '#') {
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        throw UsageError{"an unclosed quote"};
    if (inWord)
        words.push_back(word);
    return words;
}

// A list file is text of a line a sample: more than this is no list file
// (a device such as /dev/zero would otherwise be read until memory ends).
constexpr std::size_t listFileMax = std::size_t{16} << 20;

// The list file's text; throws the usage error that says why it cannot be
// had.
std::string readText(const std::string& path)
{
    errno = 0;
    std::FILE* file = openFile(path.c_str(), "rb");
    if (file == nullptr)
        throw UsageError{path + ": " + systemMessage(errno)};
    std::string text;
    char block[4096];
    bool tooLong = false;
    for (std::size_t got; !tooLong && (got = std::fread(block, 1, sizeof block, file)) > 0;) {
        tooLong = text.size() + got > listFileMax;
        if (!tooLong)
            text.append(block, got);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (tooLong)
        throw UsageError{path + ": a list file of more than 16 MiB; not read"};
    if (failed)
        throw UsageError{path + ": " + systemMessage(error)};
    return text;
}

std::string folderOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

bool absolute(const std::string& path)
{
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

// The samples of a list file's text, with options' settings as their
// defaults.
void readListText(Options& options, const std::string& listPath, const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        try {
            const std::vector<std::string> words = wordsOf(line);
            if (words.empty())
                continue;
            Input input{absolute(words[0]) ? words[0] : folderOf(listPath) + words[0], options.defaults, true, {}};
            std::set<std::string> given;
            for (std::size_t i = 1; i < words.size(); ++i) {
                const std::size_t equals = words[i].find('=');
                if (equals == std::string::npos)
                    throw UsageError{"'" + words[i] + "' is no KEY=VALUE"};
                const std::string key = words[i].substr(0, equals);
                setting(input.settings, key, words[i].substr(equals + 1), key, given);
            }
            options.inputs.push_back(input);
        } catch (const UsageError& error) {
            throw UsageError{listPath + ":" + std::to_string(number) + ": " + error.message};
        }
    }
}

void readList(Options& options, const std::string& listPath)
{
    readListText(options, listPath, readText(listPath));
    options.listFiles.push_back(listPath);
}

// Returns false when the run is done already (--help, --version).
bool parseArguments(int argc, const char* const* argv, Options& options)
{
    struct Flag {
        const char* longName;
        char shortName;
        bool value;
    };
    static const Flag flags[] = {
        {"pitch", 'p', true},     {"rate", 'r', true},       {"offset", 0, true},      {"channel", 'c', true},
        {"list", 'l', true},      {"output-dir", 'o', true}, {"length-unit", 0, true}, {"length-extra", 0, true},
        {"max-bytes", 0, true},   {"blob", 0, true},         {"align", 0, true},       {"asm", 0, true},
        {"asm-incbin", 0, false}, {"c-header", 0, true},     {"json", 0, true},        {"depfile", 0, true},
        {"jobs", 'j', true},      {"quiet", 'q', false},     {"verbose", 'v', false},  {"help", 'h', false},
        {"version", 0, false},    {"encoder", 0, true},      {"gain", 0, true},        {"lowpass", 0, true},
        {"start-index", 0, true}, {"end-index", 0, true},    {"loop", 0, false},       {"trim", 0, false},
    };
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> given;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (optionsEnd || word.size() < 2 || word[0] != '-') {
            files.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        const Flag* flag = nullptr;
        std::optional<std::string> value;
        if (word[1] == '-') {
            const std::size_t equals = word.find('=');
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            for (const Flag& s : flags)
                flag = name == s.longName ? &s : flag;
            if (flag == nullptr)
                throw UsageError{"no option '" + word.substr(0, equals) + "'"};
            if (equals != std::string::npos) {
                if (!flag->value)
                    throw UsageError{"option '--" + name + "' takes no value"};
                value = word.substr(equals + 1);
            }
        } else {
            for (const Flag& s : flags)
                flag = word[1] == s.shortName ? &s : flag;
            if (flag == nullptr)
                throw UsageError{"no option '" + word.substr(0, 2) + "'"};
            if (word.size() > 2) {
                if (!flag->value)
                    throw UsageError{"option '-" + std::string(1, word[1]) + "' takes no value"};
                value = word.substr(2);
            }
        }
        if (flag->value && !value) {
            if (i + 1 >= argc)
                throw UsageError{"option '--" + std::string(flag->longName) + "' needs a value"};
            value = argv[++i];
        }
        given.emplace_back(flag->longName, value.value_or(""));
    }
    for (const auto& [name, value] : given) {
        if (name == "help") {
            printHelp();
            return false;
        }
        if (name == "version") {
            std::printf("sonbit-pack %s\n", sonbit_version_string());
            return false;
        }
    }
    // Settings first, so that list files take them as their defaults.
    std::set<std::string> settingsGiven;
    for (const auto& [name, value] : given) {
        if (name == "pitch" || name == "rate" || name == "offset" || name == "channel" || name == "encoder" ||
            name == "gain" || name == "lowpass" || name == "start-index" || name == "end-index" || name == "loop" ||
            name == "trim")
            setting(options.defaults, name, value, "--" + name, settingsGiven);
        else if (name == "output-dir")
            options.outputDir = value;
        else if (name == "length-unit")
            options.layout.lengthUnit = unsignedOf("--length-unit", value, 1, UINT32_MAX);
        else if (name == "length-extra")
            options.layout.lengthExtra = unsignedOf("--length-extra", value, 0, UINT32_MAX);
        else if (name == "max-bytes")
            options.layout.maxBytes = unsignedOf("--max-bytes", value, 1, UINT32_MAX);
        else if (name == "align")
            options.layout.align = unsignedOf("--align", value, 1, 1u << 20);
        else if (name == "blob")
            options.blob = value;
        else if (name == "asm")
            options.assembly = value;
        else if (name == "asm-incbin")
            options.incbin = true;
        else if (name == "c-header")
            options.cHeader = value;
        else if (name == "json")
            options.json = value;
        else if (name == "depfile")
            options.depfile = value;
        else if (name == "jobs")
            options.jobs = static_cast<unsigned>(unsignedOf("--jobs", value, 1, 1024));
        else if (name == "quiet")
            options.quiet = true;
        else if (name == "verbose")
            options.verbose = true;
    }
    if (options.layout.lengthExtra != 0 && options.layout.lengthUnit == 0)
        throw UsageError{"--length-extra needs --length-unit"};
    for (const auto& [name, value] : given) {
        if (name == "list")
            readList(options, value);
    }
    for (const std::string& file : files)
        options.inputs.push_back(Input{file, options.defaults, false, {}});
    if (options.inputs.empty())
        throw UsageError{"no WAV_FILE given"};
    // Names: from the file's own unless given, each a label, none twice.
    std::map<std::string, std::string> taken;
    for (Input& input : options.inputs) {
        if (input.settings.name.empty())
            input.settings.name = labelOf(input.path);
        if (input.settings.name.empty())
            throw UsageError{input.path + ": its name is no label (letters, digits, _, -, spaces and dots, not first "
                                          "a digit); give one with name= in a list file"};
        const auto [at, fresh] = taken.emplace(input.settings.name, input.path);
        if (!fresh)
            throw UsageError{input.path + ": the name " + input.settings.name + " is " + at->second + "'s already"};
        const sonbit_encoding encoding = encodingOf(input, input.settings.pitch.value_or(SONBIT_DEFAULT_PITCH));
        sonbit_report report{};
        if (sonbit_encoding_check(&encoding, &report) != SONBIT_CONVERTED) {
            if (!input.listed)
                throw UsageError{input.path + ": " + report.reason};
            input.problem = report.reason;
        }
    }
    return true;
}

// --- converting ------------------------------------------------------------

// A refusal in words: the tool's line and the reason, or for a setting out
// of its range the reason alone (no file is at fault).
std::string reasonOf(sonbit_outcome outcome, const sonbit_report& report)
{
    if (outcome == SONBIT_BAD_ARGUMENT && report.reason[0] != '\0')
        return report.reason;
    std::string reason = sonbit_outcome_line(outcome);
    if (report.reason[0] != '\0')
        reason += std::string(" ") + report.reason;
    return reason;
}

// How much memory the inputs being converted may hold at once: the larger of
// 2 GiB and a quarter of the machine's. A file takes about four times its
// size while it converts (its bytes, the library's copy, the encoder's
// target and the stream); an input waits until its share fits, or until it
// is the only one, so that no file is refused for the budget alone.
class MemoryBudget {
public:
    MemoryBudget() : limit_(std::max<std::uint64_t>(std::uint64_t{2} << 30, physicalMemory() / 4)) {}

    void take(std::uint64_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
        used_ += bytes;
    }

    void give(std::uint64_t bytes)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

constexpr std::uint64_t memoryPerInputByte = 4;

// An input's bytes, followed by the filler byte, so that the conversion reads
// them in place; freed with the record.
struct InputBytes {
    sonbit_buffer buffer{};
    std::size_t size = 0; // without the filler
    InputBytes() = default;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    ~InputBytes() { sonbit_buffer_free(&buffer); }
    const std::uint8_t* data() const { return buffer.data; }
};

// A file changed while it was read has a new change time, unless it was
// changed within the clock's last tick before the read began: the times
// file systems keep move on in ticks of some milliseconds. So a file that
// changed in the last second is read a second time and compared.
bool sameOnSecondRead(std::FILE* file, const std::uint8_t* bytes, std::size_t size, const FileStamp& before)
{
    if (stampClockNow() - before.modified > stampTicksPerSecond &&
        stampClockNow() - before.changed > stampTicksPerSecond)
        return true;
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    std::size_t at = 0;
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0; at += got) {
        if (got > size - at || std::memcmp(block.data(), bytes + at, got) != 0)
            return false;
    }
    return at == size && std::ferror(file) == 0;
}

// Reads the file at path whole, within the budget: false with why when it
// cannot be read, is too large to convert, or changed while it was read.
bool readInput(const std::string& path, MemoryBudget& budget, std::uint64_t& taken, InputBytes& input,
               std::string& reason)
{
    errno = 0;
    std::FILE* file = openForLoading(path.c_str());
    if (file == nullptr) {
        reason = systemMessage(errno);
        return false;
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    FileStamp before;
    const std::int64_t length = regularFileSize(file);
    if (length < 0 || !stampOf(file, before)) {
        reason = "not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(length) > SONBIT_FILE_SIZE_MAX) {
        reason = std::string(sonbit_outcome_line(SONBIT_READ_ERROR)) + " a file of 2^31 - 1 bytes or more; not read";
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    taken = memoryPerInputByte * (size + 1);
    budget.take(taken);
    // Not zeroed first: every byte is read over.
    input.buffer.data = static_cast<std::uint8_t*>(std::malloc(size + 1));
    if (input.buffer.data == nullptr) {
        reason = "no memory for the file";
        return false;
    }
    input.buffer.capacity = size + 1;
    const std::size_t got = std::fread(input.buffer.data, 1, size, file);
    if (got != size && std::ferror(file) != 0) {
        reason = systemMessage(errno);
        return false;
    }
    // Its size and change times the same after the read as before, and no
    // byte more: another program's rewrite would otherwise mix two versions.
    FileStamp after;
    if (got != size || std::fgetc(file) != EOF || !stampOf(file, after) || !(after == before) ||
        !sameOnSecondRead(file, input.buffer.data, size, before)) {
        reason = "the file changed while it was read";
        return false;
    }
    input.buffer.data[size] = SONBIT_IMAGE_FILLER;
    input.buffer.size = size + 1;
    input.size = size;
    return true;
}

// The stream of the tool's own conversion of the input, read in place.
sonbit_outcome convertInPlace(const InputBytes& wav, const sonbit_settings& settings, sonbit_buffer& stream,
                              sonbit_report& report)
{
    sonbit_conversion* conversion = nullptr;
    const sonbit_outcome checked = sonbit_conversion_new(wav.data(), wav.size + 1, &settings, &conversion, &report);
    if (checked != SONBIT_CONVERTED)
        return checked;
    const sonbit_outcome ran = sonbit_conversion_run(conversion, sonbit_buffer_write, &stream, &report);
    sonbit_conversion_free(conversion);
    return ran;
}

Converted convertOne(const Input& input, const Options& options, MemoryBudget& budget)
{
    Converted out;
    if (!input.problem.empty()) {
        out.reason = input.problem;
        out.outcome = SONBIT_BAD_ARGUMENT;
        return out;
    }
    std::uint64_t taken = 0;
    const auto giveBack = [&](std::uint64_t* bytes) { budget.give(*bytes); };
    const std::unique_ptr<std::uint64_t, decltype(giveBack)> held(&taken, giveBack);
    auto wav = std::make_unique<InputBytes>();
    if (!readInput(input.path, budget, taken, *wav, out.reason))
        return out;
    sonbit_header header{};
    sonbit_report report{};
    const sonbit_outcome accepted = sonbit_read_header(wav->data(), wav->size, &header, &report);
    // The tool's own bytes where it takes the file and its first channel;
    // the prepared 16-bit copy of the asked channel otherwise.
    if (accepted != SONBIT_CONVERTED || input.settings.channel != 0) {
        auto copy = std::make_unique<InputBytes>();
        sonbit_report prepared{};
        const std::uint8_t filler = SONBIT_IMAGE_FILLER;
        if (sonbit_prepare(wav->data(), wav->size, input.settings.channel, 0, &copy->buffer, &prepared) !=
            SONBIT_CONVERTED) {
            out.reason = accepted != SONBIT_CONVERTED ? reasonOf(accepted, report) + "; the copy: " + prepared.reason
                                                      : prepared.reason;
            return out;
        }
        copy->size = copy->buffer.size;
        wav.reset(); // the file goes before the copy grows by its filler
        if (sonbit_buffer_write(&copy->buffer, &filler, 1) != 0) {
            out.reason = "no memory for the copy";
            return out;
        }
        wav = std::move(copy);
        sonbit_read_header(wav->data(), wav->size, &header, &report);
        out.prepared = true;
    }
    out.sourceRate = header.sample_rate;
    if (input.settings.rate) {
        if (header.sample_rate == 0) {
            out.reason = "a source rate of 0: give --pitch";
            return out;
        }
        out.pitch = static_cast<std::int32_t>(std::max<long long>(
            1, std::llround(static_cast<double>(header.sample_rate) * 100.0 / *input.settings.rate)));
    } else {
        out.pitch = input.settings.pitch.value_or(SONBIT_DEFAULT_PITCH);
    }
    out.outputRate = static_cast<double>(header.sample_rate) * 100.0 / out.pitch;
    const SampleSettings& s = input.settings;
    const sonbit_encoding encoding = encodingOf(input, out.pitch);
    sonbit_buffer stream{};
    sonbit_outcome converted = SONBIT_CONVERTED;
    if (sonbit_encoding_at_rest(&encoding) != 0) {
        // sonbit's own conversion, on the bytes in place; the measure only
        // where the manifest shows it.
        const sonbit_settings settings{out.pitch, s.offset, input.path.c_str()};
        converted = convertInPlace(*wav, settings, stream, report);
        out.encoded.output_rate = out.outputRate;
        out.encoded.final_index = sonbit_stream_index(stream.data, stream.size);
        if (converted == SONBIT_CONVERTED && !options.json.empty())
            sonbit_quality(wav->data(), wav->size, &encoding, stream.data, stream.size, &out.encoded.quality_db,
                           &report);
    } else {
        converted = sonbit_encode(wav->data(), wav->size, &encoding, &stream, &out.encoded, &report);
    }
    if (converted != SONBIT_CONVERTED) {
        out.reason = reasonOf(converted, report);
        out.outcome = converted;
        sonbit_buffer_free(&stream);
        return out;
    }
    // Parts of at most maxBytes, each continuing where the last ended, each
    // padded to a length the hardware plays.
    const std::uint64_t size = stream.size;
    const std::uint64_t partMax =
        options.layout.maxBytes == 0 ? std::max<std::uint64_t>(size, 1) : options.layout.maxBytes;
    const std::uint64_t count = size <= partMax ? 1 : (size + partMax - 1) / partMax;
    for (std::uint64_t p = 0; p < count; ++p) {
        Part part;
        part.name = count == 1 ? input.settings.name : input.settings.name + "_" + std::to_string(p);
        const std::uint64_t from = p * partMax;
        const std::uint64_t to = std::min(size, from + partMax);
        part.bytes.assign(stream.data + from, stream.data + to);
        part.rawBytes = to - from;
        part.finalIndex = sonbit_stream_index_from(stream.data, static_cast<std::size_t>(to), s.startIndex);
        part.bytes.resize(static_cast<std::size_t>(paddedLength(part.rawBytes, options.layout)), idleByte);
        out.parts.push_back(std::move(part));
    }
    sonbit_buffer_free(&stream);
    out.ok = true;
    return out;
}

// Every input, on jobs threads at once; the results in input order.
std::vector<Converted> convertAll(const Options& options)
{
    std::vector<Converted> results(options.inputs.size());
    MemoryBudget budget;
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(results.size()));
    std::atomic<std::size_t> next{0}, done{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < results.size();) {
            try {
                results[i] = convertOne(options.inputs[i], options, budget);
            } catch (const std::bad_alloc&) {
                results[i].reason = "no memory for it";
            }
            ++done;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t)
        threads.emplace_back(work);
    // The calling thread works too, and draws the progress where it may.
    const bool progress = !options.quiet && errorIsTerminal();
    const auto started = std::chrono::steady_clock::now();
    std::thread painter;
    std::atomic<bool> finished{false};
    if (progress) {
        painter = std::thread([&] {
            bool drawn = false;
            while (!finished) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1))
                    continue;
                const std::size_t n = done, total = results.size();
                const int width = 30;
                const int filled = static_cast<int>(width * n / total);
                std::fprintf(stderr, "\r%s: [%.*s%*s] %zu/%zu", program, filled,
                             "==============================", width - filled, "", n, total);
                std::fflush(stderr);
                drawn = true;
            }
            if (drawn)
                std::fprintf(stderr, "\r%*s\r", 60, "");
        });
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    finished = true;
    if (painter.joinable())
        painter.join();
    return results;
}

// --- outputs ---------------------------------------------------------------

std::string hexByte(std::uint8_t byte, const char* prefix)
{
    static const char digits[] = "0123456789abcdef";
    return std::string(prefix) + digits[byte >> 4] + digits[byte & 15];
}

std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == ".")
        return name;
    const char last = folder.back();
    return folder + (last == '/' || last == '\\' ? "" : "/") + name;
}

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string depfileWord(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

std::string units(const Part& part, const PackLayout& layout)
{
    return std::to_string((part.bytes.size() - layout.lengthExtra) / layout.lengthUnit);
}

std::string assemblyText(const std::vector<const Part*>& parts, const Options& options)
{
    std::string text = std::string("; Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as ca65 source. Made again by the build; not to be edited.\n";
    for (const Part* part : parts) {
        text += "\n";
        if (options.layout.align > 1)
            text += ".align " + std::to_string(options.layout.align) + ", " + hexByte(idleByte, "$") +
                    " ; the gap holds the idle pattern, as in the blob\n";
        text += part->name + ":\n";
        if (options.incbin) {
            text += ".incbin \"" + part->path + "\"\n";
        } else {
            for (std::size_t i = 0; i < part->bytes.size(); i += 16) {
                text += ".byte ";
                for (std::size_t j = i; j < std::min(part->bytes.size(), i + 16); ++j) {
                    if (j != i)
                        text += ',';
                    text += hexByte(part->bytes[j], "$");
                }
                text += "\n";
            }
        }
        text += part->name + "_LEN = " + std::to_string(part->bytes.size()) + "\n";
        if (options.layout.lengthUnit != 0)
            text += part->name + "_UNITS = " + units(*part, options.layout) + "\n";
    }
    return text;
}

std::string headerText(const std::vector<const Part*>& parts, const Options& options)
{
    std::string text = std::string("/* Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as C arrays. Made again by the build; not to be edited. */\n"
                       "#ifndef SONBIT_PACK_STREAMS\n#define SONBIT_PACK_STREAMS\n";
    const bool aligned = options.layout.align > 1;
    if (aligned)
        text += "#ifdef __cplusplus\n#define SONBIT_PACK_ALIGN alignas(" + std::to_string(options.layout.align) +
                ")\n#else\n#define SONBIT_PACK_ALIGN _Alignas(" + std::to_string(options.layout.align) + ")\n#endif\n";
    for (const Part* part : parts) {
        text += "\n#define " + part->name + "_LEN " + std::to_string(part->bytes.size()) + "\n";
        if (options.layout.lengthUnit != 0)
            text += "#define " + part->name + "_UNITS " + units(*part, options.layout) + "\n";
        text += std::string(aligned ? "SONBIT_PACK_ALIGN " : "") + "static const unsigned char " + part->name + "[" +
                std::to_string(std::max<std::size_t>(part->bytes.size(), 1)) + "] = {";
        for (std::size_t i = 0; i < part->bytes.size(); ++i)
            text += std::string(i % 16 == 0 ? "\n    " : " ") + hexByte(part->bytes[i], "0x") + ",";
        text += "\n};\n";
    }
    return text + "\n#endif\n";
}

// The encoding's fields of a manifest entry.
std::string encodingJson(const SampleSettings& s, const Converted& r)
{
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ", \"gainDb\": %.2f, \"quality\": %.2f", r.encoded.gain_db,
                  r.encoded.quality_db);
    return std::string(", \"encoder\": \"") + sonbit_encoder_name(s.encoder) +
           "\", \"gainAuto\": " + (s.gainAuto ? "true" : "false") + numbers +
           ", \"clipped\": " + std::to_string(r.encoded.clipped) +
           ", \"lowpassHz\": " + (s.lowpassHertz == 0 ? std::string("null") : std::to_string(s.lowpassHertz)) +
           ", \"startIndex\": " + std::to_string(s.startIndex) +
           ", \"endIndex\": " + (s.endIndex == SONBIT_NO_END_INDEX ? std::string("null") : std::to_string(s.endIndex)) +
           ", \"loop\": " + (s.loop ? "true" : "false") + ", \"trim\": " + (s.trim ? "true" : "false") +
           ", \"trimmedStart\": " + std::to_string(r.encoded.trimmed_start) +
           ", \"trimmedEnd\": " + std::to_string(r.encoded.trimmed_end);
}

std::string manifestText(const Options& options, const std::vector<Converted>& results)
{
    std::string text = std::string("{\n  \"tool\": \"sonbit-pack ") + sonbit_version_string() + "\",\n";
    if (!options.blob.empty())
        text += "  \"blob\": " + jsonText(options.blob) + ",\n";
    text += "  \"samples\": [";
    bool first = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Converted& r = results[i];
        if (!r.ok)
            continue;
        const Input& input = options.inputs[i];
        for (std::size_t p = 0; p < r.parts.size(); ++p) {
            const Part& part = r.parts[p];
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.3f", r.outputRate);
            text += std::string(first ? "\n" : ",\n") + "    {\"name\": " + jsonText(part.name) +
                    ", \"source\": " + jsonText(input.path) + ", \"part\": " + std::to_string(p) +
                    ", \"parts\": " + std::to_string(r.parts.size()) +
                    ", \"sourceRate\": " + std::to_string(r.sourceRate) + ", \"channel\": " +
                    (input.settings.channel < 0 ? std::string("\"mix\"") : std::to_string(input.settings.channel + 1)) +
                    ", \"prepared\": " + (r.prepared ? "true" : "false") + ", \"pitch\": " + std::to_string(r.pitch) +
                    ", \"outputRate\": " + rate + ", \"offset\": " + std::to_string(input.settings.offset) +
                    ", \"bytes\": " + std::to_string(part.rawBytes) +
                    ", \"paddedBytes\": " + std::to_string(part.bytes.size()) + ", \"file\": " + jsonText(part.path) +
                    (options.blob.empty() ? "" : ", \"blobOffset\": " + std::to_string(part.blobAt)) +
                    ", \"finalIndex\": " + std::to_string(part.finalIndex) + encodingJson(input.settings, r) +
                    ", \"sha256\": \"" + sha256(std::string(part.bytes.begin(), part.bytes.end())) + "\"}";
            first = false;
        }
    }
    return text + "\n  ]\n}\n";
}

} // namespace

std::uint64_t paddedLength(std::uint64_t size, const PackLayout& layout)
{
    if (layout.lengthUnit == 0)
        return size;
    if (size <= layout.lengthExtra)
        return layout.lengthExtra;
    const std::uint64_t k = (size - layout.lengthExtra + layout.lengthUnit - 1) / layout.lengthUnit;
    return k * layout.lengthUnit + layout.lengthExtra;
}

std::string labelOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    for (char& c : name) {
        if (c == '-' || c == ' ' || c == '.')
            c = '_';
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!fits)
            return {};
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return {};
    return name;
}

long listSamples(const std::string& path, const std::string& text, std::string& problem)
{
    Options options;
    try {
        readListText(options, path, text);
    } catch (const UsageError& error) {
        problem = error.message;
        return -1;
    }
    return static_cast<long>(options.inputs.size());
}

int runPack(int argc, const char* const* argv)
{
    Options options;
    try {
        if (!parseArguments(argc, argv, options))
            return 0;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry 'sonbit-pack --help'.\n", program, error.message.c_str());
        return 2;
    }
    std::vector<Converted> results = convertAll(options);
    // A setting of the command line that a file cannot take (an end index
    // its stream cannot reach) is a usage error, before anything is written;
    // one of a list file's line is that file's failure.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].outcome == SONBIT_BAD_ARGUMENT && !options.inputs[i].listed) {
            std::fprintf(stderr, "%s: %s: %s\nTry 'sonbit-pack --help'.\n", program, options.inputs[i].path.c_str(),
                         results[i].reason.c_str());
            return 2;
        }
    }
    int status = 0;
    const auto failed = [&](const std::string& what, const std::string& reason) {
        std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), reason.c_str());
        status = 1;
    };
    // Where every stream goes, and the parts in input order; a part's name
    // that another sample already has is an error before anything is written.
    std::vector<const Part*> parts;
    std::map<std::string, std::string> names;
    std::uint64_t blobAt = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].ok) {
            failed(options.inputs[i].path, results[i].reason);
            continue;
        }
        for (Part& part : results[i].parts) {
            const auto [at, fresh] = names.emplace(part.name, options.inputs[i].path);
            if (!fresh) {
                std::fprintf(stderr, "%s: %s: the name %s is %s's already\nTry 'sonbit-pack --help'.\n", program,
                             options.inputs[i].path.c_str(), part.name.c_str(), at->second.c_str());
                return 2;
            }
            part.path = joined(options.outputDir, part.name + ".pcm");
            blobAt = (blobAt + options.layout.align - 1) / options.layout.align * options.layout.align;
            part.blobAt = blobAt;
            blobAt += part.bytes.size();
            parts.push_back(&part);
        }
    }
    // No output goes over a WAV file or an input of the run (a list file
    // too), whatever link leads there. Each is checked before anything is
    // written: a refused stream is that sample's failure, and the shared
    // outputs, which would name it, are then not written at all.
    std::vector<std::string> inputPaths = options.listFiles;
    for (const Input& input : options.inputs)
        inputPaths.push_back(input.path);
    const WriteGuard guard{true, guardInputs(inputPaths)};
    std::vector<std::string> shared;
    for (const std::string* path :
         {&options.blob, &options.assembly, &options.cHeader, &options.json, &options.depfile})
        if (!path->empty())
            shared.push_back(*path);
    bool refused = false;
    std::set<std::string> refusedParts;
    for (const Part* part : parts) {
        if (const std::string why = guardProblem(part->path.c_str(), guard); !why.empty()) {
            failed(part->path, why);
            refusedParts.insert(part->path);
            refused = true;
        }
    }
    for (const std::string& path : shared) {
        if (const std::string why = guardProblem(path.c_str(), guard); !why.empty()) {
            failed(path, why);
            refused = true;
        }
    }
    if (refused && !shared.empty())
        std::fprintf(stderr, "%s: no shared output written (blob, include, header, manifest, depfile)\n", program);
    // Each output whole or not at all: written beside its target, renamed.
    std::vector<std::string> outputs;
    const auto write = [&](const std::string& path, const std::string& contents) {
        // The folders it goes in are made as needed, as a build expects.
        const std::string folder = folderOf(path);
        if (!folder.empty() && !makeFolders(folder.c_str())) {
            failed(path, systemMessage(errno));
            return;
        }
        const std::string why = writeWhole(
            path.c_str(), ".sonbit-pack",
            [&](std::FILE* out) { return writeBytesTo(out, contents.data(), contents.size()); }, guard);
        if (!why.empty())
            failed(path, why);
        outputs.push_back(path);
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        for (const Part& part : results[i].parts) {
            if (refusedParts.count(part.path) != 0)
                continue;
            write(part.path, std::string(part.bytes.begin(), part.bytes.end()));
            if (options.verbose)
                std::printf("%s: %s, pitch %d, %" PRIu64 " bytes (%zu padded), final index %d\n", part.path.c_str(),
                            options.inputs[i].path.c_str(), results[i].pitch, part.rawBytes, part.bytes.size(),
                            part.finalIndex);
        }
    }
    if (refused)
        return status;
    if (!options.blob.empty()) {
        std::string blob;
        for (const Part* part : parts) {
            blob.resize(static_cast<std::size_t>(part->blobAt), static_cast<char>(idleByte));
            blob.append(part->bytes.begin(), part->bytes.end());
        }
        write(options.blob, blob);
    }
    if (!options.assembly.empty())
        write(options.assembly, assemblyText(parts, options));
    if (!options.cHeader.empty())
        write(options.cHeader, headerText(parts, options));
    if (!options.json.empty())
        write(options.json, manifestText(options, results));
    if (!options.depfile.empty()) {
        // Every output on every input and list file, so that a changed WAV
        // file makes the build run again.
        std::string rule;
        for (const std::string& output : outputs)
            rule += (rule.empty() ? "" : " ") + depfileWord(output);
        rule += ":";
        for (const Input& input : options.inputs)
            rule += " " + depfileWord(input.path);
        for (const std::string& list : options.listFiles)
            rule += " " + depfileWord(list);
        write(options.depfile, rule + "\n");
    }
    return status;
}

} // namespace sonbit
