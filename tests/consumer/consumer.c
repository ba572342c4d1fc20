/* A program that uses the installed library as any other would: converts a
 * WAV file with PITCH and OFFSET and writes the stream. */
#include <sonbit/sonbit.h>

#include <stdio.h>
#include <stdlib.h>

/* The sink sonbit_convert writes through. context is the FILE* that main passes next to this
   function; a full write returns 0 and a short one a nonzero number, 5. */
static int toFile(void* context, const uint8_t* bytes, size_t count)
{
    return fwrite(bytes, 1, count, (FILE*)context) == count ? 0 : 5;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: consumer WAV PITCH OFFSET OUT\n");
        return 2;
    }
    /* The division leaves the major number: 10203 / 10000 is 1. A library of another major version
       is refused before a file is opened. */
    if (sonbit_version_number() / 10000 != SONBIT_VERSION_MAJOR) {
        fprintf(stderr, "library %s does not match the header\n", sonbit_version_string());
        return 1;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL)
        return 1;
    uint8_t* wav = NULL;
    size_t size = 0;
    /* Reads to the end in steps of 65536, since the size is not known beforehand. A short read
       ends the loop, so a file of exactly 65536 bytes takes a second pass that adds nothing. */
    for (;;) {
        uint8_t* grown = (uint8_t*)realloc(wav, size + 65536);
        if (grown == NULL)
            return 1;
        wav = grown;
        const size_t got = fread(wav + size, 1, 65536, in);
        size += got;
        if (got < 65536)
            break;
    }
    fclose(in);
    sonbit_settings settings = {sonbit_pitch_from_text(argv[2]), sonbit_offset_from_text(argv[3]), argv[1]};
    FILE* out = fopen(argv[4], "wb");
    if (out == NULL)
        return 1;
    sonbit_report report;
    const sonbit_outcome outcome = sonbit_convert(wav, size, &settings, toFile, out, &report);
    fclose(out);
    free(wav);
    if (outcome != SONBIT_CONVERTED) {
        fprintf(stderr, "%s %s\n", sonbit_outcome_line(outcome), report.reason);
        return 1;
    }
    return 0;
}
