// Stages 3 and 4: the offset accumulator with the band of each shifted
// level, then the tracking index and the packed bits. Both are serial
// chains; the kernels break them into segments that run side by side.
#pragma once

#include "kernels/kernels.h"

#include <cstddef>
#include <cstdint>

namespace sonbit::batch {

// Bands of count levels shifted by the accumulating offset.
void toBands(const Kernels& kernels, const std::int32_t* levels, std::size_t count, std::int32_t offset,
             std::int32_t& offsetAcc, std::int8_t* bands);

} // namespace sonbit::batch
