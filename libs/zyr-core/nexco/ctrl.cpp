#include "zyr-core/nexco/ctrl.hpp"

#include <bit>
#include <emmintrin.h>

namespace zyr::nexco {

namespace {

constexpr unsigned POLY_A = 0x35;
constexpr unsigned POLY_B = 0x2F;

constexpr std::uint8_t parity(unsigned v) { return std::uint8_t(std::popcount(v) & 1); }

// The two code bits of every 6-bit encoder value (input in bit 5, state below it).
struct CodeTable {
  std::array<std::uint8_t, 64> a{}, b{};
  constexpr CodeTable() {
    for (unsigned v = 0; v < 64; ++v) {
      a[v] = parity(v & POLY_A);
      b[v] = parity(v & POLY_B);
    }
  }
};
constexpr CodeTable CODE;

}  // namespace

std::vector<std::uint8_t> encode_k6(std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> out;
  out.reserve(bits.size() * 2);
  unsigned state = 0;
  for (std::uint8_t x : bits) {
    const unsigned v = (x ? 32u : 0u) + state;
    out.push_back(CODE.a[v]);
    out.push_back(CODE.b[v]);
    state = v >> 1;
  }
  return out;
}

namespace {

// The plain search, for words too long for the lanes' 16-bit metrics.
std::vector<std::uint8_t> viterbi_k6_plain(std::span<const std::uint8_t> bits) {
  const std::size_t steps = bits.size() / 2;
  // A metric of 2^60 marks a state the trellis has not reached yet.
  constexpr std::int64_t UNREACHED = std::int64_t(1) << 60;
  std::array<std::int64_t, 32> metric;
  metric.fill(UNREACHED);
  metric[0] = 0;
  std::vector<std::int8_t> survivor(steps * 32, -1);

  // State ns is reached from j0 = 2·(ns mod 16) and j0 + 1 with input bit ns / 16; the
  // earlier predecessor keeps a tie, and a state neither of them reached stays unreached.
  for (std::size_t k = 0; k < steps; ++k) {
    const std::uint8_t r0 = bits[2 * k];
    const std::uint8_t r1 = bits[2 * k + 1];
    std::array<std::int64_t, 32> next;
    std::int8_t* surv = &survivor[k * 32];
    for (unsigned ns = 0; ns < 32; ++ns) {
      const unsigned j0 = 2 * (ns & 15u);
      const unsigned x = ns >> 4;
      const unsigned v0 = j0 + 32 * x;
      const unsigned v1 = v0 + 1;
      const std::int64_t cost0 = std::int64_t(r0 != CODE.a[v0]) + std::int64_t(r1 != CODE.b[v0]);
      const std::int64_t cost1 = std::int64_t(r0 != CODE.a[v1]) + std::int64_t(r1 != CODE.b[v1]);
      const std::int64_t c0 = metric[j0] == UNREACHED ? UNREACHED : metric[j0] + cost0;
      const std::int64_t c1 = metric[j0 + 1] == UNREACHED ? UNREACHED : metric[j0 + 1] + cost1;
      const bool take1 = c1 < c0;
      next[ns] = take1 ? c1 : c0;
      if (next[ns] != UNREACHED) surv[ns] = std::int8_t(take1 ? j0 + 1 : j0);
    }
    metric = next;
  }

  std::vector<std::uint8_t> decoded(steps, 0);
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    decoded[k] = std::uint8_t((state >> 4) & 1);
    const std::int8_t prev = survivor[k * 32 + state];
    if (prev < 0) break;
    state = unsigned(prev);
  }
  decoded.resize(steps - 5);  // the last five steps carry the zero tail
  return decoded;
}

// The same search eight states to an SSE2 register of 16-bit metrics. A metric grows by at
// most 2 a step, so up to LANE_STEPS steps every reached metric stays below UNREACHED_16;
// the saturating add keeps an unreached one there, and min keeps the earlier predecessor on a
// tie as the plain search does.
constexpr std::size_t LANE_STEPS = 16383;
constexpr std::int16_t UNREACHED_16 = 32767;

// A received bit's class: 0 and 1 as they are, anything else differing from both code bits.
constexpr std::size_t bit_class(std::uint8_t r) { return r == 0 ? 0 : r == 1 ? 1 : 2; }

// Branch costs of the two candidates of states 8g .. 8g + 7 for each pair of received bit
// classes: state ns comes from j0 = 2 (ns mod 16) (candidate 0) and j0 + 1 with input ns / 16.
struct LaneCosts {
  std::array<std::array<std::array<std::array<std::array<std::int16_t, 8>, 2>, 4>, 3>, 3> of{};
  constexpr LaneCosts() {
    for (unsigned c0 = 0; c0 < 3; ++c0) {
      for (unsigned c1 = 0; c1 < 3; ++c1) {
        for (unsigned ns = 0; ns < 32; ++ns) {
          for (unsigned cand = 0; cand < 2; ++cand) {
            const unsigned v = 2 * (ns & 15u) + 32 * (ns >> 4) + cand;
            of[c0][c1][ns / 8][cand][ns % 8] =
                static_cast<std::int16_t>((c0 != CODE.a[v]) + (c1 != CODE.b[v]));
          }
        }
      }
    }
  }
};
constexpr LaneCosts LANE_COSTS;

std::vector<std::uint8_t> viterbi_k6_lanes(std::span<const std::uint8_t> bits) {
  const std::size_t steps = bits.size() / 2;
  // m0 .. m3: states 0-7, 8-15, 16-23, 24-31.
  __m128i m0 = _mm_insert_epi16(_mm_set1_epi16(UNREACHED_16), 0, 0);
  __m128i m1 = _mm_set1_epi16(UNREACHED_16), m2 = m1, m3 = m1;
  const __m128i unreached = _mm_set1_epi16(UNREACHED_16);
  // Per step: bit ns of `take` for the second candidate, of `none` for a state not reached.
  std::vector<std::uint32_t> take(steps), none(steps);
  // The even and odd states of a pair of registers (as 32-bit pairs: the low half even).
  const auto evens = [](__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  };
  const auto odds = [](__m128i a, __m128i b) { return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)); };
  for (std::size_t k = 0; k < steps; ++k) {
    const auto& cost = LANE_COSTS.of[bit_class(bits[2 * k])][bit_class(bits[2 * k + 1])];
    const __m128i e_lo = evens(m0, m1), o_lo = odds(m0, m1);  // predecessors of states 0-7 and 16-23
    const __m128i e_hi = evens(m2, m3), o_hi = odds(m2, m3);  // of states 8-15 and 24-31
    __m128i t[4], n[4];
    const __m128i* e[4] = {&e_lo, &e_hi, &e_lo, &e_hi};
    const __m128i* o[4] = {&o_lo, &o_hi, &o_lo, &o_hi};
    for (std::size_t g = 0; g < 4; ++g) {
      const __m128i c0 = _mm_adds_epi16(*e[g], _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost[g][0].data())));
      const __m128i c1 = _mm_adds_epi16(*o[g], _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost[g][1].data())));
      t[g] = _mm_cmpgt_epi16(c0, c1);
      n[g] = _mm_min_epi16(c0, c1);
    }
    m0 = n[0], m1 = n[1], m2 = n[2], m3 = n[3];
    const auto bits_of = [](__m128i lo, __m128i hi) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    };
    take[k] = bits_of(t[0], t[1]) | bits_of(t[2], t[3]) << 16;
    none[k] = bits_of(_mm_cmpeq_epi16(n[0], unreached), _mm_cmpeq_epi16(n[1], unreached)) |
              bits_of(_mm_cmpeq_epi16(n[2], unreached), _mm_cmpeq_epi16(n[3], unreached)) << 16;
  }

  std::vector<std::uint8_t> decoded(steps, 0);
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    decoded[k] = std::uint8_t((state >> 4) & 1);
    if ((none[k] >> state) & 1u) break;
    state = 2 * (state & 15u) + ((take[k] >> state) & 1u);
  }
  decoded.resize(steps - 5);  // the last five steps carry the zero tail
  return decoded;
}

}  // namespace

std::vector<std::uint8_t> viterbi_k6(std::span<const std::uint8_t> bits) {
  if (bits.size() <= 11) return {};
  return bits.size() / 2 <= LANE_STEPS ? viterbi_k6_lanes(bits) : viterbi_k6_plain(bits);
}

std::uint16_t control_crc(std::span<const std::uint8_t> bits) {
  std::uint16_t r = 0;
  for (std::uint8_t b : bits) {
    const bool top = (r >> 15) & 1;
    r = std::uint16_t(r << 1);
    if (top != (b != 0)) r ^= 0x1021;
  }
  return r;
}

NexcoControl decode_control(std::span<const std::uint8_t, 256> first,
                            std::span<const std::uint8_t, 256> second) {
  // The earlier frame carries the even positions, the later one the odd positions;
  // the merged 256 bits were written as 8 rows of 32 and are read by columns.
  std::array<std::uint8_t, 256> coded;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 32; ++j) {
      const std::size_t k = 32 * i + j;
      coded[8 * j + i] = (k % 2 == 0) ? first[k] : second[k];
    }
  }
  const std::vector<std::uint8_t> u = viterbi_k6(coded);  // 123 bits

  NexcoControl out;
  out.crc_ok = control_crc(u) == CONTROL_CRC_TARGET;
  auto byte_at = [&](std::size_t from) {
    std::uint8_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) v = std::uint8_t((v << 1) | (u[from + b] & 1));
    return v;
  };
  out.header = byte_at(0);
  for (std::size_t k = 0; k < 12; ++k) out.payload[k] = byte_at(8 + 8 * k);
  return out;
}

}  // namespace zyr::nexco
