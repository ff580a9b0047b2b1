#include "zyr-core/nexco/elcelp_fec.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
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
  return static_cast<std::uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
}

// The forward pass of the wrap-around search over the 232 reordered code values: the final
// metrics and, per step, the decisions of the even states (bit i for state 2i) and of the odd
// states (bit 32 + i for state 2i + 1).
//
// State j is reached from j/2 (first candidate) and j/2 + 32 (second); the second is taken only
// when its metric is strictly larger, a NaN first candidate counting as −∞. Four states at a
// time: for i = 4g .. 4g + 3 the even states 2i and the odd states 2i + 1 read the metrics of i
// and i + 32, which lie side by side; the wider forms take 8 or 16 such i at a time.
// (Left unset: every form writes all of it.)
struct Forward {
  alignas(64) std::array<float, kStates> metric;
  std::array<std::uint64_t, kSteps> decisions;
  void set_decisions(int t, std::uint32_t even, std::uint32_t odd) {
    decisions[static_cast<std::size_t>(t)] = (std::uint64_t{odd} << 32) | even;
  }
};

// The four branch values of each code step, worked out once for the three laps: the
// correlation for each pair of expected bits (first bit in bit 1).
using Branches = std::array<std::array<float, 4>, kCodeSteps>;

// One compare-select of the candidates a (first) and b (second): the larger, b only when
// strictly larger, a NaN a counting as −∞. max(x, y) is x when x > y and y otherwise (a NaN
// either way gives y), so max(a, −∞) is a with a NaN turned into −∞, and max(b, a) the choice.
inline V4 select4(V4 a, V4 b, I4& take) {
  a = reinterpret_cast<V4>(_mm_max_ps(reinterpret_cast<__m128>(a), _mm_set1_ps(kNegInf)));
  take = b > a;
  return reinterpret_cast<V4>(_mm_max_ps(reinterpret_cast<__m128>(b), reinterpret_cast<__m128>(a)));
}

void forward_sse2(const Branches& branches, Forward& fw) {
  alignas(16) std::array<float, kStates> metric{};
  alignas(16) std::array<float, kStates> next{};
  for (int t = 0; t < kSteps; ++t) {
    V4 branch;
    std::memcpy(&branch, branches[static_cast<std::size_t>(t % static_cast<int>(kCodeSteps))].data(), sizeof branch);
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
      I4 take_even, take_odd;
      const V4 even = select4(first + p, second + q, take_even);
      const V4 odd = select4(first + q, second + p, take_odd);
      const V4 low = __builtin_shuffle(even, odd, I4{0, 4, 1, 5});
      const V4 high = __builtin_shuffle(even, odd, I4{2, 6, 3, 7});
      std::memcpy(next.data() + 8 * g, &low, sizeof low);
      std::memcpy(next.data() + 8 * g + 4, &high, sizeof high);
      even_dec |= lane_bits(take_even) << (4 * g);
      odd_dec |= lane_bits(take_odd) << (4 * g);
    }
    fw.set_decisions(t, even_dec, odd_dec);
    metric = next;
  }
  std::memcpy(fw.metric.data(), metric.data(), sizeof metric);
}

// Branch index of every lane of the wider groups: 8 or 16 consecutive i, the same table as
// the four-lane one read on.
template <std::size_t W>
struct WideLanes {
  std::array<std::array<std::int32_t, W>, 32 / W> same{};
  std::array<std::array<std::int32_t, W>, 32 / W> other{};
  constexpr WideLanes() {
    for (std::size_t i = 0; i < 32; ++i) {
      same[i / W][i % W] = kOutputs[2 * i];
      other[i / W][i % W] = kOutputs[2 * i + 1];
    }
  }
};
constexpr WideLanes<8> kLanes8;
constexpr WideLanes<16> kLanes16;

__attribute__((target("avx2"))) inline __m256 select8(__m256 a, __m256 b, __m256& take) {
  a = _mm256_max_ps(a, _mm256_set1_ps(kNegInf));
  take = _mm256_cmp_ps(b, a, _CMP_GT_OQ);
  return _mm256_max_ps(b, a);
}

// Group g of eight states i = 8g .. 8g + 7: from their first and second candidates the new
// metrics of states 16g .. 16g + 15 (even and odd alternating) and the decision bits.
__attribute__((target("avx2"), always_inline)) inline void group8(__m256 first, __m256 second, __m256 branch,
                                                                  std::size_t g, __m256& low, __m256& high,
                                                                  std::uint32_t& even_dec,
                                                                  std::uint32_t& odd_dec) {
  const __m256 p = _mm256_permutevar_ps(
      branch, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes8.same[g].data())));
  const __m256 q = _mm256_permutevar_ps(
      branch, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes8.other[g].data())));
  __m256 take_even, take_odd;
  const __m256 even = select8(_mm256_add_ps(first, p), _mm256_add_ps(second, q), take_even);
  const __m256 odd = select8(_mm256_add_ps(first, q), _mm256_add_ps(second, p), take_odd);
  const __m256 l = _mm256_unpacklo_ps(even, odd);
  const __m256 h = _mm256_unpackhi_ps(even, odd);
  low = _mm256_permute2f128_ps(l, h, 0x20);
  high = _mm256_permute2f128_ps(l, h, 0x31);
  even_dec |= static_cast<std::uint32_t>(_mm256_movemask_ps(take_even)) << (8 * g);
  odd_dec |= static_cast<std::uint32_t>(_mm256_movemask_ps(take_odd)) << (8 * g);
}

// Eight states i to a register, the 64 metrics in eight registers, named one by one (an array
// of them ends up in memory): m0 .. m3 hold the first candidates of groups 0 .. 3, m4 .. m7
// their second.
__attribute__((target("avx2"))) void forward_avx2(const Branches& branches, Forward& fw) {
  __m256 m0 = _mm256_setzero_ps(), m1 = m0, m2 = m0, m3 = m0, m4 = m0, m5 = m0, m6 = m0, m7 = m0;
  for (int t = 0; t < kSteps; ++t) {
    const __m256 branch = _mm256_broadcast_ps(
        reinterpret_cast<const __m128*>(branches[static_cast<std::size_t>(t % static_cast<int>(kCodeSteps))].data()));
    std::uint32_t even_dec = 0, odd_dec = 0;
    __m256 n0, n1, n2, n3, n4, n5, n6, n7;
    group8(m0, m4, branch, 0, n0, n1, even_dec, odd_dec);
    group8(m1, m5, branch, 1, n2, n3, even_dec, odd_dec);
    group8(m2, m6, branch, 2, n4, n5, even_dec, odd_dec);
    group8(m3, m7, branch, 3, n6, n7, even_dec, odd_dec);
    m0 = n0, m1 = n1, m2 = n2, m3 = n3, m4 = n4, m5 = n5, m6 = n6, m7 = n7;
    fw.set_decisions(t, even_dec, odd_dec);
  }
  float* out = fw.metric.data();
  for (const __m256 r : {m0, m1, m2, m3, m4, m5, m6, m7}) {
    _mm256_storeu_ps(out, r);
    out += 8;
  }
}

typedef float V16 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) inline __m512 select16(__m512 a, __m512 b, __mmask16& take) {
  // (Zero-masked with every lane set: the unmasked intrinsic trips GCC's uninitialised warning.)
  a = _mm512_maskz_max_ps(0xFFFF, a, _mm512_set1_ps(kNegInf));
  take = _mm512_cmp_ps_mask(b, a, _CMP_GT_OQ);
  return _mm512_maskz_max_ps(0xFFFF, b, a);
}

// Sixteen states i to a register: m[0], m[1] hold the first candidates, m[2], m[3] the second.
__attribute__((target("avx512f"))) void forward_avx512(const Branches& branches, Forward& fw) {
  __m512 m[4];
  for (auto& r : m) r = _mm512_setzero_ps();
  I16 same[2], other[2];
  for (std::size_t g = 0; g < 2; ++g) {
    std::memcpy(&same[g], kLanes16.same[g].data(), sizeof same[g]);
    std::memcpy(&other[g], kLanes16.other[g].data(), sizeof other[g]);
  }
  const __m512i low_index = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i high_index =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  for (int t = 0; t < kSteps; ++t) {
    const V16 branch = reinterpret_cast<V16>(_mm512_maskz_broadcast_f32x4(
        0xFFFF, _mm_load_ps(branches[static_cast<std::size_t>(t % static_cast<int>(kCodeSteps))].data())));
    std::uint32_t even_dec = 0, odd_dec = 0;
    __m512 out[4];
#pragma GCC unroll 2
    for (std::size_t g = 0; g < 2; ++g) {
      // (The vector extension's shuffle: the intrinsic trips GCC's uninitialised warning.)
      const __m512 p = reinterpret_cast<__m512>(__builtin_shuffle(branch, same[g]));
      const __m512 q = reinterpret_cast<__m512>(__builtin_shuffle(branch, other[g]));
      __mmask16 take_even, take_odd;
      const __m512 even = select16(_mm512_add_ps(m[g], p), _mm512_add_ps(m[g + 2], q), take_even);
      const __m512 odd = select16(_mm512_add_ps(m[g], q), _mm512_add_ps(m[g + 2], p), take_odd);
      out[2 * g] = _mm512_permutex2var_ps(even, low_index, odd);
      out[2 * g + 1] = _mm512_permutex2var_ps(even, high_index, odd);
      even_dec |= static_cast<std::uint32_t>(_cvtmask16_u32(take_even)) << (16 * g);
      odd_dec |= static_cast<std::uint32_t>(_cvtmask16_u32(take_odd)) << (16 * g);
    }
    for (std::size_t r = 0; r < 4; ++r) m[r] = out[r];
    fw.set_decisions(t, even_dec, odd_dec);
  }
  for (std::size_t r = 0; r < 4; ++r) _mm512_store_ps(fw.metric.data() + 16 * r, m[r]);
}

}  // namespace

std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft) {
  return decode(soft, dsp::best_simd_width());
}

std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft, dsp::SimdWidth width) {
  ElcelpFecResult res;

  std::array<float, kCodedBits> y{};
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    y[2 * i] = soft[static_cast<std::size_t>(kPositions[i])];
    y[2 * i + 1] = soft[static_cast<std::size_t>(kPositions[i]) + 1];
  }

  // Wrap-around Viterbi: no state is preferred at the start; three laps let the
  // metrics settle so that the middle lap's path obeys the tail-biting constraint.
  alignas(16) Branches branches;
  for (std::size_t k = 0; k < kCodeSteps; ++k) {
    const float y0 = y[2 * k];
    const float y1 = y[2 * k + 1];
    branches[k] = {y0 + y1, y0 + -y1, -y0 + y1, -y0 + -y1};
  }
  Forward fw;
  switch (width) {
    case dsp::SimdWidth::Avx512:
      forward_avx512(branches, fw);
      break;
    case dsp::SimdWidth::Avx2:
      forward_avx2(branches, fw);
      break;
    case dsp::SimdWidth::Sse2:
      forward_sse2(branches, fw);
      break;
  }
  const auto& metric = fw.metric;

  // The first best state; the best metric is kept at hand so that the loop does not wait on
  // reloading it (a NaN best stays the best, as no metric compares larger).
  unsigned state = 0;
  float best = metric[0];
  for (unsigned j = 1; j < kStates; ++j) {
    if (metric[j] > best) {
      best = metric[j];
      state = j;
    }
  }
  // Back to the start of the middle lap, which is all that is read: the steps before it cannot
  // change its bits. State j's decision is bit j/2 of the step's word, 32 further for odd j
  // (reached without a branch: the parity of the states on the path is noise).
  for (int t = kSteps - 1; t >= static_cast<int>(kCodeSteps); --t) {
    if (t < 2 * static_cast<int>(kCodeSteps)) {
      res.bits[static_cast<std::size_t>(t) - kCodeSteps] = static_cast<std::uint8_t>(state & 1u);
    }
    const unsigned bit = (state >> 1) | ((state & 1u) << 5);
    const unsigned d = static_cast<unsigned>(fw.decisions[static_cast<std::size_t>(t)] >> bit) & 1u;
    state = (state >> 1) + 32 * d;
  }

  // Re-encode with the tail-biting encoder and count disagreements with the channel.
  unsigned enc = 0;
  for (std::size_t i = kCodeSteps - 6; i < kCodeSteps; ++i) enc = (enc << 1) | res.bits[i];
  unsigned corrected = 0;
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    const unsigned v = ((enc << 1) | res.bits[i]) & 0x7Fu;
    corrected += static_cast<unsigned>(((kOutputs[v] >> 1) & 1u) != hard(y[2 * i]));
    corrected += static_cast<unsigned>((kOutputs[v] & 1u) != hard(y[2 * i + 1]));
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
