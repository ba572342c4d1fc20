#include "chip.h"

#include <algorithm>
#include <cmath>

namespace sonbit {

namespace {

// The mixer's output for a 7-bit level v, as a fraction of full scale.
double mixerOutput(double v)
{
    return v <= 0 ? 0 : 159.79 / (22638.0 / v + 100.0);
}

// The level heard at index x (a real number), scaled so that indices 0 and
// 63 are heard at the linear model's 512 and 65024.
double heardAt(double x)
{
    const double top = mixerOutput(2.0 * indexMax);
    return 512.0 + 64512.0 * mixerOutput(2.0 * x) / top;
}

// The index heard at level, the inverse of heardAt: below index 0's level,
// the slope at index 0 carries on.
double indexHeardAt(double level)
{
    const double top = mixerOutput(2.0 * indexMax);
    const double fraction = (level - 512.0) / 64512.0 * top;
    if (fraction <= 0) {
        // The curve's slope at 0 is 159.79 / 22638 of full scale a level
        // step, two steps an index.
        const double slope = 64512.0 * (2.0 * 159.79 / 22638.0) / top;
        return (level - 512.0) / slope;
    }
    return 22638.0 / (159.79 / fraction - 100.0) / 2.0;
}

} // namespace

const std::array<std::int32_t, indexMax + 1>& heardLevels(Output output)
{
    static const std::array<std::int32_t, indexMax + 1> chip = [] {
        std::array<std::int32_t, indexMax + 1> table{};
        for (std::int32_t j = indexMin; j <= indexMax; ++j)
            table[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(std::floor(heardAt(j) + 0.5));
        return table;
    }();
    return output == Output::chip ? chip : thresholds;
}

const std::array<std::uint16_t, levelMax + 1>& chipTargetLevels()
{
    static const std::array<std::uint16_t, levelMax + 1> table = [] {
        std::array<std::uint16_t, levelMax + 1> levels{};
        for (std::int32_t level = 0; level <= levelMax; ++level) {
            const double linear = std::floor(512.0 + 1024.0 * indexHeardAt(level) + 0.5);
            levels[static_cast<std::size_t>(level)] = static_cast<std::uint16_t>(std::clamp(linear, 0.0, 65535.0));
        }
        return levels;
    }();
    return table;
}

std::int32_t chipLevelBetween(std::int32_t k)
{
    return static_cast<std::int32_t>(std::floor(heardAt(k - 0.5) + 0.5));
}

} // namespace sonbit
