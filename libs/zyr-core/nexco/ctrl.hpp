#pragma once
// Control words of the T61 control channel, and the rate-1/2 K=6 convolutional code
// (encoder and hard-decision Viterbi decoder) that the control channel and the RICH share.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zyr::nexco {

// One control word recovered from a pair of frames.
struct NexcoControl {
  bool crc_ok = false;
  std::uint8_t header = 0;
  std::array<std::uint8_t, 12> payload{};
};

// Encodes one bit per byte with the K=6 code from state 0: two output bits per input
// bit. The caller appends the five zero tail bits when it wants the trellis closed.
std::vector<std::uint8_t> encode_k6(std::span<const std::uint8_t> bits);

// Hard-decision Viterbi decoding of a zero-tailed K=6 codeword: floor(n/2) − 5 bits, or
// none when n ≤ 11.
std::vector<std::uint8_t> viterbi_k6(std::span<const std::uint8_t> bits);

// The CRC-16 register (polynomial 0x1021, starting at 0) after feeding `bits` in order.
std::uint16_t control_crc(std::span<const std::uint8_t> bits);

// Value the CRC register must end on for a good control word.
inline constexpr std::uint16_t CONTROL_CRC_TARGET = 0x565A;

// Decodes the control word carried by two consecutive frame windows (256 descrambled
// bits each), the earlier frame first. Never fails: damage shows as crc_ok false.
NexcoControl decode_control(std::span<const std::uint8_t, 256> first,
                            std::span<const std::uint8_t, 256> second);

}  // namespace zyr::nexco
