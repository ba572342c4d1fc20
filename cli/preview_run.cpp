// sonbit-preview: a stream file decoded into a WAV file, which replaces its
// target only once it is whole.
#include "preview_run.h"

#include "output.h"
#include "platform.h"
#include "replace.h"

#include <sonbit/sonbit.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace sonbit {

namespace {

// How a step failed, and why in words.
struct Failure {
    sonbit_outcome outcome = SONBIT_CONVERTED;
    std::string reason;
    int errorNumber = 0;
};

void printUsage()
{
    std::puts("Sonbit preview");
    std::printf("Version %s\n", sonbit_version_string());
    std::puts("");
    std::puts("Command");
    std::puts("  sonbit-preview [--start-index N] [--loop K] PCM_FILE RATE [OUTPUT_WAV]");
    std::puts("");
    std::puts("  PCM_FILE    : packed 1-bit stream made by sonbit");
    std::printf("  RATE        : samples per second the stream plays at (1 to %u; a decimal\n",
                SONBIT_PREVIEW_RATE_MAX);
    std::puts("                such as 33143.9 is rounded), or ntsc:N / pal:N, the hardware's");
    std::puts("                table entry N (0 to 15)");
    std::puts("  OUTPUT_WAV  : WAV file to write (default:preview.wav)");
    std::puts("  --start-index N : the index the stream starts from (0 to 63, default 32),");
    std::puts("                    as sonbit-pack --start-index made it");
    std::puts("  --loop K        : the stream played K times over (1 to 1000), as the chip");
    std::puts("                    plays a looped sample");
    std::puts("  --output chip   : each level heard through the chip's output curve (its");
    std::puts("                    other channels silent), as sonbit-pack --output chip");
    std::puts("                    made it (default linear)");
    std::puts("  --force         : replace OUTPUT_WAV even where it is a WAV file that");
    std::puts("                    sonbit-preview did not write (a recording)");
    std::puts("  --help, --version");
    std::puts("");
}

// Every failure that is reported by outcome leaves through here, and what printFailure returns is
// handed on as the run's exit status. With no name or reason given, empty texts are passed on, not
// null pointers.
int fail(sonbit_outcome outcome, const std::string& name = {}, const std::string& reason = {})
{
    return printFailure("sonbit-preview", outcome, name.c_str(), reason.c_str());
}

// The whole stream; false with why in report when it cannot be read.
bool readStream(const char* path, std::vector<std::uint8_t>& stream, Failure& report)
{
    // Cleared first, so that an error left by some earlier call is not taken for the reason this
    // open failed.
    errno = 0;
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) {
        std::printf("File Open error [%s]\n", path);
        report = {SONBIT_READ_ERROR, systemMessage(errno), errno};
        return false;
    }
    std::size_t got = 0;
    bool ok = true;
    FileStamp before;
    const bool stamped = stampOf(file, before);
    // The size is tested before each insert, not after, so a stream can grow past the limit by up
    // to one buffer of 65536 bytes. That excess has to stay: it is how the size checks in
    // runPreview learn that the stream is too large.
    try {
        // On the heap: a small stack must not end the run.
        std::vector<std::uint8_t> buffer(65536);
        // Reading stops once the stream is known to be too large to preview.
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0 &&
               stream.size() <= sonbit_preview_stream_max())
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    } catch (const std::bad_alloc&) {
        report = {SONBIT_NO_MEMORY, "no memory for the stream", 0};
        ok = false;
    }
    // fread returns 0 at the end of the file and on a fault alike; only ferror tells a whole
    // stream from one cut short.
    if (ok && std::ferror(file) != 0) {
        report = {SONBIT_READ_ERROR, systemMessage(errno), errno};
        ok = false;
    }
    // Another program's rewrite while it was read would mix two streams.
    FileStamp after;
    // A file that could not be stamped before the read is accepted without this check. Where the
    // first stamp was had, failing to get the second counts as a change.
    if (ok && stamped && (!stampOf(file, after) || !(after == before))) {
        report = {SONBIT_READ_ERROR, "the file changed while it was read", 0};
        ok = false;
    }
    // The failures after the open only clear ok and fall through to here, so the file is closed
    // whichever of them came.
    std::fclose(file);
    return ok;
}

// The preview file, replaced only once it is whole. Its output is a WAV
// file: it replaces a preview it wrote before, any WAV file with force,
// and never another (a recording the stream was made from) nor the stream
// itself.
bool writeWav(const char* path, const char* input, const std::vector<std::uint8_t>& stream, std::uint32_t rate,
              std::int32_t startIndex, std::int32_t output, bool force, Failure& report)
{
    WriteGuard guard;
    // Force lifts only the rule about WAV files. guardProblem compares the target with the inputs
    // first and whatever this flag says, so even a forced run does not replace its own stream.
    guard.keepWavFiles = !force;
    guard.replacePreviews = true;
    guard.inputs = {input};
    const std::string why = writeWhole(
        path, ".sonbit-preview",
        [&](std::FILE* out) {
            sonbit_report written{};
            const sonbit_outcome outcome = sonbit_preview_wav_heard(stream.data(), stream.size(), rate, startIndex,
                                                                    output, writeToFile, out, &written);
            // writeWhole expects its writer to close the file and to return 0 or an error number.
            // Any number but 0 makes it drop the new file and leave the target as it was.
            return closeWritten(out, outcome, written);
        },
        guard, true);
    if (why.empty())
        return true;
    report = {SONBIT_WRITE_ERROR, why, errno};
    return false;
}

} // namespace

namespace {

// A whole decimal number from min to max, digits only.
bool parseWhole(const char* text, std::uint32_t min, std::uint32_t max, std::uint32_t& value)
{
    std::uint32_t got = 0;
    // An option given last with no value arrives here as an empty text, and is refused like any
    // other text that is no number.
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        got = got * 10 + static_cast<std::uint32_t>(*text - '0');
        // Tested after each digit, so got is at most max before the next multiplication and cannot
        // wrap for the limits used here: with max 1000 it reaches 10009 at the most. A much larger
        // max, above 429496728, would break this. Leading zeros pass, so "007" gives 7.
        if (got > max)
            return false;
    }
    if (got < min)
        return false;
    // Stored only on success: a refused text leaves the caller's value as it was.
    value = got;
    return true;
}

// A start index: decimal, 0 to 63.
bool parseIndex(const char* text, std::uint32_t& index)
{
    return parseWhole(text, SONBIT_INDEX_MIN, SONBIT_INDEX_MAX, index);
}

} // namespace

bool parseRate(const char* text, std::uint32_t& rate)
{
    // A WAV file's rate is whole: a decimal rate (or a table's) is rounded.
    sonbit_rate asked{};
    // The limit is raised by a half so that a rate just above the maximum can still round down to
    // it: 1000000.4 becomes 1000000. The range is tested again after rounding, since 1000000.6
    // becomes 1000001 and 0.4 becomes 0, which are both out of range.
    if (sonbit_rate_from_text(text, SONBIT_PREVIEW_RATE_MAX + 0.5, &asked, nullptr) != SONBIT_CONVERTED)
        return false;
    const double whole = std::round(asked.hz);
    if (whole < 1 || whole > SONBIT_PREVIEW_RATE_MAX)
        return false;
    rate = static_cast<std::uint32_t>(whole);
    return true;
}

// The arguments are checked before the stream is read, and its size before the output is opened,
// so a failure up to writeWav leaves an existing output untouched. Where an option is repeated,
// its last value holds.
int runPreview(int argc, const char* const* argv)
{
    // The options, wherever they stand; the rest are the positional
    // arguments as they always were.
    std::vector<const char*> words{argv[0]};
    std::int32_t startIndex = 32;
    std::uint32_t times = 1;
    bool force = false;
    std::int32_t output = SONBIT_OUTPUT_LINEAR;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            printUsage();
            return 0;
        }
        if (word == "--version") {
            std::printf("sonbit-preview %s\n", sonbit_version_string());
            return 0;
        }
        // rfind with position 0 can match only at the start of the word, so this asks whether the
        // word begins with the option and its equals sign.
        if (word == "--start-index" || word.rfind("--start-index=", 0) == 0) {
            const bool joined = word != "--start-index";
            // The joined form skips the 14 characters of "--start-index="; the other two options
            // below skip 9 and 7 in the same way. The separate form takes the next argument
            // whatever it looks like and steps i past it, so "--start-index --force" is refused as
            // a number and does not set force.
            const std::string value = joined ? word.substr(14) : (i + 1 < argc ? argv[++i] : "");
            std::uint32_t index = 0;
            if (!parseIndex(value.c_str(), index)) {
                std::fprintf(stderr, "sonbit-preview: --start-index takes a whole number from 0 to 63, not '%s'\n",
                             value.c_str());
                return -1;
            }
            startIndex = static_cast<std::int32_t>(index);
            continue;
        }
        if (word == "--force") {
            force = true;
            continue;
        }
        if (word == "--output" || word.rfind("--output=", 0) == 0) {
            const bool joined = word != "--output";
            const std::string value = joined ? word.substr(9) : (i + 1 < argc ? argv[++i] : "");
            output = sonbit_output_from_name(value.c_str());
            // A negative result marks a name that is no output; the value is passed on to the
            // decoder only once this is ruled out.
            if (output < 0) {
                std::fprintf(stderr, "sonbit-preview: --output takes linear or chip, not '%s'\n", value.c_str());
                return -1;
            }
            continue;
        }
        if (word == "--loop" || word.rfind("--loop=", 0) == 0) {
            const bool joined = word != "--loop";
            const std::string value = joined ? word.substr(7) : (i + 1 < argc ? argv[++i] : "");
            if (!parseWhole(value.c_str(), 1, 1000, times)) {
                std::fprintf(stderr, "sonbit-preview: --loop takes a whole number from 1 to 1000, not '%s'\n",
                             value.c_str());
                return -1;
            }
            continue;
        }
        words.push_back(argv[i]);
    }
    // From here argc and argv mean the list without its options: argv[1] is the stream, argv[2]
    // the rate and argv[3] the output. argv now points into words, which must not grow or go away
    // while argv is in use.
    argc = static_cast<int>(words.size());
    argv = words.data();
    if (argc < 3) {
        printUsage();
        return -1;
    }
    std::uint32_t rate = 0;
    if (!parseRate(argv[2], rate))
        return fail(SONBIT_RATE_ERROR, std::string("RATE ") + argv[2],
                    "not a rate from 1 to " + std::to_string(SONBIT_PREVIEW_RATE_MAX) +
                        " samples per second (33143.9), nor ntsc:N or pal:N (N from 0 to 15)");
    const char* outputPath = argc >= 4 ? argv[3] : "preview.wav";

    std::puts("Read...");
    std::vector<std::uint8_t> stream;
    Failure report;
    if (!readStream(argv[1], stream, report))
        return fail(report.outcome, argv[1], report.reason);
    // Looped, the stream plays on from the index its last pass ended on, as
    // the chip's level carries over.
    const std::size_t once = stream.size();
    // Dividing the limit avoids a product that could overflow, and rounding down keeps the test
    // exact: with a limit of 100 and 3 passes, 100 / 3 is 33; 33 bytes make 99 and fit, 34 make
    // 102 and do not. It must come before the resize, which would otherwise ask for the oversized
    // memory.
    if (times > 1 && once > sonbit_preview_stream_max() / times)
        return fail(SONBIT_TOO_LARGE, argv[1],
                    "a stream of more than " + std::to_string(sonbit_preview_stream_max()) +
                        " bytes played over: its preview would pass the 4 GiB that a WAV file can hold");
    stream.resize(once * times);
    // The resize has already made room, so the iterators stay valid while the first pass is copied
    // behind itself: 5 bytes played 3 times are copied to offsets 5 and 10. A single pass copies
    // nothing.
    for (std::uint32_t t = 1; t < times; ++t)
        std::copy_n(stream.begin(), once, stream.begin() + static_cast<std::ptrdiff_t>(once * t));
    // This catches the single pass, which the check above leaves out. readStream stops early on
    // such a file, so the message gives the limit and not the file's size.
    if (stream.size() > sonbit_preview_stream_max())
        return fail(SONBIT_TOO_LARGE, argv[1],
                    "a stream of more than " + std::to_string(sonbit_preview_stream_max()) +
                        " bytes: its preview would pass the 4 GiB that a WAV file can hold");
    std::puts("Decode...");
    if (!writeWav(outputPath, argv[1], stream, rate, startIndex, output, force, report))
        return fail(report.outcome, outputPath, report.reason);
    std::puts("FINISH");
    return 0;
}

} // namespace sonbit
