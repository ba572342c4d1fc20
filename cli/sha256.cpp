/*
 * Computes the SHA-256 digest of a byte string held in memory and returns it as lowercase hex. The
 * input is taken in blocks of 64 bytes, each mixed into a state of eight words that carries over
 * to the next block, so the blocks must be fed in order. The padded end goes through the same
 * compression last, and only then is the state turned into text. Nothing is kept between calls.
 */
#include "sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace sonbit {

namespace {

// One word for each round of compress, picked by the round's number, so the order matters as much
// as the values.
constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be from 1 to 31, since 0 would shift by 32, which is undefined; the calls here use 2 to
// 25. rotr(1, 1) is 0x80000000.
std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// One 64-byte block into the state; all sums wrap modulo 2^32 by definition.
void compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block)
{
    std::array<std::uint32_t, 64> w{};
    // The first byte is the highest: 61 62 63 80 gives 0x61626380 on any machine. Each byte is
    // widened before its shift, as a plain int could overflow at 24.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    // Each word is built from four earlier ones, so they are filled in rising order: w[16] needs
    // w[0], w[1], w[9] and w[14].
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = state;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + roundConstants[i] + w[i];
        const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        // Moved from the top down, so that no word is overwritten before it is copied. The sums
        // above must be taken first, from the unmoved words; afterwards v[4] holds the old v[3],
        // to which t1 is added.
        for (std::size_t j = 7; j > 0; --j)
            v[j] = v[j - 1];
        v[4] += t1;
        v[0] = t1 + s0 + majority;
    }
    // Added to the old state, not put in its place: this chains the blocks.
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += v[i];
}

} // namespace

std::string sha256(std::string_view bytes)
{
    std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The whole blocks where they lie (a stream is not copied), then the
    // rest with its padding and length in one or two blocks of its own.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t whole = bytes.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64)
        compress(state, data + at);
    std::array<std::uint8_t, 128> tail{};
    const std::size_t rest = bytes.size() - whole;
    std::copy(data + whole, data + bytes.size(), tail.begin());
    tail[rest] = 0x80;
    // The 0x80 mark and the 8 length bytes need 9 bytes: a rest of 55 just fills 64, while 56
    // needs a second block.
    const std::size_t tailSize = rest < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t{bytes.size()} * 8; // wraps past 2^61 bytes, as the digest defines
    // The length goes in highest byte first: 3 bytes are 24 bits, so tail[63] is 0x18.
    for (std::size_t k = 0; k < 8; ++k)
        tail[tailSize - 1 - k] = static_cast<std::uint8_t>((bits >> (8 * k)) & 0xFF);
    for (std::size_t at = 0; at < tailSize; at += 64)
        compress(state, tail.data() + at);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : state) {
        // Highest digit first with zeros kept, so the text is always 64 digits long.
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += digits[(word >> shift) & 0xF];
    }
    return hex;
}

} // namespace sonbit
