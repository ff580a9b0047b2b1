#pragma once
// Test-side channel coding of the T61 air interface: scrambler, K=6 convolutional
// encoder, RICH and control-word coding, and the two-frame split of a coded word.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace zyr::testing::t61 {

using Bits = std::vector<std::uint8_t>;  // one bit (0 or 1) per byte, transmission order
using Window = std::array<std::uint8_t, 256>;
using RichInfoBits = std::array<std::uint8_t, 17>;  // u0..u16 of the RICH

// The frame's 276 scrambling bits: 96 for the window head, 20 for the bits after the
// sync word, 160 for the window tail.
std::array<std::uint8_t, 276> scrambler_bits();

// K=6, rate 1/2 encoder from state 0 (no tail added).
Bits conv_encode(std::span<const std::uint8_t> in);

// CRC-6 of the RICH information bits (x^6 + x + 1, register from 0, MSB first).
std::uint8_t crc6(std::span<const std::uint8_t> bits);
// CRC-16 register (0x1021, from 0) after the bits, MSB first.
std::uint16_t crc16(std::span<const std::uint8_t> bits);
// The 16 bits to append so that the CRC-16 register of prefix + suffix ends on `target`.
std::array<std::uint8_t, 16> crc16_suffix(std::span<const std::uint8_t> prefix, std::uint16_t target);

// RICH information in mode 0, 1 or 3 (fields a, b, c of 3 bits, d of 6 bits).
RichInfoBits rich_fields(std::uint8_t mode, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// RICH information in mode 2: the 15 bits after the mode.
RichInfoBits rich_mode2(std::span<const std::uint8_t, 15> bits);
// The 56 transmitted RICH bits: check bits, zero tail, K=6 code, 7×8 interleaver.
std::array<std::uint8_t, 56> encode_rich(const RichInfoBits& info);

// The two windows of a coded 256-bit word: even positions go in the earlier frame, odd
// positions in the later one; the positions a frame does not carry are filled with
// random bits. Control words go through it, and so can any other pair-coded payload.
struct WindowPair {
  Window first;
  Window second;
};
WindowPair split_pair(const Window& merged, std::mt19937_64& rng);

// The 123 information bits of a control word: header, 12 payload bytes, 3 random bits,
// and 16 bits chosen so that the CRC-16 ends on 0x565A.
std::array<std::uint8_t, 123> control_bits(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                                           std::mt19937_64& rng);
// The merged 256 coded bits of a control word (zero tail, K=6 code, 8×32 interleaver).
Window encode_control_merged(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                             std::mt19937_64& rng);
// Both windows of a control word.
WindowPair encode_control(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                          std::mt19937_64& rng);

Bits random_bits(std::size_t n, std::mt19937_64& rng);

}  // namespace zyr::testing::t61
