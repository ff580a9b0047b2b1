/*
 * Produces the fixed T102 scrambling sequence once, caches it in a function-local static, and
 * removes it from demodulated frames; it also turns one-bit-per-byte lists into packed bytes or a
 * single integer.
 */
#include "zyr-core/t102/bits.hpp"

#include <utility>

#include "platform/runtime/panic.hpp"

namespace zyr::t102 {

const std::array<std::uint8_t, SCRAMBLE_BITS>& scramble_sequence() {
  static const std::array<std::uint8_t, SCRAMBLE_BITS> seq = [] {
    std::array<std::uint8_t, SCRAMBLE_BITS> s{};
    unsigned reg = 0x0E4;
    for (auto& bit : s) {
      bit = static_cast<std::uint8_t>(reg & 1u);
      // The feedback from register bits 0 and 4 enters at bit 8 as the register shifts right, and
      // the output is bit 0 taken before the shift.
      const unsigned feedback = (reg ^ (reg >> 4)) & 1u;
      reg = (reg >> 1) | (feedback << 8);
    }
    return s;
  }();
  return seq;
}

void descramble(RawFrame& frame) {
  const auto& seq = scramble_sequence();
  for (std::size_t j = 0; j < SCRAMBLE_BITS; ++j) {
    if (!seq[j]) continue;
    // Only the high bit of each symbol is scrambled. j = 0 maps to bit 20 and j = 181 maps to bit
    // 382.
    const std::size_t b = SCRAMBLE_FIRST_BIT + 2 * j;
    frame.hard_bits[b] ^= 1u;
    // Swapping the two costs keeps the soft decision in line with the inverted hard bit.
    std::swap(frame.soft_bits[b].cost0, frame.soft_bits[b].cost1);
  }
}

std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bits) {
  invariant(bits.size() % 8 == 0, "ビット数が 8 の倍数ではない");
  std::vector<std::uint8_t> out(bits.size() / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Bit i goes to byte i / 8 at mask 0x80 >> (i % 8). For example, bit 9 sets 0x40 in byte 1.
    if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
  }
  return out;
}

std::uint64_t bits_to_uint(std::span<const std::uint8_t> bits) {
  invariant(bits.size() <= 64, "64 ビットを超える");
  std::uint64_t v = 0;
  // `b & 1` keeps only the low bit, so entries other than 0 and 1 do not spread into higher bits.
  for (const std::uint8_t b : bits) v = (v << 1) | (b & 1u);
  return v;
}

}  // namespace zyr::t102
