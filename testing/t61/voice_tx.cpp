/*
 * Channel-codes one 137-bit voice codec frame into a 256-bit frame-pair word and spreads such
 * words over payload windows. encode_voice_pair appends three parity bits to codec bits 0..112,
 * runs a tail-biting rate 1/2 code with seven-bit generator masks over those 116 bits, places each
 * output pair through a column permutation and drops codec bits 113..136 into fixed positions; it
 * throws logic_error if a position is written twice or left empty. voice_windows and voice_soft
 * then take the finished words.
 */
#include "testing/t61/voice_tx.hpp"

#include <bit>
#include <stdexcept>

namespace zyr::testing::t61 {
namespace {

constexpr std::array<int, 15> kColumnBounds = {0,   18,  37,  55,  74,  92,  110, 129,
                                               147, 166, 184, 202, 220, 238, 256};
constexpr std::array<int, 14> kColumnOrder = {6, 8, 10, 12, 0, 2, 4, 1, 3, 5, 7, 9, 11, 13};
// Where codec bit 113 + k goes.
constexpr std::array<int, 24> kUncodedPositions = {16,  17,  53,  54,  90,  91,  34,  35,
                                                   71,  72,  108, 109, 145, 146, 182, 183,
                                                   218, 219, 254, 255, 128, 165, 36,  73};
constexpr unsigned kPoly1 = 0x6D;
constexpr unsigned kPoly2 = 0x4F;

// Step s writes to column kColumnOrder[s % 14] at offset 2·(s / 14); e.g. step 0 → 110, step 1 →
// 147, step 14 → 112.
int code_position(int step) {
  return kColumnBounds[static_cast<std::size_t>(kColumnOrder[static_cast<std::size_t>(step % 14)])] +
         2 * (step / 14);
}

std::uint8_t parity(unsigned v) { return static_cast<std::uint8_t>(std::popcount(v) & 1); }

}  // namespace

std::array<std::uint8_t, 3> voice_parity(std::span<const std::uint8_t, 137> codec) {
  // Each parity bit is the XOR of two of codec bits 110..112.
  const std::uint8_t a = codec[110] & 1u, b = codec[111] & 1u, c = codec[112] & 1u;
  return {static_cast<std::uint8_t>(a ^ c), static_cast<std::uint8_t>(a ^ b),
          static_cast<std::uint8_t>(c ^ b)};
}

VoicePairBits encode_voice_pair(std::span<const std::uint8_t, 137> codec) {
  std::array<std::uint8_t, 116> u{};
  for (std::size_t i = 0; i < 113; ++i) u[i] = codec[i] & 1u;
  const auto par = voice_parity(codec);
  u[113] = par[0];
  u[114] = par[1];
  u[115] = par[2];

  VoicePairBits out{};
  std::array<bool, 256> used{};
  auto put = [&](int pos, std::uint8_t bit) {
    if (used[static_cast<std::size_t>(pos)]) throw std::logic_error("voice position used twice");
    used[static_cast<std::size_t>(pos)] = true;
    out[static_cast<std::size_t>(pos)] = bit;
  };

  // Tail-biting: start in the state the last six inputs leave behind.
  unsigned state = 0;
  // u[115] ends in bit 0, so after all 116 steps the state returns to this starting value.
  for (std::size_t i = 110; i < 116; ++i) state = (state << 1) | u[i];
  for (int i = 0; i < 116; ++i) {
    // v is seven bits, the six-bit state with the new input at bit 0, and each generator mask
    // picks its taps from it.
    const unsigned v = ((state << 1) | u[static_cast<std::size_t>(i)]) & 0x7Fu;
    const int p = code_position(i);
    put(p, parity(v & kPoly1));
    put(p + 1, parity(v & kPoly2));
    state = v & 0x3Fu;
  }
  // 116 coded steps fill 232 positions and the 24 uncoded bits the rest, so all 256 are set
  // exactly once.
  for (std::size_t k = 0; k < kUncodedPositions.size(); ++k) put(kUncodedPositions[k], codec[113 + k] & 1u);
  for (bool b : used) {
    if (!b) throw std::logic_error("voice position left empty");
  }
  return out;
}

std::vector<PayloadWindow> voice_windows(std::span<const VoicePairBits> pairs) {
  // Window 0's odd positions and the last window's even positions receive nothing and stay 0.
  std::vector<PayloadWindow> windows(pairs.size() + 1, PayloadWindow{});
  for (std::size_t f = 0; f < pairs.size(); ++f) {
    for (std::size_t k = 0; k < 256; k += 2) {
      windows[f][k] = pairs[f][k];
      windows[f + 1][k + 1] = pairs[f][k + 1];
    }
  }
  return windows;
}

std::array<float, 256> voice_soft(const VoicePairBits& bits, float amplitude) {
  std::array<float, 256> soft{};
  for (std::size_t k = 0; k < 256; ++k) soft[k] = bits[k] ? -amplitude : amplitude;
  return soft;
}

}  // namespace zyr::testing::t61
