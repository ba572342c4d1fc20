/*
 * Turns levels into bands, then bands into packed bits, through a kernel table; the accumulator
 * and the index come back to the caller to carry on.
 */
#include "chain.h"

#include "batch/run.h"
#include "convert.h"

#include <algorithm>

namespace sonbit::batch {

void toBands(const Kernels& kernels, const std::int32_t* levels, std::size_t count, std::int32_t offset,
             std::int32_t& offsetAcc, std::int8_t* bands)
{
    // Without an offset the accumulator stays 0 and never clamps.
    if (offset == 0 && offsetAcc == 0) {
        for (std::size_t i = 0; i < count; ++i)
            bands[i] = static_cast<std::int8_t>(bandOf(levels[i]));
        return;
    }
    // The SSE2 kernel asserts this range, which keeps a segment's summed offsets within 32 bits.
    kernels.offsetBands(levels, count, std::clamp(offset, -offsetReach, offsetReach), offsetAcc, bands);
}

} // namespace sonbit::batch

namespace sonbit {

// count must be a multiple of 8, as the SSE2 encoder asserts.
std::int32_t encodeBands(const std::int8_t* q, std::size_t count, std::int32_t levelIndex, std::uint8_t* out,
                         bool vectorOk)
{
    return batch::selectKernels(vectorOk).encode(q, count, levelIndex, out);
}

} // namespace sonbit
