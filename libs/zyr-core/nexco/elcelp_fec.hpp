#pragma once
// Error correction of one EL-CELP speech frame carried by a pair of traffic frames:
// tail-biting Viterbi decoding, parity check and the unprotected bits, into codec order.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "zyr-core/dsp/simd_width.hpp"

namespace zyr::nexco {

struct ElcelpFecResult {
  // Decoded bits u0..u115, one per byte; u113..u115 are the parity bits.
  std::array<std::uint8_t, 116> bits{};
  // Hard decisions at the uncoded positions, in increasing position order.
  std::array<std::uint8_t, 24> unprotected{};
  // Code bits whose hard decision differs from the re-encoded decoded bits (0..232).
  std::uint16_t corrected = 0;
  bool ok = false;
};

// The 137-bit codec frame: u0..u112, then the 24 unprotected bits in codec order.
struct ElcelpCodecBits {
  std::array<std::uint8_t, 137> bits{};
};

namespace elcelp_fec {

inline constexpr std::size_t kPairSoftValues = 256;
inline constexpr std::size_t kCodeSteps = 116;

// Column boundaries of the 14-column interleaver over the 256 pair positions.
inline constexpr std::array<int, 15> BOUNDS = {0,   18,  37,  55,  74,  92,  110, 129,
                                               147, 166, 184, 202, 220, 238, 256};
inline constexpr std::array<int, 14> COLUMN_ORDER = {6, 8, 10, 12, 0, 2, 4, 1, 3, 5, 7, 9, 11, 13};

inline constexpr std::array<int, 24> UNPROT = {16,  17,  34,  35,  36,  53,  54,  71,
                                               72,  73,  90,  91,  108, 109, 128, 145,
                                               146, 165, 182, 183, 218, 219, 254, 255};
inline constexpr std::array<int, 24> UNPROT_CODEC137 = {16,  17,  53,  54,  90,  91,  34,  35,
                                                        71,  72,  108, 109, 145, 146, 182, 183,
                                                        218, 219, 254, 255, 128, 165, 36,  73};

// Input position of the first output bit of code step i (the second is one further).
constexpr int step_position(int i) {
  return BOUNDS[static_cast<std::size_t>(COLUMN_ORDER[static_cast<std::size_t>(i % 14)])] +
         2 * (i / 14);
}

// Corrects one frame pair. `soft` holds the 256 pair values (positive means 0): even
// positions from the earlier frame's soft window, odd positions from the later one's.
// Returns the result and, for convenience, its `ok`.
std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft);
// The same with a chosen form of the trellis search (one of `dsp::simd_widths()`); every form
// gives the same bits.
std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft, dsp::SimdWidth width);

ElcelpCodecBits to_codec_order(const ElcelpFecResult& result);

// The codec frame and three 0 bits as 35 lowercase hexadecimal digits.
std::string nibbles(const ElcelpFecResult& result);

}  // namespace elcelp_fec
}  // namespace zyr::nexco
