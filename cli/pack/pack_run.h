// sonbit-pack: a game's samples into streams and the includes its build
// uses, in one run.
#pragma once

#include <sonbit/sonbit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sonbit {

// What the hardware's lengths and places ask of each stream.
struct PackLayout {
    std::uint64_t lengthUnit = 0; // pad to k x unit + extra bytes; 0 for no padding
    std::uint64_t lengthExtra = 0;
    std::uint64_t maxBytes = 0; // split longer samples into parts; 0 for no limit
    std::uint64_t align = 1;    // where each stream starts in the blob and the includes
};

// The byte that pads a stream: alternating bits, so the index steps up and
// down and the level holds.
constexpr std::uint8_t idleByte = SONBIT_IDLE_BYTE;

// The length a stream of size bytes is padded to.
std::uint64_t paddedLength(std::uint64_t size, const PackLayout& layout);

// A sample's name as a label: the file's name without its folder and
// extension, with "-", " " and "." made "_"; empty when it holds anything
// else or starts with a digit.
std::string labelOf(const std::string& path);

// Reads text as the list file path: the number of samples it names, or -1
// with the usage error that refuses it in problem. For tests and fuzzing.
long listSamples(const std::string& path, const std::string& text, std::string& problem);

// The whole run; returns the exit status: 0, 1 when an input failed, 2 for
// a usage error.
int runPack(int argc, const char* const* argv);

} // namespace sonbit
