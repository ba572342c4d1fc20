// The 1-bit stream's own rules, in one place for the definition of the
// conversion, the batch conversion and the decoder.
//
// A tracking index runs over 0..63 and starts at 32. Each output sample
// compares its shifted level (0..65535) with the threshold of the current
// index, the middle of that index's band of 1024 levels: a 1 when the level
// reaches it and the index steps up, a 0 and a step down; the index stays
// inside its range. The decoder gives each sample the threshold of the index
// after its step.
#pragma once

#include "sonbit/sonbit.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace sonbit {

constexpr std::int32_t indexMin = SONBIT_INDEX_MIN;
constexpr std::int32_t indexMax = SONBIT_INDEX_MAX;
constexpr std::int32_t indexStart = SONBIT_START_INDEX;

// Bit i of a stream: byte i / 8, the least significant bit first.
inline bool streamBit(const std::uint8_t* stream, std::uint64_t i)
{
    return ((stream[i / 8] >> (i % 8)) & 1) != 0;
}
constexpr std::int32_t levelMax = 65535;

constexpr std::int32_t bandShift = 10; // bands of 1024 levels
constexpr std::int32_t bandMiddle = 512;

constexpr std::int32_t thresholdOf(std::int32_t index)
{
    return bandMiddle + (index << bandShift);
}

// Entry j is the middle of the j-th of 64 equal bands of the level range.
constexpr std::array<std::int32_t, indexMax + 1> thresholds = [] {
    std::array<std::int32_t, indexMax + 1> table{};
    for (std::int32_t j = indexMin; j <= indexMax; ++j)
        table[static_cast<std::size_t>(j)] = thresholdOf(j);
    return table;
}();

// The band floor((v - 512) / 1024) of a shifted level v, -1..63 (the shift
// of a negative number rounds down).
//
// Why the batch code compares bands instead of levels: for a whole number
// i, v >= 512 + 1024 i exactly when (v - 512) / 1024 >= i, exactly when its
// floor is >= i. So "the level reaches threshold i" is "bandOf(v) >= i".
constexpr std::int32_t bandOf(std::int32_t shifted)
{
    return (shifted - bandMiddle) >> bandShift;
}

// The same band for a level read from a file (0..65535), in unsigned 16-bit
// steps, which the frame readers run faster:
// floor((v - 512) / 1024) = floor((floor(v / 512) + 1) / 2) - 1.
constexpr std::int32_t bandOfLevel(std::uint32_t level)
{
    return static_cast<std::int32_t>(((level >> (bandShift - 1)) + 1) >> 1) - 1;
}

// The index after one sample: up on a 1, down on a 0, held in its range.
constexpr std::int32_t nextIndex(std::int32_t index, bool up)
{
    return up ? (index < indexMax ? index + 1 : indexMax) : (index > indexMin ? index - 1 : indexMin);
}

// The index after a byte's eight samples (bit 0 first) from index: one
// look-up a byte, worked out once, where eight steps would wait on each
// other.
inline std::int32_t indexAfterByte(std::int32_t index, std::uint8_t byte)
{
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 256>, indexMax + 1> steps{};
        for (std::int32_t from = indexMin; from <= indexMax; ++from) {
            for (std::uint32_t b = 0; b < 256; ++b) {
                std::int32_t i = from;
                for (std::uint32_t bit = 0; bit < 8; ++bit)
                    i = nextIndex(i, ((b >> bit) & 1) != 0);
                steps[static_cast<std::size_t>(from)][b] = static_cast<std::uint8_t>(i);
            }
        }
        return steps;
    }();
    assert(index >= indexMin && index <= indexMax);
    return table[static_cast<std::size_t>(index)][byte];
}

static_assert(bandOf(0) == -1 && bandOf(levelMax) == indexMax, "every level has a band in -1..63");
static_assert(thresholdOf(indexMax) <= levelMax, "the top threshold is a level");
static_assert(bandOf(thresholdOf(20)) == 20 && bandOf(thresholdOf(20) - 1) == 19, "bands change at the thresholds");

} // namespace sonbit
