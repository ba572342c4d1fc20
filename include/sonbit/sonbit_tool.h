/* libsonbit's calls for the command-line tools: sonbit's own conversion in
 * two steps on an image of the file (so that the tool opens its output only
 * once the file is known to convert), and the parser under PITCH and
 * OFFSET. A library user needs none of them: sonbit_convert and
 * sonbit_encode take the file's bytes as they are. */
#ifndef SONBIT_SONBIT_TOOL_H
#define SONBIT_SONBIT_TOOL_H

#include "sonbit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parser under both, in its four modes (0 PITCH, 1 one or two hex
 * digits, 2 OFFSET, 3 hexadecimal); other modes give 0. */
SONBIT_API int32_t sonbit_str2num(const char* text, int8_t mode);

/* A conversion in two steps, so that a program can open its output only
 * once the file is known to convert and everything is had. */
typedef struct sonbit_conversion sonbit_conversion;

/* Checks an image and has everything the conversion needs. image is the
 * file's bytes followed by one filler byte 0x20 (length = file size + 1),
 * read in place, not copied: it must stay unchanged until the conversion is
 * freed. On SONBIT_CONVERTED *conversion is set; otherwise it is NULL and
 * the outcome says why. */
SONBIT_API sonbit_outcome sonbit_conversion_new(const uint8_t* image, size_t length, const sonbit_settings* settings,
                                                sonbit_conversion** conversion, sonbit_report* report);
/* sonbit_read_header on such an image, read in place: no copy of the file
 * is made to look at its chunks. */
SONBIT_API sonbit_outcome sonbit_read_header_image(const uint8_t* image, size_t length, sonbit_header* header,
                                                   sonbit_report* report);
/* Runs it once, writing the stream to write(context, ...), which is called
 * on the calling thread only. A run of 2^20 output samples or more makes
 * its batches ahead on helper threads, which end before it returns. */
SONBIT_API sonbit_outcome sonbit_conversion_run(sonbit_conversion* conversion, sonbit_write_fn write, void* context,
                                                sonbit_report* report);
/* 1 when the first size bytes of a file of file_size bytes are those of a
 * preview that sonbit_preview_wav wrote (its header for that size, then
 * levels that step one of the decoder's bands at a time), as no recording
 * is; 0 otherwise. sonbit-preview replaces such a file and no other WAV
 * file. */
SONBIT_API int sonbit_preview_recognise(const uint8_t* head, size_t size, uint64_t file_size);

/* The cores this process is given: the machine's, fewer under a CPU set
 * (taskset, a container's cpuset) or a cgroup's CPU quota; at least 1. The
 * library's helper threads come from one fewer than these, and a program
 * running jobs side by side sizes them by it. */
SONBIT_API uint32_t sonbit_cores_given(void);

/* The number of stream bytes the run writes. */
SONBIT_API uint64_t sonbit_conversion_stream_size(const sonbit_conversion* conversion);
/* The index after the last bit of the last run, as the encoder left it
 * (sonbit_stream_index of its stream, without reading it again); the start
 * index before a run, -1 for NULL. */
SONBIT_API int32_t sonbit_conversion_final_index(const sonbit_conversion* conversion);
SONBIT_API void sonbit_conversion_free(sonbit_conversion* conversion);

#ifdef __cplusplus
}
#endif

#endif
