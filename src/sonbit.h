// The driver: settles the settings from the command line or the pitch
// prompt, runs the WAV input and the conversion, and reports each step.
#pragma once

#include <cstdint>
#include <cstdio>

namespace sonbit {

// Reads an integer from the start of text in one of four syntaxes:
//   0  unsigned decimal, or unsigned hexadecimal after a lowercase "x"
//   1  one or two hexadecimal digits
//   2  optional "-", optional "+", then decimal or "x" hexadecimal
//   3  unsigned hexadecimal
// Any other mode reads nothing. Never fails: what does not fit ends the
// number, nothing read gives 0, and overflow wraps modulo 2^32.
std::int32_t str2num(const char* text, std::int8_t mode);

// One "%d"-style read from input: white space skipped, an optional sign and
// decimal digits, wrapping modulo 2^32. False when no digit was read.
bool readDecimal(std::FILE* input, std::int32_t& value);

// PITCH and OFFSET from their command-line text, as a run takes them: a
// PITCH that reads as 0 is the default, 100.
std::int32_t pitchFromText(const char* text);
std::int32_t offsetFromText(const char* text);

// The whole run; returns the exit status, 0 or -1.
int run(int argc, const char* const* argv);

} // namespace sonbit
