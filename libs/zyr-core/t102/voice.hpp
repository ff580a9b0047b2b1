#pragma once
// Error correction of T102 voice blocks: soft-decision (Chase) Golay decoding of the two
// protected codewords and packing of the 49 information bits into a 64-bit voice word.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zyr-core/t102/demod.hpp"

namespace zyr::t102 {

inline constexpr std::size_t VOICE_BLOCK_BITS = 72;
inline constexpr std::uint32_t GOLAY_UNCORRECTABLE = 255;
// Cyclic Golay (23,12) generator x^11+x^10+x^6+x^5+x^4+x^2+1; information in the high 12 bits.
inline constexpr std::uint32_t GOLAY_GENERATOR = 0xC75;

struct VoiceBlock {
  std::uint64_t word = 0;               // u0 | u1 << 16 | u2 << 32 | u3 << 48
  std::uint32_t bit_errors = 0;         // corrected bits of both codewords (255 = uncorrectable)
  std::uint32_t info_bit_changes = 0;   // protected information bits changed from the hard decisions
  bool uncorrectable = false;
};

// Where received bit i of a block goes: codeword c0..c3 and its bit number.
struct VoiceBitTarget {
  std::uint8_t codeword;
  std::uint8_t bit;
};
extern const std::array<VoiceBitTarget, VOICE_BLOCK_BITS> VOICE_BIT_MAP;
inline constexpr std::array<std::uint8_t, 4> VOICE_CODEWORD_BITS = {24, 23, 11, 14};

// The 23-bit mask laid over c1, drawn from u0.
std::uint32_t voice_u1_mask(std::uint32_t u0);

// Golay (23,12): the codeword of 12 information bits, and hard syndrome decoding of a
// 23-bit word (up to three corrected bits).
struct GolayDecoded {
  std::uint16_t info = 0;
  std::uint32_t corrected = 0;
};
std::uint32_t golay23_encode(std::uint16_t info);
GolayDecoded golay23_decode(std::uint32_t word);

// Soft-decision decoding of one codeword of 23 or 24 (extended) soft values, element 0
// the most significant codeword bit; above 0 means 1, the magnitude is the reliability.
// `corrected` is 255 for an uncorrectable extended codeword.
GolayDecoded golay_soft_decode(std::span<const std::int8_t> soft);

// Decodes the 72 bit costs of one voice block. No state, no side effects.
VoiceBlock decode_voice_block(std::span<const SoftBit, VOICE_BLOCK_BITS> bits);

}  // namespace zyr::t102
