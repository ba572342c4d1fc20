#include "sonbit.h"

#include "convert.h"
#include "platform.h"
#include "wav.h"

#include <cctype>
#include <cerrno>
#include <string>

namespace sonbit {

namespace {

constexpr std::int32_t defaultPitch = 100;

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDecimal(int c)
{
    return c >= '0' && c <= '9';
}

// Unsigned accumulation that wraps modulo 2^32 on purpose.
std::uint32_t readDigits(const char* text, bool hex)
{
    const std::uint32_t base = hex ? 16u : 10u;
    std::uint32_t value = 0;
    for (int digit; (digit = digitValue(*text, hex)) >= 0; ++text)
        value = value * base + static_cast<std::uint32_t>(digit);
    return value;
}

std::uint32_t readPrefixed(const char* text)
{
    return *text == 'x' ? readDigits(text + 1, true) : readDigits(text, false);
}

void printBanner()
{
    std::puts("Sonbit");
    std::puts("Version1.1 [19/01/06]");
    std::puts("");
    std::puts("Command");
    std::puts("  sonbit WAV_FILE [PITCH] [OFFSET] [OUTPUT_FILE]");
    std::puts("");
    std::puts("  WAV_FILE    : .wav file path");
    std::printf("  PITCH       : Pitch (default:%d x2:%d x0.5:%d)\n", defaultPitch, defaultPitch * 2, defaultPitch / 2);
    // The line's own line end and the one puts adds leave an empty line.
    std::puts("  OFFSET      : Offset(default:0 +/-)\n");
    std::puts("  OUTPUT_FILE : Output DataFile path (default:output.pcm)");
    std::puts("");
}

} // namespace

std::int32_t str2num(const char* text, std::int8_t mode)
{
    std::uint32_t value = 0;
    switch (mode) {
    case 0:
        value = readPrefixed(text);
        break;
    case 1: {
        const int first = digitValue(text[0], true);
        if (first < 0)
            return 0;
        const int second = digitValue(text[1], true);
        value = static_cast<std::uint32_t>(second < 0 ? first : first * 16 + second);
        break;
    }
    case 2: {
        const bool minus = *text == '-';
        if (minus)
            ++text;
        bool negate = minus;
        if (*text == '+') {
            ++text;
            negate = false; // "-+" reads as plus
        }
        value = readPrefixed(text);
        if (negate)
            value = 0u - value; // wraps on purpose
        break;
    }
    case 3:
        value = readDigits(text, true);
        break;
    default:
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

bool readDecimal(std::FILE* input, std::int32_t& value)
{
    int c = std::fgetc(input);
    while (c != EOF && std::isspace(c) != 0)
        c = std::fgetc(input);
    const bool minus = c == '-';
    if (c == '-' || c == '+')
        c = std::fgetc(input);
    const bool stored = isDecimal(c);
    std::uint32_t magnitude = 0;
    for (; isDecimal(c); c = std::fgetc(input))
        magnitude = magnitude * 10u + static_cast<std::uint32_t>(c - '0'); // wraps on purpose
    // The character that ended the number stays unread, as in a "%d" read.
    if (c != EOF)
        std::ungetc(c, input);
    if (stored)
        value = static_cast<std::int32_t>(minus ? 0u - magnitude : magnitude);
    return stored;
}

namespace {

// A pitch that reads as 0, from the command line or the prompt, is the default.
std::int32_t pitchOrDefault(std::int32_t pitch)
{
    return pitch == 0 ? defaultPitch : pitch;
}

} // namespace

std::int32_t pitchFromText(const char* text)
{
    return pitchOrDefault(str2num(text, 0));
}

std::int32_t offsetFromText(const char* text)
{
    return str2num(text, 2);
}

namespace {

// A failure's line on standard output, then, where there is one, the reason
// on standard error as "sonbit: NAME: reason".
int fail(Outcome outcome, const char* name = nullptr, const std::string& reason = {})
{
    std::puts(outcomeLine(outcome));
    if (name != nullptr && !reason.empty()) {
        // The fixed line first, where both go to one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "sonbit: %s: %s\n", name, reason.c_str());
    }
    return -1;
}

// Whether the output names an existing WAV file, which the stream must not
// replace: `sonbit *.wav` passes a WAV file as OUTPUT_FILE.
bool outputIsWav(const char* path)
{
    std::uint8_t start[wavSignatureLength];
    return startsAsWav(start, readFileStart(path, start, wavSignatureLength));
}

} // namespace

int run(int argc, const char* const* argv)
{
    if (argc < 2) {
        printBanner();
        return -1;
    }

    ConvertSettings settings;
    std::int32_t pitch = 0;
    if (argc == 2) {
        std::printf("PITCH?(%d):", defaultPitch);
        std::fflush(stdout);
        readDecimal(stdin, pitch); // nothing read leaves 0
        settings.pitch = pitchOrDefault(pitch);
    } else {
        settings.pitch = pitchFromText(argv[2]);
    }
    if (argc >= 4)
        settings.offset = offsetFromText(argv[3]);
    if (argc >= 5)
        settings.outputPath = argv[4];
    const char* input = argv[1];
    const char* outputPath = settings.outputPath;

    std::puts("Read...");
    // Lines already printed must be out before a read fault can end the run.
    std::fflush(stdout);
    FileImage image;
    // Writing the output over the input cuts the file short, so that image
    // has to be a copy.
    errno = 0;
    const std::int32_t loaded = getFile(image, input, !sameFile(input, outputPath));
    if (loaded == cannotOpen) {
        std::printf("File Open error [%s]\n", input);
        return fail(Outcome::readError, input, systemMessage(errno));
    }
    SampleFormat format;
    DataRegion region;
    std::string reason;
    const Outcome checked = checkImage(loaded, image, format, region, &reason, input);
    if (checked != Outcome::converted)
        return fail(checked, input, reason);

    // Everything the conversion needs is had before the output is touched.
    PreparedConversion prepared;
    if (!prepareConversion(image, format, region, settings, prepared))
        return fail(Outcome::noMemory, input, "no memory for the conversion");
    if (outputIsWav(outputPath))
        return fail(Outcome::writeError, outputPath, "is a WAV file; not overwritten");
    errno = 0;
    std::FILE* output = openFile(outputPath, "wb");
    if (output == nullptr)
        return fail(Outcome::writeError, outputPath, systemMessage(errno));
    std::puts("Convert...");
    std::fflush(stdout);
    errno = 0;
    if (!runConversion(prepared, output))
        return fail(Outcome::writeError, outputPath, systemMessage(errno));
    // Another program changed the input during the run: the stream may mix
    // old and new bytes.
    if (!imageStillLoaded(image))
        return fail(Outcome::readError, input, "the file changed during the run");
    std::puts("FINISH");
    return 0;
}

} // namespace sonbit
