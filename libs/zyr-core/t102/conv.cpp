#include "zyr-core/t102/conv.hpp"

#include <array>
#include <bit>
#include <emmintrin.h>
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

constexpr std::size_t MAX_STEPS = 96;  // FACCH: 80 + 12 + 4

// The plain search: state l (the newest input bit in bit 0) is reached from l >> 1 (first
// candidate) and (l >> 1) | 8 (second); the second only on a strictly smaller metric. Writes
// the decoded bit of every step (tail included).
void search_plain(std::span<const std::array<float, 4>> branches, std::span<std::uint8_t> bits) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  const std::size_t steps = branches.size();
  std::array<float, STATES> metric;
  metric.fill(INF);
  metric[0] = 0.0f;
  std::array<std::uint16_t, MAX_STEPS> decisions{};
  for (std::size_t k = 0; k < steps; ++k) {
    const auto& branch = branches[k];
    std::array<float, STATES> next{};
    std::uint16_t dec = 0;
    for (unsigned l = 0; l < STATES; ++l) {
      const unsigned reg1 = l | 16u;
      const float cand0 = metric[l >> 1] + branch[2 * CODE.first[l] + CODE.second[l]];
      const float cand1 = metric[(l >> 1) | 8u] + branch[2 * CODE.first[reg1] + CODE.second[reg1]];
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
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    bits[k] = static_cast<std::uint8_t>(state & 1u);
    const bool from_p1 = (decisions[k] >> state) & 1u;
    state = (state >> 1) | (from_p1 ? 8u : 0u);
  }
}

// Both code polynomials use the input bit, so the second candidate's code bits are the first's
// complement: its branch index is 3 minus the first's.
static_assert([] {
  for (unsigned l = 0; l < STATES; ++l) {
    if (CODE.first[l | 16u] != (CODE.first[l] ^ 1u) || CODE.second[l | 16u] != (CODE.second[l] ^ 1u)) return false;
  }
  return true;
}());

// The shuffle that puts the first candidates' branch values of states 4g .. 4g + 3 in order
// (`other`: the second candidates').
constexpr int branch_shuffle(unsigned g, bool other) {
  int imm = 0;
  for (unsigned j = 0; j < 4; ++j) {
    const unsigned l = 4 * g + j;
    const unsigned index = (2u * CODE.first[l] + CODE.second[l]) ^ (other ? 3u : 0u);
    imm |= static_cast<int>(index) << (2 * j);
  }
  return imm;
}

// States 4g .. 4g + 3 of the next step from their candidates' metrics; min(b, a) is b only
// when b < a (a NaN or a tie gives a), as the plain search chooses.
template <unsigned G>
[[gnu::always_inline]] inline __m128 lane_group(__m128 first, __m128 second, __m128 branch, unsigned& dec) {
  const __m128 cand0 = _mm_add_ps(first, _mm_shuffle_ps(branch, branch, branch_shuffle(G, false)));
  const __m128 cand1 = _mm_add_ps(second, _mm_shuffle_ps(branch, branch, branch_shuffle(G, true)));
  dec |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(cand1, cand0))) << (4 * G);
  return _mm_min_ps(cand1, cand0);
}

// The same search four states to a register: m0 .. m3 hold states 0-3, 4-7, 8-11, 12-15, so
// the first candidates of states 0-3 are m0's lanes 0, 0, 1, 1 and the second ones m2's.
void search_lanes(std::span<const std::array<float, 4>> branches, std::span<std::uint8_t> bits) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  const std::size_t steps = branches.size();
  __m128 m0 = _mm_setr_ps(0.0f, INF, INF, INF), m1 = _mm_set1_ps(INF), m2 = m1, m3 = m1;
  std::array<std::uint16_t, MAX_STEPS> decisions;
  for (std::size_t k = 0; k < steps; ++k) {
    const __m128 branch = _mm_loadu_ps(branches[k].data());
    unsigned dec = 0;
    const __m128 n0 = lane_group<0>(_mm_unpacklo_ps(m0, m0), _mm_unpacklo_ps(m2, m2), branch, dec);
    const __m128 n1 = lane_group<1>(_mm_unpackhi_ps(m0, m0), _mm_unpackhi_ps(m2, m2), branch, dec);
    const __m128 n2 = lane_group<2>(_mm_unpacklo_ps(m1, m1), _mm_unpacklo_ps(m3, m3), branch, dec);
    const __m128 n3 = lane_group<3>(_mm_unpackhi_ps(m1, m1), _mm_unpackhi_ps(m3, m3), branch, dec);
    m0 = n0, m1 = n1, m2 = n2, m3 = n3;
    decisions[k] = static_cast<std::uint16_t>(dec);
  }
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    bits[k] = static_cast<std::uint8_t>(state & 1u);
    state = (state >> 1) | (((decisions[k] >> state) & 1u) << 3);
  }
}

// Branch costs of every step for coded positions `coded_pos` (ABSENT where punctured), each
// pair of code bits summed as every state would sum it: 0, then the first bit's cost, then the
// second's.
template <class Cost>
std::span<const std::array<float, 4>> branch_costs(const std::vector<int>& coded_pos, std::size_t begin,
                                                   std::size_t steps, Cost cost,
                                                   std::array<std::array<float, 4>, MAX_STEPS>& out) {
  for (std::size_t k = 0; k < steps; ++k) {
    const int pos1 = coded_pos[2 * k];
    const int pos2 = coded_pos[2 * k + 1];
    for (unsigned b1 = 0; b1 < 2; ++b1) {
      for (unsigned b2 = 0; b2 < 2; ++b2) {
        float bm = 0.0f;
        if (pos1 != ABSENT) bm += cost(static_cast<std::size_t>(pos1) + begin, b1);
        if (pos2 != ABSENT) bm += cost(static_cast<std::size_t>(pos2) + begin, b2);
        out[k][2 * b1 + b2] = bm;
      }
    }
  }
  return std::span<const std::array<float, 4>>(out.data(), steps);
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

std::vector<std::uint8_t> search_trellis(std::span<const std::array<float, 4>> branches, SearchForm form) {
  invariant(branches.size() <= MAX_STEPS, "格子の段数が多すぎる");
  std::vector<std::uint8_t> bits(branches.size());
  (form == SearchForm::Plain ? search_plain : search_lanes)(branches, bits);
  return bits;
}

DecodedBlock conv_decode(std::span<const SoftBit> soft, std::span<const std::uint8_t> hard, BlockKind kind,
                         std::size_t begin, std::size_t end) {
  const BlockShape& shape = block_shape(kind);
  invariant(begin <= end && end <= soft.size() && end <= hard.size(), "ブロックの範囲がフレームの外にある");
  invariant(end - begin == shape.sent_bits, "ブロックの長さが符号の形と合わない");

  const std::size_t steps = shape.info_bits + shape.crc_bits + shape.tail_bits;
  const std::vector<int>& coded_pos = offsets_of(kind);
  std::array<std::array<float, 4>, MAX_STEPS> branches;
  std::array<std::uint8_t, MAX_STEPS> bits;
  const std::span<std::uint8_t> decoded(bits.data(), steps);

  search_lanes(branch_costs(coded_pos, begin, steps,
                            [&](std::size_t pos, unsigned bit) {
                              const SoftBit& sb = soft[pos];
                              return bit ? sb.cost1 : sb.cost0;
                            },
                            branches),
               decoded);
  CrcResult r = check_crc(kind, decoded);
  if (!r.crc_ok) {
    search_lanes(branch_costs(coded_pos, begin, steps,
                              [&](std::size_t pos, unsigned bit) {
                                return (hard[pos] & 1u) != bit ? 1.0f : 0.0f;
                              },
                              branches),
                 decoded);
    r = check_crc(kind, decoded);
  }
  return DecodedBlock{std::move(r.info), r.crc_ok};
}

}  // namespace zyr::t102
