#include "sonbit_run.h"

#include "load.h"
#include "output.h"
#include "platform.h"
#include "replace.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace sonbit {

namespace {

constexpr std::int32_t defaultPitch = SONBIT_DEFAULT_PITCH;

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

bool isDecimal(int c)
{
    return c >= '0' && c <= '9';
}

} // namespace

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

int fail(sonbit_outcome outcome, const char* name = nullptr, const char* reason = "")
{
    return printFailure("sonbit", outcome, name, reason);
}

// Runs the conversion into the file and closes it; 0, or why it failed.
int convertInto(sonbit_conversion* conversion, std::FILE* output)
{
    sonbit_report report{};
    const sonbit_outcome outcome = sonbit_conversion_run(conversion, writeToFile, output, &report);
    return closeWritten(output, outcome, report);
}

} // namespace

int run(int argc, const char* const* argv)
{
    noteForcedKernels("sonbit");
    if (argc < 2) {
        printBanner();
        return -1;
    }

    sonbit_settings settings{};
    if (argc == 2) {
        std::printf("PITCH?(%d):", defaultPitch);
        std::fflush(stdout);
        std::int32_t pitch = 0;
        readDecimal(stdin, pitch); // nothing read leaves 0, which means the default
        settings.pitch = pitch;
    } else {
        settings.pitch = sonbit_pitch_from_text(argv[2]);
    }
    if (argc >= 4)
        settings.offset = sonbit_offset_from_text(argv[3]);
    const char* input = argv[1];
    const char* outputPath = argc >= 5 ? argv[4] : "output.pcm";
    settings.name = input;

    std::puts("Read...");
    // Lines already printed must be out before a read fault can end the run.
    std::fflush(stdout);
    LoadedImage image;
    // Writing the output over the input cuts the file short, so that image
    // has to be a copy.
    errno = 0;
    const char* why = "";
    const std::int32_t loaded = getFile(image, input, !sameFile(input, outputPath), &why);
    if (loaded == cannotOpen) {
        std::printf("File Open error [%s]\n", input);
        return fail(SONBIT_READ_ERROR, input, systemMessage(errno));
    }
    if (loaded == 0)
        return fail(SONBIT_READ_ERROR, input, why);

    // Checked, and everything the conversion needs had, before the output
    // is touched.
    sonbit_conversion* conversion = nullptr;
    sonbit_report report{};
    const sonbit_outcome checked = sonbit_conversion_new(image.data.get(), static_cast<std::size_t>(image.length),
                                                         &settings, &conversion, &report);
    if (checked != SONBIT_CONVERTED)
        return fail(checked, input, report.reason);
    const std::unique_ptr<sonbit_conversion, void (*)(sonbit_conversion*)> owned(conversion, sonbit_conversion_free);
    // `sonbit *.wav` passes a WAV file as OUTPUT_FILE.
    if (isWavFile(outputPath))
        return fail(SONBIT_WRITE_ERROR, outputPath, "is a WAV file; not overwritten");
    errno = 0;
    OutputBuffer buffer; // outlives the stream, which convertInto closes
    std::FILE* output = openFile(outputPath, "wb");
    if (output == nullptr)
        return fail(SONBIT_WRITE_ERROR, outputPath, systemMessage(errno));
    useOutputBuffer(output, buffer, sonbit_conversion_stream_size(conversion));
    std::puts("Convert...");
    std::fflush(stdout);
    if (const int error = convertInto(conversion, output); error != 0)
        return fail(SONBIT_WRITE_ERROR, outputPath, systemMessage(error));
    // Another program changed the input during the run: the stream may mix
    // old and new bytes.
    if (!imageStillLoaded(image))
        return fail(SONBIT_READ_ERROR, input, "the file changed during the run");
    std::puts("FINISH");
    return 0;
}

} // namespace sonbit
