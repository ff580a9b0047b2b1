/*
 * Decodes one cut frame on its own copy of the bits. It descrambles them, reads the link byte and
 * the SACCH that every frame carries, then uses the link byte to pick the two FACCH blocks or the
 * four voice blocks. Any other link byte leaves both empty.
 */
#include "zyr-core/t102/frame.hpp"

#include <algorithm>
#include <span>

#include "platform/runtime/panic.hpp"
#include "zyr-core/t102/bits.hpp"
#include "zyr-core/t102/conv.hpp"

namespace zyr::t102 {
namespace {

constexpr std::size_t LICH_FIRST_BIT = 20;
constexpr std::size_t VOICE_FIRST_BIT = 96;

FacchMessage decode_facch(const RawFrame& raw, std::size_t begin, std::size_t end) {
  const DecodedBlock block = conv_decode(raw.soft_bits, raw.hard_bits, BlockKind::Facch, begin, end);
  const std::vector<std::uint8_t> bytes = pack_bits(block.bits);
  // The copy below fills the fixed 10-byte payload, so the packed FACCH bits must come to exactly
  // that many bytes.
  invariant(bytes.size() == FACCH_BYTES, "FACCH が 10 バイトにならない");
  FacchMessage msg;
  msg.crc_ok = block.crc_ok;
  std::copy(bytes.begin(), bytes.end(), msg.payload.begin());
  return msg;
}

}  // namespace

T102Frame decode_frame(RawFrame raw) {
  descramble(raw);

  T102Frame out;
  out.sample_position = raw.sample_position;
  out.ordinal = raw.ordinal;
  out.sync_errors = raw.sync_errors;

  std::uint8_t lich = 0;
  // Only even indices 20..34 are read, the high bits of symbols 10..17, with the first ending up
  // as bit 7: high bits 1,0,0,0,0,0,1,1 give 0x83, a control frame.
  for (std::size_t i = 0; i < 8; ++i) lich = static_cast<std::uint8_t>((lich << 1) | (raw.hard_bits[LICH_FIRST_BIT + 2 * i] & 1u));
  out.lich = lich;

  const DecodedBlock sacch = conv_decode(raw.soft_bits, raw.hard_bits, BlockKind::Sacch, SACCH_BEGIN, SACCH_END);
  out.sacch_info = static_cast<std::uint32_t>(bits_to_uint(sacch.bits));
  out.sacch_crc_ok = sacch.crc_ok;

  if (lich == LICH_CONTROL) {
    out.control_messages.push_back(decode_facch(raw, FACCH1_BEGIN, FACCH1_END));
    out.control_messages.push_back(decode_facch(raw, FACCH2_BEGIN, FACCH2_END));
  } else if (lich == LICH_VOICE) {
    const std::span<const SoftBit> soft(raw.soft_bits);
    for (std::size_t k = 0; k < 4; ++k) {
      out.voice_blocks[k] =
          decode_voice_block(soft.subspan(VOICE_FIRST_BIT + k * VOICE_BLOCK_BITS).first<VOICE_BLOCK_BITS>());
    }
  }
  return out;
}

}  // namespace zyr::t102
