/*
 * Builds the test-side T61 coded bits: a 9-bit LFSR scrambler, a K=6 rate 1/2 convolutional
 * encoder, bitwise CRC-6 and CRC-16 registers, RICH and control-word coding, and the even/odd
 * split of a 256-bit word across two frames. encode_rich and encode_control_merged both append
 * check bits and a zero tail to the information bits, run conv_encode, then interleave by a fixed
 * index formula. Control words draw from the caller's generator in a fixed order: three filler
 * bits in control_bits, then 256 fill bits in split_pair, so one seed reproduces the same windows.
 */
#include "testing/t61/coding.hpp"

namespace zyr::testing::t61 {

namespace {

// Folds the low eight bits onto bit 0, so the result is 1 when an odd number of them are set; the
// encoder masks passed in are at most six bits wide.
std::uint8_t odd_parity(unsigned v) {
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return std::uint8_t(v & 1);
}

}  // namespace

std::array<std::uint8_t, 276> scrambler_bits() {
  std::array<std::uint8_t, 276> out{};
  // Nine-bit register; each step outputs bit 0 and shifts the XOR of bits 4 and 8 in at the
  // bottom, with the mask dropping the bit pushed past bit 8.
  std::uint16_t sr = 481;
  for (auto& o : out) {
    o = sr & 1;
    const std::uint16_t in = ((sr >> 4) ^ (sr >> 8)) & 1;
    sr = std::uint16_t(((sr << 1) | in) & 0x1FF);
  }
  return out;
}

Bits conv_encode(std::span<const std::uint8_t> in) {
  Bits out;
  unsigned mem = 0;  // previous five inputs, newest in bit 4
  for (std::uint8_t x : in) {
    // reg holds the new input at bit 5 above the five earlier ones, so 0x35 taps bits 5, 4, 2, 0
    // and 0x2F taps bits 5, 3, 2, 1, 0; each input yields two output bits, the 0x35 one first.
    const unsigned reg = (unsigned(x & 1) << 5) | mem;
    out.push_back(odd_parity(reg & 0x35));
    out.push_back(odd_parity(reg & 0x2F));
    mem = reg >> 1;
  }
  return out;
}

std::uint8_t crc6(std::span<const std::uint8_t> bits) {
  unsigned r = 0;
  for (std::uint8_t b : bits) {
    // Feedback is the outgoing top bit XOR the input bit; feeding a single 1 from zero leaves r =
    // 0x03.
    const unsigned fb = ((r >> 5) ^ b) & 1;
    r = ((r << 1) & 0x3F) ^ (fb ? 0x03 : 0);
  }
  return std::uint8_t(r);
}

std::uint16_t crc16(std::span<const std::uint8_t> bits) {
  unsigned r = 0;
  for (std::uint8_t b : bits) {
    const unsigned fb = ((r >> 15) ^ b) & 1;
    r = ((r << 1) & 0xFFFF) ^ (fb ? 0x1021 : 0);
  }
  return std::uint16_t(r);
}

std::array<std::uint8_t, 16> crc16_suffix(std::span<const std::uint8_t> prefix, std::uint16_t target) {
  // Feeding 16 bits m from register r equals feeding 16 zeros from r ^ m. Run the zero
  // steps backwards from the target (a step that applied the polynomial leaves bit 0
  // set, since the shift clears it and 0x1021 sets it), then m = that register ^ r.
  unsigned r = target;
  for (int i = 0; i < 16; ++i) r = (r & 1) ? (((r ^ 0x1021) >> 1) | 0x8000) : (r >> 1);
  const unsigned m = r ^ crc16(prefix);
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[std::size_t(i)] = std::uint8_t((m >> (15 - i)) & 1);
  return out;
}

// Writes each field MSB first in the order mode, a, b, c, d (2 + 3 + 3 + 3 + 6 = 17 bits); only
// the low width bits of each argument are kept.
RichInfoBits rich_fields(std::uint8_t mode, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  RichInfoBits u{};
  std::size_t at = 0;
  auto put = [&](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) u[at++] = std::uint8_t((v >> i) & 1);
  };
  put(mode, 2);
  put(a, 3);
  put(b, 3);
  put(c, 3);
  put(d, 6);
  return u;
}

RichInfoBits rich_mode2(std::span<const std::uint8_t, 15> bits) {
  RichInfoBits u{};
  // Mode 2 is the bit pair 1, 0.
  u[0] = 1;
  u[1] = 0;
  for (std::size_t i = 0; i < 15; ++i) u[2 + i] = bits[i] & 1;
  return u;
}

std::array<std::uint8_t, 56> encode_rich(const RichInfoBits& info) {
  std::array<std::uint8_t, 28> word{};  // 17 information, 6 check, 5 tail
  for (std::size_t i = 0; i < 17; ++i) word[i] = info[i];
  // The check is the CRC-6 XOR 5, written MSB first into bits 17..22; bits 23..27 stay zero as the
  // tail that returns the encoder to state 0.
  const unsigned check = crc6(info) ^ 5u;
  for (std::size_t i = 0; i < 6; ++i) word[17 + i] = std::uint8_t((check >> (5 - i)) & 1);
  const Bits coded = conv_encode(word);
  // Coded bit 7a + b (a = 0..7, b = 0..6) goes to air position 8b + a.
  std::array<std::uint8_t, 56> air{};
  // For example coded bit 9 (a = 1, b = 2) lands at air position 17.
  for (std::size_t idx = 0; idx < 56; ++idx) air[8 * (idx % 7) + idx / 7] = coded[idx];
  return air;
}

WindowPair split_pair(const Window& merged, std::mt19937_64& rng) {
  WindowPair p;
  // fill[k] is read at every k but lands in only one window, so the first window's odd positions
  // and the second's even positions hold independent random bits.
  const Bits fill = random_bits(256, rng);
  for (std::size_t k = 0; k < 256; ++k) {
    const bool even = k % 2 == 0;
    p.first[k] = even ? merged[k] : fill[k];
    p.second[k] = even ? fill[k] : merged[k];
  }
  return p;
}

std::array<std::uint8_t, 123> control_bits(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                                           std::mt19937_64& rng) {
  std::array<std::uint8_t, 123> u{};
  std::size_t at = 0;
  auto put_byte = [&](std::uint8_t v) {
    for (int i = 7; i >= 0; --i) u[at++] = std::uint8_t((v >> i) & 1);
  };
  put_byte(header);
  for (std::uint8_t b : payload) put_byte(b);
  // After the header and 12 payload bytes at = 104, so the three random bits fill 104..106 and the
  // suffix 107..122.
  for (std::uint8_t b : random_bits(3, rng)) u[at++] = b;
  const auto suffix = crc16_suffix(std::span(u).first(at), 0x565A);
  for (std::uint8_t b : suffix) u[at++] = b;
  return u;
}

Window encode_control_merged(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                             std::mt19937_64& rng) {
  const auto u = control_bits(header, payload, rng);
  Bits word(u.begin(), u.end());
  // 123 bits plus five zeros give 128 inputs and so 256 coded bits, exactly one window.
  word.resize(128, 0);  // zero tail
  const Bits coded = conv_encode(word);
  // Coded bit 8j + i (i = 0..7, j = 0..31) goes to merged position 32i + j.
  Window merged{};
  // Example: coded bit 9 (i = 1, j = 1) goes to merged position 33.
  for (std::size_t idx = 0; idx < 256; ++idx) merged[32 * (idx % 8) + idx / 8] = coded[idx];
  return merged;
}

WindowPair encode_control(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                          std::mt19937_64& rng) {
  return split_pair(encode_control_merged(header, payload, rng), rng);
}

Bits random_bits(std::size_t n, std::mt19937_64& rng) {
  Bits out(n);
  // One 64-bit draw per bit, keeping its top bit.
  for (auto& b : out) b = std::uint8_t(rng() >> 63);
  return out;
}

}  // namespace zyr::testing::t61
