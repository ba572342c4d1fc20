/* libsonbit: RIFF/WAVE files into packed 1-bit delta-modulation streams, and
 * back. C99; every call works on memory the caller passes and hands bytes
 * to a sink the caller gives, so nothing here opens, prints or exits. No
 * call keeps state between calls: several threads may call at once.
 *
 * The stream: no header, length or trailer. Byte b holds output samples 8b
 * to 8b+7, the first in its least significant bit. A 1 means a tracking
 * index (0 to 63, starting at 32) stepped up, a 0 that it stepped down; the
 * level of a sample is 512 + 1024 x index. A last byte with fewer than
 * eight samples is not written.
 *
 * Memory: buffers passed in stay the caller's. A sonbit_buffer filled by a
 * call is freed with sonbit_buffer_free; a sonbit_conversion with
 * sonbit_conversion_free. */
#ifndef SONBIT_SONBIT_H
#define SONBIT_SONBIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(SONBIT_SHARED)
#ifdef SONBIT_BUILDING
#define SONBIT_API __declspec(dllexport)
#else
#define SONBIT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SONBIT_API __attribute__((visibility("default")))
#else
#define SONBIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version this header belongs to; sonbit_version_number() tells the
 * library's. MAJOR x 10000 + MINOR x 100 + PATCH. */
#define SONBIT_VERSION_MAJOR 1
#define SONBIT_VERSION_MINOR 2
#define SONBIT_VERSION_PATCH 0
#define SONBIT_VERSION_NUMBER (SONBIT_VERSION_MAJOR * 10000 + SONBIT_VERSION_MINOR * 100 + SONBIT_VERSION_PATCH)
/* The same as text, "MAJOR.MINOR.PATCH". */
#define SONBIT_STRINGIFY_(x) #x
#define SONBIT_STRINGIFY(x) SONBIT_STRINGIFY_(x)
#define SONBIT_VERSION_STRING                                                                                          \
    SONBIT_STRINGIFY(SONBIT_VERSION_MAJOR)                                                                             \
    "." SONBIT_STRINGIFY(SONBIT_VERSION_MINOR) "." SONBIT_STRINGIFY(SONBIT_VERSION_PATCH)

/* The version of the library that was loaded, as SONBIT_VERSION_NUMBER. */
SONBIT_API uint32_t sonbit_version_number(void);
/* The same as text (SONBIT_VERSION_STRING of the library); a static string. */
SONBIT_API const char* sonbit_version_string(void);

/* Every way a call can end. */
typedef enum sonbit_outcome {
    SONBIT_OK = 0,           /* done: "FINISH"; the success of every call */
    SONBIT_CONVERTED = 0,    /* the same, by its first name */
    SONBIT_CANNOT_OPEN = 1,  /* returned by no call (the library opens no file); kept for its number */
    SONBIT_READ_ERROR = 2,   /* too short, too large, not readable */
    SONBIT_NOT_WAV = 3,      /* the RIFF/WAVE header does not match */
    SONBIT_FORMAT_ERROR = 4, /* no data chunk where the walk looks, no samples to step through, float/A-law/mu-law */
    SONBIT_WRITE_ERROR = 5,  /* the sink refused bytes */
    SONBIT_NO_MEMORY = 6,    /* no memory for the work */
    SONBIT_TOO_LARGE = 7,    /* a stream whose preview would pass the 4 GiB of a WAV file */
    SONBIT_RATE_ERROR = 8,   /* a preview rate outside 1 to SONBIT_PREVIEW_RATE_MAX */
    SONBIT_BAD_ARGUMENT = 9  /* a null pointer, a size that breaks a call's rules, a setting out of its range */
} sonbit_outcome;

/* The fixed line the command-line tools print for an outcome: "FINISH",
 * "FILE READ ERROR!", "THIS IS NOT A .WAV FILE!", ...; a static string. */
SONBIT_API const char* sonbit_outcome_line(sonbit_outcome outcome);

/* An outcome's name in words, for a binding's errors: "converted",
 * "cannot open", "read error", "not a WAV file", "format error", "write
 * error", "no memory", "too large", "rate error", "bad argument" (a static
 * string; NULL for a number that is none). */
SONBIT_API const char* sonbit_outcome_name(int32_t outcome);

/* What a call says beside its outcome. reason is a NUL-terminated sentence
 * for a person (what was read at which offset, and how to make a file that
 * converts), empty where there is nothing more to say; error_number is the
 * errno value a sink returned, 0 for none. Every call that takes a report
 * accepts NULL. */
typedef struct sonbit_report {
    sonbit_outcome outcome;
    int32_t error_number;
    char reason[512];
} sonbit_report;

/* Where bytes go: write takes count bytes and returns 0, or a non-zero
 * errno value when it cannot take them, which ends the call with
 * SONBIT_WRITE_ERROR. Called from the calling thread only. */
typedef int (*sonbit_write_fn)(void* context, const uint8_t* bytes, size_t count);

/* A growable byte buffer that calls fill; start it zeroed. */
typedef struct sonbit_buffer {
    uint8_t* data;
    size_t size;
    size_t capacity;
} sonbit_buffer;

/* A sonbit_write_fn that appends to the sonbit_buffer given as context. */
SONBIT_API int sonbit_buffer_write(void* buffer, const uint8_t* bytes, size_t count);
/* Frees a buffer's memory and zeroes it; NULL is fine. */
SONBIT_API void sonbit_buffer_free(sonbit_buffer* buffer);

/* PITCH and OFFSET as the command line reads their text: PITCH unsigned
 * decimal or "x" hexadecimal, 0 meaning 100; OFFSET with an optional "-"
 * and "+". Never fail: what does not fit ends the number, values wrap. */
SONBIT_API int32_t sonbit_pitch_from_text(const char* text);
SONBIT_API int32_t sonbit_offset_from_text(const char* text);
/* The stream's numbers: the index runs from SONBIT_INDEX_MIN to
 * SONBIT_INDEX_MAX and starts at SONBIT_START_INDEX; SONBIT_IDLE_BYTE
 * (0xAA: up, down, ...) holds the level where it is, the byte to pad a
 * stream with. */
#define SONBIT_INDEX_MIN 0
#define SONBIT_INDEX_MAX 63
#define SONBIT_START_INDEX 32
#define SONBIT_IDLE_BYTE 0xAAu
/* PITCH when none is given (and what 0 means): one output sample a frame. */
#define SONBIT_DEFAULT_PITCH 100
/* The range of a gain in dB (sonbit_encoding.gain_db). */
#define SONBIT_GAIN_MIN_DB (-60.0)
#define SONBIT_GAIN_MAX_DB 60.0

/* The largest file a call converts (2^31 - 2 bytes): larger ones are
 * SONBIT_READ_ERROR, refused before they are read. */
#define SONBIT_FILE_SIZE_MAX 2147483646u
/* The byte that follows a file's bytes in the image sonbit_conversion_new
 * reads. */
#define SONBIT_IMAGE_FILLER 0x20u

/* The settings of a conversion. */
typedef struct sonbit_settings {
    int32_t pitch;    /* hundredths of a source frame per output sample; 0 means 100 */
    int32_t offset;   /* added to the offset accumulator for every output sample */
    const char* name; /* the file's name for the advice in a reason, or NULL */
} sonbit_settings;

/* Converts a whole WAV file held in memory (wav, size bytes) and writes the
 * stream to write(context, ...), on the calling thread (a long run's helper
 * threads end before it returns). The bytes are copied first; sizes of
 * 2^31 - 2 bytes and more are SONBIT_READ_ERROR, as for the tool. */
SONBIT_API sonbit_outcome sonbit_convert(const uint8_t* wav, size_t size, const sonbit_settings* settings,
                                         sonbit_write_fn write, void* context, sonbit_report* report);

/* sonbit_convert into a buffer, which the call starts empty; the caller
 * frees it with sonbit_buffer_free whatever the outcome. */
SONBIT_API sonbit_outcome sonbit_convert_to_buffer(const uint8_t* wav, size_t size, const sonbit_settings* settings,
                                                   sonbit_buffer* stream, sonbit_report* report);

/* The header fields at their fixed offsets, as the tool reads them (0 where
 * the file is too short to hold one). */
typedef struct sonbit_header {
    uint16_t format_tag;      /* offset 20 */
    uint16_t channels;        /* offset 22 */
    uint32_t sample_rate;     /* offset 24 */
    uint16_t bits_per_sample; /* offset 34 */
    uint32_t format_size;     /* offset 16: 16 in the canonical layout */
} sonbit_header;

/* Fills header and returns whether the tool converts the file
 * (SONBIT_CONVERTED) or the outcome that refuses it, with why in report. */
SONBIT_API sonbit_outcome sonbit_read_header(const uint8_t* wav, size_t size, sonbit_header* header,
                                             sonbit_report* report);

/* Non-zero when bytes begin as a RIFF/WAVE file ("RIFF", four bytes,
 * "WAVE"); SONBIT_WAV_SIGNATURE_SIZE bytes are looked at. The tool does not
 * write a stream over such a file. */
#define SONBIT_WAV_SIGNATURE_SIZE 12
SONBIT_API int sonbit_is_wav(const uint8_t* bytes, size_t count);

/* The level (512 + 1024 x index, 0 to 65535) after each bit of a stream:
 * levels must hold 8 x size entries. Returns the index after the last bit
 * (32 for an empty stream). */
SONBIT_API int32_t sonbit_decode(const uint8_t* stream, size_t size, uint16_t* levels);

/* sonbit_decode for a stream that starts at index start (0 to 63), as one
 * made with a start index plays: -1, with nothing written, for a start
 * outside that range. */
SONBIT_API int32_t sonbit_decode_from(const uint8_t* stream, size_t size, int32_t start, uint16_t* levels);

/* The index after the last bit of a stream that starts at index 32. */
SONBIT_API int32_t sonbit_stream_index(const uint8_t* stream, size_t size);
/* The same for a stream that starts at index start (0 to 63). */
SONBIT_API int32_t sonbit_stream_index_from(const uint8_t* stream, size_t size, int32_t start);

/* The largest preview rate, and the largest stream a preview holds. */
#define SONBIT_PREVIEW_RATE_MAX 1000000u
SONBIT_API uint64_t sonbit_preview_stream_max(void);

/* A canonical 16-bit mono PCM WAV file of the decoded stream at rate
 * samples a second (1 to SONBIT_PREVIEW_RATE_MAX), as sonbit-preview
 * writes it, to write(context, ...). */
SONBIT_API sonbit_outcome sonbit_preview_wav(const uint8_t* stream, size_t size, uint32_t rate, sonbit_write_fn write,
                                             void* context, sonbit_report* report);

/* sonbit_preview_wav into a buffer, which the call starts empty; the caller
 * frees it with sonbit_buffer_free whatever the outcome. */
SONBIT_API sonbit_outcome sonbit_preview_wav_to_buffer(const uint8_t* stream, size_t size, uint32_t rate,
                                                       sonbit_buffer* wav, sonbit_report* report);

/* Both for a stream that starts at index start_index (0 to 63, else
 * SONBIT_BAD_ARGUMENT), as one made with a start index plays; the calls
 * above start at 32. */
SONBIT_API sonbit_outcome sonbit_preview_wav_from(const uint8_t* stream, size_t size, uint32_t rate,
                                                  int32_t start_index, sonbit_write_fn write, void* context,
                                                  sonbit_report* report);
SONBIT_API sonbit_outcome sonbit_preview_wav_to_buffer_from(const uint8_t* stream, size_t size, uint32_t rate,
                                                            int32_t start_index, sonbit_buffer* wav,
                                                            sonbit_report* report);

/* The same preview with each index heard on output (a sonbit_output,
 * below): SONBIT_OUTPUT_CHIP plays the levels through the chip's curve.
 * SONBIT_BAD_ARGUMENT for an output that is none. */
SONBIT_API sonbit_outcome sonbit_preview_wav_heard(const uint8_t* stream, size_t size, uint32_t rate,
                                                   int32_t start_index, int32_t output, sonbit_write_fn write,
                                                   void* context, sonbit_report* report);
SONBIT_API sonbit_outcome sonbit_preview_wav_to_buffer_heard(const uint8_t* stream, size_t size, uint32_t rate,
                                                             int32_t start_index, int32_t output, sonbit_buffer* wav,
                                                             sonbit_report* report);

/* A canonical 16-bit mono PCM copy of a WAV file that the tool refuses or
 * cannot use well (any chunk layout, 8-32-bit integer, 32/64-bit float,
 * A-law, mu-law, extensible), into out (started empty; free it with
 * sonbit_buffer_free). channel picks one (0 the first), or -1 mixes all;
 * normalise non-zero scales the loudest sample to full scale. A 16-bit
 * channel is copied as it is. SONBIT_FORMAT_ERROR with why in report when
 * the file cannot be read; SONBIT_BAD_ARGUMENT for a channel below -1;
 * SONBIT_READ_ERROR for a file of 2^31 - 1 bytes or more, before it is
 * read. */
SONBIT_API sonbit_outcome sonbit_prepare(const uint8_t* wav, size_t size, int32_t channel, int normalise,
                                         sonbit_buffer* out, sonbit_report* report);

/* sonbit_prepare of the frames from (the first) up to to (not included) of
 * the file alone, as an editor's selection or a sampler's loop cuts it:
 * SONBIT_TO_END for to reaches the end, and a to past the end stops there.
 * normalise takes the loudest sample of those frames. SONBIT_BAD_ARGUMENT
 * for from after to or after the end, or from equal to to. */
#define SONBIT_TO_END UINT64_MAX
SONBIT_API sonbit_outcome sonbit_prepare_region(const uint8_t* wav, size_t size, int32_t channel, int normalise,
                                                uint64_t from, uint64_t to, sonbit_buffer* out, sonbit_report* report);

/* What an editor makes of a file before it is encoded: the frames of one
 * channel (or the mix) from..to, normalised or not, faded in and out. */
typedef struct sonbit_span {
    int32_t channel;   /* 0 the first; -1 mixes them all */
    int32_t normalise; /* non-zero: the loudest sample of the span to full scale */
    uint64_t from;     /* the first frame */
    uint64_t to;       /* the frame after the last, or SONBIT_TO_END */
    uint64_t fade_in;  /* frames rising linearly from silence at the start (the first is silence) */
    uint64_t fade_out; /* frames falling linearly to silence at the end (the last is silence) */
} sonbit_span;

/* The first channel, every frame, no normalising, no fades. */
SONBIT_API void sonbit_span_init(sonbit_span* span);

/* sonbit_prepare_region with the span's fades: the copy sonbit-pack's
 * from=, to=, fade-in=, fade-out= and normalise= convert. A fade longer
 * than the span reaches over all of it. */
SONBIT_API sonbit_outcome sonbit_prepare_span(const uint8_t* wav, size_t size, const sonbit_span* span,
                                              sonbit_buffer* out, sonbit_report* report);

/* A sampler's loop, as a file's smpl chunk holds it: the first loop's
 * frames, start up to end (not included). */
typedef struct sonbit_loop {
    uint64_t start;
    uint64_t end;
} sonbit_loop;

/* 1 with the loop when the file (read by the RIFF rules, as sonbit_prepare
 * reads it) has a smpl chunk with a loop that ends after it starts, within
 * the frames the file holds (a last frame one past them, as some writers
 * give the frame count, is the last one); 0 otherwise, with *loop the loop
 * the chunk declares where it reaches past the data, and left as it was
 * where there is none. */
SONBIT_API int sonbit_read_loop(const uint8_t* wav, size_t size, sonbit_loop* loop);

/* The sound hardware's rates: 16 periods on each of two clocks (NTSC
 * 1789773 Hz, PAL 1662607 Hz), each rate clock / period. */
#define SONBIT_RATE_NTSC 0
#define SONBIT_RATE_PAL 1
#define SONBIT_RATE_INDEX_COUNT 16

/* The rate of entry index (0 to 15) of table (SONBIT_RATE_NTSC or _PAL) in
 * Hz; 0 for an entry there is none of. */
SONBIT_API double sonbit_table_rate(int32_t table, int32_t index);
/* "ntsc" or "pal" (a static string); NULL for a number that is none. */
SONBIT_API const char* sonbit_rate_table_name(int32_t table);

/* A rate as a user writes it. */
typedef struct sonbit_rate {
    double hz;     /* as asked: the Hz given, or the entry's clock / period */
    int32_t table; /* the entry it is, or lies within 0.1% of (the nearest); -1 for none */
    int32_t index;
    int32_t named; /* 1: given as ntsc:N or pal:N; 0: given in Hz */
} sonbit_rate;

/* Reads text as Hz (a decimal number above 0 and at most max_hz, such as
 * 33143.9) or as "ntsc:N" / "pal:N" (N 0 to 15) into rate: SONBIT_CONVERTED,
 * or SONBIT_BAD_ARGUMENT with why in report. */
SONBIT_API sonbit_outcome sonbit_rate_from_text(const char* text, double max_hz, sonbit_rate* rate,
                                                sonbit_report* report);

/* The PITCH that plays a source of source_rate frames a second at hz:
 * round(source_rate x 100 / hz), at least 1; 0 for a source rate of 0 or
 * an hz not above 0. */
SONBIT_API int32_t sonbit_pitch_for_rate(uint32_t source_rate, double hz);

/* The encoders. Greedy is the conversion's own rule (each bit steps toward
 * the current level); optimal chooses the bits with the least squared
 * error between the decoded level and the target over the whole sample,
 * for the same hardware and decoder. */
typedef enum sonbit_encoder { SONBIT_ENCODER_GREEDY = 0, SONBIT_ENCODER_OPTIMAL = 1 } sonbit_encoder;

/* An encoder's name, "greedy" or "optimal" (a static string; NULL for a
 * number that is none), and the encoder of a name (-1 for none). */
SONBIT_API const char* sonbit_encoder_name(int32_t encoder);
SONBIT_API int32_t sonbit_encoder_from_name(const char* name);

#define SONBIT_NO_END_INDEX (-1)

/* An encoding: the conversion's settings and the controls around the
 * encoder. sonbit_encoding_init gives the defaults, with which
 * sonbit_encode writes exactly what sonbit_convert writes. */
typedef struct sonbit_encoding {
    int32_t pitch; /* as sonbit_settings: 0 means 100 */
    int32_t offset;
    const char* name;    /* the file's name for a reason, or NULL */
    int32_t encoder;     /* a sonbit_encoder */
    int32_t gain_auto;   /* non-zero: the gain with the best sonbit_quality, searched */
    double gain_db;      /* otherwise this gain, -60 to 60 dB, around the middle level */
    uint32_t lowpass_hz; /* a low-pass on the target before encoding; 0 for none */
    int32_t start_index; /* the index the player starts from: 32 */
    int32_t end_index;   /* the index after the last bit, or SONBIT_NO_END_INDEX */
    int32_t loop;        /* non-zero: end on start_index, so a loop joins without a step */
    int32_t trim;        /* non-zero: leading and trailing silence (within 512 of the middle level) left out */
} sonbit_encoding;

SONBIT_API void sonbit_encoding_init(sonbit_encoding* encoding);

/* SONBIT_CONVERTED when sonbit_encode takes the encoding's settings, or
 * SONBIT_BAD_ARGUMENT with why in report. */
SONBIT_API sonbit_outcome sonbit_encoding_check(const sonbit_encoding* encoding, sonbit_report* report);

/* Non-zero when the encoding (valid by sonbit_encoding_check) leaves the
 * stream as sonbit_convert writes it: the greedy encoder, no gain, low-pass,
 * trim or loop, from index 32 to wherever it ends. Such a stream can be had
 * from sonbit_convert, which is quicker; sonbit_encode gives the same bytes. */
SONBIT_API int sonbit_encoding_at_rest(const sonbit_encoding* encoding);

/* What an encoding did. */
typedef struct sonbit_encoded {
    double gain_db;         /* the gain used: the one found, for gain_auto */
    double quality_db;      /* sonbit_quality of the stream */
    double output_rate;     /* sample rate x 100 / PITCH */
    uint64_t clipped;       /* target samples held at 0 or 65535 */
    uint64_t trimmed_start; /* output samples of silence left out at the start */
    uint64_t trimmed_end;   /* and at the end */
    int32_t final_index;    /* the index after the last bit */
    int32_t encoder_used;   /* the sonbit_encoder whose stream it is: the greedy one's where the optimal
                               search measured below it at the same gain (in what was the record's padding) */
} sonbit_encoded;

/* Encodes a WAV file held in memory into stream (started empty; free it
 * with sonbit_buffer_free whatever the outcome). The file is refused as
 * by sonbit_convert; SONBIT_BAD_ARGUMENT with why for settings out of
 * range, and when no stream of this file can end on the index asked for
 * (a stream of whole bytes keeps the start index's parity unless it
 * touches index 0 or 63; one of fewer than 8 samples stays on its start
 * index). The settings are checked before the file. encoded may be NULL:
 * the greedy encoder at a fixed gain then works out no measure. */
SONBIT_API sonbit_outcome sonbit_encode(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                        sonbit_buffer* stream, sonbit_encoded* encoded, sonbit_report* report);

/* sonbit_encode on an image: the file's bytes and one filler byte
 * (SONBIT_IMAGE_FILLER), as sonbit_conversion_new takes it, read in place
 * rather than copied, so that a long file is held once. SONBIT_BAD_ARGUMENT
 * where the last byte is not the filler. */
SONBIT_API sonbit_outcome sonbit_encode_image(const uint8_t* image, size_t length, const sonbit_encoding* encoding,
                                              sonbit_buffer* stream, sonbit_encoded* encoded, sonbit_report* report);

/* How a stream is heard. Linear: index j as 512 + 1024 j of 65535, the
 * decoder's own levels. Chip: the chip's 7-bit output 2 j alone on its
 * mixer (its other channels silent), 159.79 / (22638 / v + 100) of full
 * scale, which compresses the top of the range; with the other channels
 * playing the mixer flattens it further. */
typedef enum sonbit_output { SONBIT_OUTPUT_LINEAR = 0, SONBIT_OUTPUT_CHIP = 1 } sonbit_output;

/* An output's name, "linear" or "chip" (NULL for a number that is none),
 * and the output of a name (-1 for none). */
SONBIT_API const char* sonbit_output_name(int32_t output);
SONBIT_API int32_t sonbit_output_from_name(const char* name);

/* What an encoding is heard through, beside a sonbit_encoding (a record of
 * its own, so that the encoding's layout stays as callers built it):
 * the encoders' target follows the output's curve and the measure decodes
 * through it; centre takes the gain around the source's mean level rather
 * than the middle level, so that a source's DC puts no silence on an
 * index. sonbit_hearing_init gives the linear output and no centre, with
 * which the calls below are sonbit_encode, sonbit_encode_image and
 * sonbit_quality. */
typedef struct sonbit_hearing {
    int32_t output;        /* a sonbit_output */
    int32_t centre;        /* non-zero: the gain around the source's mean level */
    int32_t source_middle; /* set by the encoding: the source level the gain was taken around */
    int32_t final_index;   /* set by the encoding: the index after the last bit (also where no
                              sonbit_encoded is asked for) */
    /* An exact output rate in Hz, or 0 to play at the PITCH's: the source
     * is resampled at the exact ratio of the two rates (within 10^-8 of
     * it), by the band-limited resampler both encoders then follow, rather
     * than in whole hundredths of a frame, so that a table rate is played
     * in tune. The stream has as many samples as start within the file at
     * that rate, and the encoding's PITCH is not used. A rate from the
     * source rate / 128 to its 100 times (PITCH 12800 to 1). */
    double rate_hz;
} sonbit_hearing;

SONBIT_API void sonbit_hearing_init(sonbit_hearing* hearing);
SONBIT_API sonbit_outcome sonbit_encode_heard(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                              sonbit_hearing* hearing, sonbit_buffer* stream, sonbit_encoded* encoded,
                                              sonbit_report* report);
SONBIT_API sonbit_outcome sonbit_encode_image_heard(const uint8_t* image, size_t length,
                                                    const sonbit_encoding* encoding, sonbit_hearing* hearing,
                                                    sonbit_buffer* stream, sonbit_encoded* encoded,
                                                    sonbit_report* report);
SONBIT_API sonbit_outcome sonbit_quality_heard(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                               const sonbit_hearing* hearing, const uint8_t* stream, size_t stream_size,
                                               double* decibels, sonbit_report* report);

/* How well a stream reproduces the WAV file it was made from, in dB: the
 * sound, the source's first channel resampled to the output rate by a
 * band-limited resampler (output sample n at frame n x PITCH / 100, a
 * Kaiser-windowed sinc with 80 dB of stopband cut off at half the lower
 * rate; the output samples trimmed as the encoding says), and the stream
 * decoded from its start index, both low-passed at a quarter of the output
 * rate (63-tap Hamming-windowed sinc), the decoded fitted to the sound by
 * the least-squares gain and offset; then
 * 10 log10(source energy / residual energy). 0 for a silent source, at
 * most 120. The same figure on every platform. */
SONBIT_API sonbit_outcome sonbit_quality(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                         const uint8_t* stream, size_t stream_size, double* decibels,
                                         sonbit_report* report);

/* The gains gain_auto searches for the file at the encoding's settings, in
 * dB: from 30 below to 6 above the gain that brings the source's peak to
 * full scale (on a 3 dB grid), within -60..60 (-30 to 6 for a silent
 * source). The file and settings are checked as by sonbit_quality. */
SONBIT_API sonbit_outcome sonbit_gain_search_range(const uint8_t* wav, size_t size, const sonbit_encoding* encoding,
                                                   double* low_db, double* high_db, sonbit_report* report);

/* A view: a file opened once, converted again at each setting, and read
 * back as a front end shows it (the page, an editor's live preview): the
 * lines the tool prints, the stream, its preview WAV, and the plot and the
 * sound of each series over the whole file at any zoom, without holding the
 * series whole. One thread at a time uses a view; views are independent. */
typedef struct sonbit_view sonbit_view;

/* Opens a copy of a file's bytes (any bytes: a file the tool refuses is
 * opened too, to say why). SONBIT_CONVERTED with *view set, or
 * SONBIT_NO_MEMORY / SONBIT_BAD_ARGUMENT with *view NULL. */
SONBIT_API sonbit_outcome sonbit_view_open(const uint8_t* wav, size_t size, sonbit_view** view);
/* sonbit_view_open without the copy, for a caller whose bytes are
 * elsewhere (a script's own memory): room for size bytes at *bytes, which
 * the caller fills before any other call on the view. *bytes is NULL, and
 * the view converts to the tool's read error, where the file is too large
 * or there is no memory for it. */
SONBIT_API sonbit_outcome sonbit_view_open_unfilled(size_t size, sonbit_view** view, uint8_t** bytes);
SONBIT_API void sonbit_view_free(sonbit_view* view);

/* What the opened file is: its header fields; whether it begins as a
 * RIFF/WAVE file; whether sonbit_prepare can read it (and why not, in
 * report, where it cannot). */
typedef struct sonbit_view_file {
    sonbit_header header;
    int32_t is_wav;
    int32_t preparable;
} sonbit_view_file;
SONBIT_API sonbit_outcome sonbit_view_describe(const sonbit_view* view, sonbit_view_file* file, sonbit_report* report);

/* What a conversion of the view gave. */
typedef struct sonbit_view_result {
    double output_rate;       /* sample rate x 100 / PITCH */
    uint32_t preview_rate;    /* output_rate rounded, 1 to SONBIT_PREVIEW_RATE_MAX */
    int32_t final_index;      /* the index after the last bit */
    int32_t flat_source;      /* every frame has one level: a prepared copy may read better */
    uint64_t frames;          /* of the source */
    uint64_t samples;         /* output samples with a bit in the stream */
    sonbit_encoded encoded;   /* what the encoding did: the gain used, the measure, ... */
    double greedy_quality_db; /* the greedy encoder's measure at the same settings and gain */
} sonbit_view_result;

/* Converts the opened file with settings (NULL: PITCH 100, OFFSET 0),
 * replacing the last conversion. memory_limit, when not 0, refuses a stream
 * whose stream, preview WAV twice and sound would need more bytes than it
 * with the file (SONBIT_BAD_ARGUMENT, with the tool's read error line),
 * before anything is made. result may be NULL. */
SONBIT_API sonbit_outcome sonbit_view_convert(sonbit_view* view, const sonbit_settings* settings, uint64_t memory_limit,
                                              sonbit_view_result* result, sonbit_report* report);

/* sonbit_view_convert with an encoding (sonbit_encode's settings; its
 * pitch and offset too): the view's stream is the encoded one, its series
 * from the stream start after the trimmed silence, from the start index,
 * and beside an optimal stream the greedy encoder's at the same settings
 * and gain is made (SONBIT_SERIES_GREEDY, greedy_quality_db). */
SONBIT_API sonbit_outcome sonbit_view_encode(sonbit_view* view, const sonbit_encoding* encoding, uint64_t memory_limit,
                                             sonbit_view_result* result, sonbit_report* report);
/* sonbit_view_encode heard through hearing: the stream is encoded for it,
 * and the view's decoded series, its sound and its preview hear each index
 * on that output (its error series against the source gained around the
 * level hearing's source_middle receives). */
SONBIT_API sonbit_outcome sonbit_view_encode_heard(sonbit_view* view, const sonbit_encoding* encoding,
                                                   sonbit_hearing* hearing, uint64_t memory_limit,
                                                   sonbit_view_result* result, sonbit_report* report);

/* The lines `sonbit FILE PITCH OFFSET` prints for the last conversion,
 * "Read...\nConvert...\nFINISH\n" or "Read...\n" and the failure's line;
 * valid until the next conversion. */
SONBIT_API const char* sonbit_view_lines(const sonbit_view* view);

/* The last conversion's stream, borrowed: valid until the next conversion
 * or the view is freed. *size 0 when it failed. */
SONBIT_API const uint8_t* sonbit_view_stream(const sonbit_view* view, size_t* size);

/* The stream's preview WAV at preview_rate, into wav (started empty). */
SONBIT_API sonbit_outcome sonbit_view_preview(const sonbit_view* view, sonbit_buffer* wav, sonbit_report* report);

/* The series a view plots and plays. */
typedef enum sonbit_series {
    SONBIT_SERIES_SOURCE = 0,    /* the first channel's level (0 to 65535) of each frame */
    SONBIT_SERIES_RESAMPLED = 1, /* the level of each output sample */
    SONBIT_SERIES_DECODED = 2,   /* 512 + 1024 x index after each bit */
    SONBIT_SERIES_DRIFT = 3,     /* the running mean of the decoded level over 64 samples */
    SONBIT_SERIES_ERROR = 4,     /* 32768 + the decoded level - the resampled level with the gain used */
    SONBIT_SERIES_GREEDY = 5     /* the greedy stream's decoded level beside an optimal one */
} sonbit_series;

/* The lowest and highest value of a series under each of columns equal
 * parts of [t0, t1) seconds, into out (2 x columns values: low, high; -1
 * for a column with none). SONBIT_BAD_ARGUMENT for a series that is none
 * of these or times that are not finite numbers. */
SONBIT_API sonbit_outcome sonbit_view_columns(const sonbit_view* view, sonbit_series series, double t0, double t1,
                                              uint32_t columns, int32_t* out);

/* count values of a series from value from, as sound in -1 to 1, into out
 * (count entries: out must hold that many). Returns how many there were
 * (fewer at the end; 0 for a series that is none of these). */
SONBIT_API uint64_t sonbit_view_sound(const sonbit_view* view, sonbit_series series, uint64_t from, uint64_t count,
                                      float* out);

/* The table of inner loops the conversion runs on this processor: "avx2",
 * "sse2", "neon", "wasm" or "portable" (a static string). The best the
 * processor runs, unless the environment variable SONBIT_KERNELS names
 * another it runs (for tests and benchmarks); a name of none it runs keeps
 * the best, and the programs say so on standard error. */
SONBIT_API const char* sonbit_kernels(void);

/* Where a field of one of this header's records lies, in bytes from the
 * record's start, as this build of the library lays it out ("sonbit_encoding",
 * "start_index"); field NULL gives the record's size. -1 for a record or
 * field it does not know. For bindings that mirror the records (ctypes,
 * WebAssembly memory), to check their copy of the layout. */
SONBIT_API int32_t sonbit_field_offset(const char* record, const char* field);

#ifdef __cplusplus
}
#endif

/* The calls the command-line tools use and a library user needs none of
 * (sonbit's own two-step conversion on an image, its number parser) are in
 * sonbit_tool.h. This header still includes it, for callers who used them
 * from here; define SONBIT_NO_TOOL_CALLS to leave them out. Deprecated:
 * from version 2 this header no longer includes it; include
 * <sonbit/sonbit_tool.h> to keep them. */
#ifndef SONBIT_NO_TOOL_CALLS
#include "sonbit_tool.h"
#endif

#endif
