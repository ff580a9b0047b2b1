#include "zyr-core/t102/conv.hpp"

#include <array>
#include <bit>
#include <limits>

#include "platform/runtime/panic.hpp"

namespace zyr::t102 {
namespace {

constexpr unsigned G1 = 0x19;  // 1 + D^3 + D^4
constexpr unsigned G2 = 0x17;  // 1 + D + D^2 + D^4
constexpr std::size_t STATES = 16;
constexpr int ABSENT = -1;

struct CrcParams {
  unsigned width;
  unsigned poly;  // without the top term
  unsigned init;
};

CrcParams crc_params(BlockKind kind) {
  return kind == BlockKind::Sacch ? CrcParams{6, 0x27, 0x3F} : CrcParams{12, 0x80F, 0xFFF};
}

// The two code bits of every encoder register value (input in bit 4).
struct CodeBits {
  std::array<std::uint8_t, 32> first{}, second{};
  constexpr CodeBits() {
    for (unsigned reg = 0; reg < 32; ++reg) {
      first[reg] = static_cast<std::uint8_t>(std::popcount(reg & G1) & 1);
      second[reg] = static_cast<std::uint8_t>(std::popcount(reg & G2) & 1);
    }
  }
};
constexpr CodeBits CODE;

// Viterbi over `steps` trellis steps; `cost(pos, bit)` is the cost of coded bit `bit` at
// received position `pos`. Returns the decoded bits of every step (tail included).
template <class Cost>
std::vector<std::uint8_t> viterbi(const std::vector<int>& coded_pos, std::size_t steps, Cost cost) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  std::array<float, STATES> metric;
  metric.fill(INF);
  metric[0] = 0.0f;
  std::vector<std::uint16_t> decisions(steps, 0);
  for (std::size_t k = 0; k < steps; ++k) {
    const int pos1 = coded_pos[2 * k];
    const int pos2 = coded_pos[2 * k + 1];
    // The branch metric of each pair of code bits, summed as every state would sum it.
    std::array<std::array<float, 2>, 2> branch{};
    for (unsigned b1 = 0; b1 < 2; ++b1) {
      for (unsigned b2 = 0; b2 < 2; ++b2) {
        float bm = 0.0f;
        if (pos1 != ABSENT) bm += cost(pos1, b1);
        if (pos2 != ABSENT) bm += cost(pos2, b2);
        branch[b1][b2] = bm;
      }
    }
    std::array<float, STATES> next{};
    std::uint16_t dec = 0;
    for (unsigned l = 0; l < STATES; ++l) {
      const unsigned reg1 = l | 16u;
      const float cand0 = metric[l >> 1] + branch[CODE.first[l]][CODE.second[l]];
      const float cand1 = metric[(l >> 1) | 8u] + branch[CODE.first[reg1]][CODE.second[reg1]];
      if (cand1 < cand0) {
        next[l] = cand1;
        dec = static_cast<std::uint16_t>(dec | (1u << l));
      } else {
        next[l] = cand0;
      }
    }
    metric = next;
    decisions[k] = dec;
  }
  std::vector<std::uint8_t> bits(steps, 0);
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    bits[k] = static_cast<std::uint8_t>(state & 1u);
    const bool from_p1 = (decisions[k] >> state) & 1u;
    state = (state >> 1) | (from_p1 ? 8u : 0u);
  }
  return bits;
}

// Received position, from the block's first bit, of every coded bit (ABSENT where
// punctured): deinterleaving and depuncturing depend only on the block's shape.
std::vector<int> coded_offsets(const BlockShape& shape) {
  const std::size_t steps = shape.info_bits + shape.crc_bits + shape.tail_bits;
  const std::size_t rows = shape.sent_bits / shape.columns;
  std::vector<int> offsets(2 * steps, ABSENT);
  std::size_t sent = 0;
  for (std::size_t e = 0; e < offsets.size(); ++e) {
    if (e % shape.puncture_period == shape.puncture_phase) continue;
    offsets[e] = static_cast<int>((sent % rows) * shape.columns + sent / rows);
    ++sent;
  }
  invariant(sent == shape.sent_bits, "パンクチャ後のビット数が合わない");
  return offsets;
}
// Built once, on first use.
const std::vector<int>& offsets_of(BlockKind kind) {
  static const std::vector<int> sacch = coded_offsets(SACCH_SHAPE);
  static const std::vector<int> facch = coded_offsets(FACCH_SHAPE);
  return kind == BlockKind::Sacch ? sacch : facch;
}

}  // namespace

const BlockShape& block_shape(BlockKind kind) { return kind == BlockKind::Sacch ? SACCH_SHAPE : FACCH_SHAPE; }

CrcResult check_crc(BlockKind kind, std::span<const std::uint8_t> bits) {
  const BlockShape& shape = block_shape(kind);
  invariant(bits.size() >= shape.info_bits + shape.crc_bits, "CRC を調べるビットが足りない");
  const CrcParams spec = crc_params(kind);
  const unsigned mask = (1u << spec.width) - 1u;
  unsigned reg = spec.init;
  for (std::size_t i = 0; i < shape.info_bits + shape.crc_bits; ++i) {
    const unsigned feedback = ((reg >> (spec.width - 1)) & 1u) ^ (bits[i] & 1u);
    reg = (reg << 1) & mask;
    if (feedback) reg ^= spec.poly;
  }
  CrcResult r;
  r.info.assign(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(shape.info_bits));
  r.crc_ok = reg == 0;
  return r;
}

DecodedBlock conv_decode(std::span<const SoftBit> soft, std::span<const std::uint8_t> hard, BlockKind kind,
                         std::size_t begin, std::size_t end) {
  const BlockShape& shape = block_shape(kind);
  invariant(begin <= end && end <= soft.size() && end <= hard.size(), "ブロックの範囲がフレームの外にある");
  invariant(end - begin == shape.sent_bits, "ブロックの長さが符号の形と合わない");

  const std::size_t steps = shape.info_bits + shape.crc_bits + shape.tail_bits;
  std::vector<int> coded_pos(offsets_of(kind));
  for (int& pos : coded_pos) {
    if (pos != ABSENT) pos += static_cast<int>(begin);
  }

  const auto soft_bits = viterbi(coded_pos, steps, [&](int pos, unsigned bit) {
    const SoftBit& sb = soft[static_cast<std::size_t>(pos)];
    return bit ? sb.cost1 : sb.cost0;
  });
  CrcResult r = check_crc(kind, soft_bits);
  if (!r.crc_ok) {
    const auto hard_bits = viterbi(coded_pos, steps, [&](int pos, unsigned bit) {
      return (hard[static_cast<std::size_t>(pos)] & 1u) != bit ? 1.0f : 0.0f;
    });
    r = check_crc(kind, hard_bits);
  }
  return DecodedBlock{std::move(r.info), r.crc_ok};
}

}  // namespace zyr::t102
