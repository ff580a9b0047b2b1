#pragma once
// Decoding of one cut T102 frame: descrambling, the link information byte, the SACCH of
// every frame, and the FACCH pair of a control frame or the voice blocks of a voice frame.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zyr-core/t102/demod.hpp"
#include "zyr-core/t102/voice.hpp"

namespace zyr::t102 {

inline constexpr std::uint8_t LICH_CONTROL = 0x83;
inline constexpr std::uint8_t LICH_VOICE = 0xAE;
inline constexpr std::size_t FACCH_BYTES = 10;

// One FACCH block: its CRC-12 result, then the 80 decoded bits as 10 bytes.
struct FacchMessage {
  bool crc_ok = false;
  std::array<std::uint8_t, FACCH_BYTES> payload{};
};

struct T102Frame {
  std::vector<FacchMessage> control_messages;  // two in a control frame, else none
  std::uint32_t sacch_info = 0;                // 26 bits, first decoded bit as bit 25
  bool sacch_crc_ok = false;
  std::array<std::optional<VoiceBlock>, 4> voice_blocks;  // present in a voice frame
  std::uint64_t sample_position = 0;
  std::uint64_t ordinal = 0;
  std::uint8_t sync_errors = 0;
  std::uint8_t lich = 0;
};

// Decodes one cut frame. Nothing is rejected: damage shows in the CRC flags and counts.
T102Frame decode_frame(RawFrame raw);

}  // namespace zyr::t102
