#pragma once
// The radio information channel (RICH) of a T61 traffic/control frame: 56 interleaved,
// K=6-coded bits carrying 17 information bits and a 6-bit check.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zyr::nexco {

struct RichInfo {
  std::uint8_t mode = 0;
  std::uint8_t mode_class = 0;  // 0 for mode 1, 1 for mode 2, 2 for modes 0 and 3
  bool crc_ok = false;
  double agreement = 0.0;  // share of the received bits equal to the re-encoded decision
  std::optional<std::uint8_t> value_a;  // absent in mode 2
  std::optional<std::uint8_t> value_b;
  std::optional<std::uint8_t> value_c;
  std::optional<std::uint8_t> value_d;
  std::optional<std::string> bits_text;  // mode 2 only: u2..u16 as "0"/"1"
};

// CRC-6 (x^6 + x + 1, register from 0, most significant bit first) of the information bits.
std::uint8_t rich_crc6(std::span<const std::uint8_t> bits);

// XOR of the CRC-6 and the transmitted check bits for a good RICH.
inline constexpr std::uint8_t RICH_CHECK_TARGET = 5;

// Decodes the 56 received RICH bits, in the order they were received.
RichInfo decode_rich(std::span<const std::uint8_t, 56> rich_bits);

}  // namespace zyr::nexco
