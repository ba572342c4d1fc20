// The prepare step: a canonical copy of a WAV file the tool refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonbit {

// A canonical 16-bit mono PCM copy of a WAV file that the tool refuses or
// cannot use well: any chunk layout, integer PCM of 8 to 32 bits, float,
// A-law, mu-law, extensible. channel picks one (0 the first), or -1 mixes
// all; normalise scales the loudest sample to full scale. Empty, with why
// in error, when the file cannot be read.
std::vector<std::uint8_t> prepareCanonical(const std::uint8_t* wav, std::size_t size, int channel, bool normalise,
                                           std::string& error);

} // namespace sonbit
