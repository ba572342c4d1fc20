// The vector kernels for WebAssembly's 128-bit SIMD (the page's build):
// so far the optimal encoder's search step; the other entries are the
// portable loops, which the compiler vectorises where it can.
#include "kernels.h"

#if defined(__wasm_simd128__) && !defined(SONBIT_SCALAR_ONLY)

#include <wasm_simd128.h>

#include <array>
#include <cassert>
#include <cstdint>

namespace sonbit::batch {

namespace {

// searchError of sums[0..3] - t, four at a time.
inline v128_t searchErrors(const std::int32_t* sums, v128_t t)
{
    const v128_t d = wasm_i32x4_sub(wasm_v128_load(sums), t);
    const v128_t q = wasm_i32x4_shr(wasm_i32x4_add(d, wasm_i32x4_splat(32)), 6);
    return wasm_i32x4_mul(q, q);
}

// The search a sample at a time: four indices to a vector, the neighbours'
// costs by shuffles of the vectors either side.
std::uint64_t searchStep(const std::int32_t* in, std::int32_t* out, std::int32_t targets)
{
    static constexpr auto sums = [] {
        std::array<std::int32_t, indexMax + 1 + 4> table{}; // a whole vector past the last
        for (std::size_t k = 0; k < indexMax + 2; ++k)
            table[k] = stepSum(static_cast<std::int32_t>(k));
        return table;
    }();
    const v128_t t = wasm_i32x4_splat(targets);
    v128_t previous = wasm_i32x4_splat(in[0]);
    v128_t current = wasm_v128_load(in);
    v128_t square = searchErrors(sums.data(), t);
    std::uint64_t fromBelow = 0;
    for (std::size_t j = 0; j <= indexMax; j += 4) {
        const v128_t next = j + 4 <= indexMax ? wasm_v128_load(in + j + 4) : wasm_i32x4_splat(in[indexMax]);
        const v128_t nextSquare = searchErrors(sums.data() + j + 4, t);
        // [previous3, current0..2] and [current1..3, next0].
        const v128_t up = wasm_i32x4_add(wasm_i32x4_shuffle(previous, current, 3, 4, 5, 6), square);
        const v128_t down = wasm_i32x4_add(wasm_i32x4_shuffle(current, next, 1, 2, 3, 4),
                                           wasm_i32x4_shuffle(square, nextSquare, 1, 2, 3, 4));
        const v128_t downCheaper = wasm_i32x4_gt(up, down);
        wasm_v128_store(out + j, wasm_v128_bitselect(down, up, downCheaper));
        fromBelow |= static_cast<std::uint64_t>(~wasm_i32x4_bitmask(downCheaper) & 0xF) << j;
        previous = current;
        current = next;
        square = nextSquare;
    }
    return fromBelow;
}

} // namespace

const Kernels* vectorKernels()
{
    static const Kernels table{
        portable::wordLevels16,
        portable::wordLevels32,
        portable::wordBands,
        portable::byteBands,
        portable::doubleBands,
        portable::noPairTables,
        portable::noPairLevels,
        portable::noPairBands,
        portable::offsetBands,
        portable::encode,
        searchStep,
        portable::reserve,
    };
    return &table;
}

} // namespace sonbit::batch

#endif
