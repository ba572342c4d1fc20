// The chip's output as a listener hears it. The linear model gives index j
// the level 512 + 1024 j (stream.h's thresholds); the chip's 7-bit output
// level v = 2 j, alone on its mixer (its other channels silent), comes out
// as 159.79 / (22638 / v + 100) of full scale, 0 at v = 0: the top of the
// range is compressed. With the other channels playing, the mixer flattens
// it further, and the linear model is the nearer.
//
// The curve is kept here alone: the encoders' target follows it (a level
// the listener should hear is moved to the linear model's level of the
// index heard there), and the measure, the preview and the page decode
// through it.
#pragma once

#include "stream.h"

#include <array>
#include <cstdint>

namespace sonbit {

enum class Output : std::uint8_t {
    linear, // index j is heard as 512 + 1024 j
    chip,   // index j is heard through the mixer's curve
};

// The level heard for each index: the linear model's thresholds, or the
// curve scaled so that indices 0 and 63 keep the linear model's levels (512
// and 65024). Rounded to whole levels, the same on every target.
const std::array<std::int32_t, indexMax + 1>& heardLevels(Output output);

// For Output::chip, each level 0..65535 that a listener should hear, as the
// level the linear model must follow for it: the index x (a real number)
// whose curve gives that level, at 512 + 1024 x, kept within 0..65535.
// Below index 0's level the curve's slope there carries on.
const std::array<std::uint16_t, levelMax + 1>& chipTargetLevels();

// The level heard halfway between index k - 1 and index k, which the chip's
// target places on the linear model's level 1024 k.
std::int32_t chipLevelBetween(std::int32_t k);

} // namespace sonbit
