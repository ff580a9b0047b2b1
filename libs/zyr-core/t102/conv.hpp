#pragma once
// Decoding of the SACCH and FACCH blocks of a T102 frame: deinterleaving, depuncturing,
// Viterbi decoding of the rate 1/2 constraint-5 code (soft, then hard) and the CRC check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zyr-core/t102/demod.hpp"

namespace zyr::t102 {

enum class BlockKind : std::uint8_t { Sacch, Facch };

// The shape of one block kind on air.
struct BlockShape {
  std::size_t info_bits;
  std::size_t crc_bits;
  std::size_t tail_bits;
  std::size_t puncture_period;  // coded position e is removed when e % period == puncture_phase
  std::size_t puncture_phase;
  std::size_t sent_bits;
  std::size_t columns;
};

inline constexpr BlockShape SACCH_SHAPE{26, 6, 4, 6, 5, 60, 5};
inline constexpr BlockShape FACCH_SHAPE{80, 12, 4, 4, 1, 144, 9};

const BlockShape& block_shape(BlockKind kind);

// Bit positions of the blocks inside a frame.
inline constexpr std::size_t SACCH_BEGIN = 36;
inline constexpr std::size_t SACCH_END = 96;
inline constexpr std::size_t FACCH1_BEGIN = 96;
inline constexpr std::size_t FACCH1_END = 240;
inline constexpr std::size_t FACCH2_BEGIN = 240;
inline constexpr std::size_t FACCH2_END = 384;

struct DecodedBlock {
  std::vector<std::uint8_t> bits;  // information bits, one per byte, in decoded order
  bool crc_ok = false;
};

// Decodes the block held at bit positions [begin, end) of the frame's bits. The range must
// lie inside both arrays and hold exactly the block's sent bits.
DecodedBlock conv_decode(std::span<const SoftBit> soft, std::span<const std::uint8_t> hard, BlockKind kind,
                         std::size_t begin, std::size_t end);

// The trellis search on its own: per step the branch cost of each pair of code bits (index
// 2 * first + second), the decoded bit of every step returned (tail included; at most 96
// steps). Plain is the reference, Lanes (taken by conv_decode) runs four states to an SSE2
// register with the same bits.
enum class SearchForm : std::uint8_t { Plain, Lanes };
std::vector<std::uint8_t> search_trellis(std::span<const std::array<float, 4>> branches, SearchForm form);

struct CrcResult {
  std::vector<std::uint8_t> info;
  bool crc_ok = false;
};

// Checks information bits followed by their CRC bits (tail bits may follow and are not
// read). The information bits are returned whatever the result.
CrcResult check_crc(BlockKind kind, std::span<const std::uint8_t> bits);

}  // namespace zyr::t102
