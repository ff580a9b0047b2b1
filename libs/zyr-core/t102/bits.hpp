#pragma once
// Bit-level helpers of T102 frames: the frame scrambling sequence and its removal, and
// packing of one-bit-per-byte lists into bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zyr-core/t102/demod.hpp"

namespace zyr::t102 {

inline constexpr std::size_t SCRAMBLE_BITS = 182;
inline constexpr std::size_t SCRAMBLE_FIRST_BIT = 20;  // high bit of symbol 10

// The 182 sequence bits, the same for every frame (9-bit register loaded with 228).
// Bit j applies to the high bit of symbol 10 + j.
const std::array<std::uint8_t, SCRAMBLE_BITS>& scramble_sequence();

// Removes the scrambling in place: inverts the hard bit and swaps the two costs of every
// high bit whose sequence bit is set. Applying it twice restores the frame.
void descramble(RawFrame& frame);

// Packs bits, eight to a byte, first bit most significant. The count must be a multiple
// of eight.
std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bits);

// Reads up to 64 bits as one number, first bit most significant.
std::uint64_t bits_to_uint(std::span<const std::uint8_t> bits);

}  // namespace zyr::t102
