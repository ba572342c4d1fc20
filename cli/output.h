// What both programs share about their output: a failure's lines, the
// system's words for an errno, and a file as the library's sink.
#pragma once

#include <sonbit/sonbit.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace sonbit {

// The outcome's fixed line on standard output, then, where there is a
// reason, "PROGRAM: NAME: reason" on standard error. Returns -1, the status.
int printFailure(const char* program, sonbit_outcome outcome, const char* name, const char* reason);

// The system's message for an errno value, for a person.
const char* systemMessage(int errorNumber);

// A sonbit_write_fn on the FILE given as context: 0, or the errno of the
// failed write (EIO when the C library set none).
int writeToFile(void* context, const std::uint8_t* bytes, std::size_t count);

// A stream's output buffer of its own, up to 256 KiB: the C library's 4 KiB
// one makes a write() of every 4 KiB, a fifth of a fast run. It must stay
// until the stream is closed; empty where there is no memory for it (the
// stream keeps its own).
struct OutputBuffer {
    static constexpr std::size_t bytes = std::size_t{1} << 18;
    std::unique_ptr<char[]> data;
};

// Gives stream the buffer (made here) for its writes, no larger than the
// expected bytes need (a small output then costs no mapping of its own);
// nothing changes where there is no memory for it.
void useOutputBuffer(std::FILE* stream, OutputBuffer& buffer, std::uint64_t expected = OutputBuffer::bytes);

// Flushes and closes out after a call that wrote to it ended with outcome
// and report: 0 when everything reached the file, else the first errno.
int closeWritten(std::FILE* out, sonbit_outcome outcome, const sonbit_report& report);

// Where SONBIT_KERNELS names no table this processor runs, a line on
// standard error that says so and which table runs instead.
void noteForcedKernels(const char* program);

} // namespace sonbit
