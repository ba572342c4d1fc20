#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sonbit {

namespace {

// The fallback keeps a failure from being returned as 0, which callers read as success.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

} // namespace

int printFailure(const char* program, sonbit_outcome outcome, const char* name, const char* reason)
{
    std::puts(sonbit_outcome_line(outcome));
    if (name != nullptr && reason != nullptr && *reason != '\0') {
        // The fixed line first, where both go to one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", program, name, reason);
    }
    return -1;
}

const char* systemMessage(int errorNumber)
{
    // The programs run on one thread, so strerror's buffer is theirs.
    return errorNumber == 0 ? "unknown error" : std::strerror(errorNumber);
}

int writeToFile(void* context, const std::uint8_t* bytes, std::size_t count)
{
    // Cleared first, so that a value left by an earlier call is not taken for this write's error.
    errno = 0;
    if (std::fwrite(bytes, 1, count, static_cast<std::FILE*>(context)) == count)
        return 0;
    return lastError();
}

void useOutputBuffer(std::FILE* stream, OutputBuffer& buffer, std::uint64_t expected)
{
    // Whole pages, one at least, the last write's bytes included.
    constexpr std::uint64_t page = 4096;
    const auto size =
        static_cast<std::size_t>(std::clamp<std::uint64_t>((expected / page + 1) * page, page, OutputBuffer::bytes));
    buffer.data.reset(new (std::nothrow) char[size]);
    // (Given a buffer of its own: given none, glibc would keep its size.)
    if (buffer.data != nullptr && std::setvbuf(stream, buffer.data.get(), _IOFBF, size) != 0)
        buffer.data.reset();
}

int closeWritten(std::FILE* out, sonbit_outcome outcome, const sonbit_report& report)
{
    int error = 0;
    if (outcome != SONBIT_CONVERTED)
        error = report.error_number != 0 ? report.error_number : EIO;
    errno = 0;
    if (error == 0 && std::fflush(out) != 0)
        error = lastError();
    errno = 0;
    // Closes even after an earlier error, which is kept as the one returned.
    if (std::fclose(out) != 0 && error == 0)
        error = lastError();
    return error;
}

void noteForcedKernels(const char* program)
{
    const char* forced = std::getenv("SONBIT_KERNELS");
    if (forced != nullptr && *forced != '\0' && std::strcmp(forced, sonbit_kernels()) != 0)
        std::fprintf(stderr, "%s: SONBIT_KERNELS=%s is no table this processor runs; the conversion runs %s\n", program,
                     forced, sonbit_kernels());
}

} // namespace sonbit
