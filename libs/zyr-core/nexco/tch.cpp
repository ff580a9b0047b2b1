/*
 * Decodes a frame's 56 RICH bits. It de-interleaves them, runs the K=6 Viterbi decoder, and checks
 * the result with the CRC-6. It then re-encodes the decision to measure agreement with the
 * received bits, and splits the information bits by their 2-bit mode.
 */
#include "zyr-core/nexco/tch.hpp"

#include <vector>

#include "zyr-core/nexco/ctrl.hpp"

namespace zyr::nexco {

std::uint8_t rich_crc6(std::span<const std::uint8_t> bits) {
  unsigned r = 0;
  for (std::uint8_t b : bits) {
    // The top register bit is compared with the input bit, and a difference feeds back 0x03, the x
    // + 1 terms. Any nonzero byte counts as 1, and empty input gives 0.
    const bool top = (r >> 5) & 1;
    r = (r << 1) & 0x3F;
    if (top != (b != 0)) r ^= 0x03;
  }
  return std::uint8_t(r);
}

RichInfo decode_rich(std::span<const std::uint8_t, 56> rich_bits) {
  // Written as 7 rows of 8, read by columns.
  std::array<std::uint8_t, 56> r;
  // For example, r[1] = rich_bits[8] and r[7] = rich_bits[1].
  for (std::size_t a = 0; a < 8; ++a)
    for (std::size_t b = 0; b < 7; ++b) r[7 * a + b] = rich_bits[8 * b + a];

  // This is 28 coded steps minus 5 tail steps.
  const std::vector<std::uint8_t> u = viterbi_k6(r);  // 23 bits
  auto field = [&](std::size_t from, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 1) | (u[from + i] & 1u);
    return v;
  };

  RichInfo info;
  // u0..u16 are the information bits and u17..u22 the check bits, each field read most significant
  // first.
  info.crc_ok = (rich_crc6(std::span(u).first(17)) ^ field(17, 6)) == RICH_CHECK_TARGET;

  std::vector<std::uint8_t> tailed(u);
  // Restores the five zero tail bits the decoder dropped, so encode_k6 gives 56 bits in the
  // de-interleaved order of r.
  tailed.resize(28, 0);
  const std::vector<std::uint8_t> again = encode_k6(tailed);
  std::size_t same = 0;
  for (std::size_t i = 0; i < 56; ++i) same += again[i] == r[i];
  // For example, 53 matching bits give 53/56 ≈ 0.946.
  info.agreement = double(same) / 56.0;

  info.mode = std::uint8_t(field(0, 2));
  switch (info.mode) {
    case 1: info.mode_class = 0; break;
    case 2: info.mode_class = 1; break;
    default: info.mode_class = 2; break;
  }
  if (info.mode == 2) {
    std::string text;
    for (std::size_t i = 2; i <= 16; ++i) text.push_back(u[i] ? '1' : '0');
    info.bits_text = std::move(text);
  } else {
    // value_d is six bits wide, giving 0..63. In mode 2 these stay absent.
    info.value_a = std::uint8_t(field(2, 3));
    info.value_b = std::uint8_t(field(5, 3));
    info.value_c = std::uint8_t(field(8, 3));
    info.value_d = std::uint8_t(field(11, 6));
  }
  return info;
}

}  // namespace zyr::nexco
