// The driver: settles the settings from the command line or the pitch
// prompt, runs the WAV input and the conversion, and reports each step.
#pragma once

#include <cstdint>
#include <cstdio>

namespace sonbit {

// One "%d"-style read from input: white space skipped, an optional sign and
// decimal digits, wrapping modulo 2^32. False when no digit was read.
bool readDecimal(std::FILE* input, std::int32_t& value);

// The whole run; returns the exit status, 0 or -1.
int run(int argc, const char* const* argv);

} // namespace sonbit
