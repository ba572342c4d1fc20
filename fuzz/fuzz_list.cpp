// sonbit-pack's list file parser on arbitrary text: every line's words,
// quotes, comments and KEY=VALUE settings. A list is read or refused with
// a line and its reason; it never names more samples than it has lines.
#include "pack/pack_run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string problem;
    const long samples = sonbit::listSamples("list.txt", text, problem);
    long lines = 1;
    for (const char c : text)
        lines += c == '\n' ? 1 : 0;
    const bool refusedWithReason = samples == -1 && problem.rfind("list.txt:", 0) == 0;
    if (!(refusedWithReason || (samples >= 0 && samples <= lines && problem.empty()))) {
        std::fprintf(stderr, "check failed: %ld samples of %ld lines, '%s'\n", samples, lines, problem.c_str());
        std::abort();
    }
    return 0;
}
