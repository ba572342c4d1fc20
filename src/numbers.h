// The numbers of a run as the command line writes them: PITCH and OFFSET
// from their text, and the parser under both.
#pragma once

#include "sonbit/sonbit.h"

#include <cstdint>

namespace sonbit {

constexpr std::int32_t defaultPitch = SONBIT_DEFAULT_PITCH;

// Reads an integer from the start of text in one of four syntaxes:
//   0  unsigned decimal, or unsigned hexadecimal after a lowercase "x"
//   1  one or two hexadecimal digits
//   2  optional "-", optional "+", then decimal or "x" hexadecimal
//   3  unsigned hexadecimal
// Any other mode reads nothing. Never fails: what does not fit ends the
// number, nothing read gives 0, and overflow wraps modulo 2^32.
std::int32_t str2num(const char* text, std::int8_t mode);

// A pitch that reads as 0, from the command line or the prompt, is the
// default, 100.
std::int32_t pitchOrDefault(std::int32_t pitch);

// PITCH and OFFSET from their command-line text, as a run takes them.
std::int32_t pitchFromText(const char* text);
std::int32_t offsetFromText(const char* text);

} // namespace sonbit
