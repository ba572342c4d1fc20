// sonbit-preview's run.
#pragma once

#include <cstdint>

namespace sonbit {

// RATE: Hz as a decimal (rounded to whole Hz, 1 to 1,000,000) or a table
// entry, ntsc:N or pal:N. False otherwise.
bool parseRate(const char* text, std::uint32_t& rate);

// The whole preview run; returns the exit status, 0 or -1.
int runPreview(int argc, const char* const* argv);

} // namespace sonbit
