#include "zyr-core/nexco/elcelp_fec.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/runtime/panic.hpp"

namespace zyr::nexco::elcelp_fec {
namespace {

constexpr int kStates = 64;
constexpr int kLaps = 3;
constexpr int kSteps = kLaps * static_cast<int>(kCodeSteps);  // 348
constexpr int kCodedBits = 2 * static_cast<int>(kCodeSteps);  // 232
constexpr unsigned kMaxCorrected = 12;

constexpr int parity(unsigned v) { return std::popcount(v) & 1; }

// Both output bits of the 7-bit encoder value v, first bit in bit 1.
constexpr std::array<std::uint8_t, 128> make_outputs() {
  std::array<std::uint8_t, 128> out{};
  for (unsigned v = 0; v < 128; ++v) {
    out[v] = static_cast<std::uint8_t>((parity(v & 0x6Du) << 1) | parity(v & 0x4Fu));
  }
  return out;
}
constexpr auto kOutputs = make_outputs();

constexpr std::array<int, kCodeSteps> make_positions() {
  std::array<int, kCodeSteps> p{};
  for (int i = 0; i < static_cast<int>(kCodeSteps); ++i) p[static_cast<std::size_t>(i)] = step_position(i);
  return p;
}
constexpr auto kPositions = make_positions();

std::uint8_t hard(float soft) { return soft < 0.0f ? 1 : 0; }

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

typedef float V4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

// The output index of every lane of the state groups: kOutputs[2i] and its complement
// (kOutputs[2i + 1] = kOutputs[2i + 64] = kOutputs[2i] ^ 3, as both code polynomials use
// the newest and the oldest bit).
struct Lanes {
  std::array<std::array<std::uint8_t, 4>, kStates / 8> same{};
  std::array<std::array<std::uint8_t, 4>, kStates / 8> other{};
  constexpr Lanes() {
    for (std::size_t g = 0; g < kStates / 8; ++g) {
      for (std::size_t l = 0; l < 4; ++l) {
        const std::size_t i = 4 * g + l;
        same[g][l] = kOutputs[2 * i];
        other[g][l] = kOutputs[2 * i + 1];
      }
    }
  }
};
constexpr Lanes kLanes;
static_assert([] {
  for (unsigned i = 0; i < 32; ++i) {
    if (kOutputs[2 * i + 1] != (kOutputs[2 * i] ^ 3u) || kOutputs[2 * i + 64] != (kOutputs[2 * i] ^ 3u) ||
        kOutputs[2 * i + 65] != kOutputs[2 * i])
      return false;
  }
  return true;
}());

inline V4 pick(V4 branch, const std::array<std::uint8_t, 4>& index) {
  return __builtin_shuffle(branch, I4{index[0], index[1], index[2], index[3]});
}

// Bit l set for every true lane l.
inline std::uint32_t lane_bits(I4 mask) {
  return static_cast<std::uint32_t>((mask[0] & 1) | (mask[1] & 2) | (mask[2] & 4) | (mask[3] & 8));
}

}  // namespace

std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft) {
  ElcelpFecResult res;

  std::array<float, kCodedBits> y{};
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    y[2 * i] = soft[static_cast<std::size_t>(kPositions[i])];
    y[2 * i + 1] = soft[static_cast<std::size_t>(kPositions[i]) + 1];
  }

  // Wrap-around Viterbi: no state is preferred at the start; three laps let the
  // metrics settle so that the middle lap's path obeys the tail-biting constraint.
  // State j is reached from j/2 (first candidate) and j/2 + 32 (second); the second is
  // taken only when its metric is strictly larger, a NaN first candidate counting as −∞.
  // Four states at a time: for i = 4g .. 4g + 3 the even states 2i and the odd states
  // 2i + 1 read the metrics of i and i + 32, which lie side by side.
  alignas(16) std::array<float, kStates> metric{};
  alignas(16) std::array<float, kStates> next{};
  // Decisions of the even states (bit i for state 2i) and of the odd states (2i + 1).
  std::array<std::uint32_t, kSteps> even_decisions{};
  std::array<std::uint32_t, kSteps> odd_decisions{};
  for (int t = 0; t < kSteps; ++t) {
    const std::size_t k = static_cast<std::size_t>(t % static_cast<int>(kCodeSteps));
    const float y0 = y[2 * k];
    const float y1 = y[2 * k + 1];
    // Correlation for each pair of expected bits (first bit in bit 1).
    const V4 branch = {y0 + y1, y0 + -y1, -y0 + y1, -y0 + -y1};
    std::uint32_t even_dec = 0, odd_dec = 0;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kStates / 8; ++g) {
      V4 first, second;
      std::memcpy(&first, metric.data() + 4 * g, sizeof first);
      std::memcpy(&second, metric.data() + 32 + 4 * g, sizeof second);
      // Branch values: p for outputs kOutputs[2i], q for their complement (the outputs
      // of 2i + 1, of 2i + 64, and again of 2i + 65 for p).
      const V4 p = pick(branch, kLanes.same[g]);
      const V4 q = pick(branch, kLanes.other[g]);
      V4 c0 = first + p;
      V4 c1 = second + q;
      c0 = c0 == c0 ? c0 : V4{} + kNegInf;
      const I4 take_even = c1 > c0;
      const V4 even = take_even ? c1 : c0;
      V4 d0 = first + q;
      V4 d1 = second + p;
      d0 = d0 == d0 ? d0 : V4{} + kNegInf;
      const I4 take_odd = d1 > d0;
      const V4 odd = take_odd ? d1 : d0;
      const V4 low = __builtin_shuffle(even, odd, I4{0, 4, 1, 5});
      const V4 high = __builtin_shuffle(even, odd, I4{2, 6, 3, 7});
      std::memcpy(next.data() + 8 * g, &low, sizeof low);
      std::memcpy(next.data() + 8 * g + 4, &high, sizeof high);
      even_dec |= lane_bits(take_even) << (4 * g);
      odd_dec |= lane_bits(take_odd) << (4 * g);
    }
    even_decisions[static_cast<std::size_t>(t)] = even_dec;
    odd_decisions[static_cast<std::size_t>(t)] = odd_dec;
    metric = next;
  }

  unsigned state = 0;
  for (unsigned j = 1; j < kStates; ++j) {
    if (metric[j] > metric[state]) state = j;
  }
  for (int t = kSteps - 1; t >= 0; --t) {
    if (t >= static_cast<int>(kCodeSteps) && t < 2 * static_cast<int>(kCodeSteps)) {
      res.bits[static_cast<std::size_t>(t) - kCodeSteps] = static_cast<std::uint8_t>(state & 1u);
    }
    const std::uint32_t dec = (state & 1u) ? odd_decisions[static_cast<std::size_t>(t)]
                                           : even_decisions[static_cast<std::size_t>(t)];
    const unsigned d = (dec >> (state >> 1)) & 1u;
    state = (state >> 1) + 32 * d;
  }

  // Re-encode with the tail-biting encoder and count disagreements with the channel.
  unsigned enc = 0;
  for (std::size_t i = kCodeSteps - 6; i < kCodeSteps; ++i) enc = (enc << 1) | res.bits[i];
  unsigned corrected = 0;
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    const unsigned v = ((enc << 1) | res.bits[i]) & 0x7Fu;
    const std::size_t p = static_cast<std::size_t>(kPositions[i]);
    corrected += static_cast<unsigned>(((kOutputs[v] >> 1) & 1u) != hard(soft[p]));
    corrected += static_cast<unsigned>((kOutputs[v] & 1u) != hard(soft[p + 1]));
    enc = v & 0x3Fu;
  }
  res.corrected = static_cast<std::uint16_t>(corrected);

  for (std::size_t k = 0; k < UNPROT.size(); ++k) {
    res.unprotected[k] = hard(soft[static_cast<std::size_t>(UNPROT[k])]);
  }

  const auto& u = res.bits;
  const bool parity_ok = u[113] == (u[110] ^ u[112]) && u[114] == (u[110] ^ u[111]) &&
                         u[115] == (u[112] ^ u[111]);
  res.ok = parity_ok && corrected <= kMaxCorrected;
  return {res, res.ok};
}

ElcelpCodecBits to_codec_order(const ElcelpFecResult& result) {
  ElcelpCodecBits out;
  for (std::size_t i = 0; i < 113; ++i) out.bits[i] = result.bits[i];
  for (std::size_t k = 0; k < UNPROT_CODEC137.size(); ++k) {
    std::size_t r = 0;
    while (r < UNPROT.size() && UNPROT[r] != UNPROT_CODEC137[k]) ++r;
    zyr::invariant(r < UNPROT.size(), "UNPROT_CODEC137 は UNPROT の並べ替え");
    out.bits[113 + k] = result.unprotected[r];
  }
  return out;
}

std::string nibbles(const ElcelpFecResult& result) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const ElcelpCodecBits codec = to_codec_order(result);
  std::string out;
  out.reserve(35);
  for (std::size_t g = 0; g < 35; ++g) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t i = 4 * g + b;
      v = (v << 1) | (i < codec.bits.size() ? (codec.bits[i] & 1u) : 0u);
    }
    out.push_back(kDigits[v]);
  }
  return out;
}

}  // namespace zyr::nexco::elcelp_fec
